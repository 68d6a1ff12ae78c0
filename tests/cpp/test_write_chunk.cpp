// The chunk formatter: exact chunk text, crystal blocks, reflection rows and fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test_write_fixture.h"
#include "write/chunk_format.h"
#include "write/write_index.h"

namespace brindle::write {
namespace {

using testing::OwnedColumns;

// Builds small column sets, formats one image of each through chunk_of and compares the text,
// either whole or by single lines. chunk_of takes a view of the columns, builds the index from it
// and passes both to format_chunk, which appends to a string. The tests pick out lines with
// lines_of and line_starting, and many start from one_crystal and alter a single column. The index
// is built anew on each chunk_of call, so columns may be changed between calls.
std::string chunk_of(const OwnedColumns& data, std::size_t image) {
  const WriteColumns columns = data.view();
  auto index = build_write_index(columns);
  // The streamed message is evaluated only on failure, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(index.has_value()) << index.error().message;
  // EXPECT_TRUE lets the function go on, so this return keeps the missing index from being
  // dereferenced below.
  if (!index) return {};
  std::string out;
  format_chunk(out, image, columns, *index);
  return out;
}

// Splits at line feeds and drops them; a carriage return stays part of its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // After the loop, start is just past the last line feed. For "a\nb" it is 2 while the size is 3,
  // so the unfinished "b" is reported here instead of being dropped silently.
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// The first line of `text` that starts with `prefix`, or "" when there is none.
std::string line_starting(const std::string& text, const std::string& prefix) {
  for (const std::string& line : lines_of(text))
    if (line.starts_with(prefix)) return line;
  return {};
}

// A sample with one image, one crystal and two reflections, shared by several tests. It mixes
// plain values with a negative zero, NaNs and numbers that round up or overflow their field, so
// changing a value here changes the expected text of CrystalBlock.
OwnedColumns one_crystal() {
  OwnedColumns d;
  d.panel_names = {"p0", "p1", "q2"};
  d.add_image(9500.5f, 17, 0.0125f, -0.002f, 0.1f, "run1/img.h5", "//3");
  d.add_crystal(0, {78.9f, 78.9f, 38.0f, 90.0f, 90.0f, 120.0f}, {0.0125f, -0.025f, 0.0f},
                {-0.0f, 0.5f, std::nanf("")}, {0.001f, 0.0f, 0.0263f}, 0.0005f, 2.0f);
  // 123.45f is stored slightly below 123.45 and so prints as 123.4, and -0.001f prints as -0.00,
  // keeping its sign.
  d.add_reflection(1, -2, 3, 1234.5f, 12.25f, 300.0f, -0.001f, 123.45f, 5.0f, 0);
  // Panel -1 comes out as q2, the last of the three names. 1e8f needs 12 characters and widens its
  // 10-wide field instead of being cut. 999.95f is stored slightly above 999.95 and rounds up to
  // 1000.0.
  d.add_reflection(-10, 0, 100, std::nanf(""), 1e8f, -5.5f, 0.0f, 1000.06f, 999.95f, -1);
  return d;
}

TEST(WriteChunk, ImageWithoutCrystals) {
  OwnedColumns d;
  d.add_image(9500.5f, 42, 0.0f, 0.0f, 0.1f, "data/run_0001.h5", "//7");
  // Without a crystal the indexer is "none" and the end line directly follows the empty peak list,
  // yet num_peaks still gives the 42 of the image row.
  EXPECT_EQ(chunk_of(d, 0),
            "----- Begin chunk -----\n"
            "Image filename: data/run_0001.h5\n"
            "Event: //7\n"
            "Image serial number: 0\n"
            "hit = 1\n"
            "indexed_by = none\n"
            "n_indexing_tries = 1\n"
            "photon_energy_eV = 9500.500000\n"
            "beam_divergence = 0.00e+00 rad\n"
            "beam_bandwidth = 1.00e-08 (fraction)\n"
            "average_camera_length = 0.100000 m\n"
            "num_peaks = 42\n"
            "Peaks from peak search\n"
            "  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel\n"
            "End of peak list\n"
            "----- End chunk -----\n");
}

TEST(WriteChunk, CrystalBlock) {
  OwnedColumns d = one_crystal();
  d.lattice_type = "hexagonal";
  d.centering = "P";
  d.unique_axis = "c";
  // Lengths are divided by ten and reciprocal values multiplied by ten on the way out: 78.9
  // becomes 7.89000 nm, 0.0125 becomes +0.1250000 nm^-1 and the radius 0.0005 becomes 0.00500. The
  // detector shift is printed unscaled, 0.0125 as 0.013.
  EXPECT_EQ(chunk_of(d, 0),
            "----- Begin chunk -----\n"
            "Image filename: run1/img.h5\n"
            "Event: //3\n"
            "Image serial number: 0\n"
            "hit = 1\n"
            "indexed_by = xgandalf\n"
            "n_indexing_tries = 1\n"
            "photon_energy_eV = 9500.500000\n"
            "beam_divergence = 0.00e+00 rad\n"
            "beam_bandwidth = 1.00e-08 (fraction)\n"
            "average_camera_length = 0.100000 m\n"
            "num_peaks = 17\n"
            "Peaks from peak search\n"
            "  fs/px   ss/px (1/d)/nm^-1   Intensity  Panel\n"
            "End of peak list\n"
            "--- Begin crystal\n"
            "Cell parameters 7.89000 7.89000 3.80000 nm, 90.00000 90.00000 120.00000 deg\n"
            "astar = +0.1250000 -0.2500000 +0.0000000 nm^-1\n"
            "bstar = -0.0000000 +5.0000000 +nan nm^-1\n"
            "cstar = +0.0100000 +0.0000000 +0.2630000 nm^-1\n"
            "lattice_type = hexagonal\n"
            "centering = P\n"
            "unique_axis = c\n"
            "profile_radius = 0.00500 nm^-1\n"
            "predict_refine/initial_residual = 0.000000 (0.000000 0.000000 0.000000)\n"
            "predict_refine/final_residual = 0.000000 (0.000000 0.000000 0.000000)\n"
            "predict_refine/total_shifts = 0.000000e+00 0.000000e+00 0.000000e+00\n"
            "predict_refine/det_shift x = 0.013 y = -0.002 mm\n"
            "diffraction_resolution_limit = 5.00 nm^-1 or 2.00 A\n"
            "num_reflections = 2\n"
            "num_saturated_reflections = 0\n"
            "num_implausible_reflections = 0\n"
            "Reflections measured after indexing\n"
            "   h    k    l          I   sigma(I)       peak background  fs/px  ss/px panel\n"
            "   1   -2    3    1234.50      12.25     300.00      -0.00  123.4    5.0 p0\n"
            " -10    0  100        nan 100000000.00      -5.50       0.00 1000.1 1000.0 q2\n"
            "End of reflections\n"
            "--- End crystal\n"
            "----- End chunk -----\n");
}

// The table header is the column labels right-aligned in the row fields.
TEST(WriteChunk, TableHeaderMatchesRowFields) {
  char expected[128];
  // No space stands between the "background" and "fs/px" fields because the 7-wide field brings
  // its own padding: "fs/px" has five letters and gets two blanks in front.
  std::snprintf(expected, sizeof expected, "%4s %4s %4s %10s %10s %10s %10s%7s %6s %s", "h", "k",
                "l", "I", "sigma(I)", "peak", "background", "fs/px", "ss/px", "panel");
  EXPECT_EQ(line_starting(chunk_of(one_crystal(), 0), "   h"), expected);
}

TEST(WriteChunk, ResolutionLine) {
  struct Case {
    float resolution;
    const char* expected;
  };
  // The first number is 10 divided by the resolution, so 3.3 gives 3.03. NaN, zero, negative and
  // infinite values give 0.00, while the second number still shows them as they are. Exactly 999
  // also gives 0.00, although 10 / 999 would print as 0.01. For 2001 the zero is plain rounding,
  // as 10 / 2001 is just under 0.005.
  const Case cases[] = {
      {2.0f, "diffraction_resolution_limit = 5.00 nm^-1 or 2.00 A"},
      {3.3f, "diffraction_resolution_limit = 3.03 nm^-1 or 3.30 A"},
      {std::nanf(""), "diffraction_resolution_limit = 0.00 nm^-1 or nan A"},
      {0.0f, "diffraction_resolution_limit = 0.00 nm^-1 or 0.00 A"},
      {-1.0f, "diffraction_resolution_limit = 0.00 nm^-1 or -1.00 A"},
      {INFINITY, "diffraction_resolution_limit = 0.00 nm^-1 or inf A"},
      // No limit (999 Å as parsed) reads back as no limit; its neighbours keep their quotient,
      // even those whose Å text looks the same.
      {999.0f, "diffraction_resolution_limit = 0.00 nm^-1 or 999.00 A"},
      {std::nextafter(999.0f, 0.0f), "diffraction_resolution_limit = 0.01 nm^-1 or 999.00 A"},
      {std::nextafter(999.0f, 2000.0f), "diffraction_resolution_limit = 0.01 nm^-1 or 999.00 A"},
      {998.0f, "diffraction_resolution_limit = 0.01 nm^-1 or 998.00 A"},
      {1000.0f, "diffraction_resolution_limit = 0.01 nm^-1 or 1000.00 A"},
      {2001.0f, "diffraction_resolution_limit = 0.00 nm^-1 or 2001.00 A"},
      // The quotient of the smallest positive float is far beyond the float range.
      {1e-44f, "diffraction_resolution_limit = "
               "1019462637647114223392536410825164409857376256.00 nm^-1 or 0.00 A"},
  };
  for (const Case& c : cases) {
    OwnedColumns d = one_crystal();
    d.resolution[0] = c.resolution;
    EXPECT_EQ(line_starting(chunk_of(d, 0), "diffraction_resolution_limit"), c.expected)
        << ::testing::PrintToString(c.resolution);
  }
}

TEST(WriteChunk, CellStringLines) {
  struct Case {
    std::optional<std::string> lattice_type, centering, unique_axis;
    std::vector<std::string> expected;
  };
  // The three strings are independent: an absent one writes no line, while an empty one still
  // writes its label. The carriage return shows that the text is passed through unchanged.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}},
      {"tetragonal", std::nullopt, "c", {"lattice_type = tetragonal", "unique_axis = c"}},
      {std::nullopt, "I", std::nullopt, {"centering = I"}},
      {"", "P", "?", {"lattice_type = ", "centering = P", "unique_axis = ?"}},
      {"mono\rclinic", std::nullopt, std::nullopt, {"lattice_type = mono\rclinic"}},
  };
  for (const Case& c : cases) {
    OwnedColumns d = one_crystal();
    d.lattice_type = c.lattice_type;
    d.centering = c.centering;
    d.unique_axis = c.unique_axis;
    const std::vector<std::string> lines = lines_of(chunk_of(d, 0));
    // The optional lines stand between the cstar and profile_radius lines, so cutting out that
    // range catches extra, missing and reordered lines alike.
    auto after = std::find_if(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.starts_with("cstar = "); });
    // Stepping past the cstar line is valid only if it was found.
    ASSERT_NE(after, lines.end());
    ++after;
    auto before = std::find_if(after, lines.end(), [](const std::string& l) {
      return l.starts_with("profile_radius = ");
    });
    EXPECT_EQ(std::vector<std::string>(after, before), c.expected);
  }
}

TEST(WriteChunk, NameFallbacks) {
  OwnedColumns d;
  for (int i = 0; i < 6; ++i) d.add_image(1.0f, 0, 0.0f, 0.0f, 0.1f, "", "");
  // Cut down after the images were added, so that six images share two file names and one event.
  d.filenames = {"a.h5", ""};
  d.events = {"//0"};
  struct Case {
    std::size_t image;
    const char* filename;
    const char* event;
    const char* serial;
  };
  // An image past the end of a list gets a name made from its number: image 2 becomes image_2 and
  // //2. Image 1 has a file name that is empty, and an empty name is kept, not replaced.
  const Case cases[] = {
      {0, "Image filename: a.h5", "Event: //0", "Image serial number: 0"},
      {1, "Image filename: ", "Event: //1", "Image serial number: 1"},
      {2, "Image filename: image_2", "Event: //2", "Image serial number: 2"},
      {5, "Image filename: image_5", "Event: //5", "Image serial number: 5"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = lines_of(chunk_of(d, c.image));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], c.filename);
    EXPECT_EQ(lines[2], c.event);
    EXPECT_EQ(lines[3], c.serial);
  }
}

TEST(WriteChunk, ShortCameraLengthPrintsZero) {
  OwnedColumns d;
  d.add_image(1.0f, 0, 0.0f, 0.0f, 0.25f, "a", "b");
  d.add_image(1.0f, 0, 0.0f, 0.0f, 0.25f, "a", "b");
  // One value for two images: image 0 still finds its length, and image 1 must print zero, not
  // read past the end of the column.
  d.camera_length = {0.25f};
  EXPECT_EQ(line_starting(chunk_of(d, 0), "average_camera_length"),
            "average_camera_length = 0.250000 m");
  EXPECT_EQ(line_starting(chunk_of(d, 1), "average_camera_length"),
            "average_camera_length = 0.000000 m");
  d.camera_length.clear();
  EXPECT_EQ(line_starting(chunk_of(d, 0), "average_camera_length"),
            "average_camera_length = 0.000000 m");
}

TEST(WriteChunk, ImageLevelNumbers) {
  OwnedColumns d;
  // Odd values go through unaltered: NaN prints as nan, a negative peak count keeps its sign, and
  // so does a negative zero length.
  d.add_image(std::nanf(""), -3, 0.0f, 0.0f, -0.0f, "a", "b");
  const std::string text = chunk_of(d, 0);
  EXPECT_EQ(line_starting(text, "photon_energy_eV"), "photon_energy_eV = nan");
  EXPECT_EQ(line_starting(text, "num_peaks"), "num_peaks = -3");
  EXPECT_EQ(line_starting(text, "average_camera_length"), "average_camera_length = -0.000000 m");
}

TEST(WriteChunk, CrystalWithoutReflections) {
  OwnedColumns d;
  d.panel_names = {"p0"};
  d.add_image(1.0f, 0, 1.5f, -2.25f, 0.1f, "a", "b");
  d.add_crystal(0, {10, 10, 10, 90, 90, 90}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.0f, 1.0f);
  const std::string text = chunk_of(d, 0);
  EXPECT_NE(text.find("num_reflections = 0\n"), std::string::npos);
  // With no rows, the column header is still written and the closing line follows it directly.
  EXPECT_NE(text.find("ss/px panel\nEnd of reflections\n--- End crystal\n"), std::string::npos);
  // The shift is given with the image, not with the crystal, though it is printed in the crystal
  // block.
  EXPECT_EQ(line_starting(text, "predict_refine/det_shift"),
            "predict_refine/det_shift x = 1.500 y = -2.250 mm");
}

// Each crystal block carries its own number in profile_radius; the blocks of an image come in
// crystal row order, skipping rows of other images and rows whose image_id names no image.
TEST(WriteChunk, CrystalsOfAnImageInRowOrder) {
  OwnedColumns d;
  d.panel_names = {"p0"};
  for (int i = 0; i < 2; ++i) d.add_image(1.0f, 0, 0.0f, 0.0f, 0.1f, "a", "b");
  // Only images 0 and 1 exist, so rows 0, 3 and 5 belong to image 0 and row 1 to image 1, while
  // rows 2 and 4, with ids -1 and 2, belong to none.
  const std::int32_t images[] = {0, 1, -1, 0, 2, 0};
  for (int c = 0; c < 6; ++c) {
    // The crystal number goes into both the radius and the h index of its reflection. The radius
    // is c / 10 and is multiplied by ten in the text, so crystal 3 shows 3.00000.
    d.add_crystal(images[c], {10, 10, 10, 90, 90, 90}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                  static_cast<float>(c) / 10.0f, 1.0f);
    d.add_reflection(static_cast<std::int16_t>(c), 0, 0, 1, 1, 1, 1, 1, 1, 0);
  }
  auto radii = [](const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text))
      if (line.starts_with("profile_radius")) found.push_back(line);
    return found;
  };
  auto rows = [](const std::string& text) {
    std::vector<std::string> found;
    // Only reflection rows end with the panel name, and their first four characters are the h
    // field, such as "   3".
    for (const std::string& line : lines_of(text))
      if (line.ends_with(" p0")) found.push_back(line.substr(0, 4));
    return found;
  };
  const std::string first = chunk_of(d, 0), second = chunk_of(d, 1);
  EXPECT_EQ(radii(first), (std::vector<std::string>{"profile_radius = 0.00000 nm^-1",
                                                    "profile_radius = 3.00000 nm^-1",
                                                    "profile_radius = 5.00000 nm^-1"}));
  // Crystals are matched with their reflections by position, so the skipped crystals 2 and 4 must
  // still use up their rows. Otherwise crystal 3 would show the row of crystal 2.
  EXPECT_EQ(rows(first), (std::vector<std::string>{"   0", "   3", "   5"}));
  EXPECT_EQ(radii(second), (std::vector<std::string>{"profile_radius = 1.00000 nm^-1"}));
  EXPECT_EQ(rows(second), (std::vector<std::string>{"   1"}));
}

// Observation rows beyond the sum of n_refl belong to no crystal and are not written.
TEST(WriteChunk, LeftoverObservationsNotWritten) {
  OwnedColumns d = one_crystal();
  d.add_reflection(7, 7, 7, 1, 1, 1, 1, 1, 1, 0);
  // Three reflections exist but the crystal now claims one, so the second and third rows are left
  // over. The printed count must follow n_refl, not the length of the table.
  d.n_refl[0] = 1;
  const std::string text = chunk_of(d, 0);
  EXPECT_NE(text.find("   1   -2    3 "), std::string::npos);
  EXPECT_EQ(text.find(" -10    0  100 "), std::string::npos);
  EXPECT_EQ(text.find("   7    7    7 "), std::string::npos);
  EXPECT_EQ(line_starting(text, "num_reflections"), "num_reflections = 1");
}

// Every row ends with its panel's whole name, whatever the name's length: names up to 16 bytes
// are copied as words, which must neither lose nor repeat a byte at any length.
TEST(WriteChunk, PanelNamesOfEveryLengthEndTheirRows) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  OwnedColumns d;
  // The 46 letters are cut so that each name ends at the same "G", with three more letters behind
  // it that would show if too much were copied. At n = 40 the start is 46 - 40 - 3 = 3, so the
  // unsigned subtraction doesn't wrap.
  for (std::size_t n = 1; n <= 40; ++n) d.panel_names.push_back(letters.substr(letters.size() - n - 3, n));
  d.add_image(9500.5f, 0, 0.0f, 0.0f, 0.1f, "a.h5", "//1");
  d.add_crystal(0, {78.9f, 78.9f, 38.0f, 90.0f, 90.0f, 120.0f}, {0.0125f, -0.025f, 0.0f}, {0.0f, 0.5f, 0.0f},
                {0.001f, 0.0f, 0.0263f}, 0.0005f, 2.0f);
  // The reflections differ only in their panel, so the text before the name must be the same in
  // each row.
  for (std::size_t k = 0; k < d.panel_names.size(); ++k)
    d.add_reflection(1, -2, 3, 1234.5f, 12.25f, 300.0f, -0.001f, 123.45f, 5.0f, static_cast<std::int16_t>(k));
  std::vector<std::string> rows;
  for (const std::string& line : lines_of(chunk_of(d, 0)))
    if (line.starts_with("   1   -2")) rows.push_back(line);
  // Guards the calls to back() and the indexing below, which pair row k with name k.
  ASSERT_EQ(rows.size(), d.panel_names.size());
  // The numbers, from the row of the longest name (copied whole, not as words).
  const std::string& longest = d.panel_names.back();
  ASSERT_TRUE(rows.back().ends_with(" " + longest));
  // Keeps the space before the name, so a row must equal this prefix plus its name, with nothing
  // after it.
  const std::string numbers = rows.back().substr(0, rows.back().size() - longest.size());
  for (std::size_t k = 0; k < rows.size(); ++k)
    EXPECT_EQ(rows[k], numbers + d.panel_names[k]) << "name of " << k + 1 << " bytes";
}

// Appending keeps what the buffer already holds.
TEST(WriteChunk, AppendsToBuffer) {
  const OwnedColumns d = one_crystal();
  const WriteColumns columns = d.view();
  auto index = build_write_index(columns);
  ASSERT_TRUE(index.has_value());
  std::string out = "previous";
  format_chunk(out, 0, columns, *index);
  // chunk_of starts from an empty string, so its result is the bare chunk. It must follow
  // "previous" directly, with no separator added.
  EXPECT_EQ(out, "previous" + chunk_of(d, 0));
}

}  // namespace
}  // namespace brindle::write
