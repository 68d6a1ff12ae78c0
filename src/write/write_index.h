// Validation of the write columns and the tables derived from them for the chunk formatter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "work_error.h"
#include "write/key_lines.h"
#include "write/write_columns.h"

namespace brindle::write {

struct WriteIndex {
  // n_cryst + 1 entries from 0: the observations of crystal c are rows
  // [obs_offsets[c], obs_offsets[c + 1]); every entry is at most n_obs.
  std::vector<std::uint64_t> obs_offsets;
  // The image crystal lists, stored back to back: image i owns
  // image_crystals[crystal_starts[i] .. crystal_starts[i + 1]), crystal rows ascending.
  std::vector<std::size_t> crystal_starts;  // n_img + 1 entries
  std::vector<std::size_t> image_crystals;
  // One position in `panel_names` per observation row.
  std::vector<std::uint32_t> panel_slots;
  // With peaks: image i owns peak rows [peak_starts[i], peak_starts[i + 1]); one position in
  // `panel_names` per peak row.
  std::vector<std::size_t> peak_starts;
  std::vector<std::uint32_t> peak_slots;
  // With key lines: the lines of each image and crystal, and their names' roles.
  KeyLineIndex image_keys, crystal_keys;

  std::span<const std::size_t> crystals_of(std::size_t image) const {
    return std::span(image_crystals).subspan(crystal_starts[image],
                                             crystal_starts[image + 1] - crystal_starts[image]);
  }
};

// Checks the column lengths against each other (and those of the details, whose peaks must be
// in image order, and whose key lines index_key_lines checks), then builds the observation offsets (failing on
// a negative or overrunning `n_refl`), the image crystal lists (crystals whose `image_id` names
// no image are dropped) and the panel slots (failing on a `panel_id` without a name). Every
// failure is invalid input with the message of the first fault found.
Result<WriteIndex> build_write_index(const WriteColumns& columns);

// Refuses a file name, event, panel name or cell string that holds a line feed, since texts
// are copied into the chunk unescaped and a line feed would break its line structure.
// Carriage returns pass; the header is not checked.
Result<void> check_line_feeds(const WriteColumns& columns);

}  // namespace brindle::write
