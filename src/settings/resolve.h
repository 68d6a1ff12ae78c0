// Resolving an indexing ambiguity: each crystal's setting, chosen by correlating the crystals
// with each other (Brehm & Diederichs, Acta Cryst. D70 (2014) 101-109).
#pragma once

#include <cstdint>
#include <vector>

#include "settings/settings_input.h"
#include "settings/sweeps.h"
#include "work_error.h"
#include "worker_pool.h"

namespace brindle::settings {

struct SettingsResult {
  SweepResult sweeps;
  std::vector<std::int32_t> kept;  // n_crystals x n_settings: partners whose correlation was kept
};

// Checks the input, correlates each crystal with its partners (in parallel on `pool`, serially
// without one), then runs the sweeps. The result does not depend on the pool's size.
Result<SettingsResult> resolve_settings(const SettingsInput& input, const SettingsOptions& options, WorkerPool* pool);

}  // namespace brindle::settings
