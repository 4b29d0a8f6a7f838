// Text formatting for both programs, with one format language for every message.
//
// Sprintf prints exactly what stored logs, peers and tests expect: the verbs
//   %v %+v %#v %q %T %w %d %s %f %F %g %G %e %E %x %X %o %b %c %U %t %p %%
// with flags (+ - # space 0), widths and precisions (also given as '*'), over booleans,
// signed and unsigned integers, floats (shortest form; exponents with at least two digits), texts,
// byte strings, errors, lists, maps (printed with sorted keys), records and JSON values.
// Mistakes print as marks in the text: "%!d(string=hi)", "%!d(MISSING)",
// "%!(EXTRA int=1)", "%!z(int=1)", "%!(NOVERB)".
//
// Arguments are captured as FmtArg values, which own their data: an Error built with
// Errorf keeps its format and arguments beside the text.
//
// The Python-style renderings that the motion host's messages use are PyRepr and PyStr.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_object.h"

namespace common {

class FmtArg;

// One field of a record printed by %v ({a b}) and %+v ({Name:a Age:b}).
struct FmtField {
  std::string name;
  std::shared_ptr<const FmtArg> value;
};

class FmtArg {
 public:
  enum class Type : std::uint8_t {
    kNil,     // no value: "<nil>"
    kBool,
    kInt,     // signed integer of any width
    kUint,    // unsigned integer of any width
    kFloat,   // float64, or float32 when float32() is set
    kString,
    kBytes,   // []byte: %s prints the bytes as text, %x as hex, %v as a list
    kError,
    kList,
    kMap,     // printed in sorted key order
    kRecord,  // a struct: type name and named fields
    kStringer,  // a value whose %v and %s print a text of its own
  };

  FmtArg() : type_(Type::kNil), type_name_("<nil>") {}

  // Integers and floats keep the type name that %T prints ("int64", "float64").
  FmtArg(bool v) : type_(Type::kBool), type_name_("bool"), b_(v) {}
  FmtArg(int v) : FmtArg(static_cast<std::int64_t>(v), "int") {}
  FmtArg(long v) : FmtArg(static_cast<std::int64_t>(v), "int64") {}
  FmtArg(long long v) : FmtArg(static_cast<std::int64_t>(v), "int64") {}
  FmtArg(short v) : FmtArg(static_cast<std::int64_t>(v), "int16") {}
  FmtArg(signed char v) : FmtArg(static_cast<std::int64_t>(v), "int8") {}
  FmtArg(unsigned v) : FmtArg(static_cast<std::uint64_t>(v), "uint32") {}
  FmtArg(unsigned long v) : FmtArg(static_cast<std::uint64_t>(v), "uint64") {}
  FmtArg(unsigned long long v) : FmtArg(static_cast<std::uint64_t>(v), "uint64") {}
  FmtArg(unsigned short v) : FmtArg(static_cast<std::uint64_t>(v), "uint16") {}
  FmtArg(unsigned char v) : FmtArg(static_cast<std::uint64_t>(v), "uint8") {}
  FmtArg(char v) : FmtArg(static_cast<std::int64_t>(static_cast<unsigned char>(v)), "int32") {}
  FmtArg(double v) : type_(Type::kFloat), type_name_("float64"), f_(v) {}
  FmtArg(float v) : type_(Type::kFloat), type_name_("float32"), f_(v), float32_(true) {}
  FmtArg(const char* v) : type_(Type::kString), type_name_("string"), s_(v ? v : "") {}
  FmtArg(std::string v) : type_(Type::kString), type_name_("string"), s_(std::move(v)) {}
  FmtArg(std::string_view v) : type_(Type::kString), type_name_("string"), s_(v) {}
  FmtArg(const Error& e);
  FmtArg(std::nullptr_t) : FmtArg() {}
  FmtArg(const nlohmann::json& j);
  FmtArg(const nlohmann::ordered_json& j);
  FmtArg(const nlohmann::basic_json<json_detail::IndexedObjectMap>& j);

  template <typename T>
  FmtArg(const std::optional<T>& v) : FmtArg(v ? FmtArg(*v) : FmtArg()) {}

  template <typename T>
  FmtArg(const std::vector<T>& v) : type_(Type::kList) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      type_ = Type::kBytes;
      type_name_ = "[]uint8";
      s_.assign(v.begin(), v.end());
    } else {
      items_.reserve(v.size());
      for (const auto& x : v) items_.emplace_back(x);
      type_name_ = "[]" + ElementTypeName<T>();
    }
  }

  template <typename K, typename V, typename C>
  FmtArg(const std::map<K, V, C>& m) : type_(Type::kMap) {
    for (const auto& [k, val] : m) entries_.emplace_back(FmtArg(k), FmtArg(val));
    type_name_ = "map[" + ElementTypeName<K>() + "]" + ElementTypeName<V>();
  }

  // Any other type converts through an ADL function `FmtArg ToFmtArg(const T&)`.
  template <typename T,
            typename = std::enable_if_t<!std::is_arithmetic_v<T> &&
                                        !std::is_convertible_v<const T&, std::string_view> &&
                                        !std::is_same_v<T, Error> && !std::is_same_v<T, FmtArg>>,
            typename = decltype(ToFmtArg(std::declval<const T&>()))>
  FmtArg(const T& v) : FmtArg(ToFmtArg(v)) {}

  // Builders for the kinds without a natural C++ source type.
  static FmtArg Bytes(std::string_view data);
  static FmtArg List(std::vector<FmtArg> items, std::string type_name = "[]interface {}");
  static FmtArg Map(std::vector<std::pair<FmtArg, FmtArg>> entries,
                    std::string type_name = "map[string]interface {}");
  static FmtArg Record(std::string type_name, std::vector<std::pair<std::string, FmtArg>> fields);
  static FmtArg Stringer(std::string type_name, std::string text);
  // The same value with another name for %T (a named type such as "main.Mode").
  FmtArg Named(std::string type_name) const;

  Type type() const { return type_; }
  const std::string& type_name() const { return type_name_; }
  bool boolean() const { return b_; }
  std::int64_t int_value() const { return i_; }
  std::uint64_t uint_value() const { return u_; }
  double float_value() const { return f_; }
  bool float32() const { return float32_; }
  // The text of a string, the bytes of a byte string, the text of a stringer.
  const std::string& text() const { return s_; }
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  const std::vector<FmtArg>& items() const { return items_; }
  const std::vector<std::pair<FmtArg, FmtArg>>& entries() const { return entries_; }
  const std::vector<std::pair<std::string, FmtArg>>& fields() const { return fields_; }

 private:
  FmtArg(std::int64_t v, const char* name) : type_(Type::kInt), type_name_(name), i_(v) {}
  FmtArg(std::uint64_t v, const char* name) : type_(Type::kUint), type_name_(name), u_(v) {}

  template <typename T>
  static std::string ElementTypeName() {
    if constexpr (std::is_same_v<T, FmtArg>) {
      return "interface {}";
    } else if constexpr (std::is_arithmetic_v<T> || std::is_convertible_v<const T&, std::string_view>) {
      return FmtArg(T{}).type_name();
    } else {
      return "interface {}";
    }
  }

  Type type_;
  std::string type_name_;
  bool b_ = false;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  bool float32_ = false;
  std::string s_;
  std::optional<Error> error_;
  std::vector<FmtArg> items_;
  std::vector<std::pair<FmtArg, FmtArg>> entries_;
  std::vector<std::pair<std::string, FmtArg>> fields_;
};

// Formats `args` by `format` with the rules above.
std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfArgs(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return SprintfArgs(format, std::span<const FmtArg>(list));
  }
}

// Sprint / Sprintln: operands in their %v form; Sprint adds a blank between
// operands when neither side is a string, Sprintln always and ends with a newline.
std::string SprintArgs(std::span<const FmtArg> args);
std::string SprintlnArgs(std::span<const FmtArg> args);
template <typename... Args>
std::string Sprint(const Args&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg()};
  return SprintArgs(std::span<const FmtArg>(list, sizeof...(Args)));
}

// The %v text of one value.
std::string ToText(const FmtArg& value);

// Builds an Error of `kind` from a format. An Error argument printed with %w becomes the
// cause; the format and arguments stay with the error.
Error ErrorfArgs(const ErrorKind& kind, std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
Error Errorf(const ErrorKind& kind, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return ErrorfArgs(kind, format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return ErrorfArgs(kind, format, std::span<const FmtArg>(list));
  }
}

// The generic-kind form of Errorf.
template <typename... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Errorf(kGenericError, format, args...);
}

// Python's repr() and str() of a value: None, True/False, 'text' with Python's quoting,
// floats in repr form (1.0, 1e-05, 1e+16), lists as [a, b], maps as {k: v} in their
// own order.
std::string PyRepr(const FmtArg& value);
std::string PyStr(const FmtArg& value);

// Quote: double quotes, escapes for quotes, backslashes, control and
// non-printable characters; invalid UTF-8 bytes as \x escapes.
std::string Quote(std::string_view text);

// FormatFloat(v, fmt, prec, bits) for fmt in "efgEG", prec -1 = shortest.
std::string FormatFloat(double v, char fmt, int prec, int bits = 64);

}  // namespace common
