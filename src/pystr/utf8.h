// Lossy UTF-8 decoding of a line: invalid byte sequences become U+FFFD, as Python's 'replace'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brindle {

namespace pystr_detail {

// Length of the leading run of bytes below 0x80, tested eight bytes at a time.
inline std::size_t ascii_prefix_length(std::string_view text) {
  constexpr std::uint64_t high_bits = 0x8080808080808080ull;
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    if ((word & high_bits) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

// Decoding of raw from position start, where its first non-ASCII byte lies.
std::string_view decode_utf8_from(std::string_view raw, std::size_t start, std::string& scratch);

}  // namespace pystr_detail

// True when every byte is below 0x80.
inline bool is_ascii(std::string_view text) {
  return pystr_detail::ascii_prefix_length(text) == text.size();
}

// raw itself when it is valid UTF-8; otherwise a view of scratch holding raw with each maximal
// ill-formed subsequence replaced by one U+FFFD.
inline std::string_view decode_utf8_lossy(std::string_view raw, std::string& scratch) {
  const std::size_t start = pystr_detail::ascii_prefix_length(raw);
  if (start == raw.size()) return raw;
  return pystr_detail::decode_utf8_from(raw, start, scratch);
}

}  // namespace brindle
