/*
 * Reads the alias options of a section and applies each pair to the pin resolver of every listed
 * chip, as an alias or as a reservation. The work happens entirely while the section loads; the
 * returned object is just a marker.
 */
#include "motionhost/internal/extras/board_pins/board_pins.h"

#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::board_pins {

namespace {

bool IsReservation(const std::string& value) {
  // The empty check must come first, since front() and back() are undefined on an empty string.
  // "<GND>" counts as a reservation, "<GND" as an ordinary pin name.
  return !value.empty() && value.front() == '<' && value.back() == '>';
}

}  // namespace

common::Result<std::shared_ptr<PrinterBoardAliases>> NewPrinterBoardAliases(const configfile::ConfigWrapper& config) {
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*config.GetPrinter()));

  const std::vector<std::string> chips =
      TRY(config.GetList("mcu", configfile::Default(value::Value(std::vector<std::string>{"mcu"}))));
  std::vector<pins::PinResolver*> resolvers;
  // All chips are looked up before any pair is applied, so an unknown chip name changes no
  // resolver.
  for (const std::string& chip : chips) resolvers.push_back(TRY(pins->GetPinResolver(chip)));

  // "aliases" is read even if just prefixed options exist, which makes it mandatory.
  std::vector<std::string> options{"aliases"};
  for (const std::string& option : config.GetPrefixOptions("aliases_")) options.push_back(option);
  for (const std::string& option : options) {
    const value::Value pairs = TRY(config.GetLists(option, configfile::Seps({"=", ","}), configfile::Count(2)));
    if (!pairs.IsList()) return common::Fail(errors::NewConfigError("Internal error: aliases have wrong type"));
    for (const value::Value& pair : pairs.AsList()) {
      // The shape is checked before AsText is used on the two elements.
      if (!pair.IsList() || pair.AsList().size() != 2 || !pair.AsList()[0].IsText() || !pair.AsList()[1].IsText()) {
        return common::Fail(errors::NewConfigError("Internal error: aliases have wrong type"));
      }
      const std::string& name = pair.AsList()[0].AsText();
      const std::string& target = pair.AsList()[1].AsText();
      for (pins::PinResolver* resolver : resolvers) {
        if (IsReservation(target)) {
          // The target keeps its angle brackets, so they show up in later error messages.
          RETURN_IF_ERROR(resolver->ReservePin(name, target));
        } else {
          RETURN_IF_ERROR(resolver->AliasPin(name, target));
        }
      }
    }
  }
  return std::make_shared<PrinterBoardAliases>();
}

void Register() {
  auto load = output_common::Loader(NewPrinterBoardAliases);
  printer::RegisterModule("board_pins", printer::Module{load, load});
}

}  // namespace zelto::extras::board_pins
