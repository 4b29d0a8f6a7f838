#include "motionhost/internal/configfile/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/format.h"
#include "common/utf8.h"

namespace zelto::configfile {
namespace {

// Simple case mapping for the scripts that option names could plausibly use.
char32_t LowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

bool IsSpaceByte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == ' ' || b == 0x85 || b == 0xA0;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpaceByte(s.front())) s.remove_prefix(1);
  return TrimRightSpace(s);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty() && IsSpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const common::Rune d = common::DecodeRune(s.substr(i));
    if (common::IsRuneError(d)) {
      out += s[i];
      ++i;
      continue;
    }
    if (d.width == 1) {
      out += static_cast<char>(LowerRune(d.r));
    } else {
      common::AppendRune(out, LowerRune(d.r));
    }
    i += d.width;
  }
  return out;
}

std::string QuoteText(std::string_view text) {
  char quote = (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    const common::Rune d = common::DecodeRune(text.substr(i));
    const char32_t c = d.r;
    i += d.width;
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else {
      common::AppendRune(out, c);
    }
  }
  out += quote;
  return out;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  double mag = std::fabs(v);
  if (mag < 1e-4 || mag >= 1e16) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string ValueString(const value::Value& v) {
  using T = value::Value::Type;
  switch (v.type()) {
    case T::kNull: return "None";
    case T::kBool: return v.AsBool() ? "True" : "False";
    case T::kInt: return std::to_string(v.AsInt());
    case T::kDouble: return FloatText(v.AsDouble());
    case T::kText: return v.AsText();
    case T::kError: return v.AsError().Message();
    default: return common::Sprintf("%v", v);
  }
}

}  // namespace zelto::configfile
