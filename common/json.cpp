/*
 * Writes and reads JSON in two forms. For Json trees, JsonMarshal and JsonMarshalIndent run an
 * Encoder that appends to one string, and JsonParse checks the nesting depth before it hands the
 * text to the library parser. For RawJson, RawReader walks the text by recursive descent, its
 * methods sharing one position, and AppendRaw writes the tree back with number texts unchanged.
 * Both writers quote through AppendJsonString, and the encoder, the reader and JsonParse report
 * failures as kJsonError results.
 */
#include "common/json.h"

#include <cmath>
#include <cstdint>


#include "common/format.h"
#include "common/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Used for one value: out grows as Encode recurses and holds partial text after a failure, which
// the callers drop. prefix and indent are views, so their text must outlive the encoder.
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
    // The root is depth 0 and children are one deeper. This bounds the recursion for trees built
    // in code, which no parser has checked.
    if (depth > kJsonMaxDepth) {
      return Fail(kJsonError, Sprintf("json: unsupported value: nested deeper than %d levels", kJsonMaxDepth));
    }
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
        // JSON has no spelling for NaN or infinity.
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
        // An empty array stays [] on one line; otherwise the closing bracket goes on its own line
        // at the depth of the array itself, one less than its items.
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

// A strict reader for RawJson. Both JSON libraries at hand refuse a number that
// overflows a double (1e999) even when asked for number texts, so this small
// recursive-descent reader keeps every number's text itself.
class RawReader {
 public:
  explicit RawReader(std::string_view text) : s_(text) {}

  Result<RawJson> Document() {
    RawJson v;
    RETURN_IF_ERROR(Value(v, 0));
    SkipBlanks();
    if (pos_ != s_.size()) return Error("extra data after the value");
    return v;
  }

 private:
  static constexpr int kMaxDepth = kJsonMaxDepth;

  // Shares its name with the type common::Error, which is why the return type is qualified. The
  // offset is wherever pos_ stands, which can be just past the byte that failed.
  std::unexpected<common::Error> Error(std::string_view what) const {
    return Fail(kJsonError, Sprintf("invalid JSON at offset %d: %s", static_cast<long>(pos_), what));
  }
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word like tru just fails to match.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status Value(RawJson& v, int depth) {
    if (depth > kMaxDepth) return Error("nesting too deep");
    SkipBlanks();
    if (pos_ >= s_.size()) return Error("unexpected end of input");
    const char c = s_[pos_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v.type = RawJson::Type::kString;
      return String(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(v);
    if (Literal("true") || Literal("false")) {
      v.type = RawJson::Type::kBool;
      v.boolean = c == 't';
      return Ok();
    }
    // v keeps the state it was constructed with, so callers must pass a fresh RawJson, as
    // Document, Array and Object do.
    if (Literal("null")) return Ok();
    return Error("unexpected character");
  }

  Status Number(RawJson& v) {
    const std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (s_[pos_] == '-') ++pos_;
    // A leading 0 ends the integer part, so 01 is read as 0 and the caller then rejects the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return Error("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Error("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return Error("invalid number");
    }
    v.type = RawJson::Type::kNumber;
    v.text.assign(s_.substr(start, pos_ - start));
    return Ok();
  }

  Result<std::uint32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return Error("invalid escape");
    std::uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[pos_++];
      r <<= 4;
      if (h >= '0' && h <= '9') r |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') r |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') r |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return Error("invalid escape");
    }
    return r;
  }

  Status String(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (pos_ >= s_.size()) return Error("unterminated string");
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return Ok();
      if (c < 0x20) return Error("control character in string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return Error("unterminated string");
      switch (s_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t r = TRY(Hex4());
          if (r >= 0xD800 && r <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t lo = TRY(Hex4());
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              r = 0xFFFD;
            }
          } else if (r >= 0xD800 && r <= 0xDFFF) {
            r = 0xFFFD;
          }
          AppendRune(out, r);
          break;
        }
        default:
          return Error("invalid escape");
      }
    }
  }

  Status Array(RawJson& v, int depth) {
    v.type = RawJson::Type::kArray;
    ++pos_;
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      RawJson item;
      // A comma leads back here and demands a value, so [1,] fails on the bracket.
      RETURN_IF_ERROR(Value(item, depth + 1));
      v.items.push_back(std::move(item));
      SkipBlanks();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      if (s_[pos_] == ']') {
        ++pos_;
        return Ok();
      }
      if (s_[pos_++] != ',') return Error("expected ',' or ']'");
    }
  }

  Status Object(RawJson& v, int depth) {
    v.type = RawJson::Type::kObject;
    ++pos_;
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      SkipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Error("expected a member name");
      std::string key;
      RETURN_IF_ERROR(String(key));
      SkipBlanks();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return Error("expected ':'");
      RawJson item;
      RETURN_IF_ERROR(Value(item, depth + 1));
      // Duplicate names are kept in source order; Find returns the first.
      v.members.emplace_back(std::move(key), std::move(item));
      SkipBlanks();
      if (pos_ >= s_.size()) return Error("unexpected end of input");
      if (s_[pos_] == '}') {
        ++pos_;
        return Ok();
      }
      if (s_[pos_++] != ',') return Error("expected ',' or '}'");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Strings were decoded on reading, so they are escaped anew and may differ from the source: \/
// comes back as a plain slash.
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
    const Rune rune = DecodeRune(s.substr(i));
    // Bytes that don't decode are replaced by an escape and not copied, so they can't make the
    // output invalid UTF-8.
    if (IsRuneError(rune)) {
      out += "\\ufffd";
    } else if (rune.r == 0x2028 || rune.r == 0x2029) {
      // JSON allows these two line separators in strings, but older JavaScript ends a line at
      // them, so they are escaped whatever escape_html says.
      out += rune.r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, rune.width));
    }
    i += rune.width;
  }
  out += '"';
}

// Zero and magnitudes from 1e-6 up to, but not including, 1e21 are written as plain decimals, the
// rest with an exponent. With 32 bits the limits are compared as float, the width at which the
// digits are chosen.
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
    // "1e-07" becomes "1e-7": stored files and peers carry exponents without a leading zero.
    const std::size_t n = text.size();
    // For 1e-07, n is 5, so text[1] is the e and text[3] the 0; the 7 moves into its place and the
    // last character goes. 1e-10 and 1e+21 don't match and stay as they are.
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
  // out is a member, so without the explicit move it would be copied.
  return std::move(enc.out);
}

Result<std::string> JsonMarshalIndent(const Json& value, std::string_view prefix,
                                      std::string_view indent, bool escape_html) {
  Encoder enc{escape_html, prefix, indent, true, {}};
  RETURN_IF_ERROR(enc.Encode(value, 0));
  return std::move(enc.out);
}

// Returns the offset of the bracket that goes past max_depth: for [[[ and a limit of 2 that is 2.
// It counts without recursion and doesn't check that [ is closed by ], which is left to the
// parser.
std::optional<std::size_t> JsonNestingTooDeep(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skip the escaped character, so that an escaped quote doesn't end the string and expose
        // brackets inside it to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return i;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return std::nullopt;
}

Result<Json> JsonParse(std::string_view text) {
  if (const auto at = JsonNestingTooDeep(text)) {
    return Fail(kJsonError, Sprintf("invalid JSON at offset %d: nesting too deep", static_cast<long>(*at)));
  }
  // The library reports bad text by throwing; here that becomes a result like the depth failure
  // above.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(kJsonError, e.what());
  }
}

// Both kinds of failure give a discarded value, so callers must test for it before use; Encode
// would write it as null.
Json JsonParseOrDiscarded(std::string_view text) {
  if (JsonNestingTooDeep(text)) return Json(Json::value_t::discarded);
  return Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

// The pointer leads into members and holds only while this object lives and members isn't changed.
// Null means no such name, unlike a member whose value is JSON null.
const RawJson* RawJson::Find(std::string_view key) const {
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The reader copies what it keeps, so text has to live only until the call returns.
Result<RawJson> ParseRawJson(std::string_view text) { return RawReader(text).Document(); }

std::string RawJsonText(const RawJson& value) {
  std::string out;
  AppendRaw(out, value);
  return out;
}

}  // namespace common
