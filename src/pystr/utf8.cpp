// Validation of UTF-8 sequences and replacement of ill-formed ones by U+FFFD.
#include "pystr/utf8.h"

namespace brindle::pystr_detail {

namespace {

struct Sequence {
  std::size_t length;  // bytes of the well-formed sequence, or of the maximal subpart to replace
  bool valid;
};

// The sequence at p, by the table of well-formed byte sequences: the second byte's range
// depends on the lead byte (excluding overlongs, surrogates and code points above U+10FFFF),
// later bytes are 80..BF. An invalid lead byte is replaced alone; otherwise the longest valid
// prefix of a sequence is replaced as one unit.
Sequence sequence_at(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  if (lead < 0x80) return {1, true};
  std::size_t length;
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_lo = 0xA0;
    if (lead == 0xED) second_hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_lo = 0x90;
    if (lead == 0xF4) second_hi = 0x8F;
  } else {
    return {1, false};
  }
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (left < 2 || p[1] < second_lo || p[1] > second_hi) return {1, false};
  for (std::size_t k = 2; k < length; ++k) {
    if (k >= left || p[k] < 0x80 || p[k] > 0xBF) return {k, false};
  }
  return {length, true};
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";

}  // namespace

std::string_view decode_utf8_from(std::string_view raw, std::size_t start, std::string& scratch) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* const end = begin + raw.size();
  const unsigned char* p = begin + start;

  // Validate until the first ill-formed sequence; valid text is returned without a copy.
  Sequence seq{0, true};
  while (p != end) {
    seq = sequence_at(p, end);
    if (!seq.valid) break;
    p += seq.length;
    p += ascii_prefix_length(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
  }
  if (p == end) return raw;

  scratch.clear();
  scratch.append(raw.data(), static_cast<std::size_t>(p - begin));
  while (p != end) {
    const std::size_t ascii = ascii_prefix_length(
        std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
    scratch.append(reinterpret_cast<const char*>(p), ascii);
    p += ascii;
    if (p == end) break;
    seq = sequence_at(p, end);
    if (seq.valid) {
      scratch.append(reinterpret_cast<const char*>(p), seq.length);
    } else {
      scratch.append(replacement);
    }
    p += seq.length;
  }
  return scratch;
}

}  // namespace brindle::pystr_detail
