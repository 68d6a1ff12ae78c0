// The write_stream driver: checks, write index, file creation, header and chunks in image order.
#include "write/stream_writer.h"

#include <algorithm>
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
    for (std::size_t image = start; image < end; ++image)
      format_chunk(chunks, image, columns, index);
    if (auto r = file.write(chunks); !r) return r;
  }
  return {};
}

Result<void> write_parallel(FileWriter& file, const WriteColumns& columns, const WriteIndex& index,
                            std::size_t batch_size, WorkerPool& pool) {
  const std::size_t n_img = columns.n_img();
  for (std::size_t start = 0; start < n_img; start += batch_size) {
    const std::size_t count = std::min(batch_size, n_img - start);
    std::vector<std::string> chunks(count);
    pool.for_each(count, [&](std::size_t k) {
      chunks[k].reserve(image_buffer_bytes);
      format_chunk(chunks[k], start + k, columns, index);
    });
    for (const std::string& chunk : chunks)
      if (auto r = file.write(chunk); !r) return r;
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
