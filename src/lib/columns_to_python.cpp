// Moves column buffers into NumPy arrays (reshaped views for the multi-component columns).
#include "lib/columns_to_python.h"

#include "lib/numpy_api.h"
#include "lib/owned_array.h"

namespace brindle::py {

// Returns a new reference, or nullptr with a Python exception set. The Ref owns the list until
// release, so an early return also frees the texts already stored in it.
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

// Builds the dict and both lists in local references and hands them to out only when all exist, so
// a failure leaves out unchanged. The set is used up even then, because arrays made before the
// failure have already taken their buffers.
bool columns_to_python(parse::ColumnSet&& set, PythonColumns& out) {
  if (!ensure_numpy()) return false;
  // Both counts are read before the first put_array call starts moving buffers out of set.
  const auto n_obs = static_cast<std::intptr_t>(set.n_obs());
  const auto n_cryst = static_cast<std::intptr_t>(set.n_cryst());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  PyObject* d = dict.get();
  // The chain stops at the first failure, so no later call runs with an exception pending. Its
  // order is also the dict's key order. Columns given a row count and a width become
  // two-dimensional: with 4 observations, the 12 values of hkl become shape (4, 3).
  const bool ok = put_array(d, "hkl", set.hkl, n_obs, 3) && put_array(d, "I", set.I) && put_array(d, "sigma", set.sigma) &&
                  put_array(d, "peak", set.peak) && put_array(d, "background", set.background) && put_array(d, "fs", set.fs) &&
                  put_array(d, "ss", set.ss) && put_array(d, "panel_id", set.panel_id) &&
                  put_array(d, "crystal_id", set.crystal_id) && put_array(d, "cell", set.cell, n_cryst, 6) &&
                  put_array(d, "astar", set.astar, n_cryst, 3) && put_array(d, "bstar", set.bstar, n_cryst, 3) &&
                  put_array(d, "cstar", set.cstar, n_cryst, 3) && put_array(d, "profile_rad", set.profile_rad) &&
                  put_array(d, "resolution", set.resolution) && put_array(d, "n_refl", set.n_refl) &&
                  put_array(d, "image_id", set.image_id) && put_array(d, "crystal_in_image", set.crystal_in_image) &&
                  put_array(d, "beam_energy", set.beam_energy) && put_array(d, "det_shift_x", set.det_shift_x) &&
                  put_array(d, "det_shift_y", set.det_shift_y) && put_array(d, "camera_length", set.camera_length) &&
                  put_array(d, "n_peaks", set.n_peaks);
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
