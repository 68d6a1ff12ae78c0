// Picking out the rows of a partner's list whose reflection crystal i's lists hold: the one pass
// over the partner's list that each pair costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brindle::settings {

// A set of reflection ids as one bit per id.
class IdSet {
 public:
  // words: (n_slots + 31) / 32 zeroed words of storage for ids below n_slots.
  explicit IdSet(std::span<std::uint32_t> words) : words_(words) {}
  void insert(std::int32_t id) { words_[index(id)] |= bit(id); }
  void erase(std::int32_t id) { words_[index(id)] &= ~bit(id); }
  bool contains(std::int32_t id) const { return (words_[index(id)] & bit(id)) != 0; }
  const std::uint32_t* words() const { return words_.data(); }

 private:
  static std::size_t index(std::int32_t id) { return static_cast<std::uint32_t>(id) >> 5; }
  static std::uint32_t bit(std::int32_t id) { return std::uint32_t{1} << (static_cast<std::uint32_t>(id) & 31); }
  std::span<std::uint32_t> words_;
};

// Writes the positions k (ascending) of the ids[k] that `set` holds to `hits` (room for
// ids.size()) and returns their number. Ids must be below the set's n_slots.
using PickRows = std::size_t (*)(std::span<const std::int32_t> ids, const IdSet& set, std::size_t* hits);

std::size_t pick_rows_portable(std::span<const std::int32_t> ids, const IdSet& set, std::size_t* hits);
// Eight ids at a time with AVX2 gathers; only where the processor has AVX2.
std::size_t pick_rows_avx2(std::span<const std::int32_t> ids, const IdSet& set, std::size_t* hits);

// pick_rows_avx2 where the processor has AVX2, else pick_rows_portable.
PickRows best_pick_rows();

}  // namespace brindle::settings
