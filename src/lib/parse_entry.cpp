// parse_chunks: argument conversion; the parse itself is not built yet.
#include "lib/binding.h"
#include "lib/call_frame.h"
#include "lib/convert.h"
#include "lib/entries.h"
#include "lib/numpy_api.h"

namespace brindle::py {
namespace {

constexpr const char* parse_params[] = {"path", "chunks", "panel_names", "n_threads"};
constexpr Signature parse_signature{"parse_chunks", parse_params, 3};

// A NumPy array of two dimensions with an int64-equivalent dtype.
bool check_chunk_array(PyObject* obj) {
  if (!ensure_numpy()) return false;
  if (!PyArray_Check(obj)) return raise_not_instance(obj, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  Ref int64 = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(NPY_INT64)));
  if (!int64) return false;
  if (PyArray_NDIM(array) != 2 ||
      !PyArray_EquivTypes(PyArray_DESCR(array), reinterpret_cast<PyArray_Descr*>(int64.get())))
    return raise_not_instance(obj, "ndarray");
  return true;
}

}  // namespace

PyObject* parse_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4];
  if (!bind_arguments(parse_signature, args, nargs, kwnames, slots)) return nullptr;

  std::string path;
  std::vector<std::string> panel_names;
  std::uint64_t n_threads = 1;
  if (!convert_path(slots[0], path)) return note_parameter("path"), nullptr;
  if (!check_chunk_array(slots[1])) return note_parameter("chunks"), nullptr;
  if (!convert_text_list(slots[2], panel_names)) return note_parameter("panel_names"), nullptr;
  if (slots[3] != nullptr && !convert_thread_count(slots[3], n_threads)) return note_parameter("n_threads"), nullptr;

  PyErr_SetString(PyExc_NotImplementedError, "parse_chunks is not available yet");
  return nullptr;
}

}  // namespace brindle::py
