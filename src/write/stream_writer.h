// The write_stream driver: checks, write index, file creation, header and chunks in image order.
#pragma once

#include <cstdint>
#include <string>

#include "work_error.h"
#include "worker_pool.h"
#include "write/write_columns.h"

namespace brindle::write {

// Writes `columns.header` verbatim and then one chunk per image, `images_per_batch` images
// (0 counts as 1) formatted before each write: one after another into a reused buffer when
// `pool` is null, each into its own buffer on the pool otherwise. The bytes do not depend on
// the pool or the batch size. Every check runs before the file at `path` is touched; after a
// failure once the file exists, the partial file stays.
Result<void> write_stream_file(const std::string& path, const WriteColumns& columns,
                               WorkerPool* pool, std::uint64_t images_per_batch);

}  // namespace brindle::write
