// The steps that many service procedures share: choosing tools and cleaners, running a
// list of actions while watching for "cancel", heating from the material profiles,
// homing what is not homed, parking the tool head, turning heaters off without
// spoiling a paused print, the preheat kept between procedures and the wait for
// filament or a button.
//
// Every step runs on the procedure's task and reaches the printer through the
// procedure's action library: its printer model, its G-code queue (the services queue,
// which turns a refused line into a failure of the procedure), its motion-host,
// bed-heat-manager and material-profile clients. Failures of single heater or parking
// requests are logged and the step goes on; a tool without a material profile where
// one is needed ends the procedure (a panic the runner catches).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/services/module/helpers/ui_tracker/ui_tracker.h"

namespace varnod::modules::services::commands {

using Library = gcode_handling::mrdq::MrdqActionsLib;
// Global tool numbers of the printer model.
using ToolIndexes = std::vector<std::uint32_t>;
// Tool -> its material profile; the key set is the set of selected tools.
using ProfileMap = std::map<std::uint32_t, gcode_handling::mrdq::MaterialProfilesClient::Shared>;

// A heater and the temperature a procedure brings it to (the material procedures).
struct HeaterWithTarget {
  std::string HeaterSection;
  double Target = 0;
  double Delta = 0;
  bool NeedsToWaitForCool = false;
};

// The axes the procedures name by number.
using Axis = std::uint32_t;
inline constexpr Axis kAxisX = 0;
inline constexpr Axis kAxisY = 1;
// "x", "y"; empty for any other number.
std::string_view AxisName(Axis axis);

// ---- action lists ---------------------------------------------------------------------

// Moves of the extruder from E = 0 to `length` mm (absolute extrusion) in steps of half
// a second at `speed` mm/s, then the wait for the moves.
gcode_handling::ActionsSet FormContinuousExtrusionActions(double length, double speed, Library* lib);
// Z moves from `from` to `to` in steps of at most 0.2 mm at `speed` mm/s; none for a
// missing library, a speed of 0 or a value that is not finite.
gcode_handling::ActionsSet FormContinuousZMotion(double from, double to, double speed, Library* lib);
// The homing ("G28" with the axes and "S") of the wanted axes (flags for X, Y, Z, A, B
// in this order) that are not homed yet; no actions when all of them are.
common::Result<gcode_handling::ActionsSet> OptionalHoming(Library* lib, const std::vector<bool>& wanted);

// ---- material profiles ----------------------------------------------------------------

// Every tool's current profile; a tool without one ends the procedure.
ProfileMap GetAllProfiles(const ToolIndexes& tools, const gcode_handling::mrdq::MaterialProfilesClient& client);
// Target 0 for every tool not in the map.
void ClearTargetFromUnusedTools(const ProfileMap& profiles, Library* lib);

// ---- choices ---------------------------------------------------------------------------

struct ToolChoice {
  ToolIndexes tools;
  bool cancelled = false;
};
struct CleanerChoice {
  std::uint32_t cleaner = 0;
  bool cancelled = false;
};

// The tools a procedure works on, chosen on a list form (one tool each, or all); [0]
// without a form on a printer with fewer than two tools.
ToolChoice SelectTools(const std::string& title, ServiceUiTracker& tracker, const hwdata::Printer& printer);
// The cleaner, chosen on a list form that offers the left and right one on a printer
// with exactly two; 0 without a form on a printer with fewer than two tools.
CleanerChoice SelectCleaners(const std::string& title, ServiceUiTracker& tracker, const hwdata::Printer& printer);

// ---- playing actions ---------------------------------------------------------------------

// A list of actions being played, worked from its front.
using PendingActions = std::deque<gcode_handling::GCodeAction>;
PendingActions Pending(gcode_handling::ActionsSet actions);
// One step of playing a list: runs its front action and puts the actions a continuation
// carries in its place, ahead of the rest. True when the action finished, false when it
// asked for more; the error of one that failed.
common::Result<bool> PlayFront(PendingActions& pending);

struct ExecResult {
  bool cancelled = false;
  std::optional<common::Error> error;
};
// Runs the actions one at a time (a continuation's actions in place of the action that
// asked for them); after each one that succeeded, an answer to the current form ends the
// run: cancelled for "cancel", not cancelled for any other. The first failure ends it
// with that error, cancelled as well when the user had pressed "cancel" (kept by the
// tracker): a caller that goes on past a failed list (a search) takes the cancel, one
// whose run ends on the failure looks at the error first. A run ended before the end of
// the list still plays the list's closing actions (gcode_handling::Closing) after the
// answer or the failure, so a cut homing gives back the speed mode and the warmed
// nozzles.
ExecResult ExecOrCancel(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions);
// ExecOrCancel for a run that cannot go on after a failed action: the failure is thrown
// for the runner to record (the run's end steps still run), since a run that a failed
// homing or move ended quietly would count as done. True when the user cancelled.
bool ExecOrCancelOrFail(Library* lib, ServiceUiTracker& tracker, gcode_handling::ActionsSet actions);

// ---- heating ------------------------------------------------------------------------------

// A heater is there within this many degrees of its target.
inline constexpr double kHeatUpTolerance = 5.0;
// How often the motion host reports its heaters, and so how often a wait reads them.
inline constexpr std::chrono::milliseconds kHeaterReportPeriod{250};
// How often a wait looks at the user's answers.
inline constexpr std::chrono::milliseconds kAnswerPollPeriod{10};
// How often the filament wait reads the sensor.
inline constexpr std::chrono::milliseconds kFilamentPollPeriod{500};

// A heat-up wait that could not read its heater this many times in a row fails the run.
// At one read per report (250 ms) that is 10 s: a motion-host restart empties the
// heater state until its new subscription reports, which takes a few seconds at most,
// and a wait must sit that out; a heater that stays unreadable (a motion host that does
// not come back, a heater it does not have) must not hold a hot procedure for ever.
inline constexpr int kHeaterReadFailuresInARow = 40;
// The failure of such a wait.
inline constexpr common::ErrorKind kHeaterUnreadable{"heater unreadable"};

// Sets the heater's target and waits, without a time limit, until its temperature is
// above target - 5 (and below target + 5 with `check_upper_bound`). True when the user
// cancelled; other answers are used up and ignored. After kHeaterReadFailuresInARow
// failed reads in a row (a read that fails, a heater missing from it, a target that
// cannot be set) the run fails: a kHeaterUnreadable error is raised to the runner.
bool HeatUpOrCancel(Library* lib, ServiceUiTracker& tracker, const std::string& heater, int target,
                    bool check_upper_bound);
// The one rule for the nozzle temperatures a procedure takes from a material profile
// (60 °C up to the heater's sensor range), kept in the action library so that the
// playback's heat waits apply it too.
using gcode_handling::mrdq::kMinNozzleWorkTemperature;
using gcode_handling::mrdq::NozzleTemperature;
using gcode_handling::mrdq::UnworkableNozzle;
// The first tool of the map whose printing (or, with `extract`, extraction)
// temperature is below kMinNozzleWorkTemperature or above its heater's sensor range.
std::optional<UnworkableNozzle> FindUnworkableNozzle(const ProfileMap& profiles, Library* lib, bool extract);
// The same for every temperature of `which`, in the map's order of tools.
std::optional<UnworkableNozzle> FindUnworkableNozzle(const ProfileMap& profiles, Library* lib,
                                                     std::initializer_list<NozzleTemperature> which);
// When a tool of the map is unworkable: a page titled `title` naming the nozzle, the
// profile and the temperature, and the wait for its "finish"; true then, and the run
// ends there, before anything heats or moves.
bool RefusedUnworkableNozzle(ServiceUiTracker& tracker, const ProfileMap& profiles, Library* lib, bool extract,
                             const std::string& title, const std::string& finish_label);
bool RefusedUnworkableNozzle(ServiceUiTracker& tracker, const ProfileMap& profiles, Library* lib,
                             std::initializer_list<NozzleTemperature> which, const std::string& title,
                             const std::string& finish_label);

// The bed to `bed` (when above 0), then every tool of the printer: a tool of the map to
// its profile's printing (or, with `extract`, extraction) temperature, another tool to
// its own profile's extraction temperature with `others`, else 0. All tool targets are
// set before the first wait. The stage progress grows from 0 to 1 over the waits. True
// when the user cancelled, or when a tool of the map is unworkable: then nothing is
// heated and the run ends on the refusal page (RefusedUnworkableNozzle, with the title
// of the page on the screen).
bool HeatUpFromProfiles(const ProfileMap& profiles, double bed, ServiceUiTracker& tracker, Library* lib,
                        bool extract, bool others);

// ---- watching what a run heats -----------------------------------------------------------

// How often a run that waits with heaters on looks at them and at the motion host. A
// motion host that restarts (after a heater fault, from the panic page) comes back with
// every target at 0, and a target can be switched off from elsewhere: a run that did not
// look would dry nothing for hours, or feed filament through a nozzle gone cold.
inline constexpr std::chrono::seconds kWatchPeriod{5};
// Looks in a row that may fail to read before the run counts as broken, and as long a
// time for a target just set to show: 15 s sit out a slow reply, not a lost heater.
inline constexpr int kWatchMissesInARow = 3;

// The heaters a run has set and the motion host they are set on. A look fails the run
// in the user's words when a target is gone, the motion host is not ready, or neither
// can be read for kWatchMissesInARow looks in a row (the technical reason in the log);
// the run's end steps then switch everything off as after any failure.
class HeatWatch {
 public:
  // What still counts as the target the run set.
  enum class Hold {
    // Any target above 0: the bed heat manager drives the bed at its own stage targets.
    kHeating,
    // The target set, within 0.5 °C: the motion host keeps what it was sent.
    kAsSet,
  };
  // `words` makes the failure's text of the user from the reason ("нагрев сопла 1
  // отключён (…)", "принтер не готов (startup)", "нет связи с принтером"); `who` tags
  // the log lines.
  HeatWatch(Library* lib, std::string who, std::function<std::string(const std::string& why)> words);

  // `shown`: the heater as the failure names it ("стола", "сопла 1"). A heater watched
  // already takes the new target, to be seen anew.
  void Add(const std::string& section, const std::string& shown, int target, Hold hold);
  void Remove(const std::string& section);
  bool Empty() const { return heaters_.empty(); }

  // The motion host's state, then the heaters: one look. Raises the failure.
  void Look();
  // Look, once kWatchPeriod has passed on the library's clock since the last look (or the
  // watch was made).
  void LookWhenDue();
  // The targets in a heater reading the caller has made already (raises the failure).
  void CheckTargets(const gcode_handling::services::HeatersData& heaters);
  // A read the caller made that failed: only so many in a row are sat out.
  void Missed(const std::string& what);
  // A read the caller made that succeeded.
  void Read() { failed_reads_ = 0; }

 private:
  struct Heater {
    std::string section;
    std::string shown;
    int target;
    Hold hold;
    std::chrono::steady_clock::time_point set_at;
    bool confirmed = false;
  };
  [[noreturn]] void Fail(const std::string& why) const;

  Library* lib_;
  std::string who_;
  std::function<std::string(const std::string&)> words_;
  std::vector<Heater> heaters_;
  int failed_reads_ = 0;
  std::chrono::steady_clock::time_point next_look_;
};

// Every tool of the map at the target HeatUpFromProfiles heated it to (its printing or,
// with `extract`, extraction temperature as the heat-up waited for it), held as set.
void WatchProfileTargets(HeatWatch& watch, Library* lib, const ProfileMap& profiles, bool extract);

// WaitUserPressButton while `watch` looks at the heaters when due (a failed look fails
// the run); the answers are looked at every kAnswerPollPeriod.
Button WaitUserPressButtonWatched(Library* lib, ServiceUiTracker& tracker, HeatWatch& watch);

// ---- waiting ---------------------------------------------------------------------------

// Waits, without a time limit, until the tool's filament sensor sees filament (true) or
// the user answers (true unless "cancel"). The sensor is asked through the library's
// queue every 500 ms.
// With `watch`, the heaters are looked at when due meanwhile (a failed look fails the
// run).
bool ProceedByFcOrButton(Library* lib, ServiceUiTracker& tracker, std::uint32_t tool, HeatWatch* watch = nullptr);

// ---- heater shut-off ------------------------------------------------------------------

// Whether a print owns the heaters, as the playback told when it was asked: a print is
// active (paused under the procedure, or started meanwhile and waiting for the queue),
// there is none, or it is not known (the playback could not be asked or did not
// answer). Each ask that gets no answer waits a whole module-call limit, so the end of
// a run asks once and hands the answer to every restore, and asks again only after the
// preheat's park (PreheatParksHead), during which a print may have started.
struct PrintOwner {
  enum class Kind { kNone, kPrint, kUnknown };
  Kind kind = Kind::kUnknown;
  // kPrint: the active print's reading, which names its job's file.
  std::string reading_id;
  // kUnknown: why the playback could not tell.
  common::Error why{"the print playback was not asked"};
};
// Asks the playback once. An ask that gets no answer within the run's limit comes back
// as kUnknown and does not end the run.
PrintOwner AskPrintOwner();

// Turns heaters off with regard to a print. With a print active (paused under the
// procedure) only the listed tools (all tools when none are listed) are set to what
// the paused job needs: their material's idle temperature when the job is a two-nozzle
// job of the maker's slicer and the tool is in the keep set (`idle_tools` when given,
// else `tools`), 0 otherwise (0 as well when the paused job's file cannot be found);
// the bed and the chamber stay as they are. Without a print the listed tools go to 0,
// or, with none listed, the bed heat manager's target goes to 0 and
// "TURN_OFF_HEATERS" is sent. When the playback cannot be asked, what can be reached
// directly goes off as without a print: heat left on unwatched is the worse fault.
// Every target and line is tried, whatever came of the others; a line the services
// queue refused is raised once all were tried (TryEveryStep).
void TurnOffHeatersForTools(Library* lib, const ToolIndexes& tools,
                            const std::optional<ToolIndexes>& idle_tools = std::nullopt);
// The same, telling what it could not switch: every target or line that was refused
// (the rest still went out). Each failure is logged as above.
common::Status TurnOffHeatersChecked(Library* lib, const ToolIndexes& tools,
                                     const std::optional<ToolIndexes>& idle_tools = std::nullopt);
// The same for a print whose owner is already known: the playback is not asked.
common::Status TurnOffHeatersChecked(Library* lib, const PrintOwner& owner, const ToolIndexes& tools,
                                     const std::optional<ToolIndexes>& idle_tools = std::nullopt);
inline void TurnOffHeaters(Library* lib) { TurnOffHeatersForTools(lib, {}); }

// With tools listed every tool of the printer (not only the listed ones) gets target 0;
// with none, TurnOffHeaters. Every tool is tried, as above.
void CancelHeatup(const ToolIndexes& tools, Library* lib);

// ---- preheat --------------------------------------------------------------------------

// "chamber_is_used" reads and is true.
bool isChamberHeatingEnabled(Library* lib);
// The preheat: the heaters off (or a paused print's needs), the layer back to 0, the bed,
// the recirculation fan and the chamber at what the materials of all tools ask for.
void SetPreheat(Library* lib);
// The preheat off: its flag and parking axes cleared, the heaters off
// (TurnOffHeatersChecked without tools), the recirculation and the intake fan at 0.
// Every step is tried whatever came of the others (TryEveryStep): a refused fan line
// leaves the heaters off and the preheat cleared, and is raised afterwards.
common::Status SwitchPreheatOff(Library* lib);
// After every procedure: the preheat again when it is on, else the heaters off; outside
// a print only (during one, or when the playback cannot be asked, the preheat is
// dropped).
void RestorePreheat(Library* lib);
// The same for a print whose owner is already known (the end of a run): the playback is
// not asked, by this step nor by the shut-off it calls.
void RestorePreheat(Library* lib, const PrintOwner& owner);
// After every procedure, before RestorePreheat: the head back to the preheat's parking
// axes, unless the procedure keeps the bed position or the chamber is not heated (a
// print active or not known drops the preheat instead).
void RestorePreheatPosition(Library* lib, bool keeps_bed);
void RestorePreheatPosition(Library* lib, bool keeps_bed, const PrintOwner& owner);
// Whether RestorePreheatPosition parks the head for this owner: no print, the preheat
// on with parking axes, a heated chamber and a procedure that does not keep the bed
// position. The park waits for the moves, and a print started meanwhile (the playback
// takes a start at any time and waits for the queue) is not in an answer from before
// it: the end of a run asks again after such a park.
bool PreheatParksHead(Library* lib, bool keeps_bed, const PrintOwner& owner);

// ---- tool head parking ----------------------------------------------------------------

// To the standby position at the services feed rate: X and Y when both are homed; Z as
// well when Z is homed, below the standby Z and no print is active.
void ServiceToolheadParking(Library* lib);
// To the standby X and Y when both are homed.
void ServiceToolheadParkingXY(Library* lib);
// To the standby coordinates of the axes named in `axes` ("x", "y", "z" in any case;
// z only when homed), X and Y homed, then the wait for the move.
void ServiceToolheadParkingAxes(Library* lib, const std::string& axes);

// ---- the end of a run ---------------------------------------------------------------

// The steps a run takes however it ends (the head parked, the nozzles off), run in
// order when the object goes. A step that fails, a refused line raised by the services
// queue included, is logged after `who` and kept for TakeEndStepFailures, and the next
// one still runs; nothing leaves the destructor.
class EndSteps {
 public:
  EndSteps(std::string who, std::vector<std::function<void()>> steps)
      : who_(std::move(who)), steps_(std::move(steps)) {}
  EndSteps(const EndSteps&) = delete;
  EndSteps& operator=(const EndSteps&) = delete;
  ~EndSteps();

 private:
  std::string who_;
  std::vector<std::function<void()>> steps_;
};

// The steps of a shut-off or a clean-up, each tried whatever came of the ones before:
// one that fails must not leave the others undone. A step's returned failure is
// logged by the step itself; a raised one (a line the services queue refused) is
// logged here after `who`. Once all were tried, a raised failure is raised again (the
// one exception as it was when it is the only failure, else all failures joined);
// otherwise the returned failures come back joined, the first as the cause.
common::Status TryEveryStep(std::string_view who, const std::vector<std::function<common::Status()>>& steps);

// What the end steps of the calling task failed to do since the last call, oldest
// first. The runner makes them failures of the run: a line refused while parking after
// an otherwise good run still fails it, with its event.
std::vector<common::Error> TakeEndStepFailures();

}  // namespace varnod::modules::services::commands
