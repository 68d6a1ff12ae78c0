// NumPy's C API, reached through its exported API table, loaded on first need.
#pragma once

#include "lib/python.h"

#define PY_ARRAY_UNIQUE_SYMBOL brindle_native_ARRAY_API
#ifndef BRINDLE_NUMPY_TABLE_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace brindle::py {

// Loads NumPy's API table once. On failure raises the internal failure, whose message begins
// "Failed to access NumPy array API capsule", and returns false.
bool ensure_numpy();

}  // namespace brindle::py
