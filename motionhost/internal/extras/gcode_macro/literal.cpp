/*
 * Turns literal text into values in two dialects, and values back into text. Each entry point
 * builds a reader that walks the text once from left to right: ReadAll starts it, ReadValue bounds
 * the nesting and picks a method by the first character, and containers call ReadValue again for
 * their elements. Failures travel up as results, so the first one ends the read. The writer walks
 * a value recursively and picks spellings that let the saved dialect tell tuples, sets and dicts
 * apart.
 */
#include "motionhost/internal/extras/gcode_macro/literal.h"

#include <charconv>
#include <cmath>

#include "common/format.h"
#include "common/utf8.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/gcode_macro/unicode.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::gcode_macro {

namespace {

using common::Fail;
using common::Result;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// Underscores may only separate digits, or follow a base prefix.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_1F" through. The letters a to f are digits only
    // after 0x, so "1_e5" fails at the e.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

std::string WithoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Digits in `base` to a signed 64-bit value; false when empty, malformed or too large.
bool ParseMagnitude(std::string_view digits, int base, bool negative, std::int64_t& out) {
  // Callers take the sign off first, so one still here, as in "--5", makes the number malformed.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return false;
  std::uint64_t u = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  // Checking the end pointer refuses a partly read number: "12z" in base 10 stops at the z.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return false;
  if (negative) {
    // The negative range reaches one further than the positive one. For a magnitude of 2^63, the
    // unsigned ~u + 1 is 2^63 again, which converts to the lowest int64 without a signed overflow.
    if (u > std::uint64_t{1} << 63) return false;
    out = static_cast<std::int64_t>(~u + 1);
  } else {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
  }
  return true;
}

// An integer with an optional sign and a base prefix 0x, 0o, 0b, or a leading 0 for
// octal; underscores between digits.
bool ParseIntegerWithPrefix(std::string_view s, std::int64_t& out) {
  // The check has to see the original text, since the next step removes the underscores it judges.
  if (!UnderscoresOk(s)) return false;
  const std::string clean = WithoutUnderscores(s);
  std::string_view t = clean;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. "017" is read in base 8 and gives 15, while "08" fails because 8 is
  // no octal digit, and the caller then tries it as a double.
  if (t.size() >= 2 && t[0] == '0') {
    const char p = Lower(t[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : (p == 'o' ? 8 : 2);
      t.remove_prefix(2);
    } else {
      base = 8;
    }
  }
  return ParseMagnitude(t, base, negative, out);
}

// A double in decimal or hexadecimal notation, inf, infinity or nan, with underscores
// between digits.
std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty() || !UnderscoresOk(s)) return std::nullopt;
  const std::string clean = WithoutUnderscores(s);
  // The reader takes no surrounding white space.
  if (TrimUnicodeSpace(clean).size() != clean.size()) return std::nullopt;
  return gcode::ParseFloatSyntax(clean);
}

common::Result<Value> FiniteFloat(double d, std::string_view atom) {
  if (!std::isfinite(d)) return Fail(common::Errorf(kNotFiniteLiteral, "not a finite number %q", atom));
  return Value::Float(d);
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// Judges one byte as a Latin-1 character. 0xD7 and 0xF7 are the multiplication and division signs,
// which sit among the letters.
bool IsLatin1Letter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

enum class Dialect { kMacro, kSaved };

// A one-use reader with a single cursor. Each method for a quoted text or a container starts on
// its opening character and, on success, leaves the cursor just past the closing one. Nothing
// moves the cursor back after a failure.
class LiteralReader {
 public:
  LiteralReader(std::string_view text, Dialect dialect) : s_(text), dialect_(dialect) {}

  Result<Value> ReadAll() {
    SkipSpace();
    if (AtEnd()) return Fail(Error("unexpected end of literal"));
    Value v = TRY(ReadValue("unexpected end of literal"));
    SkipSpace();
    // One literal must fill the whole text. The position reported is a byte offset counted from 0,
    // after white space: "1 2" gives 2.
    if (!AtEnd()) {
      if (dialect_ == Dialect::kMacro) return Fail(Error(""));
      return Fail(common::Errorf(kLiteralError, "unexpected data at %d", pos_));
    }
    return v;
  }

 private:
  bool Saved() const { return dialect_ == Dialect::kSaved; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) ++pos_;
  }

  // The saved-variables reader's text, or "invalid syntax" for the macro reader.
  common::Error Error(std::string_view saved_text) const {
    return common::Errorf(kLiteralError, "%s", Saved() ? saved_text : std::string_view("invalid syntax"));
  }
  // Call this only with a character left, because it reads the current one.
  common::Error UnexpectedCharacter() const {
    if (!Saved()) return Error("");
    return common::Errorf(kLiteralError, "unexpected character %q", static_cast<char>(Peek()));
  }

  // One value at the current position (white space already skipped); `end_error` is
  // what an input ending here reports.
  Result<Value> ReadValue(std::string_view end_error) {
    if (AtEnd()) return Fail(Error(end_error));
    // Containers nest by recursion; a value from a G-code command must not be able to
    // overflow the stack it is read on.
    if (depth_ >= kMaxNesting && (Peek() == '(' || Peek() == '[' || Peek() == '{')) {
      return Fail(Error("literal nested too deeply"));
    }
    ++depth_;
    // The result is kept rather than passed through TRY, so that depth_ is lowered again on
    // failure as well.
    auto v = ReadValueAt();
    --depth_;
    return v;
  }

  Result<Value> ReadValueAt() {
    // "{}" is an empty dict, so an empty set needs this spelling. It must be matched before the
    // switch: as an atom the text would end at the ')' and leave "set(", which is no literal.
    if (Saved() && s_.substr(pos_, 5) == "set()") {
      pos_ += 5;
      return Value::List({}, SeqKind::kSet);
    }
    switch (Peek()) {
      case '\'':
      case '"': return ReadText();
      case '(': return ReadSequence(')', SeqKind::kTuple);
      case '[': return ReadSequence(']', SeqKind::kList);
      case '{': return ReadBraces();
      default: return Saved() ? ReadSavedAtom() : ReadMacroAtom();
    }
  }

  Result<Value> ReadText() {
    const char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (AtEnd()) return Fail(Error("unterminated string"));
      const char c = s_[pos_++];
      if (c == quote) return Value::String(std::move(out));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) return Fail(Error("unexpected end of string"));
      const char e = s_[pos_++];
      switch (e) {
        // A backslash before a line break joins the two lines, and neither character is kept.
        case '\n': break;
        case '\\': case '\'': case '"': out += e; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': case 'u': case 'U': {
          const std::size_t n = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
          // pos_ never passes the end here, so the subtraction cannot wrap. Eight hex digits
          // exactly fill the 32 bits of `code`.
          if (s_.size() - pos_ < n) return Fail(Error("invalid hex escape"));
          std::uint32_t code = 0;
          for (std::size_t k = 0; k < n; ++k) {
            const char h = s_[pos_ + k];
            if (!IsHex(h)) return Fail(Error("invalid hex escape"));
            code = code * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : Lower(h) - 'a' + 10);
          }
          pos_ += n;
          if (e == 'x') {
            out += static_cast<char>(code);
          } else {
            common::AppendRune(out, static_cast<char32_t>(code));
          }
          break;
        }
        default:
          if (!Saved()) return Fail(Error(""));
          // Up to three octal digits make one byte: \101 goes 1, 8, 65 and gives 'A'. \777 is 511,
          // of which the low eight bits, 255, are kept.
          if (e >= '0' && e <= '7') {
            unsigned code = static_cast<unsigned>(e - '0');
            for (int k = 0; k < 2 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++k) {
              code = code * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            }
            out += static_cast<char>(code & 0xFF);
          } else {
            // An unknown escape keeps its backslash, so \q stays two characters.
            out += '\\';
            out += e;
          }
      }
    }
  }

  Result<Value> ReadSequence(char close, SeqKind seq) {
    ++pos_;
    SkipSpace();
    ValueList items;
    if (!AtEnd() && Peek() == close) {
      ++pos_;
      return Value::List(std::move(items), seq);
    }
    // Tells "(1,)" from "(1)" once the items are read, as both hold one item. A comma before the
    // closing bracket is accepted, but "[,]" fails because a value must come first.
    bool comma = false;
    while (true) {
      items.push_back(TRY(ReadValue("unterminated sequence")));
      SkipSpace();
      if (AtEnd()) return Fail(Error("unterminated sequence"));
      if (Peek() == close) {
        ++pos_;
        break;
      }
      if (Peek() != ',') return Fail(UnexpectedCharacter());
      comma = true;
      ++pos_;
      SkipSpace();
      if (AtEnd()) return Fail(Error("unterminated sequence"));
      if (Peek() == close) {
        ++pos_;
        break;
      }
    }
    // The saved-variables reader takes a parenthesis around one value as grouping.
    if (Saved() && seq == SeqKind::kTuple && items.size() == 1 && !comma) return items[0];
    return Value::List(std::move(items), seq);
  }

  // Dict keys are stored as text, so keys of different kinds can meet: 1 and '1' are the same key,
  // and the later entry wins. A list, tuple, set or dict cannot be a key.
  Result<std::string> KeyText(const Value& key) const {
    using K = Value::Kind;
    switch (key.kind()) {
      case K::kNone: return std::string("None");
      case K::kInt:
      case K::kInt64: return std::to_string(key.AsInt64());
      case K::kBool:
        if (Saved()) return std::string(key.AsBool() ? "True" : "False");
        return std::string(key.AsBool() ? "true" : "false");
      case K::kFloat:
        if (Saved()) return PyReprFloat(key.AsFloat());
        // The shortest form, without a forced fraction: 1.0 becomes the key "1" here but "1.0" in
        // the saved dialect.
        return common::FormatFloat(key.AsFloat(), 'g', -1, 64);
      case K::kString: return key.Str();
      default: return Fail(Error("unsupported dictionary key"));
    }
  }

  Result<Value> ReadBraces() {
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Fail(Error("unterminated dictionary"));
    if (Peek() == '}') {
      ++pos_;
      return Value::MakeDict(Dict());
    }
    // The first element decides between a dict and a set, and is read once: reading it
    // again for a set would double the work at every level of nested braces.
    auto first = ReadValue("unterminated dictionary");
    if (!first) return Fail(first.error());
    SkipSpace();
    // Input that ends after the first element goes to ReadSet, so the saved reader calls "{1" an
    // unterminated set.
    if (!AtEnd() && Peek() == ':') return ReadMap(std::move(*first));
    return ReadSet(std::move(*first));
  }

  Result<Value> ReadMap(Value key) {
    Dict dict;
    while (true) {
      // Each round starts with the cursor on the colon after `key`. ReadBraces ensures this for
      // the first round and the check at the end of the loop for the later ones.
      ++pos_;  // the colon
      SkipSpace();
      Value value = TRY(ReadValue("unterminated dictionary"));
      // The key is converted after its value has been read, so an error inside the value is
      // reported ahead of an unsupported key.
      dict.Set(TRY(KeyText(key)), std::move(value));
      SkipSpace();
      if (AtEnd()) return Fail(Error("unterminated dictionary"));
      if (Peek() == '}') {
        ++pos_;
        return Value::MakeDict(std::move(dict));
      }
      if (Peek() != ',') return Fail(Error("unterminated dictionary"));
      ++pos_;
      SkipSpace();
      if (AtEnd()) return Fail(Error("unterminated dictionary"));
      if (Peek() == '}') {
        ++pos_;
        return Value::MakeDict(std::move(dict));
      }
      key = TRY(ReadValue("unterminated dictionary"));
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail(Error("expected ':' in dictionary"));
    }
  }

  // The elements of a set after the first, which ReadBraces has read. The macro reader
  // gives a set as a list.
  Result<Value> ReadSet(Value first) {
    ValueList items;
    // Duplicates are kept in both dialects: {1, 2, 2} gives three items.
    items.push_back(std::move(first));
    while (true) {
      SkipSpace();
      if (AtEnd()) return Fail(Error("unterminated set"));
      if (Peek() == '}') break;
      if (Peek() != ',') return Fail(UnexpectedCharacter());
      ++pos_;
      SkipSpace();
      if (AtEnd()) return Fail(Error("unterminated set"));
      if (Peek() == '}') break;
      items.push_back(TRY(ReadValue("unterminated set")));
    }
    // Both ways out of the loop stop on the closing brace, which is consumed here.
    ++pos_;
    return Value::List(std::move(items), Saved() ? SeqKind::kSet : SeqKind::kList);
  }

  Result<Value> ReadMacroAtom() {
    const std::size_t start = pos_;
    while (!AtEnd()) {
      const auto c = static_cast<unsigned char>(Peek());
      if (!(IsLatin1Letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '_')) break;
      ++pos_;
    }
    const std::string_view atom = s_.substr(start, pos_ - start);
    if (atom.empty()) return Fail(Error(""));
    if (atom == "None" || atom == "none" || atom == "null") return Value::None();
    if (atom == "True" || atom == "true") return Value::Bool(true);
    if (atom == "False" || atom == "false") return Value::Bool(false);
    std::int64_t i = 0;
    // Integers are tried before doubles, so "017" is 15. The low 32 bits are kept: 4294967297 is
    // 2^32 + 1 and gives 1. Digits beyond 64 bits fail here and go on as a double, so
    // 99999999999999999999 becomes 1e+20.
    if (ParseIntegerWithPrefix(atom, i)) return Value::Int(static_cast<std::int32_t>(static_cast<std::uint32_t>(i)));
    if (auto d = ParseDouble(atom)) return FiniteFloat(*d, atom);
    return Fail(Error(""));
  }

  Result<Value> ReadSavedAtom() {
    const std::size_t start = pos_;
    while (!AtEnd()) {
      const char c = Peek();
      // The atom runs on to white space or a closing or separating character, so the error for
      // "[1; 2]" can quote "1;" whole.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ')' || c == ',' || c == ':' || c == ']' ||
          c == '}') {
        break;
      }
      ++pos_;
    }
    const std::string_view atom = s_.substr(start, pos_ - start);
    // An empty atom means the cursor stands on one of those stopping characters, since ReadValue
    // has ruled out the end.
    if (atom.empty()) return Fail(UnexpectedCharacter());
    if (atom == "None") return Value::None();
    if (atom == "True") return Value::Bool(true);
    if (atom == "False") return Value::Bool(false);
    const std::string lower = LowerAscii(atom);
    std::string_view unsigned_part = lower;
    if (!unsigned_part.empty() && (unsigned_part[0] == '-' || unsigned_part[0] == '+')) unsigned_part.remove_prefix(1);
    // In hexadecimal an e is a digit: 0xFE must be the integer 254, not a number with an exponent.
    const bool hex_prefix = unsigned_part.starts_with("0x");
    const bool is_double = lower.find('.') != std::string::npos ||
                           (lower.find('e') != std::string::npos && !hex_prefix) || lower == "inf" ||
                           lower == "nan" || lower.starts_with("-inf") || lower.starts_with("-nan");
    const auto invalid = [&] { return common::Errorf(kLiteralError, "invalid literal %q", atom); };
    if (is_double) {
      auto d = ParseDouble(atom);
      if (!d) return Fail(invalid());
      return FiniteFloat(*d, atom);
    }
    std::string digits = WithoutUnderscores(lower);
    std::string_view t = digits;
    bool negative = false;
    if (!t.empty() && t[0] == '-') {
      negative = true;
      t.remove_prefix(1);
    }
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    // Without a prefix the base stays 10, so "017" is 17 here, unlike in the macro dialect.
    int base = 10;
    if (t.starts_with("0x") || t.starts_with("0o") || t.starts_with("0b")) {
      base = t[1] == 'x' ? 16 : (t[1] == 'o' ? 8 : 2);
      t.remove_prefix(2);
    }
    std::int64_t i = 0;
    // An integer beyond 64 bits is an error in this dialect and does not turn into a double.
    if (!ParseMagnitude(t, base, negative, i)) return Fail(invalid());
    return Value::Int64(i);
  }

  // A view of the caller's text, which must outlive the reader.
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  Dialect dialect_;
};

// Declared ahead because lists and their elements write each other in turn.
void AppendPyRepr(std::string& out, const Value& v);

void AppendItems(std::string& out, const ListRef& list) { AppendListItems(out, list, AppendPyRepr); }

void AppendPyRepr(std::string& out, const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kBool: out += v.AsBool() ? "True" : "False"; return;
    case K::kInt:
    case K::kInt64: out += std::to_string(v.AsInt64()); return;
    case K::kFloat: out += PyReprFloat(v.AsFloat()); return;
    case K::kString: out += PyReprString(v.Str()); return;
    default: break;
  }
  DictRef dict;
  if (ToAnyMap(v, dict)) {
    // Keys are written as quoted strings whatever they were read from: {1: 2} comes out as {'1':
    // 2}.
    AppendDictDisplay(out, dict, PyReprString, AppendPyRepr);
    return;
  }
  ListRef list;
  if (!ToAnySlice(v, list)) {
    out += "None";
    return;
  }
  // A value can be read as a list without being of kind kList, such as a wrapped host list. It is
  // then written in square brackets.
  const SeqKind seq = v.kind() == K::kList ? v.Seq() : SeqKind::kList;
  switch (seq) {
    case SeqKind::kList:
      out += '[';
      AppendItems(out, list);
      out += ']';
      return;
    case SeqKind::kTuple:
      out += '(';
      AppendItems(out, list);
      // Without the comma, "(3)" would read back as the plain number 3.
      out += list.size() == 1 ? ",)" : ")";
      return;
    case SeqKind::kSet:
      // Empty braces would read back as a dict.
      if (list.empty()) {
        out += "set()";
        return;
      }
      out += '{';
      AppendItems(out, list);
      out += '}';
      return;
  }
}

// Writes the lowest `digits` hex digits, highest first: 0xA0 with 4 digits gives "00a0". Higher
// bits are dropped, so callers must pick a width that fits.
void AppendHex(std::string& out, std::uint32_t code, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

}  // namespace

Result<Value> LiteralEval(std::string_view text) { return LiteralReader(text, Dialect::kMacro).ReadAll(); }

Result<Value> SavedVariablesLiteralEval(std::string_view text) {
  return LiteralReader(text, Dialect::kSaved).ReadAll();
}

std::string PyRepr(const Value& v) {
  std::string out;
  AppendPyRepr(out, v);
  return out;
}

std::string PyReprFloat(double d) { return FormatFloat(d); }

std::string PyReprString(std::string_view text) {
  std::string out = "'";
  std::size_t i = 0;
  while (i < text.size()) {
    const common::Rune r = common::DecodeRune(text.substr(i));
    // Bytes that do not decode are written as U+FFFD, so such text does not come back unchanged.
    const char32_t c = common::IsRuneError(r) ? common::kRuneError : r.r;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHex(out, c, 2);
        } else if (!IsUnicodePrintable(c)) {
          out += c > 0xFFFF ? "\\U" : "\\u";
          AppendHex(out, c, c > 0xFFFF ? 8 : 4);
        } else {
          common::AppendRune(out, c);
        }
    }
    // Steps by the bytes decoded, not by the length written. The width must not be zero, or the
    // loop would stand still.
    i += r.width;
  }
  out += '\'';
  return out;
}

}  // namespace zelto::gcode_macro
