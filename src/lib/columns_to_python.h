// A parsed column set as Python objects: the dict of 23 arrays and the two lists of str.
#pragma once

#include "lib/python.h"
#include "parse/column_set.h"

namespace brindle::py {

struct PythonColumns {
  Ref columns;    // dict, in column order
  Ref filenames;  // list of str
  Ref events;     // list of str
};

// Takes the column set over; every buffer becomes an array's storage without a copy. Returns
// false with a Python exception set (arrays made so far are released).
bool columns_to_python(parse::ColumnSet&& set, PythonColumns& out);

// A list of str from UTF-8 texts.
PyObject* text_list(const std::vector<std::string>& texts);

}  // namespace brindle::py
