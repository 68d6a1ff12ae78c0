// A buffered writer over a file created for writing: retries interrupted and short writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lines/file_handle.h"
#include "work_error.h"

namespace brindle::write {

// The write system call; tests substitute one that produces short, interrupted or
// zero-byte writes.
using RawWrite = ssize_t (*)(int fd, const void* data, std::size_t size);

class FileWriter {
 public:
  static constexpr std::size_t default_capacity = 1 << 20;  // 1 MiB

  // Creates or truncates `path` for writing (mode 0666 before the umask).
  static Result<FileWriter> create(const std::string& path,
                                   std::size_t capacity = default_capacity,
                                   RawWrite raw_write = nullptr);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // A writer still open (after a failure) tries once to flush what it holds, ignoring the
  // outcome, and closes the file; what was written stays.
  ~FileWriter();

  // Appends `bytes`. When they do not fit in the free space the buffer is flushed first; a
  // block at least as large as the whole buffer then goes to the file directly.
  Result<void> write(std::string_view bytes);

  // Writes out the buffer and closes the file. A failed flush is the result, and the writer then
  // stays open, so its destructor tries once more; otherwise the close's own result is (a file
  // system may report a failed write only there).
  Result<void> finish();

 private:
  FileWriter(FileHandle file, std::unique_ptr<char[]> buffer, std::size_t capacity, RawWrite raw_write);

  Result<void> flush_buffer();
  Result<void> write_direct(std::string_view bytes);

  FileHandle file_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::unique_ptr<char[]> buffer_;
  RawWrite raw_write_;
};

}  // namespace brindle::write
