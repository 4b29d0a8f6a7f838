#include "motionhost/internal/extras/samd_sercom/samd_sercom.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::samd_sercom {

namespace {

// The unit name goes into the command text as it stands, so it must be one word that
// cannot add or change an argument of the command.
bool SingleToken(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
  }
  return true;
}

}  // namespace

common::Result<std::shared_ptr<SamdSERCOM>> SamdSERCOM::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<SamdSERCOM> s(new SamdSERCOM());
  s->printer_ = printer;
  s->sercom_ = TRY(config.Get("sercom"));
  if (!SingleToken(s->sercom_)) {
    return common::Fail(errors::NewConfigError(
        "Option 'sercom' in section '%s' must be a single name without spaces or '=', not '%s'", config.GetName(),
        s->sercom_));
  }
  s->tx_pin_ = TRY(config.Get("tx_pin"));
  s->rx_pin_ = TRY(config.Get("rx_pin", configfile::Default("")));
  s->clk_pin_ = TRY(config.Get("clk_pin"));

  pins::PrinterPins* pins = TRY(output_common::LookupPins(*printer));
  const pins::PinParamsPtr tx = TRY(pins->LookupPin(s->tx_pin_, false, false));
  s->mcu_ = output_common::McuOfChip(*tx);
  if (s->mcu_ == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip has wrong type"));
  auto record = [&](const char* type, const pins::PinParams& pin) {
    s->mcu_->AddConfigCmd("set_sercom_pin bus=" + s->sercom_ + " sercom_pin_type=" + type + " pin=" + pin.Pin);
  };
  record("tx", *tx);
  for (auto [type, desc] : {std::pair<const char*, const std::string*>{"clk", &s->clk_pin_}, {"rx", &s->rx_pin_}}) {
    if (desc->empty()) continue;
    const pins::PinParamsPtr pin = TRY(pins->LookupPin(*desc, false, false));
    if (pin->Chip != s->mcu_) {
      return common::Fail(pins::NewPinError("%s: SERCOM pins must be on same mcu", config.GetName()));
    }
    record(type, *pin);
  }
  return s;
}

void Register() {
  printer::RegisterModule("samd_sercom", printer::Module{nullptr, output_common::Loader(SamdSERCOM::New)});
}

}  // namespace zelto::extras::samd_sercom
