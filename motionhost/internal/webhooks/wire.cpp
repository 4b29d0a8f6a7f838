#include "motionhost/internal/webhooks/wire.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/format.h"
#include "common/json.h"

namespace zelto::webhooks {
namespace {

value::Value NumberValue(std::string_view text) {
  bool integral = true;
  for (const char c : text) integral = integral && c != '.' && c != 'e' && c != 'E';
  if (integral) {
    std::int64_t i = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
    if (ec == std::errc() && ptr == text.data() + text.size()) return value::Value(i);
  }
  const std::string c_text(text);
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(c_text.c_str(), &end);
  // Underflow reads as zero; only a value beyond the double range has no number form.
  if (end != c_text.c_str() && std::isfinite(d)) return value::Value(d);
  return value::Value(c_text);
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

// Reads a JSON document straight into values, with the rules of common::ParseRawJson
// and FromRaw above, copying each string in runs instead of character by character: a
// calculator batch is one string of a thousand lines. Anything it does not take on
// (an error, a \u escape) makes it give up, and the general reader then decides, so
// its messages and its decoding of escapes stay the only ones.

// Sixteen bytes of text, tested lane by lane (the compiler's vector types: SIMD
// instructions where the target has them, plain code where it has not).
using Lanes = unsigned char __attribute__((vector_size(16)));
using LaneMask = signed char __attribute__((vector_size(16)));

Lanes Load16(const char* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The first lane a comparison set, or 16 for none.
std::size_t FirstSetLane(LaneMask m) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t low, high;
    std::memcpy(&low, &m, 8);
    std::memcpy(&high, reinterpret_cast<const char*>(&m) + 8, 8);
    if (low != 0) return static_cast<std::size_t>(std::countr_zero(low)) / 8;
    if (high != 0) return 8 + static_cast<std::size_t>(std::countr_zero(high)) / 8;
    return 16;
  } else {
    for (std::size_t i = 0; i < 16; ++i) {
      if (m[i] != 0) return i;
    }
    return 16;
  }
}

// Whether the text has a control character (below 0x20): sixteen bytes are tested at a
// time, with no way out before the end (a frame's strings have none).
bool HasControlChar(std::string_view s) {
  std::size_t pos = 0;
  LaneMask below{};
  for (; pos + 16 <= s.size(); pos += 16) below |= Load16(s.data() + pos) < 0x20;
  if (FirstSetLane(below) != 16) return true;
  for (; pos < s.size(); ++pos) {
    if (static_cast<unsigned char>(s[pos]) < 0x20) return true;
  }
  return false;
}

class ValueReader {
 public:
  explicit ValueReader(std::string_view text) : s_(text) {}

  bool Document(value::Value& out) {
    if (!Read(out, 0)) return false;
    SkipBlanks();
    return pos_ == s_.size();
  }

 private:
  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Read(value::Value& out, int depth) {
    if (depth > common::kJsonMaxDepth) return false;
    SkipBlanks();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') return Object(out, depth);
    if (c == '[') return Array(out, depth);
    if (c == '"') {
      std::string text;
      if (!String(text)) return false;
      out = value::Value(std::move(text));
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    if (Literal("true") || Literal("false")) {
      out = value::Value(c == 't');
      return true;
    }
    if (Literal("null")) {
      out = value::Value();
      return true;
    }
    return false;
  }

  // Where a number's text has been read to (pos_), what it is: an integer of up to 18
  // digits (the usual case, line numbers) in `integer`, another number whose text
  // starts at `start`, or no number. Inline where it is used: a batch's thousand line
  // numbers each paid the call.
  enum class NumberKind { kInvalid, kInteger, kOther };
  [[gnu::always_inline]] NumberKind ScanNumber(std::int64_t& integer, std::size_t& start) {
    // The position is kept in a local while the digits are read: the member, which any
    // character read might alias, was stored and loaded again at every digit.
    const char* const s = s_.data();
    const std::size_t size = s_.size();
    std::size_t pos = pos_;
    start = pos;
    auto digits = [&] {
      const std::size_t from = pos;
      while (pos < size && s[pos] >= '0' && s[pos] <= '9') ++pos;
      return pos > from;
    };
    const bool negative = s[pos] == '-';
    if (negative) ++pos;
    const std::size_t int_start = pos;
    // The integer part is added up as it is read (wrapping harmlessly past 18 digits,
    // where it is not used).
    std::uint64_t magnitude = 0;
    if (pos < size && s[pos] == '0') {
      ++pos;
    } else {
      while (pos < size && s[pos] >= '0' && s[pos] <= '9') {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(s[pos] - '0');
        ++pos;
      }
      if (pos == int_start) return NumberKind::kInvalid;
    }
    const bool fraction_or_exponent = pos < size && (s[pos] == '.' || s[pos] == 'e' || s[pos] == 'E');
    if (!fraction_or_exponent && pos - int_start <= 18) {
      pos_ = pos;
      const auto v = static_cast<std::int64_t>(magnitude);
      integer = negative ? -v : v;
      return NumberKind::kInteger;
    }
    if (pos < size && s[pos] == '.') {
      ++pos;
      if (!digits()) return NumberKind::kInvalid;
    }
    if (pos < size && (s[pos] == 'e' || s[pos] == 'E')) {
      ++pos;
      if (pos < size && (s[pos] == '+' || s[pos] == '-')) ++pos;
      if (!digits()) return NumberKind::kInvalid;
    }
    pos_ = pos;
    return NumberKind::kOther;
  }

  bool Number(value::Value& out) {
    std::int64_t integer = 0;
    std::size_t start = 0;
    switch (ScanNumber(integer, start)) {
      case NumberKind::kInvalid: return false;
      case NumberKind::kInteger: out = value::Value(integer); return true;
      case NumberKind::kOther: out = NumberValue(s_.substr(start, pos_ - start)); return true;
    }
    return false;
  }

  bool String(std::string& out) {
    ++pos_;  // opening quote
    // The text up to the closing quote bounds the string's length.
    std::size_t close = pos_;
    for (;;) {
      close = s_.find('"', close);
      if (close == std::string_view::npos) return false;
      std::size_t backslashes = 0;
      while (close - backslashes > pos_ && s_[close - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
      ++close;
    }
    // Up to the closing quote there are only plain text, escapes and perhaps control
    // characters, which are the general reader's to refuse.
    if (HasControlChar(s_.substr(pos_, close - pos_))) return false;
    // The text is written straight into the result: runs up to each backslash and the
    // escaped characters between them. The result is never longer than the text.
    bool valid = true;
    out.resize_and_overwrite(close - pos_, [&](char* dst, std::size_t) {
      char* o = dst;
      while (pos_ < close) {
        const char* from = s_.data() + pos_;
        const std::size_t left = close - pos_;
        // A run is copied sixteen bytes a step up to the block with its backslash (a
        // script's lines are runs of 20 to 40 bytes between "\n" escapes, where a call
        // each to memchr and memcpy cost more than the copy). A block is stored whole:
        // the bytes after the run are written over next, and the result ends at most at
        // the text's end, which the block does not pass.
        std::size_t run = 0;
        bool found = false;
        for (; run + 16 <= left; run += 16) {
          const Lanes block = Load16(from + run);
          std::memcpy(o + run, &block, sizeof block);
          const std::size_t at = FirstSetLane(block == '\\');
          if (at != 16) {
            run += at;
            found = true;
            break;
          }
        }
        if (!found) {
          const auto* bs = static_cast<const char*>(std::memchr(from + run, '\\', left - run));
          const std::size_t tail = bs == nullptr ? left - run : static_cast<std::size_t>(bs - (from + run));
          std::memcpy(o + run, from + run, tail);
          run += tail;
        }
        o += run;
        pos_ += run;
        if (pos_ == close) break;
        // A backslash before the closing quote always has its escaped character.
        pos_ += 2;
        switch (s_[pos_ - 1]) {
          case '"': *o++ = '"'; break;
          case '\\': *o++ = '\\'; break;
          case '/': *o++ = '/'; break;
          case 'b': *o++ = '\b'; break;
          case 'f': *o++ = '\f'; break;
          case 'n': *o++ = '\n'; break;
          case 'r': *o++ = '\r'; break;
          case 't': *o++ = '\t'; break;
          default:  // \u and invalid escapes: the general reader's
            valid = false;
            return static_cast<std::size_t>(0);
        }
      }
      return static_cast<std::size_t>(o - dst);
    });
    if (!valid) return false;
    ++pos_;  // closing quote
    return true;
  }

  // The items of the arrays being read are gathered on one stack kept by the thread, and
  // each list is made at its closing bracket with its exact size: a batch's thousand line
  // numbers then cost one allocation instead of a growing list's copies. The stack keeps
  // the room of the longest array the thread has read.
  bool Array(value::Value& out, int depth) {
    ++pos_;
    static thread_local std::vector<value::Value> items;
    const std::size_t base = items.size();
    struct Unwind {
      std::vector<value::Value>& items;
      std::size_t base;
      ~Unwind() { items.erase(items.begin() + static_cast<std::ptrdiff_t>(base), items.end()); }
    } unwind{items, base};
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = value::Value(value::List());
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (pos_ < s_.size() && (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) &&
          depth + 1 <= common::kJsonMaxDepth) {
        // A number (a batch's line numbers) is made straight in its place on the stack.
        std::int64_t integer = 0;
        std::size_t start = 0;
        switch (ScanNumber(integer, start)) {
          case NumberKind::kInvalid: return false;
          case NumberKind::kInteger: items.emplace_back(integer); break;
          case NumberKind::kOther: items.emplace_back(NumberValue(s_.substr(start, pos_ - start))); break;
        }
      } else {
        // Anything else into its own value: a nested array grows the stack under it.
        value::Value item;
        if (!Read(item, depth + 1)) return false;
        items.push_back(std::move(item));
      }
      SkipBlanks();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == ']') {
        const auto first = items.begin() + static_cast<std::ptrdiff_t>(base);
        out = value::Value(value::List(std::make_move_iterator(first), std::make_move_iterator(items.end())));
        return true;
      }
      if (c != ',') return false;
    }
  }

  bool Object(value::Value& out, int depth) {
    ++pos_;
    value::Map map;
    SkipBlanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = value::Value(std::move(map));
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!String(key)) return false;
      SkipBlanks();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      value::Value item;
      if (!Read(item, depth + 1)) return false;
      map.Set(std::move(key), std::move(item));
      SkipBlanks();
      if (pos_ >= s_.size()) return false;
      const char c = s_[pos_++];
      if (c == '}') {
        out = value::Value(std::move(map));
        return true;
      }
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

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
  value::Value direct;
  if (ValueReader(text).Document(direct)) return direct;
  return DecodeJsonGeneral(text);
}

common::Result<value::Value> DecodeJsonGeneral(std::string_view text) {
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
