// The line state machine of the chunk parser: image-level states here and in chunk_parser.cpp,
// crystal-level states in crystal_block.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lines/markers.h"
#include "parse/chunk_parser.h"
#include "parse/column_set.h"
#include "parse/panel_map.h"
#include "pystr/utf8.h"

namespace brindle::parse {

enum class State : std::uint8_t {
  seek_chunk,
  expect_event,
  image_header,
  peak_list,
  between_crystals,
  expect_cell,
  reciprocal_vectors,
  crystal_keys,
  expect_column_header,
  reflections,
  after_reflections,
  skip_crystal,
};

enum class Status : std::uint8_t { absent, failed, valid };

// Where skip-crystal stands relative to the rejected crystal's reflection list, so that a
// "--- Begin crystal" line inside that list is not taken for the next crystal (the indexer does
// not count it either).
enum class SkipList : std::uint8_t { outside, heading, inside };

// A value read from a key line: its status, value and the offset of the line that set it.
template <class T>
struct KeyValue {
  Status status = Status::absent;
  T value{};
  std::uint64_t offset = 0;
};

// The record of a key line whose value read as v (or failed to).
template <class T>
KeyValue<T> key_value(std::optional<T> v, std::uint64_t offset) {
  return {v ? Status::valid : Status::failed, v.value_or(T{}), offset};
}

// One line as handed to the state handlers: raw bytes, offset, and its UTF-8 decoding on demand.
class PreparedLine {
 public:
  PreparedLine(std::string_view raw, std::uint64_t offset, std::string& scratch)
      : raw_(raw), offset_(offset), scratch_(scratch), boundary_(is_boundary(raw)) {}

  std::string_view raw() const { return raw_; }
  std::uint64_t offset() const { return offset_; }
  bool boundary() const { return boundary_; }

  // The decoded line (the raw bytes themselves when they are valid UTF-8).
  std::string_view text() {
    if (!decoded_) {
      ascii_ = is_ascii(raw_);
      text_ = ascii_ ? raw_ : decode_utf8_lossy(raw_, scratch_);
      decoded_ = true;
    }
    return text_;
  }
  // True when the decoded line is plain ASCII (known after text()).
  bool ascii() {
    text();
    return ascii_;
  }

 private:
  std::string_view raw_;
  std::uint64_t offset_;
  std::string& scratch_;
  bool boundary_;
  bool decoded_ = false;
  bool ascii_ = false;
  std::string_view text_;
};

class ChunkParser {
 public:
  ChunkParser(ColumnSet& columns, ExclusionTally& tally, const PanelMap& panels, ParseOptions options = {})
      : columns_(columns), tally_(tally), panels_(panels), options_(options) {}

  void start_range();
  void handle(PreparedLine& line);
  // Inside a reflection list whose rows so far were all in the files' fixed columns, where
  // handle would read such a row as fixed_reflection_row does (not while a block's end is being
  // tracked, nor when only the general readers are to be used).
  bool expects_fixed_row() const {
    return state_ == State::reflections && fixed_rows_ && !block_open_ && !options_.general_only;
  }
  // Inside a reflection list: the line as a row in the fixed columns, appended, and true; or
  // false for a line to be handled as any other (and the list's later rows are no longer
  // expected in the fixed columns: a file written otherwise is not checked twice a row).
  bool fixed_reflection_row(std::string_view raw, std::uint64_t offset);
  // end: where the range's last line ends (its end, or the file's end when that comes first).
  void end_range(std::uint64_t end);

 private:
  // image level (chunk_parser.cpp)
  void seek_chunk(PreparedLine& line);
  void expect_event(PreparedLine& line);
  void image_header(PreparedLine& line);
  void peak_list(PreparedLine& line);
  void between_crystals(PreparedLine& line);
  void image_key_line(PreparedLine& line);
  // details and keys of an image header line whose "=" stands at eq (npos: none) after `key`;
  // image_detail_line finds them for the line after the file name when it is not an event line,
  // which the columns do not read
  void image_details(PreparedLine& line, std::size_t eq, std::string_view key);
  void image_detail_line(PreparedLine& line);
  void peak_line(PreparedLine& line);
  void append_peak(const std::array<double, 4>& values, std::string_view panel);
  void finalize_image();
  // The values an image header's lines give, cleared for the next image.
  void clear_image_values();
  // layout: the end of the last completed crystal's block, and text that is not UTF-8.
  void track_block_end(const PreparedLine& line);
  void close_block(std::uint64_t end);
  void check_utf8(PreparedLine& line);
  // In skip-crystal: tracks the rejected crystal's reflection list; true for a line inside it.
  bool skipped_list_line(std::string_view raw);

  // crystal level (crystal_block.cpp)
  void expect_cell(PreparedLine& line);
  void reciprocal_vector(PreparedLine& line);
  void crystal_key_line(PreparedLine& line);
  void reflection_line(PreparedLine& line);
  // The observation row of a reflection line that read (the panel id found from its name).
  void append_reflection(const std::array<std::int64_t, 3>& hkl, const std::array<double, 6>& values,
                         std::string_view panel, std::uint64_t offset);
  void complete_crystal();
  void reject_crystal(Reason reason, std::uint64_t offset);
  void crystal_detail_line(std::string_view key, std::string_view value);
  void crystal_key_text(PreparedLine& line);
  // A boundary line inside a crystal: drop it (and its observations) and re-dispatch.
  void truncate_crystal();

  void record(Reason reason, std::uint64_t offset) { tally_.record(reason, offset); }

  // A reflection line's panel id; with details, a name the list lacks is kept with its line's
  // offset until its crystal is complete (a crystal left out takes its lines with it).
  [[gnu::always_inline]] std::int16_t panel_of(std::string_view name, std::uint64_t offset) {
    if (!options_.details) return panels_.find(name);
    const std::int32_t id = panels_.lookup(name);
    if (id >= 0) return static_cast<std::int16_t>(id);
    if (options_.learn_panels) {
      // a name this batch learnt from an earlier kept reflection: its id now, as settling would give it
      const std::int32_t learnt = columns_.learned_panels.reflection_id(name);
      if (learnt >= 0 && learnt <= max_panel_id) return static_cast<std::int16_t>(learnt);
    }
    return pend_unknown_panel(name, offset);
  }
  // A reflection's panel that the list lacks, settled when its crystal completes; 0 for now.
  [[gnu::cold, gnu::noinline]] std::int16_t pend_unknown_panel(std::string_view name, std::uint64_t offset) {
    pending_unknown_.push_back({std::string(name), offset, columns_.n_obs()});
    return 0;
  }
  // A peak line's panel id: learnt at once when names are learnt, else 0 for an unknown name.
  std::int16_t peak_panel_of(std::string_view name) {
    if (!options_.learn_panels) return panels_.find(name);
    std::int32_t id = panels_.lookup(name);
    if (id < 0) id = columns_.learned_panels.id_of(name, false);
    return id <= max_panel_id ? static_cast<std::int16_t>(id) : std::int16_t{0};
  }
  // At a crystal's completion: its reflections' unknown names are learnt or noted.
  void settle_unknown_panels();

  ColumnSet& columns_;
  ExclusionTally& tally_;
  const PanelMap& panels_;
  const ParseOptions options_;

  // per range
  State state_ = State::seek_chunk;
  bool chunk_open_ = false;
  bool chunk_ended_ = false;  // the open chunk's "----- End chunk -----" line was seen
  std::uint64_t chunk_start_ = 0;
  bool filename_seen_ = false;
  bool chunk_gave_image_ = false;  // not filename_seen_: a file name line cut short gives no image

  // pending image
  std::string filename_;
  std::uint64_t filename_offset_ = 0;
  std::string event_;
  KeyValue<double> photon_energy_;
  KeyValue<double> camera_length_;
  KeyValue<std::int32_t> num_peaks_;

  std::uint64_t image_start_ = 0;
  std::uint8_t image_flags_ = 0;  // image_event, image_key_at_event (given_values.h)
  // pending image details
  std::optional<std::int64_t> serial_;
  std::int8_t hit_ = -1;
  std::optional<std::string> indexed_by_;
  bool peak_heading_ = false;  // the next peak-list line may be its heading
  std::size_t image_row_ = 0;
  std::uint32_t crystals_in_image_ = 0;

  // pending crystal
  std::uint64_t crystal_start_ = 0;
  std::array<double, 6> cell_{};
  int vector_number_ = 0;
  std::array<std::array<double, 3>, 3> vectors_{};
  KeyValue<double> profile_radius_;
  KeyValue<double> resolution_limit_;
  bool det_shift_present_ = false;
  std::optional<std::string> lattice_type_, centering_, unique_axis_;
  std::size_t crystal_keys_start_ = 0;
  struct PendingPanel {
    std::string name;
    std::uint64_t offset;
    std::size_t observation;
  };
  std::vector<PendingPanel> pending_unknown_;
  double det_shift_x_ = 0, det_shift_y_ = 0;
  std::size_t observation_start_ = 0;
  bool fixed_rows_ = false;      // the reflection list's rows so far were in the fixed columns
  bool block_open_ = false;      // the last crystal's block has no end yet
  bool block_end_next_ = false;  // its "--- End crystal" line was seen: it ends at the next line
  SkipList skip_list_ = SkipList::outside;
};

}  // namespace brindle::parse
