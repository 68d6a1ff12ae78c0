// Owning storage behind the writer's column views, filled row by row in the writer tests.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "write/write_columns.h"

namespace brindle::write::testing {

// Stores the writer's input columns in vectors that grow one row at a time and exposes them
// together as a WriteColumns through view(). Rows go in from the outside in: an image, then a
// crystal that refers to it by number, then that crystal's reflections, because add_reflection
// counts each row towards the crystal added last. The fields are public so that tests can shorten,
// lengthen or overwrite single columns after filling them. The struct owns the data, so keep it
// alive and unmodified while a view of it is in use. random_columns fills one with mixed ordinary
// and awkward values.
struct OwnedColumns {
  std::vector<std::int16_t> hkl, panel_id;
  std::vector<float> I, sigma, peak, background, fs, ss;
  std::vector<float> cell, astar, bstar, cstar, profile_rad, resolution;
  std::vector<std::int32_t> n_refl, image_id;
  std::vector<float> beam_energy, det_shift_x, det_shift_y, camera_length;
  std::vector<std::int32_t> n_peaks;
  std::vector<std::string> filenames, events, panel_names;
  std::optional<std::string> lattice_type, centering, unique_axis;
  std::string header;

  // An image with its file name and event (both lists grow with it).
  void add_image(float energy, std::int32_t peaks, float shift_x, float shift_y, float camera,
                 std::string filename, std::string event) {
    beam_energy.push_back(energy);
    n_peaks.push_back(peaks);
    det_shift_x.push_back(shift_x);
    det_shift_y.push_back(shift_y);
    camera_length.push_back(camera);
    filenames.push_back(std::move(filename));
    events.push_back(std::move(event));
  }

  // A crystal of image `image`; add_reflection then adds its observations.
  void add_crystal(std::int32_t image, std::array<float, 6> c, std::array<float, 3> a,
                   std::array<float, 3> b, std::array<float, 3> cs, float profile, float res) {
    // Six cell values and three per axis go in for each crystal, so crystal n starts at cell[6n]
    // and at astar[3n].
    cell.insert(cell.end(), c.begin(), c.end());
    astar.insert(astar.end(), a.begin(), a.end());
    bstar.insert(bstar.end(), b.begin(), b.end());
    cstar.insert(cstar.end(), cs.begin(), cs.end());
    profile_rad.push_back(profile);
    resolution.push_back(res);
    // The count starts at zero and add_reflection raises it, so a crystal's rows must be added
    // before the next crystal.
    n_refl.push_back(0);
    image_id.push_back(image);
  }

  // An observation of the last crystal added.
  void add_reflection(std::int16_t h, std::int16_t k, std::int16_t l, float i, float s, float pk,
                      float bg, float f, float sl, std::int16_t panel) {
    hkl.insert(hkl.end(), {h, k, l});
    I.push_back(i);
    sigma.push_back(s);
    peak.push_back(pk);
    background.push_back(bg);
    fs.push_back(f);
    ss.push_back(sl);
    panel_id.push_back(panel);
    // Without a crystal the row is stored but counted nowhere, which lets a test build
    // observations alone.
    if (!n_refl.empty()) ++n_refl.back();
  }

  // Lengths are passed on as they are, so a column that a test has altered reaches the code under
  // test with its mismatch.
  WriteColumns view() const {
    WriteColumns c;
    c.hkl = hkl;
    c.I = I;
    c.sigma = sigma;
    c.peak = peak;
    c.background = background;
    c.fs = fs;
    c.ss = ss;
    c.panel_id = panel_id;
    c.cell = cell;
    c.astar = astar;
    c.bstar = bstar;
    c.cstar = cstar;
    c.profile_rad = profile_rad;
    c.resolution = resolution;
    c.n_refl = n_refl;
    c.image_id = image_id;
    c.beam_energy = beam_energy;
    c.n_peaks = n_peaks;
    c.det_shift_x = det_shift_x;
    c.det_shift_y = det_shift_y;
    c.camera_length = camera_length;
    c.filenames = filenames;
    c.events = events;
    c.panel_names = panel_names;
    c.lattice_type = lattice_type;
    c.centering = centering;
    c.unique_axis = unique_axis;
    c.header = header;
    return c;
  }
};

// Images with 0 to 3 crystals of 0 to 40 reflections each, with NaN, negative zero and
// large values mixed in; some crystals name no image.
inline OwnedColumns random_columns(unsigned seed, int n_images) {
  // A seed repeats its data within one build, but the distributions and the order in which
  // arguments are evaluated may differ between toolchains.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-500.0f, 5000.0f);
  std::uniform_int_distribution<int> index(-40, 40), pick(0, 19);
  // Draws 0, 1 and 2 out of twenty replace the value, so about 85 percent of values pass through
  // unchanged.
  auto odd = [&](float v) {
    switch (pick(rng)) {
      case 0: return std::nanf("");
      case 1: return -0.0f;
      case 2: return 1.0e9f;
      default: return v;
    }
  };
  OwnedColumns c;
  c.panel_names = {"p0", "p1", "q2", "panel_long_name"};
  c.lattice_type = "hexagonal";
  c.unique_axis = "c";
  c.header = "stream format 2.3\n";
  for (int i = 0; i < n_images; ++i) {
    c.add_image(odd(9000.0f + value(rng)), pick(rng), odd(value(rng) / 1000.0f),
                odd(value(rng) / 1000.0f), odd(0.1f), "img" + std::to_string(i) + ".h5",
                "//" + std::to_string(i));
    const int n_crystals = pick(rng) % 4;
    for (int k = 0; k < n_crystals; ++k) {
      // One crystal in twenty gets -1; its reflections are still stored and counted in n_refl.
      const std::int32_t image = pick(rng) == 0 ? -1 : i;
      c.add_crystal(image, {odd(78.9f), 78.9f, 38.0f, 90.0f, 90.0f, odd(120.0f)},
                    {odd(0.01f), -0.02f, 0.0f}, {0.003f, odd(0.0125f), -0.0f},
                    {0.0f, 0.0f, odd(0.026f)}, odd(0.0005f), odd(value(rng) / 1000.0f));
      // Gives even counts from 0 to 38, so some crystals have no reflections.
      const int n = pick(rng) * 2;
      // The remainder keeps the sign of the index, so panel ids run from -3 to 3. With four names
      // all of these are valid, negative ones counting from the end.
      for (int r = 0; r < n; ++r)
        c.add_reflection(static_cast<std::int16_t>(index(rng)),
                         static_cast<std::int16_t>(index(rng)),
                         static_cast<std::int16_t>(index(rng)), odd(value(rng)), odd(value(rng)),
                         value(rng), odd(value(rng)), value(rng) / 3.0f, odd(value(rng) / 7.0f),
                         static_cast<std::int16_t>(index(rng) % 4));
    }
  }
  // Integer division: five images keep two lengths, a single image keeps none.
  c.camera_length.resize(c.camera_length.size() / 2);  // the later images print 0
  return c;
}

}  // namespace brindle::write::testing
