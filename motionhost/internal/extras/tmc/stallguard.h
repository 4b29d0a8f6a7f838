// Streams a driver's StallGuard load value and actual current scale to API clients
// ("tmc/stallguard_dump", keyed by "name"), for tuning stall detection: while a client
// is subscribed the driver is read every 1 ms (SPI drivers that answer with a status
// byte) or 5 ms, and the samples go out in batches every 0.5 s.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/tmc/interfaces.h"

namespace zelto::extras::tmc {

// A raw "data" value as an unsigned 32-bit number; nothing for kinds it cannot be.
std::optional<std::uint32_t> ToUint32(const value::Value& v);

class TMCStallguardDump : public std::enable_shared_from_this<TMCStallguardDump> {
 public:
  static common::Result<std::shared_ptr<TMCStallguardDump>> New(const configfile::ConfigWrapper& config,
                                                                MCUTMC& mcu_tmc);
  // Null for drivers without a DRV_STATUS register (no endpoint).
  const std::shared_ptr<bulk_sensor::BatchBulkHelper>& BatchBulk() const { return batch_bulk_; }

 private:
  TMCStallguardDump(printer::Printer* printer, MCUTMC& mcu_tmc) : printer_(printer), mcu_tmc_(mcu_tmc) {}
  common::Status Start();
  common::Status Stop();
  common::Result<value::Value> Dump(double eventtime);
  double Query(double eventtime);
  common::Status QueryOnce(double eventtime);

  printer::Printer* printer_;
  MCUTMC& mcu_tmc_;
  std::string stepper_name_;
  bool sg2_supp_ = false;
  std::string sg4_reg_name_;
  bool optimized_spi_ = false;
  std::vector<value::Value> samples_;
  reactor::TimerPtr query_timer_;
  std::optional<common::Error> err_;
  std::shared_ptr<bulk_sensor::BatchBulkHelper> batch_bulk_;
};

}  // namespace zelto::extras::tmc
