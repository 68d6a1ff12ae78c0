// The writer's inputs: read-only views of the caller's arrays, the name lists, the cell strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brindle::write {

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

  std::size_t n_obs() const { return I.size(); }
  std::size_t n_cryst() const { return n_refl.size(); }
  std::size_t n_img() const { return beam_energy.size(); }
};

}  // namespace brindle::write
