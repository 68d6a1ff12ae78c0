// File handles: which files the readers open, the close result, and error descriptions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lines/file_handle.h"
#include "lines/line_reader.h"

namespace brindle {
namespace {

class FileKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "file_handle_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

// A FIFO without a writer, a character device and a directory are refused at open, without
// blocking and before any read; file_size refuses the same files.
TEST_F(FileKinds, OnlyRegularFilesAreRead) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    std::string path;
    ErrorKind kind;
    int code;
    const char* names;  // what the message calls the file, or nullptr for the system's text
  };
  const Case cases[] = {
      {fifo, ErrorKind::other, ESPIPE, "a FIFO (named pipe)"},
      {"/dev/zero", ErrorKind::other, ESPIPE, "a character device"},
      {dir_.string(), ErrorKind::is_a_directory, EISDIR, nullptr},
  };
  for (const Case& c : cases) {
    if (!std::filesystem::exists(c.path)) continue;
    for (int via_size = 0; via_size < 2; ++via_size) {
      const auto error = via_size ? file_size(c.path).error() : LineReader::open(c.path, 0, 100).error();
      EXPECT_EQ(error.kind, c.kind) << c.path;
      EXPECT_EQ(error.os_code, c.code) << c.path;
      if (c.names == nullptr) {
        EXPECT_EQ(error.message, WorkError::from_errno(c.code).message) << c.path;
      } else {
        EXPECT_EQ(error.message, std::string("cannot read ") + c.names +
                                     " as a stream file: stream files are read by byte ranges, and only "
                                     "a regular file has a fixed size and offsets to read them at")
            << c.path;
      }
    }
  }
}

// A regular file is opened for plain, blocking reads, as before.
TEST_F(FileKinds, RegularFileReadsBlock) {
  const std::string path = (dir_ / "f.stream").string();
  { std::ofstream(path) << "abc\n"; }
  auto file = FileHandle::open_read(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  const int flags = ::fcntl(file->get(), F_GETFL);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_EQ(file_size(path).value(), 4u);
}

// close reports the system's failure once and leaves the handle closed: the descriptor has one
// owner, and a second close (or the destructor) does not touch the number again.
TEST(FileHandleClose, ReportsTheSystemsFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  FileHandle handle(fds[0]);
  ASSERT_EQ(::close(fds[0]), 0);  // gone behind the handle's back: its close sees EBADF
  auto r = handle.close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EBADF);
  EXPECT_EQ(r.error().message, WorkError::from_errno(EBADF).message);
  EXPECT_FALSE(handle.is_open());
  EXPECT_TRUE(handle.close().has_value());
}

// The thread-safe description equals the one strerror gives on this (single) thread, for known
// codes and for codes the system does not know.
TEST(ErrnoText, MatchesStrerror) {
  for (int code : {0, EPERM, ENOENT, EIO, EISDIR, ENOSPC, ESPIPE, EBADF, 133, 4095, 99999, -1}) {
    EXPECT_EQ(WorkError::describe_errno(code), std::string(std::strerror(code))) << code;
    EXPECT_EQ(WorkError::from_errno(code).message,
              std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")")
        << code;
  }
}

// The XSI form of strerror_r reports through its return value; the library's form here is the
// GNU one, so that branch is checked directly.
TEST(ErrnoText, XsiResult) {
  const char buffer[] = "Input/output error";
  EXPECT_EQ(WorkError::strerror_r_text(0, buffer), buffer);
  EXPECT_EQ(WorkError::strerror_r_text(EINVAL, buffer), nullptr);
  EXPECT_EQ(WorkError::strerror_r_text(ERANGE, buffer), nullptr);
}

}  // namespace
}  // namespace brindle
