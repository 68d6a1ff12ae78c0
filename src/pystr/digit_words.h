// Up to eight ASCII digits read as one word: their value without a loop over the bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace brindle {

inline constexpr bool digit_words_available = std::endian::native == std::endian::little;

namespace digit_words_detail {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;

}  // namespace digit_words_detail

// The number whose digits are the eight bytes of `digits` (each 0 to 9, the most significant in
// the lowest byte, as eight digits stand in memory less '0'): pairs, then fours, then the eight
// combined by multiplications.
inline std::uint64_t eight_digits(std::uint64_t digits) {
  std::uint64_t x = digits * 10 + (digits >> 8);  // each pair's value in its lower byte
  x = (((x & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
       (((x >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
      32;
  return x;
}

// Eight bytes of memory as one word (lowest address in the lowest byte on this machine).
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Four bytes as the top half of a word, below them zeros.
inline std::uint64_t load_half_word(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return std::uint64_t{w} << 32;
}

}  // namespace brindle
