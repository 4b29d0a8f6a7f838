// Keeps, per microcontroller, a running linear model of its clock as a function of
// host time, from periodic get_clock queries, and converts between host time, the
// microcontroller's clock and print time (seconds on the primary's clock). The model
// is also handed to the serial queue, which times transmissions by it.
//
// The clock response handler runs on the link's receive task while conversions run on
// the reactor; one lock guards the model, so no reader sees half an update.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/chelper/serialqueue.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::clocksync {

// What the clock synchronisation needs of the serial link.
class Serial {
 public:
  using ResponseCallback = std::function<void(const msgproto::Params&)>;
  virtual ~Serial() = default;
  virtual std::shared_ptr<chelper::CommandQueue> AllocCommandQueue() = 0;
  virtual const msgproto::MessageParser& GetMsgParser() const = 0;
  virtual void RawSend(const msgproto::Bytes& cmd, std::uint64_t minclock, std::uint64_t reqclock,
                       chelper::CommandQueue& cq) = 0;
  virtual void RegisterResponse(ResponseCallback callback, const std::string& name,
                                std::optional<int> oid = std::nullopt) = 0;
  virtual common::Result<msgproto::Params> SendWithResponse(const std::string& msg, const std::string& response) = 0;
  virtual void SetClockEst(double freq, double conv_time, std::uint64_t conv_clock) = 0;
};

class ClockSync {
 public:
  explicit ClockSync(reactor::Reactor& r);
  virtual ~ClockSync();
  ClockSync(const ClockSync&) = delete;
  ClockSync& operator=(const ClockSync&) = delete;

  virtual common::Status Connect(Serial& serial);
  virtual common::Status ConnectFile(Serial& serial, bool pace);
  std::uint64_t GetClock(double eventtime) const;
  double EstimateClockSystime(std::uint64_t clock) const;
  double EstimatedPrintTime(double eventtime) const { return ClockToPrintTime(GetClock(eventtime)); }
  virtual std::uint64_t PrintTimeToClock(double print_time) const;
  virtual double ClockToPrintTime(std::uint64_t clock) const;
  std::uint64_t Clock32ToClock64(std::uint32_t clock32) const;
  bool IsActive() const;
  virtual std::pair<double, double> CalibrateClock(double print_time, double eventtime);
  virtual std::string Stats(double eventtime) const;
  virtual std::string DumpDebug() const;

  // The clock response handler (receive task).
  void HandleClock(const msgproto::Params& params);

  double McuFreq() const;
  // (host time, clock, frequency) of the published estimate.
  std::array<double, 3> ClockEst() const;

 protected:
  reactor::Reactor& reactor_;

 private:
  double GetClockEvent(double eventtime);
  bool UpdateRegression(double sent, double clock);
  void UpdateBestRtt(double sent, double received);

  Serial* serial_ = nullptr;
  reactor::TimerPtr get_clock_timer_;
  msgproto::Bytes get_clock_cmd_;
  std::shared_ptr<chelper::CommandQueue> cmd_queue_;

  mutable std::mutex mu_;  // the model below
  double mcu_freq_ = 1.;
  int queries_pending_ = 0;
  std::uint64_t last_clock_ = 0;
  double time_avg_ = 0.;
  double time_variance_ = 0.;
  double clock_avg_ = 0.;
  double clock_covariance_ = 0.;
  double prediction_variance_ = 0.;
  double last_prediction_time_ = 0.;
  // Samples in a row skipped as too far from the model while they agreed with each other,
  // and the last one's offset from it.
  int far_run_ = 0;
  double far_diff_ = 0.;
  double min_half_rtt_ = 999999999.9;
  double min_rtt_time_ = 0.;
  std::array<double, 3> clock_est_ = {0., 0., 0.};
};

// A secondary microcontroller: its own model plus an adjustment that maps its clock
// onto the primary's print time.
class SecondarySync : public ClockSync {
 public:
  SecondarySync(reactor::Reactor& r, ClockSync& main_sync) : ClockSync(r), main_(main_sync) {}
  common::Status Connect(Serial& serial) override;
  common::Status ConnectFile(Serial& serial, bool pace) override;
  std::uint64_t PrintTimeToClock(double print_time) const override;
  double ClockToPrintTime(std::uint64_t clock) const override;
  std::pair<double, double> CalibrateClock(double print_time, double eventtime) override;
  std::string Stats(double eventtime) const override;
  std::string DumpDebug() const override;
  std::pair<double, double> ClockAdj() const { return {clock_adj_[0], clock_adj_[1]}; }

 private:
  ClockSync& main_;
  std::array<double, 2> clock_adj_ = {0., 1.};
  double last_sync_time_ = 0.;
};

}  // namespace zelto::clocksync
