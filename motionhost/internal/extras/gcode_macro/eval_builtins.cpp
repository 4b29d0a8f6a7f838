// Attributes, indexing, calls, methods, builtins, filters and tests.
#include <algorithm>
#include <cmath>
#include <map>

#include "common/format.h"
#include "common/json.h"
#include "common/utf8.h"
#include "motionhost/internal/extras/gcode_macro/builtins.h"
#include "motionhost/internal/extras/gcode_macro/eval.h"
#include "motionhost/internal/extras/gcode_macro/expr.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::gcode_macro {

namespace {

using common::Fail;
using common::Result;
using Args = std::span<const Value>;

// Implements everything a template expression can do to a value once its operands are known:
// attribute and index access, calls, the global functions, the filters and the tests. GetAttribute
// turns a method name into a bound method value, and CallValue later hands that value to
// CallBoundMethod, which passes string receivers on to CallStringMethod. Global functions, filters
// and tests are found by name in static tables that are built on first use and not changed
// afterwards. Failures travel back as error results carrying kTemplateError, while many lookups
// that find nothing answer Undefined or None instead. The code keeps no state between calls apart
// from those tables.
common::Error TemplateError(std::string_view text) { return common::Errorf(kTemplateError, text); }

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Must list the same names that CallStringMethod handles. GetAttribute binds a string method only
// when this list has it, so a method added in one place alone either cannot be reached from an
// attribute or binds and then fails when called.
bool IsStringMethod(std::string_view name) {
  return IsOneOf(name, {
    "join", "title", "upper", "lower", "split", "strip", "format", "lstrip", "rstrip", "replace",
    "endswith", "capitalize", "startswith"});
}

// A keyword argument, or null.
const Value* Keyword(const Dict& kwargs, std::string_view name) { return kwargs.Find(name); }

// ---------------------------------------------------------------------------------------
// Text helpers

// The characters of a text as [start, width) pairs.
std::vector<std::pair<std::size_t, std::size_t>> CharSpans(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  // The byte count is an upper bound on the number of characters, so the vector does not grow
  // during the loop.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes skip the decoder. For "é1" the result is (0,2) and (2,1), which is how string
    // indexing counts characters instead of bytes.
    const std::size_t w = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : common::DecodeRune(s.substr(i)).width;
    out.emplace_back(i, w);
    i += w;
  }
  return out;
}

// Sets width even when the answer is false, because Fields uses it to step over the character. A
// sequence that does not decode counts as part of a word, not as space.
bool RuneIsSpace(std::string_view s, std::size_t i, std::size_t& width) {
  const common::Rune r = common::DecodeRune(s.substr(i));
  width = r.width;
  return !common::IsRuneError(r) && IsUnicodeSpace(r.r);
}

// The words of a text between runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no word is open; otherwise start is the offset of the current word's first
  // byte.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t w = 1;
    if (RuneIsSpace(s, i, w)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += w;
  }
  // A word that runs to the end of the text has no space after it to close it, so it is added
  // here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Lowercases the whole text first, then raises each character that follows a separator, so
// capitals inside a word are lost: "fooBAR-baz" becomes "Foobar-Baz".
std::string Title(std::string_view s) {
  const std::string lower = ToLowerText(s);
  std::string out;
  out.reserve(lower.size());
  bool after_separator = true;
  std::size_t i = 0;
  while (i < lower.size()) {
    const common::Rune r = common::DecodeRune(std::string_view(lower).substr(i));
    common::AppendRune(out, after_separator ? ToUpperRune(r.r) : r.r);
    // In ASCII, anything but a letter, digit or underscore separates words, so "2nd" stays as it
    // is and "don't" becomes "Don'T". Beyond ASCII only white space separates, which keeps an
    // accented letter from starting a new word.
    if (r.r < 0x80) {
      const char c = static_cast<char>(r.r);
      after_separator = !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    } else {
      after_separator = IsUnicodeSpace(r.r);
    }
    i += r.width;
  }
  return out;
}

std::string Capitalize(std::string_view s) {
  if (s.empty()) return "";
  std::string lower = ToLowerText(s);
  const common::Rune r = common::DecodeRune(lower);
  std::string out;
  common::AppendRune(out, ToUpperRune(r.r));
  // Appends from the end of the first character as measured in the lowercased text. The width in s
  // could differ, since changing case can change the encoded length.
  out.append(lower, r.width);
  return out;
}

// Trims just the four characters in kSpace, at the chosen ends. A text made up only of them
// becomes empty, since the search then finds nothing to keep. The result is a view into s.
std::string_view TrimChars(std::string_view s, bool left, bool right) {
  constexpr std::string_view kSpace = " \t\n\r";
  if (left) {
    const std::size_t a = s.find_first_not_of(kSpace);
    s = a == std::string_view::npos ? std::string_view() : s.substr(a);
  }
  if (right) {
    const std::size_t b = s.find_last_not_of(kSpace);
    s = b == std::string_view::npos ? std::string_view() : s.substr(0, b + 1);
  }
  return s;
}

// Works in two passes: collect the match offsets up to the limit, then copy the stretches between
// them with the replacement in place of each match. Both the replace filter and the string method
// end up here.
Result<Value> Replace(std::string_view s, Args args) {
  if (args.size() < 2) return Fail(TemplateError("replace() requires two arguments"));
  const std::string old = RenderValue(args[0]);
  const std::string repl = RenderValue(args[1]);
  std::int64_t limit = -1;
  if (args.size() >= 3 && args[2].IsNumber()) limit = ClampToInt64(args[2].Number());
  // A negative or absent limit means no limit, and a third argument that is not a number is
  // ignored. Using the largest value lets the loops below compare against limit without a special
  // case.
  if (limit < 0) limit = std::numeric_limits<std::int64_t>::max();
  // The match positions first, so that the size is checked before anything is built.
  std::vector<std::size_t> at;
  // An empty search text matches before each character and once at the end: "ab" with "-" has
  // matches at 0, 1 and 2 and gives "-a-b-". Going by CharSpans keeps an insertion from splitting
  // a multi-byte character.
  if (old.empty()) {
    for (const auto& [start, w] : CharSpans(s)) {
      if (static_cast<std::int64_t>(at.size()) >= limit) break;
      at.push_back(start);
    }
    if (static_cast<std::int64_t>(at.size()) < limit) at.push_back(s.size());
  } else {
    std::size_t from = 0;
    while (static_cast<std::int64_t>(at.size()) < limit) {
      const std::size_t p = s.find(old, from);
      if (p == std::string_view::npos) break;
      at.push_back(p);
      // Continues after the match, so matches never overlap: "aa" is found once in "aaa", at 0.
      from = p + old.size();
    }
  }
  // The subtraction cannot go below zero, because the matches are disjoint parts of s. For "aXbX"
  // with "X" replaced by "--" the size is 4 - 2 + 4 = 6.
  RETURN_IF_ERROR(CheckTextSize(s.size() - at.size() * old.size() + at.size() * repl.size()));
  std::string out;
  std::size_t prev = 0;
  for (std::size_t p : at) {
    out.append(s.substr(prev, p - prev));
    out += repl;
    prev = p + old.size();
  }
  out.append(s.substr(std::min(prev, s.size())));
  return Value::String(std::move(out));
}

Result<Value> JoinTexts(const ValueList& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    AppendValue(out, items[i]);
    // Checked after each element, so the text can pass the limit by no more than one separator and
    // one element before the join stops.
    RETURN_IF_ERROR(CheckTextSize(out.size()));
  }
  return Value::String(std::move(out));
}

// Without a separator, or with an empty one, it splits on runs of white space and drops empty
// pieces. With a separator it keeps them: "a,,b" split on "," gives "a", "" and "b".
Value Split(const std::string& s, Args args) {
  ValueList out;
  const std::string sep = args.empty() ? std::string() : RenderValue(args[0]);
  if (sep.empty()) {
    for (std::string_view w : Fields(s)) out.push_back(Value::String(std::string(w)));
    return Value::List(std::move(out));
  }
  std::size_t from = 0;
  while (true) {
    const std::size_t p = s.find(sep, from);
    // The piece after the last separator is added before the loop ends, so there is always one
    // piece more than there are separators, and a text without the separator comes back whole as
    // one element.
    out.push_back(Value::String(s.substr(from, p == std::string::npos ? std::string::npos : p - from)));
    if (p == std::string::npos) break;
    from = p + sep.size();
  }
  return Value::List(std::move(out));
}

// ---------------------------------------------------------------------------------------
// Indexing

// A number view index truncated toward zero, counted from the end when negative.
bool ResolveIndex(const Value& index, std::size_t size, std::size_t& out, bool negative_from_end) {
  std::int64_t i = ClampToInt64(index.Number());
  // With size 3, index -1 becomes 2 and is accepted, while -4 becomes -1 and is refused below. On
  // refusal out is left untouched, so callers must test the result before using it.
  if (i < 0 && negative_from_end) i += static_cast<std::int64_t>(size);
  if (i < 0 || i >= static_cast<std::int64_t>(size)) return false;
  out = static_cast<std::size_t>(i);
  return true;
}

}  // namespace

// Tells whether GetAttribute may bind name as a method of v. Its names must agree with those
// CallBoundMethod and CallStringMethod carry out.
bool HasMethod(const Value& v, std::string_view name) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kString: return IsStringMethod(name);
    case K::kUndefined:
    case K::kStatusView:
    case K::kCoord: return false;
    default: break;
  }
  DictRef dict;
  // An entry of the same name hides the method, so in a mapping that has an "items" key, .items is
  // that entry and not the method. A mapping never reaches the list check below.
  if (ToAnyMap(v, dict)) return IsOneOf(name, {"get", "keys", "items", "values"}) && !dict.Find(name);
  ListRef list;
  return ToAnySlice(v, list) && (name == "count" || name == "index");
}

// Never fails: an unknown name gives Undefined, which the defined test and the default filter can
// then detect.
Value GetAttribute(const Value& v, std::string_view name) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kUndefined: return Value::Undefined();
    case K::kStatusView: return v.View().Lookup(name);
    case K::kString:
      if (HasMethod(v, name)) return Value::BoundMethod(v, std::string(name));
      return Value::Undefined();
    case K::kCoord: {
      // Axis names match in either case, so .x and .X both read element 0.
      const std::string lower = ToLowerText(name);
      static constexpr std::string_view kAxes[] = {"x", "y", "z", "e"};
      for (int i = 0; i < 4; ++i) {
        if (lower == kAxes[i]) return Value::Float(v.CoordValues()[i]);
      }
      return Value::Undefined();
    }
    default: break;
  }
  DictRef dict;
  // Entries are looked up before methods, the same precedence that HasMethod applies.
  if (ToAnyMap(v, dict)) {
    if (auto entry = dict.Find(name)) return *entry;
  }
  if (HasMethod(v, name)) return Value::BoundMethod(v, std::string(name));
  return Value::Undefined();
}

// Stricter than GetAttribute: a bad position in a string, coordinate or list is an error. Only the
// lookups by key, and anything indexed on an undefined value, pass without one.
Result<Value> GetIndex(const Value& v, const Value& index) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kUndefined: return Value::Undefined();
    case K::kStatusView: return v.View().Lookup(RenderValue(index));
    case K::kString: {
      if (!index.IsNumber()) return Fail(TemplateError("string indices must be integers"));
      const std::string& s = v.Str();
      const auto spans = CharSpans(s);
      std::size_t i = 0;
      if (!ResolveIndex(index, spans.size(), i, true)) return Fail(TemplateError("string index out of range"));
      return Value::String(s.substr(spans[i].first, spans[i].second));
    }
    case K::kCoord: {
      std::size_t i = 0;
      // Coordinates do not count from the end: -1 is out of range here, though it is the last
      // element of a list or string.
      if (!index.IsNumber() || !ResolveIndex(index, 4, i, false)) return Fail(TemplateError("tuple index out of range"));
      return Value::Float(v.CoordValues()[i]);
    }
    default: break;
  }
  DictRef dict;
  if (ToAnyMap(v, dict)) {
    // Keys are compared as text, so the index is rendered first. A missing key gives None, whereas
    // the attribute form of the same lookup gives Undefined, and the default filter without its
    // boolean flag replaces only the latter.
    if (auto entry = dict.Find(RenderValue(index))) return *entry;
    return Value::None();
  }
  ListRef list;
  if (ToAnySlice(v, list)) {
    if (!index.IsNumber()) return Fail(TemplateError("list indices must be integers"));
    std::size_t i = 0;
    if (!ResolveIndex(index, list.size(), i, true)) return Fail(TemplateError("list index out of range"));
    return list[i];
  }
  return Fail(TemplateError("object is not subscriptable"));
}

// Expects a value that GetAttribute bound or one that wraps a function, such as the entries of
// LookupBuiltin. The error text for anything else contains the rendered value, not its type name.
Result<Value> CallValue(const Value& callee, Args args, const Dict& kwargs) {
  if (callee.kind() == Value::Kind::kBoundMethod) {
    return CallBoundMethod(callee.Receiver(), callee.MethodName(), args, kwargs);
  }
  if (callee.kind() == Value::Kind::kCallable) return callee.Function()(args, kwargs);
  return Fail(common::Errorf(kTemplateError, "'%s' object is not callable", RenderValue(callee)));
}

// Dispatches on the receiver first and then on the name. A mapping with an unmatched name falls
// through to the list check and finally to the error at the end.
Result<Value> CallBoundMethod(const Value& receiver, std::string_view name, Args args, const Dict&) {
  if (receiver.IsString()) return CallStringMethod(receiver.Str(), name, args);
  DictRef dict;
  if (ToAnyMap(receiver, dict)) {
    if (name == "get") {
      if (auto entry = dict.Find(args.empty() ? std::string() : RenderValue(args[0]))) return *entry;
      return args.size() >= 2 ? args[1] : Value::None();
    }
    if (name == "keys" || name == "items" || name == "values") {
      ValueList out;
      // Going through Sorted() gives keys, values and items the same order, so the three results
      // line up position by position.
      for (const auto& [k, v] : dict.Sorted()) {
        if (name == "keys") {
          out.push_back(Value::String(std::string(k)));
        } else if (name == "values") {
          out.push_back(v);
        } else {
          // Each item is a two-element list of key and value, the shape a loop can unpack.
          out.push_back(Value::List({Value::String(std::string(k)), v}));
        }
      }
      return Value::List(std::move(out));
    }
  }
  ListRef list;
  if (ToAnySlice(receiver, list)) {
    if (name == "count") {
      std::int32_t n = 0;
      if (!args.empty()) {
        for (std::size_t i = 0; i < list.size(); ++i) n += EqualValues(list[i], args[0]) ? 1 : 0;
      }
      return Value::Int(n);
    }
    if (name == "index") {
      if (!args.empty()) {
        for (std::size_t i = 0; i < list.size(); ++i) {
          // Returns the first equal element's position. Not finding one is an error, unlike count,
          // which answers 0.
          if (EqualValues(list[i], args[0])) return Value::Int(static_cast<std::int32_t>(i));
        }
      }
      return Fail(TemplateError("value is not in list"));
    }
  }
  return Fail(common::Errorf(kTemplateError, "'%s' object has no attribute '%s'", RenderValue(receiver), name));
}

// The text methods, chosen by name. Arguments are rendered to text where text is needed, so they
// need not be strings themselves. startswith and endswith answer false when called without an
// argument.
Result<Value> CallStringMethod(const std::string& s, std::string_view name, Args args) {
  if (name == "join") {
    if (args.empty()) return Fail(TemplateError("join() requires an iterable"));
    ListRef list;
    if (!ToAnySlice(args[0], list)) return Fail(TemplateError("join() argument must be iterable"));
    // The receiver is the separator and the argument holds the elements, the reverse of the join
    // filter, where the value holds the elements and the argument is the separator.
    return JoinTexts(ListElements(args[0]), s);
  }
  if (name == "split") return Split(s, args);
  if (name == "strip") return Value::String(std::string(TrimUnicodeSpace(s)));
  if (name == "lstrip") return Value::String(std::string(TrimChars(s, true, false)));
  if (name == "rstrip") return Value::String(std::string(TrimChars(s, false, true)));
  if (name == "upper") return Value::String(ToUpperText(s));
  if (name == "lower") return Value::String(ToLowerText(s));
  if (name == "title") return Value::String(Title(s));
  if (name == "capitalize") return Value::String(Capitalize(s));
  if (name == "replace") return Replace(s, args);
  if (name == "startswith") return Value::Bool(!args.empty() && s.starts_with(RenderValue(args[0])));
  if (name == "endswith") return Value::Bool(!args.empty() && s.ends_with(RenderValue(args[0])));
  if (name == "format") return Value::String(TRY(PythonStringFormat(s, args)));
  return Fail(common::Errorf(kTemplateError, "'str' object has no attribute '%s'", name));
}

// As nearbyint gives in the default rounding mode, without nearbyint's saving and
// restoring of the floating-point environment: below 2^52, adding 2^52 rounds away
// every fraction bit, and subtracting it again is exact.
double RoundHalfEven(double x) {
  constexpr double kTwo52 = 4503599627370496.0;
  const double m = std::fabs(x);
  if (!(m < kTwo52)) return x;  // already whole, infinite or not a number
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The sum is made on the magnitude,
  // so copysign restores the sign, and -0.3 becomes -0.0. The trick needs the two operations kept
  // in this order, so it breaks if the compiler may reassociate floating-point arithmetic.
  return std::copysign((m + kTwo52) - kTwo52, x);
}

// ---------------------------------------------------------------------------------------
// Builtins

Result<IntRange> RangeArguments(Args args) {
  // Defaults for start, stop and step. The values are clamped to 32 bits but kept in 64, so the
  // differences below cannot overflow.
  std::int64_t n[3] = {0, 0, 1};
  for (const Value& a : args) {
    if (!a.IsNumber()) return Fail(TemplateError("range() arguments must be integers"));
  }
  if (args.empty() || args.size() > 3) return Fail(TemplateError("range() expects 1 to 3 arguments"));
  if (args.size() == 1) {
    n[1] = ClampToInt32(args[0].Number());
  } else {
    for (std::size_t i = 0; i < args.size(); ++i) n[i] = ClampToInt32(args[i].Number());
  }
  const std::int64_t start = n[0];
  const std::int64_t stop = n[1];
  const std::int64_t step = n[2];
  if (step == 0) return Fail(TemplateError("range() step must not be zero"));
  std::int64_t count = 0;
  // Division rounded up. From 0 to 10 by 3 it is (10 - 0 + 3 - 1) / 3 = 4, for 0, 3, 6 and 9. If
  // the step leads away from stop, count stays 0 and the range is empty, which is not an error.
  if (step > 0 && start < stop) count = (stop - start + step - 1) / step;
  // The same with the signs turned round: from 10 down to 0 by -3 it is (10 - 0 + 3 - 1) / 3 = 4,
  // for 10, 7, 4 and 1.
  if (step < 0 && start > stop) count = (start - stop - step - 1) / -step;
  if (count > static_cast<std::int64_t>(kMaxRangeItems)) {
    return Fail(common::Errorf(kTemplateError, "range() too long: more than %d items", kMaxRangeItems));
  }
  return IntRange{start, step, static_cast<std::size_t>(count)};
}

namespace {

Result<Value> Range(Args args, const Dict&) {
  const IntRange r = TRY(RangeArguments(args));
  ValueList out;
  out.reserve(r.count);
  for (std::size_t i = 0; i < r.count; ++i) out.push_back(r.Item(i));
  return Value::List(std::move(out));
}

Result<Value> DictBuiltin(Args args, const Dict& kwargs) {
  Dict out = kwargs;
  DictRef first;
  if (!args.empty() && ToAnyMap(args[0], first)) {
    for (const auto& [k, v] : first.Sorted()) out.Set(k, v);
  }
  return Value::MakeDict(std::move(out));
}

Result<Value> Namespace(Args, const Dict& kwargs) { return Value::MakeDict(kwargs); }

}  // namespace

// Returns null for an unknown name. A pointer that is returned refers into a static table, so
// callers may keep it but do not own it. The transparent std::less<> lets a string_view be looked
// up without making a std::string.
const Value* LookupBuiltin(std::string_view name) {
  static const std::map<std::string, Value, std::less<>> kBuiltins = {
      {"range", Value::Callable("range", Range)},
      {"dict", Value::Callable("dict", DictBuiltin)},
      {"namespace", Value::Callable("namespace", Namespace)},
  };
  auto it = kBuiltins.find(name);
  return it == kBuiltins.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------
// Filters

namespace {

Value Text(const Value& v) { return v.IsString() ? v : Value::String(RenderValue(v)); }

Result<Value> FilterAbs(const Value& v, Args, const Dict&) {
  // The magnitude is taken as a double and then clamped, because negating the smallest 32-bit
  // integer as an int would overflow.
  if (v.IsInteger()) return Value::Int(ClampToInt32(std::fabs(v.Number())));
  if (v.kind() == Value::Kind::kFloat) return Value::Float(std::fabs(v.AsFloat()));
  return Fail(TemplateError("abs() argument must be a number"));
}

Result<Value> FilterCapitalize(const Value& v, Args, const Dict&) { return Value::String(Capitalize(RenderValue(v))); }

Result<Value> FilterLength(const Value& v, Args, const Dict&) {
  return Value::Int(ClampToInt32(static_cast<double>(LengthValue(v))));
}

// Replaces v when it is undefined, and also when it is merely false if the boolean flag is set.
// Thus 0 with a default of 5 stays 0, but becomes 5 with the flag. The keyword form of the flag
// overrides the second positional argument.
Result<Value> FilterDefault(const Value& v, Args args, const Dict& kwargs) {
  bool boolean = args.size() >= 2 && Truthy(args[1]);
  if (const Value* b = Keyword(kwargs, "boolean")) boolean = Truthy(*b);
  if (v.IsUndefined() || (boolean && !Truthy(v))) return args.empty() ? Value::String("") : args[0];
  return v;
}

// Registered as e, escape and safe, so those filters leave the value exactly as it is and no
// markup escaping takes place.
Result<Value> FilterIdentity(const Value& v, Args, const Dict&) { return v; }

// An empty list or a value that is not a list gives Undefined rather than an error, so a default
// filter can follow.
Result<Value> FilterFirst(const Value& v, Args, const Dict&) {
  ListRef list;
  if (!ToAnySlice(v, list) || list.empty()) return Value::Undefined();
  return list[0];
}

Result<Value> FilterLast(const Value& v, Args, const Dict&) {
  ListRef list;
  if (!ToAnySlice(v, list) || list.empty()) return Value::Undefined();
  return list[list.size() - 1];
}

// The replacement for a value that int or float cannot convert: the default keyword first, then
// the first positional argument, then the filter's own zero. It is returned as given, without
// conversion.
Value DefaultArgument(Args args, const Dict& kwargs, Value fallback) {
  if (const Value* d = Keyword(kwargs, "default")) return *d;
  return args.empty() ? fallback : args[0];
}

Result<Value> FilterFloat(const Value& v, Args args, const Dict& kwargs) {
  if (v.IsNumber()) return Value::Float(v.Number());
  // The language's float() takes inf and nan; what a template makes of them is held to
  // the command or literal its output becomes.
  if (auto d = gcode::ParseFloatSyntax(TrimUnicodeSpace(OutputText(v).text))) return Value::Float(*d);
  return DefaultArgument(args, kwargs, Value::Float(0.0));
}

Result<Value> FilterFormat(const Value& v, Args args, const Dict&) {
  return Value::String(TRY(PythonStringFormat(RenderValue(v), args)));
}

// A conversion that fails is not an error; it yields the default argument.
Result<Value> FilterInt(const Value& v, Args args, const Dict& kwargs) {
  auto i = ToInteger(v);
  if (i) return Value::Int(*i);
  return DefaultArgument(args, kwargs, Value::Int(0));
}

Result<Value> FilterItems(const Value& v, Args, const Dict&) {
  if (!v.IsDict()) return v;
  return CallBoundMethod(v, "items", {}, Dict());
}

// The named attribute of each element, when `attribute` is given.
ValueList ByAttribute(ValueList items, const Dict& kwargs) {
  const Value* attr = Keyword(kwargs, "attribute");
  if (attr == nullptr) return items;
  const std::string name = RenderValue(*attr);
  for (Value& item : items) item = GetAttribute(item, name);
  return items;
}

Result<Value> FilterJoin(const Value& v, Args args, const Dict& kwargs) {
  ValueList items;
  if (!IterateValue(v, items)) return Fail(TemplateError("join() argument must be iterable"));
  return JoinTexts(ByAttribute(std::move(items), kwargs), args.empty() ? std::string() : RenderValue(args[0]));
}

Result<Value> FilterList(const Value& v, Args, const Dict&) {
  ValueList items;
  // A failed iteration may have added elements already, so they are dropped and the result is an
  // empty list.
  if (!IterateValue(v, items)) items.clear();
  return Value::List(std::move(items));
}

Result<Value> FilterLower(const Value& v, Args, const Dict&) { return Value::String(ToLowerText(OutputText(v).text)); }
Result<Value> FilterUpper(const Value& v, Args, const Dict&) { return Value::String(ToUpperText(OutputText(v).text)); }

Value Extreme(const Value& v, bool max) {
  ListRef list;
  if (!ToAnySlice(v, list) || list.empty()) return Value::Undefined();
  Value best = list[0];
  for (std::size_t i = 1; i < list.size(); ++i) {
    Value item = list[i];
    auto c = CompareValues(item, best);
    // Replaces only on a strict win, so the earliest of several equal elements is returned. An
    // element that has no order against the current best is passed over.
    if (c && (max ? *c > 0 : *c < 0)) best = std::move(item);
  }
  return best;
}

Result<Value> FilterMax(const Value& v, Args, const Dict&) { return Extreme(v, true); }
Result<Value> FilterMin(const Value& v, Args, const Dict&) { return Extreme(v, false); }

Result<Value> FilterReplace(const Value& v, Args args, const Dict&) { return Replace(RenderValue(v), args); }

// A value that is not a list is returned unchanged, as sort and unique do too.
Result<Value> FilterReverse(const Value& v, Args, const Dict&) {
  ListRef list;
  if (!ToAnySlice(v, list)) return v;
  ValueList out = ListElements(v);
  std::reverse(out.begin(), out.end());
  return Value::List(std::move(out));
}

Result<Value> FilterRound(const Value& v, Args args, const Dict& kwargs) {
  double precision = 0;
  if (!args.empty() && args[0].IsNumber()) precision = std::trunc(args[0].Number());
  // The keyword is read after the positional argument and so takes precedence. A precision that is
  // not a number is ignored, and a fraction in it is cut off.
  if (const Value* p = Keyword(kwargs, "precision"); p != nullptr && p->IsNumber()) precision = std::trunc(p->Number());
  // Owns the text that method views, so it has to stay alive until the comparisons below.
  std::string named;
  std::string_view method = "common";
  if (const Value* m = Keyword(kwargs, "method")) {
    named = RenderValue(*m);
    method = named;
  } else if (args.size() >= 2) {
    named = RenderValue(args[1]);
    method = named;
  }
  if (!v.IsNumber()) return Fail(TemplateError("round() argument must be a number"));
  // 10 to the power 0 is exactly 1, which std::pow also gives.
  const double f = precision == 0 ? 1.0 : std::pow(10.0, precision);
  // Scales so that the wanted digit lands in the units place, rounds, and divides back. 2.25 at
  // precision 1 gives 22.5, then 22 and finally 2.2. A negative precision rounds to tens, hundreds
  // and so on.
  const double x = v.Number() * f;
  double r = 0;
  if (method == "ceil") {
    r = std::ceil(x);
  } else if (method == "floor") {
    r = std::floor(x);
  } else {
    // Any method other than "ceil" or "floor" ends up here, including names that are not known.
    r = RoundHalfEven(x);
  }
  return Value::Float(r / f);
}

// Orders a before b: by compareValues, or by the texts when the two have no order.
int SortOrder(const Value& a, const Value& b) {
  if (auto c = CompareValues(a, b)) return *c;
  // Reduces the result of compare, which may be any negative or positive number, to -1, 0 or 1.
  const int c = RenderValue(a).compare(RenderValue(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A stable merge sort that stays in bounds whatever the comparison answers (values of
// mixed kinds need not be ordered consistently).
void StableSort(std::vector<std::size_t>& order, const ValueList& keys, bool reverse) {
  std::vector<std::size_t> buf(order.size());
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t lo = 0; lo < order.size(); lo += 2 * width) {
      // The last run may be short or missing. Clamping both bounds makes its right half empty, and
      // the copy loops below then carry the rest over.
      const std::size_t mid = std::min(lo + width, order.size());
      const std::size_t hi = std::min(lo + 2 * width, order.size());
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      while (i < mid && j < hi) {
        const int c = SortOrder(keys[order[j]], keys[order[i]]);
        // Take from the right run only when it is strictly first.
        if (reverse ? c > 0 : c < 0) {
          buf[k++] = order[j++];
        } else {
          buf[k++] = order[i++];
        }
      }
      while (i < mid) buf[k++] = order[i++];
      while (j < hi) buf[k++] = order[j++];
    }
    // Each pass fills all of buf, so the swap makes it the input of the next pass and leaves the
    // final order in order.
    order.swap(buf);
  }
}

Result<Value> FilterSort(const Value& v, Args, const Dict& kwargs) {
  ListRef list;
  if (!ToAnySlice(v, list)) return v;
  const ValueList items = ListElements(v);
  // Passes a copy of items, so keys[i] belongs to items[i]. The sort sees the attribute values
  // while the result is built from the whole elements.
  const ValueList keys = ByAttribute(items, kwargs);
  const Value* reverse = Keyword(kwargs, "reverse");
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  StableSort(order, keys, reverse != nullptr && Truthy(*reverse));
  ValueList out;
  out.reserve(items.size());
  for (std::size_t i : order) out.push_back(items[i]);
  return Value::List(std::move(out));
}

Result<Value> FilterString(const Value& v, Args, const Dict&) { return Text(v); }

Result<Value> FilterSum(const Value& v, Args args, const Dict& kwargs) {
  ListRef list;
  if (!ToAnySlice(v, list)) return Fail(TemplateError("sum() argument must be iterable"));
  Value total = args.empty() ? Value::Int(0) : args[0];
  // Adds with the template's own + operator from left to right, starting at the first argument or
  // at 0. The first addition that fails ends the sum with its error.
  for (const Value& item : ByAttribute(ListElements(v), kwargs)) total = TRY(EvalArithmetic("+", total, item));
  return total;
}

Result<Value> FilterTitle(const Value& v, Args, const Dict&) { return Value::String(Title(RenderValue(v))); }

Result<Value> FilterTrim(const Value& v, Args, const Dict&) {
  return Value::String(std::string(TrimUnicodeSpace(RenderValue(v))));
}

// Keeps the first of each group of equal elements, in input order: 1, 2, 1, 3 gives 1, 2, 3. Each
// element is compared with all those kept so far, so time grows with the square of the list when
// most elements differ.
Result<Value> FilterUnique(const Value& v, Args, const Dict&) {
  ListRef list;
  if (!ToAnySlice(v, list)) return v;
  ValueList out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Value item = list[i];
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Value& kept) { return EqualValues(kept, item); });
    if (!seen) out.push_back(std::move(item));
  }
  return Value::List(std::move(out));
}

Result<Value> FilterWordcount(const Value& v, Args, const Dict&) {
  // The rendered temporary lives until the end of the full expression, so the views that Fields
  // returns are still valid when they are counted.
  return Value::Int(static_cast<std::int32_t>(Fields(RenderValue(v)).size()));
}

// Appends the value as JSON, calling itself for the contents of mappings and lists. On an error
// out may already hold part of the text, so the caller has to discard it, as FilterTojson does by
// returning the error.
common::Status AppendJson(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kUndefined: out += "{}"; return common::Ok();
    case K::kNone: out += "null"; return common::Ok();
    case K::kBool: out += v.AsBool() ? "true" : "false"; return common::Ok();
    case K::kInt:
    case K::kInt64: out += std::to_string(v.AsInt64()); return common::Ok();
    case K::kFloat:
      // JSON has no notation for infinity or not-a-number, so these are refused instead of being
      // written.
      if (!std::isfinite(v.AsFloat())) {
        return Fail(common::Errorf(kTemplateError, "json: unsupported value: %s",
                                   common::FormatFloat(v.AsFloat(), 'g', -1)));
      }
      out += common::JsonFloatText(v.AsFloat());
      return common::Ok();
    case K::kString: common::AppendJsonString(out, v.Str(), true); return common::Ok();
    case K::kHost: {
      auto text = common::JsonMarshal(value::ToJson(v.Host()));
      if (!text) return Fail(common::Errorf(kTemplateError, "%s", text.error().Message()));
      out += *text;
      return common::Ok();
    }
    case K::kCallable:
    case K::kBoundMethod:
    case K::kStatusView:
      return Fail(common::Errorf(kTemplateError, "json: unsupported type: %s", RenderValue(v)));
    default: break;
  }
  DictRef dict;
  if (ToAnyMap(v, dict)) {
    out += '{';
    bool first = true;
    // Sorted keys make the output the same for equal mappings, whatever order their entries were
    // added in.
    for (const auto& [k, item] : dict.Sorted()) {
      if (!first) out += ',';
      first = false;
      common::AppendJsonString(out, k, true);
      out += ':';
      RETURN_IF_ERROR(AppendJson(out, item));
    }
    out += '}';
    return common::Ok();
  }
  ListRef list;
  ToAnySlice(v, list);
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    RETURN_IF_ERROR(AppendJson(out, list[i]));
  }
  out += ']';
  return common::Ok();
}

Result<Value> FilterTojson(const Value& v, Args, const Dict&) {
  std::string out;
  RETURN_IF_ERROR(AppendJson(out, v));
  return Value::String(std::move(out));
}

// Several names share a function: count and length, d and default, title and titlecase. The table
// is built on the first call and returned by reference, so the iterators from separate calls in
// LookupFilter belong to the same map.
const std::map<std::string, FilterFunction, std::less<>>& Filters() {
  static const std::map<std::string, FilterFunction, std::less<>> kFilters = {
      {"abs", FilterAbs},         {"capitalize", FilterCapitalize}, {"count", FilterLength},
      {"d", FilterDefault},       {"default", FilterDefault},       {"e", FilterIdentity},
      {"escape", FilterIdentity}, {"first", FilterFirst},           {"float", FilterFloat},
      {"format", FilterFormat},   {"int", FilterInt},               {"items", FilterItems},
      {"join", FilterJoin},       {"last", FilterLast},             {"length", FilterLength},
      {"list", FilterList},       {"lower", FilterLower},           {"max", FilterMax},
      {"min", FilterMin},         {"replace", FilterReplace},       {"reverse", FilterReverse},
      {"round", FilterRound},     {"safe", FilterIdentity},         {"sort", FilterSort},
      {"string", FilterString},   {"sum", FilterSum},               {"title", FilterTitle},
      {"titlecase", FilterTitle}, {"tojson", FilterTojson},         {"trim", FilterTrim},
      {"unique", FilterUnique},   {"upper", FilterUpper},           {"wordcount", FilterWordcount},
  };
  return kFilters;
}

// ---------------------------------------------------------------------------------------
// Tests

bool TestDefined(const Value& v, Args) { return !v.IsUndefined(); }
bool TestUndefined(const Value& v, Args) { return v.IsUndefined(); }
bool TestNone(const Value& v, Args) { return v.IsNone(); }
bool TestBoolean(const Value& v, Args) { return v.IsBool(); }
bool TestNumber(const Value& v, Args) { return v.IsNumber(); }
bool TestInteger(const Value& v, Args) { return v.IsInteger(); }
bool TestFloat(const Value& v, Args) { return v.kind() == Value::Kind::kFloat; }
bool TestString(const Value& v, Args) { return v.IsString(); }
bool TestMapping(const Value& v, Args) { return v.IsDict(); }
// Finds out by really iterating, so the elements are gathered into a list that is then thrown
// away.
bool TestIterable(const Value& v, Args) {
  ValueList items;
  return IterateValue(v, items);
}
bool TestSequence(const Value& v, Args) {
  ListRef list;
  return v.IsString() || ToAnySlice(v, list);
}
bool TestTrue(const Value& v, Args) { return Truthy(v); }
bool TestFalse(const Value& v, Args) { return !Truthy(v); }
bool TestLower(const Value& v, Args) { return v.IsString() && ToLowerText(v.Str()) == v.Str(); }
bool TestUpper(const Value& v, Args) { return v.IsString() && ToUpperText(v.Str()) == v.Str(); }
bool TestEven(const Value& v, Args) { return v.IsNumber() && ClampToInt32(v.Number()) % 2 == 0; }
// Compares with != 0 because the remainder of a negative odd number is -1 in C++. A number passes
// exactly one of even and odd, and any other value passes neither.
bool TestOdd(const Value& v, Args) { return v.IsNumber() && ClampToInt32(v.Number()) % 2 != 0; }
// Works on doubles, so fractions can pass: 7.5 is divisible by 2.5. A divisor of zero answers
// false.
bool TestDivisibleBy(const Value& v, Args args) {
  return !args.empty() && v.IsNumber() && args[0].IsNumber() && args[0].Number() != 0 &&
         std::fmod(v.Number(), args[0].Number()) == 0;
}
bool TestEqualTo(const Value& v, Args args) { return !args.empty() && EqualValues(v, args[0]); }
// The exact opposite of TestEqualTo, which is why it answers true when no argument is given.
bool TestNe(const Value& v, Args args) { return args.empty() || !EqualValues(v, args[0]); }

// Passing the condition as a template argument gives each of the four tests a plain function that
// fits the table. Two values without an order fail all four, so a value that is not "lt" is not
// necessarily "ge".
template <bool (*Accept)(int)>
bool TestCompare(const Value& v, Args args) {
  if (args.empty()) return false;
  auto c = CompareValues(v, args[0]);
  return c && Accept(*c);
}
bool Below(int c) { return c < 0; }
bool AtMost(int c) { return c <= 0; }
bool Above(int c) { return c > 0; }
bool AtLeast(int c) { return c >= 0; }

// Here the argument is the container and the tested value is the element searched for.
bool TestIn(const Value& v, Args args) { return !args.empty() && ContainsValue(args[0], v); }

// Requires equal kinds before looking at contents, so the integer 1 is not the same as the float
// 1.0, even where a looser comparison might accept them. Kinds not listed below are compared by
// what Payload() returns.
bool TestSameAs(const Value& v, Args args) {
  using K = Value::Kind;
  if (args.empty() || args[0].kind() != v.kind()) return false;
  const Value& x = args[0];
  switch (v.kind()) {
    case K::kUndefined:
    case K::kNone: return true;
    case K::kBool: return v.AsBool() == x.AsBool();
    case K::kInt:
    case K::kInt64: return v.AsInt64() == x.AsInt64();
    case K::kFloat: return v.AsFloat() == x.AsFloat();
    case K::kString: return v.Str() == x.Str();
    case K::kCoord: return std::equal(v.CoordValues(), v.CoordValues() + 4, x.CoordValues());
    default: return v.Payload() == x.Payload();
  }
}

const std::map<std::string, TestFunction, std::less<>>& Tests() {
  static const std::map<std::string, TestFunction, std::less<>> kTests = {
      {"defined", TestDefined},   {"undefined", TestUndefined},   {"none", TestNone},
      {"boolean", TestBoolean},   {"number", TestNumber},         {"integer", TestInteger},
      {"float", TestFloat},       {"string", TestString},         {"mapping", TestMapping},
      {"iterable", TestIterable}, {"sequence", TestSequence},     {"true", TestTrue},
      {"false", TestFalse},       {"lower", TestLower},           {"upper", TestUpper},
      {"even", TestEven},         {"odd", TestOdd},               {"divisibleby", TestDivisibleBy},
      {"equalto", TestEqualTo},   {"eq", TestEqualTo},            {"ne", TestNe},
      {"lt", TestCompare<Below>}, {"le", TestCompare<AtMost>},    {"gt", TestCompare<Above>},
      {"ge", TestCompare<AtLeast>}, {"in", TestIn},               {"sameas", TestSameAs},
  };
  return kTests;
}

}  // namespace

// Returns null for an unknown name, which lets a caller check a filter name without applying it.
FilterFunction LookupFilter(std::string_view name) {
  auto it = Filters().find(name);
  return it == Filters().end() ? nullptr : it->second;
}

TestFunction LookupTest(std::string_view name) {
  auto it = Tests().find(name);
  return it == Tests().end() ? nullptr : it->second;
}

Result<Value> ApplyFilter(std::string_view name, const Value& v, Args args, const Dict& kwargs) {
  FilterFunction f = LookupFilter(name);
  if (f == nullptr) return Fail(common::Errorf(kTemplateError, "unknown filter '%s'", name));
  return f(v, args, kwargs);
}

// An unknown test answers false, just like a known test that fails. A caller that has to tell the
// two apart must ask LookupTest first; ApplyFilter, by contrast, reports an unknown name as an
// error.
bool ApplyTest(std::string_view name, const Value& v, Args args) {
  TestFunction t = LookupTest(name);
  return t != nullptr && t(v, args);
}

}  // namespace zelto::gcode_macro
