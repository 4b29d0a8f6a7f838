// What the calibration procedures share: the wrapping of a body in Start (the print
// check, the fresh form, the parking), the moves whose failure fails the run, the
// nozzle-press rule (the setting "z_offset" within ±0.5 mm), the template-print form
// shown while a test object prints through the playback, the start of and the wait for
// such a print, and the filament check that comes before it. The heaters and the fan
// put back after a procedure are in heat_restore.h.
//
// Everything here runs on the procedure's task; the tracker is the only thing shared
// with the module's handlers, and it locks itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "server/core/storage/storage.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/helpers/filament_control_helper/fc_helper.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/models/models.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::calibration {

using services_base::Library;

inline constexpr char kCancel[] = "cancel";
inline constexpr char kContinue[] = "continue";
inline constexpr char kFinish[] = "finish";
inline constexpr char kNozzlePress[] = "nozzle_press";

// ---- Start --------------------------------------------------------------------------

// What Start does around a procedure's body.
struct StartSteps {
  // Return at once, without a form, while the playback reports a print (paused or not);
  // a playback that does not answer counts as no print.
  bool print_check = false;
  // A fresh tracker and the current language before the body; without it the body
  // begins the run itself (RunState::Begin) at its top.
  bool fresh_form = false;
  // The tool head parked once the body has returned.
  bool park = false;
};
// Runs `body` wrapped as `steps` say; false when the print check kept it from running.
bool RunStart(RunState& run, Library* lib, const StartSteps& steps, const std::function<void()>& body);

// ---- moves that must not fail quietly ---------------------------------------------------

// Plays `actions` with the user's answers looked at after each one (ExecOrCancel); true
// when the user cancelled. A list that fails (a homing that met no stall, a move the
// printer refused) fails the run with its error, so the runner reports and records it
// instead of an end that looks like a normal one.
bool PlayOrFail(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions);
// One action played to its end, the actions it asks for in its place included; a
// failure fails the run with its error, after `context` when one is given.
void PlayOrFail(Library* lib, gcode_handling::GCodeAction action, const std::string& context = "");

// ---- nozzle press -------------------------------------------------------------------

inline constexpr double kZOffsetLimit = 0.5;
// The value within ±0.5 mm, rounded to the micrometre so that repeated 0.01 steps do
// not drift off the bound the buttons are compared with.
double ClampZOffset(double z);
// The change that `step` makes of `current` once the result is clamped: what a live
// adjustment sends to the print (0: nothing to send).
double ClampedStep(double current, double step);
// The button id of a step editor as a step in millimetres; nothing when it is no number.
std::optional<double> ParseStep(const std::string& id);

// The live Z offset of the running print: shifts it by `delta` mm and adds `delta` to
// the stored "z_offset".
class ZOffsetAdjuster {
 public:
  virtual ~ZOffsetAdjuster() = default;
  virtual common::Status SendZOffsetAdjust(double delta) = 0;
};

// What a template procedure asks of the playback.
class TemplatePlayer {
 public:
  virtual ~TemplatePlayer() = default;
  virtual common::Result<gcode_player::Status> GetStatus() = 0;
  virtual common::Status SendCancel() = 0;
  virtual common::Status StartPlaybackFromPayload(const gcode_player::StartPlayback& start) = 0;
};

// Both over the playback's HTTP client.
class PlayerClient final : public TemplatePlayer, public ZOffsetAdjuster {
 public:
  explicit PlayerClient(gcode_player::GCodePlayerApiClient client) : client_(std::move(client)) {}
  common::Result<gcode_player::Status> GetStatus() override { return client_.GetStatus(); }
  common::Status SendCancel() override { return client_.SendCancel(); }
  common::Status StartPlaybackFromPayload(const gcode_player::StartPlayback& start) override {
    return client_.StartPlaybackFromPayload(start);
  }
  common::Status SendZOffsetAdjust(double delta) override { return client_.SendZOffsetAdjust(delta); }

 private:
  gcode_player::GCodePlayerApiClient client_;
};

// ---- the template-print form ----------------------------------------------------------

// The form of a running template print: the procedure's printing page with "cancel"
// and the nozzle press, and the gap editor that adjusts the print live. The nozzle
// press is offered while the playback is not busy; with `first_layer_press_only` only
// on layer 0, and an open editor closes once the print leaves layer 0.
class TemplatePrintForm {
 public:
  // Shows the printing page at once. `store` is the settings store the layer and the
  // stored "z_offset" are read from.
  TemplatePrintForm(ServiceUiTracker& tracker, const localization::Localization& locale, Layout printing,
                    ZOffsetAdjuster& adjuster, bool first_layer_press_only, const storage::Storage& store);

  // One status of the running print; takes at most one press without waiting. True
  // when the user asked to cancel the print.
  bool Poll(const gcode_player::Status& status);

 private:
  bool layerAllowsPress() const;
  bool pressOffered() const;
  void showPrinting();
  void showAdjust();
  void adjust(double step);

  ServiceUiTracker& tracker_;
  const localization::Localization& locale_;
  Layout printing_;
  ZOffsetAdjuster& adjuster_;
  bool firstLayerPressOnly_;
  const storage::Storage& store_;
  std::int64_t layer_ = 0;
  bool isAdjusting_ = false;
  bool isBusy_ = true;
};

// ---- the template print ---------------------------------------------------------------

inline constexpr std::chrono::milliseconds kTemplatePollPeriod{200};
// How long the playback's status may stay unreadable before the wait gives up: a
// single failed read says nothing about the print, which goes on.
inline constexpr std::chrono::seconds kStatusReadGrace{5};

struct TemplateStart {
  std::string path;
  bool disable_end_routine = false;
  bool disable_min_layer_time = false;
};
// Before a template print: the first-layer and the printing temperature of each of
// `tools`' material profiles under the nozzle rule (60 °C up to the heater's range). The
// template heats with "M104"/"M109" from the profiles, and the playback's wait would
// pass at once on 0 °C or a target below the room and extrude through a cold nozzle.
// A refused temperature shows a page titled `title` naming the nozzle, the profile and
// the temperature, and waits for its "finish"; true then, and nothing is printed. A tool
// without a profile is left to the procedure's own check.
bool RefusedTemplateTemperatures(Library* lib, ServiceUiTracker& tracker, const std::vector<std::uint32_t>& tools,
                                 const std::string& title, const std::string& finish_label);

// Starts the template file on the playback. No template print ends with the notice
// of a finished print: the procedure shows its own pages afterwards.
common::Status StartTemplatePrint(TemplatePlayer& player, const TemplateStart& start);

// The one rule for the end of a template print: no print in progress and no job loaded
// any more (the playback clears its reading only once its end routine is over).
bool TemplatePrintEnded(const gcode_player::Status& status);

// Reads the status every 200 ms and hands each one of the running print to `poll`
// (true: the user asked to cancel, and a cancel is sent; a refused cancel is logged,
// sent again at every later pass until the playback takes it, and the wait goes on:
// the user's press stands) until the print has ended; returns that last status. A failed
// read is tried again; after 5 s without a readable status the last error, wrapped as
// "read the template print status: %w".
common::Result<gcode_player::Status> AwaitTemplatePrint(TemplatePlayer& player,
                                                        const std::function<bool(const gcode_player::Status&)>& poll,
                                                        common::Clock& clock = common::SystemClock());

// How a template print ended, as the procedure that waited for it saw it.
struct TemplatePrintEnd {
  // The user cancelled it on the template-print form.
  bool cancelled = false;
  // The playback's status could not be read for 5 s: nothing is known of the print.
  bool unread = false;
  // The print was cancelled, but not on the form (the print screen, another client).
  bool cancelled_elsewhere = false;
  // Why it did not print to its end: the playback's last error, the exit code of a print
  // that stopped without one ("the print ended with code %d"), or the read error. Empty
  // when it printed to its end.
  std::string failure;
};
// AwaitTemplatePrint with the form polled until the user cancels (then no more: the
// cancel is sent until the playback takes it, and a later press adds nothing).
TemplatePrintEnd AwaitTemplatePrintEnd(TemplatePlayer& player, TemplatePrintForm& form,
                                       common::Clock& clock = common::SystemClock());

// ---- filament before a template ------------------------------------------------------

// The first of tools 0 .. count-1 whose own presence control is on ("enc_%d_used_in_frs",
// else "filament_presence") and whose sensor, read without error and enabled, sees no
// filament.
std::optional<std::uint32_t> ToolWithoutFilament(const storage::Storage& store,
                                                 filament_control_helper::FilamentDataReader& reader,
                                                 std::size_t count);
// Fails the run with the locale's no-filament text (the tool's number from 1) when a
// tool of the printer has no filament; asks the sensors through the library's queue.
void CheckFilament(Library* lib, const localization::Localization& locale);

}  // namespace varnod::modules::services::calibration
