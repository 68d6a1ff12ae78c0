// Column set reservation, rollback, crystal and image appends, and the ordered merge.
#include "parse/column_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "parse/panel_map.h"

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

// Appends every set's column (`column_of(set)`) to out, releasing each input right after its copy.
template <class Vec, class Of>
void concatenate(std::vector<ColumnSet>& sets, Of column_of, Vec& out) {
  using T = typename Vec::value_type;
  std::size_t total = 0;
  for (auto& s : sets) total += column_of(s).size();
  out.reserve(total);
  for (auto& s : sets) {
    Vec& column = column_of(s);
    if constexpr (std::is_same_v<T, std::string>) {
      for (auto& text : column) out.push_back(std::move(text));
    } else {
      out.insert(out.end(), column.begin(), column.end());
    }
    Vec().swap(column);
  }
}

// Adds one set's unknown panel names to the joined tally.
void add_unknown_panels(UnknownPanels& from, UnknownPanels& into) {
  for (const auto& [name, seen] : from) {
    auto [it, fresh] = into.try_emplace(name, seen);
    if (!fresh) {
      it->second.count += seen.count;
      if (seen.first_offset < it->second.first_offset) it->second.first_offset = seen.first_offset;
    }
  }
  UnknownPanels().swap(from);
}

// Calls f(column, components) for each observation column of `set`.
template <class F>
void for_observation_columns(ColumnSet& set, F&& f) {
  f(set.hkl, 3);
  for (auto* v : {&set.I, &set.sigma, &set.peak, &set.background, &set.fs, &set.ss}) f(*v, 1);
  f(set.panel_id, 1);
  f(set.crystal_id, 1);
}

// Joins one observation column of `sets` into `target`, a column sized by size_for_batches.
// When every batch's rows lie in its window, the windows come in row order and each holds no
// more rows than fit before the next, so moving each batch's rows down to follow the last never
// overwrites rows still to move. Otherwise the rows are copied into a new buffer.
template <class Member>
void settle_column(std::vector<ColumnSet>& sets, Member member, ColumnSet& out) {
  auto& target = out.*member;
  using Vec = std::remove_reference_t<decltype(target)>;
  using T = typename Vec::value_type;
  bool in_windows = true;
  for (auto& s : sets) {
    const Vec& column = s.*member;
    if (!column.empty() && column.data() != column.get_allocator().window) in_windows = false;
  }
  if (!in_windows) {
    Vec copied;
    concatenate(sets, [member](ColumnSet& s) -> auto& { return s.*member; }, copied);
    target.swap(copied);  // the sized buffer goes with `copied`
    return;
  }
  std::size_t at = 0;
  for (auto& s : sets) {
    Vec& column = s.*member;
    if (!column.empty()) {
      if (column.data() != target.data() + at) std::memmove(target.data() + at, column.data(), column.size() * sizeof(T));
      at += column.size();
    }
    Vec().swap(column);
  }
  target.resize(at);
}

}  // namespace

bool ColumnSet::size_for_batches(std::uint64_t rows) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 56;
  if (rows >= limit) return false;
  try {
    for_observation_columns(*this, [rows](auto& column, std::size_t k) {
      using Vec = std::remove_reference_t<decltype(column)>;
      Vec sized(Vec::allocator_type::keeping());
      sized.resize(k * static_cast<std::size_t>(rows));
      column.swap(sized);
    });
  } catch (const std::length_error&) {
    for_observation_columns(*this, [](auto& column, std::size_t) { std::remove_reference_t<decltype(column)>().swap(column); });
    return false;
  } catch (const std::bad_alloc&) {
    for_observation_columns(*this, [](auto& column, std::size_t) { std::remove_reference_t<decltype(column)>().swap(column); });
    return false;
  }
  return true;
}

ObservationWindows ColumnSet::windows_at(std::size_t first, std::size_t rows) {
  ObservationWindows w;
  w.hkl = hkl.data() + 3 * first;
  w.I = I.data() + first;
  w.sigma = sigma.data() + first;
  w.peak = peak.data() + first;
  w.background = background.data() + first;
  w.fs = fs.data() + first;
  w.ss = ss.data() + first;
  w.panel_id = panel_id.data() + first;
  w.crystal_id = crystal_id.data() + first;
  w.rows = rows;
  return w;
}

void ColumnSet::fill_in_place(const ObservationWindows& w) {
  auto place = [](auto& column, auto* at, std::size_t n) {
    using Vec = std::remove_reference_t<decltype(column)>;
    column = Vec(typename Vec::allocator_type(at, n));
  };
  place(hkl, w.hkl, 3 * w.rows);
  place(I, w.I, w.rows);
  place(sigma, w.sigma, w.rows);
  place(peak, w.peak, w.rows);
  place(background, w.background, w.rows);
  place(fs, w.fs, w.rows);
  place(ss, w.ss, w.rows);
  place(panel_id, w.panel_id, w.rows);
  place(crystal_id, w.crystal_id, w.rows);
}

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

void ColumnSet::reserve_layout(const CapacityHints& hints) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 56;
  if (hints.images < limit) try_reserve(image_start, hints.images);
  if (hints.crystals < limit) try_reserve(crystal_block, 2 * hints.crystals);
}

void ColumnSet::open_observations() {
  // to the room reserved first, then by doubling
  const std::size_t rows = std::max({observations_ + 1, I.capacity(), 2 * I.size()});
  for_observation_columns(*this, [rows](auto& column, std::size_t k) { column.resize(k * rows); });
}

void ColumnSet::close_observations() {
  for_observation_columns(*this, [this](auto& column, std::size_t k) { column.resize(k * observations_); });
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

void settle_learned_panels(std::vector<ColumnSet>& sets) {
  if (sets.empty()) return;
  std::vector<std::string> names;
  NameIds position;
  auto add = [&](const std::string& name) {
    if (position.emplace(name, static_cast<std::int32_t>(names.size())).second) names.push_back(name);
  };
  for (const auto& s : sets)
    for (std::int32_t i : s.learned_panels.reflection_order) add(s.learned_panels.names[static_cast<std::size_t>(i)]);
  for (const auto& s : sets)
    for (const auto& name : s.learned_panels.names) add(name);
  const std::int32_t base = sets.front().learned_panels.base;
  for (auto& s : sets) {
    const auto& learned = s.learned_panels.names;
    if (learned.empty()) continue;
    std::vector<std::int16_t> final_id(learned.size());
    for (std::size_t i = 0; i < learned.size(); ++i) {
      const std::int32_t id = base + position[learned[i]];
      final_id[i] = id <= max_panel_id ? static_cast<std::int16_t>(id) : std::int16_t{0};
    }
    const auto provisional_end = base + static_cast<std::int32_t>(learned.size());
    auto rewrite = [&](auto& ids) {
      for (auto& id : ids)
        if (id >= base && id < provisional_end) id = final_id[static_cast<std::size_t>(id - base)];
    };
    rewrite(s.panel_id);
    rewrite(s.peaks.panel_id);
  }
  for (auto& s : sets) s.learned_panels = LearnedPanels{};
  sets.front().learned_panels.base = base;
  sets.front().learned_panels.names = std::move(names);
}

ColumnSet merge_columns(std::vector<ColumnSet>&& sets, WorkerPool* pool, ColumnSet* joined) {
  // Batches that filled `joined` in place must be joined into it, even one alone.
  const bool sized = joined != nullptr;
  if (sets.empty()) return {};
  if (sets.size() == 1 && !sized) return std::move(sets.front());

  ColumnSet out = sized ? std::move(*joined) : ColumnSet{};
  out.learned_panels = std::move(sets.front().learned_panels);
  // Each set's rows follow those of the sets before it: its ids, its peaks' and its key lines'
  // rows move up by their counts.
  std::vector<std::int32_t> image_bases, crystal_bases;
  std::int32_t images = 0, crystals = 0;
  std::vector<KeyLines*> image_keys, crystal_keys;
  for (auto& s : sets) {
    image_bases.push_back(images);
    crystal_bases.push_back(crystals);
    if (crystals != 0)
      for (auto& id : s.crystal_id) id += crystals;
    if (images != 0) {
      for (auto& id : s.image_id) id += images;
      for (auto& id : s.peaks.image_id) id += images;
    }
    crystals += static_cast<std::int32_t>(s.n_cryst());
    images += static_cast<std::int32_t>(s.n_img());
    add_unknown_panels(s.unknown_panels, out.unknown_panels);
    image_keys.push_back(&s.image_keys);
    crystal_keys.push_back(&s.crystal_keys);
  }
  merge_key_lines(image_keys, image_bases, out.image_keys);
  merge_key_lines(crystal_keys, crystal_bases, out.crystal_keys);

  // One task per column, the details' and peaks' too; the columns are independent, so on a pool
  // they are joined in parallel.
  std::vector<std::function<void()>> tasks;
  auto join = [&](auto... member) {
    (tasks.emplace_back([&sets, &out, member] {
      concatenate(sets, [member](ColumnSet& s) -> auto& { return s.*member; }, out.*member);
    }), ...);
  };
  auto join_in = [&](auto part, auto... member) {
    (tasks.emplace_back([&sets, &out, part, member] {
      concatenate(sets, [part, member](ColumnSet& s) -> auto& { return (s.*part).*member; }, (out.*part).*member);
    }), ...);
  };
  auto settle = [&](auto... member) {
    (tasks.emplace_back([&sets, &out, member] { settle_column(sets, member, out); }), ...);
  };
  if (sized)
    settle(&ColumnSet::hkl, &ColumnSet::I, &ColumnSet::sigma, &ColumnSet::peak, &ColumnSet::background, &ColumnSet::fs,
           &ColumnSet::ss, &ColumnSet::panel_id, &ColumnSet::crystal_id);
  else
    join(&ColumnSet::hkl, &ColumnSet::I, &ColumnSet::sigma, &ColumnSet::peak, &ColumnSet::background, &ColumnSet::fs,
         &ColumnSet::ss, &ColumnSet::panel_id, &ColumnSet::crystal_id);
  join(&ColumnSet::cell, &ColumnSet::astar,
       &ColumnSet::bstar, &ColumnSet::cstar, &ColumnSet::profile_rad, &ColumnSet::resolution, &ColumnSet::n_refl,
       &ColumnSet::image_id, &ColumnSet::crystal_in_image, &ColumnSet::beam_energy, &ColumnSet::det_shift_x,
       &ColumnSet::det_shift_y, &ColumnSet::camera_length, &ColumnSet::n_peaks, &ColumnSet::filenames,
       &ColumnSet::events, &ColumnSet::image_start, &ColumnSet::crystal_block);
  join_in(&ColumnSet::details, &DetailColumns::serial, &DetailColumns::hit, &DetailColumns::image_given,
          &DetailColumns::indexed_by, &DetailColumns::det_shift, &DetailColumns::crystal_given,
          &DetailColumns::lattice_type, &DetailColumns::centering, &DetailColumns::unique_axis);
  join_in(&ColumnSet::peaks, &PeakColumns::fs, &PeakColumns::ss, &PeakColumns::inverse_d, &PeakColumns::intensity,
          &PeakColumns::panel_id, &PeakColumns::image_id);
  if (pool != nullptr)
    pool->for_each(tasks.size(), [&](std::size_t i) { tasks[i](); });
  else
    for (const auto& t : tasks) t();
  out.observations_ = out.I.size();
  return out;
}

}  // namespace brindle::parse
