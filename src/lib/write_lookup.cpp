// The write side's column lookup: presence, element type and layout of the writer's columns.
#include "lib/write_lookup.h"

#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/convert.h"
#include "lib/numpy_api.h"

namespace brindle::py {
namespace {

using write::WriteColumns;

// One column the writer reads: its key, the NumPy type its elements must have, and where its
// run goes in WriteColumns.
struct ColumnSlot {
  const char* name;
  int typenum;
  void (*assign)(WriteColumns& columns, const void* data, std::size_t count);
};

template <auto Member>
constexpr ColumnSlot slot_of(const char* name) {
  using Span = std::remove_cvref_t<decltype(std::declval<WriteColumns&>().*Member)>;
  using T = std::remove_const_t<typename Span::element_type>;
  return {name, numpy_type<T>(), [](WriteColumns& columns, const void* data, std::size_t count) {
            columns.*Member = count == 0 ? Span() : Span(static_cast<const T*>(data), count);
          }};
}

// In the order in which the columns are looked up and checked.
constexpr ColumnSlot column_slots[] = {
    slot_of<&WriteColumns::hkl>("hkl"),
    slot_of<&WriteColumns::I>("I"),
    slot_of<&WriteColumns::sigma>("sigma"),
    slot_of<&WriteColumns::peak>("peak"),
    slot_of<&WriteColumns::background>("background"),
    slot_of<&WriteColumns::fs>("fs"),
    slot_of<&WriteColumns::ss>("ss"),
    slot_of<&WriteColumns::panel_id>("panel_id"),
    slot_of<&WriteColumns::cell>("cell"),
    slot_of<&WriteColumns::astar>("astar"),
    slot_of<&WriteColumns::bstar>("bstar"),
    slot_of<&WriteColumns::cstar>("cstar"),
    slot_of<&WriteColumns::profile_rad>("profile_rad"),
    slot_of<&WriteColumns::resolution>("resolution"),
    slot_of<&WriteColumns::n_refl>("n_refl"),
    slot_of<&WriteColumns::image_id>("image_id"),
    slot_of<&WriteColumns::beam_energy>("beam_energy"),
    slot_of<&WriteColumns::n_peaks>("n_peaks"),
    slot_of<&WriteColumns::det_shift_x>("det_shift_x"),
    slot_of<&WriteColumns::det_shift_y>("det_shift_y"),
    slot_of<&WriteColumns::camera_length>("camera_length"),
};
static_assert(std::size(column_slots) == write_column_count);

// Looks the column up and checks that it is an array with the column's element type; on
// success `out` holds a strong reference to it.
bool find_typed_array(PyObject* arrays, const ColumnSlot& slot, Ref& out) {
  Ref key = Ref::steal(PyUnicode_FromString(slot.name));
  if (!key) return false;
  PyObject* found = PyDict_GetItemWithError(arrays, key.get());
  if (found == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.get());
    return false;
  }
  // Held at once: a later lookup may run Python code (a key's __eq__) that changes the dict.
  out = Ref::borrow(found);

  bool typed = false;
  if (PyArray_Check(found)) {
    Ref expected = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(slot.typenum)));
    if (!expected) return false;
    typed = PyArray_EquivTypes(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(found)),
                               reinterpret_cast<PyArray_Descr*>(expected.get())) != 0;
  }
  if (!typed) {
    const std::string message = std::string(slot.name) + ": " + not_instance_message(found, "ndarray");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  return true;
}

// The array's elements as one flat run in C order; false with ValueError when an array with
// elements is not aligned and C-contiguous.
bool take_run(const ColumnSlot& slot, PyObject* obj, WriteColumns& columns) {
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  const npy_intp count = PyArray_SIZE(array);
  if (count == 0) {
    slot.assign(columns, nullptr, 0);
    return true;
  }
  const int flags = PyArray_FLAGS(array);
  if ((flags & NPY_ARRAY_ALIGNED) == 0 || (flags & NPY_ARRAY_C_CONTIGUOUS) == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", slot.name);
    return false;
  }
  slot.assign(columns, PyArray_DATA(array), static_cast<std::size_t>(count));
  return true;
}

// details[name] as a run of T: an array of T's NumPy type, C-contiguous (or empty); `keep`
// holds it while the run is used.
template <class T>
bool take_detail(PyObject* dict, const char* name, std::span<const T>& out, std::vector<Ref>& keep) {
  PyObject* found = PyDict_GetItemString(dict, name);
  if (found == nullptr) {
    PyErr_Format(PyExc_KeyError, "details lack %s", name);
    return false;
  }
  keep.push_back(Ref::borrow(found));
  Ref expected = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(numpy_type<T>())));
  if (!expected) return false;
  auto* array = reinterpret_cast<PyArrayObject*>(found);
  if (!PyArray_Check(found) ||
      !PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(expected.get()))) {
    const std::string message = std::string(name) + ": " + not_instance_message(found, "ndarray");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
  }
  const npy_intp count = PyArray_SIZE(array);
  if (count == 0) {
    out = {};
    return true;
  }
  if ((PyArray_FLAGS(array) & NPY_ARRAY_ALIGNED) == 0 || (PyArray_FLAGS(array) & NPY_ARRAY_C_CONTIGUOUS) == 0) {
    PyErr_Format(PyExc_ValueError, "%s must be C-contiguous", name);
    return false;
  }
  out = std::span<const T>(static_cast<const T*>(PyArray_DATA(array)), static_cast<std::size_t>(count));
  return true;
}

bool take_texts(PyObject* dict, const char* name, std::vector<std::optional<std::string>>& out) {
  PyObject* found = PyDict_GetItemString(dict, name);
  if (found == nullptr) {
    PyErr_Format(PyExc_KeyError, "details lack %s", name);
    return false;
  }
  Ref held = Ref::borrow(found);
  if (convert_optional_text_list(held.get(), out)) return true;
  note_parameter(name);
  return false;
}

// details[name], when there and not None, as key lines: a dict of "names" (str list), "row" and
// "key" (int32), "value_end" (int64) and "bytes" (bytes). The names are converted first, so
// that no Python code runs once a run is taken.
bool take_key_lines(PyObject* details, const char* name, write::WriteKeyLines& out, std::vector<Ref>& keep) {
  PyObject* found = PyDict_GetItemString(details, name);
  if (found == nullptr || found == Py_None) return true;
  keep.push_back(Ref::borrow(found));
  if (!PyDict_Check(found)) return raise_not_instance(found, "dict");
  PyObject* names = PyDict_GetItemString(found, "names");
  if (names == nullptr) {
    PyErr_Format(PyExc_KeyError, "%s lack names", name);
    return false;
  }
  Ref held = Ref::borrow(names);
  if (!convert_text_list(held.get(), out.names)) return note_parameter(name);
  PyObject* bytes = PyDict_GetItemString(found, "bytes");
  if (bytes == nullptr) {
    PyErr_Format(PyExc_KeyError, "%s lack bytes", name);
    return false;
  }
  if (!PyBytes_Check(bytes)) {
    raise_not_instance(bytes, "bytes");
    return note_parameter(name);
  }
  keep.push_back(Ref::borrow(bytes));
  out.bytes = std::string_view(PyBytes_AsString(bytes), static_cast<std::size_t>(PyBytes_Size(bytes)));
  out.present = true;
  return take_detail(found, "row", out.row, keep) && take_detail(found, "key", out.key, keep) &&
         take_detail(found, "value_end", out.value_end, keep);
}

}  // namespace

bool lookup_write_details(PyObject* details, write::WriteDetails& out, std::vector<Ref>& keep) {
  if (!ensure_numpy()) return false;
  if (!PyDict_Check(details)) return raise_not_instance(details, "dict");
  out.present = true;
  // The texts first: reading them may run Python code, which must not move an array whose run
  // is already taken.
  if (!(take_texts(details, "indexed_by", out.indexed_by) && take_texts(details, "lattice_type", out.lattice_type) &&
        take_texts(details, "centering", out.centering) && take_texts(details, "unique_axis", out.unique_axis)))
    return false;
  if (!(take_key_lines(details, "image_keys", out.image_keys, keep) &&
        take_key_lines(details, "crystal_keys", out.crystal_keys, keep)))
    return false;
  if (!(take_detail(details, "serial", out.serial, keep) && take_detail(details, "hit", out.hit, keep) &&
        take_detail(details, "image_given", out.image_given, keep) &&
        take_detail(details, "det_shift", out.det_shift, keep) &&
        take_detail(details, "crystal_given", out.crystal_given, keep)))
    return false;
  PyObject* peaks = PyDict_GetItemString(details, "peaks");
  if (peaks == nullptr || peaks == Py_None) return true;
  keep.push_back(Ref::borrow(peaks));
  if (!PyDict_Check(peaks)) return raise_not_instance(peaks, "dict");
  out.peaks = true;
  return take_detail(peaks, "fs", out.peak_fs, keep) && take_detail(peaks, "ss", out.peak_ss, keep) &&
         take_detail(peaks, "inverse_d", out.peak_inverse_d, keep) &&
         take_detail(peaks, "intensity", out.peak_intensity, keep) &&
         take_detail(peaks, "panel_id", out.peak_panel, keep) && take_detail(peaks, "image_id", out.peak_image, keep);
}

bool lookup_write_columns(PyObject* arrays, WriteColumns& columns, BorrowedArrays& borrowed) {
  if (!ensure_numpy()) return false;
  for (std::size_t i = 0; i < write_column_count; ++i)
    if (!find_typed_array(arrays, column_slots[i], borrowed[i])) return false;
  for (std::size_t i = 0; i < write_column_count; ++i)
    if (!take_run(column_slots[i], borrowed[i].get(), columns)) return false;
  return true;
}

}  // namespace brindle::py
