// Conversions of Python arguments shared by the three functions, and their error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/python.h"

namespace brindle::py {

// "'{type}' object is not an instance of '{expected}'" ("'None' is not an instance of ..." for
// None), with the qualified name of the object's type.
std::string not_instance_message(PyObject* obj, const char* expected);

// Sets TypeError with not_instance_message(obj, expected); returns false.
bool raise_not_instance(PyObject* obj, const char* expected);

// Adds the note "while processing '{param}'" to the exception being raised; returns false.
bool note_parameter(const char* param);

// os.fspath(obj) as the operating system's bytes for a path (surrogate escapes undone).
bool convert_path(PyObject* obj, std::string& out);
// An int or an object with __index__, as unsigned 64 bits.
bool convert_thread_count(PyObject* obj, std::uint64_t& out);
// None, or an int or an object with __index__, as signed 64 bits.
bool convert_optional_signed(PyObject* obj, std::optional<std::int64_t>& out);
// A sequence (not a str) of str, as UTF-8 texts in order. May throw std::bad_alloc (the module's
// entry guard maps it to MemoryError).
bool convert_text_list(PyObject* obj, std::vector<std::string>& out);
// A sequence of str or None (not a str itself), item by item.
bool convert_optional_text_list(PyObject* obj, std::vector<std::optional<std::string>>& out);
// A str (or subclass) as its UTF-8 bytes.
bool convert_text(PyObject* obj, std::string& out);
// None, or a str as its UTF-8 bytes.
bool convert_optional_text(PyObject* obj, std::optional<std::string>& out);

}  // namespace brindle::py
