/*
 * Holds what table-driven drivers share: filling the register cache from config fields and
 * registering a factory as a printer module.
 */
#include "motionhost/internal/extras/tmc/driver.h"

#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::tmc {

// Stops at the first field that fails; fields handled before it stay set.
common::Status ApplyConfigFields(const configfile::ConfigWrapper& config, FieldHelper& fields,
                                  const std::vector<ConfigField>& defaults) {
  for (const auto& d : defaults) RETURN_IF_ERROR(fields.SetConfigField(config, d.field, value::Value(d.value)));
  return common::Ok();
}

void RegisterDriverModule(const std::string& module, DriverFactory make) {
  // A factory error passes through TRY to whoever loads the section.
  printer::RegisterModule(module, printer::Module{nullptr, [make](const configfile::ConfigWrapper& c)
                                                               -> common::Result<configfile::ObjectPtr> {
                                                    return configfile::ObjectPtr(TRY(make(c)));
                                                  }});
}

}  // namespace zelto::extras::tmc
