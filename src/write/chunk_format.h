// The chunk formatter: the exact text of one image's chunk, crystal blocks and reflection tables.
#pragma once

#include <cstddef>
#include <string>

#include "write/write_columns.h"
#include "write/write_index.h"

namespace brindle::write {

// Appends the chunk of image `image` (0 <= image < n_img) to `out`. The columns and the index
// must have passed build_write_index; the call only reads them, so calls for different images
// may run at the same time, each with its own buffer.
void format_chunk(std::string& out, std::size_t image, const WriteColumns& columns,
                  const WriteIndex& index);

}  // namespace brindle::write
