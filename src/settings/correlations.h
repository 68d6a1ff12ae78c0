// Every crystal's correlations with its partners, in each of its settings against the partners'
// lists as indexed: C[i, j, s] = CC(list of i in setting s, list of j in setting 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/settings_input.h"
#include "work_error.h"
#include "worker_pool.h"

namespace brindle::settings {

// The kept correlations (those over at least min_common common reflections), by crystal and
// setting, partners ascending. Crystals are held in blocks of consecutive crystals, each block
// filled by one work item.
class CorrelationTable {
 public:
  struct Block {
    std::size_t first = 0;                // the block's first crystal
    std::vector<std::uint64_t> starts;    // (count * n_settings + 1) offsets into partner and cc
    std::vector<std::int32_t> partner;
    std::vector<double> cc;
  };

  CorrelationTable(std::size_t n_crystals, std::size_t n_settings, std::size_t block_size, std::vector<Block> blocks)
      : n_crystals_(n_crystals), n_settings_(n_settings), block_size_(block_size), blocks_(std::move(blocks)) {}

  std::size_t n_crystals() const { return n_crystals_; }
  std::size_t n_settings() const { return n_settings_; }

  // Crystal i's partners whose correlation in setting s was kept, and those correlations.
  std::span<const std::int32_t> partners(std::size_t i, std::size_t s) const {
    const auto [block, k] = locate(i, s);
    return {block.partner.data() + block.starts[k], block.partner.data() + block.starts[k + 1]};
  }
  std::span<const double> correlations(std::size_t i, std::size_t s) const {
    const auto [block, k] = locate(i, s);
    return {block.cc.data() + block.starts[k], block.cc.data() + block.starts[k + 1]};
  }

 private:
  struct Place {
    const Block& block;
    std::size_t k;
  };
  Place locate(std::size_t i, std::size_t s) const {
    const Block& block = blocks_[i / block_size_];
    return {block, (i - block.first) * n_settings_ + s};
  }

  std::size_t n_crystals_, n_settings_, block_size_;
  std::vector<Block> blocks_;
};

// Computes the table, blocks of crystals in parallel on `pool` (serially without one). The
// input must have passed check_input. invalid_input when an id repeats within one crystal's list
// in one setting.
Result<CorrelationTable> correlate(const SettingsInput& input, const SettingsOptions& options, WorkerPool* pool);

}  // namespace brindle::settings
