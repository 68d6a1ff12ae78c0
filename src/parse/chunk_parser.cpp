// The chunk parser's run over byte ranges, its dispatch, and the image-level states.
#include "parse/chunk_parser.h"

#include <sys/stat.h>

#include <algorithm>

#include "lines/line_reader.h"
#include "parse/chunk_parser_state.h"
#include "parse/fixed_rows.h"
#include "pystr/plain_fields.h"
#include "pystr/py_number.h"
#include "pystr/py_text.h"

namespace brindle::parse {
namespace {

// The least bytes that one row of each level takes in a file: a reflection line of ten fields,
// a "--- Begin crystal" line, an "Image filename:" line (each with its line feed).
constexpr std::uint64_t min_observation_bytes = 19;
constexpr std::uint64_t min_crystal_bytes = 18;
constexpr std::uint64_t min_image_bytes = 16;

constexpr std::string_view image_filename_marker = "Image filename:";
constexpr std::string_view event_marker = "Event:";
constexpr std::string_view peaks_start_marker = "Peaks from peak search";
constexpr std::string_view peaks_end_marker = "End of peak list";

}  // namespace

// Caps each hint by what the ranges could hold, so a hint that is far too large reserves no more
// than the file justifies. Ranges are cut at the file's size, and an empty or reversed one adds
// nothing. For 1,900 bytes the caps are 101 observations, 106 crystals and 119 images; the extra 1
// leaves room for a last row without its line feed.
CapacityHints bounded(CapacityHints hints, const std::vector<ByteRange>& ranges, std::uint64_t file_size) {
  std::uint64_t bytes = 0;
  for (const auto& r : ranges) {
    const auto start = static_cast<std::uint64_t>(r.start);
    const auto end = std::min(static_cast<std::uint64_t>(r.end), file_size);
    if (end > start) bytes += end - start;
  }
  hints.observations = std::min(hints.observations, bytes / min_observation_bytes + 1);
  hints.crystals = std::min(hints.crystals, bytes / min_crystal_bytes + 1);
  hints.images = std::min(hints.images, bytes / min_image_bytes + 1);
  return hints;
}

// Runs one reader and one parser over the ranges in turn. Rows of all ranges gather in the same
// columns, while start_range and end_range keep the parser's state from passing between ranges. An
// error drops the whole batch, including the rows already parsed.
Result<BatchResult> parse_ranges(const std::string& path, const std::vector<ByteRange>& ranges,
                                 const PanelMap& panels, CapacityHints hints, ParseOptions options,
                                 const ObservationWindows* windows, LineBufferShelf* shelf) {
  BatchResult result;
  auto reader = LineReader::open(path);
  if (!reader) return fail(std::move(reader.error()));
  // Must come before the first retarget, which would otherwise allocate a buffer of its own. An
  // empty shelf gives capacity 0, which adopt ignores.
  if (shelf != nullptr) reader->adopt(shelf->take());
  // However the batch ends, its buffer goes back for the next one.
  struct GiveBack {
    LineReader& reader;
    LineBufferShelf* shelf;
    // give_back is declared after reader and so is destroyed first: the reference is still valid
    // here on every return.
    ~GiveBack() {
      if (shelf != nullptr) shelf->put(reader.release());
    }
  } give_back{*reader, shelf};
  auto size = file_size(path);
  if (!size) return fail(std::move(size.error()));
  const CapacityHints capacity = bounded(hints, ranges, *size);
  if (windows != nullptr) result.columns.fill_in_place(*windows);
  result.columns.reserve(capacity);
  if (options.layout) result.columns.reserve_layout(capacity);

  result.columns.learned_panels.base = static_cast<std::int32_t>(panels.size());
  ChunkParser parser(result.columns, result.tally, panels, options);
  std::string scratch;
  Line line;
  for (const auto& range : ranges) {
    if (auto r = reader->retarget(static_cast<std::uint64_t>(range.start), static_cast<std::uint64_t>(range.end)); !r)
      return fail(std::move(r.error()));
    parser.start_range();
    for (;;) {
      // A reflection row in the fixed columns ends a few bytes past where its name begins: its
      // line feed is looked for there alone, and the row's check finds none before.
      if (parser.expects_fixed_row() && reader->peek_line(reflection_row_name_at + 1, line) &&
          parser.fixed_reflection_row(line.bytes, line.offset)) {
        // Only a row that was fully accepted is taken. If the peek or the row's check fails,
        // nothing has been consumed, and next_line below reads the same line from its start.
        reader->take(line);
        continue;
      }
      auto more = reader->next_line(line);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      PreparedLine prepared(line.bytes, line.offset, scratch);
      parser.handle(prepared);
    }
    // The end serves as the end offset of a crystal block still open, so it is cut to the file: a
    // range ending at 5000 in a file of 4200 bytes passes 4200.
    parser.end_range(std::min(static_cast<std::uint64_t>(range.end), *size));
  }
  result.columns.close_observations();
  return result;
}

// Must run before the first line of each range. Crystal offsets and row marks are not reset here,
// since the states that use them set them on entry.
void ChunkParser::start_range() {
  state_ = State::seek_chunk;
  chunk_open_ = false;
  chunk_ended_ = false;
  chunk_start_ = 0;
  filename_seen_ = false;
  chunk_gave_image_ = false;
  filename_.clear();
  event_.clear();
  clear_image_values();
  crystals_in_image_ = 0;
  profile_radius_ = {};
  resolution_limit_ = {};
  det_shift_present_ = false;
}

// Called at the start of a range, on the line after a filename, and once an image is stored, so
// that no image inherits a value from the one before. A hit_ of -1 stands for no usable value, as
// 0 and 1 are both real answers.
void ChunkParser::clear_image_values() {
  photon_energy_ = {};
  camera_length_ = {};
  num_peaks_ = {};
  serial_.reset();
  hit_ = -1;
  indexed_by_.reset();
  image_flags_ = 0;
}

// Sends each line to the handler of the current state. A handler that finds its section cut short
// passes the same line on to seek_chunk or between_crystals, so the marker that ended one section
// also starts the next.
void ChunkParser::handle(PreparedLine& line) {
  // Comes before the dispatch so that a marker line closes the old block before a handler acts on
  // that same line.
  if (block_open_) track_block_end(line);
  switch (state_) {
    case State::seek_chunk: return seek_chunk(line);
    case State::expect_event: return expect_event(line);
    case State::image_header: return image_header(line);
    case State::peak_list: return peak_list(line);
    case State::between_crystals: return between_crystals(line);
    // Before its reflection list, a crystal is ended by a boundary line or by the next
    // "--- Begin crystal" line (a missing "--- End crystal" must not swallow the next crystal).
    case State::expect_cell:
      // The comma runs both calls in order: the open crystal is ended first, then seek_chunk reads
      // this boundary line and can open the next chunk with it.
      if (line.boundary()) return truncate_crystal(), seek_chunk(line);
      if (starts_with(line.raw(), begin_crystal_marker)) return truncate_crystal(), between_crystals(line);
      return expect_cell(line);
    case State::reciprocal_vectors:
      if (line.boundary()) return truncate_crystal(), seek_chunk(line);
      if (starts_with(line.raw(), begin_crystal_marker)) return truncate_crystal(), between_crystals(line);
      return reciprocal_vector(line);
    case State::crystal_keys:
      if (starts_with(line.raw(), reflections_start_marker)) {
        state_ = State::expect_column_header;
        return;
      }
      if (line.boundary()) return truncate_crystal(), seek_chunk(line);
      if (starts_with(line.raw(), begin_crystal_marker)) return truncate_crystal(), between_crystals(line);
      return crystal_key_line(line);
    case State::expect_column_header:
      // Any line but a boundary is taken as the column header, without a look at its content.
      if (line.boundary()) return truncate_crystal(), seek_chunk(line);
      // Marks where this crystal's rows begin, so that end_range can roll them back if the list
      // never ends.
      observation_start_ = columns_.n_obs();
      state_ = State::reflections;
      fixed_rows_ = true;
      return;
    case State::reflections:
      // A reflection row begins with a blank, a digit or a minus, never with the 'E' of the
      // list's end or the '-' of a boundary: one byte sends almost every line straight on.
      if (!line.raw().empty() && line.raw().front() != 'E' && line.raw().front() != '-') return reflection_line(line);
      if (starts_with(line.raw(), reflections_end_marker)) {
        complete_crystal();
        state_ = State::after_reflections;
        return;
      }
      if (line.boundary()) return truncate_crystal(), seek_chunk(line);
      // Reached by an empty line, and by one that starts with 'E' or '-' but is no marker, such as
      // a row whose first number is negative.
      return reflection_line(line);
    case State::after_reflections:
    case State::skip_crystal:
      // Tested before the skipped list below, so even a list that was never closed cannot swallow
      // the start of the next chunk.
      if (line.boundary()) {
        state_ = State::seek_chunk;
        return seek_chunk(line);
      }
      // Lines of a skipped crystal's reflection list stop here; a "--- Begin crystal" within such
      // a list therefore starts no crystal.
      if (state_ == State::skip_crystal && skipped_list_line(line.raw())) return;
      if (starts_with(line.raw(), end_crystal_marker)) state_ = State::between_crystals;
      // A crystal whose "--- End crystal" line is missing ends where the next one begins.
      else if (starts_with(line.raw(), begin_crystal_marker)) between_crystals(line);
      return;
  }
}

// The close waits one line after "--- End crystal", because only the next line's offset shows
// where that line and its line ending stop. If it begins at 900 and takes 16 bytes, the next line
// is at 916 and the block ends there. When no line follows, end_range closes the block.
void ChunkParser::track_block_end(const PreparedLine& line) {
  // The block of a completed crystal runs through its "--- End crystal" line; without one, it
  // ends where the next crystal or chunk begins.
  if (block_end_next_ || line.boundary() || starts_with(line.raw(), begin_crystal_marker))
    close_block(line.offset());
  else if (starts_with(line.raw(), end_crystal_marker))
    block_end_next_ = true;
}

// Writes the end into the last entry of crystal_block, so it may be called only while block_open_
// is set; both callers test that.
void ChunkParser::close_block(std::uint64_t end) {
  columns_.crystal_block.back() = static_cast<std::int64_t>(end);
  block_open_ = false;
  block_end_next_ = false;
}

// Decoded text that differs from the raw bytes shows that the line was not valid UTF-8. Pure ASCII
// lines skip the comparison.
void ChunkParser::check_utf8(PreparedLine& line) {
  if (options_.checks && !line.ascii() && line.text() != line.raw()) record(Reason::text_not_utf8, line.offset());
}

// Returns true when the line belongs to the list and the caller must ignore it. The start marker
// moves outside to heading, the line after it moves to inside, and "End of reflections" moves back
// to outside; all of these return true, and the search for crystal markers resumes on the line
// after.
bool ChunkParser::skipped_list_line(std::string_view raw) {
  switch (skip_list_) {
    case SkipList::outside:
      if (starts_with(raw, reflections_start_marker)) skip_list_ = SkipList::heading;
      return skip_list_ != SkipList::outside;
    case SkipList::heading:
      // The line after the start marker counts as the column header whatever it holds, so an end
      // marker in that place does not close the list.
      skip_list_ = SkipList::inside;
      // "--- End crystal" still ends the skip inside an unclosed list, as it always has.
      return !starts_with(raw, end_crystal_marker);
    case SkipList::inside:
      if (starts_with(raw, reflections_end_marker)) skip_list_ = SkipList::outside;
      return !starts_with(raw, end_crystal_marker);
  }
  return false;
}

// Other states call this directly with a boundary line, so it sets the state itself before it
// looks at the line.
void ChunkParser::seek_chunk(PreparedLine& line) {
  state_ = State::seek_chunk;
  const std::string_view raw = line.raw();
  if (starts_with(raw, begin_chunk_marker)) {
    // The previous chunk is judged before chunk_start_ is overwritten, as both records carry its
    // offset.
    if (chunk_open_ && !filename_seen_) record(Reason::chunk_no_image, chunk_start_);
    if (options_.checks && chunk_open_ && !chunk_ended_) record(Reason::chunk_unterminated, chunk_start_);
    chunk_open_ = true;
    chunk_ended_ = false;
    chunk_start_ = line.offset();
    filename_seen_ = false;
    chunk_gave_image_ = false;
  } else if (starts_with(raw, end_chunk_marker)) {
    // The chunk stays open after its end marker: whether it lacked an image is decided at the next
    // begin marker or at the end of the range.
    chunk_ended_ = true;
  } else if (starts_with(raw, image_filename_marker)) {
    // The first image of a chunk starts with the chunk, a later one at its own filename line. For
    // a chunk at 1000 with filenames at 1024 and 5000, the starts are 1000 and 5000.
    image_start_ = chunk_open_ && !chunk_gave_image_ ? chunk_start_ : line.offset();
    check_utf8(line);
    filename_seen_ = true;
    filename_ = py_strip(line.text().substr(image_filename_marker.size()));
    filename_offset_ = line.offset();
    state_ = State::expect_event;
  }
}

// Handles exactly one line, the one after the filename. A boundary here drops the image before any
// row is made for it; any other line leads on to the image header, with or without an event.
void ChunkParser::expect_event(PreparedLine& line) {
  if (line.boundary()) {
    record(Reason::image_truncated, filename_offset_);
    filename_.clear();
    event_.clear();
    return seek_chunk(line);
  }
  // Has to precede the branches below, which set image_flags_ and may set serial_ or hit_;
  // clearing later would lose them.
  clear_image_values();
  state_ = State::image_header;
  if (starts_with(line.raw(), event_marker)) {
    event_ = py_strip(line.text().substr(event_marker.size()));
    image_flags_ |= image_event;
    check_utf8(line);
  } else {
    event_.clear();
    // A line with '=' in the event's place is flagged, and only its details and keys are taken:
    // image_detail_line does not read the numeric keys that image_key_line does.
    if (line.text().find('=') != std::string_view::npos) image_flags_ |= image_key_at_event;
    image_detail_line(line);
  }
}

// Every way out of the header stores the image first and only then passes the line on, because
// peaks need the row number that finalize_image sets.
void ChunkParser::image_header(PreparedLine& line) {
  const std::string_view raw = line.raw();
  if (starts_with(raw, peaks_start_marker)) {
    finalize_image();
    state_ = State::peak_list;
    // Lets peak_line forgive one unreadable line, the list's heading.
    peak_heading_ = true;
  } else if (line.boundary()) {
    finalize_image();
    seek_chunk(line);
  } else if (starts_with(raw, begin_crystal_marker)) {
    finalize_image();
    between_crystals(line);
  } else {
    image_key_line(line);
  }
}

void ChunkParser::peak_list(PreparedLine& line) {
  const std::string_view raw = line.raw();
  if (line.boundary()) return seek_chunk(line);
  if (starts_with(raw, peaks_end_marker)) {
    state_ = State::between_crystals;
  } else if (starts_with(raw, begin_crystal_marker)) {
    between_crystals(line);
  } else if (options_.peaks) {
    peak_line(line);
  }
}

void ChunkParser::peak_line(PreparedLine& line) {
  // Almost every peak line is plain; the general readers below give the same peak for such a line.
  PlainFields<0, 4> plain;
  if (!options_.general_only && (read_peak_row(line.raw(), plain) || read_plain_fields<true>(line.raw(), plain))) {
    peak_heading_ = false;
    return append_peak(plain.decimals, plain.name);
  }
  // The general path wants exactly four numbers and a panel name; a short line, or a token that is
  // no number, fails as a whole and adds no partial peak.
  const std::string_view text = line.text();
  std::array<std::string_view, 5> tokens;
  const std::size_t found =
      line.ascii() ? split_ascii_into(text, tokens) : PySplit(text, false).next_into(tokens);
  std::array<double, 4> values{};
  bool numbers = found == tokens.size();
  for (std::size_t i = 0; numbers && i < 4; ++i) numbers = py_float_to(tokens[i], values[i]);
  // Copied before the reset, so the allowance covers just the first line after the start marker. A
  // second unreadable line is recorded.
  const bool heading = peak_heading_;
  peak_heading_ = false;
  if (!numbers) {
    if (!heading) record(Reason::peak_line, line.offset());  // the list's heading is no peak
    return;
  }
  append_peak(values, tokens[4]);
}

// Adds one entry to each of the six arrays, which keeps them equally long. The image is the one
// finalize_image stored last.
void ChunkParser::append_peak(const std::array<double, 4>& values, std::string_view panel) {
  auto& p = columns_.peaks;
  p.fs.push_back(static_cast<float>(values[0]));
  p.ss.push_back(static_cast<float>(values[1]));
  p.inverse_d.push_back(static_cast<float>(values[2]));
  p.intensity.push_back(static_cast<float>(values[3]));
  p.panel_id.push_back(peak_panel_of(panel));
  p.image_id.push_back(static_cast<std::int32_t>(image_row_));
}

void ChunkParser::between_crystals(PreparedLine& line) {
  state_ = State::between_crystals;
  if (line.boundary()) return seek_chunk(line);
  if (starts_with(line.raw(), begin_crystal_marker)) {
    crystal_start_ = line.offset();
    // Remembers how many keys were stored before this crystal, so that a truncated crystal's keys
    // can be rolled back.
    crystal_keys_start_ = columns_.crystal_keys.size();
    state_ = State::expect_cell;
  }
}

void ChunkParser::image_detail_line(PreparedLine& line) {
  const std::string_view text = line.text();
  const auto eq = text.find('=');
  // Without '=', eq is npos and the key is empty; image_details then looks for nothing but the
  // serial number.
  image_details(line, eq, eq == std::string_view::npos ? std::string_view() : py_strip(text.substr(0, eq)));
}

void ChunkParser::image_details(PreparedLine& line, std::size_t eq, std::string_view key) {
  if (!options_.details && !options_.keys) return;
  constexpr std::string_view serial_marker = "Image serial number:";
  const std::string_view text = line.text();
  // Tested ahead of '=', because the serial line uses a colon and would otherwise be dropped as
  // having no key.
  if (starts_with(line.raw(), serial_marker)) {
    if (!options_.details) return;
    PySplit tokens(text.substr(serial_marker.size()), line.ascii());
    const auto token = tokens.next();
    const IntResult r = token ? py_int(*token) : IntResult{IntResult::Status::invalid, 0};
    // A missing or unusable number leaves serial_ as it was.
    if (r.status == IntResult::Status::value) serial_ = r.value;
    return;
  }
  if (eq == std::string_view::npos) return;
  const std::string_view value = py_strip(text.substr(eq + 1));
  // The image has no row yet, so n_img() is the index it will get. This holds because the header
  // state ends in finalize_image on every path, even when the range runs out.
  if (options_.keys) columns_.image_keys.add(static_cast<std::int32_t>(columns_.n_img()), key, value);
  if (!options_.details) return;
  if (key == "hit") {
    const IntResult r = py_int(value);
    // Only 0 and 1 are kept: "hit = 2" or a word gives -1, even after an earlier valid line.
    hit_ = r.status == IntResult::Status::value && (r.value == 0 || r.value == 1) ? static_cast<std::int8_t>(r.value)
                                                                              : std::int8_t{-1};
  } else if (key == "indexed_by") {
    indexed_by_ = std::string(value);
  }
}

void ChunkParser::image_key_line(PreparedLine& line) {
  const std::string_view text = line.text();
  const auto eq = text.find('=');
  const std::string_view key = eq == std::string_view::npos ? std::string_view() : py_strip(text.substr(0, eq));
  image_details(line, eq, key);
  if (eq == std::string_view::npos) return;
  // Only the first token after '=' counts, so a unit may follow: "photon_energy_eV = 9000.5 eV"
  // gives "9000.5". With no token, an earlier value stays.
  PySplit tokens(text.substr(eq + 1), line.ascii());
  const auto token = tokens.next();
  if (!token) return;
  // A later line with the same key replaces the earlier value. A number that fails to parse is
  // kept with its line's offset and recorded only when finalize_image takes it.
  if (key == "num_peaks")
    num_peaks_ = key_value(py_count(*token), line.offset());
  else if (key == "photon_energy_eV")
    photon_energy_ = key_value(py_number(*token), line.offset());
  else if (key == "average_camera_length")
    camera_length_ = key_value(py_number(*token), line.offset());
}

void ChunkParser::finalize_image() {
  // A key that was absent and one that failed both give zero, but only the failed one is recorded,
  // at the offset of its own line.
  auto take = [&](const auto& kv) {
    using T = std::remove_cvref_t<decltype(kv.value)>;
    if (kv.status == Status::failed) record(Reason::key_value, kv.offset);
    return kv.status == Status::valid ? kv.value : T{};
  };
  const double energy = take(photon_energy_);
  const std::int32_t peaks = take(num_peaks_);
  const double camera = take(camera_length_);
  if (options_.details) {
    auto& d = columns_.details;
    // These bits tell a real zero from a missing value: a file's serial number 0 and no serial
    // number both store 0, but only the first sets image_serial.
    std::uint8_t given = 0;
    if (photon_energy_.status == Status::valid) given |= image_energy;
    if (camera_length_.status == Status::valid) given |= image_camera_length;
    if (num_peaks_.status == Status::valid) given |= image_peak_count;
    if (serial_) given |= image_serial;
    if (indexed_by_) given |= image_indexed_by;
    given |= image_flags_;
    d.serial.push_back(serial_.value_or(0));
    d.hit.push_back(hit_);
    d.image_given.push_back(given);
    d.indexed_by.push_back(indexed_by_ ? std::move(*indexed_by_) : std::string());
  }
  // The returned row number ties the peaks that follow to this image. Both strings are moved from
  // here, which leaves their content unspecified until the clears below.
  image_row_ = columns_.append_image(static_cast<float>(energy), peaks, static_cast<float>(camera),
                                     std::move(filename_), std::move(event_));
  if (options_.layout) columns_.image_start.push_back(static_cast<std::int64_t>(image_start_));
  chunk_gave_image_ = true;
  filename_.clear();
  event_.clear();
  crystals_in_image_ = 0;
  clear_image_values();
}

// Settles what the range left unfinished. An image cut off in its header is still stored, but a
// crystal whose reflection list has not ended is recorded as truncated and its rows and keys are
// removed.
void ChunkParser::end_range(std::uint64_t end) {
  if (block_open_) close_block(end);
  pending_unknown_.clear();
  switch (state_) {
    case State::reflections:
      // Only this state can have rows of an unfinished list; the rest of the clean-up is the same
      // for all the crystal states, hence the fall through.
      columns_.rollback_observations(observation_start_);
      [[fallthrough]];
    case State::expect_cell:
    case State::reciprocal_vectors:
    case State::crystal_keys:
    case State::expect_column_header:
      record(Reason::crystal_truncated, crystal_start_);
      columns_.crystal_keys.rollback(crystal_keys_start_);
      break;
    case State::expect_event:
      record(Reason::image_truncated, filename_offset_);
      break;
    case State::image_header:
      finalize_image();
      break;
    default:
      break;
  }
  // Repeats the checks that seek_chunk makes at a begin marker, since no such marker follows the
  // last chunk of a range.
  if (chunk_open_ && !filename_seen_) record(Reason::chunk_no_image, chunk_start_);
  if (options_.checks && chunk_open_ && !chunk_ended_) record(Reason::chunk_unterminated, chunk_start_);
  filename_.clear();
  event_.clear();
}

}  // namespace brindle::parse
