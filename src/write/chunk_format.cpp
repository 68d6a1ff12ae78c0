// The chunk formatter: the exact text of one image's chunk, crystal blocks and reflection tables.
#include "write/chunk_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "given_values.h"
#include "write/fixed_number.h"
#include "pystr/py_number.h"
#include "pystr/py_text.h"
#include "write/key_lines.h"

namespace brindle::write {
namespace {

using namespace std::string_view_literals;

// Appends to the caller's buffer; numbers are rendered straight into the buffer's tail.
class Appender {
 public:
  explicit Appender(std::string& out) : out_(out) {}

  void text(std::string_view t) { out_.append(t); }
  void end_line() { out_.push_back('\n'); }

  // Grows the buffer by at most `bound` characters, lets put(first) write them and keeps
  // what it wrote up to the pointer it returns. The size handed to the callback is not used:
  // g++ 12's library passes the grown capacity there instead of the requested size.
  template <class Put>
  void render(std::size_t bound, Put put) {
    const std::size_t used = out_.size();
    out_.resize_and_overwrite(used + bound, [&](char* data, std::size_t) {
      return static_cast<std::size_t>(put(data + used) - data);
    });
  }

  template <int Precision>
  void fixed(float value, int width = 0, Sign sign = Sign::minus_only) {
    const auto bound =
        std::max(static_cast<std::size_t>(width), float_fixed_max_chars(Precision));
    render(bound, [&](char* p) { return put_fixed<Precision>(p, value, width, sign); });
  }

  void fixed(double value, int precision) {
    render(fixed_max_chars(precision),
           [&](char* p) { return put_fixed(p, value, 0, precision); });
  }

  void integer(std::int64_t value) {
    render(int_max_chars, [&](char* p) { return put_int(p, value); });
  }

 private:
  std::string& out_;
};

// Widths of the reflection table: h, k, l; I, sigma(I), peak, background; fs/px; ss/px.
constexpr int index_width = 4;
constexpr int value_width = 10;
constexpr int fs_width = 6;
constexpr int ss_width = 6;

constexpr std::string_view table_header =
    "   h    k    l          I   sigma(I)       peak background  fs/px  ss/px panel\n";

// Characters of a reflection row before its panel name, for any values.
constexpr std::size_t row_numbers_bound =
    3 * (int_max_chars + 1) + 3 * (float_fixed_max_chars(2) + 1) + float_fixed_max_chars(2) +
    (1 + float_fixed_max_chars(1) + 1) + (float_fixed_max_chars(1) + 1);

// Copies a panel name to `out` and returns its end. A name of 4 to 16 bytes, as every detector's
// are, is two overlapping word copies in place of a call: each row ends with one.
inline char* put_name(char* out, std::string_view name) {
  const char* s = name.data();
  const std::size_t n = name.size();
  if (n >= 8 && n <= 16) {
    std::uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    std::uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else {
    std::memcpy(out, s, n);
  }
  return out + n;
}

// Rows rendered at a time: the buffer is grown once for them, not once a row (the string's
// bookkeeping cost a row as much as a number), and their room stays within the cache.
constexpr std::uint64_t rows_per_render = 64;

void format_reflections(Appender& out, std::uint64_t first, std::uint64_t last,
                        const WriteColumns& c, const WriteIndex& index) {
  for (std::uint64_t start = first; start < last; start += rows_per_render) {
    const std::uint64_t stop = std::min(last, start + rows_per_render);
    std::size_t bound = 0;
    for (std::uint64_t o = start; o < stop; ++o)
      bound += row_numbers_bound + c.panel_names[index.panel_slots[o]].size() + 1;
    out.render(bound, [&](char* p) {
      for (std::uint64_t o = start; o < stop; ++o) {
        p = put_short(p, c.hkl[3 * o], index_width);
        *p++ = ' ';
        p = put_short(p, c.hkl[3 * o + 1], index_width);
        *p++ = ' ';
        p = put_short(p, c.hkl[3 * o + 2], index_width);
        *p++ = ' ';
        p = put_fixed<2>(p, c.I[o], value_width);
        *p++ = ' ';
        p = put_fixed<2>(p, c.sigma[o], value_width);
        *p++ = ' ';
        p = put_fixed<2>(p, c.peak[o], value_width);
        *p++ = ' ';
        p = put_fixed<2>(p, c.background[o], value_width);
        // A space of its own before fs, so that a value wider than six characters cannot run
        // into the background field (the same bytes as a width of seven whenever it fits).
        *p++ = ' ';
        p = put_fixed<1>(p, c.fs[o], fs_width);
        *p++ = ' ';
        p = put_fixed<1>(p, c.ss[o], ss_width);
        *p++ = ' ';
        p = put_name(p, c.panel_names[index.panel_slots[o]]);
        *p++ = '\n';
      }
      return p;
    });
  }
}

void format_axis(Appender& out, std::string_view name, std::span<const float> axis,
                 std::size_t crystal) {
  out.text(name);
  out.text(" ="sv);
  for (std::size_t k = 0; k < 3; ++k) {
    out.text(" "sv);
    out.fixed<7>(axis[3 * crystal + k] * 10.0f, 0, Sign::always);  // inverse Å to inverse nm
  }
  out.text(" nm^-1\n"sv);
}

void format_cell_string(Appender& out, std::string_view name,
                        const std::optional<std::string>& value) {
  if (!value) return;
  out.text(name);
  out.text(" = "sv);
  out.text(*value);
  out.end_line();
}

// 999 Å is what the parser stores for a crystal without a limit.
constexpr float no_limit = 999.0f;

// `none`: the file gave no limit for this crystal and its column still holds the 999 stored for
// that, so the line says so as the files do ("or inf A").
void format_resolution(Appender& out, float d, bool none = false) {
  // 1/d in inverse nm from d in Å, in double; no positive d (zero, negative, NaN) gives 0.
  // The quotient of 999 would print as 0.01 and read back as 1000 Å, so it is written as the 0
  // that reads back as no limit.
  out.text("diffraction_resolution_limit = "sv);
  out.fixed(d > 0.0f && d != no_limit ? 10.0 / static_cast<double>(d) : 0.0, 2);
  out.text(" nm^-1 or "sv);
  if (none && d == no_limit) {
    out.text("inf A\n"sv);
    return;
  }
  out.fixed<2>(d);
  out.text(" A\n"sv);
}

// The column value that the reader takes from a key line's value: its first token read by
// `read` and turned into the column's unit by `to_column`; nullopt when it gives none.
template <class Read, class ToColumn>
std::optional<float> value_read(std::string_view value, Read read, ToColumn to_column) {
  PySplit tokens(value, false);
  const auto token = tokens.next();
  if (!token) return std::nullopt;
  const auto number = read(*token);
  if (!number) return std::nullopt;
  return static_cast<float>(to_column(static_cast<double>(*number)));
}

bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

constexpr std::size_t no_line = static_cast<std::size_t>(-1);

// The key line of `row` with `role` that the reader took the row's value from (the last one),
// when the column still holds what its text reads as (`read` gives that, or nullopt), so that
// the line is written as its text: the file's digits rather than the column's rounding. no_line
// when there is none or the value changed.
template <class Read>
std::size_t unchanged_text(const WriteKeyLines& lines, const KeyLineIndex& keys, std::size_t row, KeyRole role,
                           float column, Read read) {
  std::size_t found = no_line;
  for (std::size_t j = keys.first(row); j < keys.last(row); ++j)
    if (keys.roles[static_cast<std::size_t>(lines.key[j])] == role) found = j;
  if (found == no_line) return no_line;
  const auto value = read(key_value(lines, found));
  return value && same_value(*value, column) ? found : no_line;
}

void format_key_line(Appender& out, const WriteKeyLines& lines, std::size_t j) {
  out.text(lines.names[static_cast<std::size_t>(lines.key[j])]);
  out.text(" = "sv);
  out.text(key_value(lines, j));
  out.end_line();
}

void format_reflection_list(Appender& out, std::size_t c, const WriteColumns& cols, const WriteIndex& index) {
  out.text("num_reflections = "sv);
  out.integer(cols.n_refl[c]);
  out.text("\nReflections measured after indexing\n"sv);
  out.text(table_header);
  format_reflections(out, index.obs_offsets[c], index.obs_offsets[c + 1], cols, index);
  out.text("End of reflections\n--- End crystal\n"sv);
}

// The key lines of one row, "name = value", but for those whose values the lines above wrote
// from the columns (`written(role, value)`).
template <class Written>
void format_key_lines(Appender& out, const WriteKeyLines& lines, const KeyLineIndex& keys, std::size_t row,
                      Written written, std::size_t done = no_line) {
  for (std::size_t j = keys.first(row); j < keys.last(row); ++j) {
    const auto key = static_cast<std::size_t>(lines.key[j]);
    if (j == done || written(keys.roles[key], key_value(lines, j))) continue;
    format_key_line(out, lines, j);
  }
}

// The rest of a crystal block from its key lines on, with each crystal's own values: a line
// whose value the details do not hold is left out unless a key line holds its text.
void format_crystal_details(Appender& out, std::size_t c, const WriteColumns& cols, const WriteIndex& index) {
  const WriteDetails& d = cols.details;
  const std::uint8_t given = d.crystal_given[c];
  const bool profile = (given & crystal_profile_radius) != 0, shift = (given & crystal_det_shift) != 0,
             resolution = (given & crystal_resolution) != 0;
  format_cell_string(out, "lattice_type"sv, d.lattice_type[c]);
  format_cell_string(out, "centering"sv, d.centering[c]);
  format_cell_string(out, "unique_axis"sv, d.unique_axis[c]);
  const auto read_float = [](auto to_column) {
    return [to_column](std::string_view v) { return value_read(v, [](auto t) { return py_float(t); }, to_column); };
  };
  if (profile) {
    const std::size_t text = unchanged_text(d.crystal_keys, index.crystal_keys, c, KeyRole::profile_radius,
                                            cols.profile_rad[c], read_float([](double r) { return r / 10.0; }));
    if (text != no_line) {
      format_key_line(out, d.crystal_keys, text);
    } else {
      out.text("profile_radius = "sv);
      out.fixed<5>(cols.profile_rad[c] * 10.0f);
      out.text(" nm^-1\n"sv);
    }
  }
  if (shift) {
    out.text("predict_refine/det_shift x = "sv);
    out.fixed<3>(d.det_shift[2 * c]);
    out.text(" y = "sv);
    out.fixed<3>(d.det_shift[2 * c + 1]);
    out.text(" mm\n"sv);
  }
  if (resolution) {
    // as the reader: the limit in inverse nm, its d in Å, 999 where it is not positive
    const std::size_t text = unchanged_text(
        d.crystal_keys, index.crystal_keys, c, KeyRole::resolution, cols.resolution[c],
        read_float([](double limit) { return limit > 0.0 ? 10.0 / limit : static_cast<double>(no_limit); }));
    if (text != no_line)
      format_key_line(out, d.crystal_keys, text);
    else
      format_resolution(out, cols.resolution[c], (given & crystal_no_limit) != 0);
  }
  format_key_lines(out, d.crystal_keys, index.crystal_keys, c, [&](KeyRole role, std::string_view value) {
    switch (role) {
      case KeyRole::from_columns: return true;
      case KeyRole::lattice_type: return d.lattice_type[c].has_value();
      case KeyRole::centering: return d.centering[c].has_value();
      case KeyRole::unique_axis: return d.unique_axis[c].has_value();
      case KeyRole::profile_radius: return profile;
      case KeyRole::resolution: return resolution;
      // the reader takes a shift only from a value with "y ="
      case KeyRole::det_shift: return shift && value.find("y =") != std::string_view::npos;
      default: return false;
    }
  });
  format_reflection_list(out, c, cols, index);
}

void format_crystal(Appender& out, std::size_t image, std::size_t c, const WriteColumns& cols,
                    const WriteIndex& index) {
  out.text("--- Begin crystal\nCell parameters "sv);
  const float* cell = &cols.cell[6 * c];
  out.fixed<5>(cell[0] / 10.0f);  // Å to nm
  out.text(" "sv);
  out.fixed<5>(cell[1] / 10.0f);
  out.text(" "sv);
  out.fixed<5>(cell[2] / 10.0f);
  out.text(" nm, "sv);
  out.fixed<5>(cell[3]);
  out.text(" "sv);
  out.fixed<5>(cell[4]);
  out.text(" "sv);
  out.fixed<5>(cell[5]);
  out.text(" deg\n"sv);

  format_axis(out, "astar"sv, cols.astar, c);
  format_axis(out, "bstar"sv, cols.bstar, c);
  format_axis(out, "cstar"sv, cols.cstar, c);
  if (cols.details.present) return format_crystal_details(out, c, cols, index);
  format_cell_string(out, "lattice_type"sv, cols.lattice_type);
  format_cell_string(out, "centering"sv, cols.centering);
  format_cell_string(out, "unique_axis"sv, cols.unique_axis);

  out.text("profile_radius = "sv);
  out.fixed<5>(cols.profile_rad[c] * 10.0f);
  out.text(
      " nm^-1\n"
      "predict_refine/initial_residual = 0.000000 (0.000000 0.000000 0.000000)\n"
      "predict_refine/final_residual = 0.000000 (0.000000 0.000000 0.000000)\n"
      "predict_refine/total_shifts = 0.000000e+00 0.000000e+00 0.000000e+00\n"
      "predict_refine/det_shift x = "sv);
  out.fixed<3>(cols.det_shift_x[image]);
  out.text(" y = "sv);
  out.fixed<3>(cols.det_shift_y[image]);
  out.text(" mm\n"sv);
  format_resolution(out, cols.resolution[c]);
  out.text("num_reflections = "sv);
  out.integer(cols.n_refl[c]);
  out.text(
      "\nnum_saturated_reflections = 0\n"
      "num_implausible_reflections = 0\n"
      "Reflections measured after indexing\n"sv);
  out.text(table_header);
  format_reflections(out, index.obs_offsets[c], index.obs_offsets[c + 1], cols, index);
  out.text("End of reflections\n--- End crystal\n"sv);
}

// A peak list in the layout of the files: "%7.2f %7.2f %10.2f %10.2f   %s".
void format_peaks(Appender& out, std::size_t image, const WriteColumns& cols, const WriteIndex& index) {
  const WriteDetails& d = cols.details;
  out.text("Peaks from peak search\n  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel\n"sv);
  for (std::size_t row = index.peak_starts[image]; row < index.peak_starts[image + 1]; ++row) {
    out.fixed<2>(d.peak_fs[row], 7);
    out.text(" "sv);
    out.fixed<2>(d.peak_ss[row], 7);
    out.text(" "sv);
    out.fixed<2>(d.peak_inverse_d[row], 10);
    out.text(" "sv);
    out.fixed<2>(d.peak_intensity[row], 10);
    out.text("   "sv);
    out.text(cols.panel_names[index.peak_slots[row]]);
    out.end_line();
  }
  out.text("End of peak list\n"sv);
}

// The image header with the image's own values; a line whose value the details do not hold is
// left out unless a key line holds its text, and the peak list is written only when the details
// hold the peak lists.
// `done`: the key line already written in the event line's place, or no_line.
void format_image_details(Appender& out, std::size_t image, const WriteColumns& cols, const WriteIndex& index,
                          std::size_t done) {
  const WriteDetails& d = cols.details;
  const std::uint8_t given = d.image_given[image];
  const bool energy = (given & image_energy) != 0, peak_count = (given & image_peak_count) != 0,
             camera = (given & image_camera_length) != 0 && image < cols.camera_length.size();
  if ((given & image_serial) != 0) {
    out.text("Image serial number: "sv);
    out.integer(d.serial[image]);
    out.end_line();
  }
  if (d.hit[image] >= 0) {
    out.text(d.hit[image] == 1 ? "hit = 1\n"sv : "hit = 0\n"sv);
  }
  format_cell_string(out, "indexed_by"sv, d.indexed_by[image]);
  const auto read_number = [](std::string_view v) {
    return value_read(v, [](auto t) { return py_number(t); }, [](double x) { return x; });
  };
  const std::size_t energy_text =
      energy ? unchanged_text(d.image_keys, index.image_keys, image, KeyRole::energy, cols.beam_energy[image],
                              read_number)
             : no_line;
  if (energy_text != no_line) {
    format_key_line(out, d.image_keys, energy_text);
  } else if (energy) {
    out.text("photon_energy_eV = "sv);
    out.fixed<6>(cols.beam_energy[image]);
    out.end_line();
  }
  const std::size_t camera_text =
      camera ? unchanged_text(d.image_keys, index.image_keys, image, KeyRole::camera_length,
                              cols.camera_length[image], read_number)
             : no_line;
  if (camera_text != no_line) {
    format_key_line(out, d.image_keys, camera_text);
  } else if (camera) {
    out.text("average_camera_length = "sv);
    out.fixed<6>(cols.camera_length[image]);
    out.text(" m\n"sv);
  }
  if (peak_count) {
    out.text("num_peaks = "sv);
    out.integer(cols.n_peaks[image]);
    out.end_line();
  }
  format_key_lines(out, d.image_keys, index.image_keys, image, [&](KeyRole role, std::string_view) {
    switch (role) {
      case KeyRole::hit: return d.hit[image] >= 0;
      case KeyRole::indexed_by: return d.indexed_by[image].has_value();
      case KeyRole::energy: return energy;
      case KeyRole::camera_length: return camera;
      case KeyRole::peak_count: return peak_count;
      default: return false;
    }
  }, done);
  if (d.peaks) format_peaks(out, image, cols, index);
}

// The chunk of an image with details, from its event line on. A chunk that had no event line
// gets none (unless its event was given a text since); a key line that stood in its place, which
// the reader takes no value from, is written there again, so that it reads back the same.
void format_details_chunk(Appender& out, std::size_t image, const WriteColumns& cols, const WriteIndex& index) {
  const WriteDetails& d = cols.details;
  const std::uint8_t given = d.image_given[image];
  std::size_t done = no_line;
  if (image >= cols.events.size()) {
    out.text("Event: //"sv);
    out.integer(static_cast<std::int64_t>(image));
    out.end_line();
  } else if ((given & image_event) != 0 || !cols.events[image].empty()) {
    out.text("Event: "sv);
    out.text(cols.events[image]);
    out.end_line();
  } else if ((given & image_key_at_event) != 0) {
    const KeyLineIndex& keys = index.image_keys;
    const std::size_t first = keys.first(image);
    if (first < keys.last(image)) {
      switch (keys.roles[static_cast<std::size_t>(d.image_keys.key[first])]) {
        case KeyRole::energy:
        case KeyRole::camera_length:
        case KeyRole::peak_count:
          format_key_line(out, d.image_keys, first);
          done = first;
          break;
        default:
          break;
      }
    }
  }
  format_image_details(out, image, cols, index, done);
  for (std::size_t c : index.crystals_of(image)) format_crystal(out, image, c, cols, index);
  out.text("----- End chunk -----\n"sv);
}

// The chunk with LF line ends.
void format_chunk_lf(std::string& buffer, std::size_t image, const WriteColumns& cols, const WriteIndex& index) {
  Appender out(buffer);
  const auto i = static_cast<std::int64_t>(image);
  out.text("----- Begin chunk -----\nImage filename: "sv);
  if (image < cols.filenames.size()) {
    out.text(cols.filenames[image]);
  } else {
    out.text("image_"sv);
    out.integer(i);
  }
  if (cols.details.present) {
    out.end_line();
    format_details_chunk(out, image, cols, index);
    return;
  }
  const auto crystals = index.crystals_of(image);
  out.text("\nEvent: "sv);
  if (image < cols.events.size()) {
    out.text(cols.events[image]);
  } else {
    out.text("//"sv);
    out.integer(i);
  }
  out.text("\nImage serial number: "sv);
  out.integer(i);
  out.text(crystals.empty() ? "\nhit = 1\nindexed_by = none\n"sv
                            : "\nhit = 1\nindexed_by = xgandalf\n"sv);
  out.text("n_indexing_tries = 1\nphoton_energy_eV = "sv);
  out.fixed<6>(cols.beam_energy[image]);
  out.text(
      "\nbeam_divergence = 0.00e+00 rad\n"
      "beam_bandwidth = 1.00e-08 (fraction)\n"
      "average_camera_length = "sv);
  out.fixed<6>(image < cols.camera_length.size() ? cols.camera_length[image] : 0.0f);
  out.text(" m\nnum_peaks = "sv);
  out.integer(cols.n_peaks[image]);
  out.text(
      "\nPeaks from peak search\n"
      "  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel\n"
      "End of peak list\n"sv);
  for (std::size_t c : crystals) format_crystal(out, image, c, cols, index);
  out.text("----- End chunk -----\n"sv);
}

}  // namespace

void line_feeds_to_crlf(std::string& out, std::size_t from) {
  std::size_t added = 0;
  for (std::size_t i = from; i < out.size(); ++i)
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) ++added;
  if (added == 0) return;
  std::size_t read = out.size();
  out.resize(out.size() + added);
  std::size_t write = out.size();
  // From the back, so that every byte moves once and none is overwritten before it is read.
  while (added > 0) {
    const char c = out[--read];
    out[--write] = c;
    if (c == '\n' && (read == 0 || out[read - 1] != '\r')) {
      out[--write] = '\r';
      --added;
    }
  }
}

bool crlf_header(std::string_view header) {
  const std::size_t first = header.find('\n');
  return first != std::string_view::npos && first > 0 && header[first - 1] == '\r';
}

void format_chunk(std::string& buffer, std::size_t image, const WriteColumns& cols,
                  const WriteIndex& index) {
  const std::size_t start = buffer.size();
  format_chunk_lf(buffer, image, cols, index);
  if (cols.crlf) line_feeds_to_crlf(buffer, start);
}

}  // namespace brindle::write
