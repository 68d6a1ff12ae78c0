// The columns of parsed streams at three levels, their append operations, the exclusion tally,
// and the merge of batch results.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "parse/column_allocator.h"
#include "parse/detail_columns.h"
#include "worker_pool.h"

namespace brindle::parse {

// Why something was left out, in report order.
enum class Reason : std::uint8_t {
  reflection_short,
  reflection_value,
  reflection_hkl_range,
  crystal_cell,
  crystal_vector,
  crystal_truncated,
  image_truncated,
  chunk_no_image,
  key_value,
  det_shift,
  // Recorded only with ParseOptions::checks: nothing is left out for them.
  chunk_unterminated,
  text_not_utf8,
  // Recorded only with ParseOptions::peaks: a peak line without its five fields, or with a
  // value that is not a number; the peak is left out.
  peak_line,
};
inline constexpr std::size_t reason_count = 13;
inline constexpr std::array<const char*, reason_count> reason_names = {
    "reflection_short", "reflection_value", "reflection_hkl_range", "crystal_cell",     "crystal_vector",
    "crystal_truncated", "image_truncated", "chunk_no_image",       "key_value",        "det_shift",
    "chunk_unterminated", "text_not_utf8", "peak_line"};

// Per reason: how often it was recorded and the smallest offset it was recorded at.
struct ExclusionTally {
  static constexpr std::uint64_t no_offset = std::numeric_limits<std::uint64_t>::max();
  std::array<std::uint64_t, reason_count> count{};
  std::array<std::uint64_t, reason_count> first_offset = filled_with_no_offset();

  void record(Reason reason, std::uint64_t offset) {
    const auto r = static_cast<std::size_t>(reason);
    ++count[r];
    if (offset < first_offset[r]) first_offset[r] = offset;
  }
  void combine(const ExclusionTally& other) {
    for (std::size_t r = 0; r < reason_count; ++r) {
      count[r] += other.count[r];
      if (other.first_offset[r] < first_offset[r]) first_offset[r] = other.first_offset[r];
    }
  }

 private:
  static constexpr std::array<std::uint64_t, reason_count> filled_with_no_offset() {
    std::array<std::uint64_t, reason_count> a{};
    a.fill(no_offset);
    return a;
  }
};

// Expected rows, used only to reserve buffers up front.
struct CapacityHints {
  std::uint64_t observations = 0;
  std::uint64_t crystals = 0;
  std::uint64_t images = 0;
};

struct ObservationRow {
  std::int16_t h, k, l;
  float I, sigma, peak, background, fs, ss;
  std::int16_t panel_id;
};

struct CrystalRow {
  std::array<float, 6> cell;
  std::array<float, 3> astar, bstar, cstar;
  float profile_rad, resolution;
};

struct ColumnSet;

// Where a batch's observation columns lie in the joined ones: `rows` rows from row `first` of
// the columns of `joined` (see column_allocator.h).
struct ObservationWindows {
  ColumnSet* joined = nullptr;
  std::size_t first = 0, rows = 0;
};

// Flat, growable columns; multi-component columns hold their components row after row.
struct ColumnSet {
  // observation level (grown without their new bytes written: see append_observation)
  Column<std::int16_t> hkl{ColumnAllocator<std::int16_t>::keeping()};
  Column<float> I{ColumnAllocator<float>::keeping()}, sigma{ColumnAllocator<float>::keeping()},
      peak{ColumnAllocator<float>::keeping()}, background{ColumnAllocator<float>::keeping()},
      fs{ColumnAllocator<float>::keeping()}, ss{ColumnAllocator<float>::keeping()};
  Column<std::int16_t> panel_id{ColumnAllocator<std::int16_t>::keeping()};
  Column<std::int32_t> crystal_id{ColumnAllocator<std::int32_t>::keeping()};
  // crystal level
  Column<float> cell, astar, bstar, cstar, profile_rad, resolution;
  Column<std::int32_t> n_refl, image_id, crystal_in_image;
  // image level
  Column<float> beam_energy, det_shift_x, det_shift_y, camera_length;
  Column<std::int32_t> n_peaks;
  std::vector<std::string> filenames, events;
  // Where the rows lie in the file, filled only with ParseOptions::layout: the offset at which
  // each image's text begins (its chunk's first line, or its "Image filename:" line when the
  // chunk already gave an image), and each crystal's block [first line, end of its last line).
  Column<std::int64_t> image_start, crystal_block;
  // With ParseOptions::details, peaks and keys (see detail_columns.h).
  DetailColumns details;
  PeakColumns peaks;
  KeyLines image_keys, crystal_keys;
  UnknownPanels unknown_panels;
  LearnedPanels learned_panels;
  // The observation rows: the columns' size once closed, fewer while they are open.
  std::size_t observations_ = 0;

  std::size_t n_obs() const { return observations_; }
  std::size_t n_cryst() const { return n_refl.size(); }
  std::size_t n_img() const { return beam_energy.size(); }

  // Reserves the hinted rows; a reservation that cannot be had is skipped (buffers then grow).
  void reserve(const CapacityHints& hints);
  void reserve_layout(const CapacityHints& hints);

  // Sizes the observation columns for `rows` rows without writing them, for batches to fill in
  // place; false (and nothing held) when that much cannot be had.
  bool size_for_batches(std::uint64_t rows);
  // Lets this set's observation columns take their first buffer from `windows`, stretches of
  // columns sized by size_for_batches (before reserve).
  void fill_in_place(const ObservationWindows& windows);

  // crystal_id is the row the crystal being read will get: the current number of crystal rows.
  // While a batch is parsed its observation columns are kept open, sized past their rows, so
  // that a row costs one check of room instead of one a column; close_observations gives them
  // their size.
  void append_observation(const ObservationRow& row) {
    if (observations_ == I.size()) [[unlikely]]
      open_observations();
    const std::size_t i = observations_++;
    std::int16_t* const h = hkl.data() + 3 * i;
    h[0] = row.h;
    h[1] = row.k;
    h[2] = row.l;
    I[i] = row.I;
    sigma[i] = row.sigma;
    peak[i] = row.peak;
    background[i] = row.background;
    fs[i] = row.fs;
    ss[i] = row.ss;
    panel_id[i] = row.panel_id;
    crystal_id[i] = static_cast<std::int32_t>(n_cryst());
  }

  // Grows the open observation columns by at least one row, without writing the new rows.
  void open_observations();
  // Drops the rows from `start` on.
  void rollback_observations(std::size_t start) { observations_ = start; }
  // Sizes the observation columns to their rows.
  void close_observations();

  void append_crystal(const CrystalRow& row, std::size_t observation_start, std::size_t image_row,
                      std::uint32_t crystal_in_image_counter);

  void set_detector_shift(std::size_t image_row, float x, float y) {
    det_shift_x[image_row] = x;
    det_shift_y[image_row] = y;
  }

  // Returns the index of the new image row.
  std::size_t append_image(float energy, std::int32_t peaks, float camera, std::string&& filename,
                           std::string&& event);
};

// Gives panel names learnt in the batches their ids over all of them, in order: the names that
// kept reflections name, in the order they first do, then the names that only peaks give. The
// sets' panel ids are rewritten, and the names are left in the first set's learned_panels. An id
// past what int16 holds reads as 0, as an unknown name does.
void settle_learned_panels(std::vector<ColumnSet>& sets);

// Joins batch column sets in order, rebasing crystal_id and image_id to global rows. Each input
// buffer is released as soon as it has been copied; a single set is returned as it is. With a
// pool, the columns are joined in parallel. `joined`, sized by size_for_batches, is the set the
// batches filled in place: an observation column whose batches all stayed in their
// windows is joined by moving each batch's rows down to follow the last (nothing moves when the
// windows were filled exactly); any other is copied as usual.
ColumnSet merge_columns(std::vector<ColumnSet>&& sets, WorkerPool* pool = nullptr, ColumnSet* joined = nullptr);

}  // namespace brindle::parse
