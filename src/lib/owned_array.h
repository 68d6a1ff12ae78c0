// One-dimensional NumPy arrays over buffers that the module filled, without copying.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/python.h"

namespace brindle::py {

// Storage moved out of a std::vector, freed when the owner object behind the array dies.
struct OwnedStorage {
  virtual ~OwnedStorage() = default;
};

template <class Vec>
struct VectorStorage final : OwnedStorage {
  explicit VectorStorage(Vec&& v) : data(std::move(v)) {}
  Vec data;
};

// A writeable 1-D array of `length` elements of NumPy type `typenum` over `data`, whose base is
// a new owner object holding `storage`. The storage is freed on every failure path.
PyObject* array_over(std::unique_ptr<OwnedStorage> storage, void* data, std::intptr_t length, int typenum);

// The array of a vector's elements (any allocator); the vector moves into the owner object.
template <class Vec>
PyObject* array_from_vector(Vec&& values, std::intptr_t length, int typenum) {
  static_assert(!std::is_lvalue_reference_v<Vec>, "the vector is moved into the array");
  auto storage = std::make_unique<VectorStorage<Vec>>(std::move(values));
  // An empty column has no buffer: its array points at the owner object, which outlives it
  // and is aligned for any element type.
  static_assert(alignof(VectorStorage<Vec>) >= alignof(typename Vec::value_type));
  void* data = storage->data.empty() ? static_cast<void*>(storage.get()) : static_cast<void*>(storage->data.data());
  return array_over(std::move(storage), data, length, typenum);
}

// A read-only view of `array` (an ndarray) over the same memory, whose base is a new owner
// object holding a reference to `array`. The owner offers no buffer and nothing else to Python,
// so NumPy cannot make the view writeable again and no writeable array is reachable from it.
// TypeError for anything but an ndarray.
PyObject* read_only_over(PyObject* array);

// A C-order (rows, k) view of a 1-D array; consumes the reference to flat.
PyObject* reshape_rows(PyObject* flat, std::intptr_t rows, std::intptr_t k);

}  // namespace brindle::py
