#include "motionhost/internal/extras/duplicate_pin_override/duplicate_pin_override.h"

#include <string>
#include <vector>

#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::duplicate_pin_override {

common::Result<std::shared_ptr<PrinterDupPinOverride>> New(const configfile::ConfigWrapper& config) {
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*config.GetPrinter()));
  for (const std::string& pin : TRY(config.GetList("pins"))) RETURN_IF_ERROR(pins->AllowMultiUsePin(pin));
  return std::make_shared<PrinterDupPinOverride>();
}

void Register() {
  printer::RegisterModule("duplicate_pin_override", printer::Module{output_common::Loader(New), nullptr});
}

}  // namespace zelto::extras::duplicate_pin_override
