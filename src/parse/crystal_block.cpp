// The crystal-level states of the chunk parser: cell, reciprocal vectors, key lines,
// reflection lines and crystal completion.
#include <cmath>

#include "parse/chunk_parser_state.h"
#include "parse/fixed_rows.h"
#include "pystr/plain_fields.h"
#include "pystr/py_number.h"
#include "pystr/py_text.h"

namespace brindle::parse {
namespace {

// Both ends of the int16 range pass. Callers check this before append_reflection, whose narrowing
// casts would turn 32768 into -32768.
bool in_index_range(const std::array<std::int64_t, 3>& hkl) {
  for (const std::int64_t v : hkl)
    if (v < -32768 || v > 32767) return false;
  return true;
}

// The first n tokens of text that read as floats, skipping the others; false when fewer.
template <std::size_t N>
bool first_floats(std::string_view text, bool ascii, std::array<double, N>& out) {
  // With N = 3, "+0.01 -0.02 +0.03 nm^-1" fills out and the unit is never looked at; between
  // numbers, words are skipped. On false, out may already hold the floats found so far, so a
  // caller must not use it.
  PySplit tokens(text, ascii);
  std::size_t found = 0;
  while (found < N) {
    const auto token = tokens.next();
    if (!token) return false;
    if (const auto v = py_float(*token)) out[found++] = *v;
  }
  return true;
}

// text with every occurrence of "mm" removed (a copy only when there is one).
std::string_view without_mm(std::string_view text, std::string& scratch) {
  // The result views either text or scratch, so both must outlive it. "1.2mm" gives "1.2", and a
  // single "m" is kept.
  if (text.find("mm") == std::string_view::npos) return text;
  scratch.clear();
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "mm") == 0) {
      i += 2;
    } else {
      scratch.push_back(text[i++]);
    }
  }
  return scratch;
}

}  // namespace

// Runs from complete_crystal, once the crystal is sure to be kept. Names wait in pending_unknown_
// until then, so that a truncated crystal neither teaches a panel name nor adds to the unknown
// tally. The rows that pending.observation points at must still be there.
void ChunkParser::settle_unknown_panels() {
  for (const auto& pending : pending_unknown_) {
    // A name learnt past what an int16 id holds stays unknown (settle_learned_panels gives the
    // others their final ids).
    const std::int32_t id = options_.learn_panels ? columns_.learned_panels.id_of(pending.name, true) : -1;
    if (id >= 0 && id <= max_panel_id)
      columns_.panel_id[pending.observation] = static_cast<std::int16_t>(id);
    else
      note_unknown_panel(columns_.unknown_panels, pending.name, pending.offset);
  }
  pending_unknown_.clear();
}

// Undoes what an unfinished crystal has put into the columns: observation rows, waiting panel
// names and key lines. There is no crystal row to take back, because complete_crystal appends that
// only at the end. The tally gets the offset where the crystal starts, not where its text broke
// off.
void ChunkParser::truncate_crystal() {
  if (state_ == State::reflections) columns_.rollback_observations(observation_start_);
  pending_unknown_.clear();
  columns_.crystal_keys.rollback(crystal_keys_start_);
  record(Reason::crystal_truncated, crystal_start_);
  state_ = State::seek_chunk;
}

void ChunkParser::reject_crystal(Reason reason, std::uint64_t offset) {
  record(reason, offset);
  // reciprocal_vector stores a line's text before checking its numbers, so this also removes the
  // line that caused the rejection.
  columns_.crystal_keys.rollback(crystal_keys_start_);
  state_ = State::skip_crystal;
  skip_list_ = SkipList::outside;
}

void ChunkParser::expect_cell(PreparedLine& line) {
  if (!first_floats(line.text(), line.ascii(), cell_)) return reject_crystal(Reason::crystal_cell, line.offset());
  vector_number_ = 0;
  state_ = State::reciprocal_vectors;
}

// The row number is the one this crystal will get, as its row is not appended yet. Only the first
// '=' splits: "a = b = c" gives key "a" and value "b = c".
void ChunkParser::crystal_key_text(PreparedLine& line) {
  const std::string_view text = line.text();
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return;
  columns_.crystal_keys.add(static_cast<std::int32_t>(columns_.n_cryst()), py_strip(text.substr(0, eq)),
                            py_strip(text.substr(eq + 1)));
}

// The values are copied because the views point into the line's text. A repeated key overwrites
// the earlier value, and an empty value still counts as given, since the optional is then set.
void ChunkParser::crystal_detail_line(std::string_view key, std::string_view value) {
  if (key == "lattice_type")
    lattice_type_ = std::string(value);
  else if (key == "centering")
    centering_ = std::string(value);
  else if (key == "unique_axis")
    unique_axis_ = std::string(value);
}

void ChunkParser::reciprocal_vector(PreparedLine& line) {
  if (options_.keys) crystal_key_text(line);
  const std::string_view text = line.text();
  const auto eq = text.find('=');
  // The missing '=' must be tested first: npos + 1 wraps to 0, and the whole line would be
  // searched for numbers. Vectors are told apart by position, not by name, so the first line goes
  // to vectors_[0], which becomes astar.
  if (eq == std::string_view::npos ||
      !first_floats(text.substr(eq + 1), line.ascii(), vectors_[static_cast<std::size_t>(vector_number_)]))
    return reject_crystal(Reason::crystal_vector, line.offset());
  if (++vector_number_ < 3) return;
  // After the third vector, the optional values start afresh. complete_crystal leaves the shift
  // and the three strings set, so without this a crystal lacking those lines would take them over
  // from the one before.
  profile_radius_ = {};
  resolution_limit_ = {};
  det_shift_present_ = false;
  lattice_type_.reset();
  centering_.reset();
  unique_axis_.reset();
  state_ = State::crystal_keys;
}

void ChunkParser::crystal_key_line(PreparedLine& line) {
  const std::string_view text = line.text();
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view key = py_strip(text.substr(0, eq));
  const std::string_view rest = py_strip(text.substr(eq + 1));
  if (options_.keys) columns_.crystal_keys.add(static_cast<std::int32_t>(columns_.n_cryst()), key, rest);
  if (options_.details) crystal_detail_line(key, rest);

  // The first '=' has already cut the line, so "det_shift x = 0.1 y = 0.2 mm" arrives with
  // "det_shift x" as key and "0.1 y = 0.2 mm" as rest. The text before "y =" gives x = 0.1; the
  // text after it, without "mm", gives y = 0.2.
  if (key.find("det_shift") != std::string_view::npos) {
    const auto y_at = rest.find("y =");
    if (y_at != std::string_view::npos) {
      const auto x = py_float(py_strip(rest.substr(0, y_at)));
      std::string_view y_text = rest.substr(y_at + 3);
      // Anything from a second "y =" on is cut off; without one, find returns npos and the text
      // stays whole.
      y_text = y_text.substr(0, y_text.find("y ="));
      std::string scratch;
      const auto y = py_float(py_strip(without_mm(py_strip(y_text), scratch)));
      // Both numbers must read for either to be stored; otherwise a shift from an earlier line
      // stays as it was.
      if (x && y) {
        det_shift_present_ = true;
        det_shift_x_ = *x;
        det_shift_y_ = *y;
      } else {
        record(Reason::det_shift, line.offset());
      }
      return;
    }
  }

  // Only the first token counts, so "5.0 nm^-1 or 2.0 A" reads as 5.0. An empty value leaves any
  // earlier reading in place. A failed reading is tallied by complete_crystal, using the offset
  // passed here.
  PySplit tokens(rest, line.ascii());
  const auto token = tokens.next();
  if (!token) return;
  if (key == "diffraction_resolution_limit")
    resolution_limit_ = key_value(py_float(*token), line.offset());
  else if (key == "profile_radius")
    profile_radius_ = key_value(py_float(*token), line.offset());
}

void ChunkParser::append_reflection(const std::array<std::int64_t, 3>& hkl, const std::array<double, 6>& v,
                                     std::string_view panel, std::uint64_t offset) {
  columns_.append_observation({static_cast<std::int16_t>(hkl[0]), static_cast<std::int16_t>(hkl[1]),
                               static_cast<std::int16_t>(hkl[2]), static_cast<float>(v[0]), static_cast<float>(v[1]),
                               static_cast<float>(v[2]), static_cast<float>(v[3]), static_cast<float>(v[4]),
                               static_cast<float>(v[5]), panel_of(panel, offset)});
}

// Most rows of a file come through here: the row's reading and its append are compiled as one
// body (3-4 % faster on one thread than with the append called).
[[gnu::flatten]] bool ChunkParser::fixed_reflection_row(std::string_view raw, std::uint64_t offset) {
  PlainFields<3, 6> plain;
  // A line that is not taken has appended nothing, so it can still be read another way; clearing
  // fixed_rows_ records that the layout did not hold.
  if (!read_reflection_row(raw, plain) || !in_index_range(plain.ints)) return fixed_rows_ = false;
  append_reflection(plain.ints, plain.decimals, plain.name, offset);
  return true;
}

void ChunkParser::reflection_line(PreparedLine& line) {
  // Almost every line is plain; the general readers below give the same row for such a line.
  PlainFields<3, 6> plain;
  // The fixed layout is tried first, then the looser plain reader. An index such as 40000 is not
  // appended here but falls through to the general path, which records the reason.
  if (!options_.general_only &&
      (read_reflection_row(line.raw(), plain) || read_plain_fields<true>(line.raw(), plain)) &&
      in_index_range(plain.ints))
    return append_reflection(plain.ints, plain.decimals, plain.name, line.offset());
  const std::string_view text = line.text();
  std::array<std::string_view, 10> tokens;
  const std::size_t found =
      line.ascii() ? split_ascii_into(text, tokens) : PySplit(text, false).next_into(tokens);
  if (found < tokens.size()) return record(Reason::reflection_short, line.offset());

  std::array<std::int64_t, 3> index{};
  // The range failure is held back until every number has been read, so an unreadable value takes
  // precedence: indices "40000 0 x" are recorded as reflection_value, not reflection_hkl_range.
  bool out_of_range = false;
  for (std::size_t i = 0; i < 3; ++i) {
    const IntResult r = py_int(tokens[i]);
    if (r.status == IntResult::Status::invalid) return record(Reason::reflection_value, line.offset());
    if (r.status == IntResult::Status::out_of_range) out_of_range = true;
    index[i] = r.value;
  }
  std::array<double, 6> values{};
  for (std::size_t i = 0; i < 6; ++i)
    if (!py_float_to(tokens[3 + i], values[i])) return record(Reason::reflection_value, line.offset());
  // Skipped once an index is known to be out of range.
  for (std::size_t i = 0; i < 3 && !out_of_range; ++i)
    out_of_range = index[i] < -32768 || index[i] > 32767;
  if (out_of_range) return record(Reason::reflection_hkl_range, line.offset());

  append_reflection(index, values, tokens[9], line.offset());
}

void ChunkParser::complete_crystal() {
  // Both statuses are saved because the fields are reset below, while the details still need to
  // know which values were given.
  const Status profile_radius_status = profile_radius_.status, resolution_status = resolution_limit_.status;
  double profile = 0.04;
  if (profile_radius_.status == Status::valid) profile = profile_radius_.value;
  if (profile_radius_.status == Status::failed) record(Reason::key_value, profile_radius_.offset);
  profile_radius_ = {};

  double limit = 0.0;
  if (resolution_limit_.status == Status::valid) limit = resolution_limit_.value;
  if (resolution_limit_.status == Status::failed) record(Reason::key_value, resolution_limit_.offset);
  resolution_limit_ = {};

  CrystalRow row;
  // Cell lengths are multiplied by ten and reciprocal vectors divided by ten, which keeps them
  // consistent: 7.9 becomes 79, and 0.25 becomes 0.025. The angles in cell_[3] to cell_[5] are not
  // scaled.
  for (std::size_t i = 0; i < 3; ++i) {
    row.cell[i] = static_cast<float>(cell_[i] * 10.0);
    row.cell[i + 3] = static_cast<float>(cell_[i + 3]);
    row.astar[i] = static_cast<float>(vectors_[0][i] / 10.0);
    row.bstar[i] = static_cast<float>(vectors_[1][i] / 10.0);
    row.cstar[i] = static_cast<float>(vectors_[2][i] / 10.0);
  }
  row.profile_rad = static_cast<float>(profile / 10.0);
  // A limit of 5.0 gives 2.0. A missing, zero or negative limit gives 999.
  row.resolution = static_cast<float>(limit > 0.0 ? 10.0 / limit : 999.0);  // NaN is not > 0

  if (options_.details) {
    auto& d = columns_.details;
    std::uint8_t given = 0;
    if (profile_radius_status == Status::valid) given |= crystal_profile_radius;
    if (resolution_status == Status::valid) given |= crystal_resolution;
    // A limit that was given but is not positive ends up as 999, just like a missing one; this bit
    // tells them apart.
    if (resolution_status == Status::valid && !(limit > 0.0)) given |= crystal_no_limit;
    if (det_shift_present_) given |= crystal_det_shift;
    if (lattice_type_) given |= crystal_lattice_type;
    if (centering_) given |= crystal_centering;
    if (unique_axis_) given |= crystal_unique_axis;
    // Every crystal pushes an entry, given or not, so that these columns stay aligned with the
    // crystal rows; det_shift takes two per crystal.
    d.det_shift.push_back(det_shift_present_ ? static_cast<float>(det_shift_x_) : 0.0f);
    d.det_shift.push_back(det_shift_present_ ? static_cast<float>(det_shift_y_) : 0.0f);
    d.crystal_given.push_back(given);
    d.lattice_type.push_back(lattice_type_.value_or(std::string()));
    d.centering.push_back(centering_.value_or(std::string()));
    d.unique_axis.push_back(unique_axis_.value_or(std::string()));
  }
  settle_unknown_panels();
  // This raises n_cryst(), so it must follow the crystal's reflections and key lines, which stored
  // the old count as their crystal row: with 4 crystals present they hold 4, the index this row
  // now gets.
  columns_.append_crystal(row, observation_start_, image_row_, crystals_in_image_++);
  if (options_.layout) {
    columns_.crystal_block.push_back(static_cast<std::int64_t>(crystal_start_));
    columns_.crystal_block.push_back(static_cast<std::int64_t>(crystal_start_));  // end: set when it is seen
    block_open_ = true;
    block_end_next_ = false;
  }
  // When several crystals of one image give a shift, the last one completed stays in the image
  // row.
  if (det_shift_present_)
    columns_.set_detector_shift(image_row_, static_cast<float>(det_shift_x_), static_cast<float>(det_shift_y_));
}

}  // namespace brindle::parse
