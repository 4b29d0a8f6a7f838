#include "motionhost/internal/extras/static_digital_output/static_digital_output.h"

#include <string>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::static_digital_output {

common::Result<std::shared_ptr<PrinterStaticDigitalOut>> New(const configfile::ConfigWrapper& config) {
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*config.GetPrinter()));
  for (const std::string& desc : TRY(config.GetList("pins"))) {
    const pins::PinParamsPtr pin = TRY(pins->LookupPin(desc, true, false));
    mcu::MCU* mcu = output_common::McuOfChip(*pin);
    if (mcu == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip is not an mcu"));
    mcu->AddConfigCmd(common::Sprintf("set_digital_out pin=%s value=%d", pin->Pin, pin->Invert ? 0 : 1));
  }
  return std::make_shared<PrinterStaticDigitalOut>();
}

void Register() {
  printer::RegisterModule("static_digital_output", printer::Module{nullptr, output_common::Loader(New)});
}

}  // namespace zelto::extras::static_digital_output
