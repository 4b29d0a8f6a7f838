// A hash index of member positions for containers that keep text-keyed members in
// insertion order in a vector (the JSON object members of common::Json, the motion
// host's value::Map). The order is part of what peers read, so the vector stays the
// store; the index only makes lookups constant time once a container is large, so a
// request with tens of thousands of members cannot make decoding quadratic.
//
// Small containers (the usual record of a few fields) are searched linearly, which is
// the fastest for them. The index holds positions, not keys, so moving the vector's
// storage leaves it valid. A container tells the index when it appended a member and
// rebuilds it after it removed any. Lookups only read the index, so a container may be
// read from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace common {

class PositionIndex {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Containers smaller than this are searched linearly and carry no index.
  static constexpr std::size_t kIndexFrom = 16;

  // The position of `key` among the `size` members, or kNone. `key_at(pos)` returns the
  // key of a member as something comparable with `key`.
  template <class KeyAt>
  std::size_t Find(std::string_view key, std::size_t size, const KeyAt& key_at) const {
    // The index is used only while it covers every member; a container that grew
    // behind its back is searched linearly until the next append rebuilds it.
    if (!slots_.empty() && covered_ == size) {
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return kNone;
        if (key_at(slot - 1) == key) return slot - 1;
      }
    }
    for (std::size_t pos = 0; pos < size; ++pos) {
      if (key_at(pos) == key) return pos;
    }
    return kNone;
  }

  // The container now has `size` members, the last one new.
  template <class KeyAt>
  void Appended(std::size_t size, const KeyAt& key_at) {
    if (size < kIndexFrom) return;
    if (covered_ + 1 != size || size * 2 > slots_.size()) {
      Rebuild(size, key_at);
      return;
    }
    Place(size - 1, key_at);
    covered_ = size;
  }

  template <class KeyAt>
  void Rebuild(std::size_t size, const KeyAt& key_at) {
    Clear();
    if (size < kIndexFrom) return;
    std::size_t capacity = 64;
    while (capacity < size * 4) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t pos = 0; pos < size; ++pos) Place(pos, key_at);
    covered_ = size;
  }

  void Clear() noexcept {
    slots_.clear();
    covered_ = 0;
  }

 private:
  static std::size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  template <class KeyAt>
  void Place(std::size_t pos, const KeyAt& key_at) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Hash(std::string_view(key_at(pos))) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(pos + 1);
  }

  std::vector<std::uint32_t> slots_;  // member position + 1; 0 is an empty slot
  std::size_t covered_ = 0;           // how many members the index covers
};

}  // namespace common
