// The fast readers of plain reflection lines against the general token and number readers: a
// line either goes to the general readers or gives exactly their fields, to the bit.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "parse/fixed_rows.h"
#include "pystr/digit_words.h"
#include "pystr/plain_fields.h"
#include "pystr/py_number.h"
#include "pystr/py_text.h"

namespace {

using brindle::PlainFields;

// What the general readers make of a reflection line: nullopt where they would not keep it.
std::optional<PlainFields<3, 6>> general(std::string_view line) {
  std::array<std::string_view, 10> tokens;
  if (brindle::PySplit(line, false).next_into(tokens) < tokens.size()) return std::nullopt;
  PlainFields<3, 6> out;
  for (std::size_t i = 0; i < 3; ++i) {
    const brindle::IntResult r = brindle::py_int(tokens[i]);
    if (r.status != brindle::IntResult::Status::value) return std::nullopt;
    out.ints[i] = r.value;
  }
  for (std::size_t i = 0; i < 6; ++i)
    if (!brindle::py_float_to(tokens[3 + i], out.decimals[i])) return std::nullopt;
  out.name = tokens[9];
  return out;
}

void expect_same(const PlainFields<3, 6>& fast, const PlainFields<3, 6>& slow, std::string_view line) {
  EXPECT_EQ(fast.ints, slow.ints) << line;
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast.decimals[i]), std::bit_cast<std::uint64_t>(slow.decimals[i]))
        << line << " value " << i;
  EXPECT_EQ(fast.name, slow.name) << line;
}

// Each reader, where it takes the line, agrees with the general readers, which must keep it.
// Returns which of the two fast readers took it.
std::pair<bool, bool> check_line(std::string_view line) {
  const auto slow = general(line);
  PlainFields<3, 6> row, plain;
  const bool by_row = brindle::parse::read_reflection_row(line, row);
  const bool by_plain = brindle::read_plain_fields<true>(line, plain);
  if (by_row || by_plain) {
    EXPECT_TRUE(slow.has_value()) << line;
    if (!slow) return {by_row, by_plain};
  }
  if (by_row) expect_same(row, *slow, line);
  if (by_plain) expect_same(plain, *slow, line);
  return {by_row, by_plain};
}

TEST(PlainFields, LinesOfEveryKind) {
  struct Case {
    std::string_view line;
    bool by_row, by_plain;
  };
  const Case cases[] = {
      {" -27  -11   40       1.31      22.40      20.00      10.47  444.2 1089.1 q1a10", true, true},
      {"   0    0    1      -0.00      -0.01       0.00      -0.00   -0.0    0.0 p0", true, true},
      {"9999 -999    1 9999999.99 -999999.99       0.00       1.00 9999.9 -999.9 p0  ", true, true},
      {"   1    2    3       1.31      22.40      20.00      10.47  444.2 1089.1 q1a10 extra", false, false},
      {"   1    2    3       1.31      22.40      20.00      10.47  444.2 1089.1", false, false},
      {"   1    2    3 12345678.90      22.40      20.00      10.47  444.2 1089.1 p0", false, true},
      {"   1    2    3       1.31      22.40      20.00      10.47  444.2 1089.1  p0", false, true},
      {"   1    2    3       1.3       22.40      20.00      10.47  444.2 1089.1 p0", false, true},
      {"   1    2    3       1.31      22.40      20.00      10.47  444.2 1089.1 p\xc3\xa9", false, false},
      {"   1    2    3       1.31      22.40      20.00      10.47  444.2 1089.1\tp0", false, false},
      {"   1    2    3       1_0.31    22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"   1    2    3       1e3       22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"   1    2    3        inf      22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"   1    2    3       +1.31     22.40      20.00      10.47  444.2 1089.1 p0", false, true},
      {"   1    2    3    -  1.31      22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"   1    2    3       -.31      22.40      20.00      10.47  444.2 1089.1 p0", false, true},
      {"   1    2    3  1234567890123.5 22.40 20.00 10.47 444.2 1089.1 p0", false, true},
      {"   1    2    3  12345678901234.56 22.40 20.00 10.47 444.2 1089.1 p0", false, false},
      {"   1  2.0    3       1.31      22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"  -   2    3       1.31      22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"1 2 3 1 2 3 4 5 6 p0", false, true},
      {" 1 2    2    3       1.31      22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"   1    2    3       1.31      22.40      20.00      10.47  444.2 1089.1 p0 ", true, true},
      {"   1    2    3      1-.31      22.40      20.00      10.47  444.2 1089.1 p0", false, false},
      {"99999999999999999999 2 3 1 2 3 4 5 6 p0", false, false},
  };
  for (const Case& c : cases) {
    const auto [by_row, by_plain] = check_line(c.line);
    EXPECT_EQ(by_row, c.by_row) << c.line;
    EXPECT_EQ(by_plain, c.by_plain) << c.line;
  }
}

// Random rows in the files' layout, some with one byte changed: whatever a fast reader takes, it
// reads as the general readers do.
TEST(PlainFields, RandomRowsAndOneByteChanges) {
  std::mt19937_64 rng(20261216);
  const char alphabet[] = " -+.0123456789e_\t\xc3x";
  std::size_t by_row = 0;
  for (int n = 0; n < 200000; ++n) {
    char text[160];
    auto value = [&](int digits, int fraction) {
      const double scale = std::pow(10.0, digits);
      return (static_cast<double>(rng() % 2000001) / 1000000.0 - 1.0) * scale / std::pow(10.0, fraction);
    };
    std::snprintf(text, sizeof text, "%4d %4d %4d %10.2f %10.2f %10.2f %10.2f %6.1f %6.1f %s",
                  static_cast<int>(rng() % 200) - 100, static_cast<int>(rng() % 20000) - 10000,
                  static_cast<int>(rng() % 200) - 100, value(static_cast<int>(rng() % 9), 0), value(3, 0),
                  value(static_cast<int>(rng() % 4), 0), value(2, 0), value(static_cast<int>(rng() % 5), 0), value(3, 0),
                  rng() % 2 ? "q0a1" : "p12");
    std::string line(text);
    if (rng() % 2) line[rng() % line.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    by_row += check_line(line).first;
  }
  EXPECT_GT(by_row, 50000u);  // most rows are in the layout
}

// Peak lines: the general readers keep a line whose first four tokens are numbers and that has a
// fifth (a panel name).
std::optional<PlainFields<0, 4>> general_peak(std::string_view line) {
  std::array<std::string_view, 5> tokens;
  if (brindle::PySplit(line, false).next_into(tokens) < tokens.size()) return std::nullopt;
  PlainFields<0, 4> out;
  for (std::size_t i = 0; i < 4; ++i)
    if (!brindle::py_float_to(tokens[i], out.decimals[i])) return std::nullopt;
  out.name = tokens[4];
  return out;
}

// Whether the peak row reader took the line (and if so, that it read it as the general readers do).
bool check_peak(std::string_view line) {
  PlainFields<0, 4> row, plain;
  const bool by_row = brindle::parse::read_peak_row(line, row);
  const auto slow = general_peak(line);
  if (by_row) {
    EXPECT_TRUE(slow.has_value()) << line;
    if (!slow) return true;
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(row.decimals[i]), std::bit_cast<std::uint64_t>(slow->decimals[i]))
          << line << " value " << i;
    EXPECT_EQ(row.name, slow->name) << line;
  }
  if (brindle::read_plain_fields<true>(line, plain)) {
    EXPECT_TRUE(slow.has_value()) << line;
    if (slow) {
      EXPECT_EQ(plain.name, slow->name) << line;
    }
  }
  return by_row;
}

TEST(PlainFields, PeakLines) {
  struct Case {
    std::string_view line;
    bool by_row;
  };
  const Case cases[] = {
      {"  33.50   10.98       2.35      -78.50   q0a0", true},  // as in the corpus files
      {"1234.56 -999.99 9999999.99  -999999.99   p0  ", true},
      {"  -0.00    0.00       0.00        0.00   p0", true},
      {"  33.50   10.98       2.35     -78.50   q0a0", false},  // one blank before the intensity
      {"  33.50   10.98       2.35      -78.50  q0a0", false},  // the name a column early
      {"  33.5    10.98       2.35      -78.50   q0a0", false},  // one fraction digit
      {"  33.50   10.98       2.35      -78.50   q0a0 x", false},
      {"  33.50   10.98       2.35      -78.50", false},
      {"  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel", false},
      {"12345.67   10.98       2.35      -78.50   q0a0", false},
      {"  33.50   10.98       2.35      -78.50   q\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_peak(c.line), c.by_row) << c.line;
  std::mt19937_64 rng(20261217);
  const char alphabet[] = " -+.0123456789e_\txP";
  std::size_t by_row = 0;
  for (int n = 0; n < 100000; ++n) {
    char text[120];
    auto value = [&](int digits) {
      return (static_cast<double>(rng() % 2000001) / 1000000.0 - 1.0) * std::pow(10.0, digits);
    };
    std::snprintf(text, sizeof text, "%7.2f %7.2f %10.2f  %10.2f   %s", value(static_cast<int>(rng() % 5)),
                  value(3), value(static_cast<int>(rng() % 8)), value(5), rng() % 2 ? "q0a1" : "panel_12");
    std::string line(text);
    if (rng() % 2) line[rng() % line.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    by_row += check_peak(line);
  }
  EXPECT_GT(by_row, 25000u);
}

TEST(DigitWords, EightDigitsOfEveryLength) {
  // right-aligned: leading zeros in the low bytes, as the row reader builds them
  for (const char* text : {"00000000", "00000001", "00000012", "00001234", "00999999", "12345678", "99999999",
                           "90000009", "01020304"}) {
    std::uint64_t word = brindle::load_word(text) ^ 0x3030303030303030ull;
    EXPECT_EQ(brindle::eight_digits(word), std::stoull(text)) << text;
  }
}

}  // namespace
