// The write side's column lookup: the writer's 21 arrays of `arrays` as borrowed flat runs.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "lib/python.h"
#include "write/write_columns.h"

namespace brindle::py {

// The number of columns the writer reads from `arrays`.
inline constexpr std::size_t write_column_count = 21;

// Strong references to the arrays that the runs of a WriteColumns point into. The runs stay
// valid while these references live, provided the caller does not resize the arrays.
using BorrowedArrays = std::array<Ref, write_column_count>;

// Fills the 21 column runs of `columns` from the dict (or dict subclass) `arrays`, in two passes
// over the columns in the writer's order: presence and element type of every column first, then
// the layout (an empty array gives an empty run; any other must be aligned and C-contiguous).
// The first failure raises KeyError, TypeError or ValueError without a note; an error of the
// dict lookup itself passes unchanged. Returns false with the exception set. Nothing is copied.
bool lookup_write_columns(PyObject* arrays, write::WriteColumns& columns, BorrowedArrays& borrowed);

// Fills `details` from the dict that read_chunks gives as its fifth result (the arrays and text
// lists of the details, and "peaks" when it is there); `keep` holds the arrays the runs point
// into. Returns false with KeyError, TypeError or ValueError set.
bool lookup_write_details(PyObject* details, write::WriteDetails& out, std::vector<Ref>& keep);

}  // namespace brindle::py
