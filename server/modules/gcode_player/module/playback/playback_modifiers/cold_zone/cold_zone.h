// Cold zone control: protects the material of a slicer job from an overheated print-head
// heat sink. While such a job plays, a monitoring task reads the heat-sink sensor every
// 300 ms; once it is warmer than the lowest heat-sink limit of the materials in use, the
// next job command is preceded by the library's cooling pause (park, idle the nozzles,
// wait for the heat sink, reheat, back to the print), which does not count as print
// time, and a warning event is recorded.
//
// The monitoring task and the playback task share only the two atomic flags; the task
// is joined when the job stops, so no task outlives the job's library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback {

inline constexpr char kColdZoneSensor[] = "temperature_sensor rtd3";
inline constexpr auto kColdZonePeriod = std::chrono::milliseconds(300);

struct ColdZoneOptions {
  // Records the warning event (packed code) best effort; null: the "logger" module,
  // from a task of its own.
  std::function<void(std::uint32_t code)> record_event;
};

class ColdZoneControl final : public PlaybackModifier {
 public:
  explicit ColdZoneControl(ColdZoneOptions options = {});
  ~ColdZoneControl() override;
  ColdZoneControl(const ColdZoneControl&) = delete;
  ColdZoneControl& operator=(const ColdZoneControl&) = delete;

  void OnStart(gcode_handling::Parser* parser) override;
  void OnFinish(gcode_handling::Parser* parser) override;

  // One reading of the monitoring task: sets the trigger when the heat sink is warmer
  // than the limit.
  void Check();
  bool Triggered() const { return trigger_.load(); }

 private:
  common::Status process(gcode_handling::ActionsLib* lib);
  void mainLoop();
  void stop();

  const ColdZoneOptions options_;
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> trigger_{false};
  gcode_handling::mrdq::MrdqActionsLib* mrdqCtx_ = nullptr;  // set by the playback task while the loop is stopped
  std::function<bool()> unhook_;
  std::mutex wakeMu_;
  std::condition_variable wake_;
  std::thread loop_;
};

}  // namespace varnod::modules::gcode_player::playback
