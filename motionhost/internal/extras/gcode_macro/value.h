// The values of the template language: what template expressions evaluate to, what
// literal values read into, and what printer status looks like once it enters a render.
//
// A Value is small (a kind, a scalar and one shared pointer) and cheap to copy; lists,
// dicts and texts are immutable once built and shared by every copy. Host values
// (printer status, parameters) arrive as value::Value and are wrapped, not copied: a
// status map or list is read element by element, converted only where a template
// touches it, so looking up one field of a large status costs one wrap.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/value/value.h"

namespace zelto::gcode_macro {

// Every failure while a template renders (division by zero, a bad index, an unknown
// filter, ...). The message is the text the user sees after "Error evaluating ...".
inline constexpr common::ErrorKind kTemplateError{"template"};

class Value;
using ValueList = std::vector<Value>;

// A dict: text keys in ascending byte order, each with its value. Used for dict values
// and for the variables of a scope, which `set` changes in place.
class Dict {
 public:
  using Entry = std::pair<std::string, Value>;

  Dict() = default;
  Dict(std::initializer_list<Entry> entries);

  const Value* Find(std::string_view key) const;
  // The same, trying first the position in `hint`, which it then sets to where the key
  // is. A hint is shared by the renders of one expression, which read dicts of the
  // same shape; it is only ever a place to look first.
  const Value* Find(std::string_view key, std::atomic<std::uint32_t>& hint) const;
  // Inserts or replaces.
  void Set(std::string_view key, Value v);
  // Defined below Value, where an entry is a complete type.
  void Clear();
  // Room for `n` entries, so that as many Set calls of new keys do not reallocate.
  void Reserve(std::size_t n);
  std::size_t size() const;
  bool empty() const;
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // The index of `key`, or the size when it is missing.
  std::size_t Position(std::string_view key) const;
  std::size_t SortedPosition(std::string_view key) const;
  // Set for a key that a small dict does not hold, or for any key of a large one.
  void Insert(std::string_view key, Value v);
  // Set for a key that a small dict does not hold: placed by a scan from the end, so
  // that a key after every other one (a loop's first target, most `set` names) costs
  // one comparison.
  void InsertMissing(std::string_view key, Value v);

  std::vector<Entry> entries_;
};

// How a sequence was written. Templates treat all three alike; the literal writer
// and the saved-variables reader keep them apart.
enum class SeqKind : std::uint8_t { kList, kTuple, kSet };

// The heap payload of the values that have one.
struct Object {
  virtual ~Object() = default;
};

// Positional arguments and keyword arguments in, a value or an error out: the shape of
// the builtins and of the callables that a render context provides.
using NativeFunction = std::function<common::Result<Value>(std::span<const Value> args, const Dict& kwargs)>;

// The printer status seen by templates as `printer`: objects looked up by name. The
// view caches what it fetched, so its operations change it; a view belongs to one
// render and is never shared between threads.
class StatusView : public Object {
 public:
  // The status of the named object, or undefined when it has none.
  virtual Value Lookup(std::string_view name) const = 0;
  virtual bool Contains(std::string_view name) const = 0;
  // The names of the objects that have a status, in the registry's order.
  virtual std::vector<std::string> Names() const = 0;
};

class Value {
 public:
  enum class Kind : std::uint8_t {
    kUndefined,    // an unknown name or missing attribute; prints as nothing
    kNone,
    kBool,
    kInt,          // the language's own integer: signed 32 bits
    kInt64,        // a host integer (printer status, saved variables): signed 64 bits
    kFloat,
    kString,
    kList,         // a list, tuple or set built by the language or a literal
    kDict,
    kHostList,     // a value::Value list, read in place
    kHostMap,      // a value::Value map, read in place
    kCoord,        // a G-code position: x, y, z, e
    kCallable,
    kBoundMethod,
    kStatusView,
    kHost,         // any other host value (bytes, errors, object references)
  };

  Value() = default;
  static Value Undefined() { return Value(); }
  static Value None() { return Value(Kind::kNone); }
  static Value Bool(bool b);
  static Value Int(std::int32_t i);
  static Value Int64(std::int64_t i);
  static Value Float(double d);
  static Value String(std::string text);
  static Value List(ValueList items, SeqKind seq = SeqKind::kList);
  static Value MakeDict(Dict dict);
  static Value Coord(double x, double y, double z, double e);
  static Value Callable(std::string name, NativeFunction fn);
  static Value BoundMethod(Value receiver, std::string name);
  static Value Status(std::shared_ptr<const StatusView> view);
  // Wraps a host value as it is: maps and lists are read in place; scalars become the
  // matching kind (integers as 64-bit host integers).
  static Value FromHost(const value::Value& v);

  Kind kind() const { return kind_; }
  bool IsUndefined() const { return kind_ == Kind::kUndefined; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsInteger() const { return kind_ == Kind::kInt || kind_ == Kind::kInt64; }
  bool IsNumber() const { return IsInteger() || kind_ == Kind::kFloat; }
  bool IsDict() const { return kind_ == Kind::kDict || kind_ == Kind::kHostMap; }

  bool AsBool() const { return b_; }
  std::int32_t AsInt() const { return i_; }
  std::int64_t AsInt64() const { return kind_ == Kind::kInt ? i_ : l_; }
  double AsFloat() const { return d_; }
  // The number view: any integer or float as a double. Requires IsNumber().
  double Number() const {
    return kind_ == Kind::kInt ? static_cast<double>(i_) : (kind_ == Kind::kInt64 ? static_cast<double>(l_) : d_);
  }
  const std::string& Str() const;
  // kList only.
  const ValueList& Items() const;
  SeqKind Seq() const;
  // kDict only.
  const Dict& DictValue() const;
  // kHostList, kHostMap and kHost.
  const value::Value& Host() const;
  // kCoord only.
  const double* CoordValues() const;
  // kCallable only.
  const std::string& CallableName() const;
  const NativeFunction& Function() const;
  // kBoundMethod only.
  const Value& Receiver() const;
  const std::string& MethodName() const;
  // kStatusView only.
  const StatusView& View() const;
  // Identity of the shared payload (the same list, dict, view or callable).
  const Object* Payload() const { return obj_.get(); }

 private:
  explicit Value(Kind k) : kind_(k) {}

  Kind kind_ = Kind::kUndefined;
  union {
    bool b_;
    std::int32_t i_;
    std::int64_t l_;
    double d_ = 0;
  };
  std::shared_ptr<const Object> obj_;
};

// The payloads of the values that have one. Their accessors below are inline: every
// step of a render reads a text, a list, a dict or a host value through them.
namespace value_payload {

struct StringObj final : Object {
  explicit StringObj(std::string t) : text(std::move(t)) {}
  std::string text;
};

struct ListObj final : Object {
  ListObj(ValueList i, SeqKind s) : items(std::move(i)), seq(s) {}
  ValueList items;
  SeqKind seq;
};

struct DictObj final : Object {
  explicit DictObj(Dict d) : dict(std::move(d)) {}
  Dict dict;
};

struct HostObj final : Object {
  explicit HostObj(value::Value v) : v(std::move(v)) {}
  value::Value v;
};

}  // namespace value_payload

inline const std::string& Value::Str() const { return static_cast<const value_payload::StringObj&>(*obj_).text; }
inline const ValueList& Value::Items() const { return static_cast<const value_payload::ListObj&>(*obj_).items; }
inline SeqKind Value::Seq() const { return static_cast<const value_payload::ListObj&>(*obj_).seq; }
inline const Dict& Value::DictValue() const { return static_cast<const value_payload::DictObj&>(*obj_).dict; }
inline const value::Value& Value::Host() const { return static_cast<const value_payload::HostObj&>(*obj_).v; }
inline const StatusView& Value::View() const { return static_cast<const StatusView&>(*obj_); }

// Keys are short names: comparing them a word at a time in place (the last word
// overlapping the one before) beats the call to a general compare.
inline bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto same = [&](std::size_t at, auto word) {
    decltype(word) x;
    decltype(word) y;
    std::memcpy(&x, a.data() + at, sizeof x);
    std::memcpy(&y, b.data() + at, sizeof y);
    return x == y;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (!same(i, std::uint64_t{})) return false;
    }
    return same(n - 8, std::uint64_t{});
  }
  if (n >= 4) return same(0, std::uint32_t{}) && same(n - 4, std::uint32_t{});
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline std::size_t Dict::Position(std::string_view key) const {
  // Scopes and parameter dicts hold a handful of names: comparing lengths first and
  // scanning beats the ordered search, whose every step is a full text compare.
  if (entries_.size() <= 8) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (SameKey(entries_[i].first, key)) return i;
    }
    return entries_.size();
  }
  return SortedPosition(key);
}

inline const Value* Dict::Find(std::string_view key) const {
  const std::size_t i = Position(key);
  return i < entries_.size() ? &entries_[i].second : nullptr;
}

inline const Value* Dict::Find(std::string_view key, std::atomic<std::uint32_t>& hint) const {
  const std::size_t h = hint.load(std::memory_order_relaxed);
  if (h < entries_.size() && SameKey(entries_[h].first, key)) return &entries_[h].second;
  const std::size_t i = Position(key);
  if (i >= entries_.size()) return nullptr;
  hint.store(static_cast<std::uint32_t>(i), std::memory_order_relaxed);
  return &entries_[i].second;
}

inline void Dict::Set(std::string_view key, Value v) {
  if (entries_.size() <= 8) {
    if (const std::size_t i = Position(key); i < entries_.size()) {
      entries_[i].second = std::move(v);
      return;
    }
    InsertMissing(key, std::move(v));
    return;
  }
  Insert(key, std::move(v));
}

inline void Dict::Clear() { entries_.clear(); }
inline void Dict::Reserve(std::size_t n) { entries_.reserve(n); }
inline std::size_t Dict::size() const { return entries_.size(); }
inline bool Dict::empty() const { return entries_.empty(); }
inline std::vector<Dict::Entry>::const_iterator Dict::begin() const { return entries_.begin(); }
inline std::vector<Dict::Entry>::const_iterator Dict::end() const { return entries_.end(); }

// A value::Value deep-converted back into the host's type: none to null, integers to
// 64-bit integers, lists, tuples and sets to lists, dicts to maps in key order. What
// has no host form (undefined, callables, the status view) becomes null.
value::Value ToHost(const Value& v);

// A double truncated toward zero and clamped to 32 bits; not-a-number gives 0. The rule
// of every integer result of the language's arithmetic and conversions.
std::int32_t ClampToInt32(double d);
// A double truncated toward zero and clamped to 64 bits; not-a-number gives 0.
std::int64_t ClampToInt64(double d);

// ---------------------------------------------------------------------------------------
// Views of a value.

// The list view: the elements of a list, tuple or set, a host list, a coordinate.
class ListRef {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Value operator[](std::size_t i) const;

 private:
  friend bool ToAnySlice(const Value& v, ListRef& out);
  const Value* native_ = nullptr;
  const value::List* host_ = nullptr;
  const double* coord_ = nullptr;
  std::size_t size_ = 0;
};
// True, filling `out`, when `v` has a list view. `out` borrows from `v`.
bool ToAnySlice(const Value& v, ListRef& out);
// The list view copied into a list of values; empty without one.
ValueList ListElements(const Value& v);

// The dict view of a dict or a host map. Borrows from the value.
class DictRef {
 public:
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The value under `key`; nullopt when missing.
  std::optional<Value> Find(std::string_view key) const;
  // Every entry in ascending byte order of the keys.
  std::vector<std::pair<std::string_view, Value>> Sorted() const;

 private:
  friend bool ToAnyMap(const Value& v, DictRef& out);
  const Dict* native_ = nullptr;
  const value::Map* host_ = nullptr;
};
bool ToAnyMap(const Value& v, DictRef& out);

// ---------------------------------------------------------------------------------------
// The general operations of the language on values.

bool Truthy(const Value& v);
bool EqualValues(const Value& a, const Value& b);
// -1, 0 or 1; fails for values that have no order between them.
common::Result<int> CompareValues(const Value& a, const Value& b);
bool ContainsValue(const Value& container, const Value& needle);
std::int64_t LengthValue(const Value& v);
common::Result<std::int32_t> ToInteger(const Value& v);
// The items a `for` loop walks; false when the value cannot be iterated.
bool IterateValue(const Value& v, ValueList& out);

// The character count of UTF-8 text (a malformed byte counts as one character).
std::size_t CharCount(std::string_view s);

// Bounds that keep a template from exhausting memory: a macro parameter can come from
// any uploaded job, and a render runs on the host in the middle of a print.
inline constexpr std::size_t kMaxTextBytes = std::size_t{1} << 20;   // any one text, and the output
inline constexpr std::size_t kMaxRangeItems = 100000;                 // the list that range() builds
// Nesting of expressions, statements and literal values. Rendering recurses along it,
// and macros render on fiber stacks of a fixed size.
inline constexpr int kMaxNesting = 100;
// Fails when a text of `bytes` bytes would exceed kMaxTextBytes.
common::Status CheckTextSize(std::size_t bytes);

}  // namespace zelto::gcode_macro
