// The column allocator: large columns start on a 2 MiB boundary and hold every byte asked for; a
// window serves a column's first allocation that fits and is never freed by it; a column sized
// with keep_bytes keeps the bytes already there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "parse/column_allocator.h"

namespace {

using brindle::parse::Column;
using brindle::parse::ColumnAllocator;

TEST(ColumnAllocator, LargeColumnsAreAlignedAndWhole) {
  for (const std::size_t n : {std::size_t{100}, std::size_t{1} << 14, (std::size_t{1} << 19) - 1, std::size_t{1} << 19,
                              (std::size_t{3} << 19) + 5, std::size_t{5} << 20}) {
    Column<float> column;
    column.reserve(n);
    if (n * sizeof(float) >= ColumnAllocator<float>::huge_page_bytes) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(column.data()) % ColumnAllocator<float>::huge_page_align, 0u) << n;
    }
    column.resize(n);
    std::iota(column.begin(), column.end(), 0.0f);  // every byte asked for is there to write
    EXPECT_EQ(column.back(), static_cast<float>(n - 1));
  }
}

TEST(ColumnAllocator, WindowServesTheFirstAllocationThatFits) {
  std::vector<std::int32_t> joined(100, -1);
  {
    Column<std::int32_t> column(ColumnAllocator<std::int32_t>(joined.data() + 10, 20));
    column.reserve(20);
    EXPECT_EQ(column.data(), joined.data() + 10);
    for (std::int32_t i = 0; i < 20; ++i) column.push_back(i);
    EXPECT_EQ(column.data(), joined.data() + 10);  // filled in place
    column.push_back(20);                           // one row more than the window: a buffer of its own
    EXPECT_NE(column.data(), joined.data() + 10);
    EXPECT_EQ(column.size(), 21u);
    EXPECT_EQ(column[20], 20);
  }  // the window is not freed with the column
  for (std::int32_t i = 0; i < 20; ++i) EXPECT_EQ(joined[static_cast<std::size_t>(10 + i)], i);
  EXPECT_EQ(joined[9], -1);
  EXPECT_EQ(joined[30], -1);

  Column<std::int32_t> too_small(ColumnAllocator<std::int32_t>(joined.data(), 4));
  too_small.reserve(5);  // more than the window holds: the window is left alone
  EXPECT_NE(too_small.data(), joined.data());
}

TEST(ColumnAllocator, KeepBytesLeavesWhatIsThere) {
  ColumnAllocator<std::int16_t> keeping;
  keeping.keep_bytes = true;
  Column<std::int16_t> joined(keeping);
  joined.reserve(8);
  joined.resize(2);
  joined[0] = 7;
  joined[1] = 8;
  joined.resize(1);
  joined.resize(2);  // grown again without values: the bytes of the 8 are still there
  unsigned char bytes[sizeof(std::int16_t)];
  std::memcpy(bytes, joined.data() + 1, sizeof bytes);
  const std::int16_t eight = 8;
  EXPECT_EQ(std::memcmp(bytes, &eight, sizeof bytes), 0);

  Column<std::int16_t> plain;
  plain.resize(2);
  plain[1] = 8;
  plain.resize(1);
  plain.resize(2);  // a plain column value-initialises what it grows by
  EXPECT_EQ(plain[1], 0);
}

}  // namespace
