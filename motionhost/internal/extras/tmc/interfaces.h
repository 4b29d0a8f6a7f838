// What the driver-independent TMC code asks of a driver package: the register
// transport (`MCUTMC`), the current setting (`CurrentHelper`) and an optional renaming
// of read registers for dumps (`ReadTranslate`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/extras/tmc/fields.h"
#include "motionhost/internal/value/value.h"

namespace zelto::mcu {
class MCU;
}

namespace zelto::extras::tmc {

class MCUTMC {
 public:
  virtual ~MCUTMC() = default;
  virtual FieldHelper& GetFields() = 0;
  // May be null.
  virtual mcu::MCU* GetMCU() const = 0;
  // Reads the register from the chip now; the calling reactor task waits for the
  // answer.
  virtual common::Result<std::uint32_t> GetRegister(const std::string& reg) = 0;
  // The raw answer: "data" (the value), "#receive_time" (host time of the answer) and,
  // on SPI, "spi_status".
  virtual common::Result<value::Map> GetRegisterRaw(const std::string& reg) = 0;
  virtual std::optional<double> GetTMCFrequency() const = 0;
  virtual const RegisterMap& NameToReg() const = 0;
  // With a print time the write is scheduled for it, else sent at once.
  virtual common::Status SetRegister(const std::string& reg, std::uint32_t value,
                                     std::optional<double> print_time = std::nullopt) = 0;
};

struct CurrentInfo {
  double RunCurrent = 0;
  std::optional<double> HoldCurrent;     // absent when the driver has no hold current
  std::optional<double> ReqHoldCurrent;  // as last requested
  double MaxCurrent = 0;
};

class CurrentHelper {
 public:
  virtual ~CurrentHelper() = default;
  virtual CurrentInfo GetCurrent() const = 0;
  virtual common::Status SetCurrent(double run_current, std::optional<double> hold_current, double print_time) = 0;
};

using ReadTranslate = std::function<std::pair<std::string, std::uint32_t>(const std::string&, std::uint32_t)>;

// The section name's words after the first, joined by single blanks.
std::string StepperNameOf(const std::string& section);
// The last word of the section name (the whole name when it has no words).
std::string ShortName(const std::string& section);

}  // namespace zelto::extras::tmc
