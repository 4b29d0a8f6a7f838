// The member container of common::Json objects: members stay in insertion order (the
// field order of records and replies is part of what peers read) and are found through
// a position index once an object is large (common/position_index.h), so parsing or
// reading an object of many thousands of members stays linear.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/position_index.h"

namespace common::json_detail {

// Plugged into nlohmann::basic_json as its object type; offers what basic_json calls on
// an object (find, count, at, operator[], emplace, insert, erase, clear) and is a vector
// of members for iteration.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedObjectMap : std::vector<std::pair<const Key, T>, Allocator> {
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedObjectMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedObjectMap(const Allocator& alloc) noexcept(noexcept(Container(alloc))) : Container{alloc} {}
  template <class It>
  IndexedObjectMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : IndexedObjectMap(init.begin(), init.end(), alloc) {}

  template <class K>
  iterator find(const K& key) {
    return At(Position(key));
  }
  template <class K>
  const_iterator find(const K& key) const {
    const std::size_t pos = Position(key);
    return pos == PositionIndex::kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(pos);
  }
  template <class K>
  size_type count(const K& key) const {
    return Position(key) == PositionIndex::kNone ? 0 : 1;
  }
  template <class K>
  T& at(const K& key) {
    const std::size_t pos = Position(key);
    if (pos == PositionIndex::kNone) throw std::out_of_range("key not found");
    return Container::operator[](pos).second;
  }
  template <class K>
  const T& at(const K& key) const {
    const std::size_t pos = Position(key);
    if (pos == PositionIndex::kNone) throw std::out_of_range("key not found");
    return Container::operator[](pos).second;
  }

  // Access by key; the vector's positional operator[] is not offered to callers.
  T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
  template <class K, std::enable_if_t<!std::is_same_v<std::decay_t<K>, key_type> &&
                                          !std::is_integral_v<std::decay_t<K>>, int> = 0>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, std::enable_if_t<!std::is_same_v<std::decay_t<K>, key_type> &&
                                          !std::is_integral_v<std::decay_t<K>>, int> = 0>
  const T& operator[](K&& key) const {
    return at(key);
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& value) {
    if (const std::size_t pos = Position(key); pos != PositionIndex::kNone) return {At(pos), false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(value));
    index_.Appended(this->size(), KeyAt());
    return {std::prev(this->end()), true};
  }
  std::pair<iterator, bool> insert(value_type&& member) { return emplace(member.first, std::move(member.second)); }
  std::pair<iterator, bool> insert(const value_type& member) {
    if (const std::size_t pos = Position(member.first); pos != PositionIndex::kNone) return {At(pos), false};
    Container::push_back(member);
    index_.Appended(this->size(), KeyAt());
    return {std::prev(this->end()), true};
  }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K, std::enable_if_t<!std::is_convertible_v<const K&, const_iterator>, int> = 0>
  size_type erase(const K& key) {
    const std::size_t pos = Position(key);
    if (pos == PositionIndex::kNone) return 0;
    erase(At(pos));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto gap = std::distance(first, last);
    const auto offset = std::distance(this->begin(), first);
    // Keys are const, so the members after the gap are rebuilt in place, not assigned.
    for (auto it = first; std::next(it, gap) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, gap))};
    }
    Container::resize(this->size() - static_cast<size_type>(gap));
    index_.Rebuild(this->size(), KeyAt());
    return this->begin() + offset;
  }
  void clear() noexcept {
    Container::clear();
    index_.Clear();
  }

 private:
  auto KeyAt() const {
    return [this](std::size_t pos) -> std::string_view { return Container::operator[](pos).first; };
  }
  template <class K>
  std::size_t Position(const K& key) const {
    return index_.Find(std::string_view(key), this->size(), KeyAt());
  }
  iterator At(std::size_t pos) {
    return pos == PositionIndex::kNone ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(pos);
  }

  PositionIndex index_;
};

}  // namespace common::json_detail
