#include "motionhost/internal/webhooks/wire.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/format.h"
#include "common/json.h"

namespace zelto::webhooks {
namespace {

value::Value NumberValue(const std::string& text) {
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && ptr == text.data() + text.size()) return value::Value(i);
  }
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // Underflow reads as zero; only a value beyond the double range has no number form.
  if (end != text.c_str() && std::isfinite(d)) return value::Value(d);
  return value::Value(text);
}

value::Value FromRaw(const common::RawJson& raw) {
  using T = common::RawJson::Type;
  switch (raw.type) {
    case T::kNull:
      return value::Value();
    case T::kBool:
      return value::Value(raw.boolean);
    case T::kNumber:
      return NumberValue(raw.text);
    case T::kString:
      return value::Value(raw.text);
    case T::kArray: {
      value::List list;
      list.reserve(raw.items.size());
      for (const auto& item : raw.items) list.push_back(FromRaw(item));
      return value::Value(std::move(list));
    }
    case T::kObject: {
      value::Map map;
      for (const auto& [k, v] : raw.members) map.Set(k, FromRaw(v));
      return value::Value(std::move(map));
    }
  }
  return value::Value();
}

common::Status Encode(const value::Value& v, std::string& out) {
  using T = value::Value::Type;
  // A coordinate in a status map goes out as its list of numbers.
  if (v.IsObject() && v.AsObjectRef().plain != nullptr) return Encode(v.Plain(), out);
  switch (v.type()) {
    case T::kNull:
      out += "null";
      break;
    case T::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case T::kInt:
      out += std::to_string(v.AsInt());
      break;
    case T::kDouble: {
      double d = v.AsDouble();
      if (!std::isfinite(d)) {
        return common::Fail(common::Errorf(kJsonEncodeError, "json: unsupported value: %s",
                                           common::FormatFloat(d, 'g', -1)));
      }
      out += common::JsonFloatText(d);
      break;
    }
    case T::kText:
      common::AppendJsonString(out, v.AsText(), false);
      break;
    case T::kBytes:
      common::AppendJsonString(out, v.AsBytes().data, false);
      break;
    case T::kError:
      common::AppendJsonString(out, v.AsError().Message(), false);
      break;
    case T::kObject:
      common::AppendJsonString(out, value::TypeName(v), false);
      break;
    case T::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        RETURN_IF_ERROR(Encode(item, out));
      }
      out += ']';
      break;
    }
    case T::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        common::AppendJsonString(out, k, false);
        out += ':';
        RETURN_IF_ERROR(Encode(item, out));
      }
      out += '}';
      break;
    }
  }
  return common::Ok();
}

std::string QuoteText(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

common::Result<value::Value> DecodeJson(std::string_view text) {
  auto raw = common::ParseRawJson(text);
  if (!raw) return common::Fail(common::Error(kJsonDecodeError, raw.error().Message()));
  return FromRaw(*raw);
}

common::Result<std::string> EncodeJson(const value::Value& v) {
  std::string out;
  RETURN_IF_ERROR(Encode(v, out));
  return out;
}

std::string PlainText(const value::Value& v) {
  if (v.IsObject() && v.AsObjectRef().plain != nullptr) return PlainText(v.Plain());
  using T = value::Value::Type;
  switch (v.type()) {
    case T::kNull:
      return "None";
    case T::kBool:
      return v.AsBool() ? "True" : "False";
    case T::kInt:
      return std::to_string(v.AsInt());
    case T::kDouble:
      return common::FormatFloat(v.AsDouble(), 'g', -1);
    case T::kText:
      return v.AsText();
    case T::kBytes:
      return v.AsBytes().data;
    case T::kError:
      return v.AsError().Message();
    case T::kList:
    case T::kMap:
      return QuotedText(v);
    case T::kObject:
      return "<" + std::string(value::TypeName(v)) + ">";
  }
  return "";
}

std::string QuotedText(const value::Value& v) {
  if (v.IsObject() && v.AsObjectRef().plain != nullptr) return QuotedText(v.Plain());
  if (v.IsText()) return QuoteText(v.AsText());
  if (v.IsList()) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : v.AsList()) {
      if (!first) out += ", ";
      first = false;
      out += QuotedText(item);
    }
    return out + "]";
  }
  if (v.IsMap()) {
    std::vector<const value::Map::Entry*> entries;
    for (const auto& e : v.AsMap()) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    bool first = true;
    for (const auto* e : entries) {
      if (!first) out += ", ";
      first = false;
      out += QuoteText(e->first) + ": " + QuotedText(e->second);
    }
    return out + "}";
  }
  return PlainText(v);
}

}  // namespace zelto::webhooks
