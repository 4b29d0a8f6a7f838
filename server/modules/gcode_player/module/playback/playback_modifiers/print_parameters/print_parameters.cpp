/*
 * Lists the running job's speed, temperatures and fans over web routes and applies the user's
 * changes to them. Speed is written straight into the job's shared factor, while heater and fan
 * changes wait until the playback starts its next command, where applyPending turns them into
 * actions. A heater change also stays as an override, which ResolveTarget gives in place of the
 * job's own target until the job asks for a different one. The web side and the playback meet in
 * this state, guarded by `mu_`; it outlives a pause and is cleared when a job of another
 * generation starts.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/print_parameters/print_parameters.h"

#include <climits>
#include <cmath>
#include <utility>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::modules::gcode_player::playback {

namespace gh = gcode_handling;

namespace {

inline constexpr char kBedSection[] = "heater_bed";
inline constexpr char kChamberSection[] = "heater_generic chamber";
inline constexpr char kRecirculationFan[] = "chamber_recirculation_fan";
// The chamber is kept circulating while it heats.
inline constexpr int kRecirculationMinWhileHeating = 40;

struct FanEntry {
  const char* id;
  const char* object;
  const char* title;
};
// The ids are matched again in FanCommand, whose last branch takes whatever it does not recognise
// as the recirculation fan, so a new fan needs a branch there.
constexpr FanEntry kFans[] = {
    {"chamber_intake_fan", "fan_generic intake", "Вентилятор охлаждения камеры"},
    {kRecirculationFan, "fan_generic recirculation", "Вентилятор циркуляции камеры"},
    {"part_fan", "fan", "Вентилятор охлаждения детали"},
};

common::Error Refused(int code, const std::string& message) {
  return requests::RequestError{code, message, {}, nullptr}.ToError();
}

// Rounds because a plain cast would cut 0.29 * 100, which is just under 29 in floating point, down
// to 28.
int Round(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// The part fan takes 0 to 255, so 50 % gives 127.5 and is sent as S128; the other fans take a
// fraction, so 45 % is sent as 0.45.
std::string FanCommand(const std::string& id, int percent) {
  if (id == "part_fan") return common::Sprintf("M106 S%d", Round(percent * 255.0 / 100.0));
  if (id == "chamber_intake_fan") return common::Sprintf("SET_FAN_SPEED FAN=intake SPEED=%.2f", percent / 100.0);
  return common::Sprintf("SET_FAN_SPEED FAN=recirculation SPEED=%.2f", percent / 100.0);
}

// The section name is the key of the overrides and pending changes. No value means the id is not a
// heater, which Apply then takes for a fan.
std::optional<std::string> PrintParameters::heaterSection(const Job& job, const std::string& id) {
  if (id == "bed") return kBedSection;
  if (id == "chamber") return kChamberSection;
  const auto tools = job.printer.GetAllTools();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (id == common::Sprintf("nozzle_%d", i)) return tools[i]->GetSectionName();
  }
  return std::nullopt;
}

void PrintParameters::WebserverHook(webengine::RouteGroup& group) {
  group.GET("/print_parameters", [this](webengine::Context& c) {
    auto list = Parameters();
    if (!list) return c.Error(list.error());
    c.JSON(200, common::Json(*list));
  }, webengine::Docs::Doc("The running job's adjustable parameters (list of PrintParameter)",
                          {{200, "list of PrintParameter"}, {409, kPlaybackNotActive}}));
  group.POST("/print_parameters", [this](webengine::Context& c) {
    webengine::FieldRule id;
    id.name = "id";
    id.type = webengine::JsonType::kString;
    webengine::FieldRule value;
    value.name = "value";
    value.type = webengine::JsonType::kInteger;
    // Bounded to int so that the conversion below cannot overflow; the parameter's real range is
    // checked in Apply.
    value.min = INT_MIN;
    value.max = INT_MAX;
    auto body = c.BindJSON({id, value});
    if (!body) return c.Error(Refused(400, kInvalidPrintParameterRequest));
    SetPrintParameter req;
    // An absent field keeps the record's default. A value of 0 then still has to pass the
    // parameter's range: speed, for one, starts at 10.
    if (auto it = body->find("id"); it != body->end()) req.id = it->get<std::string>();
    if (auto it = body->find("value"); it != body->end()) req.value = it->get<int>();
    if (auto st = Apply(req.id, req.value); !st) return c.Error(st.error());
    c.Status(200);
  }, webengine::Docs::Doc("Changes one parameter of the running job (SetPrintParameter)",
                          {{200, "recorded"}, {400, kInvalidPrintParameterRequest}, {409, kPlaybackNotActive}}));
}

void PrintParameters::OnStart(gh::Parser* parser) {
  auto* provider = dynamic_cast<gh::GCodeActionLibProvider*>(parser);
  gh::ActionsLib* lib = provider != nullptr ? provider->GetActionLib() : nullptr;
  if (lib == nullptr) return;
  {
    std::lock_guard lock(mu_);
    // A resume brings the same generation, so the user's changes survive a pause; a new print
    // starts without them.
    if (!job_ || job_->generation != lib->Generation) {
      overrides_.clear();
      requested_.clear();
      pending_.clear();
      pendingFans_.clear();
    }
    job_ = Job{lib->Generation, lib->Printer, lib->SpeedFactor, lib->HWInteractionAPI, lib->HeaterSensorWD,
               lib->TableHeatManager};
    active_ = true;
    paused_ = false;
  }
  lib->TemperatureOverride = [this](const std::string& heater, int target) { return ResolveTarget(heater, target); };
  // Drops the hook of an earlier start first, so that starting twice without a finish does not
  // leave two registered.
  if (unhook_) unhook_();
  unhook_ = lib->CommandsHooks.OnCommandProcessStart.RegisterHook(
      [this](gh::ActionsLib* const& l) { return applyPending(l); });
}

void PrintParameters::OnFinish(gh::Parser* parser) {
  auto* provider = dynamic_cast<gh::GCodeActionLibProvider*>(parser);
  gh::ActionsLib* lib = provider != nullptr ? provider->GetActionLib() : nullptr;
  {
    std::lock_guard lock(mu_);
    // The playback stops the modifiers when a pause takes effect, at a cancel and at the
    // end. Only the first stop after a start can be the pause, and only while the pause
    // is pending; the controls themselves are not asked later, since they go away with
    // the job.
    const auto& controls = lib != nullptr ? lib->GCodePlayerControls : nullptr;
    // Must be worked out before active_ is cleared. A second stop, such as a cancel during the
    // pause, finds active_ false and so clears paused_, after which Apply refuses changes.
    paused_ = active_ && controls && controls->IsPendingPause() && !controls->IsPendingCancel();
    active_ = false;
  }
  // The job and its overrides are kept here, as a resume needs them; only the ties to the library
  // are cut.
  if (unhook_) unhook_();
  unhook_ = nullptr;
  if (lib != nullptr) lib->TemperatureOverride = nullptr;
}

// Works on its own Job record so that the requests to the services run without `mu_`, which the
// playback needs in ResolveTarget and applyPending. The lock is taken again only to merge in the
// user's changes. One failed request fails the whole list.
common::Result<std::vector<PrintParameter>> PrintParameters::Parameters() {
  std::optional<Job> job;
  {
    std::lock_guard lock(mu_);
    job = job_;
  }
  if (!job) return common::Fail(Refused(409, kPlaybackNotActive));

  std::map<std::string, gh::services::HeaterData> heaters;
  std::map<std::string, hwdata::HeaterType> types;
  gh::services::TableHeaterState bed;
  common::Json fans = common::Json::object();
  if (job->hw) heaters = TRY(job->hw->GetHeatersState()).Heaters;
  if (job->sensors) types = TRY(job->sensors->GetHeatersState());
  if (job->bed) bed = TRY(job->bed->GetState());
  if (job->hw) {
    std::vector<std::string> names;
    for (const auto& f : kFans) names.emplace_back(f.object);
    const common::Json reply = TRY(job->hw->GetObjects(names));
    if (auto it = reply.find("status"); it != reply.end() && it->is_object()) fans = *it;
  }

  std::lock_guard lock(mu_);
  // The user's target wins over the reported one, which still shows the old value until the change
  // has been sent.
  auto userTarget = [&](const std::string& section) -> std::optional<int> {
    auto it = overrides_.find(section);
    if (it == overrides_.end()) return std::nullopt;
    return it->second.target;
  };
  std::vector<PrintParameter> list;
  list.push_back({"speed", "Скорость", "%", Round((job->speed ? job->speed->load() : 1.0) * 100), 10, 1000});
  const auto tools = job->printer.GetAllTools();
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const std::string section = tools[i]->GetSectionName();
    auto state = heaters.find(section);
    auto type = types.find(section);
    // A nozzle without a state or a type is left out, and so cannot be set either. The others keep
    // their numbers, as the id follows the tool's index: nozzle_1 is titled nozzle 2.
    if (state == heaters.end() || type == types.end()) continue;
    const auto [low, high] = type->second.ToUserSpaceLimits();
    list.push_back({common::Sprintf("nozzle_%d", i), common::Sprintf("Температура сопла %d", i + 1), "°C",
                    userTarget(section).value_or(Round(state->second.Target)), low, high});
  }
  list.push_back({"bed", "Температура стола", "°C", userTarget(kBedSection).value_or(bed.UserRequestedTarget), 0, 150});
  double chamberTarget = 0;
  if (auto state = heaters.find(kChamberSection); state != heaters.end()) {
    // Set even when the model describes no chamber, because it also decides the recirculation
    // fan's minimum below.
    chamberTarget = userTarget(kChamberSection).value_or(Round(state->second.Target));
    if (job->printer.Chamber) {
      list.push_back({"chamber", "Температура камеры", "°C", static_cast<int>(chamberTarget), 0,
                      static_cast<int>(job->printer.Chamber->MaxTemp)});
    }
  }
  for (const auto& f : kFans) {
    auto it = fans.find(f.object);
    // The motion host answers an empty map for an object it does not have.
    if (it == fans.end() || !it->is_object() || it->empty()) continue;
    int value = 0;
    // Shown only until the change is handed to the playback; from then on the reported speed
    // counts.
    if (auto p = pendingFans_.find(f.id); p != pendingFans_.end()) {
      value = p->second;
    } else if (auto s = it->find("speed"); s != it->end() && s->is_number()) {
      value = Round(s->get<double>() * 100);
    }
    // With a chamber target of 50 the range is 40..100, so Apply refuses 30; with a target of 0 it
    // is 0..100. A chamber target the user has just set counts already.
    const int low = std::string(f.id) == kRecirculationFan && chamberTarget > 0 ? kRecirculationMinWhileHeating : 0;
    list.push_back({f.id, f.title, "%", value, low, 100});
  }
  return list;
}

// Checks the change against the same list the user sees, so ids and limits have one source. The
// first lock must end before Parameters is called, because that takes `mu_` itself.
common::Status PrintParameters::Apply(const std::string& id, int value) {
  {
    std::lock_guard lock(mu_);
    if (!job_ || (!active_ && !paused_)) return common::Fail(Refused(409, kPlaybackNotActive));
  }
  const auto list = TRY(Parameters());
  std::lock_guard lock(mu_);
  const PrintParameter* entry = nullptr;
  for (const auto& p : list) {
    if (p.id == id) entry = &p;
  }
  if (entry == nullptr) return common::Fail(Refused(400, common::Sprintf("unknown print parameter %s", id)));
  if (value < entry->min || value > entry->max) {
    return common::Fail(Refused(400, common::Sprintf("value %d is out of range %d..%d", value, entry->min, entry->max)));
  }
  if (id == "speed") {
    // Takes effect at once, with no command to wait for: 150 is stored as 1.5.
    if (job_->speed) job_->speed->store(value / 100.0);
    return common::Ok();
  }
  if (auto section = heaterSection(*job_, id)) {
    // The target the job itself asked for, which the override stands in for. If the job asked for
    // 210 and the user sets 220 and then 230, the override becomes 230 replacing 210: the second
    // change takes 210 over from the first instead of recording 220.
    int replaced = 0;
    if (auto it = overrides_.find(*section); it != overrides_.end()) {
      replaced = it->second.replaced;
    } else if (auto r = requested_.find(*section); r != requested_.end()) {
      replaced = r->second;
    }
    overrides_[*section] = {value, replaced};
    // Keyed by section, so of several changes before the next command only the last is sent.
    pending_[*section] = value;
    return common::Ok();
  }
  // Only a fan can get here: the id was found in the list and is neither the speed nor a heater.
  pendingFans_[id] = value;
  return common::Ok();
}

// With an override of 220 replacing 210, a request for 210 or 220 gives 220, so a job that repeats
// its target does not undo the user's choice. A request for 0 is a new intent: the override is
// dropped and 0 is returned.
int PrintParameters::ResolveTarget(const std::string& heater, int requested) {
  std::lock_guard lock(mu_);
  if (auto it = overrides_.find(heater); it != overrides_.end()) {
    if (requested == it->second.target || requested == it->second.replaced) return it->second.target;
    overrides_.erase(it);
  }
  // Recorded only when no override applies, so this holds the job's own targets and Apply can use
  // them as the replaced value.
  requested_[heater] = requested;
  return requested;
}

common::Status PrintParameters::applyPending(gh::ActionsLib* lib) {
  std::map<std::string, int> heaters;
  std::map<std::string, int> fans;
  {
    std::lock_guard lock(mu_);
    // The usual case at a command start: nothing has changed and the command goes on.
    if (pending_.empty() && pendingFans_.empty()) return common::Ok();
    // Swapping under the lock sends each change once; one that arrives later waits for the next
    // command.
    heaters.swap(pending_);
    fans.swap(pendingFans_);
  }
  gh::ActionsSet actions;
  // Runs with `mu_` released, since ResolveTarget, installed in this library as its temperature
  // override, takes it.
  for (const auto& [section, value] : heaters) actions.push_back(lib->SetTemperature(section, value));
  for (const auto& [id, value] : fans) {
    // The line is built now and kept by value, because the local map is gone when the action runs.
    actions.push_back([lib, line = FanCommand(id, value)] { return lib->GCodeQueue->SendLine(line); });
  }
  // Not an error: the failure status is how the actions get back to the caller of the hook to be
  // played.
  return common::Fail(gh::PlayMore(std::move(actions)));
}

}  // namespace varnod::modules::gcode_player::playback
