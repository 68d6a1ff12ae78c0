// A buffered writer over a file created for writing: retries interrupted and short writes.
#include "write/file_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brindle::write {
namespace {

// A write accepted with zero bytes would loop forever; it fails with this text instead.
WorkError write_zero(const char* text) { return WorkError::other(text); }

}  // namespace

Result<FileWriter> FileWriter::create(const std::string& path, std::size_t capacity,
                                      RawWrite raw_write) {
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);  // before the file exists
  auto file = FileHandle::create_write(path);
  if (!file) return fail(std::move(file.error()));
  return FileWriter(std::move(*file), std::move(buffer), capacity, raw_write != nullptr ? raw_write : &::write);
}

FileWriter::FileWriter(FileHandle file, std::unique_ptr<char[]> buffer, std::size_t capacity,
                       RawWrite raw_write)
    : file_(std::move(file)), capacity_(capacity), buffer_(std::move(buffer)), raw_write_(raw_write) {}

FileWriter::FileWriter(FileWriter&& other) noexcept
    : file_(std::move(other.file_)),
      capacity_(other.capacity_),
      used_(std::exchange(other.used_, 0)),
      buffer_(std::move(other.buffer_)),
      raw_write_(other.raw_write_) {}

FileWriter::~FileWriter() {
  if (!file_.is_open()) return;
  (void)flush_buffer();
  (void)file_.close();  // this path already failed; its first error is the one reported
}

Result<void> FileWriter::write(std::string_view bytes) {
  if (bytes.size() > capacity_ - used_) {
    if (auto r = flush_buffer(); !r) return r;
  }
  if (bytes.size() >= capacity_) return write_direct(bytes);
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

Result<void> FileWriter::finish() {
  if (auto r = flush_buffer(); !r) return r;
  return file_.close();
}

Result<void> FileWriter::flush_buffer() {
  std::size_t done = 0;
  Result<void> result;
  while (done < used_) {
    const ssize_t n = raw_write_(file_.get(), buffer_.get() + done, used_ - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      result = fail(write_zero("failed to write the buffered data"));
      break;
    } else if (errno != EINTR) {
      result = fail_errno(errno);
      break;
    }
  }
  // Keep what was not written at the front of the buffer, for a later attempt.
  std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
  used_ -= done;
  return result;
}

Result<void> FileWriter::write_direct(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = raw_write_(file_.get(), bytes.data(), bytes.size());
    if (n > 0)
      bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (n == 0)
      return fail(write_zero("failed to write whole buffer"));
    else if (errno != EINTR)
      return fail_errno(errno);
  }
  return {};
}

}  // namespace brindle::write
