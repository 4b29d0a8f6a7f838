// Sections that depend on the hardware model: the tool-head block (three kinds of head),
// the filament-control sections, the stepper-driver sections and the duplicate-pin list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/core/configgen/generation.h"
#include "server/core/configgen/records.h"
#include "server/core/hwdata/printer.h"

namespace varnod::configgen {

// The block of the head's kind, then the filament-control sections after one empty line
// (nothing is added when there are none). A missing head or one of a kind without a
// block cannot be configured.
common::Result<std::string> ToolheadToConfigSection(const hwdata::Toolhead* head,
                                                    const std::vector<hwdata::FilamentControl>& controls,
                                                    const Generation& gen);

std::string SimpleToolheadCreateConfigSection(const hwdata::SimpleToolhead& head, const Generation& gen);
// Switching heads need their two tools.
common::Result<std::string> JetSwitchV5CreateConfigSection(const hwdata::JetSwitch& head, const Generation& gen);
common::Result<std::string> JetSwitchCanRevACreateConfigSection(const hwdata::JetSwitchOverCanbus& head,
                                                                const Generation& gen);

// The sections of every entry, in list order, joined by one empty line. Every entry is
// checked, also those the target leaves out.
common::Result<std::string> CreateFilamentControlSections(const std::vector<hwdata::FilamentControl>& controls,
                                                          ConfigTarget target);

// One driver section; an empty Driver takes `driver_kind`. SPI drivers get their bus, chip
// select and diagnostic pin filled in from the record's UART form.
std::string CreateTmcStepper(TmcStepperData data, std::string_view driver_kind);
// The chip select of an SPI driver: by the stepper's name first, then by its UART address.
std::string resolveTmc2130CSPin(const TmcStepperData& data);
// The diagnostic pin of an SPI driver: "^!" and the bare pin, or empty.
std::string normalizeTmc2130DiagPin(std::string_view pin);

// The pins that several sections may use, in the order given.
std::string CreateDuplicatePinsOverride(const std::vector<std::string>& pins);

std::string JoinPins(const std::vector<std::string>& pins);

// A missing head, or one of a kind the printer has no block for.
common::Error UnsupportedToolheadError();

}  // namespace varnod::configgen
