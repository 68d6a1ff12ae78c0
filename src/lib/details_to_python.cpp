// read_chunks' fifth result: the layout, details, peaks and key lines of a parse as a dict of
// NumPy arrays, lists and bytes (each buffer moved into its array without a copy).
#include "lib/details_to_python.h"

#include "lib/columns_to_python.h"
#include "lib/numpy_api.h"
#include "lib/owned_array.h"

namespace brindle::py {
namespace {

// Turns the parts of a column set that the options ask for into one Python dict. details_dict
// makes the dict and fills it group by group: put stores a value it takes ownership of, even when
// storing fails, and put_array does the same job for buffers. given_texts, key_lines and
// unknown_panels build values for put and return null with an exception set on failure. Put then
// returns false, which ends the && chain, and the Ref drops the half-filled dict.
bool put(PyObject* dict, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  return owned && PyDict_SetItemString(dict, name, owned.get()) == 0;
}

// A list of str, None where the row's `given` lacks `bit`.
PyObject* given_texts(const std::vector<std::string>& texts, const parse::Column<std::uint8_t>& given,
                      std::uint8_t bit) {
  // The list starts with one str per row, so `given` must have at least as many entries as
  // `texts`.
  Ref list = Ref::steal(text_list(texts));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // With given[i] = 24 (bits 8 and 16), bit 8 keeps the text, while bit 32 gives 0 and the text
    // becomes None.
    if ((given[i] & bit) != 0) continue;
    // PyList_SetItem takes over this reference, even on failure, and releases the text it
    // replaces.
    Py_INCREF(Py_None);
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), Py_None) < 0) return nullptr;
  }
  return list.release();
}

// {"names": [str], "row": int32, "key": int32, "value_end": int64, "bytes": bytes}.
PyObject* key_lines(parse::KeyLines& lines) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // Each value is made only once those before it are in the dict, so that a failure leaks none.
  const bool ok = put(d, "names", text_list(lines.names)) && put_array(d, "row", lines.row) &&
                  put_array(d, "key", lines.key) && put_array(d, "value_end", lines.value_end) &&
                  put(d, "bytes", PyBytes_FromStringAndSize(lines.bytes.data(),
                                                            static_cast<Py_ssize_t>(lines.bytes.size())));
  return ok ? dict.release() : nullptr;
}

// {name: (count, first_byte_offset)}.
PyObject* unknown_panels(const parse::UnknownPanels& panels) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, seen] : panels) {
    // Strict decoding makes a name that is not valid UTF-8 fail the whole dict instead of being
    // altered.
    Ref key = Ref::steal(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
    Ref entry = Ref::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(seen.count),
                                         static_cast<unsigned long long>(seen.first_offset)));
    if (!key || !entry || PyDict_SetItem(dict.get(), key.get(), entry.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* details_dict(parse::ColumnSet& set, const parse::ParseOptions& options) {
  // Must come before any array is made, because NumPy's functions are reached through the table
  // this loads.
  if (!ensure_numpy()) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  // Two arrays below hold two values per crystal and take this as their row count.
  const auto n_cryst = static_cast<std::intptr_t>(set.n_cryst());
  if (options.layout && !(put_array(d, "image_start", set.image_start) &&
                          put_array(d, "crystal_block", set.crystal_block, n_cryst, 2)))
    return nullptr;
  if (options.details) {
    // The order of the chain matters: given_texts reads image_given and crystal_given to place the
    // None entries, so both must be used before put_array hands their buffers to NumPy. The
    // learned_panels key is present only when learn_panels was asked for.
    auto& x = set.details;
    const bool ok =
        put(d, "indexed_by", given_texts(x.indexed_by, x.image_given, image_indexed_by)) &&
        put(d, "lattice_type", given_texts(x.lattice_type, x.crystal_given, crystal_lattice_type)) &&
        put(d, "centering", given_texts(x.centering, x.crystal_given, crystal_centering)) &&
        put(d, "unique_axis", given_texts(x.unique_axis, x.crystal_given, crystal_unique_axis)) &&
        put_array(d, "serial", x.serial) && put_array(d, "hit", x.hit) &&
        put_array(d, "image_given", x.image_given) && put_array(d, "det_shift", x.det_shift, n_cryst, 2) &&
        put_array(d, "crystal_given", x.crystal_given) &&
        put(d, "unknown_panels", unknown_panels(set.unknown_panels)) &&
        (!options.learn_panels || put(d, "learned_panels", text_list(set.learned_panels.names)));
    if (!ok) return nullptr;
  }
  if (options.peaks) {
    Ref peaks = Ref::steal(PyDict_New());
    if (!peaks) return nullptr;
    PyObject* p = peaks.get();
    auto& c = set.peaks;
    // The six arrays go in first and the finished dict is stored last. PyDict_SetItemString takes
    // its own reference, so `peaks` still releases the one it holds.
    if (!(put_array(p, "fs", c.fs) && put_array(p, "ss", c.ss) && put_array(p, "inverse_d", c.inverse_d) &&
          put_array(p, "intensity", c.intensity) && put_array(p, "panel_id", c.panel_id) &&
          put_array(p, "image_id", c.image_id) && PyDict_SetItemString(d, "peaks", p) == 0))
      return nullptr;
  }
  if (options.keys &&
      !(put(d, "image_keys", key_lines(set.image_keys)) && put(d, "crystal_keys", key_lines(set.crystal_keys))))
    return nullptr;
  return dict.release();
}

}  // namespace brindle::py
