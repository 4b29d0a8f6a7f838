/*
 * Picks the factory for the printer's type, runs it with the driver kind, the heater store and the
 * target, and adapts the finished text to SPI drivers. PrepareModelForConfig is a separate
 * start-up step: it writes the fixed CAN UUID into a type-13 model, while generation takes the
 * model as const.
 */
#include "server/core/configgen/configgen.h"

#include "server/core/configgen/factories.h"
#include "server/core/configgen/toolhead.h"

namespace varnod::configgen {

namespace {

using Factory = common::Result<std::string> (*)(const hwdata::Printer&, const Generation&);

constexpr hwdata::PrinterType kKproS3Type = 13;

Factory FactoryFor(hwdata::PrinterType type) {
  switch (type) {
    case 4: return &CreateKPRO_S1;
    case 11: return &CreateK_S2;
    case 12: return &CreateKPRO_S2;
    case kKproS3Type: return &CreateKPRO_S3_1;
    case 14: return &CreateVKM_PRO_21;
    case 15: return &CreateVKM_21;
    case 16: return &CreateVK_PRO_21_LC;
    case 19: return &CreateVKM_21;  // the same machine sections as type 15
    default: return nullptr;
  }
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, or the loop would never end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

common::Result<std::string> PrinterToConfig(const hwdata::Printer& printer, const storage::Storage& store,
                                            ConfigTarget target) {
  const Generation gen{DriverKindOf(printer.DriverType), store, target};
  // Tested before the lookup, which would give type 17 the general message.
  if (printer.Type == 17) return common::Fail(kCannotConfigure, "KMM will be available later");
  const Factory factory = FactoryFor(printer.Type);
  if (factory == nullptr) {
    return common::Fail(kCannotConfigure,
                        "Невозможно сконфигурировать принтер этого типа! Необходимо составить шаблон конфигурации.");
  }
  std::string text = TRY(factory(printer, gen));
  // The trailing underscore limits this to names such as tmc2209_stepper_x; driver section headers
  // have a space there and already carry the right kind.
  if (gen.driver_kind != kTmc2209) {
    ReplaceAll(text, std::string(kTmc2209) + "_", std::string(gen.driver_kind) + "_");
  }
  return text;
}

common::Status PrepareModelForConfig(hwdata::Printer& printer) {
  if (printer.Type != kKproS3Type) return common::Ok();
  auto* can = printer.Toolheads.empty() ? nullptr
                                        : dynamic_cast<hwdata::JetSwitchOverCanbus*>(printer.Toolheads.front().get());
  if (can == nullptr) return common::Fail(UnsupportedToolheadError());
  can->SetCanUuid(std::string(kKproS3CanUuid));
  return common::Ok();
}

}  // namespace varnod::configgen
