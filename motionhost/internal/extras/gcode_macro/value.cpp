/*
 * Turns C++ data and host values into template values and carries out the operations on them:
 * truth, equality, order, membership, length, iteration and integer conversion. A value is a kind
 * plus an inline scalar or a shared payload, and the kind must be checked before the payload is
 * read. Host lists and maps are wrapped whole, their items converted when read. ToAnySlice and
 * ToAnyMap lay one borrowed view over native and host forms, so most operations need no case for
 * each. Dict keeps its entries in byte order of the keys, which its binary searches rely on.
 */
#include "motionhost/internal/extras/gcode_macro/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "common/utf8.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::gcode_macro {

namespace {

using value_payload::DictObj;
using value_payload::HostObj;
using value_payload::ListObj;
using value_payload::StringObj;

struct CoordObj final : Object {
  double xyze[4];
};

struct CallableObj final : Object {
  CallableObj(std::string n, NativeFunction f) : name(std::move(n)), fn(std::move(f)) {}
  std::string name;
  NativeFunction fn;
};

// Holds its own receiver Value, so the receiver's payload lives at least as long as the method.
struct BoundMethodObj final : Object {
  BoundMethodObj(Value r, std::string n) : receiver(std::move(r)), name(std::move(n)) {}
  Value receiver;
  std::string name;
};

// Unchecked: the caller must know from the value's kind that the payload is a T. Calling
// CoordValues() on a string, say, is undefined behaviour.
template <typename T>
const T& As(const std::shared_ptr<const Object>& obj) {
  return static_cast<const T&>(*obj);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Dict

Dict::Dict(std::initializer_list<Entry> entries) {
  for (const auto& [k, v] : entries) Set(k, v);
}

// Binary search for an existing key. A missing key gives entries_.size(), not the place where it
// would go, so callers compare the result with the size.
std::size_t Dict::SortedPosition(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it == entries_.end() || it->first != key) return entries_.size();
  return static_cast<std::size_t>(it - entries_.begin());
}

namespace {

// `a < b` in byte order, the order of std::string_view's comparison, written out for
// the short keys of scopes: most pairs differ at their first byte.
bool KeyBefore(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII. This must agree with the order
    // lower_bound uses, or entries placed by InsertMissing could not be found again.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

// The key must not be present yet: nothing here looks for an equal one, and a duplicate would be
// stored beside the first.
void Dict::InsertMissing(std::string_view key, Value v) {
  // Walks back from the end past the greater keys: with a, c, d and the new key b, `at` goes from
  // 3 to 1. A key beyond the last one costs a single comparison.
  std::size_t at = entries_.size();
  while (at > 0 && KeyBefore(key, entries_[at - 1].first)) --at;
  entries_.emplace(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::string(key), std::move(v));
}

// Replaces the value of an existing key, otherwise inserts at the place the search found.
// Inserting moves later entries, so pointers to values in this Dict do not survive it.
void Dict::Insert(std::string_view key, Value v) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(v);
    return;
  }
  entries_.emplace(it, std::string(key), std::move(v));
}

// ---------------------------------------------------------------------------------------
// Value

Value Value::Bool(bool b) {
  Value v(Kind::kBool);
  v.b_ = b;
  return v;
}

Value Value::Int(std::int32_t i) {
  Value v(Kind::kInt);
  v.i_ = i;
  return v;
}

Value Value::Int64(std::int64_t i) {
  Value v(Kind::kInt64);
  v.l_ = i;
  return v;
}

Value Value::Float(double d) {
  Value v(Kind::kFloat);
  v.d_ = d;
  return v;
}

Value Value::String(std::string text) {
  Value v(Kind::kString);
  v.obj_ = std::make_shared<const StringObj>(std::move(text));
  return v;
}

Value Value::List(ValueList items, SeqKind seq) {
  Value v(Kind::kList);
  v.obj_ = std::make_shared<const ListObj>(std::move(items), seq);
  return v;
}

Value Value::MakeDict(Dict dict) {
  Value v(Kind::kDict);
  v.obj_ = std::make_shared<const DictObj>(std::move(dict));
  return v;
}

Value Value::Coord(double x, double y, double z, double e) {
  Value v(Kind::kCoord);
  auto obj = std::make_shared<CoordObj>();
  obj->xyze[0] = x;
  obj->xyze[1] = y;
  obj->xyze[2] = z;
  obj->xyze[3] = e;
  // The payload is filled while still mutable; from here on it is reachable only through a pointer
  // to const.
  v.obj_ = std::move(obj);
  return v;
}

Value Value::Callable(std::string name, NativeFunction fn) {
  Value v(Kind::kCallable);
  v.obj_ = std::make_shared<const CallableObj>(std::move(name), std::move(fn));
  return v;
}

Value Value::BoundMethod(Value receiver, std::string name) {
  Value v(Kind::kBoundMethod);
  v.obj_ = std::make_shared<const BoundMethodObj>(std::move(receiver), std::move(name));
  return v;
}

// Keeps the view itself and reads nothing from it now; names are asked for when ContainsValue or
// IterateValue needs them.
Value Value::Status(std::shared_ptr<const StatusView> view) {
  Value v(Kind::kStatusView);
  v.obj_ = std::move(view);
  return v;
}

Value Value::FromHost(const value::Value& hv) {
  using T = value::Value::Type;
  switch (hv.type()) {
    case T::kNull: return None();
    case T::kBool: return Bool(hv.AsBool());
    // Host integers become kInt64 whatever their size, so a host 3 has another kind than Int(3),
    // though EqualValues treats them as equal.
    case T::kInt: return Int64(hv.AsInt());
    case T::kDouble: return Float(hv.AsDouble());
    case T::kText: return String(hv.AsText());
    case T::kBytes: return String(hv.AsBytes().data);
    case T::kList: {
      Value v(Kind::kHostList);
      // The list is wrapped, not converted; ListRef converts an item when it is indexed, so a
      // large list costs nothing until it is read.
      v.obj_ = std::make_shared<const HostObj>(hv);
      return v;
    }
    case T::kMap: {
      Value v(Kind::kHostMap);
      v.obj_ = std::make_shared<const HostObj>(hv);
      return v;
    }
    case T::kObject:
      // Only a coordinate gets a native form. Other objects fall through and are wrapped like
      // errors, as opaque host values.
      if (auto c = hv.AsObject<gcode::Coord>()) return Coord(c->x, c->y, c->z, c->e);
      [[fallthrough]];
    case T::kError: {
      Value v(Kind::kHost);
      v.obj_ = std::make_shared<const HostObj>(hv);
      return v;
    }
  }
  return None();
}

const double* Value::CoordValues() const { return As<CoordObj>(obj_).xyze; }
const std::string& Value::CallableName() const { return As<CallableObj>(obj_).name; }
const NativeFunction& Value::Function() const { return As<CallableObj>(obj_).fn; }
const Value& Value::Receiver() const { return As<BoundMethodObj>(obj_).receiver; }
const std::string& Value::MethodName() const { return As<BoundMethodObj>(obj_).name; }

// Converts native lists and dicts recursively into new host containers and hands wrapped host
// values back as they are. It does not mirror FromHost fully: a coordinate comes out as a plain
// list of four numbers.
value::Value ToHost(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kBool: return value::Value(v.AsBool());
    case K::kInt:
    case K::kInt64: return value::Value(static_cast<long long>(v.AsInt64()));
    case K::kFloat: return value::Value(v.AsFloat());
    case K::kString: return value::Value(v.Str());
    case K::kList: {
      value::List out;
      out.reserve(v.Items().size());
      for (const Value& item : v.Items()) out.push_back(ToHost(item));
      return value::Value(std::move(out));
    }
    case K::kDict: {
      value::Map out;
      for (const auto& [k, item] : v.DictValue()) out.Set(k, ToHost(item));
      return value::Value(std::move(out));
    }
    case K::kCoord: {
      const double* c = v.CoordValues();
      return value::Value(value::List{c[0], c[1], c[2], c[3]});
    }
    case K::kHostList:
    case K::kHostMap:
    case K::kHost: return v.Host();
    // Undefined, none, callables, bound methods and status views have no host form and give a
    // default-constructed value.
    default: return value::Value();
  }
}

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2; NaN gives 0. The limits are tested before
// the cast because casting an out-of-range double is undefined behaviour.
std::int32_t ClampToInt32(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

std::int64_t ClampToInt64(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // As a double this constant rounds up to 2^63, which no longer fits, so the test has to be `>=`.
  // The next smaller double is 2^63 - 1024 and converts exactly.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

// ---------------------------------------------------------------------------------------
// Views

Value ListRef::operator[](std::size_t i) const {
  // One source is set at a time, with the coordinate as the last resort. The index is not checked,
  // so `i` must be below size().
  if (native_ != nullptr) return native_[i];
  if (host_ != nullptr) return Value::FromHost((*host_)[i]);
  return Value::Float(coord_[i]);
}

bool ToAnySlice(const Value& v, ListRef& out) {
  // Resets the view first, so a false return leaves it empty. On success it borrows from `v`,
  // which must outlive it.
  out = ListRef();
  switch (v.kind()) {
    case Value::Kind::kList:
      out.native_ = v.Items().data();
      out.size_ = v.Items().size();
      return true;
    case Value::Kind::kHostList:
      out.host_ = &v.Host().AsList();
      out.size_ = out.host_->size();
      return true;
    case Value::Kind::kCoord:
      out.coord_ = v.CoordValues();
      out.size_ = 4;
      return true;
    default: return false;
  }
}

// Gives an empty list both for an empty sequence and for something that is no sequence; ToAnySlice
// tells the two apart.
ValueList ListElements(const Value& v) {
  if (v.kind() == Value::Kind::kList) return v.Items();
  ValueList out;
  ListRef list;
  if (!ToAnySlice(v, list)) return out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

// With no native dict the host map is dereferenced unasked, so this is only for a view on which
// ToAnyMap returned true.
std::size_t DictRef::size() const { return native_ != nullptr ? native_->size() : host_->size(); }

std::optional<Value> DictRef::Find(std::string_view key) const {
  if (native_ != nullptr) {
    const Value* v = native_->Find(key);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  const value::Value* v = host_->Find(key);
  if (v == nullptr) return std::nullopt;
  return Value::FromHost(*v);
}

// The keys are views into the underlying map, which must outlive the result; the values are Value
// objects of their own.
std::vector<std::pair<std::string_view, Value>> DictRef::Sorted() const {
  std::vector<std::pair<std::string_view, Value>> out;
  out.reserve(size());
  if (native_ != nullptr) {
    // A native Dict is already in key order, so only the host map needs the sort below.
    for (const auto& [k, v] : *native_) out.emplace_back(k, v);
    return out;
  }
  for (const auto& [k, v] : *host_) out.emplace_back(k, Value::FromHost(v));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

bool ToAnyMap(const Value& v, DictRef& out) {
  out = DictRef();
  if (v.kind() == Value::Kind::kDict) {
    out.native_ = &v.DictValue();
    return true;
  }
  if (v.kind() == Value::Kind::kHostMap) {
    out.host_ = &v.Host().AsMap();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// General operations

bool Truthy(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kUndefined:
    case K::kNone: return false;
    case K::kBool: return v.AsBool();
    case K::kInt: return v.AsInt() != 0;
    case K::kInt64: return v.AsInt64() != 0;
    // Both zeros are false; NaN differs from 0 and so is true.
    case K::kFloat: return v.AsFloat() != 0;
    case K::kString: return !v.Str().empty();
    case K::kList: return !v.Items().empty();
    case K::kHostList: return !v.Host().AsList().empty();
    case K::kDict: return !v.DictValue().empty();
    case K::kHostMap: return !v.Host().AsMap().empty();
    // Coordinates, callables, bound methods, status views and opaque host values are true whatever
    // they hold, even a coordinate of four zeros.
    default: return true;
  }
}

bool EqualValues(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Undefined equals only undefined; it is not equal to none.
  if (a.IsUndefined() || b.IsUndefined()) return a.IsUndefined() && b.IsUndefined();
  if (a.IsNumber() && b.IsNumber()) return a.Number() == b.Number();
  ListRef la;
  ListRef lb;
  // Looks at items, not at the form: Coord(1, 2, 3, 4) equals the list [1, 2, 3, 4], and a list
  // equals a tuple with the same items.
  if (ToAnySlice(a, la) && ToAnySlice(b, lb)) {
    if (la.size() != lb.size()) return false;
    for (std::size_t i = 0; i < la.size(); ++i) {
      if (!EqualValues(la[i], lb[i])) return false;
    }
    return true;
  }
  DictRef da;
  DictRef db;
  if (ToAnyMap(a, da) && ToAnyMap(b, db)) {
    // Keys are unique, so with equal sizes it is enough that each key of `a` is in `b` with an
    // equal value.
    if (da.size() != db.size()) return false;
    for (const auto& [k, v] : da.Sorted()) {
      auto other = db.Find(k);
      if (!other || !EqualValues(v, *other)) return false;
    }
    return true;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::kNone: return true;
    case K::kBool: return a.AsBool() == b.AsBool();
    case K::kString: return a.Str() == b.Str();
    case K::kHost: return a.Host() == b.Host();
    // What is left, such as callables and status views, is compared by payload, not by content.
    default: return a.Payload() == b.Payload();
  }
}

// Gives -1, 0 or 1 for two numbers or two strings, the latter in byte order. Any other pair fails,
// including a number against a string and two lists.
common::Result<int> CompareValues(const Value& a, const Value& b) {
  if (a.IsNumber() && b.IsNumber()) {
    const double x = a.Number();
    const double y = b.Number();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.IsString() && b.IsString()) {
    const int c = a.Str().compare(b.Str());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return common::Fail(common::Errorf(kTemplateError, "'%s' not supported between instances", RenderValue(a)));
}

// For dicts, status views and strings the needle is turned into its output text first, so 1 finds
// the key `1` and an empty string is found in any string. Sequences compare items with EqualValues
// instead. Anything else contains nothing, which is not an error.
bool ContainsValue(const Value& container, const Value& needle) {
  switch (container.kind()) {
    case Value::Kind::kStatusView: return container.View().Contains(OutputText(needle).text);
    case Value::Kind::kDict: return container.DictValue().Find(OutputText(needle).text) != nullptr;
    case Value::Kind::kHostMap: return container.Host().AsMap().Contains(OutputText(needle).text);
    case Value::Kind::kString: return container.Str().find(OutputText(needle).text) != std::string::npos;
    default: break;
  }
  ListRef list;
  if (!ToAnySlice(container, list)) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (EqualValues(list[i], needle)) return true;
  }
  return false;
}

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      // A character of several bytes counts once: `é` takes two bytes and adds 1.
      i += common::DecodeRune(s.substr(i)).width;
    }
    ++n;
  }
  return n;
}

// Characters for strings, entries for dicts, items for sequences (4 for a coordinate). Other
// kinds, numbers and status views among them, give 0, not an error.
std::int64_t LengthValue(const Value& v) {
  DictRef dict;
  if (ToAnyMap(v, dict)) return static_cast<std::int64_t>(dict.size());
  if (v.IsString()) return static_cast<std::int64_t>(CharCount(v.Str()));
  ListRef list;
  if (ToAnySlice(v, list)) return static_cast<std::int64_t>(list.size());
  return 0;
}

// Integers wrap and floats clamp: 4294967297 gives 1, but 1e10 as a float gives 2147483647.
// Anything else is read as decimal text, which must fit 64 bits and then wraps like an integer.
common::Result<std::int32_t> ToInteger(const Value& v) {
  if (v.IsInteger()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v.AsInt64()));
  if (v.kind() == Value::Kind::kFloat) return ClampToInt32(v.AsFloat());
  const std::string text = RenderValue(v);
  std::string_view s = TrimUnicodeSpace(text);
  std::string_view digits = s;
  // from_chars takes a minus but no plus, so a leading plus is dropped by hand.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  std::int64_t out = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), out, 10);
  // With its plus removed, `+-5` would parse as -5; a size that differs from `s` shows that a plus
  // was there.
  const bool signed_twice = !digits.empty() && digits.size() != s.size() && digits[0] == '-';
  // The end pointer must reach the end of the text, which refuses `10.5`, where parsing stops at
  // the point.
  if (digits.empty() || signed_twice || res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return common::Fail(common::Errorf(kTemplateError, "invalid literal for int() with base 10: %s", ReprString(text)));
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(out));
}

// Fills `out` with what a loop over `v` visits: names of a status view, characters of a string,
// sorted keys of a dict, items of a sequence. False means that the value cannot be iterated, and
// `out` is then empty.
bool IterateValue(const Value& v, ValueList& out) {
  out.clear();
  switch (v.kind()) {
    case Value::Kind::kUndefined:
    // Undefined and none count as empty sequences, not as failures.
    case Value::Kind::kNone: return true;
    case Value::Kind::kStatusView:
      for (auto& name : v.View().Names()) out.push_back(Value::String(std::move(name)));
      return true;
    case Value::Kind::kString: {
      const std::string& s = v.Str();
      std::size_t i = 0;
      while (i < s.size()) {
        const std::size_t w =
            static_cast<unsigned char>(s[i]) < 0x80 ? 1 : common::DecodeRune(std::string_view(s).substr(i)).width;
        out.push_back(Value::String(s.substr(i, w)));
        i += w;
      }
      return true;
    }
    default: break;
  }
  DictRef dict;
  if (ToAnyMap(v, dict)) {
    for (const auto& [k, item] : dict.Sorted()) out.push_back(Value::String(std::string(k)));
    return true;
  }
  ListRef list;
  if (!ToAnySlice(v, list)) return false;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(list[i]);
  return true;
}

common::Status CheckTextSize(std::size_t bytes) {
  // The limit itself is still allowed. Only a size is needed, so a caller can ask before it builds
  // the text.
  if (bytes > kMaxTextBytes) {
    return common::Fail(common::Errorf(kTemplateError, "text too long: more than %d bytes", kMaxTextBytes));
  }
  return common::Ok();
}

}  // namespace zelto::gcode_macro
