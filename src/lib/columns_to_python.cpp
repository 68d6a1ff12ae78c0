// Moves column buffers into NumPy arrays (reshaped views for the multi-component columns).
#include "lib/columns_to_python.h"

#include "lib/numpy_api.h"
#include "lib/owned_array.h"

namespace brindle::py {
namespace {

// Inserts name -> array of `values` (a (rows, k) view when k > 0) into dict.
template <class Vec>
bool insert(PyObject* dict, const char* name, Vec& values, std::intptr_t rows = 0, std::intptr_t k = 0) {
  using T = typename Vec::value_type;
  const auto length = static_cast<std::intptr_t>(values.size());
  PyObject* array = array_from_vector(std::move(values), length, numpy_type<T>());
  if (array != nullptr && k > 0) array = reshape_rows(array, rows, k);
  Ref owned = Ref::steal(array);
  if (!owned) return false;
  return PyDict_SetItemString(dict, name, owned.get()) == 0;
}

}  // namespace

PyObject* text_list(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The parser stores decoded UTF-8, so strict decoding cannot fail on its texts.
    PyObject* text = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "strict");
    if (text == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);  // steals text
  }
  return list.release();
}

bool columns_to_python(parse::ColumnSet&& set, PythonColumns& out) {
  if (!ensure_numpy()) return false;
  const auto n_obs = static_cast<std::intptr_t>(set.n_obs());
  const auto n_cryst = static_cast<std::intptr_t>(set.n_cryst());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  PyObject* d = dict.get();
  const bool ok = insert(d, "hkl", set.hkl, n_obs, 3) && insert(d, "I", set.I) && insert(d, "sigma", set.sigma) &&
                  insert(d, "peak", set.peak) && insert(d, "background", set.background) && insert(d, "fs", set.fs) &&
                  insert(d, "ss", set.ss) && insert(d, "panel_id", set.panel_id) &&
                  insert(d, "crystal_id", set.crystal_id) && insert(d, "cell", set.cell, n_cryst, 6) &&
                  insert(d, "astar", set.astar, n_cryst, 3) && insert(d, "bstar", set.bstar, n_cryst, 3) &&
                  insert(d, "cstar", set.cstar, n_cryst, 3) && insert(d, "profile_rad", set.profile_rad) &&
                  insert(d, "resolution", set.resolution) && insert(d, "n_refl", set.n_refl) &&
                  insert(d, "image_id", set.image_id) && insert(d, "crystal_in_image", set.crystal_in_image) &&
                  insert(d, "beam_energy", set.beam_energy) && insert(d, "det_shift_x", set.det_shift_x) &&
                  insert(d, "det_shift_y", set.det_shift_y) && insert(d, "camera_length", set.camera_length) &&
                  insert(d, "n_peaks", set.n_peaks);
  if (!ok) return false;
  Ref filenames = Ref::steal(text_list(set.filenames));
  if (!filenames) return false;
  Ref events = Ref::steal(text_list(set.events));
  if (!events) return false;
  out.columns = std::move(dict);
  out.filenames = std::move(filenames);
  out.events = std::move(events);
  return true;
}

}  // namespace brindle::py
