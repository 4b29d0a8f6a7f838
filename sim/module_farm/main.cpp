// sim_module_farm: the fake module farm as a program, for a screen without a printer.
//
//   sim_module_farm --script=FILE [--resolver_port=28710]
//
// It prints "resolver 127.0.0.1:PORT", "system manager 127.0.0.1:PORT" and one
// "module NAME PORT" line per module, then one "request: MODULE METHOD PATH BODY" line
// per request it answers, and runs until it is interrupted or terminated.
#include <signal.h>

#include <iostream>
#include <mutex>
#include <string>

#include "common/fileutil.h"
#include "common/flags.h"
#include "sim/module_farm/farm.h"

int main(int argc, char** argv) {
  common::FlagSet flags("sim_module_farm");
  std::string script_path;
  long long resolver_port = 0;
  flags.String("script", &script_path, "", "the farm's script (JSON)");
  flags.Int("resolver_port", &resolver_port, 0, "port of the module resolver (0 picks one)");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  if (script_path.empty() || resolver_port < 0 || resolver_port > 65535) {
    std::cerr << "sim_module_farm: --script is needed and --resolver_port is a port\n";
    return 2;
  }
  auto text = common::ReadFileText(script_path);
  if (!text) {
    std::cerr << "sim_module_farm: " << text.error().Message() << "\n";
    return 1;
  }
  auto script = common::JsonParse(*text);
  if (!script) {
    std::cerr << "sim_module_farm: " << script_path << ": " << script.error().Message() << "\n";
    return 1;
  }
  // Signals are taken by sigwait below, not by whichever thread they land on.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto farm = sim::module_farm::ModuleFarm::Start(*script, static_cast<int>(resolver_port));
  if (!farm) {
    std::cerr << "sim_module_farm: " << farm.error().Message() << "\n";
    return 1;
  }
  std::mutex out_mu;
  (*farm)->SetRequestSink([&out_mu](const sim::module_farm::LoggedRequest& r) {
    std::lock_guard lock(out_mu);
    std::cout << "request: " << r.module << " " << r.method << " " << r.path << " " << r.body << std::endl;
  });
  {
    std::lock_guard lock(out_mu);
    std::cout << "resolver 127.0.0.1:" << (*farm)->ResolverPort() << "\n";
    std::cout << "system manager 127.0.0.1:" << (*farm)->SystemManagerPort() << "\n";
    if (script->contains("modules")) {
      for (auto it = (*script)["modules"].begin(); it != (*script)["modules"].end(); ++it) {
        std::cout << "module " << it.key() << " " << (*farm)->PortOf(it.key()) << "\n";
      }
    }
    std::cout << std::flush;
  }
  int sig = 0;
  sigwait(&set, &sig);
  (*farm)->Stop();
  return 0;
}
