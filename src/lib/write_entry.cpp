// write_stream: argument conversion, the column lookup, and the writer run without the lock.
#include <cstdint>
#include <string>
#include <utility>

#include "lib/binding.h"
#include "lib/call_frame.h"
#include "lib/convert.h"
#include "lib/entries.h"
#include "lib/write_lookup.h"
#include "write/chunk_format.h"
#include "write/stream_writer.h"
#include "write/write_columns.h"

namespace brindle::py {
namespace {

constexpr const char* write_params[] = {"path",        "arrays",     "filenames", "events",
                                        "panel_names", "lattice_type", "centering", "unique_axis",
                                        "header",      "n_threads",  "images_per_batch"};
constexpr Signature write_signature{"write_stream", write_params, 9};
constexpr const char* chunks_params[] = {"path",        "arrays",       "filenames", "events",
                                         "panel_names", "lattice_type", "centering", "unique_axis",
                                         "header",      "details",      "n_threads", "images_per_batch",
                                         "line_end"};
constexpr Signature chunks_signature{"write_chunks", chunks_params, 10};

// write_chunks' line_end: "\n" or "\r\n".
bool convert_line_end(PyObject* given, bool& crlf) {
  std::string text;
  if (!convert_text(given, text)) return false;
  if (text != "\n" && text != "\r\n") {
    PyErr_SetString(PyExc_ValueError, "line_end must be '\\n' or '\\r\\n'");
    return false;
  }
  crlf = text == "\r\n";
  return true;
}

// Both entries: slots holds write_stream's arguments, `details` (write_chunks) or nullptr, and
// `line_end` (write_chunks) or nullptr. The chunks' lines end as the header's first line does,
// unless line_end says otherwise.
PyObject* write_entry(PyObject* const* slots, PyObject* details, PyObject* line_end) {
  // The texts are converted straight into the writer's inputs; the runs are filled below.
  std::string path;
  write::WriteColumns columns;
  std::uint64_t n_threads = 1, images_per_batch = 1024;
  if (!convert_path(slots[0], path)) return note_parameter("path"), nullptr;
  if (!PyDict_Check(slots[1])) return raise_not_instance(slots[1], "dict"), note_parameter("arrays"), nullptr;
  if (!convert_text_list(slots[2], columns.filenames)) return note_parameter("filenames"), nullptr;
  if (!convert_text_list(slots[3], columns.events)) return note_parameter("events"), nullptr;
  if (!convert_text_list(slots[4], columns.panel_names)) return note_parameter("panel_names"), nullptr;
  if (!convert_optional_text(slots[5], columns.lattice_type)) return note_parameter("lattice_type"), nullptr;
  if (!convert_optional_text(slots[6], columns.centering)) return note_parameter("centering"), nullptr;
  if (!convert_optional_text(slots[7], columns.unique_axis)) return note_parameter("unique_axis"), nullptr;
  if (!convert_text(slots[8], columns.header)) return note_parameter("header"), nullptr;
  columns.crlf = write::crlf_header(columns.header);
  if (line_end != nullptr && line_end != Py_None && !convert_line_end(line_end, columns.crlf))
    return note_parameter("line_end"), nullptr;
  if (slots[9] != nullptr && !convert_thread_count(slots[9], n_threads)) return note_parameter("n_threads"), nullptr;
  if (slots[10] != nullptr && !convert_thread_count(slots[10], images_per_batch))
    return note_parameter("images_per_batch"), nullptr;

  // The runs point into these arrays; the references keep them alive until the work is done.
  std::vector<Ref> kept;
  if (details != nullptr && !lookup_write_details(details, columns.details, kept))
    return note_parameter("details"), nullptr;
  BorrowedArrays borrowed;
  if (!lookup_write_columns(slots[1], columns, borrowed)) return nullptr;

  // The work reads only `columns` (plain memory) and `path`; no Python object is touched.
  // No more workers than images in a batch: each formats whole images.
  const std::uint64_t threads = call_threads(n_threads, std::min<std::uint64_t>(images_per_batch, columns.n_img()));
  auto written = run_work(threads, [&](WorkerPool* pool) -> Result<bool> {
    if (auto r = write::write_stream_file(path, columns, pool, images_per_batch); !r)
      return fail(std::move(r.error()));
    return true;
  });
  if (!written) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* write_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[11];
  if (!bind_arguments(write_signature, args, nargs, kwnames, slots)) return nullptr;
  return write_entry(slots, nullptr, nullptr);
}

PyObject* write_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* given[13];
  if (!bind_arguments(chunks_signature, args, nargs, kwnames, given)) return nullptr;
  // write_stream's slots, with details taken out
  PyObject* slots[11] = {given[0], given[1], given[2], given[3], given[4], given[5],
                         given[6], given[7], given[8], given[10], given[11]};
  return write_entry(slots, given[9], given[12]);
}

}  // namespace brindle::py
