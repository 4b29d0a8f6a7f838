// What the two filament modifiers share: the job's libraries, the services they reach,
// the event codes, and the sensor connection that each keeps for the module's life.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/parser.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_sensor.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_state_handler.h"

namespace varnod::modules::gcode_player::playback::filament {

// Event codes of source 80: level << 30 | number << 14 | origin << 8 | specification.
constexpr std::uint32_t PackedEvent(std::uint32_t level, std::uint32_t number, std::uint32_t origin,
                                    std::uint32_t spec) {
  return level << 30 | number << 14 | origin << 8 | (spec & 0xff);
}
// "Hotswap".
inline constexpr std::uint32_t kHotswapEvent = PackedEvent(0, 26, 0, 0);
// "End-of-Filament triggered (Nozzle {Component})", with the tool.
constexpr std::uint32_t EndOfFilamentEvent(int tool) { return PackedEvent(2, 20, 1, static_cast<std::uint32_t>(tool)); }
// "Filament Flow Control triggered on Nozzle {Component}", with the tool.
constexpr std::uint32_t FlowControlEvent(int tool) { return PackedEvent(1, 26, 1, static_cast<std::uint32_t>(tool)); }
// "Filament stopped feeding (Nozzle {Component})", with the tool.
constexpr std::uint32_t StoppedFeedingEvent(int tool) { return PackedEvent(2, 26, 1, static_cast<std::uint32_t>(tool)); }

// The libraries of the job a parser plays; both null for a parser of neither dialect,
// `mrdq` set for a slicer job. `generation` is the library's: the next job's library
// may come at the same address, so a new job is told by it.
struct JobContext {
  gcode_handling::ActionsLib* lib = nullptr;
  gcode_handling::mrdq::MrdqActionsLib* mrdq = nullptr;
  std::uint64_t generation = 0;
};
JobContext JobOf(gcode_handling::Parser* parser);

// What a filament modifier reaches; members left empty take the real service.
struct FilamentModifierServices {
  // The motion host's API socket, for the sensor connection.
  std::string ZeltoSocketPath;
  // Null: the process's settings store.
  storage::Storage* Store = nullptr;
  // Makes the sensor connection, trying while `keep_trying` says so.
  std::function<std::shared_ptr<FcHelper>(const std::function<bool()>& keep_trying)> MakeSensor;
  // Records an event of source 80 without additional data, best effort and without
  // holding up the caller. Null: the "logger" module, from a task of its own.
  std::function<void(std::uint32_t code)> AddEvent;
  // Null: the process's material-profile cache.
  ProfileReader Materials;
  // The homed flags of x, y, z, a, b. Null: the "hw-interaction-module".
  std::function<common::Result<std::array<bool, 5>>()> HomedAxes;
  // The folder of the slip check's trace file; empty: no trace.
  std::string TraceDir;
  // The watch periods.
  std::chrono::milliseconds RunoutPeriod{100};
  std::chrono::milliseconds SlipPeriod{400};
};
// The members left empty filled with the real services.
FilamentModifierServices WithRealServices(FilamentModifierServices services, const hwdata::Printer& printer);

// The sensor connection of one modifier: made by the watch task the first time it is
// needed, so that a motion host that is not up yet never holds up the print, and kept
// afterwards.
class SensorLink {
 public:
  // The connection, made now when there is none (trying while `keep_trying`); null when
  // it gave up.
  std::shared_ptr<FcHelper> Connect(const FilamentModifierServices& services,
                                          const std::function<bool()>& keep_trying);
  // The connection when it is made; null before.
  std::shared_ptr<FcHelper> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<FcHelper> sensor_;
};

inline constexpr char kNotConnected[] = "filament sensors are not connected yet";

// The explanation followed by the handler's quiet pause or hot swap for the job (the
// slicer dialect's form for a slicer job), and whether it swaps the tool. Without a
// sensor connection no other tool qualifies.
std::pair<gcode_handling::ActionsSet, bool> ActionsInsteadOfTool(RunoutHelper& helper, const JobContext& ctx,
                                                                 gcode_handling::ActionsLib* lib,
                                                                 FcHelper* sensor,
                                                                 const std::string& explanation);

// What both modifiers are made of: the hardware model, the services, the sensor
// connection, the state handler, the job's libraries and hooks, and the watch task.
class FilamentModifierBase : public PlaybackModifier {
 public:
  // The sensor connection, made now when there is none (trying while `keep_trying`).
  std::shared_ptr<FcHelper> Connect(const std::function<bool()>& keep_trying) {
    return link_.Connect(services_, keep_trying);
  }

 protected:
  FilamentModifierBase(hwdata::Printer printer, FilamentModifierServices services);
  // A derived modifier stops the watch task in its own destructor, before its members go.
  ~FilamentModifierBase() override;

  storage::Storage& store() const;
  // Takes the job's libraries from the parser; false when it plays neither dialect and
  // no job was seen before.
  bool takeJob(gcode_handling::Parser* parser);
  // Runs `body` as the watch task; is_running_ is set first.
  void startLoop(std::function<void()> body);
  // Ends the watch task and waits for it.
  void stopLoop();
  // Waits `period`, or less when the task is stopped; false when it was.
  bool sleepWhileRunning(std::chrono::milliseconds period);
  // Removes the hooks of the current start.
  void unhookAll();

  hwdata::Printer Printer;
  FilamentModifierServices services_;
  SensorLink link_;
  std::optional<RunoutHelper> runoutHelper_;
  std::atomic<bool> is_running_{false};
  JobContext ctx_;
  std::vector<std::function<bool()>> unhookF_;

 private:
  std::mutex wakeMu_;
  std::condition_variable wake_;
  std::thread loop_;
};

}  // namespace varnod::modules::gcode_player::playback::filament
