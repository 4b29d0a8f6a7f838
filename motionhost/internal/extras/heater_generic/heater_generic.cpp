#include "motionhost/internal/extras/heater_generic/heater_generic.h"

#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::heater_generic {

common::Result<configfile::ObjectPtr> LoadConfigPrefix(const configfile::ConfigWrapper& config) {
  auto heaters = TRY(heaters::LoadHeaters(config));
  return TRY(heaters->SetupHeater(config));
}

void Register() { printer::RegisterModule("heater_generic", printer::Module{nullptr, LoadConfigPrefix}); }

}  // namespace zelto::heater_generic
