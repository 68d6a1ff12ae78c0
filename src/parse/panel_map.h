// Panel name to position in the caller's panel list, looked up by byte-exact text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindle::parse {

inline constexpr std::int32_t max_panel_id = 32767;

class PanelMap {
 public:
  PanelMap() = default;
  // A name given twice maps to its last position.
  explicit PanelMap(const std::vector<std::string>& names) : size_(names.size()) {
    map_.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) map_.insert_or_assign(names[i], static_cast<std::int16_t>(i));
  }

  // The panel's position, or 0 for a name the map does not hold.
  std::int16_t find(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? std::int16_t{0} : it->second;
  }
  std::size_t size() const { return size_; }

  // The panel's position, or -1 for a name the map does not hold.
  std::int32_t lookup(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? -1 : it->second;
  }

 private:
  // FNV-1a: panel names are a few bytes long, where it beats the general string hash.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
      return static_cast<std::size_t>(h);
    }
  };
  std::unordered_map<std::string, std::int16_t, Hash, std::equal_to<>> map_;
  std::size_t size_ = 0;
};

}  // namespace brindle::parse
