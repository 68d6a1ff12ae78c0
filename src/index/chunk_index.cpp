// Chunk indexing by line prefixes and field counts.
#include "index/chunk_index.h"

#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lines/file_handle.h"
#include "lines/line_reader.h"

namespace brindle::index {
namespace {

constexpr std::string_view begin_chunk = "----- Begin chunk -----";
constexpr std::string_view end_chunk = "----- End chunk -----";
constexpr std::string_view begin_crystal = "--- Begin crystal";
constexpr std::string_view reflections_start = "Reflections measured after indexing";
constexpr std::string_view reflections_end = "End of reflections";

inline bool starts_with(std::string_view line, std::string_view marker) {
  return line.size() >= marker.size() && std::memcmp(line.data(), marker.data(), marker.size()) == 0;
}

inline bool is_boundary(std::string_view line) {
  return starts_with(line, begin_chunk) || starts_with(line, end_chunk);
}

// Field separators of the indexer: tab, line feed, vertical tab, form feed, carriage return, space.
constexpr bool is_separator(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

#if defined(__SSE2__)
// 0xFF in each byte of the 16 at p that is a separator.
inline __m128i separators(__m128i v) {
  const __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(0x09));  // 0x09..0x0D -> 0..4
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(4)), shifted);
  return _mm_or_si128(space, control);
}
#endif

// True when the line has at least ten fields. Reflection lines are the bulk of a file, so field
// starts (a non-separator after a separator or the line start) are counted 16 bytes at a time,
// branch-free, in byte lanes.
inline bool has_ten_fields(std::string_view line) {
  std::size_t i = 0;
  int fields = 0;
  bool in_field = false;
#if defined(__SSE2__)
  if (line.size() >= 16) {
    __m128i prev_sep = _mm_set1_epi8(-1);  // the line start counts as a separator
    __m128i counts = _mm_setzero_si128();
    for (; i + 16 <= line.size(); i += 16) {
      const __m128i sep = separators(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i)));
      // separator flags shifted by one byte, with the previous block's last byte shifted in
      const __m128i before = _mm_or_si128(_mm_slli_si128(sep, 1), _mm_srli_si128(prev_sep, 15));
      counts = _mm_sub_epi8(counts, _mm_andnot_si128(sep, before));  // +1 per field start
      prev_sep = sep;
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    fields = _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
    if (fields >= 10) return true;
    in_field = line[i - 1] != ' ' && !(line[i - 1] >= 0x09 && line[i - 1] <= 0x0D);
  }
#endif
  for (; i < line.size(); ++i) {
    if (is_separator(static_cast<unsigned char>(line[i]))) {
      in_field = false;
    } else if (!in_field) {
      in_field = true;
      if (++fields == 10) return true;
    }
  }
  return false;
}

enum class ListState { outside, expect_header, inside };

}  // namespace

Result<ScanOutcome> range_scan(const std::string& path, std::uint64_t start, std::uint64_t end,
                               std::optional<std::int64_t> limit) {
  auto reader = LineReader::open(path, start, end);
  if (!reader) return fail(std::move(reader.error()));

  ScanOutcome out;
  bool in_chunk = false;
  std::int64_t chunk_start = 0, chunk_crystals = 0, chunk_obs = 0, total = 0;
  ListState list = ListState::outside;
  Line line;
  for (;;) {
    auto more = reader->next_line(line);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    const std::string_view text = line.bytes;

    if (list == ListState::expect_header) {
      if (!is_boundary(text)) {
        list = ListState::inside;  // the column heading is never counted
        continue;
      }
      list = ListState::outside;
    } else if (list == ListState::inside) {
      const char first = text.empty() ? '\0' : text[0];
      if (first == 'E' && starts_with(text, reflections_end)) {
        list = ListState::outside;
        continue;
      }
      if (first != '-' || !is_boundary(text)) {
        if (in_chunk && has_ten_fields(text)) ++chunk_obs;
        continue;
      }
      list = ListState::outside;
    }

    // Outside a reflection list. Every marker starts with '-' or 'R'; most lines with neither.
    if (text.empty() || (text[0] != '-' && text[0] != 'R')) continue;
    if (starts_with(text, reflections_start)) {
      list = ListState::expect_header;
    } else if (starts_with(text, begin_chunk)) {
      const auto offset = static_cast<std::int64_t>(line.offset);
      if (in_chunk) {
        out.rows.push_back({chunk_start, offset, chunk_crystals, chunk_obs});
        total += chunk_crystals;
        if (limit && total >= *limit) return out;
      }
      in_chunk = true;
      chunk_start = offset;
      chunk_crystals = 0;
      chunk_obs = 0;
    } else if (starts_with(text, begin_crystal)) {
      if (in_chunk) ++chunk_crystals;
    }
  }
  if (in_chunk) out.open = OpenChunk{chunk_start, chunk_crystals, chunk_obs};
  return out;
}

Result<std::uint64_t> chunk_start_search(const std::string& path, std::uint64_t position, std::uint64_t end) {
  auto reader = LineReader::open(path, position, end);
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
    if (starts_with(line.bytes, begin_chunk)) return line.offset;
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
