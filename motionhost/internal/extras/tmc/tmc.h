// Motion-level options of a TMC driver section turned into register fields: the
// microstep resolution, the microstep wave table and the velocity thresholds of the
// chopper modes. Each only changes the driver's field cache; the command helper writes
// the registers later.
#pragma once

#include <memory>
#include <optional>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/interfaces.h"

namespace zelto::stepper {
class MCUStepper;
}

namespace zelto::extras::tmc {

// The largest TSTEP threshold; as a velocity threshold it stands for velocity 0.
inline constexpr std::int64_t kMaxTstep = 0xFFFFF;

common::Status TMCMicrostepHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc);
common::Status TMCWaveTableHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc);
// The TSTEP count of a velocity (mm/s), from the stepper's step distance or, without a
// stepper, from the stepper section named by the driver section.
common::Result<std::int64_t> TMCtstepHelper(MCUTMC& mcu_tmc, double velocity, const stepper::MCUStepper* stepper,
                                            const configfile::ConfigWrapper* config);
common::Status TMCStealthchopHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc);
common::Status TMCVcoolthrsHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc);
common::Status TMCVhighHelper(const configfile::ConfigWrapper& config, MCUTMC& mcu_tmc);

// The option as a float with a minimum of 0, or nothing when the section lacks it.
common::Result<std::optional<double>> OptionalThreshold(const configfile::ConfigWrapper& config, const char* option);

}  // namespace zelto::extras::tmc
