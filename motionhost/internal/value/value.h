// The motion host's one dynamic value: what status maps, request parameters, start
// arguments, event arguments and saved configuration values are made of.
//
// A Value is null, a boolean, a 64-bit integer, a double, a text, a byte string, a list,
// an ordered map, an error or an opaque object reference. Lists and maps are immutable
// once wrapped in a Value and shared between copies, so a status map handed to another
// thread can never change under it; building one is done on a plain List or Map first.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/format.h"
#include "common/json.h"
#include "common/position_index.h"

namespace zelto::value {

class Value;
using List = std::vector<Value>;

// A text-keyed map that keeps its keys in the order of first insertion; setting an
// existing key replaces the value in place ("first position, last value"). Large maps
// find their keys through a position index, so decoding a map of many members is
// linear.
class Map {
 public:
  using Entry = std::pair<std::string, Value>;

  Map() = default;
  Map(std::initializer_list<Entry> entries);

  void Set(std::string key, Value v);
  // Removes the key; false when it was not there.
  bool Erase(std::string_view key);
  const Value* Find(std::string_view key) const;
  // The same for changing the member in place.
  Value* FindMutable(std::string_view key);
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // Defined below Value, where an entry is a complete type.
  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const { return entries_; }

  bool operator==(const Map& other) const;

 private:
  std::size_t Position(std::string_view key) const;

  std::vector<Entry> entries_;
  common::PositionIndex index_;
};

// An opaque reference to an object of any type (a printer object passed through an
// event, for example). Compared by identity, unless the object has a plain form: a
// record that stands for data (a coordinate in a status map) carries the function that
// gives that data as a value, and encoders, text and comparisons use it, so such a
// reference reads like its data everywhere except where its type is asked for.
using PlainFn = Value (*)(const void* obj);
struct ObjectRef {
  std::shared_ptr<void> ptr;
  const std::type_info* type = nullptr;
  PlainFn plain = nullptr;
  bool operator==(const ObjectRef& o) const;
};

// A byte string, distinct from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes& o) const = default;
};

class Value {
 public:
  enum class Type : std::uint8_t { kNull, kBool, kInt, kDouble, kText, kBytes, kList, kMap, kError, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  Value(const char* v) : v_(std::string(v ? v : "")) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(List v) : v_(std::make_shared<const List>(std::move(v))) {}
  // The map is made as a changeable object that the value holds as constant, so that
  // TakeMap may move it out again when nothing else shares it.
  Value(Map v) : v_(std::shared_ptr<const Map>(std::make_shared<Map>(std::move(v)))) {}
  Value(common::Error e) : v_(std::move(e)) {}
  Value(std::vector<std::string> v);
  Value(std::vector<double> v);
  Value(std::vector<int> v);

  template <typename T>
  static Value Object(std::shared_ptr<T> obj, PlainFn plain = nullptr) {
    Value v;
    v.v_ = ObjectRef{std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(obj)),
                     &typeid(std::remove_const_t<T>), plain};
    return v;
  }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsInt() const { return type() == Type::kInt; }
  bool IsDouble() const { return type() == Type::kDouble; }
  bool IsNumber() const { return IsInt() || IsDouble(); }
  bool IsText() const { return type() == Type::kText; }
  bool IsBytes() const { return type() == Type::kBytes; }
  bool IsList() const { return type() == Type::kList; }
  bool IsMap() const { return type() == Type::kMap; }
  bool IsError() const { return type() == Type::kError; }
  bool IsObject() const { return type() == Type::kObject; }

  // Accessors; each requires the matching type.
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  // A number of either kind as a double.
  double AsNumber() const { return IsInt() ? static_cast<double>(AsInt()) : AsDouble(); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const Bytes& AsBytes() const { return std::get<Bytes>(v_); }
  const List& AsList() const { return *std::get<std::shared_ptr<const List>>(v_); }
  const Map& AsMap() const { return *std::get<std::shared_ptr<const Map>>(v_); }
  // The map of a map value (which it requires) as a plain map, this value left null:
  // moved out when this value is its only holder, so that the members are not copied
  // (a decoded request's script), a copy when another value shares it.
  Map TakeMap() &&;
  const common::Error& AsError() const { return std::get<common::Error>(v_); }
  const ObjectRef& AsObjectRef() const { return std::get<ObjectRef>(v_); }
  template <typename T>
  std::shared_ptr<T> AsObject() const {
    if (!IsObject() || AsObjectRef().type == nullptr || *AsObjectRef().type != typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(AsObjectRef().ptr);
  }

  // The plain form of an object that has one; any other value as it is.
  Value Plain() const;

  // Member of a map value, or null when this is not a map or lacks the key.
  const Value* Find(std::string_view key) const;

  // Deep structural equality: lists and maps member by member; values of different
  // types differ (the integer 1 and the double 1.0 are not equal); errors compare by
  // message; objects by identity, an object with a plain form by that form.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes,
               std::shared_ptr<const List>, std::shared_ptr<const Map>, common::Error, ObjectRef>
      v_;
};

inline std::size_t Map::size() const { return entries_.size(); }
inline bool Map::empty() const { return entries_.empty(); }
inline std::vector<Map::Entry>::const_iterator Map::begin() const { return entries_.begin(); }
inline std::vector<Map::Entry>::const_iterator Map::end() const { return entries_.end(); }

// The type name used in messages ("%T"-like): "NoneType", "bool", "int", "float",
// "str", "bytes", "list", "dict", "error", "object".
std::string_view TypeName(const Value& v);

// JSON form: errors as their message, objects and bytes as text. Non-finite doubles
// are kept as JSON numbers here; the writer decides how to print them.
common::Json ToJson(const Value& v);
Value FromJson(const common::Json& j);

// Printing through the shared formatter: %v of a list is "[a b]", of a map
// "map[k:v]" (sorted keys, as the formatter prints maps), null is "<nil>".
common::FmtArg ToFmtArg(const Value& v);

}  // namespace zelto::value
