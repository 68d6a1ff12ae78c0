// The buffered file writer: buffering rule, interrupted, short and zero-byte writes, failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "write/file_writer.h"

namespace brindle::write {
namespace {

// What the scripted write call does on its next calls; once the script is empty it writes all.
struct Step {
  enum Kind { interrupt, accept_at_most, accept_zero, fail_with, write_then_close } kind;
  std::size_t value = 0;  // bytes for accept_at_most, errno for fail_with
};

struct Script {
  std::deque<Step> steps;
  std::vector<std::size_t> offered;  // the size of every call, in order
};

Script* script = nullptr;

ssize_t scripted_write(int fd, const void* data, std::size_t size) {
  script->offered.push_back(size);
  if (script->steps.empty()) return ::write(fd, data, size);
  const Step step = script->steps.front();
  script->steps.pop_front();
  switch (step.kind) {
    case Step::interrupt: errno = EINTR; return -1;
    case Step::accept_at_most: return ::write(fd, data, std::min(size, step.value));
    case Step::accept_zero: return 0;
    case Step::fail_with: errno = static_cast<int>(step.value); return -1;
    case Step::write_then_close: {
      // Writes everything, then closes the descriptor behind the writer's back, so that the
      // writer's own close fails (EBADF) as a network file system's close may fail.
      const ssize_t n = ::write(fd, data, size);
      ::close(fd);
      return n;
    }
  }
  return -1;
}

class WriteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "write_file_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    script = &script_;
  }
  void TearDown() override {
    script = nullptr;
    std::filesystem::remove_all(dir_);
  }
  std::string path() const { return (dir_ / "out.stream").string(); }
  std::string contents() const {
    std::ifstream in(path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::filesystem::path dir_;
  Script script_;
};

// Small writes gather in the buffer; one that does not fit flushes first; one at least as
// large as the buffer goes straight to the file after the flush.
TEST_F(WriteFile, BufferingRule) {
  struct Case {
    std::vector<std::size_t> writes;
    std::vector<std::size_t> offered;  // system calls up to and including finish()
  };
  const Case cases[] = {
      {{3, 3}, {6}},
      {{3, 3, 2}, {8}},        // exactly fills the buffer
      {{3, 3, 3}, {6, 3}},     // does not fit: flush, then buffered
      {{3, 8}, {3, 8}},        // as large as the buffer: flush, then direct
      {{8, 1}, {8, 1}},        // direct with nothing buffered
      {{20, 0, 2}, {20, 2}},   // an empty write changes nothing
      {{7, 7, 7}, {7, 7, 7}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    script_.offered.clear();
    std::string expected;
    {
      auto file = FileWriter::create(path(), 8, &scripted_write);
      ASSERT_TRUE(file.has_value()) << file.error().message;
      char fill = 'a';
      for (std::size_t n : c.writes) {
        const std::string bytes(n, fill++);
        expected += bytes;
        ASSERT_TRUE(file->write(bytes).has_value());
      }
      ASSERT_TRUE(file->finish().has_value());
    }
    EXPECT_EQ(script_.offered, c.offered);
    EXPECT_EQ(contents(), expected);
  }
}

// Interrupted calls are repeated and short writes continue with the rest, on both paths.
TEST_F(WriteFile, InterruptedAndShortWrites) {
  script_.steps = {{Step::interrupt}, {Step::accept_at_most, 2}, {Step::interrupt},
                   {Step::accept_at_most, 1}, {Step::accept_at_most, 3},
                   {Step::interrupt}, {Step::accept_at_most, 4}};
  {
    auto file = FileWriter::create(path(), 8, &scripted_write);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("abcdef").has_value());            // buffered
    ASSERT_TRUE(file->write("0123456789ABCDEF").has_value());  // flush, then direct
    ASSERT_TRUE(file->finish().has_value());
  }
  EXPECT_EQ(contents(), "abcdef0123456789ABCDEF");
  EXPECT_EQ(script_.offered, (std::vector<std::size_t>{6, 6, 4, 4, 3, 16, 16, 12}));
}

TEST_F(WriteFile, ZeroByteWrites) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* expected;
  };
  const Case cases[] = {
      {"flushing the buffer", {{Step::accept_zero}}, "failed to write the buffered data"},
      {"flushing after a short write", {{Step::accept_at_most, 2}, {Step::accept_zero}},
       "failed to write the buffered data"},
      {"a direct block",
       {{Step::accept_at_most, 4}, {Step::accept_at_most, 5}, {Step::accept_zero}},
       "failed to write whole buffer"},
  };
  for (const Case& c : cases) {
    script_.steps.assign(c.steps.begin(), c.steps.end());
    auto file = FileWriter::create(path(), 8, &scripted_write);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("abcd").has_value());
    auto r = file->write("0123456789");  // flushes "abcd", then writes directly
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::other) << c.what;
    EXPECT_EQ(r.error().message, c.expected) << c.what;
    EXPECT_EQ(r.error().os_code, 0) << c.what;
  }
}

// After a failed flush the writer keeps the unwritten rest, and on destruction tries once
// more; what it manages to write stays in the file.
TEST_F(WriteFile, DestructorRetriesFlushOnce) {
  script_.steps = {{Step::accept_at_most, 3}, {Step::fail_with, EIO}};
  {
    auto file = FileWriter::create(path(), 64, &scripted_write);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("header;chunk").has_value());
    auto r = file->finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().os_code, EIO);
    EXPECT_EQ(r.error().message, WorkError::from_errno(EIO).message);
  }
  EXPECT_EQ(script_.offered, (std::vector<std::size_t>{12, 9, 9}));
  EXPECT_EQ(contents(), "header;chunk");
}

TEST_F(WriteFile, DestructorFlushFailureIgnored) {
  script_.steps = {{Step::fail_with, ENOSPC}, {Step::fail_with, ENOSPC}};
  {
    auto file = FileWriter::create(path(), 64, &scripted_write);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("abc").has_value());
    EXPECT_FALSE(file->finish().has_value());
  }
  EXPECT_EQ(script_.offered.size(), 2u);
  EXPECT_EQ(contents(), "");
}

// finish reports a failed close as the system's error, after the data went out.
TEST_F(WriteFile, FinishReportsCloseFailure) {
  script_.steps = {{Step::write_then_close}};
  auto file = FileWriter::create(path(), 64, &scripted_write);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write("header;chunk").has_value());
  auto r = file->finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::other);
  EXPECT_EQ(r.error().os_code, EBADF);
  EXPECT_EQ(r.error().message, WorkError::from_errno(EBADF).message);
  EXPECT_EQ(contents(), "header;chunk");
}

TEST_F(WriteFile, CreateTruncates) {
  { std::ofstream(path()) << "old contents that are longer"; }
  {
    auto file = FileWriter::create(path());
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("new").has_value());
    ASSERT_TRUE(file->finish().has_value());
  }
  EXPECT_EQ(contents(), "new");
}

TEST_F(WriteFile, CreateFailures) {
  struct Case {
    std::string path;
    ErrorKind kind;
    int code;
  };
  const Case cases[] = {
      {dir_.string(), ErrorKind::is_a_directory, EISDIR},
      {(dir_ / "missing" / "out.stream").string(), ErrorKind::not_found, ENOENT},
      {(dir_ / "out.stream" / "x").string(), ErrorKind::not_a_directory, ENOTDIR},
  };
  { std::ofstream(path()) << "x"; }
  for (const Case& c : cases) {
    auto file = FileWriter::create(c.path);
    ASSERT_FALSE(file.has_value()) << c.path;
    EXPECT_EQ(file.error().kind, c.kind) << c.path;
    EXPECT_EQ(file.error().os_code, c.code) << c.path;
    EXPECT_EQ(file.error().message, WorkError::from_errno(c.code).message) << c.path;
  }
}

TEST_F(WriteFile, DeviceFull) {
  auto file = FileWriter::create("/dev/full");
  if (!file) GTEST_SKIP() << "/dev/full: " << file.error().message;
  ASSERT_TRUE(file->write("some bytes").has_value());  // still in the buffer
  auto r = file->finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "No space left on device (os error 28)");
}

}  // namespace
}  // namespace brindle::write
