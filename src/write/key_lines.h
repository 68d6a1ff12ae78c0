// Key lines to be written back: their order by row, what each name means to the writer, and the
// checks that keep them lines of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "work_error.h"
#include "write/write_columns.h"

namespace brindle::write {

// What a key name is to the formatter. A key whose value the columns hold is written from the
// columns where they hold it and from its text where they do not; the reciprocal axes and the
// reflection count always come from the columns; any other key is written from its text.
enum class KeyRole : std::uint8_t {
  text,
  from_columns,
  hit,
  indexed_by,
  energy,
  camera_length,
  peak_count,
  lattice_type,
  centering,
  unique_axis,
  profile_radius,
  resolution,
  det_shift,
};

struct KeyLineIndex {
  // Row r owns lines [starts[r], starts[r + 1]); empty when there are no key lines.
  std::vector<std::size_t> starts;
  std::vector<KeyRole> roles;  // one per name

  std::size_t first(std::size_t row) const { return starts.empty() ? 0 : starts[row]; }
  std::size_t last(std::size_t row) const { return starts.empty() ? 0 : starts[row + 1]; }
};

// The value of line j.
inline std::string_view key_value(const WriteKeyLines& lines, std::size_t j) {
  const auto begin = static_cast<std::size_t>(j == 0 ? 0 : lines.value_end[j - 1]);
  return lines.bytes.substr(begin, static_cast<std::size_t>(lines.value_end[j]) - begin);
}

// Checks the key lines of `n_rows` rows of one level ("image_keys" or "crystal_keys": `level`)
// and indexes them: lengths agree, rows ascend within range, every key names a name, the value
// ends ascend within the bytes, and no name or value holds a line feed (or a name an "=", or is
// empty), so that every line reads back as the same key and value.
Result<KeyLineIndex> index_key_lines(const WriteKeyLines& lines, std::size_t n_rows, std::string_view level);

}  // namespace brindle::write
