#include "motionhost/internal/gcode/command.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::gcode {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsUpperAlpha(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> SplitCaptured(std::string_view text) {
  std::vector<std::string> out;
  std::size_t sep_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    if (IsUpperAlpha(text[i]) || text[i] == '_') {
      while (end < text.size() && (IsUpperAlpha(text[end]) || text[end] == '_')) ++end;
    } else if (text[i] == '*') {
      end = i + 1;
    } else {
      ++i;
      continue;
    }
    out.emplace_back(text.substr(sep_start, i - sep_start));
    out.emplace_back(text.substr(i, end - i));
    sep_start = i = end;
  }
  out.emplace_back(text.substr(sep_start));
  return out;
}

ParsedLine ParseLine(std::string_view line) {
  ParsedLine out;
  out.commandline = std::string(TrimSpace(line));
  std::string_view cl = out.commandline;
  std::string parse = ToUpper(cl.substr(0, cl.find(';')));
  std::vector<std::string> parts = SplitCaptured(parse);
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to && i < parts.size(); ++i) s += parts[i];
    return std::string(TrimSpace(s));
  };
  if (parts.size() >= 2 && parts[0] + parts[1] == "N") {
    out.command = joined(3, 5);
  } else {
    out.command = joined(0, 3);
  }
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
    out.params[parts[i]] = std::string(TrimSpace(parts[i + 1]));
  }
  return out;
}

std::vector<std::string> ShlexSplit(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  bool open = false;
  std::size_t i = 0;
  auto finish = [&] {
    if (open) words.push_back(cur);
    cur.clear();
    open = false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      finish();
      ++i;
    } else if (c == '"') {
      open = true;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
          cur += text[i + 1];
          i += 2;
        } else {
          cur += text[i++];
        }
      }
      if (i < text.size()) ++i;  // closing quote
    } else if (c == '\'') {
      open = true;
      ++i;
      while (i < text.size() && text[i] != '\'') cur += text[i++];
      if (i < text.size()) ++i;
    } else if (c == '\\') {
      open = true;
      if (i + 1 < text.size()) cur += text[i + 1];
      i += 2;
    } else if (c == '#' || c == ';') {
      break;
    } else {
      open = true;
      cur += c;
      ++i;
    }
  }
  finish();
  return words;
}

std::optional<std::int64_t> ParseIntText(std::string_view text) {
  text = TrimSpace(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
  }
  // Accumulate as unsigned so that the most negative value is reachable.
  std::uint64_t mag = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), mag);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (mag > kMaxPos + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

std::optional<double> ParseFloatText(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  std::string lower = ToUpper(body);
  if (lower == "INF" || lower == "INFINITY") {
    return text[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "NAN") return std::numeric_limits<double>::quiet_NaN();
  if (body.empty()) return std::nullopt;
  bool hex = lower.size() > 2 && lower[0] == '0' && lower[1] == 'X';
  // Only the plain number syntax: digits, one point, an exponent (p for hexadecimal).
  bool digits = false;
  bool point = false;
  std::size_t i = hex ? 2 : 0;
  for (; i < lower.size(); ++i) {
    char c = lower[i];
    if (IsDigit(c) || (hex && c >= 'A' && c <= 'F')) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < lower.size()) {
    if (lower[i] != (hex ? 'P' : 'E')) return std::nullopt;
    ++i;
    if (i < lower.size() && (lower[i] == '+' || lower[i] == '-')) ++i;
    if (i >= lower.size()) return std::nullopt;
    for (; i < lower.size(); ++i) {
      if (!IsDigit(lower[i])) return std::nullopt;
    }
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  std::string buf(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::string FormatOpt(double bound) {
  if (std::isfinite(bound) && bound >= -9.2e18 && bound <= 9.2e18 &&
      static_cast<double>(static_cast<std::int64_t>(bound)) == bound) {
    return std::to_string(static_cast<std::int64_t>(bound));
  }
  return common::Sprintf("%v", bound);
}

std::string RawCommandParameters(std::string_view command, std::string_view commandline) {
  std::string upper = ToUpper(commandline);
  std::ptrdiff_t start = static_cast<std::ptrdiff_t>(command.size());
  std::ptrdiff_t end = static_cast<std::ptrdiff_t>(commandline.size());
  std::string_view head = std::string_view(upper).substr(0, command.size());
  if (head != command) {
    std::size_t pos = upper.find(command);
    start += pos == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(pos);
    if (start < 0) start = 0;
    std::size_t star = commandline.rfind('*');
    if (star != std::string_view::npos && star + 1 < commandline.size()) {
      bool all_digits = true;
      for (std::size_t i = star + 1; i < commandline.size(); ++i) all_digits = all_digits && IsDigit(commandline[i]);
      if (all_digits) end = static_cast<std::ptrdiff_t>(star);
    }
  }
  if (start < static_cast<std::ptrdiff_t>(commandline.size())) {
    char c = commandline[static_cast<std::size_t>(start)];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++start;
  }
  if (end < start) start = end;
  return std::string(commandline.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

GCodeCommand::GCodeCommand(GCodeDispatch* gcode, std::string command, std::string commandline, Params params,
                           bool need_ack)
    : gcode_(gcode),
      command_(std::move(command)),
      commandline_(std::move(commandline)),
      params_(std::move(params)),
      need_ack_(need_ack) {}

common::Status GCodeCommand::ReadExtendedParams() {
  Params out;
  for (const std::string& word : ShlexSplit(GetRawCommandParameters())) {
    std::size_t eq = word.find('=');
    if (eq == std::string::npos) {
      return common::Fail(errors::NewCommandError("Malformed command '%s'", commandline_));
    }
    out[ToUpper(std::string_view(word).substr(0, eq))] = word.substr(eq + 1);
  }
  params_ = std::move(out);
  return common::Ok();
}

common::Error GCodeCommand::MissingError(const std::string& name) const {
  return errors::NewCommandError("Error on '%s': missing %s", commandline_, name);
}

common::Result<std::string> GCodeCommand::Get(const std::string& name) const {
  auto it = params_.find(name);
  if (it == params_.end()) return common::Fail(MissingError(name));
  return it->second;
}

std::string GCodeCommand::GetDefault(const std::string& name, const std::string& def) const {
  auto it = params_.find(name);
  return it == params_.end() ? def : it->second;
}

std::optional<std::string> GCodeCommand::GetOptional(const std::string& name) const {
  auto it = params_.find(name);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

common::Status GCodeCommand::CheckRange(const std::string& name, double v,
                                        std::initializer_list<ParamOption> opts) const {
  std::optional<double> min, max, above, below;
  for (const ParamOption& o : opts) {
    switch (o.kind) {
      case ParamOption::Kind::kMin: min = o.value; break;
      case ParamOption::Kind::kMax: max = o.value; break;
      case ParamOption::Kind::kAbove: above = o.value; break;
      case ParamOption::Kind::kBelow: below = o.value; break;
    }
  }
  if (min && v < *min) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must have minimum of %s", commandline_, name, FormatOpt(*min)));
  }
  if (max && v > *max) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must have maximum of %s", commandline_, name, FormatOpt(*max)));
  }
  if (above && v <= *above) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must be above %s", commandline_, name, FormatOpt(*above)));
  }
  if (below && v >= *below) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must be below %s", commandline_, name, FormatOpt(*below)));
  }
  return common::Ok();
}

common::Result<std::int64_t> GCodeCommand::GetIntOpts(const std::string& name, std::int64_t def, bool has_default,
                                                      std::initializer_list<ParamOption> opts) const {
  auto it = params_.find(name);
  if (it == params_.end()) {
    if (has_default) return def;
    return common::Fail(MissingError(name));
  }
  auto v = ParseIntText(it->second);
  if (!v) return common::Fail(errors::NewCommandError("Error on '%s': unable to parse %s", commandline_, it->second));
  RETURN_IF_ERROR(CheckRange(name, static_cast<double>(*v), opts));
  return *v;
}

common::Result<std::optional<std::int64_t>> GCodeCommand::GetIntOptional(const std::string& name) const {
  if (!params_.contains(name)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(GetInt(name)));
}

common::Result<double> GCodeCommand::GetFloatOpts(const std::string& name, double def, bool has_default,
                                                  std::initializer_list<ParamOption> opts) const {
  auto it = params_.find(name);
  if (it == params_.end()) {
    if (has_default) return def;
    return common::Fail(MissingError(name));
  }
  auto v = ParseFloatText(it->second);
  if (!v) return common::Fail(errors::NewCommandError("Error on '%s': unable to parse %s", commandline_, it->second));
  RETURN_IF_ERROR(CheckRange(name, *v, opts));
  return *v;
}

common::Result<std::optional<double>> GCodeCommand::GetFloatOptional(const std::string& name) const {
  if (!params_.contains(name)) return std::optional<double>();
  return std::optional<double>(TRY(GetFloat(name)));
}

bool GCodeCommand::Ack(std::string_view text) {
  if (!need_ack_) return false;
  std::string msg = "ok";
  if (!text.empty()) msg += " " + std::string(text);
  if (gcode_ != nullptr) gcode_->RespondRaw(msg);
  need_ack_ = false;
  return true;
}

void GCodeCommand::RespondInfo(const std::string& text, bool log) {
  if (gcode_ != nullptr) gcode_->RespondInfo(text, log);
}

void GCodeCommand::RespondRaw(const std::string& text) {
  if (gcode_ != nullptr) gcode_->RespondRaw(text);
}

common::Error GCodeCommand::ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const {
  return errors::NewArgs(errors::kCommandError, format, args);
}

}  // namespace zelto::gcode
