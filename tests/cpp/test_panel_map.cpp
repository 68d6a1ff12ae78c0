// The panel-name table: every name of a long list found at its position, names that differ only
// in their middle bytes told apart, unknown names not found, a repeated name at its last place.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parse/panel_map.h"

namespace {

using brindle::parse::PanelMap;

TEST(PanelMap, FindsEveryNameAndNoOther) {
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    // names of one length class share their first and last bytes; the number in the middle differs
    const auto ends = static_cast<std::size_t>(i % 20);
    names.push_back(std::string(ends, 'a') + std::to_string(i) + std::string(ends, 'z'));
  }
  const PanelMap map(names);
  EXPECT_EQ(map.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(map.lookup(names[i]), static_cast<std::int32_t>(i)) << names[i];
    EXPECT_EQ(map.find(names[i]), static_cast<std::int16_t>(i)) << names[i];
  }
  for (const std::string& unknown : std::vector<std::string>{"", "b", "q0a0", "aaaaaaaaaa3000zzzzzzzzzz", "3000", names[7] + " ", names[1234].substr(1)}) {
    EXPECT_EQ(map.lookup(unknown), -1) << unknown;
    EXPECT_EQ(map.find(unknown), 0) << unknown;
  }
}

TEST(PanelMap, RepeatedNameTakesItsLastPlace) {
  const PanelMap map(std::vector<std::string>{"p0", "p1", "p0", "longer-than-sixteen-bytes", "p1"});
  EXPECT_EQ(map.lookup("p0"), 2);
  EXPECT_EQ(map.lookup("p1"), 4);
  EXPECT_EQ(map.lookup("longer-than-sixteen-bytes"), 3);
  EXPECT_EQ(map.lookup("longer-than-sixteen-bytez"), -1);
  EXPECT_EQ(PanelMap().lookup("p0"), -1);
}

}  // namespace
