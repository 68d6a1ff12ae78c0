// The sweeps that settle each crystal's setting against its partners' current settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/correlations.h"

namespace brindle::settings {

struct SweepResult {
  std::vector<std::int32_t> assignments;  // per crystal
  std::vector<double> f, g;               // iterations x n_crystals; NaN where a crystal was skipped
  std::vector<std::int64_t> changed;      // per sweep, the crystals that moved
};

// Runs `iterations` sweeps over the crystals in order, from `start` (empty: all in setting 0).
// For crystal i, score(s) is the mean of the kept C[i, j, u] with u = product[a_j][s]; f is
// score(a_i) and g the best score of the other settings. A crystal for which some setting has
// no such entry is skipped (f and g NaN); otherwise it moves to the best-scoring setting (the
// lowest on a tie) when f < g. A move is seen by the crystals after it in the same sweep.
SweepResult run_sweeps(const CorrelationTable& table, std::span<const std::int32_t> product,
                       std::span<const std::int64_t> start, std::uint64_t iterations);

}  // namespace brindle::settings
