// Fuzz target for the text operations: lossy UTF-8 decoding, py_strip, py_split and the number
// readers, each checked against a small independent model of its rules.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pystr/py_number.h"
#include "pystr/py_text.h"
#include "pystr/utf8.h"

namespace {

using brindle::IntResult;

[[noreturn]] void check_failed(const char* what, int line, std::string_view subject) {
  std::fprintf(stderr, "fuzz_numbers:%d: check failed: %s\n  on text (%zu bytes): \"", line, what, subject.size());
  for (unsigned char c : subject.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"')
      std::fputc(c, stderr);
    else
      std::fprintf(stderr, "\\x%02X", c);
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

// `subject` is the text that the failing check was about; it is printed with the failure.
#define CHECK(cond, subject)                                \
  do {                                                      \
    if (!(cond)) check_failed(#cond, __LINE__, (subject));  \
  } while (0)

// ---- UTF-8 model ---------------------------------------------------------------------------

// Whether the bytes p[0, k) can begin a well-formed sequence of `length` bytes: the code points
// that all completions could give must meet the valid range of that length (no overlongs, no
// surrogates, nothing above U+10FFFF). Worked out on code point intervals, not on byte tables.
bool viable_prefix(const unsigned char* p, std::size_t k, std::size_t length) {
  for (std::size_t i = 1; i < k; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return false;
  static constexpr unsigned lead_bits[5] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr std::uint32_t lowest[5] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr std::uint32_t highest[5] = {0, 0, 0x7FF, 0xFFFF, 0x10FFFF};
  std::uint32_t lo = p[0] & lead_bits[length];
  std::uint32_t hi = lo;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint32_t bits = i < k ? (p[i] & 0x3Fu) : 0x00u;
    const std::uint32_t top = i < k ? (p[i] & 0x3Fu) : 0x3Fu;
    lo = (lo << 6) | bits;
    hi = (hi << 6) | top;
  }
  lo = std::max(lo, lowest[length]);
  hi = std::min(hi, highest[length]);
  if (lo > hi) return false;
  // Some code point of [lo, hi] must lie outside the surrogates D800..DFFF.
  return lo < 0xD800 || hi > 0xDFFF;
}

// Lossy decoding: each maximal subpart of an ill-formed sequence (or a lone byte that begins
// no sequence) becomes U+FFFD. Sets `valid` when nothing was replaced.
std::string model_decode(std::string_view raw, bool& valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::string out;
  valid = true;
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    std::size_t length = 0;
    if (b < 0x80) length = 1;
    else if (b >= 0xC0 && b <= 0xDF) length = 2;
    else if (b >= 0xE0 && b <= 0xEF) length = 3;
    else if (b >= 0xF0 && b <= 0xF7) length = 4;
    if (length == 1) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t good = 0;  // longest viable prefix, at most the bytes left
    if (length != 0)
      for (std::size_t k = 1; k <= length && i + k <= n && viable_prefix(p + i, k, length); ++k) good = k;
    if (good == length && length != 0) {
      out.append(raw.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      valid = false;
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

// Code points of valid UTF-8 text, each with its byte offset and length.
struct CodePoint {
  char32_t value;
  std::size_t at, length;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = p[i];
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t v = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k) v = (v << 6) | (p[i + k] & 0x3F);
    out.push_back({v, i, length});
    i += length;
  }
  return out;
}

// The characters for which Python's str.isspace() is true.
bool model_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Tokens as byte spans [at, at + length) of the text: maximal runs of non-space code points.
struct Span {
  std::size_t at, length;
  bool operator==(const Span&) const = default;
};

std::vector<Span> model_split(const std::vector<CodePoint>& cps) {
  std::vector<Span> out;
  bool open = false;
  for (const auto& cp : cps) {
    if (model_space(cp.value)) {
      open = false;
    } else if (open) {
      out.back().length += cp.length;
    } else {
      out.push_back({cp.at, cp.length});
      open = true;
    }
  }
  return out;
}

Span span_of(std::string_view text, std::string_view token) {
  return {static_cast<std::size_t>(token.data() - text.data()), token.size()};
}

void check_strip(std::string_view text, const std::vector<CodePoint>& cps) {
  std::size_t first = 0, last = cps.size();
  while (first < last && model_space(cps[first].value)) ++first;
  while (last > first && model_space(cps[last - 1].value)) --last;
  const Span expected = first == last ? Span{first == cps.size() ? text.size() : cps[first].at, 0}
                                      : Span{cps[first].at, cps[last - 1].at + cps[last - 1].length - cps[first].at};
  const std::string_view stripped = brindle::py_strip(text);
  if (expected.length == 0) {
    CHECK(stripped.empty(), text);
  } else {
    CHECK(stripped.data() >= text.data() && stripped.data() + stripped.size() <= text.data() + text.size(), text);
    CHECK(span_of(text, stripped) == expected, text);
  }
}

void check_split(std::string_view text, const std::vector<Span>& expected) {
  // Token by token, with the general and (for ASCII text) the byte-wise iterator.
  const bool ascii = brindle::is_ascii(text);
  bool model_ascii = true;
  for (unsigned char c : text) model_ascii = model_ascii && c < 0x80;
  CHECK(ascii == model_ascii, text);
  for (const bool byte_wise : {false, true}) {
    if (byte_wise && !ascii) break;
    brindle::PySplit split(text, byte_wise);
    for (const Span& want : expected) {
      const auto token = split.next();
      CHECK(token.has_value(), text);
      CHECK(span_of(text, *token) == want, text);
    }
    CHECK(!split.next().has_value(), text);
    CHECK(!split.next().has_value(), text);  // the end stays the end
  }

  // The bulk forms, into spans shorter than, as long as and longer than the token list.
  std::vector<std::string_view> out(std::max<std::size_t>(expected.size() + 2, 10));
  for (const std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{10}, expected.size() + 1}) {
    const std::size_t want = std::min(room, expected.size());
    for (int form = 0; form < 3; ++form) {
      if (form > 0 && !ascii) break;
      std::fill(out.begin(), out.end(), std::string_view());
      const std::span<std::string_view> into(out.data(), room);
      const std::size_t got = form == 0   ? brindle::PySplit(text, false).next_into(into)
                              : form == 1 ? brindle::PySplit(text, true).next_into(into)
                                          : brindle::split_ascii_into(text, into);
      CHECK(got == want, text);
      for (std::size_t i = 0; i < got; ++i) CHECK(span_of(text, out[i]) == expected[i], text);
    }
  }
}

// ---- number model --------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Separators: allowed only between two ASCII digits; removed.
std::optional<std::string> model_separators(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '_') {
      out.push_back(token[i]);
      continue;
    }
    if (i == 0 || i + 1 == token.size() || !is_digit(token[i - 1]) || !is_digit(token[i + 1])) return std::nullopt;
  }
  return out;
}

IntResult model_int(std::string_view token) {
  const auto plain = model_separators(token);
  if (!plain) return {IntResult::Status::invalid, 0};
  std::string_view s = *plain;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {IntResult::Status::invalid, 0};
  for (char c : s)
    if (!is_digit(c)) return {IntResult::Status::invalid, 0};
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (s.size() > 19) return {IntResult::Status::out_of_range, 0};
  unsigned __int128 magnitude = 0;
  for (char c : s) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (negative ? 0 : 1);
  if (magnitude > limit) return {IntResult::Status::out_of_range, 0};
  const auto m = static_cast<std::uint64_t>(magnitude);
  return {IntResult::Status::value, negative ? static_cast<std::int64_t>(0 - m) : static_cast<std::int64_t>(m)};
}

bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// Python's float() on a token: the grammar checked by a plain scan, the value from the C
// library's correctly rounded strtod.
std::optional<double> model_float(std::string_view token) {
  const auto plain = model_separators(token);
  if (!plain) return std::nullopt;
  std::string_view s = *plain;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equals_lower(s, "inf") || equals_lower(s, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (equals_lower(s, "nan")) return std::copysign(std::nan(""), negative ? -1.0 : 1.0);
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_at = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == exponent_at) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const std::string text(s);
  const double magnitude = std::strtod(text.c_str(), nullptr);
  return negative ? -magnitude : magnitude;
}

bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_optional(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || same_double(*a, *b));
}

void check_numbers(std::string_view token) {
  // normalize_underscores
  std::string scratch;
  const auto normalized = brindle::normalize_underscores(token, scratch);
  const auto model_normalized = model_separators(token);
  CHECK(normalized.has_value() == model_normalized.has_value(), token);
  if (normalized) {
    CHECK(*normalized == *model_normalized, token);
    if (token.find('_') == std::string_view::npos) CHECK(normalized->data() == token.data(), token);
  }

  // py_int
  const IntResult as_int = brindle::py_int(token);
  const IntResult want_int = model_int(token);
  CHECK(as_int.status == want_int.status, token);
  if (as_int.status == IntResult::Status::value) CHECK(as_int.value == want_int.value, token);

  // py_float
  const std::optional<double> as_float = brindle::py_float(token);
  CHECK(same_optional(as_float, model_float(token)), token);
  double via_out = 0.0;
  CHECK(brindle::py_float_to(token, via_out) == as_float.has_value(), token);
  if (as_float) CHECK(same_double(via_out, *as_float), token);

  // An integer token reads as a float too: the correctly rounded integer, with the token's sign.
  if (as_int.status != IntResult::Status::invalid) {
    CHECK(as_float.has_value(), token);
    CHECK(std::signbit(*as_float) == (token[0] == '-'), token);
  }
  if (as_int.status == IntResult::Status::value) {
    CHECK(*as_float == static_cast<double>(as_int.value), token);
  }
  if (as_int.status == IntResult::Status::out_of_range) {
    CHECK(std::fabs(*as_float) >= 9223372036854775808.0, token);
  }

  // py_number, by its definition over py_int and py_float.
  std::optional<double> want_number;
  switch (as_int.status) {
    case IntResult::Status::value: want_number = static_cast<double>(as_int.value); break;
    case IntResult::Status::out_of_range:
      if (std::isfinite(*as_float)) want_number = as_float;
      break;
    case IntResult::Status::invalid: want_number = as_float; break;
  }
  CHECK(same_optional(brindle::py_number(token), want_number), token);

  // py_count: an int32 integer, or a finite float whose truncation is one.
  std::optional<std::int32_t> want_count;
  switch (as_int.status) {
    case IntResult::Status::value:
      if (as_int.value >= INT32_MIN && as_int.value <= INT32_MAX) want_count = static_cast<std::int32_t>(as_int.value);
      break;
    case IntResult::Status::out_of_range: break;
    case IntResult::Status::invalid:
      if (as_float && std::isfinite(*as_float)) {
        const double t = std::trunc(*as_float);
        if (t >= -2147483648.0 && t <= 2147483647.0) want_count = static_cast<std::int32_t>(t);
      }
      break;
  }
  CHECK(brindle::py_count(token) == want_count, token);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  std::string scratch;
  const std::string_view text = brindle::decode_utf8_lossy(raw, scratch);
  bool valid = false;
  const std::string want = model_decode(raw, valid);
  CHECK(text == want, raw);
  if (valid) CHECK(text.data() == raw.data(), raw);  // valid text is not copied
  std::string again_scratch;
  CHECK(brindle::decode_utf8_lossy(text, again_scratch).data() == text.data(), raw);

  const std::vector<CodePoint> cps = code_points(text);
  check_strip(text, cps);
  const std::vector<Span> tokens = model_split(cps);
  check_split(text, tokens);

  for (const Span& t : tokens) check_numbers(text.substr(t.at, t.length));
  check_numbers(brindle::py_strip(text));  // whitespace inside: never a number
  check_numbers(text);
  return 0;
}
