// Chunk indexing by line prefixes and field counts.
#include "index/chunk_index.h"

#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu_features.h"
#include "lines/file_handle.h"
#include "lines/line_reader.h"
#include "lines/markers.h"

namespace brindle::index {
namespace {

// Field separators of the indexer: tab, line feed, vertical tab, form feed, carriage return, space.
// The line feed being one lets field starts be counted across line ends and then split by line.

// Population count without the popcnt instruction, which baseline x86-64 lacks.
inline int count_bits(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

// Line feeds and separators of 64 bytes as bit masks (bit i for byte i).
struct Masks {
  std::uint64_t line_feed;
  std::uint64_t separator;
};

inline Masks classify(const char* p) {
#if defined(__SSE2__)
  Masks m{0, 0};
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i lf = _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'));
    const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(0x09));  // 0x09..0x0D -> 0..4
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
    m.line_feed |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(lf))) << (16 * k);
    m.separator |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(space, control))))
                   << (16 * k);
  }
  return m;
#else
  Masks m{0, 0};
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\n') m.line_feed |= std::uint64_t{1} << i;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) m.separator |= std::uint64_t{1} << i;
  }
  return m;
#endif
}

#if defined(__x86_64__)
// The same masks with 32-byte vectors, for processors that have AVX2 (chosen at run time).
// The same target as the block scanner it is called from, which lets both compilers inline it.
// A value the optimiser cannot look through. clang otherwise joins two 32-bit byte masks into
// one 64-lane boolean vector, which AVX2 has no register for: it was taken apart and rebuilt a
// byte at a time, three times slower than the loop it came from.
inline std::uint32_t opaque(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

__attribute__((target("avx2,popcnt"))) inline Masks classify_avx2(const char* p) {
  Masks m{0, 0};
  for (int k = 0; k < 2; ++k) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i lf = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'));
    const __m256i space = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(' '));
    const __m256i shifted = _mm256_sub_epi8(v, _mm256_set1_epi8(0x09));
    const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(shifted, _mm256_set1_epi8(4)), shifted);
    m.line_feed |= std::uint64_t{opaque(static_cast<std::uint32_t>(_mm256_movemask_epi8(lf)))} << (32 * k);
    m.separator |=
        std::uint64_t{opaque(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(space, control))))}
        << (32 * k);
  }
  return m;
}
#endif

enum class ListState { outside, expect_header, inside };

// The indexer's line machine. Lines arrive with their trailing carriage returns still attached:
// no marker holds one, so the prefix tests give the same answers, and a carriage return is a
// separator, so the field count is the same too.
class RangeScanner {
 public:
  RangeScanner(std::optional<std::int64_t> limit, ScanOutcome& out) : limit_(limit), out_(out) {}

  // Handles one line; false when the crystal limit stops the scan. Most lines are reflections
  // or lines outside a list that no marker could start: they are decided here, inline in the
  // block loop, and only the rest take the call.
  [[gnu::always_inline]] bool line(std::string_view text, std::uint64_t offset, int fields) {
    const char first = text.empty() ? '\0' : text[0];
    if (list_ == ListState::inside) {
      if (first != '-' && first != 'E') {
        if (in_chunk_ && fields >= 10) ++chunk_obs_;
        return true;
      }
    } else if (list_ == ListState::outside) {
      if (first != '-' && first != 'R') return true;
    }
    return other_line(text, offset, fields);
  }

  void finish() {
    if (in_chunk_) out_.open = OpenChunk{chunk_start_, chunk_crystals_, chunk_obs_};
  }

 private:
  [[gnu::noinline]] bool other_line(std::string_view text, std::uint64_t offset, int fields) {
    if (list_ == ListState::expect_header) {
      if (!is_boundary(text)) {
        list_ = ListState::inside;  // the column heading is never counted
        return true;
      }
      list_ = ListState::outside;
    } else if (list_ == ListState::inside) {
      const char first = text.empty() ? '\0' : text[0];
      if (first == 'E' && starts_with(text, reflections_end_marker)) {
        list_ = ListState::outside;
        return true;
      }
      if (first != '-' || !is_boundary(text)) {
        if (in_chunk_ && fields >= 10) ++chunk_obs_;
        return true;
      }
      list_ = ListState::outside;
    }

    // Outside a reflection list. Every marker starts with '-' or 'R'; most lines with neither.
    if (text.empty() || (text[0] != '-' && text[0] != 'R')) return true;
    if (starts_with(text, reflections_start_marker)) {
      list_ = ListState::expect_header;
    } else if (starts_with(text, begin_chunk_marker)) {
      const auto at = static_cast<std::int64_t>(offset);
      if (in_chunk_) {
        out_.rows.push_back({chunk_start_, at, chunk_crystals_, chunk_obs_});
        total_ += chunk_crystals_;
        if (limit_ && total_ >= *limit_) return false;
      }
      in_chunk_ = true;
      chunk_start_ = at;
      chunk_crystals_ = 0;
      chunk_obs_ = 0;
    } else if (starts_with(text, begin_crystal_marker)) {
      if (in_chunk_) ++chunk_crystals_;
    }
    return true;
  }

  std::optional<std::int64_t> limit_;
  ScanOutcome& out_;
  bool in_chunk_ = false;
  std::int64_t chunk_start_ = 0, chunk_crystals_ = 0, chunk_obs_ = 0, total_ = 0;
  ListState list_ = ListState::outside;
};

// Feeds the lines of a block (whole lines from a line start) to the scanner, 64 bytes at a time:
// one pass finds the line feeds and the field starts, and each line's fields are the field
// starts between its first byte and its line feed. Always inlined, so that each caller's target
// (AVX2 and popcnt, say) applies to the whole loop: clang keeps a template instantiation out of
// line, compiled for baseline x86-64, where count_bits stays a dozen instructions and the
// classifier a call per 64 bytes.
enum class BlockEnd { more, range_end, limit };

template <Masks (*Classify)(const char*)>
[[gnu::always_inline]] inline BlockEnd scan_block(std::string_view block, std::uint64_t offset, std::uint64_t end, RangeScanner& scanner) {
  const char* data = block.data();
  const std::size_t n = block.size();
  std::size_t line_start = 0;
  int fields = 0;
  bool in_field = false;  // the byte before the block is a line feed
  for (std::size_t base = 0; base < n; base += 64) {
    Masks m;
    if (base + 64 <= n) {
      m = Classify(data + base);
    } else {
      char tail[64];
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, data + base, n - base);
      m = Classify(tail);
    }
    const std::uint64_t inside = ~m.separator;
    std::uint64_t starts = inside & ~((inside << 1) | (in_field ? 1u : 0u));
    in_field = (inside >> 63) != 0;
    for (std::uint64_t lf = m.line_feed; lf != 0; lf &= lf - 1) {
      const int bit = __builtin_ctzll(lf);
      const std::uint64_t before = (std::uint64_t{1} << bit) - 1;
      fields += count_bits(starts & before);
      starts &= ~before;
      if (offset + line_start >= end) return BlockEnd::range_end;
      const std::size_t stop = base + static_cast<std::size_t>(bit);
      if (!scanner.line(std::string_view(data + line_start, stop - line_start), offset + line_start, fields))
        return BlockEnd::limit;
      line_start = stop + 1;
      fields = 0;
    }
    fields += count_bits(starts);
  }
  if (line_start < n) {  // the file's last line, without a line feed
    if (offset + line_start >= end) return BlockEnd::range_end;
    if (!scanner.line(std::string_view(data + line_start, n - line_start), offset + line_start, fields))
      return BlockEnd::limit;
  }
  return BlockEnd::more;
}

#if defined(__x86_64__)
__attribute__((target("avx2,popcnt"))) BlockEnd scan_block_avx2(std::string_view block, std::uint64_t offset,
                                                                 std::uint64_t end, RangeScanner& scanner) {
  return scan_block<classify_avx2>(block, offset, end, scanner);
}
#endif

BlockEnd scan_block_any(std::string_view block, std::uint64_t offset, std::uint64_t end, RangeScanner& scanner,
                        bool portable) {
#if defined(__x86_64__)
  static const bool avx2 = cpu_has_avx2();
  if (avx2 && !portable) return scan_block_avx2(block, offset, end, scanner);
#endif
  return scan_block<classify>(block, offset, end, scanner);
}

Result<ScanOutcome> range_scan_with(const std::string& path, std::uint64_t start, std::uint64_t end,
                                    std::optional<std::int64_t> limit, bool portable) {
  auto reader = LineReader::open(path, start, end);
  if (!reader) return fail(std::move(reader.error()));

  ScanOutcome out;
  RangeScanner scanner(limit, out);
  Line block;
  for (;;) {
    auto more = reader->next_block(block);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    const BlockEnd how = scan_block_any(block.bytes, block.offset, end, scanner, portable);
    if (how == BlockEnd::limit) return out;  // the chunk that begins on the stopping line is not part of it
    if (how == BlockEnd::range_end) break;
  }
  scanner.finish();
  return out;
}

}  // namespace

Result<ScanOutcome> range_scan(const std::string& path, std::uint64_t start, std::uint64_t end,
                               std::optional<std::int64_t> limit) {
  return range_scan_with(path, start, end, limit, false);
}

Result<ScanOutcome> detail::range_scan_portable(const std::string& path, std::uint64_t start, std::uint64_t end,
                                                std::optional<std::int64_t> limit) {
  return range_scan_with(path, start, end, limit, true);
}

Result<std::uint64_t> chunk_start_search(const std::string& path, std::uint64_t position, std::uint64_t end) {
  // The next chunk start is mostly a few kilobytes on: the search reads the least at a time, not
  // the megabytes a scan does (the probes run before the scans start).
  auto reader = LineReader::open(path, position, end, LineReader::min_buffer);
  if (!reader) return fail(std::move(reader.error()));
  Line line;
  if (position != 0) {
    auto more = reader->next_line(line);  // the rest of the line position falls in
    if (!more) return fail(std::move(more.error()));
    if (!*more) return end;
  }
  for (;;) {
    auto more = reader->next_line(line);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return end;
    if (starts_with(line.bytes, begin_chunk_marker)) return line.offset;
  }
}

Result<std::vector<ChunkRow>> index_file(const std::string& path, WorkerPool* pool,
                                         std::optional<std::int64_t> max_crystals) {
  auto size_or = file_size(path);
  if (!size_or) return fail(std::move(size_or.error()));
  const std::uint64_t size = *size_or;

  if (max_crystals || pool == nullptr || pool->size() < 2) {
    auto outcome = range_scan(path, 0, size, max_crystals);
    if (!outcome) return fail(std::move(outcome.error()));
    if (outcome->open)
      outcome->rows.push_back({outcome->open->start, static_cast<std::int64_t>(size), outcome->open->n_crystals,
                               outcome->open->n_obs_upper});
    return std::move(outcome->rows);
  }

  auto first = chunk_start_search(path, 0, size);
  if (!first) return fail(std::move(first.error()));
  if (*first >= size) return std::vector<ChunkRow>{};

  const std::uint64_t n = pool->size();
  std::vector<std::uint64_t> starts{*first};
  for (std::uint64_t i = 1; i < n; ++i) {
    // Probe i of n at first + i * (size - first) / n; the product is formed in 128 bits so it
    // cannot wrap for any file size.
    const auto span = static_cast<unsigned __int128>(size - *first);
    const std::uint64_t position = *first + static_cast<std::uint64_t>(span * i / n);
    auto s = chunk_start_search(path, position, size);
    if (!s) return fail(std::move(s.error()));
    if (*s < size && *s > starts.back()) starts.push_back(*s);
  }

  auto outcomes = ordered_map<ScanOutcome>(pool, starts.size(), [&](std::size_t k) {
    const std::uint64_t seg_end = k + 1 < starts.size() ? starts[k + 1] : size;
    return range_scan(path, starts[k], seg_end, std::nullopt);
  });
  if (!outcomes) return fail(std::move(outcomes.error()));

  std::vector<ChunkRow> rows;
  for (std::size_t k = 0; k < outcomes->size(); ++k) {
    auto& outcome = (*outcomes)[k];
    const std::uint64_t seg_end = k + 1 < starts.size() ? starts[k + 1] : size;
    rows.insert(rows.end(), outcome.rows.begin(), outcome.rows.end());
    if (outcome.open)
      rows.push_back({outcome.open->start, static_cast<std::int64_t>(seg_end), outcome.open->n_crystals,
                      outcome.open->n_obs_upper});
  }
  return rows;
}

}  // namespace brindle::index
