// Number readers with the digit-separator, sign and special-value rules of Python's int() and float().
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindle {

struct IntResult {
  enum class Status { value, out_of_range, invalid } status;
  std::int64_t value;  // meaningful only when status is value
};

namespace pystr_detail {

inline constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Steps over one leading "+" or "-"; true for "-".
inline bool skip_sign(const char*& p, const char* end) {
  if (p == end || (*p != '+' && *p != '-')) return false;
  return *p++ == '-';
}

// Cold paths, out of line: tokens with separators, special values, decimals beyond the double range.
std::optional<std::string_view> remove_separators(std::string_view token, std::string& scratch);
IntResult py_int_separated(std::string_view token);
std::optional<double> py_float_separated(std::string_view token);
std::optional<double> py_float_special(std::string_view unsigned_text, bool negative);
double decimal_out_of_range(std::string_view unsigned_decimal);
inline bool separated_float_to(std::string_view token, double& out) {
  const auto v = py_float_separated(token);
  if (v) out = *v;
  return v.has_value();
}
[[noreturn]] void decimal_not_consumed(std::string_view unsigned_decimal);

// Correctly rounded value of an unsigned decimal already checked against the float grammar.
// from_chars leaves the value unset when the result rounds to zero or infinity.
inline double decimal_to_double(std::string_view unsigned_decimal) {
  const char* const end = unsigned_decimal.data() + unsigned_decimal.size();
  double value = 0.0;
  const std::from_chars_result r = std::from_chars(unsigned_decimal.data(), end, value);
  if (r.ec == std::errc::result_out_of_range) return decimal_out_of_range(unsigned_decimal);
  if (r.ec != std::errc{} || r.ptr != end) decimal_not_consumed(unsigned_decimal);
  return value;
}

}  // namespace pystr_detail

// The token itself when it has no "_"; else a view of scratch holding the token without its
// separators; nullopt when a separator is not between two ASCII digits.
inline std::optional<std::string_view> normalize_underscores(std::string_view token,
                                                             std::string& scratch) {
  if (token.find('_') == std::string_view::npos) return token;
  return pystr_detail::remove_separators(token, scratch);
}

// Python's int() on ASCII digits: optional sign, at least one digit, "_" between digits.
inline IntResult py_int(std::string_view token) {
  constexpr IntResult invalid{IntResult::Status::invalid, 0};
  const char* p = token.data();
  const char* const end = p + token.size();
  const bool negative = pystr_detail::skip_sign(p, end);
  if (p == end) return invalid;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; p != end; ++p) {
    const char c = *p;
    if (!pystr_detail::is_digit(c)) {
      // Removing separators cannot make any other character acceptable.
      return c == '_' ? pystr_detail::py_int_separated(token) : invalid;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!overflow && magnitude > (limit - digit) / 10) overflow = true;
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) return {IntResult::Status::out_of_range, 0};
  // Modular conversion: 2^63 with a minus sign becomes INT64_MIN.
  const auto value = static_cast<std::int64_t>(negative ? std::uint64_t{0} - magnitude : magnitude);
  return {IntResult::Status::value, value};
}

namespace pystr_detail {

// The value of a plain decimal of at most 15 digits: its digits as one integer `mantissa` (below
// 10^15, so below 2^53 and exact as a double) and the number of them after the dot. Dividing by
// an exact power of ten is one correctly rounded operation, so this is the decimal's correctly
// rounded value; every reader of short decimals goes through here, so they agree to the bit.
inline double short_decimal(bool negative, std::uint64_t mantissa, std::size_t fraction_digits) {
  static constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double magnitude = static_cast<double>(mantissa) / exact_powers[fraction_digits];
  // The sign bit set without a branch (signs in a column are as good as random): the same bits
  // as -magnitude, since the magnitude is never negative.
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) | (std::uint64_t{negative} << 63));
}
inline constexpr std::size_t short_decimal_digits = 15;

}  // namespace pystr_detail

// py_float writing its value to out; false for an invalid token. Hot loops use this form.
inline bool py_float_to(std::string_view token, double& out) {
  using pystr_detail::is_digit;
  const char* p = token.data();
  const char* const end = p + token.size();
  const bool negative = pystr_detail::skip_sign(p, end);
  const char* const number = p;
  std::uint64_t mantissa = 0;
  std::size_t mantissa_digits = 0;
  std::size_t fraction_digits = 0;
  const char* run = p;
  for (; p != end && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  mantissa_digits += static_cast<std::size_t>(p - run);
  if (p != end && *p == '.') {
    run = ++p;
    for (; p != end && is_digit(*p); ++p) mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    fraction_digits = static_cast<std::size_t>(p - run);
    mantissa_digits += fraction_digits;
  }
  if (mantissa_digits == 0) {
    if (p == number && p != end) {
      const auto v = *p == '_' ? pystr_detail::py_float_separated(token)
                               : pystr_detail::py_float_special(
                                     std::string_view(p, static_cast<std::size_t>(end - p)), negative);
      if (v) out = *v;
      return v.has_value();
    }
    return false;
  }
  if (p == end && mantissa_digits <= pystr_detail::short_decimal_digits) {
    out = pystr_detail::short_decimal(negative, mantissa, fraction_digits);
    return true;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    run = p;
    while (p != end && is_digit(*p)) ++p;
    if (p == run) return p != end && *p == '_' && pystr_detail::separated_float_to(token, out);
  }
  if (p != end) return *p == '_' && pystr_detail::separated_float_to(token, out);
  const double magnitude = pystr_detail::decimal_to_double(
      std::string_view(number, static_cast<std::size_t>(end - number)));
  out = negative ? -magnitude : magnitude;
  return true;
}

// Python's float() without surrounding whitespace: a signed decimal with optional exponent,
// or inf / infinity / nan in any letter case; correctly rounded, overflow to a signed infinity.
inline std::optional<double> py_float(std::string_view token) {
  double value;
  if (!py_float_to(token, value)) return std::nullopt;
  return value;
}

// A measured quantity that may be written as an integer.
inline std::optional<double> py_number(std::string_view token) {
  const IntResult as_int = py_int(token);
  switch (as_int.status) {
    case IntResult::Status::value:
      return static_cast<double>(as_int.value);
    case IntResult::Status::out_of_range: {
      const std::optional<double> as_float = py_float(token);
      if (as_float && std::isfinite(*as_float)) return as_float;
      return std::nullopt;
    }
    case IntResult::Status::invalid:
      break;
  }
  return py_float(token);
}

// A count that may be written as a float: truncated toward zero, signed 32-bit range.
inline std::optional<std::int32_t> py_count(std::string_view token) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  const IntResult as_int = py_int(token);
  switch (as_int.status) {
    case IntResult::Status::value:
      if (as_int.value < lo || as_int.value > hi) return std::nullopt;
      return static_cast<std::int32_t>(as_int.value);
    case IntResult::Status::out_of_range:
      return std::nullopt;
    case IntResult::Status::invalid:
      break;
  }
  const std::optional<double> as_float = py_float(token);
  if (!as_float || !std::isfinite(*as_float)) return std::nullopt;
  const double truncated = std::trunc(*as_float);
  constexpr double two_63 = 9223372036854775808.0;
  if (std::fabs(truncated) > two_63) return std::nullopt;
  const std::int64_t wide = truncated >= two_63 ? std::numeric_limits<std::int64_t>::max()
                                                : static_cast<std::int64_t>(truncated);
  if (wide < lo || wide > hi) return std::nullopt;
  return static_cast<std::int32_t>(wide);
}

}  // namespace brindle
