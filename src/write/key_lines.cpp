// Key lines to be written back: their order by row, their names' roles, their checks.
#include "write/key_lines.h"

#include <string>

namespace brindle::write {
namespace {

// Turns a set of key lines into a KeyLineIndex: a role for each name and, for each row, the range
// of its lines. index_key_lines checks and classifies the names first, then passes once over the
// lines, checking each before counting it for its row, and finally sums the counts into offsets.
// role_of looks for an exact match in the table of its level, then, for crystals, for det_shift
// anywhere in the name, and falls back to plain text. The first failed check ends the work with an
// invalid-input error that names the level.
KeyRole role_of(std::string_view name, bool crystal) {
  struct Named {
    std::string_view name;
    KeyRole role;
  };
  static constexpr Named image_roles[] = {
      {"hit", KeyRole::hit},
      {"indexed_by", KeyRole::indexed_by},
      {"photon_energy_eV", KeyRole::energy},
      {"average_camera_length", KeyRole::camera_length},
      {"num_peaks", KeyRole::peak_count},
  };
  static constexpr Named crystal_roles[] = {
      {"astar", KeyRole::from_columns},
      {"bstar", KeyRole::from_columns},
      {"cstar", KeyRole::from_columns},
      {"num_reflections", KeyRole::from_columns},
      {"lattice_type", KeyRole::lattice_type},
      {"centering", KeyRole::centering},
      {"unique_axis", KeyRole::unique_axis},
      {"profile_radius", KeyRole::profile_radius},
      {"diffraction_resolution_limit", KeyRole::resolution},
  };
  // The two tables are arrays of different lengths, so both are turned into spans to give the
  // conditional one type.
  for (const Named& n : crystal ? std::span<const Named>(crystal_roles) : std::span<const Named>(image_roles))
    if (n.name == name) return n.role;
  // The reader takes a detector shift from any crystal key naming det_shift.
  if (crystal && name.find("det_shift") != std::string_view::npos) return KeyRole::det_shift;
  return KeyRole::text;
}

std::unexpected<WorkError> invalid(std::string_view level, const std::string& what) {
  return fail(WorkError::invalid_input(std::string(level) + ": " + what));
}

}  // namespace

Result<KeyLineIndex> index_key_lines(const WriteKeyLines& lines, std::size_t n_rows, std::string_view level) {
  KeyLineIndex index;
  // An absent set leaves starts empty, which first() and last() answer with 0, so a loop over any
  // row's lines runs zero times.
  if (!lines.present) return index;
  const std::size_t n = lines.value_end.size();
  if (lines.row.size() != n || lines.key.size() != n)
    return invalid(level, "row, key and value_end differ in length");
  const bool crystal = level == "crystal_keys";
  index.roles.reserve(lines.names.size());
  for (std::size_t k = 0; k < lines.names.size(); ++k) {
    const std::string_view name = lines.names[k];
    if (name.empty() || name.find_first_of("=\n") != std::string_view::npos)
      return invalid(level, "name " + std::to_string(k) + " is empty or holds an '=' or a line feed, so it "
                         "cannot be written as a key line");
    index.roles.push_back(role_of(name, crystal));
  }
  index.starts.assign(n_rows + 1, 0);
  std::int64_t before_row = 0, before_end = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const std::int32_t row = lines.row[j], key = lines.key[j];
    const std::int64_t end = lines.value_end[j];
    // before_row starts at 0, so a negative row fails the first test and the cast sees only
    // non-negative values. Equal rows pass, as one row may own several lines.
    if (row < before_row || static_cast<std::size_t>(row) >= n_rows)
      return invalid(level, "row[" + std::to_string(j) + "] = " + std::to_string(row) +
                                               " is out of order or outside the " + std::to_string(n_rows) + " rows");
    if (key < 0 || static_cast<std::size_t>(key) >= lines.names.size())
      return invalid(level, "key[" + std::to_string(j) + "] = " + std::to_string(key) +
                                               " names none of the " + std::to_string(lines.names.size()) + " names");
    // An end equal to the one before is an empty value and passes. This test must precede
    // key_value, whose length is an unsigned difference of two ends and would wrap if they
    // descended.
    if (end < before_end || static_cast<std::uint64_t>(end) > lines.bytes.size())
      return invalid(level, "value_end[" + std::to_string(j) + "] = " + std::to_string(end) +
                                               " is out of order or beyond the " + std::to_string(lines.bytes.size()) +
                                               " bytes");
    if (key_value(lines, j).find('\n') != std::string_view::npos)
      return invalid(level, "value " + std::to_string(j) + " holds a line feed");
    before_row = row;
    before_end = end;
    ++index.starts[static_cast<std::size_t>(row) + 1];
  }
  // Line counts sit one place after their row, so the running sum turns them into starts. With
  // three rows and lines in rows 0, 0 and 2, {0, 2, 0, 1} becomes {0, 2, 2, 3}, and row 1 gets the
  // empty range [2, 2).
  for (std::size_t r = 0; r < n_rows; ++r) index.starts[r + 1] += index.starts[r];
  return index;
}

}  // namespace brindle::write
