// StallGuard homing: the pin "virtual_endstop" of a chip named after the driver
// section ("tmc2209_stepper_x"), backed by the microcontroller endstop of the pin wired
// to the driver's diagnostic output. Around every homing move that uses it the driver
// is switched into a mode in which stall detection works, and restored afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/tmc/interfaces.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::tmc {

// What the virtual endstop needs of a homing move: the endstops it uses.
using mcu::HomingMoveEndstops;

class TMCVirtualEndstop final : public pins::Chip, public std::enable_shared_from_this<TMCVirtualEndstop> {
 public:
  static common::Result<std::shared_ptr<TMCVirtualEndstop>> New(const configfile::ConfigWrapper& config,
                                                                MCUTMC& mcu_tmc);

  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;

  // The homing-move handlers (public for tests that run without the homing module).
  common::Status HandleHomingMoveBegin(const std::vector<mcu::EndstopPtr>& endstops);
  common::Status HandleHomingMoveEnd(const std::vector<mcu::EndstopPtr>& endstops);
  const mcu::EndstopPtr& McuEndstop() const { return mcu_endstop_; }

 private:
  TMCVirtualEndstop(printer::Printer* printer, MCUTMC& mcu_tmc) : printer_(printer), mcu_tmc_(mcu_tmc) {}
  bool IsOurs(const std::vector<mcu::EndstopPtr>& endstops) const;
  void SetField(const std::string& field, std::int64_t value);
  common::Status SendFields();

  // Insertion-ordered string maps.
  template <typename V>
  struct Ordered {
    std::vector<std::string> order;
    std::map<std::string, V> values;
    void set(const std::string& k, V v) {
      if (!values.contains(k)) order.push_back(k);
      values[k] = v;
    }
    void clear() {
      order.clear();
      values.clear();
    }
  };

  printer::Printer* printer_;
  MCUTMC& mcu_tmc_;
  std::string diag_pin_;
  std::string diag_pin_field_;
  mcu::EndstopPtr mcu_endstop_;
  Ordered<std::uint32_t> dirty_regs_;
  Ordered<std::int64_t> prev_state_;
};

}  // namespace zelto::extras::tmc
