// The reflection row in the layout the files write ("%4d %4d %4d %10.2f %10.2f %10.2f %10.2f
// %6.1f %6.1f %s"): every field at its column, read with fixed offsets and word arithmetic.
//
// A row is taken only when each number stands right-aligned in its columns (blanks, an optional
// minus, digits, and for the decimals the dot and its digits at their places), the separators
// are blanks and the panel name is printable ASCII followed by nothing but blanks. Such a row's
// tokens are exactly its fields, so the general readers give the same values: each decimal has
// at most nine digits and goes through the same short_decimal. Any other line is left to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pystr/digit_words.h"
#include "pystr/plain_fields.h"
#include "pystr/py_number.h"

namespace brindle::parse {

namespace reflection_row_detail {

struct RowColumn {
  unsigned load;   // where the word (or half word) that ends with the field's whole part begins
  unsigned width;  // bytes of the whole part
  unsigned dot;    // position of the dot (0: an integer field)
  unsigned fraction;
};

inline constexpr std::array<RowColumn, 9> columns = {{
    {0, 4, 0, 0}, {5, 4, 0, 0}, {10, 4, 0, 0},                         // h k l
    {14, 7, 22, 2}, {25, 7, 33, 2}, {36, 7, 44, 2}, {47, 7, 55, 2},  // I sigma peak background
    {59, 4, 63, 1}, {66, 4, 70, 1},                                     // fs ss
}};
inline constexpr std::array<unsigned, 9> separators = {4, 9, 14, 25, 36, 47, 58, 65, 72};
inline constexpr std::size_t name_at = 73;

inline bool digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace reflection_row_detail

// The row's three indices, six values and panel name; false for a line not in the layout.
inline bool read_reflection_row(std::string_view line, PlainFields<3, 6>& out) {
  using namespace reflection_row_detail;
  if constexpr (!digit_words_available) return false;
  if (line.size() <= name_at) return false;
  const char* const p = line.data();
  bool ok = true;
  for (const unsigned at : separators) ok &= p[at] == ' ';
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const RowColumn& c = columns[i];
    const std::uint64_t word = c.width == 4 ? load_half_word(p + c.load) : load_word(p + c.load);
    const DigitField f = digit_field(word, c.width);
    ok &= f.ok;
    if (c.dot == 0) {
      out.ints[i] = f.negative ? -static_cast<std::int64_t>(f.value) : static_cast<std::int64_t>(f.value);
      continue;
    }
    std::uint64_t mantissa = f.value;
    ok &= p[c.dot] == '.';
    for (unsigned k = 1; k <= c.fraction; ++k) {
      ok &= digit(p[c.dot + k]);
      mantissa = mantissa * 10 + static_cast<unsigned>(p[c.dot + k] - '0');
    }
    out.decimals[i - 3] = pystr_detail::short_decimal(f.negative, mantissa, c.fraction);
  }
  if (!ok) return false;
  std::size_t end = name_at;
  while (end < line.size() && static_cast<unsigned char>(p[end] - 0x21) < 0x7f - 0x21) ++end;
  if (end == name_at) return false;
  out.name = line.substr(name_at, end - name_at);
  for (; end < line.size(); ++end)
    if (p[end] != ' ') return false;
  return true;
}

}  // namespace brindle::parse
