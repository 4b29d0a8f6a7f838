// The line grammar written the plain way, word by word over owned texts: the oracle
// that the tests and the fuzz target hold the in-place parser of GCodeCommand to.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/gcode/command.h"

namespace zelto::gcode::testing {

// The stored command line keeps its case and its comment; only the working copy is cut at the
// first semicolon and uppercased before splitting. cl is a view into out.commandline, so that text
// must stay unchanged while cl is in use.
inline ParsedLine ReferenceParseLine(std::string_view line) {
  ParsedLine out;
  out.commandline = std::string(TrimSpace(line));
  std::string_view cl = out.commandline;
  const std::string parse = ToUpper(cl.substr(0, cl.find(';')));
  const std::vector<std::string> parts = SplitCaptured(parse);
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to && i < parts.size(); ++i) s += parts[i];
    return std::string(TrimSpace(s));
  };
  // A leading line number is stepped over: parts of "", N, "12 ", G, "1 " give G1 from entries 3
  // and 4, while "", G, "1 " give it from entries 0 to 2. joined stops at the end of the list, so
  // a short line is no error.
  out.command = parts.size() >= 2 && parts[0] + parts[1] == "N" ? joined(3, 5) : joined(0, 3);
  // Letters sit at odd indexes with their value right after; a repeated letter keeps its last
  // value, and the N of a line number is stored as well.
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) out.params[parts[i]] = std::string(TrimSpace(parts[i + 1]));
  return out;
}

// The number syntax checked character by character and converted by strtod.
inline std::optional<double> ReferenceParseFloat(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  const std::string upper = ToUpper(body);
  if (upper == "INF" || upper == "INFINITY") {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (upper == "NAN") return std::numeric_limits<double>::quiet_NaN();
  if (body.empty()) return std::nullopt;
  const bool hex = upper.size() > 2 && upper[0] == '0' && upper[1] == 'X';
  bool digits = false, point = false;
  std::size_t i = hex ? 2 : 0;
  for (; i < upper.size(); ++i) {
    const char c = upper[i];
    if ((c >= '0' && c <= '9') || (hex && c >= 'A' && c <= 'F')) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  // A decimal exponent is optional, a hexadecimal one required: 0x1p3 gives 8 but 0x10 is refused,
  // as is 1e for want of exponent digits.
  if (i < upper.size()) {
    if (upper[i] != (hex ? 'P' : 'E')) return std::nullopt;
    ++i;
    if (i < upper.size() && (upper[i] == '+' || upper[i] == '-')) ++i;
    if (i >= upper.size()) return std::nullopt;
    for (; i < upper.size(); ++i) {
      if (upper[i] < '0' || upper[i] > '9') return std::nullopt;
    }
  } else if (hex) {
    return std::nullopt;
  }
  const std::string buf(text);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  // ERANGE can also report underflow, so only an infinite result is refused: 1e999 fails, while
  // 1e-999 is accepted.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace zelto::gcode::testing
