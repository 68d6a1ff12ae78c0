// The resolver's steps in order: checks, correlations, sweeps.
#include "settings/resolve.h"

#include <limits>
#include <string>

#include "settings/correlations.h"

namespace brindle::settings {

// Stops at the first step that fails and hands its error on, so a caller gets either the full
// result or one WorkError. check_input must come first: correlate requires it, and run_sweeps
// indexes with product and start entries without testing them.
Result<SettingsResult> resolve_settings(const SettingsInput& input, const SettingsOptions& options, WorkerPool* pool) {
  if (auto ok = check_input(input, options); !ok) return fail(std::move(ok.error()));
  const std::size_t n = input.n_crystals();
  // f and g hold iterations x n_crystals values each.
  if (n > 0 && options.iterations > std::numeric_limits<std::size_t>::max() / sizeof(double) / n)
    return fail(WorkError::invalid_input("iterations too large for " + std::to_string(n) + " crystals: " +
                                         std::to_string(options.iterations)));
  auto table = correlate(input, options, pool);
  if (!table) return fail(std::move(table.error()));
  SettingsResult out;
  const std::size_t S = input.n_settings;
  out.kept.resize(n * S);
  // Row i holds crystal i's counts: with S = 2, crystal 3 in setting 1 is entry 7.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t s = 0; s < S; ++s) out.kept[i * S + s] = static_cast<std::int32_t>(table->partners(i, s).size());
  out.sweeps = run_sweeps(*table, input.product, input.start, options.iterations);
  return out;
}

}  // namespace brindle::settings
