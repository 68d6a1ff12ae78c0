// parse_chunks' work: row batches of balanced estimated cost, parsed on the pool, merged in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/chunk_index.h"
#include "parse/chunk_parser.h"
#include "parse/column_set.h"
#include "parse/panel_map.h"
#include "work_error.h"
#include "worker_pool.h"

namespace brindle::parse {

struct RowBatch {
  std::vector<ByteRange> ranges;
  CapacityHints hints;
};

// Up to 4 * n_threads batches (one when n_threads <= 1), each closed once its estimated cost
// (observation bounds, at least 1 a row) reaches an equal share; rows keep their order, and
// touching rows share one range.
std::vector<RowBatch> form_batches(const std::vector<index::ChunkRow>& rows, std::uint64_t n_threads);

struct ParseResult {
  ColumnSet columns;
  ExclusionTally tally;
};

Result<ParseResult> parse_rows(const std::string& path, const std::vector<index::ChunkRow>& rows,
                               const PanelMap& panels, WorkerPool* pool, std::uint64_t n_threads,
                               ParseOptions options = {});

}  // namespace brindle::parse
