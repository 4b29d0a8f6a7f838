// Pulse counters: a microcontroller counts the pulses on an input pin and reports the
// running count at a fixed interval. MCUCounter configures the counter, turns the
// report clocks into print times and extends the 32-bit count to 64 bits;
// FrequencyCounter derives pulses per second from successive reports (the fan
// tachometer measures its speed with one). The "[pulse_counter]" section itself
// builds nothing.
//
// Threads: construction and configuration on the reactor; reports, and with them the
// callbacks, on the microcontroller's receive thread. GetFrequency may be read on any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/msgproto/parser.h"

namespace zelto::extras::pulse_counter {

inline constexpr const char* kCounterStateFormat = "counter_state oid=%c next_clock=%u count=%u count_clock=%u";

// (print time of the poll that produced the report, 64-bit count, print time of the
// most recent counted pulse)
using CounterCallback = std::function<void(double time, std::uint64_t count, double count_time)>;
// (print time of the report, frequency in Hz)
using FrequencyCallback = std::function<void(double time, double frequency)>;

// The 64-bit count whose low 32 bits are `count32`, at or after `last`: the high half
// grows by one each time the reported count wraps.
std::uint64_t ExtendCount(std::uint64_t last, std::uint32_t count32);

class MCUCounter final : public std::enable_shared_from_this<MCUCounter> {
 public:
  // The pin may carry a pull mark ("^" or "~"), not an inversion; its chip must be a
  // microcontroller.
  static common::Result<std::shared_ptr<MCUCounter>> New(configfile::Printer& printer, const std::string& pin,
                                                         double sample_time, double poll_time);

  int GetOID() const { return oid_; }
  // Replaces the receiver of the reports (set it before the microcontroller connects).
  void SetupCallback(CounterCallback callback) { callback_ = std::move(callback); }
  // The configuration callback.
  common::Status BuildConfig();
  // A "counter_state" report.
  void HandleCounterState(const msgproto::Params& params);

 private:
  MCUCounter() = default;

  mcu::MCU* mcu_ = nullptr;
  int oid_ = 0;
  std::string pin_;
  int pullup_ = 0;
  double poll_time_ = 0.;
  std::uint64_t poll_ticks_ = 0;
  double sample_time_ = 0.;
  CounterCallback callback_;
  std::uint64_t last_count_ = 0;  // receive thread only
};

class FrequencyCounter final {
 public:
  static common::Result<std::shared_ptr<FrequencyCounter>> New(configfile::Printer& printer, const std::string& pin,
                                                               double sample_time, double poll_time);

  void SetupCallback(FrequencyCallback callback) { callback_ = std::move(callback); }
  // The frequency update of one report.
  void CounterCallback(double time, std::uint64_t count, double count_time);
  // The last frequency; 0 until a second report.
  double GetFrequency() const { return freq_.load(); }
  const std::shared_ptr<MCUCounter>& Counter() const { return counter_; }

 private:
  FrequencyCounter() = default;

  FrequencyCallback callback_;
  double last_time_ = 0.;
  std::uint64_t last_count_ = 0;
  bool has_last_ = false;
  std::atomic<double> freq_{0.};
  std::shared_ptr<MCUCounter> counter_;
};

// A frequency counter on `pin` seen only through its frequency: what a fan's
// tachometer needs (the fan module's counter factory).
common::Result<std::function<double()>> NewFrequencyGetter(configfile::Printer& printer, const std::string& pin,
                                                           double sample_time, double poll_time);

// Registers the module "pulse_counter" (the one-word section, which builds nothing).
void Register();

}  // namespace zelto::extras::pulse_counter
