/*
 * Implements the ordered map and the dynamic value, with their comparison and their conversion to
 * and from JSON and to formatter arguments. A map keeps its entries in a vector and finds them
 * through a position index, so each change to the vector must be followed by the matching index
 * update. Conversions and comparisons walk nested lists and maps by recursion. An object that has
 * a plain form is replaced by that form first, then handled like any other value.
 */
#include "motionhost/internal/value/value.h"

#include <cmath>

namespace zelto::value {

// Goes through Set, so repeated keys follow its rule: {a:1, b:2, a:3} becomes a:3, b:2.
Map::Map(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) Set(e.first, e.second);
}

namespace {
// Lets the index read the key at a position. It holds only a reference to the entries, so it is
// built anew for each call and must not be kept.
struct MapKeys {
  const std::vector<Map::Entry>& entries;
  std::string_view operator()(std::size_t pos) const { return entries[pos].first; }
};
}  // namespace

std::size_t Map::Position(std::string_view key) const { return index_.Find(key, entries_.size(), MapKeys{entries_}); }

void Map::Set(std::string key, Value v) {
  if (const std::size_t pos = Position(key); pos != common::PositionIndex::kNone) {
    // Neither the key nor its position changes, so the index needs no update.
    entries_[pos].second = std::move(v);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(v));
  // Must come after the entry is appended, because the index reads keys through the vector and is
  // given the new size.
  index_.Appended(entries_.size(), MapKeys{entries_});
}

bool Map::Erase(std::string_view key) {
  const std::size_t pos = Position(key);
  if (pos == common::PositionIndex::kNone) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Erasing shifts every later entry down by one: removing a from a, b, c moves b from position 1
  // to 0. The stored positions would then be wrong, so the index is rebuilt, at a cost that grows
  // with the map.
  index_.Rebuild(entries_.size(), MapKeys{entries_});
  return true;
}

// The pointer leads into the entry vector, so a later Set that appends, or an Erase, can make it
// invalid.
const Value* Map::Find(std::string_view key) const {
  const std::size_t pos = Position(key);
  return pos == common::PositionIndex::kNone ? nullptr : &entries_[pos].second;
}

Value* Map::FindMutable(std::string_view key) {
  const std::size_t pos = Position(key);
  return pos == common::PositionIndex::kNone ? nullptr : &entries_[pos].second;
}

// Order does not count: {a:1, b:2} equals {b:2, a:1}. Keys are unique within a map, so equal sizes
// plus every key found in the other map rule out extra keys there.
bool Map::operator==(const Map& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (const auto& [k, v] : entries_) {
    const Value* o = other.Find(k);
    if (o == nullptr || !(*o == v)) return false;
  }
  return true;
}

Value::Value(std::vector<std::string> v) {
  List l;
  l.reserve(v.size());
  for (auto& s : v) l.emplace_back(std::move(s));
  v_ = std::make_shared<const List>(std::move(l));
}

Value::Value(std::vector<double> v) {
  // The range constructor turns each element into a Value, here a double; the int version below
  // gives 64-bit integers in the same way.
  List l(v.begin(), v.end());
  v_ = std::make_shared<const List>(std::move(l));
}

Value::Value(std::vector<int> v) {
  List l(v.begin(), v.end());
  v_ = std::make_shared<const List>(std::move(l));
}

Map Value::TakeMap() && {
  std::shared_ptr<const Map> held = std::move(std::get<std::shared_ptr<const Map>>(v_));
  // A moved-from variant would still have the map type but hold an empty pointer, which AsMap
  // would dereference; this makes the value a real null.
  v_ = std::monostate();
  // Only this value held the map, which every map value makes as a changeable object:
  // nobody else can see it move.
  if (held.use_count() == 1) return std::move(*std::const_pointer_cast<Map>(held));
  return *held;
}

const Value* Value::Find(std::string_view key) const {
  // The type is checked first because AsMap throws on any other type.
  if (!IsMap()) return nullptr;
  return AsMap().Find(key);
}

// Value's comparison resolves plain forms before it gets here, so from there this is a test of
// identity. Called directly, two different objects are equal only if both have a plain form and
// those forms are equal.
bool ObjectRef::operator==(const ObjectRef& o) const {
  if (ptr == o.ptr) return true;
  if (plain == nullptr || o.plain == nullptr) return false;
  return plain(ptr.get()) == o.plain(o.ptr.get());
}

// Unwraps one level only. Callers recurse on the result, so a plain function must not lead back to
// an object that yields itself again.
Value Value::Plain() const {
  if (!IsObject() || AsObjectRef().plain == nullptr) return *this;
  return AsObjectRef().plain(AsObjectRef().ptr.get());
}

bool Value::operator==(const Value& other) const {
  // Unwraps the left side, then the right, before types are compared; an object whose plain form
  // is the list [1, 2] therefore equals that list.
  if (IsObject() && AsObjectRef().plain != nullptr) return Plain() == other;
  if (other.IsObject() && other.AsObjectRef().plain != nullptr) return *this == other.Plain();
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return AsBool() == other.AsBool();
    case Type::kInt:
      return AsInt() == other.AsInt();
    case Type::kDouble:
      // Ordinary floating-point comparison: NaN differs from itself, so a list holding NaN is not
      // equal to its own copy.
      return AsDouble() == other.AsDouble();
    case Type::kText:
      return AsText() == other.AsText();
    case Type::kBytes:
      return AsBytes() == other.AsBytes();
    case Type::kList:
      return AsList() == other.AsList();
    case Type::kMap:
      return AsMap() == other.AsMap();
    case Type::kError:
      return AsError().Message() == other.AsError().Message();
    case Type::kObject:
      return AsObjectRef() == other.AsObjectRef();
  }
  return false;
}

std::string_view TypeName(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return "NoneType";
    case Value::Type::kBool: return "bool";
    case Value::Type::kInt: return "int";
    case Value::Type::kDouble: return "float";
    case Value::Type::kText: return "str";
    case Value::Type::kBytes: return "bytes";
    case Value::Type::kList: return "list";
    case Value::Type::kMap: return "dict";
    case Value::Type::kError: return "error";
    case Value::Type::kObject: return "object";
  }
  return "object";
}

// The result does not keep every type: bytes, errors and objects without a plain form become
// strings, and FromJson reads those back as text.
common::Json ToJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return nullptr;
    case Value::Type::kBool: return v.AsBool();
    case Value::Type::kInt: return v.AsInt();
    case Value::Type::kDouble: return v.AsDouble();
    case Value::Type::kText: return v.AsText();
    case Value::Type::kBytes: return v.AsBytes().data;
    case Value::Type::kList: {
      // Starting from an explicit array makes an empty list come out as [] and not null; the map
      // case does the same for {}.
      common::Json arr = common::Json::array();
      for (const auto& item : v.AsList()) arr.push_back(ToJson(item));
      return arr;
    }
    case Value::Type::kMap: {
      common::Json obj = common::Json::object();
      for (const auto& [k, item] : v.AsMap()) obj[k] = ToJson(item);
      return obj;
    }
    case Value::Type::kError: return v.AsError().Message();
    case Value::Type::kObject:
      if (v.AsObjectRef().plain != nullptr) return ToJson(v.Plain());
      return "<object>";
  }
  return nullptr;
}

Value FromJson(const common::Json& j) {
  switch (j.type()) {
    case common::Json::value_t::null: return Value();
    case common::Json::value_t::boolean: return Value(j.get<bool>());
    case common::Json::value_t::number_integer: return Value(j.get<std::int64_t>());
    // The JSON parser gives non-negative integers this type and negative ones number_integer; both
    // become kInt, so 5 and -5 have the same type here.
    case common::Json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    case common::Json::value_t::number_float: return Value(j.get<double>());
    case common::Json::value_t::string: return Value(j.get<std::string>());
    case common::Json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& item : j) l.push_back(FromJson(item));
      return Value(std::move(l));
    }
    case common::Json::value_t::object: {
      Map m;
      for (const auto& [k, item] : j.items()) m.Set(k, FromJson(item));
      return Value(std::move(m));
    }
    // Parsing JSON text does not produce this type; it comes from binary formats or from code that
    // builds it. ToJson writes bytes as a string instead.
    case common::Json::value_t::binary: {
      const auto& b = j.get_binary();
      return Value(Bytes{std::string(b.begin(), b.end())});
    }
    case common::Json::value_t::discarded: return Value();
  }
  return Value();
}

common::FmtArg ToFmtArg(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: return common::FmtArg();
    case Value::Type::kBool: return common::FmtArg(v.AsBool());
    // std::int64_t is long on some platforms and long long on others; the cast settles which
    // constructor is used.
    case Value::Type::kInt: return common::FmtArg(static_cast<long long>(v.AsInt())).Named("int");
    case Value::Type::kDouble: return common::FmtArg(v.AsDouble());
    case Value::Type::kText: return common::FmtArg(v.AsText());
    case Value::Type::kBytes: return common::FmtArg::Bytes(v.AsBytes().data);
    case Value::Type::kList: {
      std::vector<common::FmtArg> items;
      items.reserve(v.AsList().size());
      for (const auto& item : v.AsList()) items.push_back(ToFmtArg(item));
      return common::FmtArg::List(std::move(items));
    }
    case Value::Type::kMap: {
      std::vector<std::pair<common::FmtArg, common::FmtArg>> entries;
      for (const auto& [k, item] : v.AsMap()) entries.emplace_back(common::FmtArg(k), ToFmtArg(item));
      return common::FmtArg::Map(std::move(entries));
    }
    case Value::Type::kError: return common::FmtArg(v.AsError());
    case Value::Type::kObject:
      if (v.AsObjectRef().plain != nullptr) return ToFmtArg(v.Plain());
      // type_info::name() depends on the compiler: an object made from a shared int prints as
      // "<i>" with GCC and Clang. A reference without a type prints as "<object>".
      return common::FmtArg::Stringer("object", std::string("<") +
                                                    (v.AsObjectRef().type ? v.AsObjectRef().type->name() : "object") + ">");
  }
  return common::FmtArg();
}

}  // namespace zelto::value
