// The writer's inputs: read-only views of the caller's arrays, the name lists, the cell strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::write {

// Key lines to write back as "name = value", as read_chunks gives them (keys=True): line j
// belongs to row row[j] (rows ascending), is named names[key[j]], and its value is
// bytes[value_end[j - 1], value_end[j]) (from 0 for the first).
struct WriteKeyLines {
  bool present = false;
  std::vector<std::string> names;
  std::span<const std::int32_t> row, key;
  std::span<const std::int64_t> value_end;
  std::string_view bytes;
};

// What write_chunks writes beyond the 23 columns, as read_chunks gives it: per image the serial
// number, hit flag, indexer and which values were given (ImageGiven bits, given_values.h); per
// crystal its detector shift, lattice type, centering and unique axis and which were given
// (CrystalGiven bits); the peak lists, when `peaks` is set; and the key lines of the
// image headers and crystal blocks, when present. A line whose value was not given is left out
// rather than written with a stand-in.
struct WriteDetails {
  bool present = false;
  std::span<const std::int64_t> serial;
  std::span<const std::int8_t> hit;
  std::span<const std::uint8_t> image_given;
  std::vector<std::optional<std::string>> indexed_by;
  std::span<const float> det_shift;  // x, y per crystal
  std::span<const std::uint8_t> crystal_given;
  std::vector<std::optional<std::string>> lattice_type, centering, unique_axis;
  bool peaks = false;
  std::span<const float> peak_fs, peak_ss, peak_inverse_d, peak_intensity;
  std::span<const std::int16_t> peak_panel;
  std::span<const std::int32_t> peak_image;
  WriteKeyLines image_keys, crystal_keys;
};

// Borrowed flat runs in row-major order: `hkl` holds 3 values per observation, `cell` 6 per
// crystal, `astar`, `bstar`, `cstar` 3 per crystal. Lengths are checked by
// build_write_index, not assumed. Texts are UTF-8.
struct WriteColumns {
  // Observation level.
  std::span<const std::int16_t> hkl;
  std::span<const float> I, sigma, peak, background, fs, ss;
  std::span<const std::int16_t> panel_id;
  // Crystal level.
  std::span<const float> cell, astar, bstar, cstar, profile_rad, resolution;
  std::span<const std::int32_t> n_refl, image_id;
  // Image level.
  std::span<const float> beam_energy;
  std::span<const std::int32_t> n_peaks;
  std::span<const float> det_shift_x, det_shift_y, camera_length;

  std::vector<std::string> filenames, events, panel_names;
  std::optional<std::string> lattice_type, centering, unique_axis;  // nullopt: no line written
  std::string header;
  // Every line of the chunks ends with CR LF rather than LF (that of a CRLF header).
  bool crlf = false;
  WriteDetails details;

  std::size_t n_obs() const { return I.size(); }
  std::size_t n_cryst() const { return n_refl.size(); }
  std::size_t n_img() const { return beam_energy.size(); }
};

}  // namespace brindle::write
