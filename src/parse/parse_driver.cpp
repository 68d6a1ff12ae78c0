// Batching of chunk rows, the ordered parallel parse, and the combination of batch results.
#include "parse/parse_driver.h"

#include <algorithm>
#include <limits>

#include "lines/file_handle.h"

namespace brindle::parse {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  // Unsigned addition wraps modulo 2^64, and a wrapped sum is smaller than either operand, so one
  // comparison detects it.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// Zero and negative counts become 0; a bare cast would turn -1 into 2^64 - 1.
std::uint64_t positive(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

}  // namespace

std::vector<RowBatch> form_batches(const std::vector<index::ChunkRow>& rows, std::uint64_t n_threads) {
  const std::uint64_t m = rows.size();
  std::uint64_t target = 1;
  if (n_threads > 1) {
    // The limit is tested before multiplying, so a huge thread count cannot wrap to a small
    // target.
    const std::uint64_t per_thread = n_threads > std::numeric_limits<std::uint64_t>::max() / 4
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : 4 * n_threads;
    // No more batches than rows are aimed at, and the inner max keeps the target at 1 for an empty
    // list, since the goal divides by it.
    target = std::min(std::max<std::uint64_t>(m, 1), per_thread);
  }
  auto cost = [](const index::ChunkRow& row) { return std::max<std::uint64_t>(positive(row.n_obs_upper), 1); };
  // 64-bit costs are summed in 128 bits, so the total cannot wrap and lower the goal.
  unsigned __int128 total = 0;
  for (const auto& row : rows) total += cost(row);
  const double goal = std::max(static_cast<double>(total) / static_cast<double>(target), 1.0);

  std::vector<RowBatch> batches;
  RowBatch open;
  double running = 0.0;
  for (std::uint64_t j = 1; j <= m; ++j) {
    const auto& row = rows[j - 1];
    if (!open.ranges.empty() && open.ranges.back().end == row.start)
      open.ranges.back().end = row.end;
    else
      open.ranges.push_back({row.start, row.end});
    open.hints.observations = saturating_add(open.hints.observations, positive(row.n_obs_upper));
    open.hints.crystals = saturating_add(open.hints.crystals, positive(row.n_crystals));
    open.hints.images += 1;
    running += static_cast<double>(cost(row));
    // The last row never closes a batch here, and the final permitted batch stays open for all
    // remaining rows. With costs 5, 1, 1, 5 and two threads, the target is 4 and the goal 3: row 1
    // closes a batch, rows 2 and 3 reach only 2, and row 4 is last, so two batches result.
    if (running >= goal && j < m && batches.size() + 1 < target) {
      batches.push_back(std::move(open));
      open = RowBatch{};
      running = 0.0;
    }
  }
  if (!open.ranges.empty()) batches.push_back(std::move(open));
  return batches;
}

Result<ParseResult> parse_rows(const std::string& path, const std::vector<index::ChunkRow>& rows,
                               const PanelMap& panels, WorkerPool* pool, std::uint64_t n_threads,
                               ParseOptions options) {
  const std::vector<RowBatch> batches = form_batches(rows, n_threads);
  // On several batches, each fills its stretch of the joined observation columns in place: its
  // rows are not copied when the batches are joined, and each page is first touched once.
  ColumnSet joined;
  std::vector<ObservationWindows> windows;
  if (batches.size() > 1) {
    // When the size cannot be read or the columns cannot be sized, windows stays empty and the
    // batches are parsed without one.
    if (auto size = file_size(path); size) {
      std::vector<std::uint64_t> room;
      std::uint64_t total = 0;
      for (const auto& b : batches) {
        room.push_back(bounded(b.hints, b.ranges, *size).observations);
        total = saturating_add(total, room.back());
      }
      if (joined.size_for_batches(total)) {
        std::size_t first = 0;
        for (const auto n : room) {
          // Windows lie end to end in batch order: rooms of 10, 20 and 5 start at 0, 10 and 30.
          // Each points at joined, which must stay in place while the batches are parsed.
          windows.push_back({&joined, first, static_cast<std::size_t>(n)});
          first += static_cast<std::size_t>(n);
        }
      }
    }
  }
  // Each thread reads its batches one after another: their line buffers are handed on.
  LineBufferShelf shelf;
  auto results = ordered_map<BatchResult>(pool, batches.size(), [&](std::size_t b) {
    return parse_ranges(path, batches[b].ranges, panels, batches[b].hints, options,
                        windows.empty() ? nullptr : &windows[b], &shelf);
  });
  if (!results) return fail(std::move(results.error()));

  ParseResult out;
  std::vector<ColumnSet> sets;
  sets.reserve(results->size());
  for (auto& r : *results) {
    // Results are taken in batch order, which is row order, so the sets reach the merge in the
    // order of the input rows.
    out.tally.combine(r.tally);
    sets.push_back(std::move(r.columns));
  }
  results->clear();
  // This needs the sets of all batches, and must come before the merge, which takes them over.
  if (options.learn_panels) settle_learned_panels(sets);
  out.columns = merge_columns(std::move(sets), pool, windows.empty() ? nullptr : &joined);
  return out;
}

}  // namespace brindle::parse
