// configgen: prints the motion host's configuration for a printer type, as the server
// would generate it for the factory-built model of that type.
//   configgen -type 15 [-driver tmc2130] [-time-calculator]
// Heater coefficients are the defaults (no settings store). The text goes to standard
// output byte for byte; a model that cannot be configured prints the generator's message
// on standard error and exits 1.
#include <iostream>
#include <string>
#include <vector>

#include "common/flags.h"
#include "server/core/configgen/configgen.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/storage/storage.h"

int main(int argc, char** argv) {
  common::FlagSet flags("configgen");
  long long type = 0;
  std::string driver;
  bool time_calculator = false;
  flags.Int("type", &type, 0, "printer type");
  flags.String("driver", &driver, std::string(varnod::configgen::kTmc2209), "stepper-driver kind: tmc2209 or tmc2130");
  flags.Bool("time-calculator", &time_calculator, false,
             "the print-time calculator's configuration (with the optical-encoder sections)");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case common::FlagSet::Outcome::kHelp: return 0;
    case common::FlagSet::Outcome::kError: return 2;
    default: break;
  }
  if (!flags.IsSet("type") || type < 0 || type > 0xFFFFFFFFLL || !flags.Args().empty()) {
    std::cerr << "usage: configgen -type N [-driver tmc2209|tmc2130] [-time-calculator]\n";
    return 2;
  }
  if (driver != varnod::configgen::kTmc2209 && driver != varnod::configgen::kTmc2130) {
    std::cerr << "configgen: unknown driver kind \"" << driver << "\" (tmc2209 or tmc2130)\n";
    return 2;
  }

  // A type without a model still goes to the generator, which names what is wrong.
  varnod::hwdata::Printer printer;
  const auto printer_type = static_cast<varnod::hwdata::PrinterType>(type);
  const auto& factories = varnod::hwdata::PrinterFactories();
  if (auto it = factories.find(printer_type); it != factories.end()) {
    printer = it->second();
  } else {
    printer.Type = printer_type;
  }
  printer.DriverType = driver == varnod::configgen::kTmc2130 ? 1 : 0;

  varnod::storage::Storage store;  // in memory, empty: default coefficients
  if (auto status = varnod::configgen::PrepareModelForConfig(printer); !status) {
    std::cerr << status.error().Message() << "\n";
    return 1;
  }
  auto text = varnod::configgen::PrinterToConfig(
      printer, store,
      time_calculator ? varnod::configgen::ConfigTarget::kTimeCalculator : varnod::configgen::ConfigTarget::kPrinter);
  if (!text) {
    std::cerr << text.error().Message() << "\n";
    return 1;
  }
  std::cout << *text;
  return 0;
}
