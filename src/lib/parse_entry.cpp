// parse_chunks and read_chunks: argument conversion, the checks of the chunk rows and panel
// names, the parse, and the result tuple with its exclusion report (and, for read_chunks, the
// layout of the rows in the file).
#include <cstring>
#include <string>

#include "lib/binding.h"
#include "lib/columns_to_python.h"
#include "parse/parse_driver.h"
#include "lib/call_frame.h"
#include "lib/convert.h"
#include "lib/entries.h"
#include "lib/numpy_api.h"
#include "lib/details_to_python.h"

namespace brindle::py {
namespace {

constexpr const char* parse_params[] = {"path", "chunks", "panel_names", "n_threads"};
constexpr Signature parse_signature{"parse_chunks", parse_params, 3};
constexpr const char* read_params[] = {"path",   "chunks", "panel_names", "n_threads",
                                       "layout", "peaks",  "keys",        "learn_panels"};
constexpr Signature read_signature{"read_chunks", read_params, 3};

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

// The chunk rows as they were when `chunks` passed its check: its column count, and its rows
// when it has four columns.
struct ChunkRows {
  npy_intp columns = 0;
  std::vector<index::ChunkRow> rows;
};

// Copies the rows of a checked two-dimensional int64 array through its strides. Taken at once:
// converting the later arguments runs Python code, which may resize or reshape the array. The
// list is sized to the array's shape in one allocation: every element is there to read, and a
// shape no memory can hold (a broadcast array costs NumPy nothing) fails at once with
// std::bad_alloc or std::length_error, which the entry guard raises as MemoryError.
ChunkRows copy_chunk_rows(PyObject* obj) {
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  ChunkRows copy;
  copy.columns = PyArray_DIM(array, 1);
  if (copy.columns != 4) return copy;
  const npy_intp n = PyArray_DIM(array, 0);
  const auto* base = static_cast<const char*>(PyArray_DATA(array));
  const npy_intp row_stride = PyArray_STRIDE(array, 0), column_stride = PyArray_STRIDE(array, 1);
  auto at = [&](npy_intp i, npy_intp j) {
    std::int64_t v;
    std::memcpy(&v, base + i * row_stride + j * column_stride, sizeof v);
    return v;
  };
  copy.rows.resize(static_cast<std::size_t>(n));
  for (npy_intp i = 0; i < n; ++i)
    copy.rows[static_cast<std::size_t>(i)] = {at(i, 0), at(i, 1), at(i, 2), at(i, 3)};
  return copy;
}

// The column count, then the byte range of every row, in order.
bool check_chunk_rows(const ChunkRows& copy) {
  if (copy.columns != 4) {
    PyErr_Format(PyExc_ValueError, "chunks must have 4 columns, got %zd", static_cast<Py_ssize_t>(copy.columns));
    return false;
  }
  for (const auto& row : copy.rows) {
    if (row.start < 0 || row.end < row.start) {
      PyErr_Format(PyExc_ValueError, "invalid chunk byte range [%lld, %lld]", static_cast<long long>(row.start),
                   static_cast<long long>(row.end));
      return false;
    }
  }
  return true;
}

// {reason: (count, first_byte_offset)} for the reasons that occurred, in reason order.
PyObject* exclusion_report(const parse::ExclusionTally& tally) {
  Ref report = Ref::steal(PyDict_New());
  if (!report) return nullptr;
  for (std::size_t r = 0; r < parse::reason_count; ++r) {
    if (tally.count[r] == 0) continue;
    Ref entry = Ref::steal(Py_BuildValue("(KK)", static_cast<unsigned long long>(tally.count[r]),
                                         static_cast<unsigned long long>(tally.first_offset[r])));
    if (!entry || PyDict_SetItemString(report.get(), parse::reason_names[r], entry.get()) < 0) return nullptr;
  }
  return report.release();
}

constexpr std::size_t max_panels = 32768;

bool convert_flag(PyObject* obj, bool& out) {
  if (!PyBool_Check(obj)) return raise_not_instance(obj, "bool");
  out = obj == Py_True;
  return true;
}

// Both entries: slots holds path, chunks, panel_names, n_threads and, for read_chunks, layout
// (nullptr when not given). They are converted in that order, so that the first bad one is named.
PyObject* parse_entry(PyObject* const* slots, parse::ParseOptions options, bool with_layout) {
  std::string path;
  std::vector<std::string> panel_names;
  std::uint64_t n_threads = 1;
  if (!convert_path(slots[0], path)) return note_parameter("path"), nullptr;
  if (!check_chunk_array(slots[1])) return note_parameter("chunks"), nullptr;
  const ChunkRows chunks = copy_chunk_rows(slots[1]);
  if (!convert_text_list(slots[2], panel_names)) return note_parameter("panel_names"), nullptr;
  if (slots[3] != nullptr && !convert_thread_count(slots[3], n_threads)) return note_parameter("n_threads"), nullptr;
  if (with_layout) {
    if (slots[4] != nullptr && !convert_flag(slots[4], options.layout)) return note_parameter("layout"), nullptr;
    if (slots[5] != nullptr && !convert_flag(slots[5], options.peaks)) return note_parameter("peaks"), nullptr;
    if (slots[6] != nullptr && !convert_flag(slots[6], options.keys)) return note_parameter("keys"), nullptr;
    if (slots[7] != nullptr && !convert_flag(slots[7], options.learn_panels))
      return note_parameter("learn_panels"), nullptr;
  }

  if (!check_chunk_rows(chunks)) return nullptr;
  const std::vector<index::ChunkRow>& rows = chunks.rows;
  if (panel_names.size() > max_panels) {
    PyErr_SetString(PyExc_ValueError, "more panels than an int16 panel_id can hold");
    return nullptr;
  }
  const parse::PanelMap panels(panel_names);

  // No more workers than rows: the batches (at most one per row) are then those of n_threads.
  const std::uint64_t threads = call_threads(n_threads, rows.size());
  auto parsed = run_work(threads, [&](WorkerPool* pool) {
    return parse::parse_rows(path, rows, panels, pool, threads, options);
  });
  if (!parsed) return nullptr;

  Ref report = Ref::steal(exclusion_report(parsed->tally));
  if (!report) return nullptr;
  Ref details;
  if (with_layout) {
    details = Ref::steal(details_dict(parsed->columns, options));
    if (!details) return nullptr;
  }
  PythonColumns columns;
  if (!columns_to_python(std::move(parsed->columns), columns)) return nullptr;
  if (!with_layout)
    return PyTuple_Pack(4, columns.columns.get(), columns.filenames.get(), columns.events.get(), report.get());
  return PyTuple_Pack(5, columns.columns.get(), columns.filenames.get(), columns.events.get(), report.get(),
                      details.get());
}

}  // namespace

PyObject* parse_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[4];
  if (!bind_arguments(parse_signature, args, nargs, kwnames, slots)) return nullptr;
  return parse_entry(slots, {}, false);
}

PyObject* read_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[8];
  if (!bind_arguments(read_signature, args, nargs, kwnames, slots)) return nullptr;
  parse::ParseOptions options;
  options.checks = true;
  options.details = true;
  return parse_entry(slots, options, true);
}

}  // namespace brindle::py
