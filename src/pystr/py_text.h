// Whitespace stripping and token splitting with Python's str.isspace() character set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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

 private:
  std::optional<std::string_view> next_ascii() {
    using pystr_detail::is_ascii_space;
    while (pos_ != end_ && is_ascii_space(*pos_)) ++pos_;
    if (pos_ == end_) return std::nullopt;
    const unsigned char* start = pos_;
    while (pos_ != end_ && !is_ascii_space(*pos_)) ++pos_;
    return view(start);
  }

  std::optional<std::string_view> next_utf8() {
    using pystr_detail::space_at;
    while (pos_ != end_) {
      const std::size_t n = space_at(pos_, end_);
      if (n == 0) break;
      pos_ += n;
    }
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

}  // namespace brindle
