// Setting resolution: the correlation sums, the partner choice, the sweeps' rules and the
// renumbering of sparse ids.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "cpu_features.h"
#include "settings/common_rows.h"
#include "settings/pair_sums.h"
#include "settings/partner_choice.h"
#include "settings/resolve.h"
#include "settings/sweeps.h"

namespace brindle::settings {
namespace {

// Pearson's r the two-pass way, for comparison.
double two_pass_r(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n, my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    sxy += (x[k] - mx) * (y[k] - my);
    sxx += (x[k] - mx) * (x[k] - mx);
    syy += (y[k] - my) * (y[k] - my);
  }
  return sxy / std::sqrt(sxx * syy);
}

struct SumsCase {
  const char* name;
  std::vector<double> x, y;
  double centre_x, centre_y;  // what each side's crystal mean would be
};

TEST(PairSums, CorrelationMatchesTwoPass) {
  const SumsCase cases[] = {
      {"plain", {1, 2, 4, 8, 3}, {2, 1, 5, 9, 2}, 3.0, 4.0},
      {"anti", {1, 2, 3, 4}, {8, 6, 4, 2}, 0.0, 0.0},
      {"two points", {1, 5}, {-3, 7}, 2.0, 1.0},
      {"negative values", {-10, -20, 5, 0}, {-1, -3, 2, 1}, -5.0, 0.0},
      // Values far from zero with a small spread: the centred sums keep the variance.
      {"large offset", {1e9 + 1, 1e9 + 2, 1e9 + 4, 1e9 + 3}, {5e8 + 2, 5e8 + 1, 5e8 + 4, 5e8 + 4}, 1e9 + 2.5,
       5e8 + 2.75},
  };
  for (const auto& c : cases) {
    PairSums sums;
    for (std::size_t k = 0; k < c.x.size(); ++k) sums.add(c.x[k], c.y[k], c.x[k] - c.centre_x, c.y[k] - c.centre_y);
    EXPECT_EQ(sums.n, c.x.size()) << c.name;
    EXPECT_NEAR(sums.correlation(), two_pass_r(c.x, c.y), 1e-12) << c.name;
  }
}

TEST(PairSums, EqualValuesOnEitherSideGiveZero) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    bool zero;
  };
  const double big = 3.0e15;
  const Case cases[] = {
      {"x constant", {2, 2, 2}, {1, 5, 3}, true},
      {"y constant", {1, 5, 3}, {7, 7, 7}, true},
      {"both constant", {1, 1}, {4, 4}, true},
      // One step of the representable values apart: not constant, whatever rounding does.
      {"x one ulp apart", {big, std::nextafter(big, 1e16), big}, {1, 2, 3}, false},
  };
  for (const auto& c : cases) {
    PairSums sums;
    // Centred by a mean that rounds the spread of the large values away, to show that the
    // decision is taken on the values as given.
    for (std::size_t k = 0; k < c.x.size(); ++k) sums.add(c.x[k], c.y[k], c.x[k] - 1e16, c.y[k] - 2.0);
    const double r = sums.correlation();
    if (c.zero)
      EXPECT_EQ(r, 0.0) << c.name;
    else
      EXPECT_TRUE(std::isfinite(r) && r >= -1.0 && r <= 1.0) << c.name;
  }
}

TEST(PairSums, AddIfAddsOnlyWhatIsPresent) {
  const double x[] = {3, 1, 4, 1, 5, 9, 2, 6}, y[] = {2, 7, 1, 8, 2, 8, 1, 8};
  const bool here[] = {true, false, true, true, false, true, true, false};
  PairSums all, some;
  for (int k = 0; k < 8; ++k) {
    some.add_if(here[k], x[k], y[k], x[k] - 4, y[k] - 5);
    if (here[k]) all.add(x[k], y[k], x[k] - 4, y[k] - 5);
  }
  EXPECT_EQ(some.n, all.n);
  EXPECT_EQ(some.sxy, all.sxy);
  EXPECT_EQ(some.sxx, all.sxx);
  EXPECT_EQ(some.x_max, all.x_max);  // 9, where x = 5 (absent) would not change it
  EXPECT_EQ(some.y_min, all.y_min);
  EXPECT_EQ(some.correlation(), all.correlation());
}

TEST(CommonRows, BothLoopsFindExactlyTheMembers) {
  // Lists of every length around the vector width, ids up to the last of the set's range.
  constexpr std::int32_t n_slots = 1000;
  std::vector<std::uint32_t> words((n_slots + 31) / 32, 0);
  IdSet set(words);
  CrystalRandom random(5, 0);
  for (int k = 0; k < 120; ++k) set.insert(static_cast<std::int32_t>(random.up_to(n_slots - 1)));
  set.insert(n_slots - 1);
  set.insert(0);
  for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 300u}) {
    std::vector<std::int32_t> ids(length);
    for (auto& id : ids) id = static_cast<std::int32_t>(random.up_to(n_slots - 1));
    if (length > 2) ids[length - 1] = n_slots - 1, ids[length - 2] = 0;
    std::vector<std::size_t> expected;
    for (std::size_t k = 0; k < length; ++k)
      if (set.contains(ids[k])) expected.push_back(k);
    for (PickRows pick : {&pick_rows_portable, &pick_rows_avx2, best_pick_rows()}) {
      if (pick == &pick_rows_avx2 && !cpu_has_avx2()) continue;
      std::vector<std::size_t> hits(length + 1, 12345);
      hits.resize(pick(ids, set, hits.data()));
      EXPECT_EQ(hits, expected) << length;
    }
  }
  set.erase(0);
  EXPECT_FALSE(set.contains(0));
  EXPECT_TRUE(set.contains(n_slots - 1));
}

TEST(PartnerChoice, DistinctOthersInOrder) {
  struct Case {
    std::uint32_t n, i;
    std::uint64_t n_corr, seed;
  };
  const Case cases[] = {{10, 0, 3, 1}, {10, 9, 3, 1}, {10, 4, 8, 7}, {1000, 500, 999 - 1, 3},
                        {1000, 17, 40, 0}, {2, 1, 1, 5}, {1, 0, 4, 5}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> taken(c.n, 0);
    std::vector<std::int32_t> out{99};
    choose_partners(c.n, c.i, c.n_corr, c.seed, taken, out);
    const std::size_t expected = std::min<std::uint64_t>(c.n_corr, c.n - 1);
    ASSERT_EQ(out.size(), expected) << c.n << " " << c.i;
    for (std::size_t k = 0; k < out.size(); ++k) {
      EXPECT_GE(out[k], 0);
      EXPECT_LT(out[k], static_cast<std::int32_t>(c.n));
      EXPECT_NE(out[k], static_cast<std::int32_t>(c.i));
      if (k > 0) {
        EXPECT_LT(out[k - 1], out[k]);
      }
    }
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), 0) << "scratch left dirty";
  }
}

TEST(PartnerChoice, AllOthersWithoutDrawingWhenEnoughAreAsked) {
  for (std::uint64_t n_corr : {9u, 10u, 1000u}) {
    for (std::uint64_t seed : {0ull, 1ull, ~0ull}) {
      std::vector<std::uint8_t> taken(10, 0);
      std::vector<std::int32_t> out;
      choose_partners(10, 3, n_corr, seed, taken, out);
      EXPECT_EQ(out, (std::vector<std::int32_t>{0, 1, 2, 4, 5, 6, 7, 8, 9}));
    }
  }
}

TEST(PartnerChoice, ReproducibleFromTheSeedAndCrystal) {
  std::vector<std::uint8_t> taken(500, 0);
  auto pick = [&](std::uint32_t i, std::uint64_t seed) {
    std::vector<std::int32_t> out;
    choose_partners(500, i, 20, seed, taken, out);
    return out;
  };
  EXPECT_EQ(pick(7, 42), pick(7, 42));
  EXPECT_NE(pick(7, 42), pick(7, 43));
  EXPECT_NE(pick(7, 42), pick(8, 42));
}

TEST(PartnerChoice, EveryOtherCrystalEquallyLikely) {
  // 20 000 samples of 5 among 49 others: each is expected 20000 * 5 / 49 ~ 2041 times; a
  // biased draw (say, one that favours low numbers) moves some by far more than 5 sigma.
  constexpr std::uint32_t n = 50, i = 13;
  std::vector<std::uint8_t> taken(n, 0);
  std::vector<int> seen(n, 0);
  std::vector<std::int32_t> out;
  for (std::uint64_t seed = 0; seed < 20000; ++seed) {
    choose_partners(n, i, 5, seed, taken, out);
    for (auto j : out) ++seen[static_cast<std::size_t>(j)];
  }
  const double expected = 20000.0 * 5 / 49, sigma = std::sqrt(expected);
  for (std::uint32_t j = 0; j < n; ++j) {
    if (j == i)
      EXPECT_EQ(seen[j], 0);
    else
      EXPECT_NEAR(seen[j], expected, 5 * sigma) << j;
  }
}

// A table of one block from entries per (crystal, setting).
CorrelationTable table_of(std::size_t n, std::size_t S,
                          const std::vector<std::vector<std::pair<std::int32_t, double>>>& entries) {
  CorrelationTable::Block block;
  block.starts.push_back(0);
  for (const auto& list : entries) {
    for (const auto& [j, cc] : list) {
      block.partner.push_back(j);
      block.cc.push_back(cc);
    }
    block.starts.push_back(block.partner.size());
  }
  std::vector<CorrelationTable::Block> blocks;
  blocks.push_back(std::move(block));
  return CorrelationTable(n, S, n, std::move(blocks));
}

TEST(Sweeps, TiesGoToTheLowestSettingAndEqualScoresStay) {
  // Three settings of a cyclic group: i in s against j in t is i in (s - t) mod 3 against j.
  const std::vector<std::int32_t> product = {0, 1, 2, 2, 0, 1, 1, 2, 0};
  struct Case {
    const char* name;
    double c0, c1, c2;  // C[0, 1, u] for u = 0, 1, 2; crystal 1 stays in setting 0
    std::int32_t expected;
  };
  const Case cases[] = {{"tie above", 0.1, 0.5, 0.5, 1}, {"best is last", 0.1, 0.3, 0.6, 2},
                        {"equal to own", 0.4, 0.4, 0.2, 0}, {"own best", 0.9, 0.4, 0.2, 0}};
  for (const auto& c : cases) {
    // Crystal 0 has crystal 1 as its partner in every setting; crystal 1 has no entries.
    const auto table = table_of(2, 3, {{{1, c.c0}}, {{1, c.c1}}, {{1, c.c2}}, {}, {}, {}});
    const auto out = run_sweeps(table, product, {}, 1);
    EXPECT_EQ(out.assignments[0], c.expected) << c.name;
    EXPECT_EQ(out.f[0], c.c0) << c.name;
    EXPECT_EQ(out.g[0], std::max(c.c1, c.c2)) << c.name;
    EXPECT_EQ(out.changed[0], c.expected != 0 ? 1 : 0) << c.name;
    EXPECT_TRUE(std::isnan(out.f[1]) && std::isnan(out.g[1])) << c.name;
  }
}

TEST(Sweeps, ACrystalMissingOneSettingsEntriesIsSkipped) {
  const std::vector<std::int32_t> product = {0, 1, 1, 0};
  // Crystal 0: only direct correlations, with partners in setting 0, so score(1) has nothing.
  const auto table = table_of(3, 2, {{{1, -0.5}, {2, -0.7}}, {}, {}, {}, {}, {}});
  const std::vector<std::int64_t> start = {0, 0, 0};
  const auto out = run_sweeps(table, product, start, 2);
  EXPECT_EQ(out.assignments[0], 0);
  EXPECT_TRUE(std::isnan(out.f[0]) && std::isnan(out.g[0]));
  // Once crystal 2 is in setting 1, its direct correlation counts towards crystal 0's setting 1.
  const std::vector<std::int64_t> moved = {0, 0, 1};
  const auto out2 = run_sweeps(table, product, moved, 1);
  EXPECT_EQ(out2.f[0], -0.5);
  EXPECT_EQ(out2.g[0], -0.7);
  EXPECT_EQ(out2.assignments[0], 0);
}

// A small run: four crystals, two settings that swap ids 0..4 with 5..9.
struct SmallRun {
  std::vector<std::int64_t> offsets = {0, 5, 10, 15, 20};
  std::vector<std::int32_t> ids;
  std::vector<double> values;
  std::vector<std::int32_t> product = {0, 1, 1, 0};
  SmallRun() {
    const std::int32_t direct[4][5] = {{0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {5, 6, 7, 8, 9}, {0, 2, 4, 6, 8}};
    std::vector<std::int32_t> other;
    for (const auto& list : direct)
      for (std::int32_t id : list) {
        ids.push_back(id);
        other.push_back(id < 5 ? id + 5 : id - 5);
      }
    ids.insert(ids.end(), other.begin(), other.end());
    for (int r = 0; r < 20; ++r) values.push_back(static_cast<double>((r * 7) % 11) + 0.25 * r);
  }
  SettingsInput input() const { return {offsets, ids, values, product, {}, 2}; }
};

TEST(Resolve, SparseIdsGiveTheSameResultAsDenseOnes) {
  SmallRun dense;
  SmallRun sparse;
  // Any one-to-one renumbering, spread over the whole id range.
  for (auto& id : sparse.ids) id = 2147483647 - 97 * id * id;
  SettingsOptions options;
  options.min_common = 2;
  options.iterations = 2;
  const auto a = resolve_settings(dense.input(), options, nullptr);
  const auto b = resolve_settings(sparse.input(), options, nullptr);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->kept, b->kept);
  EXPECT_EQ(a->sweeps.assignments, b->sweeps.assignments);
  for (std::size_t k = 0; k < a->sweeps.f.size(); ++k) {
    EXPECT_TRUE(a->sweeps.f[k] == b->sweeps.f[k] || (std::isnan(a->sweeps.f[k]) && std::isnan(b->sweeps.f[k])));
    EXPECT_TRUE(a->sweeps.g[k] == b->sweeps.g[k] || (std::isnan(a->sweeps.g[k]) && std::isnan(b->sweeps.g[k])));
  }
  EXPECT_GT(std::accumulate(a->kept.begin(), a->kept.end(), 0), 0);
}

TEST(Resolve, ARepeatedIdWithinOneListIsRefused) {
  SmallRun run;
  run.ids[20 + 12] = run.ids[20 + 11];  // crystal 2, setting 1
  const auto out = resolve_settings(run.input(), SettingsOptions{}, nullptr);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, ErrorKind::invalid_input);
  EXPECT_NE(out.error().message.find("crystal 2"), std::string::npos) << out.error().message;
  EXPECT_NE(out.error().message.find("setting 1"), std::string::npos) << out.error().message;
}

TEST(Resolve, SameResultOnAPool) {
  SmallRun run;
  SettingsOptions options;
  options.min_common = 2;
  options.n_corr = 2;
  auto pool = WorkerPool::create(3);
  ASSERT_TRUE(pool.has_value());
  const auto serial = resolve_settings(run.input(), options, nullptr);
  const auto pooled = (*pool)->run([&] { return resolve_settings(run.input(), options, pool->get()); });
  ASSERT_TRUE(serial.has_value() && pooled.has_value());
  EXPECT_EQ(serial->kept, pooled->kept);
  EXPECT_EQ(serial->sweeps.assignments, pooled->sweeps.assignments);
}

}  // namespace
}  // namespace brindle::settings
