// Line buffers handed on from the reader that is done with one to the next reader of the same
// work: the batches of a parse are read one after another on each thread, and a fresh buffer
// for each would be faulted in page by page again (1,024 faults for 4 MiB).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace brindle {

struct LineBuffer {
  std::unique_ptr<char[]> bytes;
  std::uint64_t capacity = 0;
};

// The buffers put back and not yet taken again; they are freed with the shelf.
class LineBufferShelf {
 public:
  // A buffer put back, or none.
  LineBuffer take() {
    std::lock_guard lock(mutex_);
    if (kept_.empty()) return {};
    LineBuffer buffer = std::move(kept_.back());
    kept_.pop_back();
    return buffer;
  }

  void put(LineBuffer buffer) {
    if (!buffer.bytes) return;
    std::lock_guard lock(mutex_);
    try {
      kept_.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
      // not kept: the buffer is freed, and the next reader makes its own
    }
  }

 private:
  std::mutex mutex_;
  std::vector<LineBuffer> kept_;
};

}  // namespace brindle
