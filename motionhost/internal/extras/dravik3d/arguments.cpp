/*
 * Renders error arguments in three forms: a value fit for JSON, a plain text and a literal text
 * with quotes. The work is done once, on FmtArg; the overloads for value::Value first convert with
 * ArgumentOf and then take the same path. jsonArgument walks containers through jsonReflectedSlice
 * and jsonReflectedMap and falls back to argumentText for what has no JSON form. argumentText and
 * literalText call each other: the first passes containers on, the second passes back everything
 * that is neither a text nor a container, so a type must never be handed over by both.
 */
#include "motionhost/internal/extras/dravik3d/arguments.h"

#include "motionhost/internal/configfile/text.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/extras/dravik3d/dravik3d.h"

namespace zelto::extras::dravik3d {
namespace {

using common::FmtArg;
using Type = common::FmtArg::Type;

// JSON has no infinity or not-a-number, so those travel as the texts "inf", "-inf" and "nan".
value::Value FloatValue(double v) {
  if (std::isfinite(v)) return value::Value(v);
  return value::Value(floatText(v));
}

value::Value UnsignedValue(std::uint64_t u) {
  // The dynamic value has no unsigned integers; a value beyond the signed range keeps
  // its exact digits as text rather than wrapping to a negative number.
  if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // 42 stays a number, and so does 9223372036854775807; one more than that is beyond the signed
    // range and becomes the text "9223372036854775808".
    return value::Value(static_cast<std::int64_t>(u));
  }
  return value::Value(std::to_string(u));
}

// Written with a capital letter, as in the host's own messages, not as JSON's true and false.
std::string BoolText(bool b) { return b ? "True" : "False"; }

// A byte string is a list of small integers.
std::vector<FmtArg> ByteItems(const FmtArg& v) {
  std::vector<FmtArg> items;
  items.reserve(v.text().size());
  // Reading through unsigned char keeps bytes from 128 up positive: the byte 0xFF becomes 255,
  // where a signed char would give -1.
  for (unsigned char c : v.text()) items.emplace_back(static_cast<std::uint8_t>(c));
  return items;
}

// Items are rendered with literalText and not argumentText, so a text inside a list keeps its
// quotes and ['1'] can be told from [1]. An empty list gives [].
std::string JoinLiterals(const std::vector<FmtArg>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += literalText(items[i]);
  }
  out += "]";
  return out;
}

std::string DemangledName(const std::type_info* type) {
  // A reference that carries no type information gets the general word.
  if (type == nullptr) return "object";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it has to be released with free and not
  // with delete.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                               std::free);
  // When demangling fails, the raw name of the type is used, so the text is never built from a
  // null pointer.
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace

std::string floatText(double v) {
  // The non-finite values must leave before the ".0" rule below: "inf" and "nan" hold no point and
  // no exponent and would end up as "inf.0" and "nan.0".
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Precision -1 asks for the fewest digits that read back as the same 64-bit double, so 0.5 is
  // "0.5" and 0.1 + 0.2 is "0.30000000000000004".
  std::string text = common::FormatFloat(v, 'g', -1, 64);
  // Keeps a float distinguishable from an integer: 3 prints as "3" and becomes "3.0". "1e+06"
  // already shows that it is a float by its exponent and is left alone.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string quotedText(std::string_view text) {
  // The same literal form as the configuration's quoted values.
  return configfile::QuoteText(text);
}

std::string argumentText(const FmtArg& v) {
  // The switch has no default, so a compiler that checks enumerations can point at a type added
  // later without a case here.
  switch (v.type()) {
    case Type::kNil: return "None";
    case Type::kBool: return BoolText(v.boolean());
    case Type::kInt: return std::to_string(v.int_value());
    case Type::kUint: return std::to_string(v.uint_value());
    case Type::kFloat: return floatText(v.float_value());
    case Type::kString: return v.text();
    // An error argument may hold no error; it then reads "None".
    case Type::kError: return v.error() != nullptr ? v.error()->Message() : std::string("None");
    case Type::kStringer: return v.text();
    case Type::kBytes:
    case Type::kList:
    // Texts inside a container are quoted even in the plain form, so a list holding 1 and a reads
    // [1, 'a'].
    case Type::kMap: return literalText(v);
    // The format %+v writes the field names too, as in {X:1 Y:2.5}.
    case Type::kRecord: return common::Sprintf("%+v", v);
  }
  return common::ToText(v);
}

std::string literalText(const FmtArg& v) {
  switch (v.type()) {
    case Type::kString: return quotedText(v.text());
    case Type::kBytes: return JoinLiterals(ByteItems(v));
    case Type::kList: return JoinLiterals(v.items());
    case Type::kMap: {
      std::string out = "{";
      bool first = true;
      // Entries are written in the order in which the map holds them; nothing is sorted.
      for (const auto& [key, item] : v.entries()) {
        if (!first) out += ", ";
        first = false;
        out += literalText(key);
        out += ": ";
        out += literalText(item);
      }
      out += "}";
      return out;
    }
    // Numbers, None, booleans, errors, stringers and records read the same in both forms. In
    // particular an error's message is not quoted here.
    default: return argumentText(v);
  }
}

value::Value jsonReflectedSlice(const FmtArg& list) {
  value::List out;
  // A byte string keeps its content in text() and not in items(), so it needs a branch of its own.
  // Both branches give a list.
  if (list.type() == Type::kBytes) {
    out.reserve(list.text().size());
    for (unsigned char c : list.text()) out.emplace_back(static_cast<std::int64_t>(c));
  } else {
    out.reserve(list.items().size());
    // Each member goes through jsonArgument again, so an infinity deep inside a nested list is
    // turned into text as well.
    for (const auto& item : list.items()) out.push_back(jsonArgument(item));
  }
  return value::Value(std::move(out));
}

value::Value jsonReflectedMap(const FmtArg& map) {
  // Keys that print alike collapse into one entry holding the value met last.
  value::Map out;
  // JSON keys must be texts, so the key 1 becomes "1" and true becomes "True". With {1: 'a', '1':
  // 'b'} both keys print as "1" and the result is {"1": "b"}.
  for (const auto& [key, item] : map.entries()) out.Set(argumentText(key), jsonArgument(item));
  return value::Value(std::move(out));
}

value::Value jsonArgument(const FmtArg& v) {
  switch (v.type()) {
    case Type::kNil: return value::Value();
    case Type::kBool: return value::Value(v.boolean());
    case Type::kInt: return value::Value(static_cast<std::int64_t>(v.int_value()));
    case Type::kUint: return UnsignedValue(v.uint_value());
    case Type::kFloat: return FloatValue(v.float_value());
    case Type::kString: return value::Value(v.text());
    // An absent error becomes null here, whereas argumentText writes the word None.
    case Type::kError: return v.error() != nullptr ? value::Value(v.error()->Message()) : value::Value();
    case Type::kBytes:
    case Type::kList: return jsonReflectedSlice(v);
    case Type::kMap: return jsonReflectedMap(v);
    case Type::kRecord:
    // A record is sent as one text, not as a map of its fields.
    case Type::kStringer: return value::Value(argumentText(v));
  }
  return value::Value(argumentText(v));
}

FmtArg ArgumentOf(const value::Value& v) {
  using VT = value::Value::Type;
  switch (v.type()) {
    case VT::kNull: return FmtArg();
    case VT::kBool: return FmtArg(v.AsBool());
    // The cast picks one integer constructor of FmtArg whatever type AsInt returns.
    case VT::kInt: return FmtArg(static_cast<long long>(v.AsInt()));
    case VT::kDouble: return FmtArg(v.AsDouble());
    case VT::kText: return FmtArg(v.AsText());
    case VT::kBytes: return FmtArg::Bytes(v.AsBytes().data);
    case VT::kError: return FmtArg(v.AsError());
    case VT::kList: {
      std::vector<FmtArg> items;
      items.reserve(v.AsList().size());
      // Members are converted recursively. Values own their containers and cannot hold themselves,
      // so this ends.
      for (const auto& item : v.AsList()) items.push_back(ArgumentOf(item));
      return FmtArg::List(std::move(items));
    }
    case VT::kMap: {
      std::vector<std::pair<FmtArg, FmtArg>> entries;
      entries.reserve(v.AsMap().size());
      for (const auto& [key, item] : v.AsMap()) entries.emplace_back(FmtArg(key), ArgumentOf(item));
      return FmtArg::Map(std::move(entries));
    }
    case VT::kObject: {
      const value::ObjectRef& ref = v.AsObjectRef();
      // An object reference without an object is treated like null, which also keeps the type
      // lookup below off an empty reference.
      if (ref.ptr == nullptr) return FmtArg();
      // ErrorMessage is the one object type whose content is shown. It has to be tried before the
      // general form, which would reduce it to its type name.
      if (auto msg = v.AsObject<ErrorMessage>()) return FmtArg::Stringer("ErrorMessage", msg->String());
      return FmtArg::Stringer("object", "<object " + DemangledName(ref.type) + ">");
    }
  }
  return FmtArg();
}

// The three overloads for value::Value convert the whole tree first. The call inside picks the
// FmtArg overload, so it does not call itself.
value::Value jsonArgument(const value::Value& v) { return jsonArgument(ArgumentOf(v)); }
std::string argumentText(const value::Value& v) { return argumentText(ArgumentOf(v)); }
std::string literalText(const value::Value& v) { return literalText(ArgumentOf(v)); }

}  // namespace zelto::extras::dravik3d
