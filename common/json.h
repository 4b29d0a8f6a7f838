// One JSON convention for both programs, on nlohmann-json.
//
// - Json is nlohmann's basic_json over an insertion-ordered member container with a hash
//   index (common/json_object.h): a record is written in its declared field order, and
//   looking up a member of a large object is constant time. Maps are written with sorted
//   keys: build them from std::map (never unordered_map).
// - JsonMarshal writes what stored files and peers expect, byte for byte:
//   compact, HTML-safe escaping of <, > and & (\u003c, \u003e, \u0026), U+2028/U+2029
//   escaped, invalid UTF-8 replaced by U+FFFD, integral floats without a fraction
//   ("2", not "2.0"), exponents for very small or large floats ("1e-7", "1e+21"), and an
//   error instead of text for NaN and the infinities.
// - An absent list is std::nullopt and is written as null; an empty list is [].
// - JSON_RECORD(Type, field, ...) declares the conversion of a record with its fields in
//   order. Reading is lenient, as stored files written by older versions need: a
//   missing or null member keeps the field's default; a member of the wrong type is an
//   error.
// - ParseRawJson keeps every number as its source text, for values that must survive
//   exactly (very long integers, 1e999).
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_object.h"

namespace common {

using Json = nlohmann::basic_json<json_detail::IndexedObjectMap>;

namespace json_detail {
// Reading an integer of any width from Json (record fields, list items, map values,
// get<T>()): a number the integer cannot hold is a type error, as a member of the wrong
// type is, instead of a wrapped value or a conversion with undefined behaviour (1e300
// into an int64). A float in range is cut toward zero, as before. Found by argument-
// dependent lookup, since Json's object type lives in this namespace.
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
void from_json(const Json& j, T& out) {
  using Limits = std::numeric_limits<T>;
  auto refuse = [&j]() -> void {
    throw Json::type_error::create(302, "number " + j.dump() + " does not fit an integer field", &j);
  };
  switch (j.type()) {
    case Json::value_t::number_unsigned: {
      const auto u = j.get_ref<const Json::number_unsigned_t&>();
      if (u > static_cast<std::make_unsigned_t<T>>(Limits::max())) refuse();
      out = static_cast<T>(u);
      return;
    }
    case Json::value_t::number_integer: {
      const auto i = j.get_ref<const Json::number_integer_t&>();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<std::int64_t>(Limits::min()) || i > static_cast<std::int64_t>(Limits::max())) refuse();
      } else {
        if (i < 0 || static_cast<std::uint64_t>(i) > Limits::max()) refuse();
      }
      out = static_cast<T>(i);
      return;
    }
    case Json::value_t::number_float: {
      const double cut = std::trunc(j.get_ref<const Json::number_float_t&>());
      // Limits::max() + 1 is a power of two, exact as a double; NaN fails both tests.
      if (!(cut >= static_cast<double>(Limits::min()) && cut < static_cast<double>(Limits::max()) + 1.0)) refuse();
      out = static_cast<T>(cut);
      return;
    }
    case Json::value_t::boolean:
      out = static_cast<T>(j.get_ref<const Json::boolean_t&>() ? 1 : 0);
      return;
    default:
      throw Json::type_error::create(302, std::string("type must be number, but is ") + j.type_name(), &j);
  }
}
}  // namespace json_detail

inline constexpr ErrorKind kJsonError{"json"};

// The deepest nesting of arrays and objects that the readers accept and the writers
// write. Every walker of a JSON tree (the writers, the formatter, the conversions into
// the motion host's values) recurses once per level, and some run on small stacks.
inline constexpr int kJsonMaxDepth = 512;

// Encodes as described above. Fails for NaN and infinite numbers.
Result<std::string> JsonMarshal(const Json& value, bool escape_html = true);
// The indented form: members on their own lines, each line after the first starting
// with `prefix`, nesting by `indent`.
Result<std::string> JsonMarshalIndent(const Json& value, std::string_view prefix,
                                      std::string_view indent, bool escape_html = true);
// The text of one float as JsonMarshal writes it (bits 32 or 64).
std::string JsonFloatText(double value, int bits = 64);
// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text, bool escape_html = true);

// Parses JSON text. Errors have the kind kJsonError; nesting deeper than kJsonMaxDepth
// is refused before the tree is built.
Result<Json> JsonParse(std::string_view text);
// JsonParse for callers that only need to know whether the text was valid: the tree, or
// a discarded value (is_discarded()) for invalid or too deeply nested text.
Json JsonParseOrDiscarded(std::string_view text);
// Where `text` first nests deeper than `max_depth` arrays and objects (outside strings),
// or nullopt. Cheap enough to run before any parser of outside input.
std::optional<std::size_t> JsonNestingTooDeep(std::string_view text, int max_depth = kJsonMaxDepth);

// A JSON tree whose numbers keep their source text.
struct RawJson {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a number's source text or a string's value
  std::vector<RawJson> items;
  // in source order. The empty initialiser lets clang's libFuzzer build instantiate
  // this self-referential pair with libstdc++ 12.
  std::vector<std::pair<std::string, RawJson>> members = {};

  const RawJson* Find(std::string_view key) const;
};

Result<RawJson> ParseRawJson(std::string_view text);
// Compact JSON text of a raw tree; numbers are written as their source text.
std::string RawJsonText(const RawJson& value);

namespace json_detail {
template <typename J, typename T>
void ReadMember(const J& j, const char* name, T& field) {
  auto it = j.find(name);
  if (it != j.end() && !it->is_null()) it->get_to(field);
}
}  // namespace json_detail

}  // namespace common

#define COMMON_JSON_TO_MEMBER(field) nlohmann_json_j[#field] = nlohmann_json_t.field;
#define COMMON_JSON_FROM_MEMBER(field) \
  ::common::json_detail::ReadMember(nlohmann_json_j, #field, nlohmann_json_t.field);

// Declares to_json/from_json for a record, inside its definition, for any JSON type.
#define JSON_RECORD(Type, ...)                                                            \
  template <typename BasicJsonType,                                                       \
            nlohmann::detail::enable_if_t<                                                \
                nlohmann::detail::is_basic_json<BasicJsonType>::value, int> = 0>          \
  friend void to_json(BasicJsonType& nlohmann_json_j, const Type& nlohmann_json_t) {      \
    nlohmann_json_j = BasicJsonType::object();                                            \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(COMMON_JSON_TO_MEMBER, __VA_ARGS__))         \
  }                                                                                       \
  template <typename BasicJsonType,                                                       \
            nlohmann::detail::enable_if_t<                                                \
                nlohmann::detail::is_basic_json<BasicJsonType>::value, int> = 0>          \
  friend void from_json(const BasicJsonType& nlohmann_json_j, Type& nlohmann_json_t) {    \
    NLOHMANN_JSON_EXPAND(NLOHMANN_JSON_PASTE(COMMON_JSON_FROM_MEMBER, __VA_ARGS__))       \
  }

// std::optional as null-or-value, which this nlohmann version does not provide.
namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename J>
  static void to_json(J& j, const std::optional<T>& v) {
    if (v) {
      j = *v;
    } else {
      j = nullptr;
    }
  }
  template <typename J>
  static void from_json(const J& j, std::optional<T>& v) {
    if (j.is_null()) {
      v.reset();
    } else {
      v = j.template get<T>();
    }
  }
};
}  // namespace nlohmann
