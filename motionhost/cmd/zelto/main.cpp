// The motion host's entry: options, then the host cycles.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/format.h"
#include "motionhost/internal/gcode/gcodeio.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/modules/modules.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/queuelogger/queuelogger.h"
#include "motionhost/internal/util/util.h"
#include "motionhost/internal/value/value.h"
#include "motionhost/internal/zelto/runloop.h"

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
  zelto::util::RestoreInterruptSignal();
  zelto::modules::InstallAll();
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
  if (o.import_test) {
    std::vector<std::string> modules = zelto::printer::RegisteredModules();
    std::printf("Imported %zu modules:\n", modules.size());
    for (const std::string& name : modules) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (flags.Args().size() != 1) {
    std::fputs("zelto: Incorrect number of arguments\n", stderr);
    return 2;
  }
  auto start_args = std::make_shared<zelto::value::Map>();
  start_args->Set("config_file", flags.Args()[0]);
  start_args->Set("apiserver", o.api_server.empty() ? zelto::value::Value() : zelto::value::Value(o.api_server));
  start_args->Set("start_reason", "startup");
  start_args->Set("time_calculator", o.time_calculator);

  if (!o.debuginput.empty()) {
    // Kept open for the life of the process.
    int fd = ::open(o.debuginput.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string reason = std::strerror(errno);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      std::fprintf(stderr, "zelto: open %s: %s\n", o.debuginput.c_str(), reason.c_str());
      return 1;
    }
    start_args->Set("debuginput", o.debuginput);
    start_args->Set("gcode_fd", fd);
  } else {
    auto fd = zelto::gcode::CreatePty(o.input_tty);
    if (!fd) {
      std::fprintf(stderr, "zelto: %s\n", fd.error().Message().c_str());
      return 1;
    }
    start_args->Set("gcode_fd", *fd);
  }
  if (!o.debugoutput.empty()) {
    start_args->Set("debugoutput", o.debugoutput);
    for (const auto& [key, file] : o.dictionary) start_args->Set(key, file);
  }
  const int level = o.verbose ? zelto::logging::kDebug : zelto::logging::kInfo;
  std::shared_ptr<zelto::queuelogger::QueueListener> bglogger;
  if (!o.logfile.empty()) {
    start_args->Set("log_file", o.logfile);
    auto logger = zelto::queuelogger::SetupBGLogging(o.logfile, level);
    if (!logger) {
      std::fprintf(stderr, "zelto: %s\n", logger.error().Message().c_str());
      return 1;
    }
    bglogger = *logger;
  } else {
    zelto::logging::SetLevel(level);
  }
  zelto::logging::Infof("Starting Zelto...");
  start_args->Set("software_version", std::string(zelto::util::BuildVersion()));
  start_args->Set("cpu_info", zelto::util::GetCPUInfo());
  start_args->Set("device", zelto::util::GetDeviceInfo());
  start_args->Set("linux_version", zelto::util::GetLinuxVersion());
  if (bglogger) {
    std::vector<std::string> all(argv, argv + argc);
    std::string joined;
    for (std::size_t i = 0; i < all.size(); ++i) joined += (i ? " " : "") + all[i];
    zelto::logging::Infof("Args: [%s]\nGit version: %q\nCPU: %s\nDevice: %s\nLinux: %s", joined,
                          start_args->Find("software_version")->AsText(), start_args->Find("cpu_info")->AsText(),
                          start_args->Find("device")->AsText(), start_args->Find("linux_version")->AsText());
  } else if (o.debugoutput.empty() && !o.time_calculator) {
    zelto::logging::Warningf("No log file specified! Severe timing issues may result!");
  }
  return zelto::runloop::Run(start_args, bglogger);
}
