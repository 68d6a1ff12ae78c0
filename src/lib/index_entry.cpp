// index_chunks: argument conversion, the indexer's work, and the (n, 4) int64 result.
#include <type_traits>

#include "index/chunk_index.h"
#include "lib/binding.h"
#include "lib/call_frame.h"
#include "lib/convert.h"
#include "lib/entries.h"
#include "lib/numpy_api.h"
#include "lib/owned_array.h"

namespace brindle::py {
namespace {

constexpr const char* index_params[] = {"path", "n_threads", "max_crystals"};
constexpr Signature index_signature{"index_chunks", index_params, 1};

// The rows are handed to NumPy as they lie in memory: four int64 per row, no padding.
static_assert(sizeof(index::ChunkRow) == 4 * sizeof(std::int64_t));
static_assert(std::is_standard_layout_v<index::ChunkRow>);

}  // namespace

PyObject* index_chunks(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  if (!bind_arguments(index_signature, args, nargs, kwnames, slots)) return nullptr;

  std::string path;
  std::uint64_t n_threads = 1;
  std::optional<std::int64_t> max_crystals;
  if (!convert_path(slots[0], path)) return note_parameter("path"), nullptr;
  if (slots[1] != nullptr && !convert_thread_count(slots[1], n_threads)) return note_parameter("n_threads"), nullptr;
  if (slots[2] != nullptr && !convert_optional_signed(slots[2], max_crystals))
    return note_parameter("max_crystals"), nullptr;

  auto rows = run_work(n_threads, [&](WorkerPool* pool) { return index::index_file(path, pool, max_crystals); });
  if (!rows) return nullptr;

  const auto n = static_cast<std::intptr_t>(rows->size());
  PyObject* flat = array_from_vector(std::move(*rows), 4 * n, NPY_INT64);
  if (flat == nullptr) return nullptr;
  return reshape_rows(flat, n, 4);
}

}  // namespace brindle::py
