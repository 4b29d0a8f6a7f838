#include "motionhost/internal/extras/tmc/driver.h"

namespace zelto::extras::tmc {

common::Status ApplyConfigFields(const configfile::ConfigWrapper& config, FieldHelper& fields,
                                  const std::vector<ConfigField>& defaults) {
  for (const auto& d : defaults) RETURN_IF_ERROR(fields.SetConfigField(config, d.field, value::Value(d.value)));
  return common::Ok();
}

}  // namespace zelto::extras::tmc
