// The write_stream driver: checks before the file is touched, header, batches, pool, failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "test_write_fixture.h"
#include "worker_pool.h"
#include "write/chunk_format.h"
#include "write/stream_writer.h"
#include "write/write_index.h"

namespace brindle::write {
namespace {

using testing::OwnedColumns;

// GoogleTest builds a new fixture object for every test, so each one works in its own empty
// directory and the tests can share the default name out.stream without seeing each other's files.
class WriteStream : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "write_stream_XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's writable
    // buffer. dir_ is set only once the directory exists.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const char* name = "out.stream") const { return (dir_ / name).string(); }
  // Binary mode keeps the bytes as stored, so comparisons are exact. A file that cannot be opened
  // reads as an empty string.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir_;
};

// The expected file: the header and every image's chunk, in image order.
std::string expected_file(const OwnedColumns& d) {
  const WriteColumns columns = d.view();
  auto index = build_write_index(columns);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
  // only in a function returning void.
  EXPECT_TRUE(index.has_value());
  std::string out = d.header;
  // Chunks are appended one after another on the calling thread, which gives a reference free of
  // batching and pools. Tests that compare with it check order and completeness, not the wording
  // inside a chunk.
  for (std::size_t i = 0; i < columns.n_img(); ++i) format_chunk(out, i, columns, *index);
  return out;
}

TEST_F(WriteStream, SameBytesForEveryPoolAndBatchSize) {
  const OwnedColumns d = testing::random_columns(7, 60);
  const std::string expected = expected_file(d);
  // Guards the test data: with a tiny output, the batch and pool combinations below would prove
  // little.
  ASSERT_GT(expected.size(), 10000u);
  const std::size_t workers[] = {0, 2, 4};  // 0: no pool
  // The ends of the range must work too: 0 must still write every image, and with the maximum,
  // adding the batch size to a start index of 1 would wrap to 0.
  const std::uint64_t batches[] = {0, 1, 7, 1024, std::numeric_limits<std::uint64_t>::max()};
  for (std::size_t n_workers : workers) {
    // Declared outside the if so that one pool serves all batch sizes of this round. With 0
    // workers it stays empty and get() passes a null pointer.
    std::unique_ptr<WorkerPool> pool;
    if (n_workers > 0) {
      auto created = WorkerPool::create(n_workers);
      ASSERT_TRUE(created.has_value()) << created.error();
      pool = std::move(*created);
    }
    for (std::uint64_t batch : batches) {
      SCOPED_TRACE(::testing::Message() << n_workers << " workers, batch " << batch);
      auto r = write_stream_file(path(), d.view(), pool.get(), batch);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole files.
      EXPECT_TRUE(contents(path()) == expected);
    }
  }
}

// More than the 1 MiB output buffer, so blocks go through flushes and direct writes.
TEST_F(WriteStream, LargeOutput) {
  const OwnedColumns d = testing::random_columns(11, 4000);
  const std::string expected = expected_file(d);
  // 3 << 20 is 3,145,728 bytes, three times the buffer, so the output cannot fit in it at once.
  ASSERT_GT(expected.size(), std::size_t{3} << 20);
  auto created = WorkerPool::create(2);
  ASSERT_TRUE(created.has_value());
  // The cast gives both list elements the same type; a bare nullptr beside a WorkerPool* would not
  // let the loop deduce one.
  for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), created->get()}) {
    ASSERT_TRUE(write_stream_file(path(), d.view(), pool, 1024).has_value());
    EXPECT_TRUE(contents(path()) == expected);
  }
}

TEST_F(WriteStream, HeaderOnly) {
  struct Case {
    std::string header;
  };
  // With no images the file must equal the header byte for byte: an empty header gives an empty
  // file, and a missing final line feed is not added.
  const Case cases[] = {{""}, {"stream format 2.3\nGenerated\n"}, {"no line feed"}};
  for (const Case& c : cases) {
    OwnedColumns d;
    d.header = c.header;
    ASSERT_TRUE(write_stream_file(path(), d.view(), nullptr, 1024).has_value());
    EXPECT_EQ(contents(path()), c.header);
  }
}

TEST_F(WriteStream, HeaderWithoutLineFeedRunsIntoFirstChunk) {
  OwnedColumns d;
  d.header = "header text";
  d.add_image(1.0f, 0, 0, 0, 0.1f, "a", "b");
  ASSERT_TRUE(write_stream_file(path(), d.view(), nullptr, 1024).has_value());
  EXPECT_TRUE(
      contents(path()).starts_with("header text----- Begin chunk -----\nImage filename: a\n"));
}

TEST_F(WriteStream, ExistingFileTruncated) {
  { std::ofstream(path()) << std::string(100000, 'x'); }
  // The old content is far longer than one small chunk, so without truncation leftover x
  // characters would follow the new bytes and break the comparison. The inner braces above close
  // the old file before the driver opens it.
  OwnedColumns d;
  d.header = "new\n";
  d.add_image(1.0f, 0, 0, 0, 0.1f, "a", "b");
  ASSERT_TRUE(write_stream_file(path(), d.view(), nullptr, 1024).has_value());
  EXPECT_EQ(contents(path()), expected_file(d));
}

// Every input check runs before the file is created or truncated.
TEST_F(WriteStream, FailedChecksLeaveFileUntouched) {
  struct Case {
    const char* what;
    std::function<void(OwnedColumns&)> change;
    const char* expected;
  };
  // Each change breaks the valid columns built in the loop. With two panel names only ids 0 and 1
  // are valid, so 2 is the first one past the end. Line feed positions count from 0: in "a\nb" it
  // is at 1.
  const Case cases[] = {
      {"length", [](OwnedColumns& d) { d.sigma.pop_back(); }, "sigma: length 3, expected 4"},
      {"n_refl", [](OwnedColumns& d) { d.n_refl[0] = 5; },
       "n_refl[0] = 5 overruns the 4 observations"},
      {"panel_id", [](OwnedColumns& d) { d.panel_id[3] = -3; },
       "panel_id -3 has no name (2 panel names)"},
      {"line feed in a file name", [](OwnedColumns& d) { d.filenames[0] = "a\nb"; },
       "filenames[0] holds a line feed at position 1"},
      {"line feed in a panel name", [](OwnedColumns& d) { d.panel_names[1] = "\n"; },
       "panel_names[1] holds a line feed at position 0"},
      {"line feed in unique_axis", [](OwnedColumns& d) { d.unique_axis = "c\n"; },
       "unique_axis holds a line feed at position 1"},
      // The index checks come before the line-feed check.
      {"length and line feed",
       [](OwnedColumns& d) { d.filenames[0] = "\n"; d.det_shift_x.clear(); },
       "det_shift_x: length 0, expected 1"},
      {"panel_id and line feed",
       [](OwnedColumns& d) { d.lattice_type = "\n"; d.panel_id[0] = 2; },
       "panel_id 2 has no name (2 panel names)"},
  };
  for (const Case& c : cases) {
    // Rebuilt for every case, so one case's damage does not carry into the next.
    OwnedColumns d;
    d.header = "header\n";
    d.panel_names = {"p0", "p1"};
    d.add_image(1.0f, 0, 0, 0, 0.1f, "a", "b");
    d.add_crystal(0, {}, {}, {}, {}, 0, 1);
    // These four reflections are the source of the 4 in the expected messages: dropping one sigma
    // leaves 3, and an n_refl of 5 reaches one past the end.
    for (int r = 0; r < 4; ++r) d.add_reflection(0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    c.change(d);
    { std::ofstream(path()) << "keep me"; }
    auto r = write_stream_file(path(), d.view(), nullptr, 1024);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << c.what;
    EXPECT_EQ(r.error().message, c.expected) << c.what;
    EXPECT_EQ(contents(path()), "keep me") << c.what;
    // The same bad input with a path that does not exist yet: the check above covers truncation,
    // this one covers creation.
    EXPECT_FALSE(write_stream_file(path("new.stream"), d.view(), nullptr, 1024).has_value());
    EXPECT_FALSE(std::filesystem::exists(path("new.stream"))) << c.what;
  }
}

TEST_F(WriteStream, OperatingSystemFailures) {
  const OwnedColumns d = testing::random_columns(3, 5);
  auto on_directory = write_stream_file(dir_.string(), d.view(), nullptr, 1024);
  ASSERT_FALSE(on_directory.has_value());
  EXPECT_EQ(on_directory.error().kind, ErrorKind::is_a_directory);

  // /dev/full is a Linux device that opens normally but fails every write with ENOSPC, which is
  // error 28. The skip comes after the directory check, so that part runs on systems without the
  // device.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto created = WorkerPool::create(2);
  ASSERT_TRUE(created.has_value());
  const OwnedColumns large = testing::random_columns(5, 3000);  // more than one buffer
  // The large set overflows the buffer, so a write fails while chunks are still being produced.
  // Output small enough to stay in the buffer meets the error only when it is finally flushed, and
  // that must be reported as well.
  for (const OwnedColumns* columns : {&d, &large}) {
    for (WorkerPool* pool : {static_cast<WorkerPool*>(nullptr), created->get()}) {
      auto r = write_stream_file("/dev/full", columns->view(), pool, 16);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
      EXPECT_EQ(r.error().os_code, 28);
    }
  }
}

}  // namespace
}  // namespace brindle::write
