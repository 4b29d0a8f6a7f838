#include "server/dravserver/dravserver.h"

#include <iostream>
#include <span>

#include "common/flags.h"

namespace varnod::dravserver {

int Run(const std::vector<std::string>& args) {
  common::FlagSet flags(args.empty() ? "varnod" : args[0]);
  bool cli = false;
  bool panic_handler = false;
  bool skip_mechanic_init = false;
  std::string openapi_export;
  flags.Bool("cli", &cli, false, "");
  flags.Bool("panic-handler", &panic_handler, false, "Запустить только обработчик аварий");
  flags.Bool("skip-mechanic-init", &skip_mechanic_init, false, "");
  flags.String("openapi-export", &openapi_export, "", "");

  std::span<const std::string> rest(args);
  if (!rest.empty()) rest = rest.subspan(1);
  switch (flags.Parse(rest, std::cerr)) {
    case common::FlagSet::Outcome::kHelp:
      return 0;
    case common::FlagSet::Outcome::kError:
      return 2;
    case common::FlagSet::Outcome::kOk:
      break;
  }
  std::cerr << "varnod: the printer server is not part of this build yet\n";
  return 1;
}

}  // namespace varnod::dravserver
