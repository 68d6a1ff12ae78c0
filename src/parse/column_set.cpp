// Column set reservation, rollback, crystal and image appends, and the ordered merge.
#include "parse/column_set.h"

#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace brindle::parse {
namespace {

template <class Vec>
void try_reserve(Vec& v, std::uint64_t n) {
  try {
    v.reserve(static_cast<std::size_t>(n));
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
}

// Appends every set's column `member` to out, releasing each input right after its copy.
template <class Vec>
void concatenate(std::vector<ColumnSet>& sets, Vec ColumnSet::*member, Vec& out) {
  using T = typename Vec::value_type;
  std::size_t total = 0;
  for (auto& s : sets) total += (s.*member).size();
  out.reserve(total);
  for (auto& s : sets) {
    auto& column = s.*member;
    if constexpr (std::is_same_v<T, std::string>) {
      for (auto& text : column) out.push_back(std::move(text));
    } else {
      out.insert(out.end(), column.begin(), column.end());
    }
    Vec().swap(column);
  }
}

}  // namespace

void ColumnSet::reserve(const CapacityHints& hints) {
  const std::uint64_t o = hints.observations, c = hints.crystals, i = hints.images;
  // Guard the multiplications: a hint this large cannot be reserved anyway.
  constexpr std::uint64_t limit = std::uint64_t{1} << 56;
  if (o < limit) {
    try_reserve(hkl, 3 * o);
    for (auto* v : {&I, &sigma, &peak, &background, &fs, &ss}) try_reserve(*v, o);
    try_reserve(panel_id, o);
    try_reserve(crystal_id, o);
  }
  if (c < limit) {
    try_reserve(cell, 6 * c);
    for (auto* v : {&astar, &bstar, &cstar}) try_reserve(*v, 3 * c);
    try_reserve(profile_rad, c);
    try_reserve(resolution, c);
    for (auto* v : {&n_refl, &image_id, &crystal_in_image}) try_reserve(*v, c);
  }
  if (i < limit) {
    for (auto* v : {&beam_energy, &det_shift_x, &det_shift_y, &camera_length}) try_reserve(*v, i);
    try_reserve(n_peaks, i);
    try_reserve(filenames, i);
    try_reserve(events, i);
  }
}

void ColumnSet::rollback_observations(std::size_t start) {
  hkl.resize(3 * start);
  for (auto* v : {&I, &sigma, &peak, &background, &fs, &ss}) v->resize(start);
  panel_id.resize(start);
  crystal_id.resize(start);
}

void ColumnSet::append_crystal(const CrystalRow& row, std::size_t observation_start, std::size_t image_row,
                               std::uint32_t crystal_in_image_counter) {
  cell.insert(cell.end(), row.cell.begin(), row.cell.end());
  astar.insert(astar.end(), row.astar.begin(), row.astar.end());
  bstar.insert(bstar.end(), row.bstar.begin(), row.bstar.end());
  cstar.insert(cstar.end(), row.cstar.begin(), row.cstar.end());
  profile_rad.push_back(row.profile_rad);
  resolution.push_back(row.resolution);
  n_refl.push_back(static_cast<std::int32_t>(n_obs() - observation_start));
  image_id.push_back(static_cast<std::int32_t>(image_row));
  crystal_in_image.push_back(static_cast<std::int32_t>(crystal_in_image_counter));
}

std::size_t ColumnSet::append_image(float energy, std::int32_t peaks, float camera, std::string&& filename,
                                    std::string&& event) {
  beam_energy.push_back(energy);
  det_shift_x.push_back(0.0f);
  det_shift_y.push_back(0.0f);
  camera_length.push_back(camera);
  n_peaks.push_back(peaks);
  filenames.push_back(std::move(filename));
  events.push_back(std::move(event));
  return beam_energy.size() - 1;
}

ColumnSet merge_columns(std::vector<ColumnSet>&& sets) {
  if (sets.empty()) return {};
  if (sets.size() == 1) return std::move(sets.front());

  std::int32_t crystals_before = 0, images_before = 0;
  for (auto& s : sets) {
    if (crystals_before != 0)
      for (auto& id : s.crystal_id) id += crystals_before;
    if (images_before != 0)
      for (auto& id : s.image_id) id += images_before;
    crystals_before += static_cast<std::int32_t>(s.n_cryst());
    images_before += static_cast<std::int32_t>(s.n_img());
  }

  ColumnSet out;
  concatenate(sets, &ColumnSet::hkl, out.hkl);
  concatenate(sets, &ColumnSet::I, out.I);
  concatenate(sets, &ColumnSet::sigma, out.sigma);
  concatenate(sets, &ColumnSet::peak, out.peak);
  concatenate(sets, &ColumnSet::background, out.background);
  concatenate(sets, &ColumnSet::fs, out.fs);
  concatenate(sets, &ColumnSet::ss, out.ss);
  concatenate(sets, &ColumnSet::panel_id, out.panel_id);
  concatenate(sets, &ColumnSet::crystal_id, out.crystal_id);
  concatenate(sets, &ColumnSet::cell, out.cell);
  concatenate(sets, &ColumnSet::astar, out.astar);
  concatenate(sets, &ColumnSet::bstar, out.bstar);
  concatenate(sets, &ColumnSet::cstar, out.cstar);
  concatenate(sets, &ColumnSet::profile_rad, out.profile_rad);
  concatenate(sets, &ColumnSet::resolution, out.resolution);
  concatenate(sets, &ColumnSet::n_refl, out.n_refl);
  concatenate(sets, &ColumnSet::image_id, out.image_id);
  concatenate(sets, &ColumnSet::crystal_in_image, out.crystal_in_image);
  concatenate(sets, &ColumnSet::beam_energy, out.beam_energy);
  concatenate(sets, &ColumnSet::det_shift_x, out.det_shift_x);
  concatenate(sets, &ColumnSet::det_shift_y, out.det_shift_y);
  concatenate(sets, &ColumnSet::camera_length, out.camera_length);
  concatenate(sets, &ColumnSet::n_peaks, out.n_peaks);
  concatenate(sets, &ColumnSet::filenames, out.filenames);
  concatenate(sets, &ColumnSet::events, out.events);
  return out;
}

}  // namespace brindle::parse
