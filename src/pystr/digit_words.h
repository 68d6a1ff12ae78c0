// Right-aligned number fields read eight bytes at a time: a field of at most eight bytes that
// holds blanks, then an optional minus sign, then at least one ASCII digit, its value found
// without a loop over its bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace brindle {

inline constexpr bool digit_words_available = std::endian::native == std::endian::little;

namespace digit_words_detail {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

// The high bit of each byte of x that is zero.
inline std::uint64_t zero_bytes(std::uint64_t x) { return ~(((x & ~highs) + ~highs) | x) & highs; }

}  // namespace digit_words_detail

struct DigitField {
  bool ok;  // false: the bytes are not blanks, a minus and digits in that order
  bool negative;
  std::uint64_t value;
};

// The field in the top `width` bytes (1 to 8) of `word`, which holds eight bytes as they stand
// in memory (the lowest byte first; the bytes below the field are not looked at).
inline DigitField digit_field(std::uint64_t word, unsigned width) {
  using namespace digit_words_detail;
  const std::uint64_t field = ~0ull << (8 * (8 - width));
  const std::uint64_t t = word ^ (0x30 * ones);  // digits become 0 to 9
  // Bytes that are not digits: 10 or more, or with the high bit set.
  const std::uint64_t other = (t | ((t & ~highs) + (0x76 * ones))) & highs;
  const std::uint64_t blank = zero_bytes(t ^ (0x10 * ones));  // ' ' ^ '0'
  const std::uint64_t minus = zero_bytes(t ^ (0x1d * ones)) & field;  // '-' ^ '0'
  // Blanks and a minus first, then digits to the end: the bytes that are not digits, with the
  // bytes below the field, are the lowest ones, and the top byte is a digit.
  const std::uint64_t lead = ((other >> 7) * 0xff) | ~field;
  const std::uint64_t last_lead = (lead ^ (lead >> 8)) & highs & field;  // the byte before the digits
  const bool ok = (other & field & ~blank & ~minus) == 0 && (lead & (lead + 1)) == 0 && (lead >> 56) == 0 &&
                  (minus & ~last_lead) == 0;
  // The digits with zeros before them, combined in pairs, fours and eights.
  std::uint64_t x = t & ~lead;
  x = x * 10 + (x >> 8);
  x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return {ok, minus != 0, x};
}

// Eight bytes of memory as one word (lowest address in the lowest byte on this machine).
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Four bytes as the top half of a word.
inline std::uint64_t load_half_word(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return std::uint64_t{w} << 32;
}

}  // namespace brindle
