// A parsed column set as Python objects: the dict of 23 arrays and the two lists of str.
#pragma once

#include <cstdint>
#include <utility>

#include "lib/numpy_api.h"
#include "lib/owned_array.h"
#include "lib/python.h"
#include "parse/column_set.h"

namespace brindle::py {

// Inserts name -> array of `values` (a (rows, k) view when k > 0) into dict; the buffer moves
// into the array. False with a Python exception set on failure.
template <class Vec>
bool put_array(PyObject* dict, const char* name, Vec& values, std::intptr_t rows = 0, std::intptr_t k = 0) {
  using T = typename Vec::value_type;
  const auto length = static_cast<std::intptr_t>(values.size());
  PyObject* array = array_from_vector(std::move(values), length, numpy_type<T>());
  if (array != nullptr && k > 0) array = reshape_rows(array, rows, k);
  Ref owned = Ref::steal(array);
  return owned && PyDict_SetItemString(dict, name, owned.get()) == 0;
}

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
