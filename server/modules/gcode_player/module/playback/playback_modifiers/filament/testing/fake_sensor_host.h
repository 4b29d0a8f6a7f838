// A motion host's filament sensors as the filament modifiers' tests need them: each
// flush of a tool's sample collection returns the next scripted batch (nothing after
// the last one), the status requests answer the tool's scripted state, and every
// request is recorded. Safe to use from the watch task and the test at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_sensor.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/modifier_support.h"

namespace varnod::modules::gcode_player::playback::filament::testing {

class FakeSensorHost {
 public:
  // A channel into this host, for a filament-control helper.
  std::unique_ptr<RequestChannel> Channel();

  // The next flushes of the sensor section return these batches in order.
  void AddBatches(const std::string& section, std::vector<EncoderSamples> batches);
  // What fetch and pop answer for the section.
  void SetStatus(const std::string& section, EncoderData data);
  // The methods asked for so far.
  std::vector<std::string> Requests() const;
  std::size_t Count(const std::string& method) const;

 private:
  common::Json Answer(const common::Json& request);

  mutable std::mutex mu_;
  std::map<std::string, std::deque<EncoderSamples>> batches_;
  std::map<std::string, EncoderData> status_;
  std::vector<std::string> requests_;
};

// A batch of length readings from (t, value, extruder) steps.
EncoderSamples MmBatch(std::initializer_list<std::array<double, 3>> steps);

// The event codes a modifier recorded, in order.
class RecordedEvents {
 public:
  void Add(std::uint32_t code) {
    std::lock_guard lock(mu_);
    codes_.push_back(code);
  }
  std::vector<std::uint32_t> Get() const {
    std::lock_guard lock(mu_);
    return codes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    codes_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint32_t> codes_;
};

// A modifier's services on the host: its sensor connection goes there, its settings are
// `store`, its events are recorded, Z is homed and every profile reads as `profile`.
FilamentModifierServices ServicesOn(FakeSensorHost& host, const hwdata::Printer& printer, storage::Storage& store,
                                    RecordedEvents& events, const material_profiles::Profile& profile);

// Waits up to 10 s for `done`.
template <typename F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace varnod::modules::gcode_player::playback::filament::testing
