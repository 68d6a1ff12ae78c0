// write_stream: argument conversion; the writer itself is not wired in yet.
#include "lib/binding.h"
#include "lib/call_frame.h"
#include "lib/convert.h"
#include "lib/entries.h"

namespace brindle::py {
namespace {

constexpr const char* write_params[] = {"path",        "arrays",     "filenames", "events",
                                        "panel_names", "lattice_type", "centering", "unique_axis",
                                        "header",      "n_threads",  "images_per_batch"};
constexpr Signature write_signature{"write_stream", write_params, 9};

}  // namespace

PyObject* write_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[11];
  if (!bind_arguments(write_signature, args, nargs, kwnames, slots)) return nullptr;

  std::string path, header;
  std::vector<std::string> filenames, events, panel_names;
  std::optional<std::string> lattice_type, centering, unique_axis;
  std::uint64_t n_threads = 1, images_per_batch = 1024;
  if (!convert_path(slots[0], path)) return note_parameter("path"), nullptr;
  if (!PyDict_Check(slots[1])) return raise_not_instance(slots[1], "dict"), note_parameter("arrays"), nullptr;
  if (!convert_text_list(slots[2], filenames)) return note_parameter("filenames"), nullptr;
  if (!convert_text_list(slots[3], events)) return note_parameter("events"), nullptr;
  if (!convert_text_list(slots[4], panel_names)) return note_parameter("panel_names"), nullptr;
  if (!convert_optional_text(slots[5], lattice_type)) return note_parameter("lattice_type"), nullptr;
  if (!convert_optional_text(slots[6], centering)) return note_parameter("centering"), nullptr;
  if (!convert_optional_text(slots[7], unique_axis)) return note_parameter("unique_axis"), nullptr;
  if (!convert_text(slots[8], header)) return note_parameter("header"), nullptr;
  if (slots[9] != nullptr && !convert_thread_count(slots[9], n_threads)) return note_parameter("n_threads"), nullptr;
  if (slots[10] != nullptr && !convert_thread_count(slots[10], images_per_batch))
    return note_parameter("images_per_batch"), nullptr;

  PyErr_SetString(PyExc_NotImplementedError, "write_stream is not available yet");
  return nullptr;
}

}  // namespace brindle::py
