// Values of message parameters and dictionary constants, and the text renderings that
// logs, queue dumps and output messages use.
//
// A decoded parameter keeps the width and sign of its wire type (a "%hu" parameter is
// a std::uint16_t, "%c" a std::uint8_t); string parameters decode to byte strings.
// Values handed to the encoders may be any integer, a text, bytes or a list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/format.h"

namespace zelto::msgproto {

using Bytes = std::vector<std::uint8_t>;

// A JSON number kept as its source text (dictionary values inside lists and objects,
// and numbers that fit neither a signed 64-bit integer nor a double).
struct NumberText {
  std::string text;
  bool operator==(const NumberText&) const = default;
};

struct Value;
using ValueList = std::vector<Value>;
using ValueObject = std::vector<std::pair<std::string, Value>>;  // members in order

struct Value {
  using Storage = std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                               std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, double, std::string,
                               Bytes, NumberText, ValueList, ValueObject>;
  Storage v;

  Value() = default;
  template <typename T, typename = std::enable_if_t<std::is_constructible_v<Storage, T&&> &&
                                                    !std::is_same_v<std::decay_t<T>, Value> &&
                                                    !std::is_same_v<std::decay_t<T>, const char*>>>
  Value(T&& x) : v(std::forward<T>(x)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(int x) : v(static_cast<std::int32_t>(x)) {}
  Value(long x) : v(static_cast<std::int64_t>(x)) {}
  Value(long long x) : v(static_cast<std::int64_t>(x)) {}
  Value(unsigned long x) : v(static_cast<std::uint64_t>(x)) {}
  Value(unsigned long long x) : v(static_cast<std::uint64_t>(x)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  bool IsInteger() const { return v.index() >= 2 && v.index() <= 9; }
  bool IsText() const { return std::holds_alternative<std::string>(v); }
  bool IsBytes() const { return std::holds_alternative<Bytes>(v); }
  const std::string& Text() const { return std::get<std::string>(v); }
  const Bytes& ByteList() const { return std::get<Bytes>(v); }

  bool operator==(const Value&) const = default;
};

// Parameter name to value; decoded messages also carry "#name" and friends.
using Params = std::map<std::string, Value>;

// The name of the value's type as the design's error texts print it with "%T"
// ("int32", "string", "[]uint8", "json.Number", "[]interface {}", ...).
std::string TypeName(const Value& v);

// For "%v" and "%T" in error texts.
common::FmtArg ToFmtArg(const Value& v);

// Integer of any width as signed 64 bits; false for non-integers and for unsigned
// values above the signed range (`overflow` is then set).
bool IntegerValue(const Value& v, std::int64_t* out, bool* overflow = nullptr);

// An integer parameter of a parsed message whatever its wire width; 0 when it is missing
// or not an integer.
std::int64_t ParamInt(const Params& params, const std::string& name);

// Renderings of values for texts that users and logs see.
std::string RenderPlain(const Value& v);    // None, True/False, digits, floats, b'..', text
std::string RenderFloat(double v);          // shortest round-trip digits, exponent below -4 or from 6
std::string RenderQuoted(const Value& v);   // texts in quotes
std::string RenderBytes(std::string_view bytes);
std::string RenderString(std::string_view text);
std::string RenderDynamic(const Value& v);  // how string parameters render

// Copies `format`, putting the texts in place of "%s" in turn (nothing once they are
// used up); "%%" becomes "%", and a "%" before anything else stays a "%".
std::string FormatPercent(std::string_view format, const std::vector<std::string>& texts);

}  // namespace zelto::msgproto
