// Range scans: the portable and the AVX2 classifiers agree on lines of every shape.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "index/chunk_index.h"

namespace brindle::index {

// GoogleTest finds this printer by argument-dependent lookup, so it stays outside the unnamed
// namespace below; failed row comparisons then show the four fields.
void PrintTo(const ChunkRow& r, std::ostream* os) {
  *os << "[" << r.start << ", " << r.end << ", " << r.n_crystals << ", " << r.n_obs_upper << "]";
}

namespace {

TEST(ChunkIndex, PortableAndDefaultScansAgree) {
  // Markers and ten-token rows sit beside near misses, such as a marker behind a blank. The last
  // literal is split because "\x1c1" would read the 1 as another hex digit.
  const std::vector<std::string> pieces = {
      "----- Begin chunk -----", "----- End chunk -----", "--- Begin crystal", "Reflections measured after indexing",
      "End of reflections", "1 2 3 4 5 6 7 8 9 p", "1\t2\v3\f4\r5 6 7 8 9", "   1    2    3     100.00      10.00 "
      "     50.00       1.00  100.5  200.5 q0a0", "", " ----- Begin chunk -----", "x\x1c" "1 2 3 4 5 6 7 8 9 10"};
  // The shifts and xors would keep a zero state at zero, so the seed must be nonzero; being fixed,
  // it repeats the same texts every run.
  std::uint64_t state = 1234567;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const auto path = (std::filesystem::temp_directory_path() / ("brindle_ci_" + std::to_string(::getpid()))).string();
  for (int round = 0; round < 50; ++round) {
    std::string text;
    const int n = static_cast<int>(next() % 400);
    for (int i = 0; i < n; ++i) {
      text += pieces[next() % pieces.size()];
      if (next() % 7 == 0) text.append(next() % 130, ' ');
      text += next() % 5 == 0 ? "\r\n" : "\n";
    }
    if (next() % 2) text += "1 2 3 4 5 6 7 8 9 10";
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before either scan opens it.
    std::ofstream(path, std::ios::binary) << text;
    for (std::optional<std::int64_t> limit : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2}}) {
      for (std::uint64_t start : {std::uint64_t{0}, next() % (text.size() + 1)}) {
        // Ranges may start inside a line, be empty or overrun the file: for 10 bytes, start is at
        // most 10 and end at most 21.
        const std::uint64_t end = start + next() % (text.size() + 2);
        auto fast = range_scan(path, start, end, limit);
        auto portable = detail::range_scan_portable(path, start, end, limit);
        ASSERT_TRUE(fast && portable);
        EXPECT_EQ(fast->rows, portable->rows);
        // Once both agree on presence, testing one side is enough to dereference both.
        ASSERT_EQ(fast->open.has_value(), portable->open.has_value());
        if (fast->open) {
          EXPECT_EQ(fast->open->start, portable->open->start);
          EXPECT_EQ(fast->open->n_crystals, portable->open->n_crystals);
          EXPECT_EQ(fast->open->n_obs_upper, portable->open->n_obs_upper);
        }
      }
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace brindle::index
