// Buffer management and reads of the line reader.
#include "lines/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace brindle {

// Keeps a sliding window over the file: buffer[consumed, filled) holds the bytes not yet handed
// out, and base_ is the file offset of buffer[0]. A reader opened by path alone has an empty range
// until retarget seeks and sets one. When no line feed is buffered, next_line_slow and next_block
// call read_more, which shifts the unread bytes to the front, grows a full buffer and reads once.
// That shift is why an earlier view dies at the next call.
Result<LineReader> LineReader::open(const std::string& path) {
  auto file = FileHandle::open_read(path);
  if (!file) return fail(std::move(file.error()));
  return LineReader(std::move(*file));
}

Result<LineReader> LineReader::open(const std::string& path, std::uint64_t start, std::uint64_t end,
                                    std::uint64_t first_buffer) {
  auto reader = open(path);
  if (!reader) return reader;
  if (auto r = reader->retarget(start, end, first_buffer); !r) return fail(std::move(r.error()));
  return reader;
}

Result<void> LineReader::retarget(std::uint64_t start, std::uint64_t end, std::uint64_t first_buffer) {
  if (::lseek(file_.get(), static_cast<off_t>(start), SEEK_SET) < 0) return fail_errno(errno);
  std::uint64_t length = end > start ? end - start : 0;
  // The inner max keeps clamp's upper bound from falling below its lower one. With the default
  // first_buffer, a range of 1,000 bytes gets 65,536 and one of 10,000,000 gets 4,194,304.
  std::uint64_t initial = std::clamp(length, min_buffer, std::max(first_buffer, min_buffer));
  if (capacity_ < initial) {
    consumed_ = filled_ = 0;  // nothing of the old range is kept
    if (auto r = grow(initial); !r) return r;
  }
  consumed_ = filled_ = 0;
  // The seek above put the descriptor at start, so base_ + filled_ is the file position; read_more
  // counts on that, because read takes no offset.
  base_ = start;
  end_ = end;
  at_eof_ = false;
  return {};
}

Result<void> LineReader::grow(std::uint64_t new_capacity) {
  std::unique_ptr<char[]> bigger;
  try {
    bigger = std::make_unique_for_overwrite<char[]>(new_capacity);
  } catch (const std::bad_alloc&) {
    return fail(WorkError{ErrorKind::out_of_memory,
                          "cannot allocate a line buffer of " + std::to_string(new_capacity) + " bytes", 0});
  }
  if (filled_ > 0) std::memcpy(bigger.get(), buffer_.get(), filled_);
  buffer_ = std::move(bigger);
  capacity_ = new_capacity;
  return {};
}

Result<std::uint64_t> LineReader::read_more() {
  if (consumed_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + consumed_, filled_ - consumed_);
    base_ += consumed_;
    filled_ -= consumed_;
    consumed_ = 0;
  }
  // After the shift, a full buffer means that one unfinished line fills it. Doubling makes room
  // for the rest; the max covers capacity 0, where doubling would stay at 0.
  if (filled_ == capacity_) {
    if (auto r = grow(std::max<std::uint64_t>(2 * capacity_, min_buffer)); !r) return fail(std::move(r.error()));
  }
  if (filled_ >= capacity_) internal_failure("line reader: no room to read into");

  const std::uint64_t p = base_ + filled_;
  const std::uint64_t want = p < end_ ? end_ - p : min_buffer;  // past the end: finish the last line
  // With base_ 1000, filled_ 100, end_ 1500 and a capacity of 65,536, p is 1100 and the read asks
  // for 400 bytes, not the 65,436 that are free.
  const std::uint64_t ask = std::min(capacity_ - filled_, want);
  ssize_t got;
  do {
    got = ::read(file_.get(), buffer_.get() + filled_, ask);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno != EPIPE) return fail_errno(errno);
  const std::uint64_t fresh = filled_;
  // EPIPE ends the file here just as a read of 0 bytes does.
  if (got <= 0)
    at_eof_ = true;
  else
    filled_ += static_cast<std::uint64_t>(got);
  return fresh;
}

Result<bool> LineReader::next_line_slow(Line& line) {
  // The fast path searched buffer[consumed, filled) already; only new bytes are searched.
  for (;;) {
    if (at_eof_) {
      if (filled_ == consumed_) return false;
      emit(line, filled_, filled_);  // the file's last line, without a line feed
      return true;
    }
    auto fresh = read_more();
    if (!fresh) return fail(std::move(fresh.error()));
    const char* data = buffer_.get();
    if (const void* lf = std::memchr(data + *fresh, '\n', filled_ - *fresh)) {
      std::size_t i = static_cast<const char*>(lf) - data;
      emit(line, i, i + 1);
      return true;
    }
  }
}

Result<bool> LineReader::next_block(Line& block) {
  if (base_ + consumed_ >= end_) return false;
  std::uint64_t searched = consumed_;  // bytes before this hold no line feed
  for (;;) {
    const char* data = buffer_.get();
    if (filled_ > searched) {
      if (const void* lf = ::memrchr(data + searched, '\n', filled_ - searched)) {
        const std::size_t stop = static_cast<const char*>(lf) - data + 1;
        block.offset = base_ + consumed_;
        block.bytes = std::string_view(data + consumed_, stop - consumed_);
        consumed_ = stop;
        return true;
      }
    }
    if (at_eof_) {
      if (filled_ == consumed_) return false;
      block.offset = base_ + consumed_;
      block.bytes = std::string_view(data + consumed_, filled_ - consumed_);
      consumed_ = filled_;
      return true;
    }
    // Counted before read_more shifts the bytes: with consumed_ 40 and filled_ 100, the 60 unread
    // bytes move to index 0 and the search goes on at 60.
    const std::uint64_t unread = filled_ - consumed_;
    auto fresh = read_more();
    if (!fresh) return fail(std::move(fresh.error()));
    searched = consumed_ + unread;  // consumed is 0 after read_more; only new bytes are unsearched
  }
}

}  // namespace brindle
