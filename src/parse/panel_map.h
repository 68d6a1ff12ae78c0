// Panel name to position in the caller's panel list, looked up by byte-exact text.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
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
        const auto [first, last] = ends(names[i]);
        entries_.push_back({names[i], first, last, 0});
      }
      entries_[static_cast<std::size_t>(slot)].position = static_cast<std::int16_t>(i);
    }
  }

  // The panel's position, or 0 for a name the map does not hold.
  [[gnu::always_inline]] std::int16_t find(std::string_view name) const {
    const std::int32_t slot = slots_[probe(name)];
    return slot == empty ? std::int16_t{0} : entries_[static_cast<std::size_t>(slot)].position;
  }
  std::size_t size() const { return size_; }

  // The panel's position, or -1 for a name the map does not hold.
  [[gnu::always_inline]] std::int32_t lookup(std::string_view name) const {
    const std::int32_t slot = slots_[probe(name)];
    return slot == empty ? -1 : entries_[static_cast<std::size_t>(slot)].position;
  }

 private:
  static constexpr std::int32_t empty = -1;
  static constexpr std::size_t min_slots = 16;

  // A name with its first and last bytes as words (see ends()), compared before the bytes.
  struct Entry {
    std::string name;
    std::uint64_t first, last;
    std::int16_t position;
  };

  // Names of 4 to 16 bytes are equal when their lengths and these two words are: the words
  // overlap and cover every byte. Shorter and longer names compare their bytes too.
  static std::pair<std::uint64_t, std::uint64_t> ends(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      return {a, b};
    }
    if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return {a, b};
    }
    std::uint64_t a = 0;
    for (std::size_t i = 0; i < n; ++i) a = (a << 8) | static_cast<unsigned char>(p[i]);
    return {a, 0};
  }

  static bool same(const Entry& e, std::string_view name, std::uint64_t first, std::uint64_t last) {
    if (e.name.size() != name.size() || e.first != first || e.last != last) return false;
    return name.size() <= 16 || std::memcmp(e.name.data(), name.data(), name.size()) == 0;
  }

  // Panel names are a few bytes long: their first and last bytes, read as words, with the
  // length (longer names add the rest), then mixed so that every bit of them reaches the low
  // bits that pick the slot (MurmurHash3's 64-bit finalizer). Names of a detector differ in a
  // digit or two: with a single multiplication the low bits saw only the low bytes, and a
  // lookup among the 64 names "q0a0" to "q3a15" took 4.5 probes on average, 25 at worst.
  static std::uint64_t hash(std::string_view s, std::uint64_t first, std::uint64_t last) {
    std::uint64_t h = s.size() ^ first ^ std::rotl(last, 29);
    for (std::size_t i = 8; i + 8 < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 33);
  }

  // The slot that holds the name, or the empty slot where it would go. A lookup runs once per
  // row: it is inlined into the row's reader (clang called it).
  [[gnu::always_inline]] std::size_t probe(std::string_view name) const {
    const auto [first, last] = ends(name);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(name, first, last) & mask;; i = (i + 1) & mask) {
      const std::int32_t slot = slots_[i];
      if (slot == empty || same(entries_[static_cast<std::size_t>(slot)], name, first, last)) return i;
    }
  }

  std::vector<std::int32_t> slots_;  // indices into entries_, open addressing, a power of two long
  std::vector<Entry> entries_;
  std::size_t size_ = 0;
};

}  // namespace brindle::parse
