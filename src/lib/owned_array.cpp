// The owner object type behind returned arrays, NumPy's table, and array construction.
#define BRINDLE_NUMPY_TABLE_HERE
#include "lib/owned_array.h"

#include <string>

#include "lib/call_frame.h"
#include "lib/numpy_api.h"

namespace brindle::py {
namespace {

// Gives C++ memory, or another array's memory, to NumPy without a copy and ties its lifetime to a
// Python object. array_over and read_only_over both wrap an OwnedStorage with new_owner and make
// that owner the array's base, so the storage lives until the last array relying on it is gone and
// owner_dealloc runs. ensure_numpy must succeed before any other NumPy call; reshape_rows leaves
// that to whoever made its input.
struct OwnerObject {
  PyObject_HEAD
  OwnedStorage* storage;  // owned; released in owner_dealloc
};

void owner_dealloc(PyObject* self) {
  auto* owner = reinterpret_cast<OwnerObject*>(self);
  std::unique_ptr<OwnedStorage> release(owner->storage);
  owner->storage = nullptr;
  release.reset();
  // The type is read before free_fn, since `self` is gone afterwards. An instance of a type made
  // from a spec holds a reference to that type, which is given back last.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Keeps the memory of a brindle_native array alive.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed from Python.
PyType_Spec owner_spec = {
    "brindle_native._BufferOwner", sizeof(OwnerObject), 0, Py_TPFLAGS_DEFAULT, owner_slots,
};

// Created once, on first need.
PyTypeObject* owner_type() {
  static PyObject* type = nullptr;
  // If creation fails the pointer stays null, so the next call tries again.
  if (type == nullptr) type = PyType_FromSpec(&owner_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

// Keeps another Python object alive; released with the interpreter lock held, as the owner
// object dies under it.
struct ObjectStorage final : OwnedStorage {
  explicit ObjectStorage(PyObject* object) : held(Ref::borrow(object)) {}
  Ref held;
};

// A new owner object holding `storage` (freed on failure).
Ref new_owner(std::unique_ptr<OwnedStorage> storage) {
  PyTypeObject* type = owner_type();
  if (type == nullptr) return Ref();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref owner = Ref::steal(alloc(type, 0));
  if (!owner) return owner;
  // Ownership passes only once the object exists; on the earlier returns the unique_ptr still
  // frees the storage.
  reinterpret_cast<OwnerObject*>(owner.get())->storage = storage.release();
  return owner;
}

}  // namespace

bool ensure_numpy() {
  static bool loaded = false;
  if (loaded) return true;
  if (_import_array() < 0) {
    std::string message = "Failed to access NumPy array API capsule";
    PyObject *type, *value, *traceback;
    // The import error is taken out so that its text can be added after ": " in the internal
    // failure that replaces it.
    PyErr_Fetch(&type, &value, &traceback);
    Ref cause = Ref::steal(value != nullptr ? PyObject_Str(value) : nullptr);
    const char* text = cause ? PyUnicode_AsUTF8AndSize(cause.get(), nullptr) : nullptr;
    if (text != nullptr) {
      message += ": ";
      message += text;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // Drops an error that PyObject_Str or the UTF-8 conversion may have set.
    PyErr_Clear();
    raise_internal_failure(message);
    return false;
  }
  loaded = true;
  return true;
}

PyObject* array_over(std::unique_ptr<OwnedStorage> storage, void* data, std::intptr_t length, int typenum) {
  if (!ensure_numpy()) return nullptr;
  // Moving the unique_ptr leaves the storage where it is on the heap, so `data` stays valid.
  Ref owner = new_owner(std::move(storage));
  if (!owner) return nullptr;

  npy_intp dims[1] = {static_cast<npy_intp>(length)};
  Ref array = Ref::steal(PyArray_New(&PyArray_Type, 1, dims, typenum, nullptr, data, 0,
                                     NPY_ARRAY_CARRAY, nullptr));
  if (!array) return nullptr;
  // PyArray_SetBaseObject takes over the owner reference even when it fails, hence release()
  // without a cleanup path.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) return nullptr;
  return array.release();
}

PyObject* read_only_over(PyObject* array) {
  if (!ensure_numpy()) return nullptr;
  if (!PyArray_Check(array)) {
    PyErr_SetString(PyExc_TypeError, "array must be a numpy.ndarray");
    return nullptr;
  }
  auto* source = reinterpret_cast<PyArrayObject*>(array);
  Ref owner = new_owner(std::make_unique<ObjectStorage>(array));
  if (!owner) return nullptr;
  PyArray_Descr* descr = PyArray_DESCR(source);
  Py_INCREF(reinterpret_cast<PyObject*>(descr));  // stolen by the constructor
  // Flags without NPY_ARRAY_WRITEABLE: read-only; contiguity and alignment are worked out.
  Ref view = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, PyArray_NDIM(source), PyArray_DIMS(source),
                                             PyArray_STRIDES(source), PyArray_DATA(source), 0, nullptr));
  if (!view) return nullptr;
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), owner.release()) < 0) return nullptr;
  return view.release();
}

PyObject* reshape_rows(PyObject* flat, std::intptr_t rows, std::intptr_t k) {
  // A null `flat` passes its maker's exception on. Otherwise rows * k must equal the array's
  // length: 12 values with rows = 3 and k = 4 give shape (3, 4), and a mismatch raises ValueError.
  Ref source = Ref::steal(flat);
  if (!source) return nullptr;
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(k)};
  PyArray_Dims dims = {shape, 2};
  return PyArray_Newshape(reinterpret_cast<PyArrayObject*>(source.get()), &dims, NPY_CORDER);
}

}  // namespace brindle::py
