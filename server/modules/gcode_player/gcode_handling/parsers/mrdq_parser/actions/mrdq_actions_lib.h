// The action library of the maker's slicer dialect.
//
// A job of the maker's slicer carries the slicer's numbers, not the printer's: feed
// rates, extrusion and temperatures are computed on the printer from the user's speed
// profile and the material profile of each tool, so the same job prints differently
// when the user changes a profile. This library holds what that needs besides the
// plain library it wraps: the profile views, the job's line types and layer times, the
// tools it uses, the tools already purged, the extra length of the next unretraction
// and the speed factor of a recovery; and it builds the actions that take their values
// from the profiles (temperatures, chamber fans, the cold-zone wait, the part fan,
// retraction, purges, pressure advance, accelerations).
//
// The playback, the print-time estimate and the service procedures each build one per
// job. Its actions run on the player's task, which alone touches the line map, the
// purged tools and the values kept for moves; the playback's modifiers call the
// cold-zone and temperature values from their own tasks, and set SpeedOverride and
// G11AdditionalLength, which are atomic for that.
//
// What moves read for every line (the current tool, layer and speed mode, the current
// tool's material and speeds) is kept until the settings store's revision or a profile
// cache's generation changes, so a live view still sees every profile change at the
// next move and a steady print reads neither the store nor the caches.
#pragma once

#include <atomic>
#include <bitset>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/core/hooking/server_hook.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/utils/line_map/line_map.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/utils/time_manager/time_manager.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/speed_profiles/api_client/api_client.h"

namespace varnod::modules::gcode_handling::mrdq {

class MrdqActionsLib;

using MaterialProfilesClient = material_profiles::LocalMaterialProfilesApiClient;
using SpeedProfilesClient = speed_profiles::LocalSpeedProfilesApiClient;
using MaterialProfile = material_profiles::Profile;
using LineSpeeds = speed_profiles::cacher::LineSpeedMap;

// What the slicer's tool change tells the hooks around it.
struct MrdqToolchangeCtx {
  std::uint8_t PrevTool = 0;
  std::uint8_t NextTool = 0;
  MrdqActionsLib* Lib = nullptr;
};

using ToolchangeHookList = hooking::ServerHook<MrdqToolchangeCtx, common::Status>;
using MrdqHookList = hooking::ServerHook<MrdqActionsLib*, common::Status>;

// The dialect's hook points; the playback's idle-temperature manager registers on the
// tool change's end and on the layer change.
struct HookStorage {
  ToolchangeHookList T1XBeforeToolchage;
  ToolchangeHookList T1XAfterToolchage;
  MrdqHookList M532OnEnd;
};

// Runs the hooks in registration order as the plain library's hook runner does:
// continuations are gathered into one, any other error ends the run.
template <typename T>
common::Status ExecuteMrdqHook(const hooking::ServerHook<T, common::Status>& hooks, const T& value) {
  ActionsSet collected;
  std::optional<common::Error> failure;
  hooks.VisitHook(value, [&](const common::Status& result) {
    if (result) return true;
    if (const NeedsMoreToBePlayed* more = FindContinuation(result.error())) {
      collected.insert(collected.end(), more->Actions.begin(), more->Actions.end());
      return true;
    }
    failure = result.error();
    return false;
  });
  if (failure) return common::Fail(std::move(*failure));
  if (!collected.empty()) return common::Fail(PlayMore(std::move(collected)));
  return common::Ok();
}

void LogHookFailure(std::exception_ptr failure);

// An action that runs the hooks; a callback that throws is logged and counts as
// success, so a broken modifier never ends the print.
template <typename T>
GCodeAction WrapMrdqHookTriggerIntoAction(const hooking::ServerHook<T, common::Status>& hooks, T value) {
  return [&hooks, value]() -> common::Status {
    try {
      return ExecuteMrdqHook(hooks, value);
    } catch (...) {
      LogHookFailure(std::current_exception());
      return common::Ok();
    }
  };
}

// The profile views a library starts with; a live view of each cache when not given.
// The print-time estimate gives snapshots, so a profile change never reaches an
// estimate half-way.
struct MrdqLibOptions {
  std::optional<MaterialProfilesClient> MaterialProfiles;
  std::optional<SpeedProfilesClient> SpeedProfiles;
};

// ---- the temperatures a nozzle works at --------------------------------------------------

// The lowest nozzle temperature taken from a material profile for work that heats and
// waits, °C. The motion host extrudes at any temperature, so the floor is the server's:
// a target at or below the room is never reached from above (a wait for the nozzle
// within 5 °C of it would hold for ever, or pass at once and extrude through a cold
// nozzle). The coolest temperature of the factory profiles is PLA's extraction at 80 °C.
inline constexpr int kMinNozzleWorkTemperature = 60;
// A profile temperature the nozzle cannot work at, refused before anything heats.
inline constexpr common::ErrorKind kUnworkableNozzle{"unworkable nozzle temperature"};

// The temperatures of a material profile that heat a nozzle.
enum class NozzleTemperature { kPrint, kFirstLayer, kExtract };

// A tool whose profile gives a temperature its nozzle cannot work at.
struct UnworkableNozzle {
  std::uint32_t tool = 0;
  std::string profile;
  NozzleTemperature which = NozzleTemperature::kPrint;
  int temperature = 0;
  int max = 0;  // the heater's sensor range; 0 when it could not be read

  // The page's subtitle: the temperature is not set (0) or not allowed.
  std::string Subtitle() const;
  // The user's words: the nozzle (numbered from 1), the profile, the temperature and the
  // range, and what to do; `again` names what to start again ("процедуру", "печать").
  std::string Why(const std::string& again) const;
};

class MrdqActionsLib {
 public:
  MrdqActionsLib(std::shared_ptr<gcode_handling::ActionsLib> lib, MrdqLibOptions options = {});
  MrdqActionsLib(const MrdqActionsLib&) = delete;
  MrdqActionsLib& operator=(const MrdqActionsLib&) = delete;

  // ---- the job's state ----------------------------------------------------------------

  // The plain library; every plain operation is reached through it.
  const std::shared_ptr<gcode_handling::ActionsLib> ActionsLib;
  TimeManager LayerTimeManager;
  mrdq::LineMap LineMap;
  mrdq::HookStorage HookStorage;
  // 1 or 2: both nozzles; 3: the first only; 4: the second only; 0 before the
  // playback sets it from the job's metadata.
  int ActiveNozzles = 0;
  bool DisableMinLayerTime = false;
  // Added to the next unretraction once (the slicer's tool change with fast switching).
  std::atomic<double> G11AdditionalLength{0};
  // Above 0: the factor on the user's feed rates (the playback's recovery after a power
  // loss).
  std::atomic<double> SpeedOverride{0};
  // Tools purged since the job started.
  std::bitset<256> PurgedTools;

  gcode_handling::ActionsLib* Lib() const { return ActionsLib.get(); }

  // The profile views. Replacing one is for the library's owner before the job plays.
  const MaterialProfilesClient& MaterialProfiles() const { return materials_; }
  const SpeedProfilesClient& SpeedProfiles() const { return speeds_; }
  void SetMaterialProfiles(MaterialProfilesClient view);
  void SetSpeedProfiles(SpeedProfilesClient view);

  // What the playback takes from the job's metadata before the job plays: the
  // active-nozzle code and the header's line types (a type whose base speed is not
  // above 0 is left out with a log line). The stored speed mode's table (the standard
  // mode's when it does not read) is made current first, so its accelerations replace
  // the header's.
  void ApplyJobMetadata(const services::GCodeMetadata& metadata);

  // ---- tools --------------------------------------------------------------------------

  // The tools whose materials the job uses.
  std::vector<int> ProfileToolIDs() const;
  // Every tool of the printer ([0] on a printer without tools).
  std::vector<int> AllToolIDs() const;
  int ToolCount() const { return static_cast<int>(ActionsLib->Printer.GetAllTools().size()); }
  // The stored current tool, as moves see it.
  std::int64_t CurrentTool();
  // The stored current layer, as moves see it.
  std::int64_t CurrentLayer();
  // The tool's material profile, read now through the view.
  common::Result<MaterialProfilesClient::Shared> ToolMaterial(std::int64_t tool) const;
  // The current tool's material profile, as moves see it.
  const common::Result<MaterialProfilesClient::Shared>& CurrentMaterial();
  // The "th0_inverted" setting (false when unreadable).
  bool Th0Inverted() const;
  // The first of `which` temperatures of `profile` (the material of `tool`) below
  // kMinNozzleWorkTemperature or above the tool's sensor range (asked of the heater
  // watchdog; a range that cannot be read leaves the floor only, and the target is held
  // to the range when it is set). `types`: the watchdog's answer when the caller has read
  // it already, for a check of several tools.
  std::optional<UnworkableNozzle> UnworkableTemperature(
      int tool, const MaterialProfile& profile, std::initializer_list<NozzleTemperature> which,
      const std::optional<std::map<std::string, hwdata::HeaterType>>& types = std::nullopt) const;
  // The heater watchdog's sensor types, or none (logged) when it cannot be read.
  std::optional<std::map<std::string, hwdata::HeaterType>> NozzleSensorTypes() const;

  // ---- feed rates and extrusion (mm/min) ------------------------------------------------

  double GetTravelFeedrate();
  double GetUserNominalFeedrate();
  double RecalculateFeedrateForCurrentLineType(double feedrate);
  double ApplyFirstLayerSpeedLimit(double feedrate);
  double RecalculateExtrusionForCurrentProfile(double e);
  // The material's bridge speed (mm/s) while the current line type is a bridge.
  std::optional<double> GetBridgeSpeed();
  double clampFeedrate(double feedrate);
  double applySpeedOverride(double feedrate) const;

  // ---- values from the material profiles --------------------------------------------------

  common::Result<int> GetMrdqTableTemp();
  common::Result<int> GetMrdqTableTempForAllTools();
  common::Result<int> GetMrdqChamberTemp();
  common::Result<int> GetMrdqChamberTempForAllTools();
  int GetMrdqChamberRecirc();  // percent
  int GetMrdqChamberIntake();  // percent
  int GetMrdqMinLayerTime();   // seconds
  // Through `view`, or the live view when none is given.
  common::Result<int> GetMrdqColdZoneTemp(const std::optional<MaterialProfilesClient>& view = std::nullopt) const;
  common::Result<int> GetToolTemperature(int tool);
  // The target a tool heats back to: 0 for a tool that is not heating, else its
  // material's temperature for the stored layer.
  common::Result<int> GetToolMRDQOverride(int tool, const services::HeaterData& entry);
  // True when the hot end's cold zone is warmer than the materials allow, and when
  // that cannot be told.
  bool IsRadiatorOverheated(services::HwInteractionApiClient& state,
                            const std::optional<MaterialProfilesClient>& view = std::nullopt) const;

  // ---- temperature and chamber actions ------------------------------------------------------

  GCodeAction UpdateTableTemperature();
  GCodeAction UpdateTableTemperatureForAllTools();
  GCodeAction UpdateChamerTemperature();
  GCodeAction UpdateChamerTemperatureForAllTools();
  GCodeAction UpdateChamberFan(bool recirculation, bool intake);
  GCodeAction UpdateToolTemperature(int tool, services::HeatersData heaters);
  GCodeAction UpdateToolTemperatureToIdle(int tool);
  GCodeAction ReachToolTemperature(int tool);
  // The action and its cell, set when the tool was cold and the action heated it at its
  // cleaner (and changed to it and purged it there).
  std::pair<GCodeAction, std::shared_ptr<bool>> ReachWithStandby(int tool);
  GCodeAction StartColdZoneTempPause();
  GCodeAction AwaitColdZoneTemp(std::optional<geometry::Point3D> back_to);
  common::Status ensureChamberRecirculation();
  common::Result<double> getFanSpeed(const std::string& fan);

  // ---- part fan, retraction, purge, layers ----------------------------------------------------

  GCodeAction UpdateModelFan();
  bool fanHandleBridge();
  bool fanOmitByOuterWallCheck();
  // The material's retraction and unretraction; the motion host's E is then set to the
  // job's E `e` by the material's flow, for the job line that follows.
  GCodeAction Retract(double e);
  GCodeAction Unretract(double e, double extra);
  // The same where no job line asked for them (the dwell's): E is set back to what the
  // motion host had before the move, which the tracker holds in its own units already.
  GCodeAction RetractInPlace();
  GCodeAction UnretractInPlace();
  void MarkPurged(std::uint8_t tool) { PurgedTools.set(tool); }
  bool IsPurged(std::uint8_t tool) const { return PurgedTools.test(tool); }
  bool MrdqNeeedsToolPurge(int tool) const;
  GCodeAction MrdqPushThroughCleaner();
  GCodeAction ForcePushThroughCleaner();
  double GetPushThroughCleanerTime();
  GCodeAction StartLayer(std::int64_t layer);
  GCodeAction EndLayer(std::int64_t layer);
  GCodeAction ReloadCurrentAcceleration();
  GCodeAction UpdatePA();

 private:
  // What moves read, valid while the key it was read under holds.
  struct MoveInputs {
    bool valid = false;
    std::uint64_t revision = 0, materials = 0, speeds = 0, views = 0;
    std::int64_t tool = 0;
    std::int64_t layer = 0;
    std::optional<std::uint8_t> speed_mode;  // none when it does not read
    common::Result<MaterialProfilesClient::Shared> material;
    common::Result<SpeedProfilesClient::Shared> line_speeds;
  };
  const MoveInputs& Inputs();

  // The minimum or maximum of a profile value over `tools`; the first tool's profile
  // must read (`first_missing` is logged otherwise).
  common::Result<int> MinOver(const MaterialProfilesClient& view, const std::vector<int>& tools,
                              int (*value)(const MaterialProfile&, bool first_layer), const char* first_missing,
                              bool first_layer) const;
  int MaxOver(const std::vector<int>& tools, std::int32_t MaterialProfile::*field) const;
  GCodeAction ChamberTemperatureAction(bool all_tools);
  GCodeAction PurgeAction(bool force);
  // `job_e` none: E back to the tracker's from before the move.
  GCodeAction RetractionMove(std::optional<double> job_e, double extra, bool unretract);
  std::string ToolSection(int tool) const;
  bool ValidTool(int tool) const { return tool >= 0 && tool < ToolCount(); }
  std::optional<bool> ChamberInUse() const;

  MaterialProfilesClient materials_;
  SpeedProfilesClient speeds_;
  std::uint64_t views_ = 0;  // counts replacements of the views
  MoveInputs inputs_;
};

// A library on a plain library made with NewActionsLib (the playback's and the
// procedures' services), with live profile views.
std::unique_ptr<MrdqActionsLib> NewMrdqActionsLib(const hwdata::Printer& printer,
                                                  std::shared_ptr<services::IGCodePlayerControls> controls);

}  // namespace varnod::modules::gcode_handling::mrdq
