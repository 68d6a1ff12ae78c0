// Which crystals each crystal is correlated with: a reproducible random sample of the others.
//
// The scheme, exactly (the benchmark baseline and any other reader can reproduce it):
//   * mix(x) is splitmix64's finaliser of x + 0x9e3779b97f4a7c15;
//   * crystal i's generator starts at state = mix(seed ^ mix(i)); each draw adds
//     0x9e3779b97f4a7c15 to the state and returns splitmix64's finaliser of the new state;
//   * a number in [0, t] is the high 64 bits of draw * (t + 1) (128-bit product);
//   * the m = n_crystals - 1 other crystals are numbered k = 0..m-1, k standing for crystal
//     k + (k >= i); Floyd's algorithm takes n = n_corr of them: for t = m - n .. m - 1, draw
//     r in [0, t] and take r, or t when r is taken already;
//   * the chosen crystals are returned in ascending order.
// With n_corr >= n_crystals - 1 every other crystal is taken and no number is drawn, so the
// partners then do not depend on the seed. The partners of a crystal depend on (seed, i,
// n_crystals, n_corr) only, never on which thread computes them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace brindle::settings {

inline constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ULL;

// splitmix64's output function.
constexpr std::uint64_t splitmix_finish(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::uint64_t mix(std::uint64_t x) { return splitmix_finish(x + golden_gamma); }

// The generator of one crystal's partner choice.
class CrystalRandom {
 public:
  constexpr CrystalRandom(std::uint64_t seed, std::uint64_t crystal) : state_(mix(seed ^ mix(crystal))) {}

  constexpr std::uint64_t next() {
    state_ += golden_gamma;
    return splitmix_finish(state_);
  }

  // A number in [0, bound]; bound < 2**64 - 1.
  std::uint64_t up_to(std::uint64_t bound) {
    const unsigned __int128 wide = static_cast<unsigned __int128>(next()) * (bound + 1);
    return static_cast<std::uint64_t>(wide >> 64);
  }

 private:
  std::uint64_t state_;
};

// The partners of crystal `crystal` among n_crystals, ascending, into `out` (cleared first).
// `taken` is scratch of n_crystals bytes, all zero on entry and again on return.
inline void choose_partners(std::uint32_t n_crystals, std::uint32_t crystal, std::uint64_t n_corr,
                            std::uint64_t seed, std::span<std::uint8_t> taken, std::vector<std::int32_t>& out) {
  out.clear();
  if (n_crystals < 2) return;
  const std::uint32_t others = n_crystals - 1;
  if (n_corr >= others) {
    for (std::uint32_t j = 0; j < n_crystals; ++j)
      if (j != crystal) out.push_back(static_cast<std::int32_t>(j));
    return;
  }
  CrystalRandom random(seed, crystal);
  const auto n = static_cast<std::uint32_t>(n_corr);
  for (std::uint32_t t = others - n; t < others; ++t) {
    auto k = static_cast<std::uint32_t>(random.up_to(t));
    if (taken[k] != 0) k = t;
    taken[k] = 1;
    out.push_back(static_cast<std::int32_t>(k));
  }
  for (auto& k : out) {
    taken[static_cast<std::uint32_t>(k)] = 0;
    if (static_cast<std::uint32_t>(k) >= crystal) ++k;
  }
  std::sort(out.begin(), out.end());
}

}  // namespace brindle::settings
