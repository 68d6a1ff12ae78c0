// The write_stream driver: checks, write index, file creation, header and chunks in image order.
#include "write/stream_writer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include "write/chunk_format.h"
#include "write/file_writer.h"
#include "write/write_index.h"

namespace brindle::write {
namespace {

constexpr std::size_t serial_buffer_bytes = 1 << 20;  // reused by every serial batch
constexpr std::size_t image_buffer_bytes = 8 << 10;   // per image of a parallel batch

Result<void> write_serial(FileWriter& file, const WriteColumns& columns, const WriteIndex& index,
                          std::size_t batch_size) {
  const std::size_t n_img = columns.n_img();
  std::string chunks;
  chunks.reserve(serial_buffer_bytes);
  for (std::size_t start = 0; start < n_img; start += batch_size) {
    const std::size_t end = start + std::min(batch_size, n_img - start);
    chunks.clear();
    for (std::size_t image = start; image < end; ++image) {
      format_chunk(chunks, image, columns, index);
      // A full buffer goes out at once: a batch's text can be a hundred times the buffer, which
      // it was grown to (copied and faulted in page by page) for every call.
      if (chunks.size() >= serial_buffer_bytes) {
        if (auto r = file.write(chunks); !r) return r;
        chunks.clear();
      }
    }
    if (auto r = file.write(chunks); !r) return r;
  }
  return {};
}

// One batch on the pool: every worker formats images, claimed in order, each into its own
// buffer; one of them also writes the finished buffers in image order as soon as each is ready,
// formatting while the next one is not, so that writing overlaps formatting.
Result<void> write_parallel_batch(FileWriter& file, const WriteColumns& columns, const WriteIndex& index,
                                  std::size_t start, std::size_t count, WorkerPool& pool) {
  std::vector<std::string> chunks(count);
  std::vector<std::atomic<bool>> ready(count);
  std::atomic<std::size_t> next_claim{0};
  std::exception_ptr format_failure;
  std::mutex failure_mutex;
  Result<void> written;

  // Formats the next unclaimed image; false when none is left.
  auto format_next = [&] {
    const std::size_t k = next_claim.fetch_add(1);
    if (k >= count) return false;
    try {
      chunks[k].reserve(image_buffer_bytes);
      format_chunk(chunks[k], start + k, columns, index);
    } catch (...) {  // the writer must not wait for this image forever
      std::lock_guard lock(failure_mutex);
      if (!format_failure) format_failure = std::current_exception();
    }
    ready[k].store(true, std::memory_order_release);
    ready[k].notify_one();
    return true;
  };

  pool.for_each(std::max<std::size_t>(pool.size(), 1), [&](std::size_t role) {
    if (role != 0) {
      while (format_next()) {
      }
      return;
    }
    for (std::size_t k = 0; k < count; ++k) {
      while (!ready[k].load(std::memory_order_acquire)) {
        if (!format_next()) ready[k].wait(false, std::memory_order_acquire);
      }
      if (written) written = file.write(chunks[k]);  // after a failure, nothing more is written
      std::string().swap(chunks[k]);
    }
  });
  if (format_failure) std::rethrow_exception(format_failure);
  return written;
}

Result<void> write_parallel(FileWriter& file, const WriteColumns& columns, const WriteIndex& index,
                            std::size_t batch_size, WorkerPool& pool) {
  const std::size_t n_img = columns.n_img();
  for (std::size_t start = 0; start < n_img; start += batch_size) {
    const std::size_t count = std::min(batch_size, n_img - start);
    if (auto r = write_parallel_batch(file, columns, index, start, count, pool); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> write_stream_file(const std::string& path, const WriteColumns& columns,
                               WorkerPool* pool, std::uint64_t images_per_batch) {
  auto index = build_write_index(columns);
  if (!index) return fail(std::move(index.error()));
  if (auto r = check_line_feeds(columns); !r) return r;

  auto file = FileWriter::create(path);
  if (!file) return fail(std::move(file.error()));
  if (auto r = file->write(columns.header); !r) return r;
  // A batch never holds more images than there are, so the count fits in size_t.
  const auto batch_size = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(images_per_batch, 1, std::max<std::size_t>(columns.n_img(), 1)));
  auto written = pool != nullptr ? write_parallel(*file, columns, *index, batch_size, *pool)
                                 : write_serial(*file, columns, *index, batch_size);
  if (!written) return written;
  return file->finish();
}

}  // namespace brindle::write
