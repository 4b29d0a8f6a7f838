// The library's state, the tools a job uses, what moves read, the feed-rate rules and
// the values computed from the material profiles.
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/format.h"
#include "common/stacktrace.h"
#include "server/core/modframe/log.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/cacher/cacher.h"

namespace varnod::modules::gcode_handling::mrdq {
namespace {

// The line-speed entry of travel moves.
constexpr int kTravelProfile = 6;
// Feed rates without a usable speed profile (mm/min).
constexpr double kDefaultTravelFeedrate = 6000;
// The first layer runs at half speed, down to this (mm/min).
constexpr double kFirstLayerMinFeedrate = 600;
// The feed-rate limits of the speed modes (mm/min): silent, and the others.
constexpr double kSilentLimit = 100 * 60;
// 30000 mm/min, against 6000 in silent mode. It also holds when the speed mode cannot be read.
constexpr double kLimit = 500 * 60;

// Prefixes for the log line MinOver writes when the first tool of its list has no profile; the
// caller gets the profile error itself, not this text.
constexpr char kNoMaterialForTool0[] = "unable to get material for tool0, which should NEVER happen";
constexpr char kNoMaterialForPrintTool[] = "unable to get material for the print tool, which should NEVER happen";

// The tests compare this wording, so a change here has to be made there too.
common::Error NoProfile(std::int64_t tool) { return common::Errorf("no cached profile for tool %d", tool); }

// Shared by the material and the speed views; the return type follows whatever the view's
// GetToolProfile returns.
template <typename View>
auto ProfileOf(const View& view, std::int64_t tool) -> decltype(view.GetToolProfile(0)) {
  // The range is checked before narrowing. Without it tool 256 would turn into 0 and -1 into 255,
  // and the lookup would be made for the wrong tool.
  if (tool < 0 || tool > 255) return common::Fail(NoProfile(tool));
  return view.GetToolProfile(static_cast<std::uint8_t>(tool));
}

}  // namespace

// Only logs: the exception is turned into an error for its message and is not thrown on.
void LogHookFailure(std::exception_ptr failure) {
  const common::Error what = common::ErrorFromException(failure);
  SERVER_LOGF("Error in WrapHookTriggerIntoAction %s", what.Message());
  SERVER_LOGF("Stack Trace:\n%s", common::CurrentStackTrace());
}

// The clock lambda holds a raw pointer taken from the ActionsLib member, so that member must be
// initialised before LayerTimeManager, and the pointer stays good as long as this object keeps its
// shared_ptr. A view not given in the options becomes a default client.
MrdqActionsLib::MrdqActionsLib(std::shared_ptr<gcode_handling::ActionsLib> lib, MrdqLibOptions options)
    : ActionsLib(std::move(lib)),
      // Layer times leave waiting out; a simulated clock has no waiting in it.
      LayerTimeManager([plain = ActionsLib.get()] { return plain->Now ? plain->Now() : plain->TimeNowWithoutPenalty(); }),
      materials_(options.MaterialProfiles.value_or(MaterialProfilesClient{})),
      speeds_(options.SpeedProfiles.value_or(SpeedProfilesClient{})) {}

std::unique_ptr<MrdqActionsLib> NewMrdqActionsLib(const hwdata::Printer& printer,
                                                  std::shared_ptr<services::IGCodePlayerControls> controls) {
  return std::make_unique<MrdqActionsLib>(NewActionsLib(printer, std::move(controls)));
}

// The count is part of the key in Inputs(). Snapshots are all keyed with generation 0, so without
// it replacing one snapshot by another would go unnoticed and moves would keep the old material.
void MrdqActionsLib::SetMaterialProfiles(MaterialProfilesClient view) {
  materials_ = std::move(view);
  ++views_;
}

// Counted for the same reason as a change of the material view.
void MrdqActionsLib::SetSpeedProfiles(SpeedProfilesClient view) {
  speeds_ = std::move(view);
  ++views_;
}

// A job without this header block changes nothing: the nozzle code and the line speeds stay as
// they were.
void MrdqActionsLib::ApplyJobMetadata(const services::GCodeMetadata& metadata) {
  if (!metadata.Meridan) return;
  // From here on ProfileToolIDs, and every value computed over its tools, follows the job's code.
  ActiveNozzles = metadata.Meridan->ActiveNozzles;
  // An unreadable speed mode counts as the standard one, as at every layer change.
  LineMap.SetSpeedMode(Inputs().speed_mode.value_or(1), ActionsLib->Printer);
  for (const services::MeridanLineSpeed& s : metadata.Meridan->LineSpeedMap) {
    const common::Status set = LineMap.SetLine({s.LineType, s.BaseProfile, s.BaseSpeed, s.BaseAcceleration, s.Jerk});
    // One refused entry is logged and the loop goes on, so the other line types still get the
    // job's speeds.
    if (!set) SERVER_LOGF("[mrdq] line speed of the job header left out: %v", set.error());
  }
}

// ---- tools --------------------------------------------------------------------------

std::vector<int> MrdqActionsLib::AllToolIDs() const {
  const int n = ToolCount();
  // The list is never empty, even for a printer without tools. MinOver relies on that to have a
  // first tool that either gives a value or an error.
  if (n == 0) return {0};
  std::vector<int> tools(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) tools[static_cast<std::size_t>(i)] = i;
  return tools;
}

// Chooses whose materials count for this job. The order matters to MinOver, which treats the first
// tool as the one that must have a profile.
std::vector<int> MrdqActionsLib::ProfileToolIDs() const {
  const int n = ToolCount();
  if (n == 0) return {0};
  if (ActiveNozzles == 1 || ActiveNozzles == 2) return AllToolIDs();
  // One nozzle: the second one when the job asks for it or the head is mounted
  // inverted, but not both.
  int tool = (ActiveNozzles == 4) != Th0Inverted() ? 1 : 0;
  // A printer with one tool ends up here with tool 1 when the code is 4 and the head is not
  // inverted; its only tool is 0.
  if (tool >= n) tool = 0;
  return {tool};
}

// No storage and a failed read both count as not inverted.
bool MrdqActionsLib::Th0Inverted() const {
  if (ActionsLib->Storage == nullptr) return false;
  const auto inverted = ActionsLib->Storage->GetToolhead0InvertedState();
  return inverted && *inverted;
}

// The index is used as it is, so the caller must pass one between 0 and the number of tools less
// one.
std::string MrdqActionsLib::ToolSection(int tool) const {
  return ActionsLib->Printer.GetAllTools()[static_cast<std::size_t>(tool)]->GetSectionName();
}

// Three answers: yes, no, and nothing when there is no storage or the value cannot be read. What
// unknown means is left to the caller; the chamber fans take it as not in use.
std::optional<bool> MrdqActionsLib::ChamberInUse() const {
  if (ActionsLib->Storage == nullptr) return std::nullopt;
  const auto used = ActionsLib->Storage->GetChamberIsUsedState();
  if (!used) return std::nullopt;
  return *used;
}

// Looks the profile up on each call, for whichever tool is asked for. Inputs() keeps only the
// current tool's material.
common::Result<MaterialProfilesClient::Shared> MrdqActionsLib::ToolMaterial(std::int64_t tool) const {
  return ProfileOf(materials_, tool);
}

// Keeps what moves read, so that a move costs a comparison of counters and not a series of
// lookups. The values are taken again when the storage revision, either cache generation or the
// count of view changes differs. The result refers to the one kept object, which the next refresh
// overwrites, so it should not be held across changes.
const MrdqActionsLib::MoveInputs& MrdqActionsLib::Inputs() {
  // The counters are read before the values: a change that lands in between leaves the
  // kept values under an old key, and the next read takes them again.
  storage::Storage* store = ActionsLib->Storage;
  const std::uint64_t revision = store != nullptr ? store->GetRevision() : 0;
  // A snapshot does not follow the cache, so a change there must not cause a refresh; its
  // generation is fixed at 0.
  const std::uint64_t materials = materials_.IsSnapshot() ? 0 : material_profiles::cacher::MaterialCache().Generation();
  const std::uint64_t speeds = speeds_.IsSnapshot() ? 0 : speed_profiles::cacher::SpeedCache().Generation();
  MoveInputs& in = inputs_;
  if (in.valid && in.revision == revision && in.materials == materials && in.speeds == speeds && in.views == views_) {
    return in;
  }
  in.valid = true;
  in.revision = revision;
  in.materials = materials;
  in.speeds = speeds;
  in.views = views_;
  // The profiles below are looked up for this tool, so it has to be read first. Without storage
  // the tool and the layer are both 0.
  in.tool = store != nullptr ? store->GetCurrentTool() : 0;
  in.layer = store != nullptr ? store->GetCurrentLayer() : 0;
  // Cleared first, so that a failed read leaves the mode unknown and does not keep the previous
  // one.
  in.speed_mode.reset();
  if (store != nullptr) {
    if (const auto mode = store->GetSpeedModeState()) in.speed_mode = mode->value;
  }
  // A failed lookup is kept like a value: a missing profile stays missing until one of the
  // counters moves.
  in.material = ProfileOf(materials_, in.tool);
  in.line_speeds = ProfileOf(speeds_, in.tool);
  return in;
}

std::int64_t MrdqActionsLib::CurrentTool() { return Inputs().tool; }
std::int64_t MrdqActionsLib::CurrentLayer() { return Inputs().layer; }
// Refers into the kept inputs, so a later refresh changes what the caller sees.
const common::Result<MaterialProfilesClient::Shared>& MrdqActionsLib::CurrentMaterial() { return Inputs().material; }

// ---- feed rates and extrusion --------------------------------------------------------

double MrdqActionsLib::clampFeedrate(double feedrate) {
  // Not-a-number counts as too slow: it must never reach the motion host.
  if (!(feedrate > 0.1)) return std::nextafter(0.1, std::numeric_limits<double>::infinity());
  // Only a mode that was read as 0 lowers the limit; an unknown mode gets the higher one.
  const std::optional<std::uint8_t> mode = Inputs().speed_mode;
  const double limit = mode && *mode == 0 ? kSilentLimit : kLimit;
  // The result stays strictly below the limit: 7200 in silent mode becomes the nearest double
  // under 6000.
  if (feedrate >= limit) return std::nextafter(limit, 0.0);
  return feedrate;
}

// A factor of 0 or less means no override. At 1.5 a feed rate of 3000 becomes 4500.
double MrdqActionsLib::applySpeedOverride(double feedrate) const {
  const double factor = SpeedOverride.load();
  return factor > 0 ? feedrate * factor : feedrate;
}

// Has a value only while the current line is a bridge and the current tool has a material. It is
// in mm/s, and the caller multiplies by 60.
std::optional<double> MrdqActionsLib::GetBridgeSpeed() {
  if (!LineMap.IsBridge()) return std::nullopt;
  const auto& material = CurrentMaterial();
  if (!material) return std::nullopt;
  return (*material)->BridgeSpeed;
}

// The feed rate the user's settings give the current line type, in mm/min. The material's bridge
// speed comes first, then the speed profile's entry for the line's base profile, and last the
// line's own base velocity. The override applies to all three.
double MrdqActionsLib::GetUserNominalFeedrate() {
  if (const std::optional<double> bridge = GetBridgeSpeed()) return applySpeedOverride(60 * *bridge);
  const MrdqLine& line = LineMap.CurrentLine();
  const auto& speeds = Inputs().line_speeds;
  // The key is wider than int, so its range is checked before the cast; a value outside it would
  // otherwise be cut down to some other profile's number.
  if (speeds && line.BaseProfile >= std::numeric_limits<int>::min() && line.BaseProfile <= std::numeric_limits<int>::max()) {
    const auto it = (*speeds)->find(static_cast<int>(line.BaseProfile));
    if (it != (*speeds)->end()) return clampFeedrate(applySpeedOverride(it->second * 60.0));
  }
  return applySpeedOverride(line.BaseVelocity * 60);
}

// Scales a move by the ratio of the user's speed to the line's base speed, so that differences
// between the job's moves are kept. With a base of 100 mm/s (6000) and a user speed of 150 mm/s
// (9000), a move at 3000 runs at 4500. The clamp comes last, on the scaled value.
double MrdqActionsLib::RecalculateFeedrateForCurrentLineType(double feedrate) {
  // The line map holds only base velocities above 0.
  const double base = 60 * LineMap.CurrentLine().BaseVelocity;
  return clampFeedrate(GetUserNominalFeedrate() / base * feedrate);
}

// The speed override is not applied to travel, but the mode's limit is: an entry of 300 mm/s gives
// 18000, and just under 6000 in silent mode.
double MrdqActionsLib::GetTravelFeedrate() {
  const auto& speeds = Inputs().line_speeds;
  if (speeds) {
    const auto it = (*speeds)->find(kTravelProfile);
    if (it != (*speeds)->end()) return clampFeedrate(it->second * 60.0);
  }
  return kDefaultTravelFeedrate;
}

// On layer 0 a move at 3000 drops to 1500, one at 1000 stops at the floor of 600, and one at 400
// stays at 400.
double MrdqActionsLib::ApplyFirstLayerSpeedLimit(double feedrate) {
  if (ActionsLib->Storage == nullptr || Inputs().layer != 0) return feedrate;
  // Half speed, but not below the floor; a move already slower than the floor keeps its
  // own speed, since the first layer is never printed faster than the job asks.
  return std::min(feedrate, std::max(feedrate * 0.5, kFirstLayerMinFeedrate));
}

// The multiplier is a percentage: 5 mm at 96 gives 4.8 mm. Without a material the amount is left
// as it is.
double MrdqActionsLib::RecalculateExtrusionForCurrentProfile(double e) {
  const auto& material = CurrentMaterial();
  if (!material) return e;
  return e * (*material)->FlowMultiplier / 100;
}

// ---- values from the material profiles ------------------------------------------------

common::Result<int> MrdqActionsLib::MinOver(const MaterialProfilesClient& view, const std::vector<int>& tools,
                                            int (*value)(const MaterialProfile&, bool first_layer),
                                            const char* first_missing, bool first_layer) const {
  // Starts empty and not at 0, since 0 would win every comparison between positive temperatures.
  std::optional<int> least;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto profile = ProfileOf(view, tools[i]);
    if (!profile) {
      // The first tool must have a profile, and without it there is no answer. For a later tool
      // the loop goes on with the values it has.
      if (i == 0) {
        SERVER_LOGF("%s %v", first_missing, profile.error());
        return common::Fail(profile.error());
      }
      SERVER_LOGF("unable to get material %v", profile.error());
      continue;
    }
    const int v = value(**profile, first_layer);
    least = least ? std::min(*least, v) : v;
  }
  // The 0 can only come from an empty list, since the first tool either gives a value or has
  // already returned its error.
  return least.value_or(0);
}

// Starts at 0, so tools without a profile add nothing and the result is never negative. The field
// is a member pointer, which lets one loop serve every maximum.
int MrdqActionsLib::MaxOver(const std::vector<int>& tools, std::int32_t MaterialProfile::*field) const {
  int most = 0;
  for (const int tool : tools) {
    const auto profile = ToolMaterial(tool);
    if (!profile) {
      SERVER_LOGF("unable to get material %v", profile.error());
      continue;
    }
    most = std::max(most, static_cast<int>((**profile).*field));
  }
  return most;
}

namespace {
// These readers share the signature MinOver expects; only the bed has a separate first-layer
// value, so the other two ignore the flag.
int TableTemp(const MaterialProfile& p, bool first_layer) { return first_layer ? p.FlTableTemp : p.TableTemp; }
int ChamberTemp(const MaterialProfile& p, bool) { return p.ChamberTemp; }
int RadiatorMaxTemp(const MaterialProfile& p, bool) { return p.RadiatorMaxTemp; }
}  // namespace

// Beds at 80 and 70 give 70. Layer 0 takes the first-layer temperatures instead.
common::Result<int> MrdqActionsLib::GetMrdqTableTemp() {
  return MinOver(materials_, ProfileToolIDs(), TableTemp, kNoMaterialForTool0, CurrentLayer() < 1);
}

// Counts every tool of the printer, including one the job does not print with.
common::Result<int> MrdqActionsLib::GetMrdqTableTempForAllTools() {
  return MinOver(materials_, AllToolIDs(), TableTemp, kNoMaterialForTool0, CurrentLayer() < 1);
}

// The lowest chamber temperature of the tools in use; a chamber at 40 and 60 gives 40 on every
// layer.
common::Result<int> MrdqActionsLib::GetMrdqChamberTemp() {
  return MinOver(materials_, ProfileToolIDs(), ChamberTemp, kNoMaterialForPrintTool, false);
}

common::Result<int> MrdqActionsLib::GetMrdqChamberTempForAllTools() {
  return MinOver(materials_, AllToolIDs(), ChamberTemp, kNoMaterialForPrintTool, false);
}

// Fan shares are percentages, and the highest among the tools in use wins. A result of 0 can also
// mean that no profile was found.
int MrdqActionsLib::GetMrdqChamberRecirc() { return MaxOver(ProfileToolIDs(), &MaterialProfile::FanCirculationPrc); }
int MrdqActionsLib::GetMrdqChamberIntake() { return MaxOver(ProfileToolIDs(), &MaterialProfile::FanInflowPrc); }
int MrdqActionsLib::GetMrdqMinLayerTime() { return MaxOver(ProfileToolIDs(), &MaterialProfile::MinLayerTime); }

// Without a view this reads through a default client and not through materials_, so a view set
// with SetMaterialProfiles has no effect here unless the caller passes it.
common::Result<int> MrdqActionsLib::GetMrdqColdZoneTemp(const std::optional<MaterialProfilesClient>& view) const {
  // Read straight through the view: the playback's cold-zone watch calls this from its
  // own task, where nothing kept for moves may be touched.
  return MinOver(view.value_or(MaterialProfilesClient{}), ProfileToolIDs(), RadiatorMaxTemp, kNoMaterialForTool0, false);
}

// The first-layer temperature on layer 0 and the printing one after it, for any tool and not just
// the current one.
common::Result<int> MrdqActionsLib::GetToolTemperature(int tool) {
  const auto profile = ToolMaterial(tool);
  if (!profile) {
    SERVER_LOGF("%v", profile.error());
    return common::Fail(profile.error());
  }
  return CurrentLayer() < 1 ? (*profile)->FlExtruderTemp : (*profile)->ExtruderTemp;
}

common::Result<int> MrdqActionsLib::GetToolMRDQOverride(int tool, const services::HeaterData& entry) {
  // Looked up before the target is tested, so a missing profile is an error even for a tool that
  // is off.
  const auto profile = ToolMaterial(tool);
  if (!profile) {
    SERVER_LOGF("%v", profile.error());
    return common::Fail(profile.error());
  }
  if (entry.Target == 0) return 0;  // a tool that is not heating stays off
  return GetToolTemperature(tool);
}

// Doubt counts as overheated: a failed heater read or an unknown limit gives true. The limit comes
// from the given view, or from the live profiles when there is none.
bool MrdqActionsLib::IsRadiatorOverheated(services::HwInteractionApiClient& state,
                                          const std::optional<MaterialProfilesClient>& view) const {
  const auto heaters = state.GetHeatersState();
  if (!heaters) {
    SERVER_LOGF("%v", heaters.error());
    return true;
  }
  const auto rtd = heaters->Heaters.find("temperature_sensor rtd3");
  // A printer without this sensor has nothing to measure, so it is not held to be overheated,
  // unlike one whose state cannot be read.
  if (rtd == heaters->Heaters.end()) {
    SERVER_LOGF("no rtd");
    return false;
  }
  const auto limit = GetMrdqColdZoneTemp(view);
  if (!limit) {
    SERVER_LOGF("%v", limit.error());
    return true;
  }
  // Strictly above: at a limit of 52 a reading of 52 is still fine.
  return rtd->second.Temperature > *limit;
}

}  // namespace varnod::modules::gcode_handling::mrdq
