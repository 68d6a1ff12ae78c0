// Rows in the fixed columns the files write: reflection rows ("%4d %4d %4d %10.2f %10.2f %10.2f
// %10.2f %6.1f %6.1f %s") and peak rows ("%7.2f %7.2f %10.2f  %10.2f   %s", two blanks before
// the intensity in every file of the corpus). Every field is at
// its column; a row is checked at once through bit masks of the bytes before its name and read
// with fixed offsets and word arithmetic.
//
// A row is taken only when each number stands right-aligned in its columns (blanks, an optional
// minus, digits, and for the decimals the dot and its digits at their places), every other byte
// before the name is a blank, and the name is printable ASCII followed by nothing but blanks.
// Such a row's tokens are exactly its fields, so the general readers give the same values: each
// decimal has at most ten digits and goes through the same short_decimal. Any other line is left
// to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pystr/digit_words.h"
#include "pystr/plain_fields.h"
#include "pystr/py_number.h"

namespace brindle::parse {

namespace fixed_rows_detail {

using Bits = unsigned __int128;  // bit i: byte i of the line

struct RowColumn {
  unsigned start;     // first byte of the field
  unsigned width;     // bytes of its whole part (up to the dot, or the field): 4, or 5 to 8
  unsigned fraction;  // digits after the dot (0: an integer field)
};

constexpr Bits bit(unsigned i) { return Bits{1} << i; }
constexpr Bits run(unsigned start, unsigned n) { return (bit(start + n) - 1) ^ (bit(start) - 1); }

// A layout: its columns (the integer fields first) and where the name begins.
template <std::size_t N, std::size_t NameAt>
struct RowLayout {
  std::array<RowColumn, N> columns;
  static constexpr std::size_t name_at = NameAt;
  static constexpr std::size_t size = N;
};

inline constexpr RowLayout<9, 73> reflection_layout{{{
    {0, 4, 0}, {5, 4, 0}, {10, 4, 0},                // h k l
    {15, 7, 2}, {26, 7, 2}, {37, 7, 2}, {48, 7, 2},  // I sigma peak background
    {59, 4, 1}, {66, 4, 1},                          // fs ss
}}};
inline constexpr RowLayout<4, 41> peak_layout{{{
    {0, 4, 2}, {8, 4, 2}, {16, 7, 2}, {28, 7, 2},  // fs ss (1/d) intensity
}}};

// What the bytes before the name must be.
struct Expected {
  Bits blanks = 0, dots = 0, fractions = 0, wholes = 0, whole_ends = 0, numbers = 0;
};

template <class Layout>
constexpr Expected expected_of(const Layout& layout) {
  Expected e;
  e.numbers = bit(Layout::name_at) - 1;
  Bits fields = 0;
  for (const RowColumn& c : layout.columns) {
    const unsigned length = c.width + (c.fraction ? 1 + c.fraction : 0);
    fields |= run(c.start, length);
    e.wholes |= run(c.start, c.width);
    e.whole_ends |= bit(c.start + c.width - 1);
    if (c.fraction) {
      e.dots |= bit(c.start + c.width);
      e.fractions |= run(c.start + c.width + 1, c.fraction);
    }
  }
  e.blanks = e.numbers & ~fields;
  return e;
}
static_assert(expected_of(reflection_layout).blanks ==
              (bit(4) | bit(9) | bit(14) | bit(25) | bit(36) | bit(47) | bit(58) | bit(65) | bit(72)));
static_assert(expected_of(peak_layout).blanks ==
              (bit(7) | bit(15) | bit(26) | bit(27) | bit(38) | bit(39) | bit(40)));

struct ByteClasses {
  Bits blank = 0, digit = 0, minus = 0, dot = 0;
};

#if defined(__SSE2__)
// The classes of the sixteen bytes at `at`, from bit Drop of each mask on, placed at bit Shift.
template <unsigned Shift, unsigned Drop = 0>
[[gnu::always_inline]] inline void classify16(const char* at, ByteClasses& out) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(9)), shifted);
  const auto put = [&](Bits& to, __m128i m) {
    to |= Bits{static_cast<unsigned>(_mm_movemask_epi8(m)) >> Drop} << Shift;
  };
  put(out.blank, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
  put(out.digit, digit);
  put(out.minus, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
  put(out.dot, _mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
}

template <std::size_t NameAt, std::size_t... Block>
[[gnu::always_inline]] inline void classify_blocks(const char* p, ByteClasses& c, std::index_sequence<Block...>) {
  (classify16<16 * Block>(p + 16 * Block, c), ...);
  constexpr unsigned whole = 16 * sizeof...(Block);
  // The last bytes, loaded so that the sixteen end at the name: only the new ones count.
  if constexpr (whole < NameAt) classify16<whole, whole - (NameAt - 16)>(p + NameAt - 16, c);
}
#endif

// The classes of the bytes before the name (the caller has at least NameAt + 1 bytes).
template <std::size_t NameAt>
[[gnu::always_inline]] inline ByteClasses classify(const char* p) {
  static_assert(NameAt >= 16 && NameAt <= 128);
  ByteClasses c;
#if defined(__SSE2__)
  classify_blocks<NameAt>(p, c, std::make_index_sequence<NameAt / 16>());
#else
  for (unsigned i = 0; i < NameAt; ++i) {
    const char b = p[i];
    c.blank |= Bits{b == ' '} << i;
    c.digit |= Bits{static_cast<unsigned char>(b - '0') < 10} << i;
    c.minus |= Bits{b == '-'} << i;
    c.dot |= Bits{b == '.'} << i;
  }
#endif
  return c;
}

// The layout's bytes: blanks outside the fields, dots and their digits at their places, and in
// each whole part blanks, then at most one minus, then digits to its end.
[[gnu::always_inline]] inline bool in_layout(const ByteClasses& c, const Expected& e) {
  const Bits next_digit = c.digit >> 1;  // bit i: byte i + 1 is a digit
  return ((c.blank & e.blanks) == e.blanks) & ((c.dot & e.numbers) == e.dots) &
         ((c.digit & e.fractions) == e.fractions) & ((c.digit & e.whole_ends) == e.whole_ends) &
         ((e.wholes & ~(c.digit | c.blank | c.minus)) == 0) &
         ((c.digit & ~next_digit & e.wholes & ~e.whole_ends) == 0) & ((c.minus & e.wholes & ~next_digit) == 0);
}

// The digits of a whole part that in_layout accepted, from the word that ends with it: blanks
// and the minus (which have bit 4 set once '0' is taken away, where digits do not) become zeros.
[[gnu::always_inline]] inline std::uint64_t whole_value(std::uint64_t word) {
  std::uint64_t t = word ^ (0x30 * digit_words_detail::ones);
  t &= ~(((t >> 4) & digit_words_detail::ones) * 0xff);
  return eight_digits(t);
}

// Column I of a row that in_layout accepted, into `out`.
template <const auto& Layout, std::size_t I, std::size_t Ints, std::size_t Decimals>
[[gnu::always_inline]] inline void read_column(const char* p, const ByteClasses& classes, PlainFields<Ints, Decimals>& out) {
  constexpr RowColumn c = Layout.columns[I];
  constexpr unsigned end = c.start + c.width;
  static_assert(c.width == 4 || (c.width > 4 && c.width <= 8 && end >= 8));
  const std::uint64_t word = c.width == 4 ? load_half_word(p + c.start) : load_word(p + end - 8);
  const std::uint64_t whole = whole_value(word);
  const bool negative = (classes.minus & run(c.start, c.width)) != 0;
  if constexpr (I < Ints) {
    static_assert(c.fraction == 0);
    const auto minus = static_cast<std::int64_t>(negative);  // 0 or 1: -v is (v ^ -1) + 1, without a branch
    out.ints[I] = (static_cast<std::int64_t>(whole) ^ -minus) + minus;
  } else {
    static_assert(c.fraction > 0);
    std::uint64_t mantissa = whole;
    for (unsigned k = 1; k <= c.fraction; ++k) mantissa = mantissa * 10 + static_cast<unsigned>(p[end + k] - '0');
    out.decimals[I - Ints] = pystr_detail::short_decimal(negative, mantissa, c.fraction);
  }
}

template <const auto& Layout, std::size_t Ints, std::size_t Decimals, std::size_t... I>
[[gnu::always_inline]] inline void read_columns(const char* p, const ByteClasses& classes, PlainFields<Ints, Decimals>& out,
                         std::index_sequence<I...>) {
  (read_column<Layout, I>(p, classes, out), ...);
}

// Whether each byte of the top n (1 to 8) bytes of the word is printable ASCII, not a blank.
[[gnu::always_inline]] inline bool printable_top(std::uint64_t word, std::size_t n) {
  using digit_words_detail::ones;
  constexpr std::uint64_t highs = 0x80 * ones, lows = 0x7f * ones;
  const std::uint64_t low7 = word & lows;  // adding to these does not carry between bytes
  const std::uint64_t above_blank = (low7 + 0x5f * ones) & highs;  // low 7 bits from 0x21 on
  const std::uint64_t delete_char = (low7 + ones) & highs;         // low 7 bits 0x7f
  const std::uint64_t good = above_blank & ~delete_char & ~(word & highs);
  const std::uint64_t top = highs << (8 * (8 - n));
  return (good & top) == top;
}

// The name from name_at: printable ASCII, then nothing but blanks.
inline bool read_name(std::string_view line, std::size_t name_at, std::string_view& name) {
  const std::size_t n = line.size() - name_at;
  // The common case: a name of at most eight bytes that ends the line, checked as one word.
  if (n <= 8 && printable_top(load_word(line.data() + line.size() - 8), n)) {
    name = line.substr(name_at);
    return true;
  }
  std::size_t end = name_at;
  while (end < line.size() && static_cast<unsigned char>(line[end] - 0x21) < 0x7f - 0x21) ++end;
  if (end == name_at) return false;
  name = line.substr(name_at, end - name_at);
  for (; end < line.size(); ++end)
    if (line[end] != ' ') return false;
  return true;
}

// A row in the layout: its fields into `out`, or false. It and its helpers are always inlined:
// clang kept these template instantiations out of line, and with the panel lookup called too a
// parse on one thread took 9 % longer than with everything in the row's reader.
template <const auto& Layout, std::size_t Ints, std::size_t Decimals>
[[gnu::always_inline]] inline bool read_row(std::string_view line, PlainFields<Ints, Decimals>& out) {
  constexpr std::size_t name_at = std::remove_cvref_t<decltype(Layout)>::name_at;
  static_assert(Ints + Decimals == Layout.columns.size());
  static constexpr Expected expected = expected_of(Layout);
  if constexpr (!digit_words_available) return false;
  if (line.size() <= name_at || line.size() < 8) return false;
  const char* const p = line.data();
  const ByteClasses classes = classify<name_at>(p);
  if (!in_layout(classes, expected)) return false;
  read_columns<Layout>(p, classes, out, std::make_index_sequence<Ints + Decimals>());
  return read_name(line, name_at, out.name);
}

}  // namespace fixed_rows_detail

// Where a reflection row's name begins: a row it takes has at least one byte more. Every byte
// of a row it takes is a blank, a digit, a minus, a dot or printable ASCII (never a line feed
// or a carriage return).
inline constexpr std::size_t reflection_row_name_at = fixed_rows_detail::reflection_layout.name_at;

// A reflection row's three indices, six values and panel name; false for a line not in the layout.
inline bool read_reflection_row(std::string_view line, PlainFields<3, 6>& out) {
  return fixed_rows_detail::read_row<fixed_rows_detail::reflection_layout>(line, out);
}

// A peak row's four values (fs, ss, 1/d, intensity) and panel name; false for a line not in the
// layout.
inline bool read_peak_row(std::string_view line, PlainFields<0, 4>& out) {
  return fixed_rows_detail::read_row<fixed_rows_detail::peak_layout>(line, out);
}

}  // namespace brindle::parse
