// The stream file's fixed-notation numbers: exact digits, ties to even, padded, never cut.
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brindle::write {

// Whether a non-negative value gets a "+" (the axis lines) or no sign at all.
enum class Sign { minus_only, always };

// Characters put_fixed writes for any double with `precision` decimals, padding aside:
// a sign, up to 309 integer digits, the point and the decimals.
constexpr std::size_t fixed_max_chars(int precision) {
  return 1 + 309 + 1 + static_cast<std::size_t>(precision);
}

// The same bound for a single-precision value (at most 39 integer digits).
constexpr std::size_t float_fixed_max_chars(int precision) {
  return 1 + 39 + 1 + static_cast<std::size_t>(precision);
}

// Characters put_int writes for any 64-bit integer, padding aside.
inline constexpr std::size_t int_max_chars = 20;

// Writes `value` in fixed notation with `precision` decimals, right-aligned in `width`
// characters, and returns the end. The digits are the exact binary value rounded to
// `precision` places, ties to even; "-" marks every value with its sign bit set (negative
// zero too), NaN prints "nan" ("+nan" with Sign::always), infinities "inf"/"-inf"/"+inf".
// `out` must have room for max(width, fixed_max_chars(precision)) characters.
char* put_fixed(char* out, double value, int width, int precision, Sign sign = Sign::minus_only);

namespace detail {

inline constexpr std::uint64_t pow10_table[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
inline constexpr std::uint64_t pow5_table[] = {1, 5, 25, 125, 625, 3125, 15625, 78125};

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v (at least one) backwards, ending just before `end`; returns
// the first digit's position.
[[gnu::always_inline]] inline char* put_digits_before(char* end, std::uint64_t v) {
  char* p = end;
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, digit_pairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// Copies the text [first, last) right-aligned into `width` characters at `out`.
inline char* put_padded(char* out, const char* first, const char* last, int width) {
  const auto len = static_cast<int>(last - first);
  for (int i = len; i < width; ++i) *out++ = ' ';
  std::memcpy(out, first, static_cast<std::size_t>(len));
  return out + len;
}

}  // namespace detail

// Writes `value` in decimal, right-aligned in `width` characters; returns the end.
inline char* put_int(char* out, std::int64_t value, int width = 0) {
  char digits[int_max_chars + 1];
  const auto r = std::to_chars(digits, digits + sizeof digits, value);
  return detail::put_padded(out, digits, r.ptr, width);
}

// put_int for a 16-bit value, fast for fields of at most 8 characters (the Miller indices).
// `out` needs max(width, 8) characters of room; bytes after the returned end within them may
// be overwritten.
[[gnu::always_inline]] inline char* put_short(char* out, std::int16_t value, int width) {
  if (width > 8) return put_int(out, value, width);
  char text[16];
  char* const end = text + 8;
  std::memset(text, ' ', 8);
  char* p = end;
  p = detail::put_digits_before(p, static_cast<std::uint32_t>(value < 0 ? -value : value));
  if (value < 0) *--p = '-';
  const auto len = static_cast<int>(end - p);
  const int field = width > len ? width : len;
  std::memcpy(out, end - field, 8);
  return out + field;
}

// put_fixed for a single-precision value, the text of put_fixed on the value widened to
// double. Finite values below 2^(46 - Precision) take an exact integer path (the float's
// 24-bit significand times 5^Precision fits in 41 bits, shifted left at most 22 places); the
// rest, NaN and infinities go to the general routine. `out` needs max(width,
// float_fixed_max_chars(Precision)) characters, and the bytes after the returned end within
// that room may be overwritten. Always inlined: the reflection rows call it six times each, and
// clang kept it out of line, a call for each value of a row.
template <int Precision>
[[gnu::always_inline]] inline char* put_fixed(char* out, float value, int width, Sign sign = Sign::minus_only) {
  static_assert(Precision >= 1 && Precision <= 7);
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const bool negative = (bits >> 31) != 0;
  const auto biased = static_cast<int>((bits >> 23) & 0xFF);
  std::uint64_t significand = bits & 0x7FFFFF;
  int exponent;  // |value| = significand * 2^exponent
  if (biased == 0xFF) return put_fixed(out, static_cast<double>(value), width, Precision, sign);
  if (biased == 0) {
    exponent = -149;
  } else {
    significand |= 0x800000;
    exponent = biased - 150;
  }
  // |value| * 10^Precision = significand * 5^Precision * 2^shift, shift = exponent + Precision.
  const std::uint64_t scaled = significand * detail::pow5_table[Precision];
  const int shift = exponent + Precision;
  std::uint64_t units;  // |value| * 10^Precision rounded to an integer, ties to even
  if (shift >= 0) {
    if (shift > 22) return put_fixed(out, static_cast<double>(value), width, Precision, sign);
    units = scaled << shift;
  } else if (shift <= -42) {
    units = 0;  // scaled < 2^41 <= half a unit
  } else {
    const int drop = -shift;
    units = scaled >> drop;
    const std::uint64_t rest = scaled & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    // Branch-free: the comparison outcomes are unpredictable on real data.
    units += static_cast<std::uint64_t>(rest > half) |
             (static_cast<std::uint64_t>(rest == half) & units);
  }

  // Build the text backwards in a scratch area: decimals, point, integer digits, sign.
  // The scratch area keeps 16 spaces before its end and 16 spare bytes after it, so a field
  // of up to 16 characters leaves as one fixed-size copy.
  char text[48];
  char* const end = text + 32;
  std::memset(end - 16, ' ', 16);
  char* p = end;
  auto fraction = static_cast<std::uint32_t>(units % detail::pow10_table[Precision]);
  int left = Precision;
  for (; left >= 2; left -= 2) {
    p -= 2;
    std::memcpy(p, detail::digit_pairs + 2 * (fraction % 100), 2);
    fraction /= 100;
  }
  if (left == 1) *--p = static_cast<char>('0' + fraction);
  *--p = '.';
  p = detail::put_digits_before(p, units / detail::pow10_table[Precision]);
  if (negative)
    *--p = '-';
  else if (sign == Sign::always)
    *--p = '+';
  const auto len = static_cast<int>(end - p);
  const int field = width > len ? width : len;
  if (field > 16) return detail::put_padded(out, p, end, width);
  std::memcpy(out, end - field, 16);  // the bytes past the field are scratch, left unused
  return out + field;
}

}  // namespace brindle::write
