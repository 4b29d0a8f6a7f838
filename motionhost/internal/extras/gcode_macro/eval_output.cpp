// Output text, display text and the two string formatting facilities of templates.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/format.h"
#include "common/utf8.h"
#include "motionhost/internal/extras/gcode_macro/output.h"

namespace zelto::gcode_macro {

[[gnu::noinline]] void AppendLongPiece(std::string& out, std::string_view text) { out += text; }

namespace {

// The digits of `i`, written from the right so that they end just before `end`; the
// first character written. Macros print short numbers: no length pass first.
char* WriteInt(char* end, std::int64_t i) {
  char* p = end;
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::uint64_t u = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  while (u >= 100) {
    const std::uint64_t pair = u % 100;
    u /= 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * pair, 2);
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * u, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  if (i < 0) *--p = '-';
  return p;
}

void AppendInt(std::string& out, std::int64_t i) {
  char buf[24];
  char* const end = buf + sizeof buf;
  const char* const p = WriteInt(end, i);
  AppendPiece(out, std::string_view(p, static_cast<std::size_t>(end - p)));
}

}  // namespace

void AppendListItems(std::string& out, const ListRef& list, ValueWriter write) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    write(out, list[i]);
  }
}

void AppendDictDisplay(std::string& out, const DictRef& dict, std::string (*key)(std::string_view),
                       ValueWriter write) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : dict.Sorted()) {
    if (!first) out += ", ";
    first = false;
    out += key(k);
    out += ": ";
    write(out, v);
  }
  out += '}';
}

namespace {

void AppendFloat(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "inf" : "-inf";
    return;
  }
  // A whole number below 1e6, as temperatures and positions often are: its shortest
  // digits are the integer's own.
  if (std::fabs(d) < 1e6 && d == std::trunc(d)) {
    if (d == 0 && std::signbit(d)) {
      out += "-0.0";
      return;
    }
    // The integer's digits and ".0", appended at once.
    char buf[24];
    char* const end = buf + sizeof buf;
    end[-2] = '.';
    end[-1] = '0';
    const char* const p = WriteInt(end - 2, static_cast<std::int64_t>(d));
    AppendPiece(out, std::string_view(p, static_cast<std::size_t>(end - p)));
    return;
  }
  char buf[64];
  std::to_chars_result res{};
  // The shortest digits in exponent form ("1.234567e+06") give the decimal exponent;
  // outside [-4, 6) that text is the answer, inside it the plain form of the same
  // shortest digits is. Zero and magnitudes in [1e-3, 1e6) need no look at the
  // exponent: shortest digits stay inside the number's own rounding interval, which
  // holds neither 1e6 (a double of its own) nor anything below 1e-4.
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-3 || magnitude >= 1e6)) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    if (exponent < -4 || exponent >= 6) {
      out += sci;
      return;
    }
  }
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  AppendPiece(out, text);
  if (text.find('.') == std::string_view::npos) AppendPiece(out, ".0");
}

}  // namespace

void AppendIntegerText(std::string& out, std::int64_t i) { AppendInt(out, i); }
void AppendFloatText(std::string& out, double d) { AppendFloat(out, d); }

std::string FormatFloat(double d) {
  std::string text;
  AppendFloat(text, d);
  return text;
}

void AppendValue(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kUndefined: return;
    case K::kNone: out += "None"; return;
    case K::kBool: out += v.AsBool() ? "True" : "False"; return;
    case K::kInt:
    case K::kInt64: AppendInt(out, v.AsInt64()); return;
    case K::kFloat: AppendFloat(out, v.AsFloat()); return;
    case K::kString: AppendPiece(out, v.Str()); return;
    case K::kCallable: out += "<function " + v.CallableName() + ">"; return;
    case K::kBoundMethod: out += "<bound method " + v.MethodName() + ">"; return;
    case K::kStatusView: out += "<printer status>"; return;
    case K::kHost: out += common::ToText(value::ToFmtArg(v.Host())); return;
    default: break;
  }
  DictRef dict;
  if (ToAnyMap(v, dict)) {
    AppendDictDisplay(out, dict, ReprString, AppendRepr);
    return;
  }
  ListRef list;
  if (ToAnySlice(v, list)) {
    out += '[';
    AppendListItems(out, list, AppendRepr);
    out += ']';
  }
}

std::string RenderValue(const Value& v) {
  if (v.IsString()) return v.Str();
  std::string out;
  AppendValue(out, v);
  return out;
}

void AppendRepr(std::string& out, const Value& v) {
  if (v.IsUndefined()) {
    out += "Undefined";
  } else if (v.IsString()) {
    out += ReprString(v.Str());
  } else {
    AppendValue(out, v);
  }
}

std::string ReprValue(const Value& v) {
  std::string out;
  AppendRepr(out, v);
  return out;
}

std::string ReprString(std::string_view text) {
  const char quote =
      (text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const common::Rune r = common::DecodeRune(text.substr(i));
      if (common::IsRuneError(r)) {
        common::AppendRune(out, common::kRuneError);
      } else {
        out.append(text.substr(i, r.width));
      }
      i += r.width;
      continue;
    }
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c == quote) out += '\\';
        out += c;
    }
    ++i;
  }
  out += quote;
  return out;
}

// ---------------------------------------------------------------------------------------
// Percent formatting

namespace {

common::Error TemplateError(std::string_view format) { return common::Errorf(kTemplateError, format); }

// Reads decimal digits at `i`; false when the number would exceed the text bound, so
// that a width from a job cannot ask for a gigabyte of padding.
bool ReadCount(std::string_view s, std::size_t& i, std::size_t& out) {
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    out = out * 10 + static_cast<std::size_t>(s[i] - '0');
    if (out > kMaxTextBytes) return false;
    ++i;
  }
  return true;
}

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }

common::Error TooLong() {
  return common::Errorf(kTemplateError, "text too long: more than %d bytes", kMaxTextBytes);
}

// `%.<prec>f` of a finite double, for precisions up to 9 and magnitudes whose scaled
// value stays below 10^18, laid out from the exact binary value: the double is
// m * 2^e, so d * 10^prec is m * 5^prec * 2^(e + prec), an integer of at most 74 bits
// times a power of two. Rounding that exactly to an integer, half to even, gives the
// digits of the correctly rounded text; false for what it does not cover.
bool AppendFixedExact(std::string& out, double d, int prec) {
  static constexpr double kLimit[10] = {1e18, 1e17, 1e16, 1e15, 1e14, 1e13, 1e12, 1e11, 1e10, 1e9};
  static constexpr std::uint64_t kPow5[10] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125};
  if (prec < 0 || prec > 9 || !(std::fabs(d) < kLimit[prec])) return false;
  const auto bits = std::bit_cast<std::uint64_t>(d);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int exp2 = -1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    exp2 = biased - 1075;
  }
  // n = m * 5^prec as two words: the board's compiler has no 128-bit integer.
  const std::uint64_t p5 = kPow5[prec];
  const std::uint64_t low_part = (m & 0xffffffffu) * p5;  // below 2^53
  const std::uint64_t high_part = (m >> 32) * p5;         // below 2^42
  const std::uint64_t nl = low_part + (high_part << 32);
  const std::uint64_t nh = (high_part >> 32) + (nl < low_part ? 1 : 0);
  const int shift = -(exp2 + prec);
  std::uint64_t q = 0;
  if (shift <= 0) {
    // The limit keeps d * 10^prec below 10^18, so n has no high word here.
    q = nl << -shift;
  } else if (shift < 64) {
    q = (nl >> shift) | (nh << (64 - shift));
    const std::uint64_t rem = nl & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  } else if (shift < 128) {
    // Only the high word reaches the quotient; the remainder is the rest of it and all of nl.
    const int s = shift - 64;
    q = s < 64 ? nh >> s : 0;
    bool above = false;
    bool at_half = false;
    if (s == 0) {
      above = nl > (std::uint64_t{1} << 63);
      at_half = nl == (std::uint64_t{1} << 63);
    } else {
      const std::uint64_t rem_high = nh & ((std::uint64_t{1} << s) - 1);
      const std::uint64_t half_high = std::uint64_t{1} << (s - 1);
      above = rem_high > half_high || (rem_high == half_high && nl != 0);
      at_half = rem_high == half_high && nl == 0;
    }
    if (above || (at_half && (q & 1) != 0)) ++q;
  }
  // Sign, whole part (at least "0"), point and exactly `prec` fraction digits, written
  // from the right: the last `prec` digits of q (with leading zeros) are the fraction,
  // the rest the whole part. A q of 32 bits is taken apart in 32-bit steps, which the
  // board does without a call for each division.
  char text[48];
  char* const end = text + sizeof text;
  char* w = end;
  const auto lay_out = [&](auto v) {
    for (int k = 0; k < prec; ++k) {
      *--w = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    if (prec > 0) *--w = '.';
    do {
      *--w = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
  };
  if (q <= 0xffffffffu) {
    lay_out(static_cast<std::uint32_t>(q));
  } else {
    lay_out(q);
  }
  if (bits >> 63) *--w = '-';
  AppendPiece(out, std::string_view(w, static_cast<std::size_t>(end - w)));
  return true;
}

// One printf conversion of a number through the shared formatter, whose flag, width,
// precision, infinity and not-a-number rules are the ones templates print, appended to
// `out`.
void AppendSprintfNumber(std::string& out, std::string_view flags, std::string_view width, std::string_view precision,
                         char verb, const common::FmtArg& arg) {
  std::string fmt = "%";
  fmt += flags;
  fmt += width;
  if (!precision.empty()) {
    fmt += '.';
    fmt += precision;
  }
  fmt += verb;
  out += common::SprintfArgs(fmt, std::span<const common::FmtArg>(&arg, 1));
}

// The plain conversions that macros use most ("%.3f", "%d") are laid out directly;
// their text is the same as the formatter's.
void AppendPrintfFloat(std::string& out, std::string_view flags, std::string_view width, std::string_view precision,
                       char verb, double d) {
  if (flags.empty() && width.empty() && std::isfinite(d) && (verb == 'f' || verb == 'e') && precision.size() <= 2) {
    int prec = 6;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (precision.size() == 1 && digit(precision[0])) {
      prec = precision[0] - '0';
    } else if (precision.size() == 2 && digit(precision[0]) && digit(precision[1])) {
      prec = (precision[0] - '0') * 10 + (precision[1] - '0');
    } else if (!precision.empty()) {
      std::from_chars(precision.data(), precision.data() + precision.size(), prec);
    }
    if (verb == 'f' && AppendFixedExact(out, d, prec)) return;
    char buf[400];
    std::to_chars_result res{buf, std::errc::value_too_large};
    if (verb == 'f' && std::fabs(d) < 1e300) {
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec);
    } else if (verb == 'e') {
      res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, prec);
    }
    if (res.ec == std::errc()) {
      out.append(buf, static_cast<std::size_t>(res.ptr - buf));
      return;
    }
  }
  AppendSprintfNumber(out, flags, width, precision, verb, common::FmtArg(d));
}

void AppendPrintfInt(std::string& out, std::string_view flags, std::string_view width, std::string_view precision,
                     char verb, long long n) {
  if (flags.empty() && width.empty() && verb == 'd' && precision.empty()) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    AppendPiece(out, std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
    return;
  }
  AppendSprintfNumber(out, flags, width, precision, verb, common::FmtArg(n));
}

std::string PrintfFloat(std::string_view precision, char verb, double d) {
  std::string out;
  AppendPrintfFloat(out, "", "", precision, verb, d);
  return out;
}

// A precision as the digits that a printf conversion holds.
std::string_view PrecisionDigits(std::size_t precision, char (&buf)[24]) {
  const auto res = std::to_chars(buf, buf + sizeof buf, precision);
  return std::string_view(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

std::string ApplyStringWidth(std::string text, std::string_view spec) {
  if (spec.empty()) return text;
  const bool left = spec.find('-') != std::string_view::npos;
  std::size_t i = 0;
  while (i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos) ++i;
  std::size_t width = 0;
  ReadCount(spec, i, width);
  if (text.size() >= width) return text;
  const std::size_t pad = width - text.size();
  if (left) {
    text.append(pad, ' ');
    return text;
  }
  return std::string(pad, ' ') + text;
}

common::Status AppendPercentFormat(std::string& out, std::string_view format, const Value& value) {
  // "%.3f" % number, the commonest format of all, without reading the format piece by
  // piece: one conversion of the one argument.
  if (format.size() == 4 && format[0] == '%' && format[1] == '.' && format[2] >= '0' && format[2] <= '9' &&
      format[3] == 'f' && value.IsNumber()) {
    AppendPrintfFloat(out, "", "", format.substr(2, 1), 'f', value.Number());
    return common::Ok();
  }
  // The arguments: a tuple's or list's items, else the value alone. Only host lists
  // and coordinates are copied into values; a single value or a template list is
  // read where it is.
  ValueList converted;
  std::span<const Value> args(&value, 1);
  if (value.kind() == Value::Kind::kList) {
    args = value.Items();
  } else if (value.kind() == Value::Kind::kHostList || value.kind() == Value::Kind::kCoord) {
    converted = ListElements(value);
    args = converted;
  }
  // The size bound applies to the formatted text alone.
  const std::size_t start = out.size();
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      std::size_t end = format.find('%', i);
      if (end == std::string_view::npos) end = format.size();
      AppendPiece(out, format.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    const std::size_t spec_start = ++i;
    while (i < format.size() && IsFlag(format[i])) ++i;
    const std::string_view flags = format.substr(spec_start, i - spec_start);
    const std::size_t width_start = i;
    std::size_t count = 0;
    if (!ReadCount(format, i, count)) return common::Fail(TooLong());
    const std::string_view width = format.substr(width_start, i - width_start);
    std::string_view precision;
    if (i < format.size() && format[i] == '.') {
      const std::size_t prec_start = ++i;
      if (!ReadCount(format, i, count)) return common::Fail(TooLong());
      precision = format.substr(prec_start, i - prec_start);
      // "%.f" is a precision of zero.
      if (precision.empty()) precision = "0";
    }
    if (i >= format.size()) return common::Fail(TemplateError("incomplete format"));
    const std::string_view spec = format.substr(spec_start, i - spec_start);
    const char conv = format[i++];
    if (next >= args.size()) return common::Fail(TemplateError("not enough arguments for format string"));
    const Value& arg = args[next++];
    switch (conv) {
      case 'e': case 'f': case 'g': case 'E': case 'F': case 'G':
        if (!arg.IsNumber()) {
          return common::Fail(common::Errorf(kTemplateError, "%%%c format requires a number", conv));
        }
        AppendPrintfFloat(out, flags, width, precision, conv == 'F' ? 'f' : conv, arg.Number());
        break;
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
        if (!arg.IsNumber()) {
          return common::Fail(common::Errorf(kTemplateError, "%%%c format requires a number", conv));
        }
        const char verb = (conv == 'i' || conv == 'u') ? 'd' : conv;
        const std::int64_t n = arg.IsInteger() ? arg.AsInt64() : ClampToInt64(arg.Number());
        AppendPrintfInt(out, flags, width, precision, verb, static_cast<long long>(n));
        break;
      }
      case 'c':
        if (arg.kind() == Value::Kind::kInt) {
          const std::int32_t code = arg.AsInt();
          common::AppendRune(out, code < 0 ? common::kRuneError : static_cast<char32_t>(code));
        } else if (arg.IsString()) {
          const std::string& s = arg.Str();
          if (!s.empty()) out.append(s, 0, static_cast<unsigned char>(s[0]) < 0x80 ? 1 : common::DecodeRune(s).width);
        } else {
          return common::Fail(TemplateError("%%c format requires int or char"));
        }
        break;
      case 's':
        out += ApplyStringWidth(RenderValue(arg), spec);
        break;
      case 'r':
        out += ApplyStringWidth(ReprValue(arg), spec);
        break;
      default:
        return common::Fail(common::Errorf(kTemplateError, "unsupported format character '%c'", conv));
    }
    if (out.size() - start > kMaxTextBytes) return common::Fail(TooLong());
  }
  if (next < args.size()) {
    return common::Fail(TemplateError("not all arguments converted during string formatting"));
  }
  return common::Ok();
}

common::Result<std::string> PythonPercentFormat(std::string_view format, const Value& value) {
  std::string out;
  RETURN_IF_ERROR(AppendPercentFormat(out, format, value));
  return out;
}

// ---------------------------------------------------------------------------------------
// Brace formatting

namespace {

bool ParseFieldNumber(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return false;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

bool IsAlign(char c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

}  // namespace

common::Status AppendStringFormat(std::string& out, std::string_view format, std::span<const Value> args) {
  // "{:.1f}" of a number, the commonest brace format, without reading the format piece
  // by piece: one fixed conversion of the first argument.
  if (format.size() == 6 && format.starts_with("{:.") && format[3] >= '0' && format[3] <= '9' &&
      format.ends_with("f}") && !args.empty() && args[0].IsNumber()) {
    AppendPrintfFloat(out, "", "", format.substr(3, 1), 'f', args[0].Number());
    return common::Ok();
  }
  // The size bound applies to the formatted text alone.
  const std::size_t start = out.size();
  std::size_t automatic = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '{') {
      std::size_t end = format.find('{', i);
      if (end == std::string_view::npos) end = format.size();
      AppendPiece(out, format.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    const std::size_t close = format.find('}', i + 1);
    if (close == std::string_view::npos) {
      return common::Fail(TemplateError("single '}' encountered in format string"));
    }
    const std::string_view field = format.substr(i + 1, close - i - 1);
    i = close + 1;
    const std::size_t colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    const std::string_view spec = colon == std::string_view::npos ? std::string_view() : field.substr(colon + 1);
    std::size_t index = 0;
    if (name.empty()) {
      if (automatic >= args.size()) return common::Fail(TemplateError("not enough arguments for format string"));
      index = automatic++;
    } else {
      std::int64_t n = 0;
      if (!ParseFieldNumber(name, n)) {
        return common::Fail(common::Errorf(kTemplateError, "unsupported format field '%s'", field));
      }
      if (n < 0 || n >= static_cast<std::int64_t>(args.size())) {
        return common::Fail(TemplateError("position out of range"));
      }
      index = static_cast<std::size_t>(n);
    }
    out += TRY(FormatFieldValue(args[index], spec));
    if (out.size() - start > kMaxTextBytes) return common::Fail(TooLong());
  }
  return common::Ok();
}

common::Result<std::string> PythonStringFormat(std::string_view format, std::span<const Value> args) {
  std::string out;
  RETURN_IF_ERROR(AppendStringFormat(out, format, args));
  return out;
}

common::Result<std::string> FormatFieldValue(const Value& v, std::string_view spec) {
  char fill = ' ';
  char align = 0;
  std::string_view rest = spec;
  if (spec.size() >= 2 && IsAlign(spec[1])) {
    fill = spec[0];
    align = spec[1];
    rest = spec.substr(2);
  } else if (!spec.empty() && IsAlign(spec[0])) {
    align = spec[0];
    rest = spec.substr(1);
  }
  std::size_t i = 0;
  std::size_t width = 0;
  std::size_t precision = 0;
  bool has_precision = false;
  if (!ReadCount(rest, i, width)) return common::Fail(TooLong());
  const bool all_width = i == rest.size();
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    has_precision = true;
    if (!ReadCount(rest, i, precision)) return common::Fail(TooLong());
  }
  const char type = (rest.empty() || all_width) ? '\0' : rest.back();

  std::string text;
  bool numeric = true;
  char digits[24];
  switch (type) {
    case '%':
      if (!v.IsNumber()) return common::Fail(TemplateError("unsupported format string passed to object"));
      text = PrintfFloat(PrecisionDigits(has_precision ? precision : 0, digits), 'f', v.Number() * 100);
      text += '%';
      break;
    case 'e': case 'f': case 'g': case 'E': case 'F': case 'G':
      if (!v.IsNumber()) return common::Fail(TemplateError("unsupported format string passed to object"));
      text = PrintfFloat(PrecisionDigits(has_precision ? precision : 6, digits), type == 'F' ? 'f' : type, v.Number());
      break;
    case 'd':
      if (!v.IsNumber()) return common::Fail(TemplateError("unsupported format string passed to object"));
      text = std::to_string(v.IsInteger() ? v.AsInt64() : ClampToInt64(v.Number()));
      break;
    default:
      numeric = false;
      text = RenderValue(v);
      if (has_precision && text.size() > precision) text.resize(precision);
  }
  if (align == 0) align = numeric ? '>' : '<';
  if (text.size() >= width) return text;
  const std::size_t pad = width - text.size();
  switch (align) {
    case '<': return text + std::string(pad, fill);
    case '^': return std::string(pad / 2, fill) + text + std::string(pad - pad / 2, fill);
    default: return std::string(pad, fill) + text;
  }
}

}  // namespace zelto::gcode_macro
