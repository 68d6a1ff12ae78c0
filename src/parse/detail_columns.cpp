// Key lines as compact text, their rollback and ordered merge, and the unknown-panel tally.
#include "parse/detail_columns.h"

namespace brindle::parse {
namespace {

// The position of `name` in `names` (looked up in `ids`), where it is added when new.
std::int32_t name_id(NameIds& ids, std::vector<std::string>& names, std::string_view name) {
  auto it = ids.find(name);
  if (it == ids.end()) {
    // The id is the list's size before the name is added, so ids run from 0 in order of first
    // appearance and always index names.
    it = ids.emplace(std::string(name), static_cast<std::int32_t>(names.size())).first;
    names.emplace_back(name);
  }
  return it->second;
}

}  // namespace

void KeyLines::add(std::int32_t row_id, std::string_view name, std::string_view value) {
  row.push_back(row_id);
  key.push_back(name_id(ids_, names, name));
  bytes.append(value);
  // Taken after the append, so it is the end of this value: "abc", "" and "de" give 3, 3 and 5.
  value_end.push_back(static_cast<std::int64_t>(bytes.size()));
}

void KeyLines::rollback(std::size_t start) {
  if (start >= row.size()) return;
  // With ends 3, 3 and 5, a rollback to 2 keeps value_end[1] = 3 bytes.
  bytes.resize(start == 0 ? 0 : static_cast<std::size_t>(value_end[start - 1]));
  row.resize(start);
  key.resize(start);
  value_end.resize(start);
  // Names stay: a key name without lines is harmless and keeps ids stable.
}

std::int32_t LearnedPanels::id_of(std::string_view name, bool reflection) {
  const std::int32_t id = name_id(ids_, names, name);
  // name_id adds at most one name, so one push keeps a flag for each.
  if (in_reflections.size() < names.size()) in_reflections.push_back(false);  // a new name
  const auto index = static_cast<std::size_t>(id);
  if (reflection && !in_reflections[index]) {
    in_reflections[index] = true;
    reflection_order.push_back(id);
  }
  return base + id;
}

void note_unknown_panel(UnknownPanels& panels, std::string_view name, std::uint64_t offset) {
  auto it = panels.find(name);
  if (it == panels.end()) {
    panels.emplace(std::string(name), UnknownPanel{1, offset});
    return;
  }
  ++it->second.count;
  // Keeping the smallest offset makes the result independent of the order of calls.
  if (offset < it->second.first_offset) it->second.first_offset = offset;
}

void merge_key_lines(std::vector<KeyLines*>& parts, const std::vector<std::int32_t>& row_bases, KeyLines& out) {
  std::size_t lines = 0, bytes = 0;
  for (const KeyLines* p : parts) {
    lines += p->size();
    bytes += p->bytes.size();
  }
  out.row.reserve(lines);
  out.key.reserve(lines);
  out.value_end.reserve(lines);
  out.bytes.reserve(bytes);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    KeyLines& part = *parts[i];
    // Each name is looked up once per part rather than once per line. If out holds "a" and the
    // part holds "b", "a", renamed is {1, 0}.
    std::vector<std::int32_t> renamed(part.names.size());
    for (std::size_t k = 0; k < part.names.size(); ++k) renamed[k] = name_id(out.ids_, out.names, part.names[k]);
    // Must be read before the part's bytes are appended: with 5 bytes already in out, a value
    // ending at 3 now ends at 8.
    const auto byte_base = static_cast<std::int64_t>(out.bytes.size());
    for (std::size_t j = 0; j < part.size(); ++j) {
      out.row.push_back(part.row[j] + row_bases[i]);
      out.key.push_back(renamed[static_cast<std::size_t>(part.key[j])]);
      out.value_end.push_back(part.value_end[j] + byte_base);
    }
    out.bytes += part.bytes;
    // Frees this part's buffers before the next is copied, which limits peak memory; the caller's
    // part is left empty.
    part = KeyLines{};
  }
}

}  // namespace brindle::parse
