/*
 * Parses command-line options into variables that the caller owns. Registering an option stores
 * its default in the target at once and keeps a setter that converts text and writes through the
 * target pointer, so targets must outlive the parsing. Parse walks the arguments, finds each
 * option by name, hands its text to that setter and records the name; what follows the options is
 * kept as the remaining arguments. A mistake prints its message and then the same option list that
 * a help request prints.
 */
#include "common/flags.h"

#include <cerrno>
#include <cstdlib>

#include "common/format.h"

namespace common {
namespace {

inline constexpr ErrorKind kFlagError{"flag"};

// Just these twelve spellings are accepted; other mixtures of case, such as "tRUE", are an error.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail(kFlagError, "parse error");
}

// Takes off the sign, then the base prefix, and converts the rest as unsigned: "-0x10" becomes
// negative, base 16, "10", and so -16.
Result<long long> ParseInt(std::string_view s) {
  // Base prefixes that the start scripts may write: 0x, 0o, 0b and a leading 0 for octal.
  std::string text(s);
  bool neg = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  int base = 10;
  // At least two characters are needed, so a lone "0" stays decimal. "010" goes on as "10" in base
  // 8 and gives 8.
  if (text.size() - i > 1 && text[i] == '0') {
    char p = text[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  std::string digits;
  for (; i < text.size(); ++i) {
    // Underscores only group digits: "1_000" reads as 1000.
    if (text[i] == '_') continue;
    digits += text[i];
  }
  // Catches "", "-" and "0x". strtoull would turn the empty rest into 0 and leave `end` at the
  // terminator, which looks like success.
  if (digits.empty()) return Fail(kFlagError, "parse error");
  // strtoull sets errno on overflow but does not clear it on success, so an old value would be
  // taken for an error.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, base);
  // Conversion stops at the first character that is no digit of the base, so "09" fails at the 9.
  // strtoull takes a sign of its own, so one that is left over, as in "--5", has to be refused
  // here.
  if (*end != '\0' || digits[0] == '-' || digits[0] == '+') return Fail(kFlagError, "parse error");
  // The negative range reaches one further than the positive one.
  const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  if (errno == ERANGE || v > limit) return Fail(kFlagError, "value out of range");
  // Subtracting while still unsigned lets the lowest value through, whose magnitude does not fit
  // in a long long.
  return neg ? static_cast<long long>(0 - v) : static_cast<long long>(v);
}

Result<double> ParseFloat(std::string_view s) {
  std::string text(s);
  if (text.empty()) return Fail(kFlagError, "parse error");
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != '\0') return Fail(kFlagError, "parse error");
  // ERANGE is also set for results too close to zero. Only overflow is refused: "1e999" fails,
  // while "1e-999" is taken as the tiny or zero value that strtod gives.
  if (errno == ERANGE && (v > 1 || v < -1)) return Fail(kFlagError, "value out of range");
  return v;
}

}  // namespace

FlagSet::FlagSet(std::string program_name) : program_name_(std::move(program_name)) {}

// A second flag of the same name replaces the first. std::move is only a cast, so the name is
// still intact when it serves as the key.
void FlagSet::Add(Flag flag) { flags_[flag.name] = std::move(flag); }

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  Add(Flag{name, std::move(usage), def ? "true" : "false", true, !def, "",
           [target](std::string_view v) -> Status {
             *target = TRY(ParseBool(v));
             return Ok();
           }});
}

// The default is shown quoted in the option list and is left out there when it is empty.
void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  Add(Flag{name, std::move(usage), Quote(def), false, def.empty(), "string",
           [target](std::string_view v) -> Status {
             *target = std::string(v);
             return Ok();
           }});
}

void FlagSet::Int(const std::string& name, long long* target, long long def, std::string usage) {
  *target = def;
  Add(Flag{name, std::move(usage), std::to_string(def), false, def == 0, "int",
           [target](std::string_view v) -> Status {
             *target = TRY(ParseInt(v));
             return Ok();
           }});
}

void FlagSet::Float64(const std::string& name, double* target, double def, std::string usage) {
  *target = def;
  Add(Flag{name, std::move(usage), Sprintf("%v", def), false, def == 0, "float",
           [target](std::string_view v) -> Status {
             *target = TRY(ParseFloat(v));
             return Ok();
           }});
}

// No default is known here, so `zero_default` is true, which keeps an empty "(default )" out of
// the list.
void FlagSet::Func(const std::string& name, std::string usage, std::function<Status(std::string_view)> set) {
  Add(Flag{name, std::move(usage), "", false, true, "value", std::move(set)});
}

bool FlagSet::IsSet(const std::string& name) const { return set_.contains(name); }

void FlagSet::PrintUsage(std::ostream& out) const {
  if (program_name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << program_name_ << ":\n";
  }
  PrintDefaults(out);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  // The map is ordered by name, so the list comes out sorted whatever the order of registration.
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A name in back quotes inside the usage names the value, and loses its quotes.
    std::string usage = flag.usage;
    std::string value_name = flag.type_name;
    // "write to `dir`" gives the value name "dir" and the usage "write to dir". A single back
    // quote without a partner stays as it is.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    if (!value_name.empty()) line += " " + value_name;
    // One-letter flags without a value keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Further lines of a usage text are indented like the first.
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!flag.zero_default) line += " (default " + flag.def_text + ")";
    out << line << "\n";
  }
}

// Inside the class this hides the namespace's Fail that the number parsers use: it prints and
// gives an outcome instead of an error.
FlagSet::Outcome FlagSet::Fail(std::ostream& out, const std::string& message) {
  out << message << "\n";
  PrintUsage(out);
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::ostream& out) {
  std::size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" is too short to be an option, so it ends the options and stays among the
    // remaining arguments.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        // "--" ends the options too, but is itself dropped.
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(out, "bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first "=", so "-x=a=b" has the value "a=b". "-x=" has an empty value, which
    // still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the lookup failed, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") {
        PrintUsage(out);
        return Outcome::kHelp;
      }
      return Fail(out, "flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    // A boolean does not take the next argument: "-cli false" sets it to true, and "false" then
    // ends the options.
    if (flag.is_bool) {
      if (has_value) {
        if (auto st = flag.set(value); !st) {
          return Fail(out, Sprintf("invalid boolean value %q for -%s: %s", value, name, st.error().Message()));
        }
      } else if (auto st = flag.set("true"); !st) {
        return Fail(out, Sprintf("invalid boolean flag %s: %s", name, st.error().Message()));
      }
    } else {
      // The next argument is taken whatever it looks like, so "-count -7" works, and an option
      // name in that place becomes the value.
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return Fail(out, "flag needs an argument: -" + name);
      if (auto st = flag.set(value); !st) {
        return Fail(out, Sprintf("invalid value %q for flag -%s: %s", value, name, st.error().Message()));
      }
    }
    // Reached only once the setter has accepted the value, so IsSet does not report a refused
    // option.
    set_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

}  // namespace common
