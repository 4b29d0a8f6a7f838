#include "motionhost/internal/gcode/command.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::gcode {

namespace {

// Space, tab, newline, vertical tab, form feed, carriage return (the last five are 9 to 13).
bool IsSpace(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }
bool IsUpperAlpha(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// Parameter names are mostly one letter; a plain loop beats a call to memcmp.
bool ShortEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// TrimSpace for the texts of the line path, which mostly have no white space at either
// end: two tests instead of the call.
[[gnu::always_inline]] inline std::string_view TrimSpaceOfLine(std::string_view s) {
  return s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back())) ? s : TrimSpace(s);
}

}  // namespace

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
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
  const GCodeCommand cmd = GCodeCommand::FromLine(nullptr, line, false);
  return ParsedLine{std::string(cmd.CommandView()), std::string(cmd.CommandlineView()), cmd.GetCommandParameters()};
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

namespace {

bool EqualsUpper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (AsciiUpper(text[i]) != upper[i]) return false;
  }
  return true;
}

// strtod's reading of a text that from_chars found out of range: an underflow is a
// number (zero or a subnormal), an overflow is not.
std::optional<double> ReadOutOfRange(std::string_view text) {
  char small[128];
  std::string large;
  const char* c_text = small;
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
  } else {
    large.assign(text);
    c_text = large.c_str();
  }
  errno = 0;
  const double v = std::strtod(c_text, nullptr);
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

namespace {

// A short plain decimal ("-12.345", "1.", ".5") into `out`; false for any other text.
// At most 15 digits, so that the digits form an integer that a double holds exactly,
// and a power of ten that a double also holds exactly; one division then rounds once,
// which is the correctly rounded value that from_chars and strtod give. The text is
// read in one loop that remembers where the point stands: a loop for each side of the
// point took a third more time, its exits mispredicted on numbers of varying length.
bool ReadShortDecimal(std::string_view text, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const std::size_t n = text.size();
  // A sign, a point and 15 digits at most; the digits then never wrap the integer.
  if (n == 0 || n > 17) return false;
  const char* const p = text.data();
  const bool negative = p[0] == '-';
  std::uint64_t mantissa = 0;
  std::size_t point = n;  // where the point is, n for none
  for (std::size_t i = negative ? 1 : 0; i < n; ++i) {
    const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
    if (digit < 10) {
      mantissa = mantissa * 10 + digit;
      continue;
    }
    if (p[i] != '.' || point != n) return false;
    point = i;
  }
  const std::size_t digits = n - (negative ? 1 : 0) - (point != n ? 1 : 0);
  if (digits == 0 || digits > 15) return false;
  const std::size_t fraction = point == n ? 0 : n - point - 1;
  const double v = static_cast<double>(mantissa) / kPow10[fraction];
  out = negative ? -v : v;
  return true;
}

// Every other form of a number. Kept out of line: merged into the short path, its many
// ways out made every number's result go through the stack in pieces, read back whole.
[[gnu::noinline]] std::optional<double> ParseAnyFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  text = TrimSpaceOfLine(text);
  if (text.empty()) return std::nullopt;
  if (double v; ReadShortDecimal(text, v)) return v;
  // The common case, a plain decimal number: from_chars reads exactly the syntax
  // checked below (digits, one point, an exponent) when the text starts with a digit or
  // a point and is not hexadecimal.
  const bool plain_start = IsDigit(text[0]) || text[0] == '.';
  if (plain_start && !(text.size() > 1 && AsciiUpper(text[1]) == 'X')) {
    double v = 0;
    const char* last = text.data() + text.size();
    const auto res = std::from_chars(text.data(), last, v, std::chars_format::general);
    if (res.ec == std::errc() && res.ptr == last) return v;
    if (res.ec == std::errc::result_out_of_range && res.ptr == last) return ReadOutOfRange(text);
    return std::nullopt;
  }
  std::string_view body = text;
  const bool negative = body[0] == '-';
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  if (EqualsUpper(body, "INF") || EqualsUpper(body, "INFINITY")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualsUpper(body, "NAN")) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty()) return std::nullopt;
  const bool hex = body.size() > 2 && body[0] == '0' && AsciiUpper(body[1]) == 'X';
  // Only the plain number syntax: digits, one point, an exponent (p for hexadecimal).
  bool digits = false;
  bool point = false;
  std::size_t i = hex ? 2 : 0;
  for (; i < body.size(); ++i) {
    const char c = AsciiUpper(body[i]);
    if (IsDigit(c) || (hex && c >= 'A' && c <= 'F')) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < body.size()) {
    if (AsciiUpper(body[i]) != (hex ? 'P' : 'E')) return std::nullopt;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (i >= body.size()) return std::nullopt;
    for (; i < body.size(); ++i) {
      if (!IsDigit(body[i])) return std::nullopt;
    }
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  // The digits are converted where they stand; the sign is applied after, which is
  // exact.
  const char* first = body.data() + (hex ? 2 : 0);
  const char* last = body.data() + body.size();
  double v = 0;
  const auto res = std::from_chars(first, last, v, hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) return ReadOutOfRange(text);
  if (res.ec != std::errc() || res.ptr != last) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace

std::optional<double> ParseFloatText(std::string_view text) {
  if (double v; ParseFloatTo(text, v)) return v;
  return std::nullopt;
}

bool ParseFloatTo(std::string_view text, double& out) {
  // A short decimal is always finite.
  if (ReadShortDecimal(text, out)) return true;
  const std::optional<double> v = ParseAnyFloat(text);
  if (!v || !std::isfinite(*v)) return false;
  out = *v;
  return true;
}

std::optional<double> ParseFloatSyntax(std::string_view text) {
  if (double v; ReadShortDecimal(text, v)) return v;
  return ParseAnyFloat(text);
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

GCodeCommand::GCodeCommand(GCodeDispatch* gcode, std::string_view command, std::string_view commandline,
                           Params params, bool need_ack)
    : GCodeCommand(gcode, need_ack) {
  command_ = Append(command);
  commandline_ = Append(commandline);
  params_.reserve(params.size());
  // The map's names are sorted and unique already.
  for (const auto& [name, value] : params) {
    params_.push_back(ParamSpan{Append(name), Append(value), name.empty() ? '\0' : name[0]});
    IndexLetter(params_.size() - 1);
  }
  params_sorted_ = params_.size() > kLinearParams;
  params_map_ = std::move(params);
}

void GCodeCommand::IndexLetter(std::size_t pos) {
  const ParamSpan& p = params_[pos];
  if (p.name.len == 1 && p.first >= 'A' && p.first <= 'Z') letter_index_[p.first - 'A'] = static_cast<std::int32_t>(pos);
}

GCodeCommand GCodeCommand::FromParams(GCodeDispatch* gcode, std::string_view command, std::string_view commandline,
                                      std::span<const ParamView> params, bool need_ack) {
  GCodeCommand cmd(gcode, need_ack);
  cmd.command_ = cmd.Append(command);
  cmd.commandline_ = cmd.Append(commandline);
  for (const ParamView& p : params) {
    const Span name = cmd.Append(p.name);
    cmd.AddParam(name, cmd.Append(p.value));
  }
  cmd.FinishParams();
  return cmd;
}

GCodeCommand GCodeCommand::FromLine(GCodeDispatch* gcode, std::string_view line, bool need_ack) {
  GCodeCommand cmd(gcode, need_ack);
  cmd.commandline_ = cmd.Append(TrimSpaceOfLine(line));
  // The grammar stops at a ";" (the comment); one after the line stops it at the line's
  // end, so that its loops test no bound. It is not part of the line.
  cmd.text_.push_back(';');
  cmd.ParseCommandline();
  return cmd;
}

GCodeCommand::Span GCodeCommand::Append(std::string_view s) {
  const Span span{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(s.size())};
  text_.insert(text_.end(), s.begin(), s.end());
  return span;
}

namespace {

// What a character is to the grammar: letters (of either case) and "_" run into names,
// "*" is a name of its own, ";" starts the comment, anything else separates.
constexpr std::uint8_t kSeparatorChar = 0;  // and not white space
constexpr std::uint8_t kSpaceChar = 1;
constexpr std::uint8_t kUpperChar = 2;
constexpr std::uint8_t kLowerChar = 3;
constexpr std::uint8_t kStarChar = 4;
constexpr std::uint8_t kCommentChar = 5;
constexpr std::array<std::uint8_t, 256> kCharClass = [] {
  std::array<std::uint8_t, 256> cls{};
  for (const char c : {' ', '\t', '\n', '\v', '\f', '\r'}) cls[static_cast<unsigned char>(c)] = kSpaceChar;
  for (int c = 'A'; c <= 'Z'; ++c) cls[static_cast<std::size_t>(c)] = kUpperChar;
  for (int c = 'a'; c <= 'z'; ++c) cls[static_cast<std::size_t>(c)] = kLowerChar;
  cls['_'] = kUpperChar;
  cls['*'] = kStarChar;
  cls[';'] = kCommentChar;
  return cls;
}();


}  // namespace

// The grammar upper-cases the text before the first ";" and splits it at every run of
// letters and underscores and at every "*" (the matches); the texts between are the
// separators. A separator holds no letter, so it reads the same in the line as in an
// upper-cased copy; only a name with a lower-case letter needs a copy of its own.
void GCodeCommand::ParseCommandline() {
  const std::uint32_t base = commandline_.off;
  const std::size_t len = commandline_.len;
  // The line, where text_ keeps it; read again after a name copy may have moved text_.
  const char* line = text_.data() + base;
  auto span = [&](std::size_t from, std::size_t to) {
    return Span{base + static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to - from)};
  };
  // The upper-case form of a span of the line: the span itself, or a copy when it has a
  // lower-case letter.
  auto upper = [&](Span part, bool has_lower) {
    if (!has_lower) return part;
    const Span copy{static_cast<std::uint32_t>(text_.size()), part.len};
    text_.resize(text_.size() + part.len);
    for (std::uint32_t k = 0; k < part.len; ++k) text_[copy.off + k] = AsciiUpper(text_[part.off + k]);
    line = text_.data() + base;
    return copy;
  };
  // One pass: every match (a run of letters and "_", or a "*") names a parameter whose
  // value is the separator text after it without its surrounding white space, which is
  // tracked while the text is read. Of the first matches, their starts and whether they
  // have lower-case letters, and where the text before each ends without white space,
  // make the command name.
  std::size_t matches = 0;
  std::size_t match_start[3] = {len, len, len};
  std::size_t first_match_end = len;
  bool match_lower[2] = {false, false};
  std::size_t name_end[3] = {0, 0, 0};  // the end of the text before match k, trimmed
  std::size_t last_solid = 0;           // the end of the text so far, trimmed
  std::size_t parse_len = len;
  std::size_t pending_start = 0, pending_end = 0;
  bool pending_lower = false;
  std::size_t value_start = 0;  // the first character of the value that is not white space
  bool value_seen = false;
  auto add_pending = [&](std::size_t value_end) __attribute__((always_inline)) {
    const Span value = value_seen ? span(value_start, last_solid) : span(value_end, value_end);
    // A one-letter upper-case name not yet on this line (each parameter of a move line)
    // takes the next free slot here, as AddParam would give it: called for it, the
    // grammar's state went to the stack and back around every parameter, a fifth of
    // the grammar's instructions. Any other name, or a list without room, goes through
    // AddParam.
    if (pending_end - pending_start == 1 && params_.size() < params_.capacity()) {
      const char first = line[pending_start];
      if (first >= 'A' && first <= 'Z' && letter_index_[first - 'A'] < 0) {
        letter_index_[first - 'A'] = static_cast<std::int32_t>(params_.size());
        PushParam(span(pending_start, pending_end), value, first);
        return;
      }
    }
    AddParam(upper(span(pending_start, pending_end), pending_lower), value);
  };
  std::size_t i = 0;
  // The ";" after the line ends every loop at the latest there (at len, the line's end).
  for (;;) {
    const std::uint8_t cls = kCharClass[static_cast<unsigned char>(line[i])];
    if (cls == kSpaceChar) {
      ++i;
      continue;
    }
    if (cls == kSeparatorChar) {
      if (!value_seen) {
        value_seen = true;
        value_start = i;
      }
      // A run of them (the digits of a value) is read in one tight loop: a branch per
      // character on what comes next mispredicted at every digit.
      do {
        ++i;
      } while (kCharClass[static_cast<unsigned char>(line[i])] == kSeparatorChar);
      last_solid = i;
      continue;
    }
    if (cls == kCommentChar) {
      parse_len = i;
      break;
    }
    std::size_t end = i + 1;
    bool name_lower = cls == kLowerChar;
    if (cls != kStarChar) {
      for (;; ++end) {
        const std::uint8_t c = kCharClass[static_cast<unsigned char>(line[end])];
        if (c != kUpperChar && c != kLowerChar) break;
        name_lower = name_lower || c == kLowerChar;
      }
    }
    if (matches > 0) add_pending(i);
    if (matches < 3) {
      match_start[matches] = i;
      name_end[matches] = last_solid;
    }
    if (matches < 2) match_lower[matches] = name_lower;
    if (matches == 0) first_match_end = end;
    ++matches;
    pending_start = i;
    pending_end = end;
    pending_lower = name_lower;
    value_seen = false;
    last_solid = end;
    i = end;
  }
  if (matches > 0) add_pending(parse_len);
  for (std::size_t k = matches; k < 3; ++k) name_end[k] = last_solid;
  // The name follows a line number ("N21 G1 ..." names G1): the second match and the
  // separator after it. Otherwise it is everything up to the second match. The
  // separators hold no letters, so only the matches in it can be lower case.
  const bool numbered = matches >= 1 && match_start[0] == 0 && first_match_end == 1 && AsciiUpper(line[0]) == 'N';
  if (!numbered) {
    command_ = upper(span(0, name_end[1]), match_lower[0]);
  } else if (matches >= 2) {
    command_ = upper(span(match_start[1], name_end[2]), match_lower[1]);
  } else {
    command_ = Span{base, 0};
  }
  FinishParams();
}

// The parameter is written field by field into its place: built whole on the stack and
// copied in, its small stores were read back as one wide load, which stalled every
// parameter of every line.
void GCodeCommand::AddParam(Span name, Span value) {
  const char first = name.len != 0 ? text_[name.off] : '\0';
  if (params_.size() < kLinearParams) {
    // A one-letter name (every parameter of a move line) is found through the letter
    // table, which every parameter added so far is in.
    if (name.len == 1 && first >= 'A' && first <= 'Z') {
      const std::int32_t pos = letter_index_[first - 'A'];
      if (pos >= 0) {
        params_[static_cast<std::size_t>(pos)].value = value;
        return;
      }
      PushParam(name, value, first);
      letter_index_[first - 'A'] = static_cast<std::int32_t>(params_.size() - 1);
      return;
    }
    const std::string_view name_text = View(name);
    for (ParamSpan& q : params_) {
      if (q.first == first && ShortEquals(View(q.name), name_text)) {
        q.value = value;
        return;
      }
    }
  }
  PushParam(name, value, first);
  IndexLetter(params_.size() - 1);
}

void GCodeCommand::FinishParams() {
  params_map_.reset();
  params_sorted_ = params_.size() > kLinearParams;
  if (!params_sorted_) return;
  letter_index_.fill(-1);
  // Values stay in place in the order given (a name may have been copied elsewhere to
  // upper-case it), so a value's offset orders those of one name; of each name the last
  // one stays.
  const char* data = text_.data();
  std::sort(params_.begin(), params_.end(), [data](const ParamSpan& a, const ParamSpan& b) {
    const std::string_view an(data + a.name.off, a.name.len), bn(data + b.name.off, b.name.len);
    if (an != bn) return an < bn;
    return a.value.off < b.value.off;
  });
  std::size_t out = 0;
  for (std::size_t i = 0; i < params_.size(); ++i) {
    const bool superseded = i + 1 < params_.size() && View(params_[i].name) == View(params_[i + 1].name);
    if (!superseded) params_[out++] = params_[i];
  }
  params_.resize(out);
  params_sorted_ = params_.size() > kLinearParams;
  for (std::size_t pos = 0; pos < params_.size(); ++pos) IndexLetter(pos);
}

const GCodeCommand::ParamSpan* GCodeCommand::FindName(std::string_view name) const {
  if (!params_sorted_) {
    const char first = name.empty() ? '\0' : name[0];
    for (const ParamSpan& p : params_) {
      if (p.first == first && ShortEquals(View(p.name), name)) return &p;
    }
    return nullptr;
  }
  auto it = std::lower_bound(params_.begin(), params_.end(), name,
                             [this](const ParamSpan& p, std::string_view n) { return View(p.name) < n; });
  if (it == params_.end() || View(it->name) != name) return nullptr;
  return &*it;
}

const std::string& GCodeCommand::GetCommand() const {
  if (!command_text_) command_text_.emplace(CommandView());
  return *command_text_;
}

void GCodeCommand::SetCommand(std::string_view command) {
  command_ = Append(command);
  command_text_.reset();
}

const std::string& GCodeCommand::GetCommandline() const {
  if (!commandline_text_) commandline_text_.emplace(CommandlineView());
  return *commandline_text_;
}

const Params& GCodeCommand::GetCommandParameters() const {
  if (!params_map_) {
    Params map;
    for (const ParamSpan& p : params_) map.emplace(View(p.name), View(p.value));
    params_map_ = std::move(map);
  }
  return *params_map_;
}

void GCodeCommand::SetParam(std::string_view name, std::string_view value) {
  const Span n = Append(name);
  AddParam(n, Append(value));
  FinishParams();
}

common::Status GCodeCommand::ReadExtendedParams() {
  const std::vector<std::string> words = ShlexSplit(GetRawCommandParameters());
  for (const std::string& word : words) {
    if (word.find('=') == std::string::npos) {
      return common::Fail(errors::NewCommandError("Malformed command '%s'", CommandlineView()));
    }
  }
  params_.clear();
  letter_index_.fill(-1);
  for (const std::string& word : words) {
    const std::size_t eq = word.find('=');
    const Span name = Append(ToUpper(std::string_view(word).substr(0, eq)));
    AddParam(name, Append(std::string_view(word).substr(eq + 1)));
  }
  FinishParams();
  return common::Ok();
}

common::Error GCodeCommand::MissingError(std::string_view name) const {
  return errors::NewCommandError("Error on '%s': missing %s", CommandlineView(), name);
}

common::Result<std::string> GCodeCommand::Get(std::string_view name) const {
  const ParamSpan* p = Find(name);
  if (p == nullptr) return common::Fail(MissingError(name));
  return std::string(View(p->value));
}

std::string GCodeCommand::GetDefault(std::string_view name, std::string_view def) const {
  const ParamSpan* p = Find(name);
  return std::string(p == nullptr ? def : View(p->value));
}

std::optional<std::string> GCodeCommand::GetOptional(std::string_view name) const {
  const ParamSpan* p = Find(name);
  if (p == nullptr) return std::nullopt;
  return std::string(View(p->value));
}

common::Status GCodeCommand::CheckRange(std::string_view name, double v,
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
  const std::string_view line = CommandlineView();
  if (min && v < *min) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must have minimum of %s", line, name, FormatOpt(*min)));
  }
  if (max && v > *max) {
    return common::Fail(
        errors::NewCommandError("Error on '%s': %s must have maximum of %s", line, name, FormatOpt(*max)));
  }
  if (above && v <= *above) {
    return common::Fail(errors::NewCommandError("Error on '%s': %s must be above %s", line, name, FormatOpt(*above)));
  }
  if (below && v >= *below) {
    return common::Fail(errors::NewCommandError("Error on '%s': %s must be below %s", line, name, FormatOpt(*below)));
  }
  return common::Ok();
}

common::Result<std::int64_t> GCodeCommand::GetIntOpts(std::string_view name, std::int64_t def, bool has_default,
                                                      std::initializer_list<ParamOption> opts) const {
  const ParamSpan* p = Find(name);
  if (p == nullptr) {
    if (has_default) return def;
    return common::Fail(MissingError(name));
  }
  const std::string_view text = View(p->value);
  auto v = ParseIntText(text);
  if (!v) return common::Fail(errors::NewCommandError("Error on '%s': unable to parse %s", CommandlineView(), text));
  if (opts.size() != 0) RETURN_IF_ERROR(CheckRange(name, static_cast<double>(*v), opts));
  return *v;
}

common::Result<std::optional<std::int64_t>> GCodeCommand::GetIntOptional(std::string_view name) const {
  if (Find(name) == nullptr) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(TRY(GetInt(name)));
}

common::Result<double> GCodeCommand::GetFloatOpts(std::string_view name, double def, bool has_default,
                                                  std::initializer_list<ParamOption> opts) const {
  const ParamSpan* p = Find(name);
  if (p == nullptr) {
    if (has_default) return def;
    return common::Fail(MissingError(name));
  }
  const std::string_view text = View(p->value);
  double v = 0;
  if (!ParseFloatTo(text, v)) {
    // Not finite is refused like a value out of range; the bounds could not tell it
    // (every comparison with NaN is false, and a command may have no bounds at all).
    if (ParseFloatSyntax(text)) return common::Fail(NotFiniteError(name));
    return common::Fail(errors::NewCommandError("Error on '%s': unable to parse %s", CommandlineView(), text));
  }
  if (opts.size() != 0) RETURN_IF_ERROR(CheckRange(name, v, opts));
  return v;
}

common::Result<std::optional<double>> GCodeCommand::GetFloatOptional(std::string_view name) const {
  if (Find(name) == nullptr) return std::optional<double>();
  return std::optional<double>(TRY(GetFloat(name)));
}

common::Error GCodeCommand::NotFiniteError(std::string_view name) const {
  return errors::NewCommandError("Error on '%s': %s must be a finite number", CommandlineView(), name);
}

bool GCodeCommand::SendAck(std::string_view text) {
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
