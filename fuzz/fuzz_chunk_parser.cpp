// Fuzz target for the chunk parser: the input is a stream file, parsed as one range, as cut
// ranges and as whole-chunk row batches, each without options, with the layout and checks, and
// with every option (layout, checks, details, peaks, keys), and once with the general readers
// alone, which must give what the fast readers of plain lines give; checks column-set invariants, tally
// bounds, where the layout points, the shape of the details, peaks and key lines, and that the
// options change nothing else and the different cuttings agree.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "index/chunk_index.h"
#include "parse/chunk_parser.h"
#include "parse/column_set.h"
#include "parse/panel_map.h"
#include "parse/parse_driver.h"
#include "pystr/py_text.h"
#include "pystr/utf8.h"

namespace {

using namespace brindle;
using namespace brindle::parse;

[[noreturn]] void check_failed(const char* what, int line) {
  std::fprintf(stderr, "fuzz_chunk_parser:%d: check failed: %s\n", line, what);
  std::abort();
}

#define CHECK(cond)                                  \
  do {                                               \
    if (!(cond)) check_failed(#cond, __LINE__);      \
  } while (0)

// The input as a file that the parser opens by path: an anonymous memory file (or an unlinked
// temporary file), reached through /proc/self/fd. Created once per process, rewritten per input.
class InputFile {
 public:
  InputFile() {
    fd_ = ::memfd_create("fuzz_chunk_parser", MFD_CLOEXEC);
    if (fd_ < 0) {
      const char* dir = std::getenv("TMPDIR");
      std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_chunk_parser.XXXXXX";
      fd_ = ::mkstemp(name.data());
      if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) {
      std::perror("fuzz_chunk_parser: cannot create the input file");
      std::abort();
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~InputFile() { ::close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  void write(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) die("ftruncate");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("pwrite");
      done += static_cast<std::size_t>(n);
    }
  }
  const std::string& path() const { return path_; }

 private:
  [[noreturn]] static void die(const char* what) {
    std::perror(what);
    std::abort();
  }
  int fd_ = -1;
  std::string path_;
};

const PanelMap& panels() {
  static const PanelMap map(std::vector<std::string>{"p0", "q0a0", "q0a1"});
  return map;
}
constexpr std::int16_t panel_count = 3;

constexpr ParseOptions with_layout{.layout = true, .checks = true};
constexpr ParseOptions with_all{.layout = true, .checks = true, .details = true, .peaks = true, .keys = true};

BatchResult parse_or_abort(const InputFile& file, const std::vector<ByteRange>& ranges, CapacityHints hints,
                           ParseOptions options = {}) {
  auto result = parse_ranges(file.path(), ranges, panels(), hints, options);
  if (!result) {
    std::fprintf(stderr, "parse_ranges failed on an existing file: %s\n", result.error().message.c_str());
    std::abort();
  }
  return std::move(*result);
}

// Parameters come from the first bytes of the input, which are also part of the stream text.
std::uint8_t byte_at(std::string_view input, std::size_t i) {
  return i < input.size() ? static_cast<std::uint8_t>(input[i]) : 0;
}

constexpr std::uint64_t hint_choices[] = {
    0, 1, 7, 1000, std::uint64_t{1} << 32, (std::uint64_t{1} << 56) - 1, std::uint64_t{1} << 56,
    std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max()};
constexpr std::uint64_t thread_choices[] = {
    0, 1, 2, 3, 8, 1000, (std::uint64_t{1} << 62) - 1, std::uint64_t{1} << 62,
    std::numeric_limits<std::uint64_t>::max()};
constexpr std::int64_t row_count_choices[] = {
    -1, 0, 1, 3, 40, 100000, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};

template <class T, std::size_t N>
T choose(const T (&choices)[N], std::uint8_t selector) {
  return choices[selector % N];
}

bool line_start(std::string_view input, std::uint64_t offset) {
  return offset == 0 || (offset <= input.size() && input[offset - 1] == '\n');
}

// Offsets of the lines that begin with the text.
std::vector<std::uint64_t> lines_beginning(std::string_view input, std::string_view text) {
  std::vector<std::uint64_t> out;
  for (std::size_t at = 0; at < input.size();) {
    if (input.substr(at).starts_with(text)) out.push_back(at);
    const std::size_t lf = input.find('\n', at);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return out;
}

bool valid_stripped_text(const std::string& s) {
  std::string scratch;
  const std::string_view view(s);
  return brindle::decode_utf8_lossy(view, scratch).data() == view.data() && py_strip(view).size() == s.size() &&
         s.find('\n') == std::string::npos;
}

// The invariants of a column set, and of a tally of the input file.
void check_columns(const ColumnSet& c) {
  const std::size_t n_obs = c.I.size(), n_cryst = c.n_refl.size(), n_img = c.beam_energy.size();
  CHECK(c.hkl.size() == 3 * n_obs);
  for (const auto* v : {&c.sigma, &c.peak, &c.background, &c.fs, &c.ss}) CHECK(v->size() == n_obs);
  CHECK(c.panel_id.size() == n_obs);
  CHECK(c.crystal_id.size() == n_obs);
  CHECK(c.cell.size() == 6 * n_cryst);
  for (const auto* v : {&c.astar, &c.bstar, &c.cstar}) CHECK(v->size() == 3 * n_cryst);
  for (const auto* v : {&c.profile_rad, &c.resolution}) CHECK(v->size() == n_cryst);
  CHECK(c.image_id.size() == n_cryst);
  CHECK(c.crystal_in_image.size() == n_cryst);
  for (const auto* v : {&c.det_shift_x, &c.det_shift_y, &c.camera_length}) CHECK(v->size() == n_img);
  CHECK(c.n_peaks.size() == n_img);
  CHECK(c.filenames.size() == n_img);
  CHECK(c.events.size() == n_img);

  // Observations of crystal row k are the next n_refl[k] rows, all with crystal_id k.
  std::size_t row = 0;
  for (std::size_t k = 0; k < n_cryst; ++k) {
    CHECK(c.n_refl[k] >= 0);
    CHECK(row + static_cast<std::size_t>(c.n_refl[k]) <= n_obs);
    for (std::int32_t i = 0; i < c.n_refl[k]; ++i, ++row) CHECK(c.crystal_id[row] == static_cast<std::int32_t>(k));
  }
  CHECK(row == n_obs);

  for (std::size_t k = 0; k < n_cryst; ++k) {
    CHECK(c.image_id[k] >= 0 && static_cast<std::size_t>(c.image_id[k]) < n_img);
    const bool same_image = k > 0 && c.image_id[k] == c.image_id[k - 1];
    if (k > 0) CHECK(c.image_id[k] >= c.image_id[k - 1]);
    CHECK(c.crystal_in_image[k] == (same_image ? c.crystal_in_image[k - 1] + 1 : 0));
    CHECK(c.resolution[k] >= 0.0f);  // 10 / a positive limit (may round to 0 in float32), or 999; never NaN
  }
  for (const std::int16_t p : c.panel_id) CHECK(p >= 0 && p < panel_count);
  for (std::size_t i = 0; i < n_img; ++i) {
    CHECK(valid_stripped_text(c.filenames[i]));
    CHECK(valid_stripped_text(c.events[i]));
  }
}

// Every first offset belongs to a recorded reason and points into the file, at a line start or
// (for cut ranges) at a cut.
void check_tally(const ExclusionTally& t, std::string_view input, const std::vector<std::uint64_t>& cuts) {
  for (std::size_t r = 0; r < reason_count; ++r) {
    if (t.count[r] == 0) {
      CHECK(t.first_offset[r] == ExclusionTally::no_offset);
      continue;
    }
    const std::uint64_t at = t.first_offset[r];
    CHECK(at < input.size());
    CHECK(line_start(input, at) || std::find(cuts.begin(), cuts.end(), at) != cuts.end());
  }
}

void check_same_tally(const ExclusionTally& a, const ExclusionTally& b) {
  CHECK(a.count == b.count);
  CHECK(a.first_offset == b.first_offset);
}

template <class Column>
bool same_bytes(const Column& a, const Column& b) {
  using T = typename Column::value_type;
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Column by column, bit for bit (a NaN read twice has the same bits both times).
void check_same_columns(const ColumnSet& a, const ColumnSet& b) {
#define SAME(column) CHECK(same_bytes(a.column, b.column))
  SAME(hkl); SAME(I); SAME(sigma); SAME(peak); SAME(background); SAME(fs); SAME(ss); SAME(panel_id);
  SAME(crystal_id); SAME(cell); SAME(astar); SAME(bstar); SAME(cstar); SAME(profile_rad); SAME(resolution);
  SAME(n_refl); SAME(image_id); SAME(crystal_in_image); SAME(beam_energy); SAME(det_shift_x); SAME(det_shift_y);
  SAME(camera_length); SAME(n_peaks);
#undef SAME
  CHECK(a.filenames == b.filenames);
  CHECK(a.events == b.events);
}

void check_same_layout(const ColumnSet& a, const ColumnSet& b) {
  CHECK(same_bytes(a.image_start, b.image_start));
  CHECK(same_bytes(a.crystal_block, b.crystal_block));
}

// The options add the layout, details, peaks, key lines and three reasons, and change nothing
// else: the same columns, the same counts and offsets for the other reasons, and none of the
// additions without them.
void check_options_change_nothing_else(const BatchResult& with, const BatchResult& without) {
  check_same_columns(with.columns, without.columns);
  const ColumnSet& plain = without.columns;
  CHECK(plain.image_start.empty() && plain.crystal_block.empty());
  CHECK(plain.details.serial.empty() && plain.details.crystal_given.empty() && plain.details.indexed_by.empty());
  CHECK(plain.peaks.size() == 0 && plain.image_keys.size() == 0 && plain.crystal_keys.size() == 0);
  CHECK(plain.unknown_panels.empty());
  for (std::size_t r = 0; r < reason_count; ++r) {
    const bool checked = r == static_cast<std::size_t>(Reason::chunk_unterminated) ||
                         r == static_cast<std::size_t>(Reason::text_not_utf8) ||
                         r == static_cast<std::size_t>(Reason::peak_line);
    if (checked) {
      CHECK(without.tally.count[r] == 0);
    } else {
      CHECK(with.tally.count[r] == without.tally.count[r]);
      CHECK(with.tally.first_offset[r] == without.tally.first_offset[r]);
    }
  }
}

bool at(std::string_view input, std::uint64_t offset, std::string_view text) {
  return offset <= input.size() && input.substr(offset).starts_with(text);
}

// Where the layout of a parse of increasing, non-overlapping ranges points: every image at its
// chunk's begin line, or at its file name line where that chunk (the last one begun in its
// range) already gave an image or where no chunk began in its range before it; every block from
// a crystal's begin line to the end of a line (or of its range), inside its range and its
// image's text; images and blocks in file order, without overlap.
void check_layout(const ColumnSet& c, std::string_view input, const std::vector<ByteRange>& ranges,
                  const std::vector<std::uint64_t>& chunk_starts) {
  const std::size_t n_img = c.n_img(), n_cryst = c.n_cryst();
  CHECK(c.image_start.size() == n_img);
  CHECK(c.crystal_block.size() == 2 * n_cryst);
  // The range holding offset, clipped to the file; the parse reads no line that starts elsewhere.
  auto range_of = [&](std::uint64_t offset) -> std::pair<std::uint64_t, std::uint64_t> {
    for (const ByteRange& r : ranges) {
      const auto start = static_cast<std::uint64_t>(r.start);
      const auto end = std::min(static_cast<std::uint64_t>(r.end), std::uint64_t{input.size()});
      if (start <= offset && offset < end) return {start, end};
    }
    check_failed("offset outside every range", __LINE__);
  };
  for (std::size_t i = 0; i < n_img; ++i) {
    CHECK(c.image_start[i] >= 0);
    const auto s = static_cast<std::uint64_t>(c.image_start[i]);
    const std::uint64_t range_start = range_of(s).first;
    CHECK(at(input, s, "----- Begin chunk -----") || at(input, s, "Image filename:"));
    if (i > 0) CHECK(c.image_start[i] > c.image_start[i - 1]);
    if (!at(input, s, "Image filename:")) continue;
    std::optional<std::uint64_t> chunk;
    if (at(input, range_start, "----- Begin chunk -----")) chunk = range_start;
    const auto next = std::lower_bound(chunk_starts.begin(), chunk_starts.end(), s);
    if (next != chunk_starts.begin() && *std::prev(next) >= range_start) chunk = *std::prev(next);
    if (chunk) CHECK(i > 0 && static_cast<std::uint64_t>(c.image_start[i - 1]) >= *chunk);
  }
  for (std::size_t k = 0; k < n_cryst; ++k) {
    const std::int64_t begin = c.crystal_block[2 * k], end = c.crystal_block[2 * k + 1];
    CHECK(begin >= 0 && begin < end);
    const std::uint64_t range_end = range_of(static_cast<std::uint64_t>(begin)).second;
    CHECK(static_cast<std::uint64_t>(end) <= range_end);
    CHECK(at(input, static_cast<std::uint64_t>(begin), "--- Begin crystal"));
    CHECK(line_start(input, static_cast<std::uint64_t>(end)) || static_cast<std::uint64_t>(end) == range_end);
    if (k > 0) CHECK(begin >= c.crystal_block[2 * k - 1]);
    const auto image = static_cast<std::size_t>(c.image_id[k]);
    CHECK(begin > c.image_start[image]);
    if (image + 1 < n_img) CHECK(end <= c.image_start[image + 1]);
  }
}

// The key lines of one level: one row, key and value end per line, rows in range and in order,
// values one after another up to the end of the bytes, key ids into names, every name once, and
// names and values as the decoded, stripped text of their lines.
void check_key_lines(const KeyLines& k, std::size_t n_rows) {
  const std::size_t n = k.size();
  CHECK(k.key.size() == n && k.value_end.size() == n);
  CHECK(k.bytes.size() == (n == 0 ? 0 : static_cast<std::size_t>(k.value_end[n - 1])));
  std::int64_t value_start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    CHECK(k.row[i] >= 0 && static_cast<std::size_t>(k.row[i]) < n_rows);
    if (i > 0) CHECK(k.row[i] >= k.row[i - 1]);
    CHECK(k.key[i] >= 0 && static_cast<std::size_t>(k.key[i]) < k.names.size());
    CHECK(k.value_end[i] >= value_start);
    const std::string value(k.bytes, static_cast<std::size_t>(value_start),
                            static_cast<std::size_t>(k.value_end[i] - value_start));
    CHECK(valid_stripped_text(value));
    value_start = k.value_end[i];
  }
  std::vector<std::string> names = k.names;
  std::sort(names.begin(), names.end());
  CHECK(std::adjacent_find(names.begin(), names.end()) == names.end());
  for (const std::string& name : names) CHECK(valid_stripped_text(name));
}

// What a parse with details, peaks and keys adds: one detail entry per image and per crystal,
// absent values as their markers and in agreement with the columns, peaks of existing images in
// order, key lines of existing rows, and unknown panels that the panel list lacks.
void check_details(const ColumnSet& c, std::string_view input) {
  const std::size_t n_cryst = c.n_cryst(), n_img = c.n_img();
  const DetailColumns& d = c.details;
  CHECK(d.serial.size() == n_img && d.hit.size() == n_img && d.image_given.size() == n_img);
  CHECK(d.indexed_by.size() == n_img);
  CHECK(d.det_shift.size() == 2 * n_cryst && d.crystal_given.size() == n_cryst);
  CHECK(d.lattice_type.size() == n_cryst && d.centering.size() == n_cryst && d.unique_axis.size() == n_cryst);
  for (std::size_t i = 0; i < n_img; ++i) {
    const std::uint8_t given = d.image_given[i];
    CHECK(given < 128);
    // an event line and a key line in its place exclude each other; an event needs its line
    CHECK(!((given & image_event) && (given & image_key_at_event)));
    if (!(given & image_event)) CHECK(c.events[i].empty());
    CHECK(d.hit[i] >= -1 && d.hit[i] <= 1);
    if (!(given & image_serial)) CHECK(d.serial[i] == 0);
    if (!(given & image_indexed_by)) CHECK(d.indexed_by[i].empty());
    CHECK(valid_stripped_text(d.indexed_by[i]));
    if (!(given & image_energy)) CHECK(c.beam_energy[i] == 0.0f);
    if (!(given & image_camera_length)) CHECK(c.camera_length[i] == 0.0f);
    if (!(given & image_peak_count)) CHECK(c.n_peaks[i] == 0);
  }
  // An image's shift columns hold those of its last crystal that gave one.
  std::vector<std::optional<std::size_t>> last_shift(n_img);
  for (std::size_t k = 0; k < n_cryst; ++k) {
    const std::uint8_t given = d.crystal_given[k];
    CHECK(given < 128);
    // no limit: a resolution line that gave none, stored as 999
    if (given & crystal_no_limit) CHECK((given & crystal_resolution) && c.resolution[k] == 999.0f);
    if (given & crystal_det_shift)
      last_shift[static_cast<std::size_t>(c.image_id[k])] = k;
    else
      CHECK(d.det_shift[2 * k] == 0.0f && d.det_shift[2 * k + 1] == 0.0f && !std::signbit(d.det_shift[2 * k]) &&
            !std::signbit(d.det_shift[2 * k + 1]));
    const std::pair<const std::vector<std::string>*, std::uint8_t> texts[] = {
        {&d.lattice_type, crystal_lattice_type}, {&d.centering, crystal_centering},
        {&d.unique_axis, crystal_unique_axis}};
    for (const auto& [column, bit] : texts) {
      CHECK(valid_stripped_text((*column)[k]));
      if (!(given & bit)) CHECK((*column)[k].empty());
    }
    if (!(given & crystal_profile_radius)) CHECK(c.profile_rad[k] == static_cast<float>(0.04 / 10.0));
    if (!(given & crystal_resolution)) CHECK(c.resolution[k] == 999.0f);
  }
  for (std::size_t i = 0; i < n_img; ++i) {
    const float x = last_shift[i] ? d.det_shift[2 * *last_shift[i]] : 0.0f;
    const float y = last_shift[i] ? d.det_shift[2 * *last_shift[i] + 1] : 0.0f;
    CHECK(std::memcmp(&x, &c.det_shift_x[i], sizeof x) == 0 && std::memcmp(&y, &c.det_shift_y[i], sizeof y) == 0);
  }

  const PeakColumns& p = c.peaks;
  const std::size_t n_peaks = p.size();
  for (const auto* v : {&p.ss, &p.inverse_d, &p.intensity}) CHECK(v->size() == n_peaks);
  CHECK(p.panel_id.size() == n_peaks && p.image_id.size() == n_peaks);
  for (std::size_t i = 0; i < n_peaks; ++i) {
    CHECK(p.image_id[i] >= 0 && static_cast<std::size_t>(p.image_id[i]) < n_img);
    if (i > 0) CHECK(p.image_id[i] >= p.image_id[i - 1]);
    CHECK(p.panel_id[i] >= 0 && p.panel_id[i] < panel_count);
  }

  check_key_lines(c.image_keys, n_img);
  check_key_lines(c.crystal_keys, n_cryst);

  // Each unknown name is one that the list lacks, counted once per kept reflection line that
  // names it (each of which has panel 0), first at a line of the file.
  std::uint64_t unknown = 0;
  for (const auto& [name, seen] : c.unknown_panels) {
    CHECK(panels().lookup(name) < 0 && !name.empty());
    CHECK(seen.count > 0 && seen.first_offset < input.size() && line_start(input, seen.first_offset));
    unknown += seen.count;
  }
  CHECK(unknown <= static_cast<std::uint64_t>(std::count(c.panel_id.begin(), c.panel_id.end(), std::int16_t{0})));
}

// The details, peaks, key lines and unknown panels of two parses, bit for bit.
void check_same_more(const ColumnSet& a, const ColumnSet& b) {
#define SAME(part) CHECK(same_bytes(a.part, b.part))
  SAME(details.serial); SAME(details.hit); SAME(details.image_given); SAME(details.det_shift);
  SAME(details.crystal_given); SAME(peaks.fs); SAME(peaks.ss); SAME(peaks.inverse_d); SAME(peaks.intensity);
  SAME(peaks.panel_id); SAME(peaks.image_id);
#undef SAME
  for (const auto level : {&ColumnSet::image_keys, &ColumnSet::crystal_keys}) {
    const KeyLines &x = a.*level, &y = b.*level;
    CHECK(same_bytes(x.row, y.row) && same_bytes(x.key, y.key) && same_bytes(x.value_end, y.value_end));
    CHECK(x.names == y.names && x.bytes == y.bytes);
  }
  CHECK(a.details.indexed_by == b.details.indexed_by);
  CHECK(a.details.lattice_type == b.details.lattice_type);
  CHECK(a.details.centering == b.details.centering);
  CHECK(a.details.unique_axis == b.details.unique_axis);
  CHECK(a.unknown_panels.size() == b.unknown_panels.size());
  for (const auto& [name, seen] : a.unknown_panels) {
    const auto it = b.unknown_panels.find(name);
    CHECK(it != b.unknown_panels.end());
    CHECK(it->second.count == seen.count && it->second.first_offset == seen.first_offset);
  }
}

// A parse with every option against the same parse with the layout and checks: the same
// columns, layout and reasons, and peak_line only with peaks; then the additions' own checks.
void check_all_options(const BatchResult& all, const BatchResult& layout, const BatchResult& plain,
                       std::string_view input) {
  check_options_change_nothing_else(all, plain);
  check_same_layout(all.columns, layout.columns);
  const auto peak_line = static_cast<std::size_t>(Reason::peak_line);
  for (std::size_t r = 0; r < reason_count; ++r) {
    if (r == peak_line) continue;
    CHECK(all.tally.count[r] == layout.tally.count[r]);
    CHECK(all.tally.first_offset[r] == layout.tally.first_offset[r]);
  }
  CHECK(layout.tally.count[peak_line] == 0);
  if (all.tally.count[peak_line] > 0) CHECK(all.tally.first_offset[peak_line] < input.size());
  check_details(all.columns, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InputFile file;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  file.write(input);
  const std::uint64_t n = size;

  CapacityHints hints{choose(hint_choices, byte_at(input, 5)), choose(hint_choices, byte_at(input, 6)),
                      choose(hint_choices, byte_at(input, 7))};
  const std::vector<std::uint64_t> chunk_starts = lines_beginning(input, "----- Begin chunk -----");

  // (a) The whole file as one range, without options, with the layout and checks, and with every
  // option.
  const std::vector<ByteRange> one_range{{0, static_cast<std::int64_t>(n)}};
  const BatchResult whole = parse_or_abort(file, one_range, hints);
  check_columns(whole.columns);
  check_tally(whole.tally, input, {});
  {
    // Each image, crystal and chunk outcome comes from its own marker line.
    const auto& count = whole.tally.count;
    const auto reason = [&](Reason r) { return count[static_cast<std::size_t>(r)]; };
    CHECK(whole.columns.n_img() + reason(Reason::image_truncated) <= lines_beginning(input, "Image filename:").size());
    CHECK(whole.columns.n_cryst() + reason(Reason::crystal_cell) + reason(Reason::crystal_vector) +
              reason(Reason::crystal_truncated) <=
          lines_beginning(input, "--- Begin crystal").size());
    CHECK(reason(Reason::chunk_no_image) <= chunk_starts.size());
  }
  {
    // The fast readers of plain lines against the general readers alone: the same columns,
    // details, peaks and key lines, the same counts and first offsets.
    ParseOptions general = with_all;
    general.general_only = true;
    const BatchResult fast = parse_or_abort(file, one_range, hints, with_all);
    const BatchResult slow = parse_or_abort(file, one_range, hints, general);
    check_same_columns(fast.columns, slow.columns);
    check_same_layout(fast.columns, slow.columns);
    check_same_more(fast.columns, slow.columns);
    check_same_tally(fast.tally, slow.tally);
    // And without options (the plain parse of read_stream): the same again.
    const BatchResult plain_slow = parse_or_abort(file, one_range, hints, ParseOptions{.general_only = true});
    check_same_columns(whole.columns, plain_slow.columns);
    check_same_tally(whole.tally, plain_slow.tally);
  }
  const BatchResult whole_layout = parse_or_abort(file, one_range, hints, with_layout);
  check_options_change_nothing_else(whole_layout, whole);
  const BatchResult whole_all = parse_or_abort(file, one_range, hints, with_all);
  check_all_options(whole_all, whole_layout, whole, input);
  check_tally(whole_all.tally, input, {});
  {
    // Each peak kept or counted comes from its own line.
    const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
    CHECK(whole_all.columns.peaks.size() + whole_all.tally.count[static_cast<std::size_t>(Reason::peak_line)] <=
          lines);
  }
  check_tally(whole_layout.tally, input, {});
  check_layout(whole_layout.columns, input, one_range, chunk_starts);
  {
    // The checked reasons point at their own lines: a chunk's begin line, a file name or event line.
    const auto& t = whole_layout.tally;
    const auto unterminated = static_cast<std::size_t>(Reason::chunk_unterminated);
    const auto not_utf8 = static_cast<std::size_t>(Reason::text_not_utf8);
    CHECK(t.count[unterminated] <= chunk_starts.size());
    if (t.count[unterminated] > 0) CHECK(at(input, t.first_offset[unterminated], "----- Begin chunk -----"));
    CHECK(t.count[not_utf8] <=
          lines_beginning(input, "Image filename:").size() + lines_beginning(input, "Event:").size());
    if (t.count[not_utf8] > 0)
      CHECK(at(input, t.first_offset[not_utf8], "Image filename:") || at(input, t.first_offset[not_utf8], "Event:"));
  }

  // (b) Cut at up to two arbitrary positions (mid-line too); the last range may reach past the
  // end of the file. One call over all ranges equals the merge of one call per range, with the
  // options too; where every cut falls on a chunk's begin line (or the file's ends), the layout,
  // the details, peaks and key lines, and the tally equal those of (a).
  {
    std::vector<std::uint64_t> cuts{(byte_at(input, 0) | std::uint64_t{byte_at(input, 1)} << 8) % (n + 1)};
    if (byte_at(input, 4) & 1) cuts.push_back((byte_at(input, 2) | std::uint64_t{byte_at(input, 3)} << 8) % (n + 1));
    std::sort(cuts.begin(), cuts.end());
    constexpr std::uint64_t slack_choices[] = {0, 0, 1, 65536};
    const std::uint64_t end = n + slack_choices[(byte_at(input, 4) >> 1) & 3];
    std::vector<ByteRange> ranges;
    std::uint64_t from = 0;
    for (const std::uint64_t cut : cuts) {
      ranges.push_back({static_cast<std::int64_t>(from), static_cast<std::int64_t>(cut)});
      from = cut;
    }
    ranges.push_back({static_cast<std::int64_t>(from), static_cast<std::int64_t>(end)});

    const BatchResult together = parse_or_abort(file, ranges, hints);
    check_columns(together.columns);
    check_tally(together.tally, input, cuts);
    const BatchResult together_layout = parse_or_abort(file, ranges, hints, with_layout);
    check_options_change_nothing_else(together_layout, together);
    check_tally(together_layout.tally, input, cuts);
    check_layout(together_layout.columns, input, ranges, chunk_starts);
    const BatchResult together_all = parse_or_abort(file, ranges, hints, with_all);
    check_all_options(together_all, together_layout, together, input);
    check_tally(together_all.tally, input, cuts);

    std::vector<ColumnSet> sets, layout_sets, all_sets;
    ExclusionTally tally, layout_tally, all_tally;
    for (const ByteRange& range : ranges) {
      BatchResult one = parse_or_abort(file, {range}, hints);
      check_columns(one.columns);
      tally.combine(one.tally);
      sets.push_back(std::move(one.columns));
      BatchResult one_layout = parse_or_abort(file, {range}, hints, with_layout);
      layout_tally.combine(one_layout.tally);
      layout_sets.push_back(std::move(one_layout.columns));
      BatchResult one_all = parse_or_abort(file, {range}, hints, with_all);
      check_details(one_all.columns, input);
      all_tally.combine(one_all.tally);
      all_sets.push_back(std::move(one_all.columns));
    }
    const ColumnSet merged = merge_columns(std::move(sets));
    check_columns(merged);
    check_same_columns(merged, together.columns);
    check_same_tally(tally, together.tally);
    const ColumnSet merged_layout = merge_columns(std::move(layout_sets));
    check_same_columns(merged_layout, together.columns);
    check_same_layout(merged_layout, together_layout.columns);
    check_same_tally(layout_tally, together_layout.tally);
    const ColumnSet merged_all = merge_columns(std::move(all_sets));
    check_same_columns(merged_all, together.columns);
    check_same_layout(merged_all, together_layout.columns);
    check_same_more(merged_all, together_all.columns);
    check_same_tally(all_tally, together_all.tally);

    const bool whole_chunk_cuts = std::all_of(cuts.begin(), cuts.end(), [&](std::uint64_t cut) {
      return cut == 0 || cut == n || std::binary_search(chunk_starts.begin(), chunk_starts.end(), cut);
    });
    if (whole_chunk_cuts) {
      check_same_columns(together_layout.columns, whole.columns);
      check_same_layout(together_layout.columns, whole_layout.columns);
      check_same_tally(together_layout.tally, whole_layout.tally);
      check_same_more(together_all.columns, whole_all.columns);
      check_same_tally(together_all.tally, whole_all.tally);
    }
  }

  // (c) Rows that cover whole chunks (cut where a line begins with the chunk marker, plus the
  // text before the first chunk), batched by the driver: the same result as (a), whatever the
  // batching and the row counts, without options and with them (columns, layout, details,
  // peaks, key lines, unknown panels and tally).
  {
    std::vector<std::uint64_t> starts = chunk_starts;
    if (starts.empty() || starts.front() != 0) starts.insert(starts.begin(), 0);
    std::vector<index::ChunkRow> rows;
    std::vector<ByteRange> row_ranges;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::uint64_t end = i + 1 < starts.size() ? starts[i + 1] : n;
      const std::uint8_t selector = byte_at(input, (8 + i) % std::max<std::size_t>(size, 1));
      rows.push_back({static_cast<std::int64_t>(starts[i]), static_cast<std::int64_t>(end),
                      choose(row_count_choices, selector), choose(row_count_choices, selector >> 3)});
      row_ranges.push_back({static_cast<std::int64_t>(starts[i]), static_cast<std::int64_t>(end)});
    }
    auto parse_or_abort_rows = [&](std::uint64_t n_threads, ParseOptions options) {
      auto driven = parse_rows(file.path(), rows, panels(), nullptr, n_threads, options);
      if (!driven) {
        std::fprintf(stderr, "parse_rows failed on an existing file: %s\n", driven.error().message.c_str());
        std::abort();
      }
      return std::move(*driven);
    };
    const std::uint64_t n_threads = choose(thread_choices, byte_at(input, 8) >> 4);
    const ParseResult driven = parse_or_abort_rows(n_threads, {});
    check_columns(driven.columns);
    check_same_columns(driven.columns, whole.columns);
    check_same_tally(driven.tally, whole.tally);

    // Two batchings with the options: the thread count above and another one.
    for (const std::uint64_t threads : {n_threads, choose(thread_choices, byte_at(input, 9))}) {
      const ParseResult driven_layout = parse_or_abort_rows(threads, with_layout);
      check_same_columns(driven_layout.columns, whole.columns);
      check_layout(driven_layout.columns, input, row_ranges, chunk_starts);
      check_same_layout(driven_layout.columns, whole_layout.columns);
      check_same_tally(driven_layout.tally, whole_layout.tally);
      const ParseResult driven_all = parse_or_abort_rows(threads, with_all);
      check_same_columns(driven_all.columns, whole.columns);
      check_same_layout(driven_all.columns, whole_layout.columns);
      check_same_more(driven_all.columns, whole_all.columns);
      check_same_tally(driven_all.tally, whole_all.tally);
    }
  }
  return 0;
}
