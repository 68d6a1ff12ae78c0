// Column length checks, observation offsets, image crystal lists, panel slots, line-feed refusal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_write_fixture.h"
#include "write/write_index.h"

namespace brindle::write {
namespace {

using testing::OwnedColumns;

// 10 observations over 2 crystals of 2 images.
OwnedColumns valid_columns() {
  // The expected lengths in the tests below follow from these counts: 10 observations need 30 hkl
  // values, 2 crystals need 12 cell values and 6 per axis, and 2 images need 2 entries in each
  // checked image column. Changing a loop bound here changes those messages.
  OwnedColumns d;
  d.panel_names = {"a", "b", "c"};
  for (int i = 0; i < 2; ++i) d.add_image(1.0f, 3, 0.0f, 0.0f, 0.1f, "f", "e");
  for (int c = 0; c < 2; ++c) {
    // Crystal c belongs to image c, and the five rows that follow are counted to it, so n_refl
    // becomes {5, 5} and covers all rows.
    d.add_crystal(c, {10, 10, 10, 90, 90, 90}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 0.001f, 2.0f);
    for (int r = 0; r < 5; ++r) d.add_reflection(1, 2, 3, 1, 1, 1, 1, 1, 1, 0);
  }
  return d;
}

// Returns the message for comparison with the expected text. Input that is wrongly accepted yields
// "no error", so the caller's comparison fails with readable text instead of reading an error that
// is not there. The kind is checked with EXPECT because gtest's ASSERT macros need a function that
// returns void.
std::string error_of(const OwnedColumns& d) {
  auto index = build_write_index(d.view());
  if (index) return "no error";
  EXPECT_EQ(index.error().kind, ErrorKind::invalid_input);
  return index.error().message;
}

// One table row shared by several tests: change edits a fresh copy of the valid columns, what
// labels a failure, and expected is the whole message. It is nullptr where the changed columns
// must be accepted.
struct Mutation {
  const char* what;
  std::function<void(OwnedColumns&)> change;
  const char* expected;
};

TEST(WriteIndex, LengthChecks) {
  const Mutation cases[] = {
      {"hkl short", [](OwnedColumns& d) { d.hkl.pop_back(); }, "hkl: length 29, expected 30"},
      {"sigma short", [](OwnedColumns& d) { d.sigma.pop_back(); }, "sigma: length 9, expected 10"},
      {"peak long", [](OwnedColumns& d) { d.peak.push_back(0); }, "peak: length 11, expected 10"},
      {"background", [](OwnedColumns& d) { d.background.clear(); },
       "background: length 0, expected 10"},
      {"fs", [](OwnedColumns& d) { d.fs.pop_back(); }, "fs: length 9, expected 10"},
      {"ss", [](OwnedColumns& d) { d.ss.pop_back(); }, "ss: length 9, expected 10"},
      {"panel_id", [](OwnedColumns& d) { d.panel_id.pop_back(); },
       "panel_id: length 9, expected 10"},
      {"cell", [](OwnedColumns& d) { d.cell.pop_back(); }, "cell: length 11, expected 12"},
      {"astar", [](OwnedColumns& d) { d.astar.push_back(0); }, "astar: length 7, expected 6"},
      {"bstar", [](OwnedColumns& d) { d.bstar.pop_back(); }, "bstar: length 5, expected 6"},
      {"cstar", [](OwnedColumns& d) { d.cstar.push_back(0); }, "cstar: length 7, expected 6"},
      {"profile_rad", [](OwnedColumns& d) { d.profile_rad.pop_back(); },
       "profile_rad: length 1, expected 2"},
      {"resolution", [](OwnedColumns& d) { d.resolution.push_back(0); },
       "resolution: length 3, expected 2"},
      {"image_id", [](OwnedColumns& d) { d.image_id.pop_back(); },
       "image_id: length 1, expected 2"},
      {"n_peaks", [](OwnedColumns& d) { d.n_peaks.pop_back(); }, "n_peaks: length 1, expected 2"},
      {"det_shift_x", [](OwnedColumns& d) { d.det_shift_x.push_back(0); },
       "det_shift_x: length 3, expected 2"},
      {"det_shift_y", [](OwnedColumns& d) { d.det_shift_y.pop_back(); },
       "det_shift_y: length 1, expected 2"},
      // Counts come from I, n_refl and beam_energy: changing one of those blames another column.
      {"I long", [](OwnedColumns& d) { d.I.push_back(0); }, "hkl: length 30, expected 33"},
      {"beam_energy long", [](OwnedColumns& d) { d.beam_energy.push_back(0); },
       "n_peaks: length 2, expected 3"},
      // The first mismatch in column order wins.
      {"sigma and cell", [](OwnedColumns& d) { d.cell.pop_back(); d.sigma.pop_back(); },
       "sigma: length 9, expected 10"},
      {"bstar and cstar", [](OwnedColumns& d) { d.cstar.pop_back(); d.bstar.pop_back(); },
       "bstar: length 5, expected 6"},
      // Length checks come before n_refl and panel_id checks.
      {"det_shift_y and n_refl",
       [](OwnedColumns& d) { d.n_refl[0] = -1; d.panel_id[0] = 9; d.det_shift_y.clear(); },
       "det_shift_y: length 0, expected 2"},
  };
  for (const Mutation& m : cases) {
    // Built anew for each case, so that one mutation cannot leak into the next.
    OwnedColumns d = valid_columns();
    m.change(d);
    EXPECT_EQ(error_of(d), m.expected) << m.what;
  }
}

// These columns may be shorter or longer than the number of images, such as 7 camera lengths for 2
// images, and the index must still be built.
TEST(WriteIndex, UncheckedLengthsAccepted) {
  const Mutation cases[] = {
      {"camera_length empty", [](OwnedColumns& d) { d.camera_length.clear(); }, nullptr},
      {"camera_length long", [](OwnedColumns& d) { d.camera_length.resize(7); }, nullptr},
      {"filenames and events empty",
       [](OwnedColumns& d) { d.filenames.clear(); d.events.clear(); }, nullptr},
      {"filenames long", [](OwnedColumns& d) { d.filenames.resize(9); }, nullptr},
  };
  for (const Mutation& m : cases) {
    OwnedColumns d = valid_columns();
    m.change(d);
    EXPECT_TRUE(build_write_index(d.view()).has_value()) << m.what;
  }
}

// The offsets are running sums of n_refl with a leading 0, one entry more than there are crystals,
// so crystal c covers rows offsets[c] up to but not including offsets[c + 1]. A count is refused
// when it is negative or larger than the rows still left.
TEST(WriteIndex, NRefl) {
  struct Case {
    std::vector<std::int32_t> n_refl;
    const char* error;  // nullptr: accepted, with these offsets
    std::vector<std::uint64_t> offsets;
  };
  // In {10, 3} the first crystal leaves 2 of the 12 rows, so the second is blamed. In {2, -1} the
  // sum would fit, yet the negative count is refused. In {-5, 3} the first bad entry is the one
  // reported.
  const Case cases[] = {
      {{2, -1}, "n_refl[1] = -1 overruns the 12 observations", {}},
      {{10, 3}, "n_refl[1] = 3 overruns the 12 observations", {}},
      {{-5, 3}, "n_refl[0] = -5 overruns the 12 observations", {}},
      {{13, 0}, "n_refl[0] = 13 overruns the 12 observations", {}},
      {{2147483647, 0}, "n_refl[0] = 2147483647 overruns the 12 observations", {}},
      {{12, 0}, nullptr, {0, 12, 12}},
      {{5, 5}, nullptr, {0, 5, 10}},  // two rows left over
      {{0, 0}, nullptr, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    OwnedColumns d;
    d.panel_names = {"a"};
    d.add_image(1.0f, 0, 0, 0, 0, "f", "e");
    d.add_crystal(0, {}, {}, {}, {}, 0, 0);
    d.add_crystal(0, {}, {}, {}, {}, 0, 0);
    for (int r = 0; r < 12; ++r) d.add_reflection(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // Must come after the rows are added, since add_reflection has by then counted all 12 of them
    // to the second crystal.
    d.n_refl = c.n_refl;
    auto index = build_write_index(d.view());
    if (c.error != nullptr) {
      ASSERT_FALSE(index.has_value()) << c.error;
      EXPECT_EQ(index.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(index.error().message, c.error);
    } else {
      ASSERT_TRUE(index.has_value()) << index.error().message;
      EXPECT_EQ(index->obs_offsets, c.offsets);
    }
  }
}

// A crystal whose image_id names no image is dropped; the others keep their row order.
TEST(WriteIndex, ImageCrystalLists) {
  // With 3 images only the ids 0 to 2 are valid, so rows 2, 3 and 6 (ids -1, 3 and 1000) vanish
  // from the lists. The lists hold row numbers of the input, which are not renumbered after a
  // drop: image 0 gets 1, 4 and 7.
  OwnedColumns d;
  for (int i = 0; i < 3; ++i) d.add_image(1.0f, 0, 0, 0, 0, "f", "e");
  for (std::int32_t image : {2, 0, -1, 3, 0, 2, 1000, 0})
    d.add_crystal(image, {}, {}, {}, {}, 0, 0);
  auto index = build_write_index(d.view());
  ASSERT_TRUE(index.has_value()) << index.error().message;
  // Copies the span into a vector, because the expected lists are vectors and std::span has no
  // equality operator.
  auto list = [&](std::size_t image) {
    auto span = index->crystals_of(image);
    return std::vector<std::size_t>(span.begin(), span.end());
  };
  EXPECT_EQ(list(0), (std::vector<std::size_t>{1, 4, 7}));
  // An image without crystals has an empty list, not an error.
  EXPECT_EQ(list(1), (std::vector<std::size_t>{}));
  EXPECT_EQ(list(2), (std::vector<std::size_t>{0, 5}));
}

// A negative id counts from the end of the names, so n names allow ids from -n to n - 1. With
// three names -1 becomes slot 2 and -3 becomes slot 0, while -4 and 3 are refused. The message
// shows the id as given, before any conversion.
TEST(WriteIndex, PanelSlots) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::int16_t> panel_id;
    const char* error;
    std::vector<std::uint32_t> slots;
  };
  const Case cases[] = {
      {{"a", "b", "c"}, {0, 2, -1, -3, 1}, nullptr, {0, 2, 2, 0, 1}},
      {{"a", "b", "c"}, {0, -4}, "panel_id -4 has no name (3 panel names)", {}},
      {{"a", "b", "c"}, {3}, "panel_id 3 has no name (3 panel names)", {}},
      {{"a", "b", "c", "d"}, {7}, "panel_id 7 has no name (4 panel names)", {}},
      {{"a", "b", "c", "d"}, {-5}, "panel_id -5 has no name (4 panel names)", {}},
      {{}, {0}, "panel_id 0 has no name (0 panel names)", {}},
      {{}, {-1}, "panel_id -1 has no name (0 panel names)", {}},
      {{}, {}, nullptr, {}},
      {{"a"}, {-32768}, "panel_id -32768 has no name (1 panel names)", {}},
  };
  for (const Case& c : cases) {
    OwnedColumns d;
    d.panel_names = c.names;
    // No image or crystal is added, so n_refl stays empty and only the panel check can fail.
    for (std::int16_t p : c.panel_id) d.add_reflection(0, 0, 0, 0, 0, 0, 0, 0, 0, p);
    auto index = build_write_index(d.view());
    if (c.error != nullptr) {
      ASSERT_FALSE(index.has_value()) << c.error;
      EXPECT_EQ(index.error().kind, ErrorKind::invalid_input);
      EXPECT_EQ(index.error().message, c.error);
    } else {
      ASSERT_TRUE(index.has_value()) << index.error().message;
      EXPECT_EQ(index->panel_slots, c.slots);
    }
  }
}

// Rows that no crystal covers are checked too, and n_refl is checked before panel_id.
TEST(WriteIndex, CheckOrder) {
  OwnedColumns d = valid_columns();
  // The crystals now cover rows 0 to 4 only, so the bad id in row 9 lies outside both of them.
  d.n_refl = {5, 0};
  d.panel_id[9] = 3;
  EXPECT_EQ(error_of(d), "panel_id 3 has no name (3 panel names)");
  // 5 + 6 is one more than the 10 rows. The bad panel id is still in place, so getting the n_refl
  // message shows which check runs first.
  d.n_refl = {5, 6};
  EXPECT_EQ(error_of(d), "n_refl[1] = 6 overruns the 10 observations");
}

// Positions count characters of UTF-8 text, not bytes: a two-byte character, "t" and a three-byte
// character put the line feed at position 3, although six bytes precede it. Every list entry is
// examined, including names past the image count or not used by any row. List messages carry the
// entry's index, single values do not.
TEST(WriteIndex, LineFeeds) {
  const Mutation cases[] = {
      {"filename", [](OwnedColumns& d) { d.filenames = {"a", "b\nc"}; },
       "filenames[1] holds a line feed at position 1"},
      {"position in characters", [](OwnedColumns& d) { d.filenames = {"\xC3\xA9t\xE2\x82\xAC\n"}; },
       "filenames[0] holds a line feed at position 3"},
      {"four-byte character", [](OwnedColumns& d) { d.events = {"", "", "\xF0\x9F\x98\x80x\n"}; },
       "events[2] holds a line feed at position 2"},
      {"first line feed", [](OwnedColumns& d) { d.events = {"\n\n"}; },
       "events[0] holds a line feed at position 0"},
      {"panel name", [](OwnedColumns& d) { d.panel_names = {"a", "b", "q\n"}; },
       "panel_names[2] holds a line feed at position 1"},
      {"panel name beyond the used ones",
       [](OwnedColumns& d) { d.panel_names.push_back("unused\n"); },
       "panel_names[3] holds a line feed at position 6"},
      {"filename beyond n_img", [](OwnedColumns& d) { d.filenames = {"a", "b", "c\n"}; },
       "filenames[2] holds a line feed at position 1"},
      {"lattice_type", [](OwnedColumns& d) { d.lattice_type = "tetra\ngonal"; },
       "lattice_type holds a line feed at position 5"},
      {"centering", [](OwnedColumns& d) { d.centering = "\n"; },
       "centering holds a line feed at position 0"},
      {"unique_axis", [](OwnedColumns& d) { d.unique_axis = "\xC3\xA9\n"; },
       "unique_axis holds a line feed at position 1"},
      // Argument order decides which is reported.
      {"events before panel_names",
       [](OwnedColumns& d) { d.panel_names[0] = "\n"; d.events[1] = "x\n"; },
       "events[1] holds a line feed at position 1"},
      {"panel_names before lattice_type",
       [](OwnedColumns& d) { d.lattice_type = "\n"; d.panel_names[1] = "\n"; },
       "panel_names[1] holds a line feed at position 0"},
      {"centering before unique_axis",
       [](OwnedColumns& d) { d.unique_axis = "\n"; d.centering = "P\n"; },
       "centering holds a line feed at position 1"},
  };
  for (const Mutation& m : cases) {
    OwnedColumns d = valid_columns();
    m.change(d);
    // Calls the line-feed check directly, so cases may leave the lists at lengths that do not
    // match the images.
    auto r = check_line_feeds(d.view());
    // Ends the test on unexpected success, because the lines below read the error, which exists
    // only on failure.
    ASSERT_FALSE(r.has_value()) << m.what;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << m.what;
    EXPECT_EQ(r.error().message, m.expected) << m.what;
  }
}

// Only line feeds are refused in the names, so carriage returns pass, as do an unset and an empty
// optional value. The header may span several lines and is not examined.
TEST(WriteIndex, CarriageReturnsAndHeaderPass) {
  OwnedColumns d = valid_columns();
  d.filenames = {"a\r", "\r\r"};
  d.events = {"\r"};
  d.panel_names = {"a\r", "b", "c"};
  d.lattice_type = "x\r";
  d.centering = std::nullopt;
  d.unique_axis = "";
  d.header = "line one\nline two\n";
  EXPECT_TRUE(check_line_feeds(d.view()).has_value());
}

}  // namespace
}  // namespace brindle::write
