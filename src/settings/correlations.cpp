// The correlation pass: each work item takes a block of crystals; for crystal i it writes i's
// lists of all settings into a table indexed by reflection id, then walks each partner's direct
// list once, picks out the reflections the table holds, and accumulates the sums of every
// setting from those. Per pair the cost is one pass over the partner's list plus the common
// reflections, whatever the number of settings.
#include "settings/correlations.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "settings/common_rows.h"
#include "settings/pair_sums.h"
#include "settings/partner_choice.h"

namespace brindle::settings {
namespace {

// Crystals per work item: enough to make a block's overhead small, few enough that the items
// balance over the workers. A constant, so that nothing depends on the thread count.
constexpr std::size_t block_size = 32;

// The cache lines of a coming partner's ids fetched ahead; the hardware prefetcher follows
// the rest of the list.
constexpr std::size_t prefetch_lines = 4;

// What every block reads: the ids (renumbered densely when they are sparse, so that a table
// indexed by id stays as small as the rows), the number of table slots, and the mean of each
// crystal's values, which the sums are centred on.
struct Prepared {
  std::vector<std::int32_t> renumbered;
  std::span<const std::int32_t> ids;
  std::size_t n_slots = 0;
  std::vector<double> mean;  // per crystal
  std::size_t longest = 0;      // the longest list
};

Prepared prepare(const SettingsInput& input) {
  Prepared p;
  const std::size_t n_crystals = input.n_crystals();
  std::int64_t top = -1;
  for (const std::int32_t id : input.ids) top = std::max<std::int64_t>(top, id);
  const auto n_slots = static_cast<std::size_t>(top + 1);
  if (n_slots > input.ids.size()) {
    // More slots than ids: number the ids that occur 0, 1, ... in their order.
    std::vector<std::int32_t> distinct(input.ids.begin(), input.ids.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    p.renumbered.resize(input.ids.size());
    for (std::size_t k = 0; k < input.ids.size(); ++k)
      p.renumbered[k] = static_cast<std::int32_t>(
          std::lower_bound(distinct.begin(), distinct.end(), input.ids[k]) - distinct.begin());
    p.ids = p.renumbered;
    p.n_slots = distinct.size();
  } else {
    p.ids = input.ids;
    p.n_slots = n_slots;
  }
  p.mean.resize(n_crystals);
  for (std::size_t i = 0; i < n_crystals; ++i) {
    const auto b = static_cast<std::size_t>(input.offsets[i]), e = static_cast<std::size_t>(input.offsets[i + 1]);
    p.longest = std::max(p.longest, e - b);
    if (b == e) continue;
    double sum = 0.0;
    for (std::size_t r = b; r < e; ++r) sum += input.values[r];
    p.mean[i] = sum / static_cast<double>(e - b);
  }
  return p;
}

// One worker's tables. `present` and `bits` are all zero between crystals.
struct Scratch {
  Scratch(std::size_t n_slots, std::size_t n_settings, std::size_t n_crystals, std::size_t longest)
      : present_words((n_slots + 31) / 32), present(present_words), bits(n_slots), table(n_slots * n_settings),
        hits(longest), next_hits(longest), taken(n_crystals), sums(n_settings), kept_partner(n_settings),
        kept_cc(n_settings) {}

  std::vector<std::uint32_t> present_words;
  IdSet present;                      // the slots in crystal i's list of any setting
  std::vector<std::uint64_t> bits;    // per slot: bit s set when in i's list of setting s
  std::vector<double> table;          // per slot and setting: the value
  std::vector<std::size_t> hits;      // the partner's rows that i's lists hold
  std::vector<std::size_t> next_hits;  // the same of the next partner
  std::vector<std::uint8_t> taken;    // the partner choice's scratch
  std::vector<std::int32_t> partners;
  std::vector<PairSums> sums;         // per setting
  std::vector<std::vector<std::int32_t>> kept_partner;  // per setting, crystal i's kept entries
  std::vector<std::vector<double>> kept_cc;
};

// Scratch tables handed out to the work items running at one time; one per worker at most.
class ScratchPool {
 public:
  explicit ScratchPool(std::size_t n_slots, std::size_t n_settings, std::size_t n_crystals, std::size_t longest)
      : n_slots_(n_slots), n_settings_(n_settings), n_crystals_(n_crystals), longest_(longest) {}

  std::unique_ptr<Scratch> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        auto scratch = std::move(free_.back());
        free_.pop_back();
        return scratch;
      }
    }
    return std::make_unique<Scratch>(n_slots_, n_settings_, n_crystals_, longest_);
  }
  void give_back(std::unique_ptr<Scratch> scratch) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::size_t n_slots_, n_settings_, n_crystals_, longest_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

class BlockWork {
 public:
  BlockWork(const SettingsInput& input, const SettingsOptions& options, const Prepared& prepared)
      : in_(input), options_(options), p_(prepared), n_settings_(input.n_settings), n_rows_(input.n_rows()),
        pick_(best_pick_rows()) {}

  Result<CorrelationTable::Block> run(std::size_t first, std::size_t count, Scratch& scratch) const {
    CorrelationTable::Block block;
    block.first = first;
    block.starts.reserve(count * n_settings_ + 1);
    block.starts.push_back(0);
    for (std::size_t i = first; i < first + count; ++i) {
      if (auto ok = crystal(i, scratch); !ok) return fail(std::move(ok.error()));
      for (std::size_t s = 0; s < n_settings_; ++s) {
        block.partner.insert(block.partner.end(), scratch.kept_partner[s].begin(), scratch.kept_partner[s].end());
        block.cc.insert(block.cc.end(), scratch.kept_cc[s].begin(), scratch.kept_cc[s].end());
        block.starts.push_back(block.partner.size());
      }
    }
    // Held until the sweeps are done: no room beyond the entries.
    block.partner.shrink_to_fit();
    block.cc.shrink_to_fit();
    return block;
  }

 private:
  std::size_t row_begin(std::size_t i) const { return static_cast<std::size_t>(in_.offsets[i]); }
  std::size_t row_end(std::size_t i) const { return static_cast<std::size_t>(in_.offsets[i + 1]); }
  const std::int32_t* ids_of(std::size_t s) const { return p_.ids.data() + s * n_rows_; }

  // Crystal i's kept entries into scratch.kept_*; the tables are left cleared.
  Result<void> crystal(std::size_t i, Scratch& scratch) const {
    for (std::size_t s = 0; s < n_settings_; ++s) {
      scratch.kept_partner[s].clear();
      scratch.kept_cc[s].clear();
    }
    const std::size_t b = row_begin(i), e = row_end(i);
    if (b == e) return {};
    const std::size_t S = n_settings_;
    for (std::size_t s = 0; s < S; ++s) {
      const std::int32_t* ids = ids_of(s);
      const std::uint64_t bit = std::uint64_t{1} << s;
      for (std::size_t r = b; r < e; ++r) {
        const auto slot = static_cast<std::size_t>(ids[r]);
        if ((scratch.bits[slot] & bit) != 0) {
          clear(i, scratch);
          const std::int32_t id = in_.ids[s * n_rows_ + r];  // as given, before any renumbering
          return fail(WorkError::invalid_input("ids must be distinct within one crystal and setting: crystal " +
                                               std::to_string(i) + " holds id " + std::to_string(id) +
                                               " twice in setting " + std::to_string(s)));
        }
        scratch.bits[slot] |= bit;
        scratch.present.insert(static_cast<std::int32_t>(slot));
        scratch.table[slot * S + s] = in_.values[r];
      }
    }

    choose_partners(static_cast<std::uint32_t>(in_.n_crystals()), static_cast<std::uint32_t>(i), options_.n_corr,
                    options_.seed, scratch.taken, scratch.partners);
    // A pipeline over the partners: partner k + 1's rows are picked, and the lines of their
    // values (anywhere in memory) asked for, before partner k's sums are taken, so that the
    // values arrive in the meantime; partner k + 2's first lines of ids are asked for too.
    const std::vector<std::int32_t>& partners = scratch.partners;
    const std::size_t n_partners = partners.size();
    std::size_t* hits = scratch.hits.data();
    std::size_t* next_hits = scratch.next_hits.data();
    std::size_t n_hits = n_partners > 0 ? pick(partners[0], scratch.present, hits) : 0;
    if (n_partners > 1) prefetch_ids(partners[1]);
    for (std::size_t k = 0; k < n_partners; ++k) {
      std::size_t n_next = 0;
      if (k + 2 < n_partners) prefetch_ids(partners[k + 2]);
      if (k + 1 < n_partners) n_next = pick(partners[k + 1], scratch.present, next_hits);
      // Fewer than min_common rows in common: no setting can keep the pair.
      if (n_hits >= options_.min_common) sum_pair(i, partners[k], hits, n_hits, scratch);
      std::swap(hits, next_hits);
      n_hits = n_next;
    }
    clear(i, scratch);
    return {};
  }

  // Partner j's rows whose reflection i's lists hold (positions in j's list), with the lines
  // of their values asked for.
  std::size_t pick(std::int32_t j, const IdSet& present, std::size_t* hits) const {
    const std::size_t jb = row_begin(static_cast<std::size_t>(j)), je = row_end(static_cast<std::size_t>(j));
    const std::size_t n = pick_(std::span(ids_of(0) + jb, je - jb), present, hits);
    for (std::size_t h = 0; h < n; ++h) __builtin_prefetch(in_.values.data() + jb + hits[h]);
    return n;
  }

  void prefetch_ids(std::int32_t j) const {
    const std::size_t jb = row_begin(static_cast<std::size_t>(j)), je = row_end(static_cast<std::size_t>(j));
    const std::size_t lines = std::min(prefetch_lines, (je - jb + 15) / 16);
    for (std::size_t line = 0; line < lines; ++line) __builtin_prefetch(ids_of(0) + jb + line * 16);
  }

  // The sums of crystal i against partner j over the rows `hits` of j, for every setting at
  // once, into the kept entries of the settings with at least min_common in common.
  void sum_pair(std::size_t i, std::int32_t j, const std::size_t* hits, std::size_t n_hits, Scratch& scratch) const {
    const std::size_t S = n_settings_;
    const std::size_t jb = row_begin(static_cast<std::size_t>(j));
    const std::int32_t* direct = ids_of(0);
    const double mean_i = p_.mean[i], mean_j = p_.mean[static_cast<std::size_t>(j)];
    for (std::size_t s = 0; s < S; ++s) scratch.sums[s] = PairSums{};
    for (std::size_t h = 0; h < n_hits; ++h) {
      const std::size_t r = jb + hits[h];
      const auto slot = static_cast<std::size_t>(direct[r]);
      const std::uint64_t mask = scratch.bits[slot];
      const double y = in_.values[r], yc = y - mean_j;
      const double* x = scratch.table.data() + slot * S;
      // Every setting at once, weighted by its presence bit: a common reflection is usually in
      // one setting's list only, which a branch would guess wrong half of the time. The
      // table's slots of the settings absent hold finite values (0 or an earlier crystal's).
      for (std::size_t s = 0; s < S; ++s) scratch.sums[s].add_if((mask >> s) & 1, x[s], y, x[s] - mean_i, yc);
    }
    for (std::size_t s = 0; s < S; ++s) {
      if (scratch.sums[s].n < options_.min_common) continue;
      scratch.kept_partner[s].push_back(j);
      scratch.kept_cc[s].push_back(scratch.sums[s].correlation());
    }
  }

  void clear(std::size_t i, Scratch& scratch) const {
    for (std::size_t s = 0; s < n_settings_; ++s) {
      const std::int32_t* ids = ids_of(s);
      for (std::size_t r = row_begin(i); r < row_end(i); ++r) {
        const auto slot = static_cast<std::size_t>(ids[r]);
        scratch.bits[slot] = 0;
        scratch.present.erase(static_cast<std::int32_t>(slot));
      }
    }
  }

  const SettingsInput& in_;
  const SettingsOptions& options_;
  const Prepared& p_;
  std::size_t n_settings_, n_rows_;
  PickRows pick_;
};

}  // namespace

Result<CorrelationTable> correlate(const SettingsInput& input, const SettingsOptions& options, WorkerPool* pool) {
  const Prepared prepared = prepare(input);
  const std::size_t n_crystals = input.n_crystals();
  const std::size_t n_blocks = (n_crystals + block_size - 1) / block_size;
  ScratchPool scratches(prepared.n_slots, input.n_settings, n_crystals, prepared.longest);
  const BlockWork work(input, options, prepared);
  auto blocks = ordered_map<CorrelationTable::Block>(pool, n_blocks, [&](std::size_t k) {
    const std::size_t first = k * block_size;
    auto scratch = scratches.take();
    auto block = work.run(first, std::min(block_size, n_crystals - first), *scratch);
    scratches.give_back(std::move(scratch));
    return block;
  });
  if (!blocks) return fail(std::move(blocks.error()));
  return CorrelationTable(n_crystals, input.n_settings, block_size, std::move(*blocks));
}

}  // namespace brindle::settings
