// An open file descriptor that closes itself, and the few POSIX calls the reader and writer need.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "work_error.h"

namespace brindle {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes the descriptor and reports the close's own failure (a writer needs it).
  Result<void> close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail_errno(errno);
    return {};
  }

  // Opens a regular file for reading. The open itself never blocks (a FIFO without a writer
  // would wait in open forever); anything but a regular file is then refused before a byte is
  // read, since stream files are read by byte ranges of a known size.
  static Result<FileHandle> open_read(const std::string& path) {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(errno);
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_errno(errno);
    if (auto r = require_regular(st); !r) return fail(std::move(r.error()));
    // Regular files ignore O_NONBLOCK; it is cleared all the same, so reads are plain reads.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
    return file;
  }

  // Creates or truncates path for writing (mode 0666 before the umask). An interrupted open is
  // not repeated, so a signal can end a wait for a FIFO's reader.
  static Result<FileHandle> create_write(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail_errno(errno);
    return FileHandle(fd);
  }

  // Succeeds for a regular file. A directory fails as reading it would (EISDIR). Any other kind
  // of file fails with a text that names it (kind other, code ESPIPE as for a file that cannot
  // be positioned): it has no fixed size and no offsets that a byte range could name.
  static Result<void> require_regular(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
    const char* what = S_ISFIFO(st.st_mode)   ? "a FIFO (named pipe)"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a special file";
    return fail(WorkError{ErrorKind::other,
                          std::string("cannot read ") + what +
                              " as a stream file: stream files are read by byte ranges, and only a "
                              "regular file has a fixed size and offsets to read them at",
                          ESPIPE});
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// The size of the regular file at path, from the file system; other kinds of file are refused
// as open_read refuses them.
inline Result<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno(errno);
  if (auto r = FileHandle::require_regular(st); !r) return fail(std::move(r.error()));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace brindle
