/*
 * Reads float and integer texts by one strict grammar and gives back either a value or an Error
 * that quotes the whole text. A float goes through ScanDecimalFast first; what that cannot settle
 * goes to the full scan in ScanFloat, which checks the grammar, copies the digits without
 * underscores into a CleanText and lets std::from_chars convert them. For integers ParseSigned
 * settles sign and base, and ScanUnsigned gathers the digits. The scanners report an Outcome, so
 * ParseFloatFast can drop a refusal without building an Error. No state is kept between calls.
 */
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "common/format.h"

namespace varnod::modules::gcode_handling {
namespace {

enum class Outcome { kOk, kSyntax, kRange };

// Setting bit 0x20 folds 'X' (0x58) onto 'x' (0x78). Digits already have the bit and stay as they
// are, but other bytes change, so the result only means something when it is compared with a
// letter.
char Lower(char c) { return static_cast<char>(c | 0x20); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Underscores may only stand between two digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, so "0x_1" passes while "_1" does not. The sign is already gone,
  // which lets "-0x_1p4" take the same path.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

// Case-insensitive length of the common prefix of `s` and `word`.
std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// "inf", "infinity" (signed) and "nan" (unsigned), in any case, as the whole text.
bool Special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    // Only the unsigned word gets here: "-nan" takes the branch above and then fails against
    // "infinity".
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  const std::size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  // Only a complete word passes: of "infin" five letters match, which is neither 3 nor 8, and of
  // "infinityx" eight match but nine are there.
  if ((n == 3 || n == 8) && n == rest.size()) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// The digits of a checked float text without its underscores, in a buffer that lives on
// the stack for any sensible number.
class CleanText {
 public:
  void Push(char c) {
    // The first 64 characters stay in the array. The 65th copies them into the string, which holds
    // the whole text from then on, so large_ is empty exactly as long as the array is in use.
    if (size_ < small_.size()) {
      small_[size_++] = c;
      return;
    }
    if (large_.empty()) large_.assign(small_.data(), size_);
    large_.push_back(c);
    ++size_;
  }
  // The text has no terminating null, so it must be read as the range from begin to end, and only
  // after the last Push, which may move it.
  const char* begin() const { return large_.empty() ? small_.data() : large_.data(); }
  const char* end() const { return begin() + size_; }

 private:
  std::array<char, 64> small_;
  std::string large_;
  std::size_t size_ = 0;
};

enum class Fast { kDone, kSyntax, kSlow };

// The common decimal text ("12.345", "-0.8", "1e3") converted exactly without the
// general conversion: a mantissa of at most 2^53 scaled by at most 10^22 is one
// correctly rounded multiplication or division. Anything else goes the slow way.
Fast ScanDecimalFast(std::string_view s, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::uint64_t mantissa = 0;
  int significant = 0, after_point = 0;
  bool dot = false, digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.') {
      if (dot) return Fast::kSyntax;
      dot = true;
      continue;
    }
    if (!IsDigit(c)) break;
    digits = true;
    // Leading zeros are not significant but still count behind the point: "0.05" gives mantissa 5
    // with after_point 2.
    if (mantissa == 0 && c == '0') {
      if (dot) ++after_point;
      continue;
    }
    // Nineteen digits are at most 10^19 - 1, which fits in 64 bits; twenty might not.
    if (++significant > 19) return Fast::kSlow;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    if (dot) ++after_point;
  }
  if (!digits) return Fast::kSlow;  // "inf", "nan", "_1", "." ...: the full grammar decides
  int exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    int sign = 1;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      sign = s[i] == '-' ? -1 : 1;
      ++i;
    }
    if (i >= s.size()) return Fast::kSyntax;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Bounds the exponent before another digit is added: it never exceeds 10009, well inside an
      // int.
      if (exponent > 1000) return Fast::kSlow;
      exponent = exponent * 10 + (s[i] - '0');
    }
    exponent *= sign;
  }
  if (i != s.size()) return Fast::kSlow;  // underscores, hex and stray bytes: the full grammar
  // "12.345" arrives as mantissa 12345 with after_point 3, so scale is -3 and the value is 12345 /
  // 1000. "1.5e3" gives 15 with scale 2, hence 15 * 100.
  const int scale = exponent - after_point;
  if (mantissa > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) return Fast::kSlow;
  double v = static_cast<double>(mantissa);
  // A negative scale divides by the exact 10^3 instead of multiplying by 0.001, which has no exact
  // double and would add a second rounding.
  v = scale < 0 ? v / kPow10[-scale] : v * kPow10[scale];
  out = negative ? -v : v;
  return Fast::kDone;
}

Outcome ScanFloat(std::string_view s, double& out) {
  switch (ScanDecimalFast(s, out)) {
    case Fast::kDone: return Outcome::kOk;
    case Fast::kSyntax: return Outcome::kSyntax;
    case Fast::kSlow: break;
  }
  if (Special(s, out)) return Outcome::kOk;
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  bool hex = false;
  // At least one character must follow "0x"; a bare "0x" is read as the digit 0 and then fails on
  // the leftover 'x'. The prefix is skipped because std::from_chars does not accept it in its hex
  // format.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  CleanText clean;
  bool underscores = false, dot = false, digits = false;
  // The magnitude's rough order (decimal or binary), to tell an overflow from an
  // underflow when the conversion refuses the value.
  long order = 0;
  bool nonzero = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (dot) break;
      dot = true;
      clean.Push(c);
      continue;
    }
    if (!(hex ? IsHexDigit(c) : IsDigit(c))) break;
    digits = true;
    clean.Push(c);
    if (c != '0') nonzero = true;
    // "1e400" ends with order 1 + 400 = 401, an overflow, and "1e-400" with 1 - 400 = -399, an
    // underflow. A hexadecimal digit counts as four binary places, the unit of the 'p' exponent.
    if (!dot && nonzero) order += hex ? 4 : 1;
    if (dot && !nonzero) order -= hex ? 4 : 1;
  }
  if (!digits) return Outcome::kSyntax;
  const char exp_char = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == exp_char) {
    clean.Push(exp_char);
    ++i;
    if (i >= s.size()) return Outcome::kSyntax;
    long exponent_sign = 1;
    if (s[i] == '+' || s[i] == '-') {
      if (s[i] == '-') {
        exponent_sign = -1;
        clean.Push('-');
      }
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return Outcome::kSyntax;
    long exponent = 0;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean.Push(s[i]);
      // Only this estimate stops growing, below 1000000; the exponent's digits still all reach the
      // conversion.
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
    }
    order += exponent_sign * exponent;
  } else if (hex) {
    return Outcome::kSyntax;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return Outcome::kSyntax;
  // Checked on the original text, because the cleaned copy no longer shows where the underscores
  // stood.
  if (underscores && !UnderscoresOk(s)) return Outcome::kSyntax;

  double value = 0;
  const auto [end, ec] =
      std::from_chars(clean.begin(), clean.end(), value, hex ? std::chars_format::hex : std::chars_format::general);
  // With this error std::from_chars leaves value untouched and does not tell which end of the
  // range was missed, so the estimated order decides.
  if (ec == std::errc::result_out_of_range) {
    if (nonzero && order > 0) return Outcome::kRange;
    value = 0;  // below the smallest double: the nearest value is zero
  } else if (ec != std::errc{} || end != clean.end()) {
    return Outcome::kSyntax;
  }
  if (std::isinf(value)) return Outcome::kRange;
  out = negative ? -value : value;
  return Outcome::kOk;
}

common::Error NumberError(Outcome outcome, std::string_view text) {
  if (outcome == Outcome::kRange) {
    return common::Errorf(kNumberRange, "parsing %s: value out of range", common::Quote(text));
  }
  return common::Errorf(kNumberSyntax, "parsing %s: invalid syntax", common::Quote(text));
}

// Digits of `base` (underscores allowed when `base0`) into an unsigned value no larger
// than `max`.
Outcome ScanUnsigned(std::string_view s, unsigned base, bool base0, std::uint64_t max, std::uint64_t& out) {
  std::uint64_t n = 0;
  bool range = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_' && base0) continue;
    if (IsDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Outcome::kSyntax;
    }
    if (d >= base) return Outcome::kSyntax;
    // The scan goes on after an overflow, so that a bad character further on still makes the text
    // a syntax error: "99999999999999999999x" is not reported as out of range.
    if (range) continue;
    // Tests n * base + d > max without computing it, since the product could wrap. With max 255
    // and n 25, the digit 5 gives 250 / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and is out
    // of range.
    if (n > (max - d) / base) {
      range = true;
      continue;
    }
    n = n * base + d;
  }
  out = n;
  return range ? Outcome::kRange : Outcome::kOk;
}

// A signed integer of `bits` bits in `base`, or base 0 (prefix decides, underscores
// allowed).
common::Result<std::int64_t> ParseSigned(std::string_view text, unsigned base, int bits) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return common::Fail(NumberError(Outcome::kSyntax, text));
  const bool base0 = base == 0;
  // Keeps the base prefix for UnderscoresOk, which needs it to accept "0x_3C".
  const std::string_view unsigned_part = s;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A lone "0" leaves an empty text here, which ScanUnsigned reads as 0. A bare "0x" lands
        // here too and fails on the 'x'.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  // For 8 bits the cutoff is 128: a positive magnitude must stay below it, a negative one may
  // reach it, as in "-128".
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  std::uint64_t magnitude = 0;
  Outcome outcome = ScanUnsigned(s, base, base0, bits == 64 ? ~std::uint64_t{0} : (cutoff << 1) - 1, magnitude);
  if (outcome == Outcome::kSyntax) return common::Fail(NumberError(outcome, text));
  if (base0 && unsigned_part.find('_') != std::string_view::npos && !UnderscoresOk(unsigned_part)) {
    return common::Fail(NumberError(Outcome::kSyntax, text));
  }
  if (outcome == Outcome::kRange || (!negative && magnitude >= cutoff) || (negative && magnitude > cutoff)) {
    return common::Fail(NumberError(Outcome::kRange, text));
  }
  // The subtraction is unsigned, so the lowest value, whose magnitude has no signed counterpart,
  // comes out without a signed overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<double> ParseFloatFast(std::string_view text) {
  double value = 0;
  if (ScanFloat(text, value) != Outcome::kOk) return std::nullopt;
  return value;
}

common::Result<double> ParseFloat(std::string_view text) {
  double value = 0;
  const Outcome outcome = ScanFloat(text, value);
  if (outcome != Outcome::kOk) return common::Fail(NumberError(outcome, text));
  return value;
}

common::Result<double> ParseFiniteFloat(std::string_view text) {
  const double value = TRY(ParseFloat(text));
  if (!std::isfinite(value)) return common::Fail(NumberError(Outcome::kRange, text));
  return value;
}

common::Result<std::int64_t> ParseDecimalInt(std::string_view text, int bits) { return ParseSigned(text, 10, bits); }

common::Result<std::int32_t> ParseLiteralInt(std::string_view text) {
  // ParseSigned has already held the value within 32 bits, so the cast drops nothing.
  return static_cast<std::int32_t>(TRY(ParseSigned(text, 0, 32)));
}

}  // namespace varnod::modules::gcode_handling
