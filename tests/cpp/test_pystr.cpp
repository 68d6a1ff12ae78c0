// Tests of the Python-compatible whitespace, token and number operations.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pystr/py_number.h"
#include "pystr/py_text.h"

namespace {

using namespace std::string_view_literals;
using brindle::IntResult;
using brindle::PySplit;

// Encodes one code point by its size: one byte below 0x80, two below 0x800, three below 0x10000,
// else four. The lead byte carries the top bits and each later byte six more. 0x85 becomes C2 85:
// 0x85 >> 6 is 2, and 0x85 & 0x3F is 5. Surrogates and values past 0x10FFFF are not checked for,
// so callers must pass real characters.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // Of the characters in this file's tables only 0x10080 gets here. It gives F0 90 82 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string hex_name(char32_t cp) {
  // Room for "U+", the eight hex digits a 32-bit value can need, and the terminator. Smaller
  // values are padded to four digits, so 0x85 reads U+0085.
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// Exactly the characters for which Python's str.isspace() is true.
std::vector<char32_t> whitespace_set() {
  std::vector<char32_t> set;
  for (char32_t c = 0x09; c <= 0x0D; ++c) set.push_back(c);
  // Takes in the four separator controls 0x1C to 0x1F as well as the space. Both ends are exact:
  // 0x1B and 0x21 are in non_members and must not split.
  for (char32_t c = 0x1C; c <= 0x20; ++c) set.push_back(c);
  for (char32_t c : {0x85, 0xA0, 0x1680}) set.push_back(c);
  // Ends at 0x200A because 0x200B, the zero width space, does not count as whitespace. It is
  // listed in non_members.
  for (char32_t c = 0x2000; c <= 0x200A; ++c) set.push_back(c);
  for (char32_t c : {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) set.push_back(c);
  return set;
}

// Near misses: neighbours of members, and characters whose UTF-8 bytes share a lead or a
// trailing byte with a member (C3 85 ends like U+0085, E4 80 80 like U+3000).
constexpr char32_t non_members[] = {
    0x08,   0x0E,   0x1B,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0xC5,
    0xE0,   0x167F, 0x1681, 0x1000, 0x180E, 0x200B, 0x2027, 0x202A, 0x202E,
    0x2030, 0x205E, 0x2060, 0x2080, 0x2FFF, 0x3001, 0x4000, 0xFEFF, 0x10080};

// Drains a PySplit and returns its tokens, checking on the way that each one points into the text.
// ascii is handed on as the splitter's mode, so a test can run both modes on one text and compare
// the lists.
std::vector<std::string> split_all(std::string_view text, bool ascii) {
  std::vector<std::string> tokens;
  PySplit split(text, ascii);
  while (std::optional<std::string_view> token = split.next()) {
    EXPECT_GE(token->data(), text.data()) << "token is not a view into the text";
    EXPECT_LE(token->data() + token->size(), text.data() + text.size());
    // Copies the characters, so the returned tokens stay valid after the caller's text is gone.
    tokens.emplace_back(*token);
  }
  // The loop ended on an empty result. One more call must give the same, so a caller that asks
  // again after the end does not get a token from a restarted or overrun scan.
  EXPECT_EQ(split.next(), std::nullopt) << "split did not stay at its end";
  return tokens;
}

using Tokens = std::vector<std::string>;

TEST(PystrText, EveryWhitespaceCharacterIsStrippedAndSplits) {
  for (char32_t cp : whitespace_set()) {
    const std::string ws = utf8(cp);
    SCOPED_TRACE(hex_name(cp));
    // The whitespace between a and b must survive while both ends go. The doubled character at the
    // end makes strip remove more than one, and for multi-byte characters it has to step back by
    // whole characters.
    EXPECT_EQ(brindle::py_strip(ws + "a" + ws + "b" + ws + ws), "a" + ws + "b");
    EXPECT_EQ(brindle::py_strip(ws), "");
    // The doubled character in the middle must act as one gap. A splitter that cut at each
    // character would return an empty token between x and yz.
    const std::string text = ws + "x" + ws + ws + "yz" + ws;
    EXPECT_EQ(split_all(text, false), (Tokens{"x", "yz"}));
    // ASCII mode is held to the result only for one-byte characters. For the others this test
    // expects nothing of it.
    if (cp < 0x80) {
      EXPECT_EQ(split_all(text, true), (Tokens{"x", "yz"}));
    }
  }
}

TEST(PystrText, NearMissCharactersAreNotWhitespace) {
  for (char32_t cp : non_members) {
    const std::string c = utf8(cp);
    SCOPED_TRACE(hex_name(cp));
    // The character at each end shields the spaces inside, so the text must come back unchanged.
    EXPECT_EQ(brindle::py_strip(c + " a " + c), c + " a " + c);
    // Here the space and tab go but the character must stay whole. A strip that looked only at the
    // last byte would cut into C3 85, the encoding of 0xC5, because 85 also ends U+0085.
    EXPECT_EQ(brindle::py_strip(" " + c + "\t"), c);
    EXPECT_EQ(brindle::py_strip(c), c);
    const std::string text = " x" + c + "y" + c + " ";
    const Tokens one_token{"x" + c + "y" + c};
    EXPECT_EQ(split_all(text, false), one_token);
    if (cp < 0x80) {
      EXPECT_EQ(split_all(text, true), one_token);
    }
  }
}

TEST(PystrText, StripEdgeCases) {
  // Puts a one-byte and a three-byte whitespace character side by side, so strip has to change its
  // step width within one run and still reach the empty result.
  const std::string separator_and_ideographic = utf8(0x1F) + utf8(0x3000);
  EXPECT_EQ(brindle::py_strip(separator_and_ideographic), "");
  EXPECT_EQ(brindle::py_strip(""), "");
  const std::string bom = utf8(0xFEFF);
  // The byte order mark is not whitespace. It therefore protects the space after it, and only the
  // space at the end is removed.
  EXPECT_EQ(brindle::py_strip(bom + " a "), bom + " a");
  // The result is a view into the input.
  const std::string_view text = "  name.h5 \t"sv;
  const std::string_view stripped = brindle::py_strip(text);
  EXPECT_EQ(stripped, "name.h5");
  // Two spaces are skipped, so the view must start at offset 2 of the same buffer. Equal
  // characters alone would also pass for a copy.
  EXPECT_EQ(stripped.data(), text.data() + 2);
}

TEST(PystrText, SplitEdgeCasesAreTheSameInBothModes) {
  struct Case {
    std::string_view text;
    Tokens tokens;
  };
  // The literal holding ab and cd is broken after \x1c because a hex escape takes every hex digit
  // that follows. Written in one piece, the c and d would become part of the escape.
  const Case cases[] = {
      {""sv, {}},
      {" \t \t  "sv, {}},
      {"\ta  b "sv, {"a", "b"}},
      {"a"sv, {"a"}},
      {"   1   2   -3   10.5  ab\x1c" "cd\x1f\x0b\x0c\r\n"sv, {"1", "2", "-3", "10.5", "ab", "cd"}},
      {"x\x1e\x1d" "y"sv, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(split_all(c.text, true), c.tokens);
    EXPECT_EQ(split_all(c.text, false), c.tokens);
  }
}

TEST(PystrText, SplitIsLazy) {
  // The caller may stop early; later steps continue where the last one ended.
  const std::string_view text = "  -1  2 3 rest of the line"sv;
  PySplit split(text, true);
  EXPECT_EQ(split.next(), "-1"sv);
  EXPECT_EQ(split.next(), "2"sv);
  const std::optional<std::string_view> third = split.next();
  // Ends the test if there is no third token, since the next line dereferences it.
  ASSERT_TRUE(third);
  // Offsets 2, 6 and 8 hold the starts of -1, 2 and 3. The third token must therefore begin at 8,
  // which shows that the splitter went on from its own position in the text.
  EXPECT_EQ(third->data(), text.data() + 8);
  EXPECT_EQ(split.next(), "rest"sv);
}

// --- digit separators ---

TEST(PystrNumber, NormalizeUnderscores) {
  struct Case {
    std::string_view token;
    std::optional<std::string_view> result;
  };
  // In the accepted rows each underscore stands between two digits. In the rejected ones some
  // underscore touches an end, a sign, a point, an exponent letter, another letter or a second
  // underscore. The empty token has nothing to reject and comes back empty.
  const Case cases[] = {
      {"1000"sv, "1000"sv},       {"1_000"sv, "1000"sv},     {"1_0.5_0"sv, "10.50"sv},
      {"1e1_0"sv, "1e10"sv},      {"-1_2"sv, "-12"sv},       {"9_9_9"sv, "999"sv},
      {"_1"sv, std::nullopt},     {"1_"sv, std::nullopt},    {"1__0"sv, std::nullopt},
      {"+_1"sv, std::nullopt},    {"1_.5"sv, std::nullopt},  {"1._5"sv, std::nullopt},
      {"1_e5"sv, std::nullopt},   {"1e_5"sv, std::nullopt},  {"_"sv, std::nullopt},
      {"a_1"sv, std::nullopt},    {""sv, ""sv},
  };
  // One scratch string serves all cases, so characters left from an earlier token must not show in
  // a later result. Each result is compared before the next call receives the scratch again.
  std::string scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.token << '"');
    const std::optional<std::string_view> got = brindle::normalize_underscores(c.token, scratch);
    EXPECT_EQ(got, c.result);
    // A token without underscores needs no rewriting, so the result must be the same memory, not
    // just the same text.
    if (got && c.token.find('_') == std::string_view::npos) {
      EXPECT_EQ(got->data(), c.token.data()) << "token without separators was copied";
    }
  }
}

// --- number readers ---

struct IntExpect {
  IntResult::Status status;
  std::int64_t value;
};
// The 0 here and in int_out_of_range is only a filler. ReadersFollowPythonRules compares values
// only when both statuses are value.
constexpr IntExpect int_invalid{IntResult::Status::invalid, 0};
constexpr IntExpect int_out_of_range{IntResult::Status::out_of_range, 0};
constexpr IntExpect int_value(std::int64_t v) { return {IntResult::Status::value, v}; }

constexpr std::optional<double> no_double = std::nullopt;
constexpr std::optional<double> dbl(double v) { return v; }
constexpr std::optional<std::int32_t> no_count = std::nullopt;
constexpr std::optional<std::int32_t> cnt(std::int32_t v) { return v; }

constexpr double inf_v = std::numeric_limits<double>::infinity();
const double nan_v = std::numeric_limits<double>::quiet_NaN();
// Taken from numeric_limits because 9223372036854775808 does not fit a signed 64-bit literal, so
// the minimum cannot be written as minus that number.
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();

struct NumberCase {
  std::string token;
  // Takes whole numbers with an optional sign, leading zeros and separators. A well-formed integer
  // too large for 64 bits is out_of_range, while a decimal such as 1.5 or 1e3 is invalid even if
  // its value is whole.
  IntExpect as_int;
  // Rounded to the nearest double, ties to even: 9007199254740993 lies midway between ...992 and
  // ...994 and gives ...992, while ...995 gives ...996. The exponent counts together with the
  // digits: 0.001e311 is 1e308 and finite, 0.0001e313 is 1e309 and infinite, and 100e-326 is
  // 1e-324, less than half the smallest subnormal, so zero.
  std::optional<double> as_float;
  // Differs from as_float in just the integer spellings -0, which gives 0.0 without the sign, and
  // the 400-digit integers, which are rejected instead of becoming infinite. The decimal spellings
  // 1e400 and -1e-400 keep their infinity and signed zero.
  std::optional<double> as_number;
  // The number cut towards zero, if the result fits 32 bits. The cut comes before the range check:
  // 2147483647.9 gives 2147483647 and -2147483648.9 gives the minimum, but 2147483648.0 is
  // refused. Infinity and NaN have no count.
  std::optional<std::int32_t> as_count;
};

// Same value including the sign of zero and of NaN.
testing::AssertionResult same_double(const std::optional<double>& got,
                                     const std::optional<double>& want) {
  // Two rejections agree. Past the next check both sides hold a value, which the dereferences
  // further down rely on.
  if (!got && !want) return testing::AssertionSuccess();
  if (!got || !want) {
    return testing::AssertionFailure() << (got ? "accepted as " + std::to_string(*got) : "rejected")
                                       << ", expected "
                                       << (want ? "a value" : std::string("rejection"));
  }
  // Comparing bits tells 0.0 from -0.0, which == would call equal. NaN differs from itself under
  // == and may carry varying payload bits, so for it only the kind and the sign are compared.
  const bool same = std::isnan(*want)
                        ? std::isnan(*got) && std::signbit(*got) == std::signbit(*want)
                        : std::bit_cast<std::uint64_t>(*got) == std::bit_cast<std::uint64_t>(*want);
  if (same) return testing::AssertionSuccess();
  char buf[96];
  // Seventeen significant digits are enough to tell any two finite doubles apart, so a difference
  // in the last bit shows in the message.
  std::snprintf(buf, sizeof buf, "got %.17g, expected %.17g", *got, *want);
  return testing::AssertionFailure() << buf;
}

// Expected results are those of Python's int() and float() with the range rules of
// py_number and py_count applied on top.
std::vector<NumberCase> number_cases() {
  // The value is 10 to the power 399, far past the largest double of about 1.8e308, yet spelled as
  // a plain integer.
  const std::string big400 = std::string(1, '1') + std::string(399, '0');
  return {
      // digit separators
      {"1_000", int_value(1000), dbl(1000.0), dbl(1000.0), cnt(1000)},
      {"0_7", int_value(7), dbl(7.0), dbl(7.0), cnt(7)},
      {"1_0.5_0", int_invalid, dbl(10.5), dbl(10.5), cnt(10)},
      {"1e1_0", int_invalid, dbl(1e10), dbl(1e10), no_count},
      {"1_000_000.000_1", int_invalid, dbl(1000000.0001), dbl(1000000.0001), cnt(1000000)},
      {"_1", int_invalid, no_double, no_double, no_count},
      {"1_", int_invalid, no_double, no_double, no_count},
      {"1__0", int_invalid, no_double, no_double, no_count},
      {"+_1", int_invalid, no_double, no_double, no_count},
      {"1_.5", int_invalid, no_double, no_double, no_count},
      {"1._5", int_invalid, no_double, no_double, no_count},
      {"._5", int_invalid, no_double, no_double, no_count},
      {"1_e5", int_invalid, no_double, no_double, no_count},
      {"1e_5", int_invalid, no_double, no_double, no_count},
      {"1e-_5", int_invalid, no_double, no_double, no_count},
      // signs and empty tokens
      {"+", int_invalid, no_double, no_double, no_count},
      {"-", int_invalid, no_double, no_double, no_count},
      {"", int_invalid, no_double, no_double, no_count},
      {"+-1", int_invalid, no_double, no_double, no_count},
      {"--1", int_invalid, no_double, no_double, no_count},
      {"-0", int_value(0), dbl(-0.0), dbl(0.0), cnt(0)},
      {"007", int_value(7), dbl(7.0), dbl(7.0), cnt(7)},
      {"+7", int_value(7), dbl(7.0), dbl(7.0), cnt(7)},
      {"+1.5", int_invalid, dbl(1.5), dbl(1.5), cnt(1)},
      // 64-bit integer range
      {"9223372036854775807", int_value(9223372036854775807), dbl(9.223372036854776e18),
       dbl(9.223372036854776e18), no_count},
      {"-9223372036854775808", int_value(int64_min), dbl(-9.223372036854776e18),
       dbl(-9.223372036854776e18), no_count},
      {"9223372036854775808", int_out_of_range, dbl(9.223372036854776e18),
       dbl(9.223372036854776e18), no_count},
      {"-9223372036854775809", int_out_of_range, dbl(-9.223372036854776e18),
       dbl(-9.223372036854776e18), no_count},
      {"18446744073709551616", int_out_of_range, dbl(1.8446744073709552e19),
       dbl(1.8446744073709552e19), no_count},
      {"18446744073709551617000", int_out_of_range, dbl(1.8446744073709552e22),
       dbl(1.8446744073709552e22), no_count},
      {big400, int_out_of_range, dbl(inf_v), no_double, no_count},
      {"-" + big400, int_out_of_range, dbl(-inf_v), no_double, no_count},
      {"9007199254740993", int_value(9007199254740993), dbl(9007199254740992.0),
       dbl(9007199254740992.0), no_count},
      {"9007199254740995", int_value(9007199254740995), dbl(9007199254740996.0),
       dbl(9007199254740996.0), no_count},
      // 32-bit count range
      {"2147483648", int_value(2147483648), dbl(2147483648.0), dbl(2147483648.0), no_count},
      {"-2147483648", int_value(-2147483648), dbl(-2147483648.0), dbl(-2147483648.0),
       cnt(int32_min)},
      {"-2147483649", int_value(-2147483649), dbl(-2147483649.0), dbl(-2147483649.0), no_count},
      {"2147483647.9", int_invalid, dbl(2147483647.9), dbl(2147483647.9), cnt(2147483647)},
      {"-2147483648.9", int_invalid, dbl(-2147483648.9), dbl(-2147483648.9), cnt(int32_min)},
      {"2147483648.0", int_invalid, dbl(2147483648.0), dbl(2147483648.0), no_count},
      {"9.3e18", int_invalid, dbl(9.3e18), dbl(9.3e18), no_count},
      // decimal forms
      {"12.9", int_invalid, dbl(12.9), dbl(12.9), cnt(12)},
      {"-3.9", int_invalid, dbl(-3.9), dbl(-3.9), cnt(-3)},
      {"1e3", int_invalid, dbl(1000.0), dbl(1000.0), cnt(1000)},
      {"1E+2", int_invalid, dbl(100.0), dbl(100.0), cnt(100)},
      {"1.", int_invalid, dbl(1.0), dbl(1.0), cnt(1)},
      {".5", int_invalid, dbl(0.5), dbl(0.5), cnt(0)},
      {"-.5", int_invalid, dbl(-0.5), dbl(-0.5), cnt(0)},
      {"0.1", int_invalid, dbl(0.1), dbl(0.1), cnt(0)},
      // beyond the double range: infinity or zero of the token's sign
      {"1e400", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {"-1e400", int_invalid, dbl(-inf_v), dbl(-inf_v), no_count},
      {"1e-400", int_invalid, dbl(0.0), dbl(0.0), cnt(0)},
      {"-1e-400", int_invalid, dbl(-0.0), dbl(-0.0), cnt(0)},
      {"1.7976931348623157e308", int_invalid, dbl(1.7976931348623157e308),
       dbl(1.7976931348623157e308), no_count},
      {"1.7976931348623159e308", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {std::string(1, '1') + std::string(400, '0') + "e-50", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {std::string("0.") + std::string(30, '0') + "1e-300", int_invalid, dbl(0.0), dbl(0.0), cnt(0)},
      {std::string("-0.") + std::string(400, '0') + "1e10", int_invalid, dbl(-0.0), dbl(-0.0),
       cnt(0)},
      {"100e-326", int_invalid, dbl(0.0), dbl(0.0), cnt(0)},
      {"0.0001e313", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {"0.001e311", int_invalid, dbl(1e308), dbl(1e308), no_count},
      {"1e99999999999999999999", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {"-1e-99999999999999999999", int_invalid, dbl(-0.0), dbl(-0.0), cnt(0)},
      {"0e99999999999999999999", int_invalid, dbl(0.0), dbl(0.0), cnt(0)},
      {"0.0e-99999", int_invalid, dbl(0.0), dbl(0.0), cnt(0)},
      // subnormals: the smallest one is representable, below half of it rounds to zero
      {"4.9e-324", int_invalid, dbl(5e-324), dbl(5e-324), cnt(0)},
      {"-4.9e-324", int_invalid, dbl(-5e-324), dbl(-5e-324), cnt(0)},
      {"2.4703282292062328e-324", int_invalid, dbl(5e-324), dbl(5e-324), cnt(0)},
      {"2.4703282292062327e-324", int_invalid, dbl(0.0), dbl(0.0), cnt(0)},
      {"2.2250738585072011e-308", int_invalid, dbl(2.225073858507201e-308),
       dbl(2.225073858507201e-308), cnt(0)},
      // special values
      {"INF", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {"-Infinity", int_invalid, dbl(-inf_v), dbl(-inf_v), no_count},
      {"+inf", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {"iNfInItY", int_invalid, dbl(inf_v), dbl(inf_v), no_count},
      {"NaN", int_invalid, dbl(nan_v), dbl(nan_v), no_count},
      {"-nan", int_invalid, dbl(-nan_v), dbl(-nan_v), no_count},
      {"nan(1)", int_invalid, no_double, no_double, no_count},
      {"infinit", int_invalid, no_double, no_double, no_count},
      {"infinityy", int_invalid, no_double, no_double, no_count},
      {"in", int_invalid, no_double, no_double, no_count},
      // partial and foreign forms
      {"1e", int_invalid, no_double, no_double, no_count},
      {"1e+", int_invalid, no_double, no_double, no_count},
      {"1.5e", int_invalid, no_double, no_double, no_count},
      {".", int_invalid, no_double, no_double, no_count},
      {"e5", int_invalid, no_double, no_double, no_count},
      {".e5", int_invalid, no_double, no_double, no_count},
      {"0x10", int_invalid, no_double, no_double, no_count},
      {"1.2.3", int_invalid, no_double, no_double, no_count},
      {"1e5.5", int_invalid, no_double, no_double, no_count},
      {"12a", int_invalid, no_double, no_double, no_count},
      {"\xd9\xa1\xd9\xa2", int_invalid, no_double, no_double, no_count},  // Arabic-Indic 12
  };
}

TEST(PystrNumber, ReadersFollowPythonRules) {
  for (const NumberCase& c : number_cases()) {
    // Cuts the 400-digit tokens to 40 characters to keep failure messages readable.
    SCOPED_TRACE(testing::Message() << '"' << c.token.substr(0, 40)
                                    << (c.token.size() > 40 ? "..." : "") << '"');
    const IntResult as_int = brindle::py_int(c.token);
    EXPECT_EQ(as_int.status, c.as_int.status) << "py_int status";
    if (as_int.status == IntResult::Status::value && c.as_int.status == IntResult::Status::value) {
      EXPECT_EQ(as_int.value, c.as_int.value) << "py_int value";
    }
    EXPECT_TRUE(same_double(brindle::py_float(c.token), c.as_float)) << "py_float";
    EXPECT_TRUE(same_double(brindle::py_number(c.token), c.as_number)) << "py_number";
    EXPECT_EQ(brindle::py_count(c.token), c.as_count) << "py_count";
  }
}

TEST(PystrNumber, WhitespaceAroundOrInsideIsRejected) {
  for (char32_t cp : whitespace_set()) {
    const std::string ws = utf8(cp);
    SCOPED_TRACE(hex_name(cp));
    // Covers whitespace before, after, between digits and after the sign. The readers want a token
    // already cut out by strip or split, unlike Python's int(), which skips a space around the
    // number.
    for (const std::string& token : {ws + "1", "1" + ws, "1" + ws + "2", "-" + ws + "1.5"}) {
      EXPECT_EQ(brindle::py_int(token).status, IntResult::Status::invalid);
      EXPECT_EQ(brindle::py_float(token), std::nullopt);
      EXPECT_EQ(brindle::py_number(token), std::nullopt);
      EXPECT_EQ(brindle::py_count(token), std::nullopt);
    }
  }
}

// Every 64-bit integer printed in decimal must come back exactly, and its neighbours beyond
// the range must be out of range, whatever the number of digits.
TEST(PystrNumber, IntRoundTripsAcrossDigitCounts) {
  // A fixed start value makes each run test the same numbers, so a failure can be repeated. It
  // must not be zero, because the shifts and xors below would then yield zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Counts the divisions by ten, so it is the number of digits removed. With 0 to 18 of them, a
    // 19-digit value shrinks to as little as one digit.
    const int digits_kept = i % 19;
    std::int64_t value = static_cast<std::int64_t>(state);
    // Integer division cuts towards zero, so negative values keep their sign until they reach 0.
    for (int k = 0; k < digits_kept; ++k) value /= 10;
    const std::string text = std::to_string(value);
    const IntResult got = brindle::py_int(text);
    ASSERT_EQ(got.status, IntResult::Status::value) << text;
    ASSERT_EQ(got.value, value) << text;
  }
  // Twenty nines exceed even the unsigned 64-bit maximum 18446744073709551615, so a reader that
  // gathers digits in 64 bits has to notice the overflow before it wraps.
  EXPECT_EQ(brindle::py_int("99999999999999999999").status, IntResult::Status::out_of_range);
  EXPECT_EQ(brindle::py_int("-99999999999999999999").status, IntResult::Status::out_of_range);
  // The separator is legal here, so the token is read as ten times the minimum and must be
  // out_of_range, not invalid.
  EXPECT_EQ(brindle::py_int("-9223372036854775808_0").status, IntResult::Status::out_of_range);
  // Has more digits than any 64-bit integer but a small value. Leading zeros must not count
  // towards the range.
  EXPECT_EQ(brindle::py_int("00000000000000000000009").value, 9);
}

}  // namespace

namespace brindle {
namespace {

// Short plain decimals take a fast path; it must agree bit for bit with the general conversion.
TEST(PystrFloatFastPath, AgreesWithFromChars) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    // Gives 1 to 17 digits. The longest go past 2^53 = 9007199254740992, so the tokens include
    // digit strings that a double cannot hold exactly.
    const int digits = 1 + static_cast<int>(next() % 17);
    std::string token;
    if (next() % 3 == 0) token += '-';
    for (int d = 0; d < digits; ++d) token += static_cast<char>('0' + next() % 10);
    // Draws 0 to digits + 1. 0 puts the point before the first digit, digits puts it after the
    // last, and digits + 1 leaves it out. The insertion skips the sign: for -4071 with point 1 the
    // index is 5 - 4 + 1 = 2, giving -4.071.
    const auto point = next() % static_cast<std::uint64_t>(digits + 2);
    if (point <= static_cast<std::uint64_t>(digits))
      token.insert(token.size() - static_cast<std::size_t>(digits) + static_cast<std::size_t>(point), 1, '.');
    double expected = 0.0;
    // The sign is taken off and applied to the result afterwards, which flips only the sign bit
    // and turns a zero into -0.0. Reading token[0] is valid because at least one digit was added.
    const std::string_view body = token[0] == '-' ? std::string_view(token).substr(1) : std::string_view(token);
    std::from_chars(body.data(), body.data() + body.size(), expected);
    if (token[0] == '-') expected = -expected;
    const auto got = py_float(token);
    ASSERT_TRUE(got.has_value()) << token;
    // Compares bits, so a last-place rounding difference or a lost sign on zero fails.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(expected)) << token;
  }
}

}  // namespace
}  // namespace brindle

namespace brindle {
namespace {

// The block-wise ASCII splitter gives the tokens of the lazy splitter, for any length and any
// ASCII whitespace (including the separator controls 0x1C-0x1F) at any block position.
TEST(PystrSplitAscii, AgreesWithLazySplit) {
  // Ten of the eighteen characters are whitespace, which makes tokens short and boundaries
  // frequent. 0x1B and ! lie just outside the range 0x1C to 0x20, and 0x7F is the last ASCII
  // character, so a range test that is off by one shows up.
  const std::string alphabet = std::string("ab-1.") + "\t\n\v\f\r\x1c\x1d\x1e\x1f " + "\x1b\x7f!";
  std::uint64_t state = 88172645463325252ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 199, so empty texts occur too. The spaces are placeholders that the
    // next line overwrites.
    std::string text(next() % 200, ' ');
    for (auto& c : text) c = alphabet[next() % alphabet.size()];
    // The small limits make the splitter stop in mid-text, while 64 gives it room to reach the end
    // of the text.
    for (std::size_t max : {std::size_t{1}, std::size_t{3}, std::size_t{10}, std::size_t{64}}) {
      std::vector<std::string_view> expected, got(max);
      PySplit lazy(text, true);
      // The limit is tested before next() is called, so the lazy side stops at the same number of
      // tokens as the block-wise one.
      while (expected.size() < max) {
        auto t = lazy.next();
        if (!t) break;
        expected.push_back(*t);
      }
      // got enters with max slots, which sets the limit. The call fills it and returns the number
      // of tokens, and only then does resize drop the unused slots.
      got.resize(split_ascii_into(text, got));
      // Views compare by their characters. Both lists point into text, which must stay unchanged
      // until this check is done.
      ASSERT_EQ(got, expected) << testing::PrintToString(text) << " max " << max;
    }
  }
}

}  // namespace
}  // namespace brindle
