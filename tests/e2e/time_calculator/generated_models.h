// The printers whose calculator configuration the server's generator writes: every type
// with a factory model whose printer configuration the launcher can generate (it refuses
// the others at start-up, so no calculator runs for them), with each driver kind.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "server/core/configgen/configgen.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/storage/storage.h"

namespace e2e {

struct CalculatorCase {
  varnod::hwdata::PrinterType type;
  std::uint8_t driver_type;  // 0: UART chips, 1: SPI chips
};

inline std::string CalculatorCaseName(const CalculatorCase& c) {
  return "type" + std::to_string(static_cast<long long>(c.type)) + "_" +
         std::string(varnod::configgen::DriverKindOf(c.driver_type));
}
inline void PrintTo(const CalculatorCase& c, std::ostream* os) { *os << CalculatorCaseName(c); }

// The factory-built model of the case, named as the launcher names it at start-up.
inline varnod::hwdata::Printer CalculatorModel(const CalculatorCase& c) {
  varnod::hwdata::Printer p = varnod::hwdata::PrinterFactories().at(c.type)();
  p.DriverType = c.driver_type;
  (void)varnod::configgen::PrepareModelForConfig(p);
  return p;
}

// Types whose TMC2130 configuration the generator writes with chip selects that are also
// the step pins of the Z motors: the calculator refuses those as the printer does.
inline const std::set<varnod::hwdata::PrinterType>& Tmc2130PinClashes() {
  static const std::set<varnod::hwdata::PrinterType> clashes = {14, 15, 16, 19};
  return clashes;
}

// Every case the calculator can load.
inline std::vector<CalculatorCase> CalculatorCases() {
  std::vector<CalculatorCase> out;
  const varnod::storage::Storage store;
  for (const auto& [type, factory] : varnod::hwdata::PrinterFactories()) {
    for (std::uint8_t driver : {0, 1}) {
      if (driver == 1 && Tmc2130PinClashes().contains(type)) continue;
      varnod::hwdata::Printer p = factory();
      p.DriverType = driver;
      if (!varnod::configgen::PrepareModelForConfig(p)) continue;
      if (varnod::configgen::PrinterToConfig(p, store, varnod::configgen::ConfigTarget::kPrinter)) {
        out.push_back({type, driver});
      }
    }
  }
  return out;
}

}  // namespace e2e
