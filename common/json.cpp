#include "common/json.h"

#include <cmath>
#include <cstdint>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "common/format.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 for an invalid one.
std::size_t Utf8Length(std::string_view s, std::size_t i, std::uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *rune = ((b0 & 0x1Fu) << 6) | byte(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    std::uint32_t r = ((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    *rune = r;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    std::uint32_t r = ((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    *rune = r;
    return 4;
  }
  return 0;
}

struct Encoder {
  bool escape_html;
  std::string_view prefix;
  std::string_view indent;
  bool pretty;
  std::string out;

  void Newline(int depth) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < depth; ++i) out += indent;
  }

  Status Encode(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        return Ok();
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return Ok();
      case Json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        return Ok();
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        return Ok();
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (!std::isfinite(d)) {
          return Fail(kJsonError, "json: unsupported value: " + FormatFloat(d, 'g', -1));
        }
        out += JsonFloatText(d);
        return Ok();
      }
      case Json::value_t::string:
        AppendJsonString(out, v.get_ref<const std::string&>(), escape_html);
        return Ok();
      case Json::value_t::binary:
        return Fail(kJsonError, "json: unsupported type: binary");
      case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ',';
          first = false;
          if (pretty) Newline(depth + 1);
          RETURN_IF_ERROR(Encode(item, depth + 1));
        }
        if (pretty && !v.empty()) Newline(depth);
        out += ']';
        return Ok();
      }
      case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
          if (!first) out += ',';
          first = false;
          if (pretty) Newline(depth + 1);
          AppendJsonString(out, key, escape_html);
          out += pretty ? ": " : ":";
          RETURN_IF_ERROR(Encode(item, depth + 1));
        }
        if (pretty && !v.empty()) Newline(depth);
        out += '}';
        return Ok();
      }
    }
    return Ok();
  }
};

// Builds a RawJson tree from rapidjson's SAX events, numbers kept as text.
struct RawBuilder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RawBuilder> {
  std::vector<RawJson> stack;
  std::vector<std::string> keys;
  std::optional<RawJson> root;

  bool Add(RawJson v) {
    if (stack.empty()) {
      root = std::move(v);
      return true;
    }
    RawJson& top = stack.back();
    if (top.type == RawJson::Type::kArray) {
      top.items.push_back(std::move(v));
    } else {
      top.members.emplace_back(std::move(keys.back()), std::move(v));
      keys.pop_back();
    }
    return true;
  }
  bool Null() { return Add(RawJson{}); }
  bool Bool(bool b) {
    RawJson v;
    v.type = RawJson::Type::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    RawJson v;
    v.type = RawJson::Type::kNumber;
    v.text.assign(str, len);
    return Add(std::move(v));
  }
  bool String(const char* str, rapidjson::SizeType len, bool) {
    RawJson v;
    v.type = RawJson::Type::kString;
    v.text.assign(str, len);
    return Add(std::move(v));
  }
  bool StartObject() {
    RawJson v;
    v.type = RawJson::Type::kObject;
    stack.push_back(std::move(v));
    return true;
  }
  bool Key(const char* str, rapidjson::SizeType len, bool) {
    keys.emplace_back(str, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool StartArray() {
    RawJson v;
    v.type = RawJson::Type::kArray;
    stack.push_back(std::move(v));
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return End(); }
  bool End() {
    RawJson v = std::move(stack.back());
    stack.pop_back();
    return Add(std::move(v));
  }
};

void AppendRaw(std::string& out, const RawJson& v) {
  switch (v.type) {
    case RawJson::Type::kNull:
      out += "null";
      break;
    case RawJson::Type::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case RawJson::Type::kNumber:
      out += v.text;
      break;
    case RawJson::Type::kString:
      AppendJsonString(out, v.text);
      break;
    case RawJson::Type::kArray: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        AppendRaw(out, v.items[i]);
      }
      out += ']';
      break;
    }
    case RawJson::Type::kObject: {
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        AppendJsonString(out, v.members[i].first);
        out += ':';
        AppendRaw(out, v.members[i].second);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && (!escape_html || (c != '<' && c != '>' && c != '&'))) {
        out += static_cast<char>(c);
      } else {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          case '\b': out += "\\b"; break;
          case '\f': out += "\\f"; break;
          default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
      }
      ++i;
      continue;
    }
    std::uint32_t rune = 0;
    std::size_t n = Utf8Length(s, i, &rune);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JsonFloatText(double value, int bits) {
  const double abs = std::fabs(value);
  char fmt = 'f';
  if (abs != 0) {
    if ((bits == 64 && (abs < 1e-6 || abs >= 1e21)) ||
        (bits == 32 && (static_cast<float>(abs) < 1e-6f || static_cast<float>(abs) >= 1e21f))) {
      fmt = 'e';
    }
  }
  std::string text = FormatFloat(value, fmt, -1, bits);
  if (fmt == 'e') {
    // "1e-07" becomes "1e-7", as the original encoder writes it.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text[n - 2] = text[n - 1];
      text.pop_back();
    }
  }
  return text;
}

Result<std::string> JsonMarshal(const Json& value, bool escape_html) {
  Encoder enc{escape_html, {}, {}, false, {}};
  RETURN_IF_ERROR(enc.Encode(value, 0));
  return std::move(enc.out);
}

Result<std::string> JsonMarshalIndent(const Json& value, std::string_view prefix,
                                      std::string_view indent, bool escape_html) {
  Encoder enc{escape_html, prefix, indent, true, {}};
  RETURN_IF_ERROR(enc.Encode(value, 0));
  return std::move(enc.out);
}

Result<Json> JsonParse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(kJsonError, e.what());
  }
}

const RawJson* RawJson::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<RawJson> ParseRawJson(std::string_view text) {
  RawBuilder builder;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::ParseResult ok =
      reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag>(ms, builder);
  if (!ok) {
    return Fail(kJsonError, Sprintf("invalid JSON at offset %d: %s", static_cast<long>(ok.Offset()),
                                    rapidjson::GetParseError_En(ok.Code())));
  }
  // Only blanks may follow the value.
  for (std::size_t i = ms.Tell(); i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Fail(kJsonError, Sprintf("invalid JSON at offset %d: extra data after the value",
                                      static_cast<long>(i)));
    }
  }
  return std::move(*builder.root);
}

std::string RawJsonText(const RawJson& value) {
  std::string out;
  AppendRaw(out, value);
  return out;
}

}  // namespace common
