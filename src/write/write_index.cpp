// Length checks, observation offsets, image crystal lists, panel slots and the line-feed check.
#include "write/write_index.h"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace brindle::write {
namespace {

// Checks the writer's columns and derives the lookups that lead from an image to its crystals,
// observations, peaks and key lines. build_write_index compares lengths first, because later steps
// use positions from one array in another, then builds offsets, crystal lists and panel slots, and
// adds the parts for the details only when those are present. Groups are stored flat beside an
// array of starts with one entry more than there are groups, so group i spans [starts[i], starts[i
// + 1]). check_line_feeds is a separate pass over the texts. Bad input comes back as an
// invalid-input error for the first problem found.
Result<void> check_lengths(const WriteColumns& c) {
  const std::size_t n_obs = c.n_obs(), n_cryst = c.n_cryst(), n_img = c.n_img();
  struct Length {
    const char* name;
    std::size_t length;
    std::size_t expected;
  };
  // In this order; the first mismatch is reported.
  const Length lengths[] = {
      {"hkl", c.hkl.size(), 3 * n_obs},
      {"sigma", c.sigma.size(), n_obs},
      {"peak", c.peak.size(), n_obs},
      {"background", c.background.size(), n_obs},
      {"fs", c.fs.size(), n_obs},
      {"ss", c.ss.size(), n_obs},
      {"panel_id", c.panel_id.size(), n_obs},
      {"cell", c.cell.size(), 6 * n_cryst},
      {"astar", c.astar.size(), 3 * n_cryst},
      {"bstar", c.bstar.size(), c.astar.size()},
      {"cstar", c.cstar.size(), c.astar.size()},
      {"profile_rad", c.profile_rad.size(), n_cryst},
      {"resolution", c.resolution.size(), n_cryst},
      {"image_id", c.image_id.size(), n_cryst},
      {"n_peaks", c.n_peaks.size(), n_img},
      {"det_shift_x", c.det_shift_x.size(), n_img},
      {"det_shift_y", c.det_shift_y.size(), n_img},
  };
  // The expected counts come from the lengths of I, n_refl and beam_energy, so those three have no
  // entry of their own. bstar and cstar are held against astar, which has already been compared
  // with 3 per crystal when their turn comes.
  for (const Length& l : lengths)
    if (l.length != l.expected)
      return fail(WorkError::invalid_input(
          std::string(l.name) + ": length " + std::to_string(l.length) + ", expected " +
          std::to_string(l.expected)));
  return {};
}

// Running sum of n_refl: crystal row r owns observations [offsets[r], offsets[r + 1]). Counts {3,
// 0, 2} give {0, 3, 3, 5}, so a crystal without reflections has an empty range.
Result<std::vector<std::uint64_t>> observation_offsets(const WriteColumns& c) {
  const std::uint64_t n_obs = c.n_obs();
  std::vector<std::uint64_t> offsets;
  offsets.reserve(c.n_cryst() + 1);
  offsets.push_back(0);
  std::uint64_t end = 0;
  for (std::size_t row = 0; row < c.n_refl.size(); ++row) {
    const std::int32_t n = c.n_refl[row];
    // Compares with what is left instead of adding first. This same test keeps end at or below
    // n_obs, so the unsigned subtraction cannot wrap. With 5 observations and end at 3, a count of
    // 3 fails against the remaining 2. The sign is tested first because the cast would turn a
    // negative count into a huge one.
    if (n < 0 || static_cast<std::uint64_t>(n) > n_obs - end)
      return fail(WorkError::invalid_input(
          "n_refl[" + std::to_string(row) + "] = " + std::to_string(n) + " overruns the " +
          std::to_string(n_obs) + " observations"));
    end += static_cast<std::uint64_t>(n);
    offsets.push_back(end);
  }
  return offsets;
}

// Counting sort of the crystal rows by image: stable, so each list stays ascending.
void image_crystal_lists(const WriteColumns& c, WriteIndex& index) {
  const std::size_t n_img = c.n_img();
  // A crystal whose id names no image is left out of the lists without an error. The counting and
  // the filling pass must share this test, or the fill would write outside the ranges that were
  // counted.
  auto names_image = [n_img](std::int32_t id) {
    return id >= 0 && static_cast<std::size_t>(id) < n_img;
  };
  index.crystal_starts.assign(n_img + 1, 0);
  for (std::int32_t id : c.image_id)
    if (names_image(id)) ++index.crystal_starts[static_cast<std::size_t>(id) + 1];
  // For two images and image_id {1, 0, 1, -1}, the counts {0, 1, 2} become the starts {0, 1, 3},
  // and image_crystals ends up as {1, 0, 2}: row 1 for image 0, rows 0 and 2 for image 1.
  for (std::size_t i = 0; i < n_img; ++i) index.crystal_starts[i + 1] += index.crystal_starts[i];
  index.image_crystals.resize(index.crystal_starts[n_img]);
  // The next free place of each image, kept as a copy because filling advances it while
  // crystal_starts must keep the starts. The last start is dropped, being the total and not an
  // image's.
  std::vector<std::size_t> next(index.crystal_starts.begin(), index.crystal_starts.end() - 1);
  for (std::size_t row = 0; row < c.image_id.size(); ++row) {
    const std::int32_t id = c.image_id[row];
    if (names_image(id)) index.image_crystals[next[static_cast<std::size_t>(id)]++] = row;
  }
}

// The number of peaks is taken from peak_fs, so the other peak arrays are measured against it.
// They are compared even when the peaks flag is off, while the flag decides only whether the peaks
// are indexed.
Result<void> check_detail_lengths(const WriteColumns& c) {
  const WriteDetails& d = c.details;
  const std::size_t n_cryst = c.n_cryst(), n_img = c.n_img(), n_peaks = d.peak_fs.size();
  struct Length {
    const char* name;
    std::size_t length;
    std::size_t expected;
  };
  const Length lengths[] = {
      {"serial", d.serial.size(), n_img},
      {"hit", d.hit.size(), n_img},
      {"image_given", d.image_given.size(), n_img},
      {"indexed_by", d.indexed_by.size(), n_img},
      {"det_shift", d.det_shift.size(), 2 * n_cryst},
      {"crystal_given", d.crystal_given.size(), n_cryst},
      {"lattice_type", d.lattice_type.size(), n_cryst},
      {"centering", d.centering.size(), n_cryst},
      {"unique_axis", d.unique_axis.size(), n_cryst},
      {"peaks ss", d.peak_ss.size(), n_peaks},
      {"peaks inverse_d", d.peak_inverse_d.size(), n_peaks},
      {"peaks intensity", d.peak_intensity.size(), n_peaks},
      {"peaks panel_id", d.peak_panel.size(), n_peaks},
      {"peaks image_id", d.peak_image.size(), n_peaks},
  };
  for (const Length& l : lengths)
    if (l.length != l.expected)
      return fail(WorkError::invalid_input(std::string(l.name) + ": length " + std::to_string(l.length) +
                                           ", expected " + std::to_string(l.expected)));
  return {};
}

// The peak rows of each image: they must come in image order.
Result<std::vector<std::size_t>> peak_starts(const WriteColumns& c) {
  const std::size_t n_img = c.n_img();
  std::vector<std::size_t> starts(n_img + 1, 0);
  std::int64_t before = 0;
  for (std::size_t row = 0; row < c.details.peak_image.size(); ++row) {
    const std::int32_t id = c.details.peak_image[row];
    // before starts at 0, so a negative id fails here before it is cast. Repeated ids pass, and an
    // image that is skipped gets an empty range from the sum below.
    if (id < before || static_cast<std::size_t>(id) >= n_img)
      return fail(WorkError::invalid_input("peaks image_id[" + std::to_string(row) + "] = " + std::to_string(id) +
                                           " is out of image order or outside the " + std::to_string(n_img) +
                                           " images"));
    before = id;
    ++starts[static_cast<std::size_t>(id) + 1];
  }
  for (std::size_t i = 0; i < n_img; ++i) starts[i + 1] += starts[i];
  return starts;
}

// Gives one slot per id, in the order of the ids, and serves both the observations and the peaks.
// Without ids it succeeds even when there are no panel names.
Result<std::vector<std::uint32_t>> panel_slots(const WriteColumns& c, std::span<const std::int16_t> ids) {
  const std::size_t n_names = c.panel_names.size();
  // Slots are stored in 32 bits, and this bound is what makes the narrowing cast at the end of the
  // loop lossless.
  if (n_names > std::numeric_limits<std::uint32_t>::max())
    internal_failure("more panel names than a panel slot can address");
  const auto n = static_cast<std::int64_t>(n_names);
  std::vector<std::uint32_t> slots;
  slots.reserve(ids.size());
  for (std::int16_t p : ids) {
    // With three names, -1 becomes slot 2 and -3 slot 0, while -4 becomes -1 and is rejected
    // below. The sum is done in 64 bits, so it cannot overflow.
    const std::int64_t slot = p < 0 ? p + n : p;  // negative positions count from the end
    if (slot < 0 || slot >= n)
      return fail(WorkError::invalid_input(
          "panel_id " + std::to_string(p) + " has no name (" + std::to_string(n_names) +
          " panel names)"));
    slots.push_back(static_cast<std::uint32_t>(slot));
  }
  return slots;
}

// The position of the first line feed in characters (code points), or npos.
std::size_t line_feed_position(std::string_view text) {
  const void* hit = std::memchr(text.data(), '\n', text.size());
  if (hit == nullptr) return std::string_view::npos;
  const auto bytes = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  std::size_t chars = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted. In "é" followed by a line feed,
  // the feed is at byte 2 but at reported position 1.
  for (std::size_t i = 0; i < bytes; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++chars;  // UTF-8 lead bytes
  return chars;
}

Result<void> check_list(const char* argument, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::size_t pos = line_feed_position(texts[i]);
    if (pos != std::string_view::npos)
      return fail(WorkError::invalid_input(
          std::string(argument) + "[" + std::to_string(i) + "] holds a line feed at position " +
          std::to_string(pos)));
  }
  return {};
}

Result<void> check_optional(const char* argument, const std::optional<std::string>& text) {
  if (!text) return {};
  const std::size_t pos = line_feed_position(*text);
  if (pos == std::string_view::npos) return {};
  return fail(WorkError::invalid_input(
      std::string(argument) + " holds a line feed at position " + std::to_string(pos)));
}

}  // namespace

Result<WriteIndex> build_write_index(const WriteColumns& columns) {
  if (auto r = check_lengths(columns); !r) return fail(std::move(r.error()));
  WriteIndex index;
  auto offsets = observation_offsets(columns);
  if (!offsets) return fail(std::move(offsets.error()));
  index.obs_offsets = std::move(*offsets);
  // This step has no failure to report, but it must follow check_lengths, since the rows it stores
  // are used as crystal rows.
  image_crystal_lists(columns, index);
  auto slots = panel_slots(columns, columns.panel_id);
  if (!slots) return fail(std::move(slots.error()));
  index.panel_slots = std::move(*slots);
  if (columns.details.present) {
    if (auto r = check_detail_lengths(columns); !r) return fail(std::move(r.error()));
    if (columns.details.peaks) {
      auto starts = peak_starts(columns);
      if (!starts) return fail(std::move(starts.error()));
      index.peak_starts = std::move(*starts);
      auto peak_slots = panel_slots(columns, columns.details.peak_panel);
      if (!peak_slots) return fail(std::move(peak_slots.error()));
      index.peak_slots = std::move(*peak_slots);
    }
    // Image key lines are indexed by image and crystal key lines by crystal row, hence the
    // different row counts.
    auto image_keys = index_key_lines(columns.details.image_keys, columns.n_img(), "image_keys");
    if (!image_keys) return fail(std::move(image_keys.error()));
    index.image_keys = std::move(*image_keys);
    // The level text is more than a label for messages: index_key_lines compares it with
    // "crystal_keys" to choose the table of roles.
    auto crystal_keys = index_key_lines(columns.details.crystal_keys, columns.n_cryst(), "crystal_keys");
    if (!crystal_keys) return fail(std::move(crystal_keys.error()));
    index.crystal_keys = std::move(*crystal_keys);
  }
  return index;
}

// write_stream_file calls this before it creates the file, so a rejected text leaves the path
// untouched.
Result<void> check_line_feeds(const WriteColumns& columns) {
  if (auto r = check_list("filenames", columns.filenames); !r) return r;
  if (auto r = check_list("events", columns.events); !r) return r;
  if (auto r = check_list("panel_names", columns.panel_names); !r) return r;
  if (auto r = check_optional("lattice_type", columns.lattice_type); !r) return r;
  if (auto r = check_optional("centering", columns.centering); !r) return r;
  if (auto r = check_optional("unique_axis", columns.unique_axis); !r) return r;
  const WriteDetails& d = columns.details;
  // The list holds pointers so that the four vectors are not copied. It is walked whether or not
  // the details are marked present.
  for (const auto* texts : {&d.indexed_by, &d.lattice_type, &d.centering, &d.unique_axis})
    for (const auto& text : *texts)
      if (auto r = check_optional("a text of the details", text); !r) return r;
  return {};
}

}  // namespace brindle::write
