// What a parse reads beyond the 23 columns when asked: the image and crystal values that have no
// column there (with which values the file gave), peak lists, the text of every key line, and the
// panel names that the panel list did not hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "given_values.h"
#include "parse/column_allocator.h"

namespace brindle::parse {

// Hash maps keyed by text that are looked up by view, without making a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;
using NameIds = TextMap<std::int32_t>;

struct DetailColumns {
  // image level
  Column<std::int64_t> serial;  // 0 where not given
  Column<std::int8_t> hit;      // 1 or 0 as written; -1 where not given or not 0 or 1
  Column<std::uint8_t> image_given;
  std::vector<std::string> indexed_by;
  // crystal level
  Column<float> det_shift;  // x, y in mm per crystal; 0 where not given
  Column<std::uint8_t> crystal_given;
  std::vector<std::string> lattice_type, centering, unique_axis;
};

struct PeakColumns {
  Column<float> fs, ss, inverse_d, intensity;  // pixels, pixels, nm^-1 and counts, as written
  Column<std::int16_t> panel_id;
  Column<std::int32_t> image_id;

  std::size_t size() const { return fs.size(); }
};

// The "key = value" lines of one level: for each, the row it belongs to, its key (an index into
// names) and its value's text, which ends at value_end in bytes (and begins where the one before
// it ends).
struct KeyLines {
  std::vector<std::string> names;
  Column<std::int32_t> row, key;
  Column<std::int64_t> value_end;
  std::string bytes;

  void add(std::int32_t row_id, std::string_view name, std::string_view value);
  // Drops the lines from position `start` on (those of a crystal that was left out).
  void rollback(std::size_t start);
  std::size_t size() const { return row.size(); }

 private:
  NameIds ids_;

  friend void merge_key_lines(std::vector<KeyLines*>& parts, const std::vector<std::int32_t>& row_bases,
                              KeyLines& out);
};

// Panel names learnt by one parse (ParseOptions::learn_panels): in a batch, the i-th name found
// has the provisional id base + i; reflection_order lists the names in the order kept reflections
// first name them. settle_learned_panels gives the ids their final order over all batches.
struct LearnedPanels {
  std::int32_t base = 0;
  std::vector<std::string> names;
  std::vector<std::int32_t> reflection_order;  // indices into names
  std::vector<bool> in_reflections;

  // The provisional id of `name` (learnt now if new); reflection marks a kept reflection's name.
  std::int32_t id_of(std::string_view name, bool reflection);
  // The provisional id of a name that a kept reflection named already, or -1: for such a name
  // id_of(name, true) would change nothing.
  std::int32_t reflection_id(std::string_view name) const {
    const auto it = ids_.find(name);
    if (it == ids_.end() || !in_reflections[static_cast<std::size_t>(it->second)]) return -1;
    return base + it->second;
  }

 private:
  NameIds ids_;
};

// Panel names that lines named but the panel list did not hold: how often, and the offset of the
// first line that named each.
struct UnknownPanel {
  std::uint64_t count = 0;
  std::uint64_t first_offset = 0;
};
using UnknownPanels = TextMap<UnknownPanel>;

void note_unknown_panel(UnknownPanels& panels, std::string_view name, std::uint64_t offset);

// Joins the parts in order: rows rebased by row_bases, keys renamed to one name list.
void merge_key_lines(std::vector<KeyLines*>& parts, const std::vector<std::int32_t>& row_bases, KeyLines& out);

}  // namespace brindle::parse
