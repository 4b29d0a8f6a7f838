#include "motionhost/internal/msgproto/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelto::msgproto {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Byte-string and text renderings share their choice of quote character.
char QuoteChar(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos;
  const bool dbl = s.find('"') != std::string_view::npos;
  return single && !dbl ? '"' : '\'';
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
int Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int n;
  unsigned min;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + static_cast<size_t>(n) > s.size()) return 0;
  unsigned cp = c & (0x7f >> n);
  for (int k = 1; k < n; k++) {
    const auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string TypeName(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](bool) -> std::string { return "bool"; },
                        [](std::int8_t) -> std::string { return "int8"; },
                        [](std::int16_t) -> std::string { return "int16"; },
                        [](std::int32_t) -> std::string { return "int32"; },
                        [](std::int64_t) -> std::string { return "int64"; },
                        [](std::uint8_t) -> std::string { return "uint8"; },
                        [](std::uint16_t) -> std::string { return "uint16"; },
                        [](std::uint32_t) -> std::string { return "uint32"; },
                        [](std::uint64_t) -> std::string { return "uint64"; },
                        [](double) -> std::string { return "float64"; },
                        [](const std::string&) -> std::string { return "string"; },
                        [](const Bytes&) -> std::string { return "[]uint8"; },
                        [](const NumberText&) -> std::string { return "json.Number"; },
                        [](const ValueList&) -> std::string { return "[]interface {}"; },
                        [](const ValueObject&) -> std::string { return "map[string]interface {}"; },
                    },
                    v.v);
}

common::FmtArg ToFmtArg(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) { return common::FmtArg(); },
                        [](bool b) { return common::FmtArg(b); },
                        [](std::int8_t x) { return common::FmtArg(static_cast<signed char>(x)); },
                        [](std::int16_t x) { return common::FmtArg(static_cast<short>(x)); },
                        [](std::int32_t x) { return common::FmtArg(static_cast<int>(x)).Named("int32"); },
                        [](std::int64_t x) { return common::FmtArg(static_cast<long long>(x)); },
                        [](std::uint8_t x) { return common::FmtArg(static_cast<unsigned char>(x)); },
                        [](std::uint16_t x) { return common::FmtArg(static_cast<unsigned short>(x)); },
                        [](std::uint32_t x) { return common::FmtArg(static_cast<unsigned>(x)); },
                        [](std::uint64_t x) { return common::FmtArg(static_cast<unsigned long long>(x)); },
                        [](double x) { return common::FmtArg(x); },
                        [](const std::string& s) { return common::FmtArg(s); },
                        [](const Bytes& b) { return common::FmtArg(b); },
                        [](const NumberText& n) { return common::FmtArg(n.text).Named("json.Number"); },
                        [](const ValueList& l) {
                          std::vector<common::FmtArg> items;
                          for (const Value& x : l) items.push_back(ToFmtArg(x));
                          return common::FmtArg::List(std::move(items));
                        },
                        [](const ValueObject& o) {
                          std::vector<std::pair<common::FmtArg, common::FmtArg>> entries;
                          for (const auto& [k, x] : o) entries.emplace_back(common::FmtArg(k), ToFmtArg(x));
                          return common::FmtArg::Map(std::move(entries));
                        },
                    },
                    v.v);
}

std::int64_t ParamInt(const Params& params, const std::string& name) {
  auto it = params.find(name);
  std::int64_t out = 0;
  if (it == params.end() || !IntegerValue(it->second, &out)) return 0;
  return out;
}

bool IntegerValue(const Value& v, std::int64_t* out, bool* overflow) {
  if (overflow != nullptr) *overflow = false;
  return std::visit(Overloaded{
                        [&](std::int8_t x) { return *out = x, true; },
                        [&](std::int16_t x) { return *out = x, true; },
                        [&](std::int32_t x) { return *out = x, true; },
                        [&](std::int64_t x) { return *out = x, true; },
                        [&](std::uint8_t x) { return *out = x, true; },
                        [&](std::uint16_t x) { return *out = x, true; },
                        [&](std::uint32_t x) { return *out = x, true; },
                        [&](std::uint64_t x) {
                          if (x > 0x7fffffffffffffffULL) {
                            if (overflow != nullptr) *overflow = true;
                            return false;
                          }
                          *out = static_cast<std::int64_t>(x);
                          return true;
                        },
                        [](const auto&) { return false; },
                    },
                    v.v);
}

std::string RenderFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  std::string sign;
  if (mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof(eb), "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return sign + out + eb;
  }
  if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    out = digits + std::string(static_cast<size_t>(exp + 1) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
  }
  if (out.find_first_of(".eE") == std::string::npos) out += ".0";
  return sign + out;
}

std::string RenderBytes(std::string_view bytes) {
  const char q = QuoteChar(bytes);
  std::string out = "b";
  out.push_back(q);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == static_cast<unsigned char>(q)) {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c > 0x7e) {
          char hb[8];
          std::snprintf(hb, sizeof(hb), "\\x%02x", c);
          out += hb;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back(q);
  return out;
}

std::string RenderString(std::string_view text) {
  const char q = QuoteChar(text);
  std::string out(1, q);
  for (size_t i = 0; i < text.size();) {
    const int n = Utf8Length(text, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      i++;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
      continue;
    }
    const char c = text[i++];
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == q) out.push_back('\\');
        out.push_back(c);
    }
  }
  out.push_back(q);
  return out;
}

std::string RenderPlain(const Value& v) {
  return std::visit(Overloaded{
                        [](std::monostate) -> std::string { return "None"; },
                        [](bool b) -> std::string { return b ? "True" : "False"; },
                        [](double d) { return RenderFloat(d); },
                        [](const std::string& s) { return s; },
                        [](const Bytes& b) {
                          return RenderBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
                        },
                        [](const NumberText& n) { return n.text; },
                        [](const ValueList& l) {
                          std::string out = "[";
                          for (size_t i = 0; i < l.size(); i++) {
                            if (i) out += ", ";
                            out += RenderQuoted(l[i]);
                          }
                          return out + "]";
                        },
                        [](const ValueObject& o) {
                          std::string out = "{";
                          for (size_t i = 0; i < o.size(); i++) {
                            if (i) out += ", ";
                            out += RenderString(o[i].first) + ": " + RenderQuoted(o[i].second);
                          }
                          return out + "}";
                        },
                        [](const auto& x) -> std::string { return std::to_string(x); },
                    },
                    v.v);
}

std::string RenderQuoted(const Value& v) {
  if (v.IsText()) return RenderString(v.Text());
  return RenderPlain(v);
}

std::string RenderDynamic(const Value& v) {
  if (v.IsBytes() || v.IsText()) {
    if (v.IsText()) return RenderBytes(v.Text());
    return RenderPlain(v);
  }
  if (const auto* l = std::get_if<ValueList>(&v.v)) {
    std::string bytes;
    for (const Value& x : *l) {
      std::int64_t n;
      if (!IntegerValue(x, &n) || n < 0 || n > 255) return RenderQuoted(v);
      bytes.push_back(static_cast<char>(n));
    }
    return RenderBytes(bytes);
  }
  return RenderQuoted(v);
}

std::string FormatPercent(std::string_view format, const std::vector<std::string>& texts) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); i++) {
    const char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= format.size()) {
      out.push_back('%');
      break;
    }
    const char d = format[i + 1];
    if (d == '%') {
      out.push_back('%');
      i++;
    } else if (d == 's') {
      if (next < texts.size()) out += texts[next++];
      i++;
    } else {
      out.push_back('%');
    }
  }
  return out;
}

}  // namespace zelto::msgproto
