/*
 * Simulates a printer in memory behind the interpreter's service interfaces and records what it is
 * told to do as text events. One Impl holds the state, the scripted replies and failures and the
 * event list; the clients made by Services and Controls share it, so a target set through one is
 * seen by the others, and they may outlive the RecordingPrinter. A line is recorded first, then
 * checked for a scripted failure, and only then applied. Sleeps move the heaters toward their
 * targets and pass the time on to the clock.
 */
#include "server/modules/gcode_player/gcode_handling/recording_printer/recording_printer.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/format.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"

namespace varnod::modules::gcode_handling::recording {

// The mutex guards the state, the events, the callbacks and the tool head's tracking; the atomic
// flags do without it. It is not recursive: the methods ending in Locked, and Publish, expect it
// to be held by the caller once clients exist, while Record, FailureFor, TrackMove, Apply, Answer
// and Advance take it themselves.
struct RecordingPrinter::Impl {
  mutable std::mutex mu;
  PrinterState state;
  std::vector<std::string> events;
  std::function<void(const std::string&)> sink;
  // Asked with the text of a line or move, or with a payload's method; an error it returns goes to
  // the sender and the request has no effect on the state.
  std::function<std::optional<common::Error>(std::string_view)> failure;
  std::optional<common::Error> heaters_failure;
  std::optional<common::Error> sensor_failure;
  std::optional<common::Error> events_failure;
  // The tool head's X, Y, Z as the last SET_KINEMATIC_POSITION and probing left them.
  std::array<double, 3> kinematic{};
  std::atomic<bool> pending_pause{false}, pending_cancel{false}, paused{false};
  common::Clock* clock = nullptr;  // sleeps pass on it when set

  // The sink is copied under the lock but called outside it, so a sink may call back into the
  // printer, for example to read the events, without a deadlock.
  void Record(std::string event) {
    std::function<void(const std::string&)> to;
    {
      std::lock_guard lock(mu);
      events.push_back(event);
      to = sink;
    }
    if (to) to(event);
  }

  // Called outside the lock for the same reason as the sink: the callback may inspect or change
  // the printer.
  std::optional<common::Error> FailureFor(std::string_view what) {
    std::function<std::optional<common::Error>(std::string_view)> f;
    {
      std::lock_guard lock(mu);
      f = failure;
    }
    return f ? f(what) : std::nullopt;
  }

  // The tool head's homed axes and whether moves are relative, while the tool head is
  // tracked.
  std::array<bool, 3> homed{};
  bool relative = false;

  // Takes the starting position and homed axes from the scripted tool head object. It runs in the
  // constructor, before a client can share the state, and therefore takes no lock.
  void StartTracking() {
    if (!state.track_toolhead) return;
    const common::Json& head = state.objects["toolhead"];
    if (const auto at = head.find("position"); at != head.end() && at->is_array()) {
      // A fourth entry, the extruder, is ignored, and a missing or non-numeric one leaves its axis
      // at 0.
      for (std::size_t axis = 0; axis < 3 && axis < at->size(); ++axis) {
        if ((*at)[axis].is_number()) kinematic[axis] = (*at)[axis].get<double>();
      }
    }
    const std::string axes = head.value("homed_axes", std::string());
    for (std::size_t axis = 0; axis < 3; ++axis) homed[axis] = axes.find("xyz"[axis]) != std::string::npos;
    Publish();
  }
  // Copies the tracked values into the object that GetObjects serves, so it must follow a change
  // to either of them. With X and Z homed it writes "xz". An untracked tool head keeps its
  // scripted fields.
  void Publish() {
    if (!state.track_toolhead) return;
    std::string axes;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      if (homed[axis]) axes += "xyz"[axis];
    }
    state.objects["toolhead"]["position"] = {kinematic[0], kinematic[1], kinematic[2], 0};
    state.objects["toolhead"]["homed_axes"] = axes;
  }
  // A G0/G1 of a line or a move, while the tool head is tracked.
  void TrackMoveLocked(const GCode& g) {
    if (!state.track_toolhead || (g.Command != "G0" && g.Command != "G1")) return;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const std::string* v = g.Param(std::string(1, "XYZ"[axis]));
      if (v == nullptr) continue;
      const double value = ParseFloat(*v).value_or(0);
      // With Z at 10, a Z of 2 leads to 12 in relative mode and to 2 in absolute mode.
      kinematic[axis] = relative ? kinematic[axis] + value : value;
    }
    Publish();
  }
  void TrackMove(std::string_view line) {
    const GCode g = CommandToGcode(line);
    std::lock_guard lock(mu);
    TrackMoveLocked(g);
  }

  // The heater lines change targets as the motion host would; the kinematic position
  // follows SET_KINEMATIC_POSITION.
  void Apply(std::string_view line) {
    const GCode g = CommandToGcode(line);
    std::lock_guard lock(mu);
    // Params is a pointer-like value that may be empty, so it is tested before the loop
    // dereferences it.
    if (g.Command == "SET_KINEMATIC_POSITION" && g.Params) {
      for (const auto& [key, value] : *g.Params) {
        // The value lists upper-case axis letters: XY unmarks X and Y and leaves their positions
        // as they are.
        if (key == "CLEAR_HOMED") {
          for (std::size_t axis = 0; axis < 3; ++axis) {
            if (value.find("XYZ"[axis]) != std::string::npos) homed[axis] = false;
          }
          continue;
        }
        const std::size_t axis = AxisIndex(key);
        if (axis < 3) {
          // An unreadable number keeps the old position, yet the axis still becomes homed.
          kinematic[axis] = ParseFloat(value).value_or(kinematic[axis]);
          homed[axis] = true;
        }
      }
      Publish();
    } else if (g.Command == "G90" || g.Command == "G91") {
      relative = g.Command == "G91";
    } else if (g.Command == "G0" || g.Command == "G1") {
      TrackMoveLocked(g);
    } else if (g.Command == "PROBE") {
      const std::string* name = g.Param("PROBE");
      // A missing name and the name PROBE both mean the plain probe object; another name picks the
      // load cell probe of that name.
      const std::string object = name == nullptr || *name == "PROBE" ? "probe" : "load_cell_probe " + *name;
      // Each probing uses up one scripted height. When none is left the last result stays in the
      // object, so further probings repeat it.
      if (!state.probe_heights.empty()) {
        state.objects[object]["last_z_result"] = state.probe_heights.front();
        state.probe_heights.erase(state.probe_heights.begin());
      }
      if (state.track_toolhead) {
        // The head ends at the height where the probe triggered.
        kinematic[2] = state.objects[object].value("last_z_result", 0.0);
        Publish();
      }
    } else if (g.Command == "TURN_OFF_HEATERS") {
      // Only the targets drop at once; the temperatures follow as sleeps pass.
      for (auto& [name, h] : state.heaters) h.Target = 0;
    } else if (g.Command == "SET_HEATER_TEMPERATURE") {
      const std::string* heater = g.Param("HEATER");
      const std::string* target = g.Param("TARGET");
      if (heater == nullptr) return;
      for (auto& [name, h] : state.heaters) {
        // The state is keyed by full section name while the line gives the short one. A heater
        // that matches nothing changes nothing.
        if (HeaterShortName(name) != *heater) continue;
        // A missing or unreadable target switches the heater off.
        h.Target = target != nullptr ? ParseFloat(*target).value_or(0) : 0;
      }
    }
  }

  // The reply to a request: the next scripted one, else the default.
  common::Json Answer(const std::string& method, const common::Json& request) {
    std::lock_guard lock(mu);
    // An emptied list counts as no script: after two scripted replies the third request gets the
    // default again.
    if (auto it = state.replies.find(method); it != state.replies.end() && !it->second.empty()) {
      common::Json reply = std::move(it->second.front());
      it->second.erase(it->second.begin());
      return reply;
    }
    if (method == "homing/probe_xy") {
      common::Json reply = ProbeXYLocked(request.value("params", common::Json::object()));
      // The simulated probing moved the head, so the served object has to be brought up to date.
      Publish();
      return reply;
    }
    if (method == "load_cell/end_sample_collection") return common::Json{{"result", common::Json::array()}};
    return common::Json{{"result", common::Json::object()}};
  }

  // Each named axis goes 5 mm toward its target (less when the target is nearer) and
  // stalls; the head then backs off by the retract.
  common::Json ProbeXYLocked(const common::Json& params) {
    // A retract that is missing, not a number or not above 0 counts as none.
    const auto r = params.find("retract");
    const double retract = r != params.end() && r->is_number() && r->get<double>() > 0 ? r->get<double>() : 0.0;
    // Starting from the present position lets axes the request does not name report where they
    // stand.
    std::array<double, 3> probe = kinematic;
    bool moved = true;
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const auto target = params.find(std::string(1, "XYZ"[axis]));
      if (target == params.end() || !target->is_number()) continue;
      const double distance = target->get<double>() - kinematic[axis];
      const double direction = distance < 0 ? -1 : 1;
      const double travel = std::min(5.0, std::fabs(distance));
      // One named axis already at its target is enough to make the whole answer report no
      // movement.
      moved = moved && travel > 0;
      // From X 100 toward 300 with a retract of 2, the probe stalls at 105 and the head ends at
      // 103. Toward 97 the direction is -1 and the travel 3, so the probe stops at 97 and the head
      // at 99.
      probe[axis] = kinematic[axis] + direction * travel;
      kinematic[axis] = probe[axis] - direction * retract;
    }
    return common::Json{{"result",
                         {{"position", {kinematic[0], kinematic[1], kinematic[2], 0}},
                          {"probe_position", {probe[0], probe[1], probe[2], 0}},
                          {"moved", moved},
                          {"retract", retract}}}};
  }

  // The result 3 stands for no axis, which callers rule out by testing for less than 3.
  static std::size_t AxisIndex(const std::string& key) {
    if (key.size() != 1) return 3;
    const char c = key[0];
    if (c == 'X' || c == 'x') return 0;
    if (c == 'Y' || c == 'y') return 1;
    if (c == 'Z' || c == 'z') return 2;
    return 3;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    // The heat rate is in degrees per second and serves for cooling as well: at a rate of 2, a
    // sleep of 3 s moves a heater by up to 6 degrees.
    const double step = state.heat_rate * std::chrono::duration<double>(d).count();
    for (auto& [name, h] : state.heaters) {
      // A heater that is off cools to the ambient temperature, not to its target of 0.
      const double goal = std::max(h.Target, state.ambient);
      // The step is cut off at the goal, so a heater at 20 with a goal of 23 and a step of 6 ends
      // at exactly 23.
      h.Temperature = h.Temperature < goal ? std::min(goal, h.Temperature + step) : std::max(goal, h.Temperature - step);
    }
  }
};

namespace {

using Impl = RecordingPrinter::Impl;

std::string Seconds(std::chrono::nanoseconds d) { return common::Sprintf("%v", std::chrono::duration<double>(d).count()); }

// Offers lines and payloads only. MoveQueue adds the movement interface to it, so code that asks
// for that interface can be played both with and without it.
class Queue : public zelto_gcode_queue::GCodeQueue {
 public:
  explicit Queue(std::shared_ptr<Impl> p) : p_(std::move(p)) {}

  common::Status AcquireOwnership(std::string_view owner) override {
    p_->Record("acquire: " + std::string(owner));
    return common::Ok();
  }
  common::Status ReleaseOwnership() override {
    p_->Record("release");
    return common::Ok();
  }
  common::Status SendLine(std::string_view line) override {
    p_->Record("line: " + std::string(line));
    if (auto err = p_->FailureFor(line)) return common::Fail(*err);
    p_->Apply(line);
    return common::Ok();
  }
  common::Result<common::Json> SendPayload(const common::Json& request) override {
    p_->Record("payload: " + request.dump());
    const auto m = request.find("method");
    // A request without a text method goes on under an empty name, which the failure callback then
    // sees.
    const std::string method = m != request.end() && m->is_string() ? m->get<std::string>() : "";
    if (auto err = p_->FailureFor(method)) return common::Fail(*err);
    common::Json reply = p_->Answer(method, request);
    // A scripted reply with an error field becomes a failed result, so a test can make a single
    // request fail without a failure callback.
    if (const auto error = reply.find("error"); error != reply.end()) {
      return common::Fail(common::Error(error->is_string() ? error->get<std::string>() : error->dump()));
    }
    return reply;
  }
  void SetLineNumber(std::uint32_t) override {}
  void Sleep(std::chrono::nanoseconds duration) override {
    p_->Record(common::Sprintf("sleep: %v ms", std::chrono::duration<double, std::milli>(duration).count()));
    // The heaters move before the clock does, so a waiter woken by the clock finds the new
    // temperatures. Without a clock the call returns at once, but the heaters still advance.
    p_->Advance(duration);
    if (p_->clock != nullptr) p_->clock->SleepFor(duration);
  }

 protected:
  std::shared_ptr<Impl> p_;
};

class MoveQueue final : public Queue, public zelto_gcode_queue::MovementQueue {
 public:
  using Queue::Queue;
  common::Status SendMovement(std::string_view command, const MotionParams& motion,
                              std::chrono::nanoseconds duration) override {
    // Built as text so that the failure callback and the tracking can treat a move like a sent
    // line.
    const std::string line = BuildMoveLine(command, motion);
    p_->Record("move: " + line + " (" + Seconds(duration) + " s)");
    if (auto err = p_->FailureFor(line)) return common::Fail(*err);
    p_->TrackMove(line);
    return common::Ok();
  }
};

// Reads are not recorded, so polling does not fill the event list.
class Hw final : public services::HwInteractionApiClient {
 public:
  explicit Hw(std::shared_ptr<Impl> p) : p_(std::move(p)) {}
  common::Result<services::HeatersData> GetHeatersState() override {
    std::lock_guard lock(p_->mu);
    if (p_->heaters_failure) return common::Fail(*p_->heaters_failure);
    return services::HeatersData{p_->state.heaters};
  }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    std::lock_guard lock(p_->mu);
    common::Json status = common::Json::object();
    for (const std::string& n : names) {
      const auto it = p_->state.objects.find(n);
      // An unknown object is answered with an empty one under its name, so the caller finds each
      // name it asked for.
      status[n] = it != p_->state.objects.end() ? *it : common::Json::object();
    }
    return common::Json{{"eventtime", 0}, {"status", std::move(status)}};
  }

 private:
  std::shared_ptr<Impl> p_;
};

// Works on the same bed heater entry that heater lines change, so a target set either way shows in
// both.
class Bed final : public services::TableHeatManagerApiClient {
 public:
  explicit Bed(std::shared_ptr<Impl> p) : p_(std::move(p)) {}
  common::Result<services::TableHeaterState> GetState() override {
    std::lock_guard lock(p_->mu);
    const services::HeaterData bed = p_->state.heaters["heater_bed"];
    services::TableHeaterState s;
    // The casts cut off fractions: 59.9 degrees reads as 59.
    s.UserRequestedTarget = static_cast<std::int32_t>(bed.Target);
    s.VisualTemperature = static_cast<std::int32_t>(bed.Temperature);
    s.ManagerRequestedTemperature = s.UserRequestedTarget;
    if (bed.Target == 0) {
      s.Status = services::kTableIdle;
    } else {
      // Compared on the uncut values: with a target of 60, a bed at 59.5 has reached it and one at
      // exactly 59 has not.
      s.Status = std::fabs(bed.Temperature - bed.Target) < 1 ? services::kTableTargetReached : 1;
    }
    return s;
  }
  common::Status SetTemperature(int target) override {
    p_->Record(common::Sprintf("bed: target %d", target));
    Set(target);
    return common::Ok();
  }
  // Only the target changes at once, as in SetTemperature; the bed still warms through sleeps. The
  // event text tells the two calls apart.
  common::Result<double> SetTemperatureImmediately(int target) override {
    p_->Record(common::Sprintf("bed: target now %d", target));
    Set(target);
    return static_cast<double>(target);
  }

 private:
  void Set(int target) {
    std::lock_guard lock(p_->mu);
    p_->state.heaters["heater_bed"].Target = target;
  }
  std::shared_ptr<Impl> p_;
};

class Watchdog final : public services::HeaterSensorWatchDogLocalApiClient {
 public:
  explicit Watchdog(std::shared_ptr<Impl> p) : p_(std::move(p)) {}
  common::Result<std::map<std::string, hwdata::HeaterType>> GetHeatersState() override {
    std::lock_guard lock(p_->mu);
    if (p_->sensor_failure) return common::Fail(*p_->sensor_failure);
    std::map<std::string, hwdata::HeaterType> out;
    for (const auto& [name, type] : p_->state.sensor_types) out.emplace(name, hwdata::HeaterType(type));
    return out;
  }

 private:
  std::shared_ptr<Impl> p_;
};

// No calibration is simulated, so both waits return at once and leave just their events.
class Pid final : public services::PIDCalibratorApiClient {
 public:
  explicit Pid(std::shared_ptr<Impl> p) : p_(std::move(p)) {}
  common::Status StartPIDCalibration(const services::PIDStart& start) override {
    p_->Record(common::Sprintf("pid: start %s %d", start.HeaterName, start.Target));
    return common::Ok();
  }
  common::Status AwaitPIDCalibration() override {
    p_->Record("pid: await");
    return common::Ok();
  }
  common::Status AwaitPIDCalibrationOf(const std::string& heater) override {
    p_->Record("pid: await " + heater);
    return common::Ok();
  }

 private:
  std::shared_ptr<Impl> p_;
};

class EventLog final : public services::EventLogApiClient {
 public:
  explicit EventLog(std::shared_ptr<Impl> p) : p_(std::move(p)) {}
  common::Status AddEvent(std::uint32_t code, const std::string& additional_data) override {
    // Recorded before the failure check, so a test can see an attempt that failed.
    p_->Record(common::Sprintf("event: %d %s", code, additional_data));
    std::lock_guard lock(p_->mu);
    if (p_->events_failure) return common::Fail(*p_->events_failure);
    return common::Ok();
  }

 private:
  std::shared_ptr<Impl> p_;
};

// Requests are only written down and do not change the flags: after Pause, IsPaused still gives
// what SetPaused last stored. A test plays the player's part by setting the flags itself.
class Controls final : public services::IGCodePlayerControls {
 public:
  explicit Controls(std::shared_ptr<Impl> p) : p_(std::move(p)) {}
  void Cancel() override { p_->Record("cancel"); }
  void ClearState() override { p_->Record("clear state"); }
  bool IsPaused() override { return p_->paused.load(); }
  bool IsPendingCancel() override { return p_->pending_cancel.load(); }
  bool IsPendingPause() override { return p_->pending_pause.load(); }
  void Pause() override { p_->Record("pause"); }
  void PauseWithoutLog() override { p_->Record("pause without log"); }
  void Resume() override { p_->Record("resume"); }
  void SetBusy(bool busy) override { p_->Record(busy ? "busy: true" : "busy: false"); }
  void SetStateText(const std::string& text) override { p_->Record("state: " + text); }

 private:
  std::shared_ptr<Impl> p_;
};

}  // namespace

hwdata::Printer SimplePrinter() {
  hwdata::Printer p;
  p.Type = 11;
  p.Toolheads = {hwdata::CreateSingleToolToolhead(std::make_shared<hwdata::Probe>(), false)};
  p.HeaterBed = hwdata::HeaterBed{};
  p.Chamber = hwdata::Chamber{70};
  p.ZAxisSteppersAmount = 1;
  p.StandbyPosition = {180, 340, 80};
  p.ServicesFeedrate = 10000;
  p.PrintVolume = {360, 360, 610};
  return p;
}

hwdata::Printer JetSwitchPrinter(hwdata::PrinterType type) { return hwdata::PrinterFactories().at(type)(); }

// Describes a printer at rest: heaters at ambient temperature with no target, and the head homed
// at the origin. The keys must be the full section names, as the lines and clients look the
// heaters up by them.
PrinterState DefaultState(const hwdata::Printer& printer) {
  PrinterState s;
  for (const hwdata::HeaterToolPtr& tool : printer.GetAllTools()) {
    s.heaters[tool->GetSectionName()] = {s.ambient, 0};
    s.sensor_types[tool->GetSectionName()] = "PT1000";
  }
  if (printer.HeaterBed) s.heaters["heater_bed"] = {s.ambient, 0};
  if (printer.Chamber) s.heaters["heater_generic chamber"] = {s.ambient, 0};
  s.heaters["temperature_sensor rtd3"] = {s.ambient, 0};
  s.objects["toolhead"] = {{"homed_axes", "xyz"}, {"position", {0, 0, 0, 0}}};
  // The motion host as it answers once it runs; what watches it looks for "ready".
  s.objects["webhooks"] = {{"state", "ready"}};
  for (const hwdata::ToolheadPtr& head : printer.Toolheads) {
    // A tool head without a Z homing method gets no probe object; the others start with a result
    // of 0, so that there is a number to read before the first probing.
    if (const hwdata::ZHomingMethodPtr method = head->GetZHomingMethod()) {
      s.objects[method->GetSectionName()] = {{"last_z_result", 0.0}};
    }
  }
  return s;
}

RecordingPrinter::RecordingPrinter(PrinterState state, std::function<void(const std::string&)> sink)
    : impl_(std::make_shared<Impl>()) {
  impl_->state = std::move(state);
  impl_->sink = std::move(sink);
  // Must come after the state has been moved in, since the tracking starts from its tool head
  // object.
  impl_->StartTracking();
}

RecordingPrinter::~RecordingPrinter() = default;

// Each call makes new clients on the same state. The storage and the clock are passed on as plain
// pointers, so they have to outlive the clients' use of them.
ActionsLibServices RecordingPrinter::Services(storage::Storage* storage, common::Clock* clock, bool takes_moves) {
  ActionsLibServices s;
  if (takes_moves) {
    s.GCodeQueue = std::make_shared<MoveQueue>(impl_);
  } else {
    s.GCodeQueue = std::make_shared<Queue>(impl_);
  }
  s.HWInteractionAPI = std::make_shared<Hw>(impl_);
  s.TableHeatManager = std::make_shared<Bed>(impl_);
  s.HeaterSensorWD = std::make_shared<Watchdog>(impl_);
  s.PIDCalibrator = std::make_shared<Pid>(impl_);
  s.CalibrationEvents = std::make_shared<EventLog>(impl_);
  s.Storage = storage;
  s.Clock = clock;
  // The clock is shared through the state, so clients from an earlier call sleep on the new one
  // too.
  impl_->clock = clock;
  return s;
}

std::shared_ptr<services::IGCodePlayerControls> RecordingPrinter::Controls() {
  // The qualified name is needed because inside this class plain Controls means the method.
  return std::make_shared<recording::Controls>(impl_);
}

std::vector<std::string> RecordingPrinter::Events() const {
  std::lock_guard lock(impl_->mu);
  return impl_->events;
}

void RecordingPrinter::ClearEvents() {
  std::lock_guard lock(impl_->mu);
  // Only the log is emptied; heaters, positions and unused replies carry over to the next play.
  impl_->events.clear();
}

void RecordingPrinter::SetFailure(std::function<std::optional<common::Error>(std::string_view)> failure) {
  std::lock_guard lock(impl_->mu);
  // Replaces the earlier callback, and an empty function ends the failures.
  impl_->failure = std::move(failure);
}

void RecordingPrinter::FailHeaters(std::optional<common::Error> err) {
  std::lock_guard lock(impl_->mu);
  // Lasts for each heater reading until it is called again with no error.
  impl_->heaters_failure = std::move(err);
}

void RecordingPrinter::FailSensorTypes(std::optional<common::Error> err) {
  std::lock_guard lock(impl_->mu);
  impl_->sensor_failure = std::move(err);
}

void RecordingPrinter::FailEvents(std::optional<common::Error> err) {
  std::lock_guard lock(impl_->mu);
  impl_->events_failure = std::move(err);
}

void RecordingPrinter::AddReplies(const std::string& method, std::vector<common::Json> replies) {
  std::lock_guard lock(impl_->mu);
  auto& queued = impl_->state.replies[method];
  // Appended behind replies still waiting, unlike SetProbeHeights, which discards the unused
  // heights.
  for (common::Json& r : replies) queued.push_back(std::move(r));
}

void RecordingPrinter::SetProbeHeights(std::vector<double> heights) {
  std::lock_guard lock(impl_->mu);
  impl_->state.probe_heights = std::move(heights);
}

void RecordingPrinter::SetObject(const std::string& name, common::Json fields) {
  std::lock_guard lock(impl_->mu);
  // Replaces the object as a whole. While the tool head is tracked, the next Publish writes its
  // own position and homed axes over those of a tool head set here.
  impl_->state.objects[name] = std::move(fields);
}

// These flags are atomic, so a test may change them from another thread or from the sink while
// actions play.
void RecordingPrinter::RequestPause(bool pending) { impl_->pending_pause = pending; }
void RecordingPrinter::RequestCancel(bool pending) { impl_->pending_cancel = pending; }
void RecordingPrinter::SetPaused(bool paused) { impl_->paused = paused; }

services::HeaterData RecordingPrinter::Heater(const std::string& section) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->state.heaters.find(section);
  // An unknown section reads as a default heater and is not added to the state.
  return it == impl_->state.heaters.end() ? services::HeaterData{} : it->second;
}

void RecordingPrinter::SetHeater(const std::string& section, services::HeaterData data) {
  std::lock_guard lock(impl_->mu);
  impl_->state.heaters[section] = data;
}

}  // namespace varnod::modules::gcode_handling::recording
