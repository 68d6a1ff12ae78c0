// The sweeps: sequential by nature (each move is seen by the crystals after it), so they only
// add up the stored correlations.
#include "settings/sweeps.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace brindle::settings {

SweepResult run_sweeps(const CorrelationTable& table, std::span<const std::int32_t> product,
                       std::span<const std::int64_t> start, std::uint64_t iterations) {
  const std::size_t n = table.n_crystals(), S = table.n_settings();
  // to[t * S + u]: the settings s of crystal i whose score an entry C[i, j, u] counts towards
  // when j is in setting t, as bits.
  std::vector<std::uint64_t> to(S * S, 0);
  for (std::size_t t = 0; t < S; ++t)
    for (std::size_t s = 0; s < S; ++s)
      to[t * S + static_cast<std::size_t>(product[t * S + s])] |= std::uint64_t{1} << s;

  SweepResult out;
  out.assignments.assign(n, 0);
  for (std::size_t i = 0; i < start.size(); ++i) out.assignments[i] = static_cast<std::int32_t>(start[i]);
  out.f.assign(iterations * n, std::numeric_limits<double>::quiet_NaN());
  out.g.assign(iterations * n, std::numeric_limits<double>::quiet_NaN());
  out.changed.assign(iterations, 0);

  std::vector<double> sum(S);
  std::vector<std::uint64_t> count(S);
  std::int32_t* a = out.assignments.data();
  for (std::uint64_t sweep = 0; sweep < iterations; ++sweep) {
    for (std::size_t i = 0; i < n; ++i) {
      std::fill(sum.begin(), sum.end(), 0.0);
      std::fill(count.begin(), count.end(), 0);
      for (std::size_t u = 0; u < S; ++u) {
        const auto partners = table.partners(i, u);
        const auto cc = table.correlations(i, u);
        for (std::size_t k = 0; k < partners.size(); ++k) {
          for (std::uint64_t bits = to[static_cast<std::size_t>(a[partners[k]]) * S + u]; bits != 0; bits &= bits - 1) {
            const auto s = static_cast<std::size_t>(std::countr_zero(bits));
            sum[s] += cc[k];
            ++count[s];
          }
        }
      }
      if (S < 2 || std::find(count.begin(), count.end(), std::uint64_t{0}) != count.end()) continue;
      const auto current = static_cast<std::size_t>(a[i]);
      std::size_t best = 0;
      double best_score = -std::numeric_limits<double>::infinity();
      double other = -std::numeric_limits<double>::infinity();
      double f = 0.0;
      for (std::size_t s = 0; s < S; ++s) {
        const double score = sum[s] / static_cast<double>(count[s]);
        if (score > best_score) best_score = score, best = s;
        if (s == current)
          f = score;
        else
          other = std::max(other, score);
      }
      out.f[sweep * n + i] = f;
      out.g[sweep * n + i] = other;
      if (f < other) {
        a[i] = static_cast<std::int32_t>(best);
        ++out.changed[sweep];
      }
    }
  }
  return out;
}

}  // namespace brindle::settings
