// Which values an image's or a crystal's lines gave: the bits of image_given and crystal_given,
// as the parser sets them and the writer reads them (where a bit is clear, the column holds a
// stand-in and no line is written).
#pragma once

#include <cstdint>

namespace brindle {

enum ImageGiven : std::uint8_t {
  image_energy = 1,
  image_camera_length = 2,
  image_peak_count = 4,
  image_serial = 8,
  image_indexed_by = 16,
  image_event = 32,         // an "Event:" line followed the file name (its text may be empty)
  image_key_at_event = 64,  // a key line stood where the event line belongs; no column reads it
};

enum CrystalGiven : std::uint8_t {
  crystal_profile_radius = 1,
  crystal_resolution = 2,
  crystal_det_shift = 4,
  crystal_lattice_type = 8,
  crystal_centering = 16,
  crystal_unique_axis = 32,
  crystal_no_limit = 64,  // the resolution line gave no positive limit ("0.00 nm^-1 or inf A")
};

}  // namespace brindle
