// Checks of the resolver's input, before any work.
#include "settings/settings_input.h"

#include <cmath>
#include <limits>
#include <string>

namespace brindle::settings {
namespace {

// Tests the sizes of the runs before reading through their entries, and returns at the first
// failure. That order is needed: the later loops index offsets by n_crystals and values by n_rows,
// and their messages divide by n_rows and n_settings.
std::unexpected<WorkError> invalid(std::string text) { return fail(WorkError::invalid_input(std::move(text))); }

}  // namespace

Result<void> check_input(const SettingsInput& input, const SettingsOptions& options) {
  const std::size_t n_settings = input.n_settings;
  // Zero must be turned away here, since the ids test below divides by n_settings.
  if (n_settings < 1 || n_settings > max_settings)
    return invalid("ids must have 1 to " + std::to_string(max_settings) + " settings (rows), got " +
                   std::to_string(n_settings));
  if (input.offsets.empty()) return invalid("offsets must hold at least one entry (0)");
  const std::size_t n_crystals = input.n_crystals();
  if (n_crystals > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return invalid("at most 2**31 - 1 crystals, got " + std::to_string(n_crystals));
  const std::size_t n_rows = input.n_rows();
  // Dividing avoids the product n_rows * n_settings, which could overflow. The remainder is needed
  // too: 7 ids in 2 settings give 7 / 2 = 3, which would pass for 3 rows.
  if (input.ids.size() / n_settings != n_rows || input.ids.size() % n_settings != 0)
    return invalid("ids must have one column per entry of values (" + std::to_string(n_rows) + ")");
  if (input.product.size() != n_settings * n_settings)
    return invalid("product must be " + std::to_string(n_settings) + " x " + std::to_string(n_settings));
  if (!input.start.empty() && input.start.size() != n_crystals)
    return invalid("start must have one entry per crystal (" + std::to_string(n_crystals) + ")");
  if (options.n_corr < 1) return invalid("n_corr must be at least 1");
  if (options.min_common < 2) return invalid("min_common must be at least 2");

  if (input.offsets.front() != 0) return invalid("offsets must start at 0");
  // Equal neighbours pass and mean a crystal with no rows. With the first offset 0 and the last
  // n_rows, this keeps each offset in [0, n_rows].
  for (std::size_t i = 0; i < n_crystals; ++i)
    if (input.offsets[i + 1] < input.offsets[i])
      return invalid("offsets must not decrease (offsets[" + std::to_string(i + 1) + "] < offsets[" +
                     std::to_string(i) + "])");
  if (input.offsets.back() != static_cast<std::int64_t>(n_rows))
    return invalid("offsets must end at the number of rows (" + std::to_string(n_rows) + "), got " +
                   std::to_string(input.offsets.back()));
  // With no rows ids is empty, so the message never divides by zero. With 5 rows, k = 7 is
  // reported as ids[1, 2].
  for (std::size_t k = 0; k < input.ids.size(); ++k)
    if (input.ids[k] < 0)
      return invalid("ids must not be negative (ids[" + std::to_string(k / n_rows) + ", " +
                     std::to_string(k % n_rows) + "] = " + std::to_string(input.ids[k]) + ")");
  // PairSums::add_if multiplies absent values by 0, and a NaN or infinity times 0 would still turn
  // the sums into NaN.
  for (std::size_t r = 0; r < n_rows; ++r)
    if (!std::isfinite(input.values[r])) return invalid("values must be finite (values[" + std::to_string(r) + "])");
  const auto s_max = static_cast<std::int64_t>(n_settings);
  for (std::size_t k = 0; k < input.product.size(); ++k)
    if (input.product[k] < 0 || input.product[k] >= s_max)
      return invalid("product entries must be in [0, " + std::to_string(n_settings) + "), product[" +
                     std::to_string(k / n_settings) + ", " + std::to_string(k % n_settings) +
                     "] = " + std::to_string(input.product[k]));
  // This range also makes the narrowing to 32 bits in run_sweeps lossless.
  for (std::size_t i = 0; i < input.start.size(); ++i)
    if (input.start[i] < 0 || input.start[i] >= s_max)
      return invalid("start entries must be in [0, " + std::to_string(n_settings) + "), start[" + std::to_string(i) +
                     "] = " + std::to_string(input.start[i]));
  return {};
}

}  // namespace brindle::settings
