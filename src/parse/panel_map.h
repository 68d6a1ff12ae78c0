// Panel name to position in the caller's panel list, looked up by byte-exact text.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::parse {

inline constexpr std::int32_t max_panel_id = 32767;

class PanelMap {
 public:
  PanelMap() : slots_(min_slots, empty) {}
  // A name given twice maps to its last position.
  explicit PanelMap(const std::vector<std::string>& names) : size_(names.size()) {
    std::size_t slots = min_slots;
    while (slots < 2 * names.size()) slots *= 2;
    slots_.assign(slots, empty);
    entries_.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::int32_t& slot = slots_[probe(names[i])];
      if (slot == empty) {
        slot = static_cast<std::int32_t>(entries_.size());
        entries_.push_back({names[i], 0});
      }
      entries_[static_cast<std::size_t>(slot)].position = static_cast<std::int16_t>(i);
    }
  }

  // The panel's position, or 0 for a name the map does not hold.
  std::int16_t find(std::string_view name) const {
    const std::int32_t slot = slots_[probe(name)];
    return slot == empty ? std::int16_t{0} : entries_[static_cast<std::size_t>(slot)].position;
  }
  std::size_t size() const { return size_; }

  // The panel's position, or -1 for a name the map does not hold.
  std::int32_t lookup(std::string_view name) const {
    const std::int32_t slot = slots_[probe(name)];
    return slot == empty ? -1 : entries_[static_cast<std::size_t>(slot)].position;
  }

 private:
  static constexpr std::int32_t empty = -1;
  static constexpr std::size_t min_slots = 16;

  struct Entry {
    std::string name;
    std::int16_t position;
  };

  // Panel names are a few bytes long: their first and last bytes, read as words, with the
  // length, make a hash good enough for a table at most half full (longer names add the rest).
  static std::uint64_t hash(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t h = n;
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      h ^= a ^ std::rotl(b, 29);
      for (std::size_t i = 8; i + 8 < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      h ^= (std::uint64_t{a} << 32) | b;
    } else {
      for (std::size_t i = 0; i < n; ++i) h = (h << 8) | static_cast<unsigned char>(p[i]);
    }
    h *= 0x9e3779b97f4a7c15ull;
    return h ^ (h >> 32);
  }

  // The slot that holds the name, or the empty slot where it would go.
  std::size_t probe(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      const std::int32_t slot = slots_[i];
      if (slot == empty || entries_[static_cast<std::size_t>(slot)].name == name) return i;
    }
  }

  std::vector<std::int32_t> slots_;  // indices into entries_, open addressing, a power of two long
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

}  // namespace brindle::parse
