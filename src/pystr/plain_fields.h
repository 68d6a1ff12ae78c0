// A one-pass reader of the common numeric line: space-separated short integers and decimals and
// a final name, as the files write them ("  -3   12    5    1234.56 ..." and "... q0a1").
//
// It accepts only lines on which the general readers (PySplit or split_ascii_into, py_int,
// py_float_to) would give the same fields with the same values: fields separated by spaces and
// nothing else; integers of an optional sign and 1 to 18 ASCII digits; decimals of an optional
// sign, ASCII digits and at most one dot, with 1 to 15 digits in all, converted by the same
// short_decimal; a name of printable ASCII; exactly the expected fields. Any other line (a tab,
// an underscore, an exponent, inf or nan, a longer number, a byte outside ASCII, a missing or
// extra field) is refused as a whole, and the caller reads it with the general readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "pystr/py_number.h"

namespace brindle {

// Left uninitialized: the readers fill every field of a line they take, and a line they refuse
// leaves nothing to read (zeroing them per line cost more than reading some lines).
template <std::size_t Ints, std::size_t Decimals>
struct PlainFields {
  std::array<std::int64_t, Ints> ints;
  std::array<double, Decimals> decimals;
  std::string_view name;
};

namespace plain_detail {

inline constexpr std::size_t max_int_digits = 18;  // below 2^63 with any digits

inline void skip_spaces(const char*& p, const char* end) {
  while (p != end && *p == ' ') ++p;
}

// [sign] digits, ending at a space or the end of the line.
inline bool int_field(const char*& p, const char* end, std::int64_t& out) {
  if (p == end) return false;
  const bool negative = *p == '-';
  if (negative || *p == '+') ++p;
  const char* const digits = p;
  std::uint64_t magnitude = 0;
  while (p != end && pystr_detail::is_digit(*p)) magnitude = magnitude * 10 + static_cast<unsigned>(*p++ - '0');
  const auto count = static_cast<std::size_t>(p - digits);
  if (count == 0 || count > max_int_digits || (p != end && *p != ' ')) return false;
  const auto value = static_cast<std::int64_t>(magnitude);
  out = negative ? -value : value;
  return true;
}

// [sign] digits [. digits] with 1 to 15 digits, ending at a space or the end of the line.
inline bool decimal_field(const char*& p, const char* end, double& out) {
  if (p == end) return false;
  const bool negative = *p == '-';
  if (negative || *p == '+') ++p;
  std::uint64_t mantissa = 0;  // wraps for very long digit runs, which are refused below
  const char* run = p;
  while (p != end && pystr_detail::is_digit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
  std::size_t count = static_cast<std::size_t>(p - run), fraction = 0;
  if (p != end && *p == '.') {
    run = ++p;
    while (p != end && pystr_detail::is_digit(*p)) mantissa = mantissa * 10 + static_cast<unsigned>(*p++ - '0');
    fraction = static_cast<std::size_t>(p - run);
    count += fraction;
  }
  if (count == 0 || count > pystr_detail::short_decimal_digits || (p != end && *p != ' ')) return false;
  out = pystr_detail::short_decimal(negative, mantissa, fraction);
  return true;
}

// Printable ASCII up to a space or the end of the line.
inline bool name_field(const char*& p, const char* end, std::string_view& out) {
  const char* const start = p;
  while (p != end && static_cast<unsigned char>(*p - 0x21) < 0x7f - 0x21) ++p;
  if (p == start || (p != end && *p != ' ')) return false;
  out = std::string_view(start, static_cast<std::size_t>(p - start));
  return true;
}

}  // namespace plain_detail

// The line's Ints integers, then its Decimals decimals, then (with a name) one name, and
// nothing else but spaces; false, with `out` unspecified, for a line that is not plain.
template <bool Name, std::size_t Ints, std::size_t Decimals>
inline bool read_plain_fields(std::string_view line, PlainFields<Ints, Decimals>& out) {
  using namespace plain_detail;
  const char* p = line.data();
  const char* const end = p + line.size();
  for (std::size_t i = 0; i < Ints; ++i) {
    skip_spaces(p, end);
    if (!int_field(p, end, out.ints[i])) return false;
  }
  for (std::size_t i = 0; i < Decimals; ++i) {
    skip_spaces(p, end);
    if (!decimal_field(p, end, out.decimals[i])) return false;
  }
  if constexpr (Name) {
    skip_spaces(p, end);
    if (!name_field(p, end, out.name)) return false;
  }
  skip_spaces(p, end);
  return p == end;
}

}  // namespace brindle
