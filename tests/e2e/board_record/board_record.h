// A simulated board's record of the commands it accepted, read back: parameters,
// commands by oid, and the steps decoded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/testing/step_decoder.h"

namespace e2e {

// "name a=1 b=2" -> the value of one parameter, or -1.
std::int64_t Param(const std::string& line, const std::string& key);
// The recorded commands of one name and oid.
std::vector<std::string> Of(const std::vector<std::string>& record, const std::string& name, std::int64_t oid);
// The oid of the configuration command of that name that has `pin` as one of its pins
// ("pin", "step_pin", "cs_pin", ...), or -1.
std::int64_t OidOf(const std::vector<std::string>& record, const std::string& name, const std::string& pin);

// The step commands of one stepper as the microcontroller accepted them.
struct DecodedStepper {
  int oid = -1;
  std::int64_t position = 0;  // steps, signed by direction
  std::int64_t steps = 0;     // every step, whatever its direction
  int commands = 0;
  std::string error;          // the first malformed command, if any
};
// Replays the recorded commands through the step decoder, per config_stepper oid, keyed
// by the step pin named in config_stepper.
std::map<std::string, DecodedStepper> DecodeSteppers(const std::vector<std::string>& record);
// Every step of the stepper whose config_stepper names `step_pin`, in the order the board
// ran them, with its clock and the position after it; empty without such a stepper.
std::vector<zelto::chelper::testing::DecodedStep> StepTrace(const std::vector<std::string>& record,
                                                            const std::string& step_pin);

}  // namespace e2e
