// Binds the positional and keyword arguments of a fast call to a function's parameters.
#pragma once

#include <cstddef>
#include <span>

#include "lib/python.h"

namespace brindle::py {

struct Signature {
  const char* name;                 // the function's name
  std::span<const char* const> params;  // every parameter, in order
  std::size_t required;             // the leading parameters that have no default
};

// Fills slots (one per parameter) with borrowed references, nullptr where a parameter was not
// given. Returns false with a TypeError set when the arguments do not fit the signature.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

}  // namespace brindle::py
