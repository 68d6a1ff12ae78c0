// Finds the chunks of a stream file: serial range scans, or segments scanned on the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "work_error.h"
#include "worker_pool.h"

namespace brindle::index {

// One chunk: [start, end) bytes, its crystals and an upper bound of its observation rows.
struct ChunkRow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t n_crystals = 0;
  std::int64_t n_obs_upper = 0;
  bool operator==(const ChunkRow&) const = default;
};

// The chunk in progress when a range scan reached the end of its range.
struct OpenChunk {
  std::int64_t start = 0;
  std::int64_t n_crystals = 0;
  std::int64_t n_obs_upper = 0;
};

struct ScanOutcome {
  std::vector<ChunkRow> rows;
  std::optional<OpenChunk> open;
};

// Scans [start, end); with a limit it stops at the chunk start that follows the chunk which
// brought the crystal total to at least limit.
Result<ScanOutcome> range_scan(const std::string& path, std::uint64_t start, std::uint64_t end,
                               std::optional<std::int64_t> limit);

namespace detail {
// range_scan with the portable 16-byte classifier even where AVX2 is available, so that tests
// cover both.
Result<ScanOutcome> range_scan_portable(const std::string& path, std::uint64_t start, std::uint64_t end,
                                        std::optional<std::int64_t> limit);
}  // namespace detail

// The offset of the first chunk start in [position, end) that begins a whole line after
// position (the line in which position falls is skipped unless position is 0), or end.
Result<std::uint64_t> chunk_start_search(const std::string& path, std::uint64_t position, std::uint64_t end);

// All chunk rows of the file in file order. Serial with max_crystals or without a pool;
// otherwise the file is split at chunk starts into at most pool->size() segments.
Result<std::vector<ChunkRow>> index_file(const std::string& path, WorkerPool* pool,
                                         std::optional<std::int64_t> max_crystals);

}  // namespace brindle::index
