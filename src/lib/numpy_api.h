// NumPy's C API, reached through its exported API table, loaded on first need.
#pragma once

#include "lib/python.h"

#define PY_ARRAY_UNIQUE_SYMBOL brindle_native_ARRAY_API
#ifndef BRINDLE_NUMPY_TABLE_HERE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstdint>
#include <type_traits>

namespace brindle::py {

// The NumPy type number of a column element type.
template <class T>
constexpr int numpy_type() {
  if constexpr (std::is_same_v<T, std::int16_t>)
    return NPY_INT16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return NPY_INT32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return NPY_INT64;
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return NPY_INT8;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return NPY_UINT8;
  else {
    static_assert(std::is_same_v<T, float>);
    return NPY_FLOAT32;
  }
}

// Loads NumPy's API table once. On failure raises the internal failure, whose message begins
// "Failed to access NumPy array API capsule", and returns false.
bool ensure_numpy();

}  // namespace brindle::py
