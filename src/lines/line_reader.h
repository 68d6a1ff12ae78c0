// Yields the lines of a byte range of a file as views into the reader's own buffer.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "lines/file_handle.h"
#include "lines/line_buffer.h"
#include "work_error.h"

namespace brindle {

// One line: the file offset of its first byte and its content, without the line feed and
// without the carriage returns at its end. The view is valid until the next reader call.
struct Line {
  std::uint64_t offset = 0;
  std::string_view bytes;
};

class LineReader {
 public:
  static constexpr std::uint64_t min_buffer = 65536;
  static constexpr std::uint64_t max_initial_buffer = 4194304;

  // Opens the file; retarget must come before the first next_line.
  static Result<LineReader> open(const std::string& path);
  // Opens the file and targets [start, end).
  static Result<LineReader> open(const std::string& path, std::uint64_t start, std::uint64_t end,
                                 std::uint64_t first_buffer = max_initial_buffer);

  // Positions the file at start and makes [start, end) the range. The buffer only grows: to the
  // range's length, at least min_buffer and at most first_buffer (a reader that stops after a
  // few lines reads no more than that at once), and later as long lines need.
  Result<void> retarget(std::uint64_t start, std::uint64_t end, std::uint64_t first_buffer = max_initial_buffer);

  // The next line of the range into `line`: true for a line, false at the end of the range.
  Result<bool> next_line(Line& line) {
    if (base_ + consumed_ >= end_) return false;
    const char* data = buffer_.get();
    if (const void* lf = std::memchr(data + consumed_, '\n', filled_ - consumed_)) {
      std::size_t i = static_cast<const char*>(lf) - data;
      emit(line, i, i + 1);
      return true;
    }
    return next_line_slow(line);
  }

  // Takes over `buffer` when it is larger than the reader's own (before the first retarget, or
  // between ranges: what the buffer holds is dropped).
  void adopt(LineBuffer buffer) {
    if (buffer.capacity <= capacity_) return;
    buffer_ = std::move(buffer.bytes);
    capacity_ = buffer.capacity;
    consumed_ = filled_ = 0;
  }
  // Gives up the buffer; a retarget after it makes a new one.
  LineBuffer release() {
    LineBuffer out{std::move(buffer_), capacity_};
    capacity_ = consumed_ = filled_ = 0;
    return out;
  }

  // A look at the next line, for a caller that expects it to end within the 16 bytes that begin
  // `from` bytes past its start: the bytes up to the first line feed among those 16, when they
  // are all buffered and one of them is a line feed; false otherwise (and then next_line reads
  // the line). Only those 16 bytes are searched, so the view is the next line only if its first
  // `from` bytes hold no line feed: the caller checks that before it takes the view (take).
  // Carriage returns are left in the view. Nothing is read from the file.
  bool peek_line(std::size_t from, Line& line) const {
    if (base_ + consumed_ >= end_ || filled_ - consumed_ < from + peek_window) return false;
    const char* const start = buffer_.get() + consumed_;
    const std::size_t at = line_feed_in_window(start + from);
    if (at == peek_window) return false;
    line.offset = base_ + consumed_;
    line.bytes = std::string_view(start, from + at);
    return true;
  }
  // Takes the line peek_line gave as read.
  void take(const Line& line) { consumed_ += line.bytes.size() + 1; }

  // Every whole line now in the buffer as one block: from the next line's start through the last
  // line feed read so far (or to the end of the file for a last line without one), reading more
  // when no whole line is buffered. False at the end of the range. Unlike next_line, a block may
  // run past the range's end: the caller drops the lines that start at or after end().
  Result<bool> next_block(Line& block);

  std::uint64_t end() const { return end_; }
  std::uint64_t buffer_size() const { return capacity_; }

 private:
  static constexpr std::size_t peek_window = 16;
  // The index of the first line feed among the peek_window bytes at p, or peek_window.
  static std::size_t line_feed_in_window(const char* p) {
#if defined(__SSE2__)
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
    return feeds == 0 ? peek_window : static_cast<std::size_t>(std::countr_zero(feeds));
#else
    const void* lf = std::memchr(p, '\n', peek_window);
    return lf == nullptr ? peek_window : static_cast<std::size_t>(static_cast<const char*>(lf) - p);
#endif
  }

  explicit LineReader(FileHandle file) : file_(std::move(file)) {}

  Result<bool> next_line_slow(Line& line);
  // Moves the unread bytes to the buffer's front, grows a full buffer, and reads once; sets
  // at_eof at the end of the file. Returns the buffer index where the new bytes begin.
  Result<std::uint64_t> read_more();
  Result<void> grow(std::uint64_t new_capacity);

  // Hands out buffer[consumed, stop) with trailing carriage returns removed; consumed = next.
  void emit(Line& line, std::size_t stop, std::size_t next) {
    const char* data = buffer_.get();
    std::size_t n = stop;
    while (n > consumed_ && data[n - 1] == '\r') --n;
    line.offset = base_ + consumed_;
    line.bytes = std::string_view(data + consumed_, n - consumed_);
    consumed_ = next;
  }

  FileHandle file_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t capacity_ = 0;  // L
  std::uint64_t consumed_ = 0;
  std::uint64_t filled_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
  bool at_eof_ = false;
};

}  // namespace brindle
