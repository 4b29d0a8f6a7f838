// What the two link-statistics modules share: the status query of a microcontroller as
// they poll it, and the widening of its 32-bit counters to totals that survive wraps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/value.h"
#include "motionhost/internal/value/value.h"

namespace zelto::link_counters {

// One poll: the reply of the status query.
using Query = std::function<common::Result<msgproto::Params>()>;

// The query `command` → `reply` of `mcu` as a poll function.
common::Result<Query> LookupQuery(mcu::MCU& mcu, const std::string& command, const std::string& reply);

// The new total of a counter whose 32-bit reading is `v`: it grows by the distance from
// the previous total modulo 2^32, so it only grows and survives any number of wraps as
// long as polls come less than 2^32 counts apart. A null previous total counts as 0.
std::int64_t Extend(const value::Value& previous, std::int64_t v);

// Records that the firmware of `mcu` lacks `feature` (a configuration warning).
void NoteOutdatedFirmware(mcu::MCU& mcu, const std::string& feature);

}  // namespace zelto::link_counters
