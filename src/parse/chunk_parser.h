// Parses the chunks in a list of byte ranges into a column set and an exclusion tally.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lines/line_buffer.h"
#include "parse/column_set.h"
#include "parse/panel_map.h"
#include "work_error.h"

namespace brindle::parse {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// What a parse gives beyond the columns: with layout, where each image and crystal lies in the
// file (ColumnSet::image_start, crystal_block); with checks, the faults that leave nothing out
// but that a reader of the file should hear of (chunks without their end line, file names and
// events that are not UTF-8); with details, the image and crystal values that have no column of
// their own, which values the lines gave, and the panel names that reflection lines name but the
// panel list lacks; with peaks, the peak lists; with keys, the text of every key line of image
// headers and crystal blocks (ColumnSet::details, peaks, image_keys, crystal_keys,
// unknown_panels). None of them changes the 23 columns or the other reasons.
struct ParseOptions {
  bool layout = false;
  bool checks = false;
  bool details = false;
  bool peaks = false;
  bool keys = false;
  // With details: a panel name that the list lacks gets the next id after the list's (kept
  // reflections' names first, in the order they first appear, then the names only peaks give)
  // instead of counting as unknown; ColumnSet::learned_panels lists them.
  bool learn_panels = false;
  // Every line through the general readers, none through the fast path for plain lines (which
  // must give the same result; the differential fuzz check compares the two).
  bool general_only = false;
};

struct BatchResult {
  ColumnSet columns;
  ExclusionTally tally;
};

// Caller-given hints bounded by what the ranges' bytes can hold.
CapacityHints bounded(CapacityHints hints, const std::vector<ByteRange>& ranges, std::uint64_t file_size);

// Reads each range with one line reader on one open file, in order. Malformed content is left
// out and counted; only input/output errors are returned. With `windows`, the observation
// columns are filled where they say, as far as the rows fit (see column_allocator.h). With
// `shelf`, the line reader starts with a buffer from it, and puts its buffer back at the end.
Result<BatchResult> parse_ranges(const std::string& path, const std::vector<ByteRange>& ranges,
                                 const PanelMap& panels, CapacityHints hints, ParseOptions options = {},
                                 const ObservationWindows* windows = nullptr, LineBufferShelf* shelf = nullptr);

}  // namespace brindle::parse
