// Model surface control: pauses a print when the nozzle runs into the printed part (a
// part that came loose from the plate, or excess material on the layer).
//
// Contact is sensed in one of two ways, chosen once from the printer model: the head's
// load cell, whose force is compared with a tare taken after every homing, or, on heads
// that home Z with a probe, the button "gcode_button opening_sensor" on the probe's
// switch, whose "PRESSED" state means contact. A contact held for 200 ms, outside
// homing and cleaning, above the first layer, at least 3 mm up and with the head inside
// the print volume pauses the job before its next command, once per contact.
//
// The feature follows the setting "model_surface_control" (missing or unreadable: on).
// With it off, the tare after homing is skipped as well: a printer whose load-cell
// deviation was never set must still be able to home and print.
//
// A subscription task of its own, started once per modifier, feeds the sensor's state
// in; the playback task runs the hooks. `mu_` guards everything they share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/module/playback/playback.h"

namespace varnod::modules::gcode_player::playback {

inline constexpr char kButtonSection[] = "gcode_button opening_sensor";
inline constexpr char kSurfaceStateText[] = "сработал контроль поверхности модели";
inline constexpr char kInvalidDeviation[] = "model surface control requires a valid load cell deviation";
inline constexpr char kNoValidTareSamples[] = "load cell tare sample collection returned no valid samples";
// How long a contact must last before it pauses the job.
inline constexpr auto kContactHold = std::chrono::milliseconds(200);
// Below this height of the job the nozzle is too close to the plate to tell.
inline constexpr double kMinContactZ = 3.0;

struct ModelSurfaceOptions {
  // Contact times; the process's clock when null.
  common::Clock* clock = nullptr;
  // Records the surface event (packed code) best effort; null: the "logger" module,
  // from a task of its own.
  std::function<void(std::uint32_t code)> record_event;
  // False: no subscription task is started; the sensor's state arrives only through
  // UpdateSubscription.
  bool subscribe = true;
};

class ModelSurfaceControl final : public PlaybackModifier {
 public:
  ModelSurfaceControl(const hwdata::Printer& printer, std::string socket_path, ModelSurfaceOptions options = {});
  ~ModelSurfaceControl() override;
  ModelSurfaceControl(const ModelSurfaceControl&) = delete;
  ModelSurfaceControl& operator=(const ModelSurfaceControl&) = delete;

  void OnStart(gcode_handling::Parser* parser) override;
  void OnFinish(gcode_handling::Parser* parser) override;

  // One status of the watched object and its motion-host time.
  void UpdateSubscription(const common::Json& status, const common::Json& eventtime);
  // The pause decision for a command start at `now`; true once per contact.
  bool ShouldPause(common::Clock::TimePoint now);
  // The tare after a homing (load-cell method only).
  common::Status OnHomingEnd(gcode_handling::ActionsLib* lib);

  const std::string& LoadCellName() const { return loadCellName_; }
  const std::string& SensorSection() const { return sensorSection_; }
  bool Subscribed() const { return subscriptionStarted_.load(); }

 private:
  common::Status process(gcode_handling::ActionsLib* lib);
  void setHoming(bool homing);
  void setInCleaner(bool in_cleaner);
  common::Status tare(gcode_handling::ActionsLib* lib, bool& collecting);
  void startSubscription();
  void subscribe();
  common::Clock& clock() const { return options_.clock != nullptr ? *options_.clock : common::SystemClock(); }

  const ModelSurfaceOptions options_;
  const hwdata::PrintVolume volume_;
  std::string loadCellName_;
  std::string sensorSection_ = kButtonSection;
  const std::string socketPath_;

  std::once_flag subscriptionOnce_;
  std::atomic<bool> subscriptionStarted_{false};
  std::atomic<bool> stopping_{false};
  std::thread subscription_;

  std::mutex mu_;
  double tare_ = 0;
  double deviation_ = 0;
  bool tareReady_ = false;
  double tareEventtime_ = 0;
  gcode_handling::ActionsLib* context_ = nullptr;  // the job watched; only read while it runs
  std::uint64_t job_ = 0;                           // its library's generation
  bool active_ = false;
  bool homing_ = false;
  bool inCleaner_ = false;
  bool pressed_ = false;
  bool handled_ = false;
  common::Clock::TimePoint pressedAt_{};
  std::vector<std::function<bool()>> unhook_;
};

}  // namespace varnod::modules::gcode_player::playback
