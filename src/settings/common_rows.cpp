// The pass over a partner's list: the portable loop writes every position and advances by the
// membership bit, so that it takes no branch per row; the AVX2 loop tests eight ids per gather
// and writes only the (few) positions found.
#include "settings/common_rows.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu_features.h"

namespace brindle::settings {

std::size_t pick_rows_portable(std::span<const std::int32_t> ids, const IdSet& set, std::size_t* hits) {
  const std::uint32_t* words = set.words();
  std::size_t n = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const auto id = static_cast<std::uint32_t>(ids[k]);
    hits[n] = k;
    n += (words[id >> 5] >> (id & 31)) & 1;
  }
  return n;
}

#if defined(__x86_64__)
__attribute__((target("avx2,bmi"))) std::size_t pick_rows_avx2(std::span<const std::int32_t> ids, const IdSet& set,
                                                               std::size_t* hits) {
  const std::uint32_t* words = set.words();
  const __m256i low = _mm256_set1_epi32(31), one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
  std::size_t n = 0, k = 0;
  for (; k + 8 <= ids.size(); k += 8) {
    const __m256i id = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ids.data() + k));
    const __m256i word = _mm256_i32gather_epi32(reinterpret_cast<const int*>(words), _mm256_srli_epi32(id, 5), 4);
    const __m256i bit = _mm256_sllv_epi32(one, _mm256_and_si256(id, low));
    const __m256i absent = _mm256_cmpeq_epi32(_mm256_and_si256(word, bit), zero);
    auto found = static_cast<unsigned>(~_mm256_movemask_ps(_mm256_castsi256_ps(absent))) & 0xffu;
    while (found != 0) {
      hits[n++] = k + static_cast<std::size_t>(_tzcnt_u32(found));
      found &= found - 1;
    }
  }
  for (; k < ids.size(); ++k) {
    const auto id = static_cast<std::uint32_t>(ids[k]);
    hits[n] = k;
    n += (words[id >> 5] >> (id & 31)) & 1;
  }
  return n;
}
#else
std::size_t pick_rows_avx2(std::span<const std::int32_t> ids, const IdSet& set, std::size_t* hits) {
  return pick_rows_portable(ids, set, hits);
}
#endif

PickRows best_pick_rows() {
  static const bool avx2 = cpu_has_avx2();
  return avx2 ? &pick_rows_avx2 : &pick_rows_portable;
}

}  // namespace brindle::settings
