// The TMC2209 on a UART line: the TMC2208 tables with the StallGuard and CoolStep
// registers and an IOIN layout of its own, slave addresses 0 to 3, a send delay, a
// virtual endstop for sensorless homing and a CoolStep threshold.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/tmc2208/tmc2208.h"

namespace zelto::extras::tmc2209 {

const tmc::RegisterMap& Registers();
const tmc::Fields& Fields();
const std::vector<std::string>& ReadRegisters();

common::Result<std::shared_ptr<tmc2208::TMCDriver>> NewTMC2209(const configfile::ConfigWrapper& config);
// Registers the module "tmc2209" (prefix sections only).
void Register();

}  // namespace zelto::extras::tmc2209
