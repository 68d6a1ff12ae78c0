// Out-of-line paths of the number readers: digit separators, special values, out-of-range decimals.
#include "pystr/py_number.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "work_error.h"

namespace brindle::pystr_detail {

// The token must not be empty, since its first character is read at once. The returned view points
// into scratch and holds only while that string is alive and unchanged. "1_000" gives "1000".
std::optional<std::string_view> remove_separators(std::string_view token, std::string& scratch) {
  if (token.front() == '_') return std::nullopt;
  scratch.clear();
  const std::size_t n = token.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = token[i];
    if (c != '_') {
      scratch.push_back(c);
      // Neighbours are read from the token, not from scratch, so "1__0" fails at its first
      // separator. The end test comes before the read of the next character, which "1_" would put
      // past the token.
      continue;
    }
    // i > 0 here: a leading separator was rejected above.
    if (!is_digit(token[i - 1]) || i + 1 == n || !is_digit(token[i + 1])) return std::nullopt;
  }
  return std::string_view(scratch);
}

IntResult py_int_separated(std::string_view token) {
  // Declared outside the call because the normalized text may point into it and must last until
  // the number is read.
  std::string scratch;
  const std::optional<std::string_view> plain = normalize_underscores(token, scratch);
  if (!plain) return {IntResult::Status::invalid, 0};
  return py_int(*plain);
}

std::optional<double> py_float_separated(std::string_view token) {
  std::string scratch;
  const std::optional<std::string_view> plain = normalize_underscores(token, scratch);
  if (!plain) return std::nullopt;
  return py_float(*plain);
}

namespace {

// Only ASCII capitals of the first argument are folded, so the second must already be in lower
// case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// The sign arrives separately: "-inf" is passed as "inf" with negative set. Text that is none of
// the three words gives nullopt.
std::optional<double> py_float_special(std::string_view unsigned_text, bool negative) {
  if (equals_ignoring_case(unsigned_text, "inf") || equals_ignoring_case(unsigned_text, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (equals_ignoring_case(unsigned_text, "nan")) {
    // The sign of a NaN shows in no comparison, so copysign sets it explicitly.
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
  }
  return std::nullopt;
}

// A nonzero decimal whose correctly rounded value is zero or infinity: the decimal exponent of
// its leading digit tells which (an overflow needs at least 308, an underflow at most -324).
double decimal_out_of_range(std::string_view text) {
  constexpr std::int64_t exponent_cap = std::int64_t{1} << 40;
  std::size_t i = 0;
  const std::size_t n = text.size();
  std::int64_t leading = 0;  // decimal exponent of the first nonzero digit
  bool nonzero = false;
  std::int64_t integer_digits = 0;
  for (; i < n && is_digit(text[i]); ++i, ++integer_digits) {
    if (!nonzero && text[i] != '0') {
      nonzero = true;
      leading = -integer_digits;  // completed below once the integer part's length is known
    }
  }
  // For "00123" the first nonzero digit is at index 2, so leading starts at -2 and adding 5 - 1
  // gives 2, as in 1.23e2.
  if (nonzero) leading += integer_digits - 1;
  if (i < n && text[i] == '.') {
    ++i;
    // Places count down from -1 after the dot: "0.005" gives -3.
    for (std::int64_t place = -1; i < n && is_digit(text[i]); ++i, --place) {
      if (!nonzero && text[i] != '0') {
        nonzero = true;
        leading = place;
      }
    }
  }
  if (!nonzero) return 0.0;
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < n && is_digit(text[i]); ++i) {
      // Digits beyond the cap are still consumed, so the end check below holds, but they no longer
      // grow the exponent, which therefore cannot overflow.
      if (exponent < exponent_cap) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != n) decimal_not_consumed(text);
  // Values that reach this point lie far from exponent 0 on either side, so the sign of the sum
  // decides: "1e400" gives 400 and infinity, "0.01e-400" gives -402 and zero. The result carries
  // no minus sign.
  return leading + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

void decimal_not_consumed(std::string_view text) {
  std::string message = "decimal reader stopped early in a checked number: \"";
  message += text;
  message += '"';
  internal_failure(std::move(message));
}

}  // namespace brindle::pystr_detail
