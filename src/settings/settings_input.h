// The reflection lists of a run's crystals in each of their settings, as the resolver reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "work_error.h"

namespace brindle::settings {

// The most settings one call takes: the presence of a reflection in each setting is one bit of
// a 64-bit word.
inline constexpr std::size_t max_settings = 64;

// Borrowed runs of plain memory; nothing is copied.
struct SettingsInput {
  std::span<const std::int64_t> offsets;  // n_crystals + 1: crystal i's rows are [offsets[i], offsets[i+1])
  std::span<const std::int32_t> ids;      // n_settings x n_rows, setting-major: row r's reflection in setting s
  std::span<const double> values;         // n_rows: row r's intensity, the same in every setting
  std::span<const std::int32_t> product;  // n_settings x n_settings: product[t][s] = u
  std::span<const std::int64_t> start;    // empty (all crystals start in setting 0) or n_crystals
  std::size_t n_settings = 0;

  std::size_t n_crystals() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::size_t n_rows() const { return values.size(); }
};

struct SettingsOptions {
  std::uint64_t n_corr = 1000;      // partners per crystal (all others when >= n_crystals - 1)
  std::uint64_t min_common = 4;     // common reflections a kept correlation needs
  std::uint64_t iterations = 6;     // sweeps over the crystals
  std::uint64_t seed = 0;           // of the partner choice
};

// Checks what the work relies on: the sizes of the runs against each other, offsets that start
// at 0, never decrease and end at n_rows, ids that are not negative, product and start entries
// in [0, n_settings), finite values, 1 to max_settings settings, fewer than 2**31 crystals,
// min_common >= 2 and n_corr >= 1. Repeated ids within one crystal's list are found by the
// correlation itself. The first failure is an invalid_input error naming the argument.
Result<void> check_input(const SettingsInput& input, const SettingsOptions& options);

}  // namespace brindle::settings
