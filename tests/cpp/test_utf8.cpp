// Tests of the lossy UTF-8 line decoder and the ASCII test.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "pystr/utf8.h"

namespace {

using namespace std::string_view_literals;
using brindle::decode_utf8_lossy;
using brindle::is_ascii;

// Checks decode_utf8_lossy and is_ascii against a fixed table, hand-built lines and a reference
// file. The decoding tests with known expected text mostly go through expect_decodes, which
// compares the bytes and also which buffer the returned view points into. One scratch string
// serves a whole test, so each decoding runs on whatever the previous one left there. The two
// sweeps move a single high byte through lines of 1 to 20 bytes.
struct DecodeCase {
  std::string_view raw;
  std::string_view expected;  // bytes.decode('utf-8', 'replace') encoded back to UTF-8
  const char* name;
};

// Expected texts computed with python3's bytes.decode('utf-8', 'replace').
constexpr DecodeCase decode_cases[] = {
    {""sv, ""sv, "empty"},
    {"plain ascii line 123"sv, "plain ascii line 123"sv, "ascii"},
    {"a\x00" "b\xff"sv, "a\x00" "b\xef\xbf\xbd"sv, "NUL is kept"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"sv,
     "two three four byte chars"},
    {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv,
     "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"sv, "range edges"},
    {"\xed\x9f\xbf\xee\x80\x80"sv, "\xed\x9f\xbf\xee\x80\x80"sv, "around surrogates"},
    {"\xe2\x82"sv, "\xef\xbf\xbd"sv, "truncated three byte"},
    {"\xe2\x82x"sv, "\xef\xbf\xbdx"sv, "truncated three byte then ascii"},
    {"\xf0\x9f\x98"sv, "\xef\xbf\xbd"sv, "truncated four byte"},
    {"\xf0\x9f\x98" "A"sv, "\xef\xbf\xbd" "A"sv, "truncated four byte then ascii"},
    {"\xf0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, "F0 with low second byte"},
    {"\xed\xa0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "surrogate D800"},
    {"\xed\xbf\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "surrogate DFFF"},
    {"\xc0\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, "overlong two byte"},
    {"\xc1\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, "overlong C1"},
    {"\xe0\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "overlong three byte"},
    {"\xe0\x9f\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "overlong three byte top"},
    {"\xf0\x8f\xbf\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "overlong four byte"},
    {"\xf4\x90\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "above 10FFFF"},
    {"\xf5\x80\x80\x80"sv, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"sv, "F5 lead"},
    {"\xff\xfe"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, "FF FE"},
    {"\x80\xbf"sv, "\xef\xbf\xbd\xef\xbf\xbd"sv, "lone continuations"},
    {"\xc3\xc3\xa9"sv, "\xef\xbf\xbd\xc3\xa9"sv, "lead then lead"},
    {"\xe2\x82\xe2\x82\xac"sv, "\xef\xbf\xbd\xe2\x82\xac"sv, "truncated then valid"},
    {"\xf1\x80\x80"sv, "\xef\xbf\xbd"sv, "truncated F1 at end"},
    {"\xf1\x80\x80\xc3\xa9"sv, "\xef\xbf\xbd\xc3\xa9"sv, "truncated F1 then valid"},
    {"abcdefgh\xff"sv, "abcdefgh\xef\xbf\xbd"sv, "invalid after one word"},
    {"abcdefg\xff"sv, "abcdefg\xef\xbf\xbd"sv, "invalid in first word"},
    {"abcdefghijklmnopq\xe2\x82\xacrstuvwxyz\x80"sv,
     "abcdefghijklmnopq\xe2\x82\xacrstuvwxyz\xef\xbf\xbd"sv, "valid then invalid past words"},
    {"\xe2\x82\xac" "abcdefghijklmn\xc3"sv, "\xe2\x82\xac" "abcdefghijklmn\xef\xbf\xbd"sv,
     "truncated at end after ascii run"},
};

// Valid input must come back as the input itself; otherwise the decoding is in scratch.
void expect_decodes(std::string_view raw, std::string_view expected, std::string& scratch) {
  const std::string_view got = decode_utf8_lossy(raw, scratch);
  EXPECT_EQ(got, expected);
  // Replacing an invalid byte changes the text, so raw equals expected only for valid input. This
  // one comparison therefore decides which buffer the view must point into. Empty input counts as
  // valid and must return its own pointer.
  if (raw == expected) {
    EXPECT_EQ(got.data(), raw.data()) << "valid input was copied";
  } else {
    EXPECT_EQ(got.data(), scratch.data()) << "decoding is not in scratch";
  }
}

TEST(Utf8Decode, MatchesPythonReplace) {
  std::string scratch;
  for (const DecodeCase& c : decode_cases) {
    // Names the case in failures raised inside expect_decodes, whose own line numbers are the same
    // for the whole table.
    SCOPED_TRACE(c.name);
    expect_decodes(c.raw, c.expected, scratch);
  }
}

TEST(Utf8Decode, ScratchIsReusedAcrossLines) {
  std::string scratch;
  EXPECT_EQ(decode_utf8_lossy("bad \xff line"sv, scratch), "bad \xef\xbf\xbd line"sv);
  // A longer decoding after it must not keep bytes of the earlier one, a shorter one neither.
  EXPECT_EQ(decode_utf8_lossy("\xc0 second, longer line \xc0"sv, scratch),
            "\xef\xbf\xbd second, longer line \xef\xbf\xbd"sv);
  // A single replacement is three bytes, far shorter than the line decoded before it, so a scratch
  // that was not cut back would show as extra text.
  EXPECT_EQ(decode_utf8_lossy("\x80"sv, scratch), "\xef\xbf\xbd"sv);
  const std::string_view valid = "valid \xc3\xa9"sv;
  // Scratch still holds the last decoding here, yet valid input must bypass it and come back by
  // pointer.
  EXPECT_EQ(decode_utf8_lossy(valid, scratch).data(), valid.data());
}

// Every position of a bad byte relative to the eight-byte blocks of the ASCII scan.
TEST(Utf8Decode, BadByteAtEveryPositionOfAsciiLine) {
  std::string scratch;
  // Lengths 1 to 20 cover lines shorter than one eight-byte block, exactly one or two blocks, and
  // blocks followed by a tail of up to seven bytes.
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string raw(length, 'x');
      raw[at] = '\xfe';
      // 0xfe can't occur in UTF-8, so it is replaced on its own and both neighbours survive:
      // length 3 with the bad byte at 1 gives x, ef bf bd, x. For the last position,
      // substr(length) is valid and returns an empty string.
      std::string expected = raw.substr(0, at) + "\xef\xbf\xbd" + raw.substr(at + 1);
      SCOPED_TRACE(testing::Message() << "length " << length << ", bad byte at " << at);
      expect_decodes(raw, expected, scratch);
    }
  }
}

// Turns pairs of lowercase hex digits into bytes, so "c3a9" gives the two bytes c3 a9. An odd
// length or any other character, uppercase digits included, gives nullopt, while empty input gives
// an empty string, which is a valid result.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The high digit counts sixteen: "fe" gives 15 * 16 + 14 = 254, and the cast stores it as the
    // byte 0xfe.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Pseudo-random byte strings against a reference written by data/make_utf8_cases.py.
TEST(Utf8Decode, MatchesPythonOnGeneratedCases) {
  // Found through the path of this source file, so the data directory has to stay next to it.
  const std::filesystem::path file =
      std::filesystem::path(__FILE__).parent_path() / "data" / "utf8_cases.txt";
  std::ifstream in(file);
  ASSERT_TRUE(in) << "cannot open " << file;
  std::string scratch;
  std::string line;
  std::size_t line_number = 0;
  std::size_t checked = 0;
  while (std::getline(in, line)) {
    ++line_number;
    // A line holds the raw bytes in hex, a tab, then the expected bytes in hex. Either side may be
    // empty, but the tab is required.
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << "line " << line_number;
    const std::optional<std::string> raw = from_hex(std::string_view(line).substr(0, tab));
    const std::optional<std::string> expected = from_hex(std::string_view(line).substr(tab + 1));
    // Both optionals are dereferenced below, so a bad line must end the test here.
    ASSERT_TRUE(raw && expected) << "bad hex on line " << line_number;
    SCOPED_TRACE(testing::Message() << "line " << line_number << ": " << line);
    expect_decodes(*raw, *expected, scratch);
    ++checked;
  }
  // An empty or cut-off file would pass the loop without complaint, so at least 1001 checked lines
  // are required.
  EXPECT_GT(checked, 1000u) << "reference file is truncated";
}

TEST(Utf8IsAscii, HighByteAtEveryPosition) {
  EXPECT_TRUE(is_ascii(""sv));
  EXPECT_TRUE(is_ascii("\x00\x01\x7f tab\tand text"sv));
  for (std::size_t length = 1; length <= 20; ++length) {
    // 0x7f is the highest ASCII byte and 0x80 the lowest non-ASCII one, so the sweep tests the
    // exact boundary.
    std::string text(length, '\x7f');
    EXPECT_TRUE(is_ascii(text)) << "length " << length;
    for (std::size_t at = 0; at < length; ++at) {
      text[at] = '\x80';
      EXPECT_FALSE(is_ascii(text)) << "length " << length << ", high byte at " << at;
      // Restored so that the next round again has exactly one high byte.
      text[at] = '\x7f';
    }
  }
}

}  // namespace
