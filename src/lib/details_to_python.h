// read_chunks' fifth result, from the parts of a column set beyond its 23 columns.
#pragma once

#include "lib/python.h"
#include "parse/chunk_parser.h"
#include "parse/column_set.h"

namespace brindle::py {

// The dict of what `options` asked for: "image_start" and "crystal_block" (layout); "serial",
// "hit", "image_given", "indexed_by", "det_shift", "crystal_given", "lattice_type", "centering",
// "unique_axis" and "unknown_panels" (details); "peaks" (a dict of six arrays); "image_keys" and
// "crystal_keys" (keys). Takes the buffers over; returns nullptr with a Python exception set.
PyObject* details_dict(parse::ColumnSet& set, const parse::ParseOptions& options);

}  // namespace brindle::py
