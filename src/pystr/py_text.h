// Whitespace stripping and token splitting with Python's str.isspace() character set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindle {

namespace pystr_detail {

// Bits 0x09-0x0D, 0x1C-0x1F and 0x20: the ASCII members of the whitespace set.
inline constexpr std::uint64_t ascii_space_mask =
    (std::uint64_t{0x1F} << 0x09) | (std::uint64_t{0x0F} << 0x1C) | (std::uint64_t{1} << 0x20);

inline constexpr bool is_ascii_space(unsigned char c) {
  return c <= 0x20 && ((ascii_space_mask >> c) & 1u) != 0;
}

// Length in bytes of the whitespace character that starts at p (0 when there is none).
// The text is valid UTF-8, so lead bytes C2, E1, E2 and E3 only ever start a sequence.
inline std::size_t space_at(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  const std::size_t left = static_cast<std::size_t>(end - p);
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return left >= 3 && p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (left < 3) return 0;
      if (p[1] == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned char d = p[2];
        return (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:  // U+3000
      return left >= 3 && p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length in bytes of the whitespace character that ends just before p (0 when there is none).
inline std::size_t space_before(const unsigned char* begin, const unsigned char* p) {
  const unsigned char c = p[-1];
  if (c < 0x80) return is_ascii_space(c) ? 1 : 0;
  const std::size_t left = static_cast<std::size_t>(p - begin);
  if (left >= 2 && p[-2] == 0xC2) return (c == 0x85 || c == 0xA0) ? 2 : 0;
  if (left >= 3) {
    const unsigned char lead = p[-3];
    if (lead >= 0xE1 && lead <= 0xE3) return space_at(p - 3, p) == 3 ? 3 : 0;
  }
  return 0;
}

}  // namespace pystr_detail

// The text without its leading and trailing whitespace; a view into the input.
inline std::string_view py_strip(std::string_view text) {
  using namespace pystr_detail;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  while (begin != end) {
    const std::size_t n = space_at(begin, end);
    if (n == 0) break;
    begin += n;
  }
  while (end != begin) {
    const std::size_t n = space_before(begin, end);
    if (n == 0) break;
    end -= n;
  }
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

#if defined(__SSE2__)
namespace pystr_detail {

// Bit i set where byte i of the 64 at p is ASCII whitespace (0x09-0x0D or 0x1C-0x20).
inline std::uint64_t ascii_space_bits(const char* p) {
  std::uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i low = _mm_sub_epi8(v, _mm_set1_epi8(0x09));
    const __m128i high = _mm_sub_epi8(v, _mm_set1_epi8(0x1C));
    const __m128i four = _mm_set1_epi8(4);
    const __m128i in_low = _mm_cmpeq_epi8(_mm_min_epu8(low, four), low);
    const __m128i in_high = _mm_cmpeq_epi8(_mm_min_epu8(high, four), high);
    const auto mask = static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_or_si128(in_low, in_high)));
    bits |= mask << (16 * k);
  }
  return bits;
}

}  // namespace pystr_detail
#endif

// Lazy split into maximal runs of non-whitespace characters, as Python's str.split().
// Each step skips whitespace, then scans only the token it yields. With ascii = true the
// caller promises every byte is below 0x80, and single bytes are tested.
class PySplit {
 public:
  PySplit(std::string_view text, bool ascii)
      : pos_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(pos_ + text.size()),
        ascii_(ascii) {}

  std::optional<std::string_view> next() {
    return ascii_ ? next_ascii() : next_utf8();
  }

  // Fills out with the next tokens; returns how many there were (at most out.size()). Hot loops
  // use this form: the tokens are stored in place rather than passed through an optional.
  std::size_t next_into(std::span<std::string_view> out) {
    std::size_t n = 0;
    while (n < out.size()) {
      const unsigned char* start = ascii_ ? skip_ascii_space() : skip_space();
      if (start == end_) break;
      if (ascii_) {
        while (pos_ != end_ && !pystr_detail::is_ascii_space(*pos_)) ++pos_;
      } else {
        while (pos_ != end_ && pystr_detail::space_at(pos_, end_) == 0) ++pos_;
      }
      out[n++] = view(start);
    }
    return n;
  }

 private:
  const unsigned char* skip_ascii_space() {
    while (pos_ != end_ && pystr_detail::is_ascii_space(*pos_)) ++pos_;
    return pos_;
  }
  const unsigned char* skip_space() {
    while (pos_ != end_) {
      const std::size_t n = pystr_detail::space_at(pos_, end_);
      if (n == 0) break;
      pos_ += n;
    }
    return pos_;
  }

  std::optional<std::string_view> next_ascii() {
    using pystr_detail::is_ascii_space;
    skip_ascii_space();
    if (pos_ == end_) return std::nullopt;
    const unsigned char* start = pos_;
    while (pos_ != end_ && !is_ascii_space(*pos_)) ++pos_;
    return view(start);
  }

  std::optional<std::string_view> next_utf8() {
    using pystr_detail::space_at;
    skip_space();
    if (pos_ == end_) return std::nullopt;
    const unsigned char* start = pos_;
    // Byte steps are safe: continuation bytes never start a whitespace character.
    while (pos_ != end_ && space_at(pos_, end_) == 0) ++pos_;
    return view(start);
  }

  std::string_view view(const unsigned char* start) const {
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(pos_ - start)};
  }

  const unsigned char* pos_;
  const unsigned char* end_;
  bool ascii_;
};

// The first tokens of an ASCII text, as py_split gives them, into out; returns how many (at
// most out.size()). Whitespace is classified 64 bytes at a time, for the reflection table's
// long padded lines.
inline std::size_t split_ascii_into(std::string_view text, std::span<std::string_view> out) {
#if defined(__SSE2__)
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t open_at = 0;
  bool open = false;
  for (std::size_t base = 0; base < n && count < out.size(); base += 64) {
    std::uint64_t space;
    if (base + 64 <= n) {
      space = pystr_detail::ascii_space_bits(data + base);
    } else {
      char tail[64];
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, data + base, n - base);
      space = pystr_detail::ascii_space_bits(tail);
    }
    const std::uint64_t inside = ~space;
    // Bits where the state flips: a token starts, or whitespace starts after a token.
    std::uint64_t flips = inside ^ ((inside << 1) | (open ? 1u : 0u));
    while (flips != 0) {
      const std::size_t at = base + static_cast<std::size_t>(__builtin_ctzll(flips));
      flips &= flips - 1;
      if (!open) {
        open_at = at;
        open = true;
      } else {
        out[count++] = text.substr(open_at, at - open_at);
        open = false;
        if (count == out.size()) return count;
      }
    }
  }
  if (open && count < out.size()) out[count++] = text.substr(open_at);
  return count;
#else
  return PySplit(text, true).next_into(out);
#endif
}

}  // namespace brindle
