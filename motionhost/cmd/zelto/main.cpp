// The motion host's entry: options, then the host cycles.
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/flags.h"

namespace {

struct Options {
  std::string debuginput;
  std::string input_tty;
  std::string api_server;
  std::string logfile;
  bool verbose = false;
  std::string debugoutput;
  bool import_test = false;
  bool time_calculator = false;
  std::map<std::string, std::string> dictionary;
};

void DefineOptions(common::FlagSet& flags, Options& o) {
  auto text = [&](const char* short_name, const char* long_name, std::string* target, const char* def,
                  const char* usage) {
    flags.String(short_name, target, def, usage);
    flags.String(long_name, target, def, usage);
  };
  text("i", "debuginput", &o.debuginput, "", "read commands from file instead of from tty port");
  text("I", "input-tty", &o.input_tty, "/tmp/printer", "input tty name");
  text("a", "api-server", &o.api_server, "", "api server unix domain socket filename");
  text("l", "logfile", &o.logfile, "", "write log to file instead of stderr");
  flags.Bool("v", &o.verbose, false, "enable debug messages");
  text("o", "debugoutput", &o.debugoutput, "", "write output to file instead of to serial port");
  flags.Bool("import-test", &o.import_test, false, "perform an import module test");
  flags.Bool("time-calculator", &o.time_calculator, false,
             "calculate print time without hardware or step generation");
  auto dictionary = [&o](std::string_view value) -> common::Status {
    auto eq = value.find('=');
    if (eq == std::string_view::npos) {
      o.dictionary["dictionary"] = std::string(value);
    } else {
      o.dictionary["dictionary_" + std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
    }
    return common::Ok();
  };
  flags.Func("d", "file to read for mcu protocol dictionary", dictionary);
  flags.Func("dictionary", "file to read for mcu protocol dictionary", dictionary);
}

// Options may follow the configuration path: move every option word (and the value word
// of a valued option) ahead of the positional words.
std::vector<std::string> ReorderInterspersed(const std::vector<std::string>& words,
                                             const std::set<std::string>& valued) {
  std::vector<std::string> options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w.size() > 1 && w[0] == '-') {
      options.push_back(w);
      std::string name = w.substr(w.find_first_not_of('-') == std::string::npos ? w.size()
                                                                               : w.find_first_not_of('-'));
      if (name.find('=') == std::string::npos && valued.contains(name) && i + 1 < words.size()) {
        options.push_back(words[++i]);
      }
      continue;
    }
    positional.push_back(w);
  }
  options.insert(options.end(), positional.begin(), positional.end());
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  common::FlagSet flags("zelto");
  DefineOptions(flags, o);
  const std::set<std::string> valued = {"i", "debuginput", "I", "input-tty", "a", "api-server", "l",
                                        "logfile", "o", "debugoutput", "d", "dictionary"};
  std::vector<std::string> words = ReorderInterspersed(std::vector<std::string>(argv + 1, argv + argc), valued);
  if (flags.Parse(words, std::cerr) != common::FlagSet::Outcome::kOk) return 2;
  if (o.time_calculator && !o.debugoutput.empty()) {
    std::fputs("zelto: --time-calculator cannot be used with --debugoutput\n", stderr);
    return 2;
  }
  if (flags.Args().size() != 1 && !o.import_test) {
    std::fputs("zelto: Incorrect number of arguments\n", stderr);
    return 2;
  }
  std::fputs("zelto: the motion host's run loop is not part of this build yet\n", stderr);
  return 1;
}
