// Command-line options, with the rules the start scripts and the programs' callers rely on:
// one or two dashes; "-x=v" or "-x v"; a boolean alone or as "-x=true|false";
// parsing stops at the first argument that is not an option, or after "--";
// "-h"/"-help" print the option list; an unknown or malformed option prints a message
// and the list.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program_name);

  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Int(const std::string& name, long long* target, long long def, std::string usage);
  void Float64(const std::string& name, double* target, double def, std::string usage);
  // A flag whose value is handed to `set`, which may refuse it with an error.
  void Func(const std::string& name, std::string usage, std::function<Status(std::string_view)> set);

  // Parses `args` (without the program name). On kHelp the option list has been printed
  // to `out`; on kError the message and the list. Exit with 0 for kHelp and 2 for kError.
  Outcome Parse(std::span<const std::string> args, std::ostream& out);
  // The arguments after the options.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the option was given on the command line.
  bool IsSet(const std::string& name) const;

  void PrintUsage(std::ostream& out) const;
  void PrintDefaults(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def_text;
    bool is_bool = false;
    bool zero_default = true;
    std::string type_name;  // "string", "int", "float", "value" or empty for a bool
    std::function<Status(std::string_view)> set;
  };
  void Add(Flag flag);
  Outcome Fail(std::ostream& out, const std::string& message);

  std::string program_name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
};

}  // namespace common
