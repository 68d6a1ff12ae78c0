// resolve_settings: argument conversion, the resolver's work without the lock, and the dict of
// its results.
#include <sched.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "lib/binding.h"
#include "lib/call_frame.h"
#include "lib/convert.h"
#include "lib/entries.h"
#include "lib/numpy_api.h"
#include "lib/owned_array.h"
#include "settings/resolve.h"

namespace brindle::py {
namespace {

// Turns ten Python arguments into the plain spans and counts the resolver takes, and its result
// vectors into a dict of NumPy arrays. Four arrays are required and used where they lie, with no
// cast; the optional settings are checked against a least value, and start alone is converted.
// Each argument is first checked by itself, then the shapes are compared, and only then does the
// work run. The spans point into NumPy memory, so the references taken beside them must outlive
// the work.
constexpr const char* settings_params[] = {"offsets", "ids",  "values", "product", "n_corr",
                                           "min_common", "iterations", "seed", "start", "n_threads"};
// The 4 is the number of required arguments: slots 0 to 3 are used without a null test, while
// slots 4 to 9 are nullptr when not given.
constexpr Signature settings_signature{"resolve_settings", settings_params, 4};
constexpr Py_ssize_t settings_positional = 4;  // the rest are keyword-only

// The cores this process may run on, as the package's default thread count is.
std::uint64_t default_threads() {
  // The set has a fixed size, and the kernel refuses the call when its own mask is larger; the
  // count then falls back to 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint64_t>(n);
  }
  return 1;
}

// Serves the error text only. Every type other than the two listed reads as float64, so a further
// element type needs its own case.
const char* type_name(int typenum) {
  switch (typenum) {
    case NPY_INT32: return "int32";
    case NPY_INT64: return "int64";
    default: return "float64";
  }
}

// obj as a run of T: an ndarray of exactly `typenum` with `ndim` dimensions, aligned and
// C-contiguous; its shape into dims. `keep` holds the array while the run is used.
template <class T>
bool take_array(PyObject* obj, const char* name, int typenum, int ndim, Ref& keep, std::span<const T>& out,
                npy_intp* dims) {
  // Must come before the cast, as the array macros read the object's fields unchecked.
  if (!PyArray_Check(obj)) {
    raise_not_instance(obj, "ndarray");
    return note_parameter(name);
  }
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  Ref expected = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  if (!expected) return false;
  // Equivalence, not identity: two C integer types of the same width both pass. Nothing is cast,
  // so an int32 array given as offsets raises TypeError.
  if (!PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(expected.get()))) {
    Ref given = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    if (!given) return false;
    PyErr_Format(PyExc_TypeError, "%s must be an array of %s, got %U", name, type_name(typenum), given.get());
    return false;
  }
  if (PyArray_NDIM(array) != ndim) {
    PyErr_Format(PyExc_ValueError, "%s must have %d dimension%s, got %d", name, ndim, ndim == 1 ? "" : "s",
                 PyArray_NDIM(array));
    return false;
  }
  const int flags = PyArray_FLAGS(array);
  // The span is read as consecutive elements in row order: with ids of shape (2, 5), element (1,
  // 3) is at 1 * 5 + 3 = 8. A transposed or stepped view would break that.
  if ((flags & NPY_ARRAY_ALIGNED) == 0 || (flags & NPY_ARRAY_C_CONTIGUOUS) == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name);
    return false;
  }
  for (int d = 0; d < ndim; ++d) dims[d] = PyArray_DIM(array, d);
  keep = Ref::borrow(obj);
  const npy_intp count = PyArray_SIZE(array);
  // An empty array yields a default span, so its data pointer is never passed on.
  out = count == 0 ? std::span<const T>() : std::span<const T>(static_cast<const T*>(PyArray_DATA(array)),
                                                                static_cast<std::size_t>(count));
  return true;
}

// An int (or an object with __index__) in [least, 2**64) as unsigned 64 bits; ValueError
// outside, TypeError for anything else.
bool take_count(PyObject* obj, const char* name, std::uint64_t least, std::uint64_t& out) {
  // Refuses floats and strings with TypeError, where a plain int conversion would truncate 2.5.
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return note_parameter(name);
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  // The sign is tested first because the unsigned conversion raises OverflowError for negatives
  // too, and they would then be reported as too large.
  const int negative = PyObject_RichCompareBool(index.get(), zero.get(), Py_LT);
  if (negative < 0) return false;
  if (negative == 0) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The value -1 casts to is also the legal 2**64 - 1, so only a pending exception tells failure
    // from that number.
    if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      if (value >= least) {
        out = value;
        return true;
      }
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // Replaces the OverflowError by a ValueError that names the argument; 2**64 itself ends
      // here.
      PyErr_Clear();
      PyErr_Format(PyExc_ValueError, "%s must be below 2**64, got %S", name, index.get());
      return false;
    } else {
      return false;
    }
  }
  // Reached by negatives and by values under the minimum: min_common = 1 gives "must be at least
  // 2, got 1".
  PyErr_Format(PyExc_ValueError, "%s must be at least %llu, got %S", name, static_cast<unsigned long long>(least),
               index.get());
  return false;
}

// start: a one-dimensional array-like of integers, converted to int64.
bool take_start(PyObject* obj, Ref& keep, std::span<const std::int64_t>& out, npy_intp& length) {
  // No dtype is requested, so that the check below sees the type the caller's data really has. An
  // empty list becomes float64 and is therefore refused.
  Ref any = Ref::steal(PyArray_FromAny(obj, nullptr, 0, 0, 0, nullptr));
  if (!any) return note_parameter("start");
  auto* given = reinterpret_cast<PyArrayObject*>(any.get());
  if (!PyArray_ISINTEGER(given)) {
    Ref dtype = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(given))));
    if (!dtype) return false;
    PyErr_Format(PyExc_TypeError, "start must hold integers, got %U", dtype.get());
    return false;
  }
  if (PyArray_NDIM(given) != 1) {
    PyErr_Format(PyExc_ValueError, "start must have 1 dimension, got %d", PyArray_NDIM(given));
    return false;
  }
  PyArray_Descr* int64 = PyArray_DescrFromType(NPY_INT64);  // stolen by the call below
  if (int64 == nullptr) return false;
  // The forced cast would also turn 1.5 into 1, which is why the integer check has to precede it.
  // An array that already fits comes back as itself with a new reference, not as a copy.
  keep = Ref::steal(PyArray_FromAny(any.get(), int64, 1, 1,
                                    NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_FORCECAST, nullptr));
  if (!keep) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(keep.get());
  length = PyArray_DIM(array, 0);
  out = length == 0 ? std::span<const std::int64_t>()
                    : std::span<const std::int64_t>(static_cast<const std::int64_t*>(PyArray_DATA(array)),
                                                    static_cast<std::size_t>(length));
  return true;
}

// Sets dict[key] = value; consumes the reference to value.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Owned before the test, so the value is released on every path; the dict takes its own
  // reference. A null value, from a maker that failed, returns false.
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

}  // namespace

PyObject* resolve_settings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs > settings_positional) {
    PyErr_Format(PyExc_TypeError, "resolve_settings() takes %zd positional arguments but %zd were given",
                 settings_positional, nargs);
    return nullptr;
  }
  PyObject* slots[10];
  if (!bind_arguments(settings_signature, args, nargs, kwnames, slots)) return nullptr;
  if (!ensure_numpy()) return nullptr;

  // Options not given keep the defaults of these structs, since their slots are skipped.
  settings::SettingsInput input;
  settings::SettingsOptions options;
  Ref offsets_ref, ids_ref, values_ref, product_ref, start_ref;
  npy_intp offsets_dims[1] = {}, ids_dims[2] = {}, values_dims[1] = {}, product_dims[2] = {};
  if (!take_array(slots[0], "offsets", NPY_INT64, 1, offsets_ref, input.offsets, offsets_dims)) return nullptr;
  if (!take_array(slots[1], "ids", NPY_INT32, 2, ids_ref, input.ids, ids_dims)) return nullptr;
  if (!take_array(slots[2], "values", NPY_FLOAT64, 1, values_ref, input.values, values_dims)) return nullptr;
  if (!take_array(slots[3], "product", NPY_INT32, 2, product_ref, input.product, product_dims)) return nullptr;
  if (slots[4] != nullptr && !take_count(slots[4], "n_corr", 1, options.n_corr)) return nullptr;
  if (slots[5] != nullptr && !take_count(slots[5], "min_common", 2, options.min_common)) return nullptr;
  if (slots[6] != nullptr && !take_count(slots[6], "iterations", 0, options.iterations)) return nullptr;
  if (slots[7] != nullptr && !take_count(slots[7], "seed", 0, options.seed)) return nullptr;
  npy_intp start_length = 0;
  // None counts as not given: start_ref stays empty and the length check further down is skipped.
  if (slots[8] != nullptr && slots[8] != Py_None && !take_start(slots[8], start_ref, input.start, start_length))
    return nullptr;
  std::uint64_t n_threads = 0;
  if (slots[9] == nullptr || slots[9] == Py_None)
    n_threads = default_threads();
  else if (!convert_thread_count(slots[9], n_threads))
    return note_parameter("n_threads"), nullptr;

  // The shapes against each other; the work checks the contents.
  const npy_intp n_settings = ids_dims[0], n_rows = ids_dims[1];
  if (offsets_dims[0] < 1) {
    PyErr_SetString(PyExc_ValueError, "offsets must hold at least one entry (0)");
    return nullptr;
  }
  // Offsets delimit the crystals, so 4 entries mean 3 crystals; a single entry means none.
  const npy_intp n_crystals = offsets_dims[0] - 1;
  if (n_settings < 1 || n_settings > static_cast<npy_intp>(settings::max_settings)) {
    PyErr_Format(PyExc_ValueError, "ids must have 1 to %zu rows (settings), got %zd", settings::max_settings,
                 static_cast<Py_ssize_t>(n_settings));
    return nullptr;
  }
  if (values_dims[0] != n_rows) {
    PyErr_Format(PyExc_ValueError, "values must have one entry per column of ids (%zd), got %zd",
                 static_cast<Py_ssize_t>(n_rows), static_cast<Py_ssize_t>(values_dims[0]));
    return nullptr;
  }
  if (product_dims[0] != n_settings || product_dims[1] != n_settings) {
    PyErr_Format(PyExc_ValueError, "product must be %zd x %zd, got %zd x %zd", static_cast<Py_ssize_t>(n_settings),
                 static_cast<Py_ssize_t>(n_settings), static_cast<Py_ssize_t>(product_dims[0]),
                 static_cast<Py_ssize_t>(product_dims[1]));
    return nullptr;
  }
  // Tests the reference rather than the length, so that a given but empty start is still compared
  // with the crystal count.
  if (start_ref && start_length != n_crystals) {
    PyErr_Format(PyExc_ValueError, "start must have one entry per crystal (%zd), got %zd",
                 static_cast<Py_ssize_t>(n_crystals), static_cast<Py_ssize_t>(start_length));
    return nullptr;
  }
  input.n_settings = static_cast<std::size_t>(n_settings);

  // The work reads the arrays' memory only; the references above keep it alive.
  const std::uint64_t threads = call_threads(n_threads, static_cast<std::uint64_t>(n_crystals));
  auto result = run_work(threads, [&](WorkerPool* pool) { return settings::resolve_settings(input, options, pool); });
  if (!result) return nullptr;

  const auto iterations = static_cast<std::intptr_t>(options.iterations);
  const auto n = static_cast<std::intptr_t>(n_crystals);
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  settings::SweepResult& sweeps = result->sweeps;
  // The vectors are moved out, so each can be handed over once. f and g arrive flat and become one
  // row per iteration: 3 iterations of 4 crystals turn 12 values into 3 x 4. kept has one row per
  // crystal and one column per setting. The chain stops at the first failure.
  if (!set_item(out.get(), "assignments", array_from_vector(std::move(sweeps.assignments), n, NPY_INT32)) ||
      !set_item(out.get(), "f",
                reshape_rows(array_from_vector(std::move(sweeps.f), iterations * n, NPY_FLOAT64), iterations, n)) ||
      !set_item(out.get(), "g",
                reshape_rows(array_from_vector(std::move(sweeps.g), iterations * n, NPY_FLOAT64), iterations, n)) ||
      !set_item(out.get(), "changed", array_from_vector(std::move(sweeps.changed), iterations, NPY_INT64)) ||
      !set_item(out.get(), "kept",
                reshape_rows(array_from_vector(std::move(result->kept), n * n_settings, NPY_INT32), n, n_settings)))
    return nullptr;
  return out.release();
}

}  // namespace brindle::py
