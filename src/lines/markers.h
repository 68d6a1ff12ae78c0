// The stream file's line markers and the byte-prefix test that recognises them.
#pragma once

#include <cstring>
#include <string_view>

namespace brindle {

inline constexpr std::string_view begin_chunk_marker = "----- Begin chunk -----";
inline constexpr std::string_view end_chunk_marker = "----- End chunk -----";
inline constexpr std::string_view begin_crystal_marker = "--- Begin crystal";
inline constexpr std::string_view end_crystal_marker = "--- End crystal";
inline constexpr std::string_view reflections_start_marker = "Reflections measured after indexing";
inline constexpr std::string_view reflections_end_marker = "End of reflections";

// Markers match by byte prefix, case-sensitive, without skipping leading blanks.
inline bool starts_with(std::string_view line, std::string_view marker) {
  return line.size() >= marker.size() && std::memcmp(line.data(), marker.data(), marker.size()) == 0;
}

// A line that begins a chunk or ends one. Markers are ASCII, so the test gives the same answer
// on a line's raw bytes as on its UTF-8 decoding.
inline bool is_boundary(std::string_view line) {
  // Both markers begin with '-': one byte rules out almost every line.
  if (line.empty() || line.front() != '-') return false;
  return starts_with(line, begin_chunk_marker) || starts_with(line, end_chunk_marker);
}

}  // namespace brindle
