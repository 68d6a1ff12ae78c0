// The chunk formatter: the exact text of one image's chunk, crystal blocks and reflection tables.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "write/write_columns.h"
#include "write/write_index.h"

namespace brindle::write {

// Appends the chunk of image `image` (0 <= image < n_img) to `out`, its lines ended with CR LF
// when `columns.crlf` is set. The columns and the index must have passed build_write_index; the
// call only reads them, so calls for different images may run at the same time, each with its
// own buffer.
void format_chunk(std::string& out, std::size_t image, const WriteColumns& columns,
                  const WriteIndex& index);

// Turns every line feed of out[from, end) that no carriage return precedes into CR LF, in place.
void line_feeds_to_crlf(std::string& out, std::size_t from);

// True when the first line of `header` ends with CR LF.
bool crlf_header(std::string_view header);

}  // namespace brindle::write
