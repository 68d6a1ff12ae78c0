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

// Failure is swallowed because a reservation only saves later regrowth: std::vector::reserve
// leaves the column as it was when it throws, and the column can still grow as rows arrive.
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
  // The sizes are summed first so that out is allocated once, at its full length, rather than
  // regrown and recopied while the sets are appended.
  std::size_t total = 0;
  for (auto& s : sets) total += column_of(s).size();
  out.reserve(total);
  for (auto& s : sets) {
    Vec& column = column_of(s);
    if constexpr (std::is_same_v<T, std::string>) {
      // Texts are moved, so a long string hands over its heap buffer instead of being duplicated.
      for (auto& text : column) out.push_back(std::move(text));
    } else {
      out.insert(out.end(), column.begin(), column.end());
    }
    // Swapping with an empty column gives the buffer up at once, where clear() would keep the
    // capacity. At most one set's copied column at a time is thus held twice within this call.
    Vec().swap(column);
  }
}

// Adds one set's unknown panel names to the joined tally.
void add_unknown_panels(UnknownPanels& from, UnknownPanels& into) {
  // A name new to the tally is inserted with its whole record, so only a repeated name is added
  // up. Counts 2 at offset 900 and 3 at offset 400 join to 5 at offset 400, whichever set comes
  // first.
  for (const auto& [name, seen] : from) {
    auto [it, fresh] = into.try_emplace(name, seen);
    if (!fresh) {
      it->second.count += seen.count;
      if (seen.first_offset < it->second.first_offset) it->second.first_offset = seen.first_offset;
    }
  }
  UnknownPanels().swap(from);
}

// Calls f(components, column of each set...) for each observation column of `sets`.
template <class F, class... Sets>
void for_observation_columns(F&& f, Sets&... sets) {
  // The first argument is the number of values per row, three for hkl and one for the others, and
  // callers multiply row counts by it. With two sets, f receives the same column of both, in the
  // order the sets were passed.
  f(3, sets.hkl...);
  f(1, sets.I...);
  f(1, sets.sigma...);
  f(1, sets.peak...);
  f(1, sets.background...);
  f(1, sets.fs...);
  f(1, sets.ss...);
  f(1, sets.panel_id...);
  f(1, sets.crystal_id...);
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
  // One batch that outgrew its window has its rows in a buffer of its own, and that alone sends
  // the whole column down the copying path. Empty columns are passed over, since they have no rows
  // to place.
  bool in_windows = true;
  for (auto& s : sets) {
    const Vec& column = s.*member;
    if (!column.empty() && column.data() != column.get_allocator().window) in_windows = false;
  }
  if (!in_windows) {
    Vec copied;
    concatenate(sets, [member](ColumnSet& s) -> auto& { return s.*member; }, copied);
    // The swap has to come after the copying: batches that stayed in their windows are read from
    // target's own buffer until then.
    target.swap(copied);  // the sized buffer goes with `copied`
    return;
  }
  std::size_t at = 0;
  for (auto& s : sets) {
    Vec& column = s.*member;
    if (!column.empty()) {
      // With one value per row, windows at rows 0 and 100 and batches of 60 and 50 rows, the
      // second batch moves from 100..149 to 60..109. Source and destination overlap there, hence
      // memmove.
      if (column.data() != target.data() + at) std::memmove(target.data() + at, column.data(), column.size() * sizeof(T));
      at += column.size();
    }
    // For a column in its window this frees nothing, as the allocator ignores its window's
    // pointer; the memory stays with target.
    Vec().swap(column);
  }
  // Drops the unused rows past the last batch. Shrinking does not reallocate, so the joined rows
  // stay where they were moved.
  target.resize(at);
}

}  // namespace

bool ColumnSet::size_for_batches(std::uint64_t rows) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 56;
  // Keeps k * rows from wrapping round: three times 2^56 still fits in 64 bits.
  if (rows >= limit) return false;
  try {
    for_observation_columns([rows](std::size_t k, auto& column) {
      using Vec = std::remove_reference_t<decltype(column)>;
      // With the keeping allocator, the resize below leaves the new elements unwritten, so their
      // contents are unspecified until a batch fills them.
      Vec sized(Vec::allocator_type::keeping());
      sized.resize(k * static_cast<std::size_t>(rows));
      column.swap(sized);
    }, *this);
    return true;
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  // An allocation can fail after some columns were already sized. All are released, so false means
  // that every observation column is empty.
  for_observation_columns([](std::size_t, auto& column) { std::remove_reference_t<decltype(column)>().swap(column); },
                          *this);
  return false;
}

void ColumnSet::fill_in_place(const ObservationWindows& w) {
  for_observation_columns([&w](std::size_t k, auto& column, auto& joined) {
    using Vec = std::remove_reference_t<decltype(column)>;
    column = Vec(typename Vec::allocator_type(joined.data() + k * w.first, k * w.rows));
  }, *this, *w.joined);
}

void ColumnSet::reserve(const CapacityHints& hints) {
  const std::uint64_t o = hints.observations, c = hints.crystals, i = hints.images;
  // Guard the multiplications: a hint this large cannot be reserved anyway.
  constexpr std::uint64_t limit = std::uint64_t{1} << 56;
  // Each group is guarded by its own count, so an absurd observation hint still leaves the crystal
  // and image columns reserved.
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
  for_observation_columns([rows](std::size_t k, auto& column) { column.resize(k * rows); }, *this);
}

void ColumnSet::close_observations() {
  // Cuts off the spare rows that open_observations added. The merge joins columns by their size,
  // so it would take those spare rows for data if they were still there.
  for_observation_columns([this](std::size_t k, auto& column) { column.resize(k * observations_); }, *this);
}

// The crystal's observations must already be in place, since its reflection count is the rows
// added since observation_start: from 120 to 150 gives 30. image_row counts within this set;
// merge_columns shifts it later.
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
  // Zeros hold the place, so that these columns stay level with the other image columns; the
  // returned row index lets the caller address this image.
  det_shift_x.push_back(0.0f);
  det_shift_y.push_back(0.0f);
  camera_length.push_back(camera);
  n_peaks.push_back(peaks);
  filenames.push_back(std::move(filename));
  events.push_back(std::move(event));
  return beam_energy.size() - 1;
}

// Each set numbered its learnt names on its own from base, so one id can mean different names in
// two sets. This builds one list, names from reflections first, and rewrites the ids. With base 8,
// if reflections gave set 0 the name a and set 1 the names b, a, the joined ids are a 8 and b 9,
// so set 1's 8 and 9 change places.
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
      // Names beyond the largest panel id share id 0, though they remain in the joined list.
      final_id[i] = id <= max_panel_id ? static_cast<std::int16_t>(id) : std::int16_t{0};
    }
    const auto provisional_end = base + static_cast<std::int32_t>(learned.size());
    auto rewrite = [&](auto& ids) {
      // Ids below base come from the panel list and stay. Each id is looked up once by its old
      // value, so swapped ids cannot be rewritten twice.
      for (auto& id : ids)
        if (id >= base && id < provisional_end) id = final_id[static_cast<std::size_t>(id - base)];
    };
    rewrite(s.panel_id);
    rewrite(s.peaks.panel_id);
  }
  for (auto& s : sets) s.learned_panels = LearnedPanels{};
  sets.front().learned_panels.base = base;
  // The joined list goes to the first set because merge_columns takes learned_panels from there
  // alone; this function therefore has to run before the merge.
  sets.front().learned_panels.names = std::move(names);
}

ColumnSet merge_columns(std::vector<ColumnSet>&& sets, WorkerPool* pool, ColumnSet* joined) {
  // Batches that filled `joined` in place must be joined into it, even one alone.
  const bool sized = joined != nullptr;
  if (sets.empty()) return {};
  if (sets.size() == 1 && !sized) return std::move(sets.front());

  // Moving the set hands over its column buffers without relocating them, so the batches' windows
  // still point into out.
  ColumnSet out = sized ? std::move(*joined) : ColumnSet{};
  out.learned_panels = std::move(sets.front().learned_panels);
  // Each set's rows follow those of the sets before it: its ids, its peaks' and its key lines'
  // rows move up by their counts.
  std::vector<std::int32_t> image_bases, crystal_bases;
  std::int32_t images = 0, crystals = 0;
  std::vector<KeyLines*> image_keys, crystal_keys;
  for (auto& s : sets) {
    // The bases are the totals before this set: sets of 4, 3 and 2 images get 0, 4 and 7. They are
    // worked out before any task runs, because joining empties the sets' columns.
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
  auto observations = [](auto how) {
    how(&ColumnSet::hkl, &ColumnSet::I, &ColumnSet::sigma, &ColumnSet::peak, &ColumnSet::background, &ColumnSet::fs,
        &ColumnSet::ss, &ColumnSet::panel_id, &ColumnSet::crystal_id);
  };
  if (sized)
    observations(settle);
  else
    observations(join);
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
  // The rows arrived as whole columns, not through the row count, so it is set from the joined
  // length once the tasks have run.
  out.observations_ = out.I.size();
  return out;
}

}  // namespace brindle::parse
