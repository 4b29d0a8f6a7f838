// The printer server's heater tuning and pressure-advance procedures end to end: started
// and answered through the server's services module ("/start", "/interact") as the
// touchscreen does, with the server's catalogue, settings store, PID calibrator, print
// playback and material profiles, on the real zelto against the simulated board of
// printer type 14. Each result is read where the printer takes it from:
//   - the PID tuning of both nozzles: the gains the server stores for each and the ones
//     the motion host's heater control took, both nozzles cold and the fan off after it;
//     a start the calibrator refuses (that nozzle tuning already) ends on the failure page;
//   - the pressure-advance calibration: the chosen corner's value in the tool's own
//     profile, or in a named copy of a built-in profile that every tool using it then
//     uses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/modframe/module.h"
#include "server/core/storage/storage.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/helpers/utils/utils.h"
#include "server/modules/services/module/procedures/calibration/pid/pid.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/support/procedure_faults.h"
#include "tests/e2e/calibration_runs/calibration_world.h"
#include "tests/e2e/support/module_http.h"

namespace e2e::calibration_pid_pa {
namespace {

using common::Json;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;
namespace world = e2e::services;
namespace maintenance = e2e::maintenance;
using e2e::calibration_runs::kServerStore;
using e2e::calibration_runs::ServerStored;

constexpr char kTool1[] = "extruder tool_1";
// The server's heater-sensor watchdog is module 10 of its list.
constexpr std::size_t kHeaterSensorWatchdogIndex = 10;

// The procedures of the printer server itself on the calibration world whose nozzles
// heat through `plant`. The test process's own services module of the fixture idles.
class ServerRun : public e2e::calibration_runs::ServerCalibration {
 protected:
  explicit ServerRun(std::string plant = e2e::calibration_runs::kPrintingPlant,
                     std::string (*config)(int board_port) = e2e::maintenance::MaintenanceConfig)
      : e2e::calibration_runs::ServerCalibration(std::move(plant), config) {}

  void SetUp() override {
    ServerCalibration::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The watchdog learns the nozzles' sensor kinds a moment after the server is up; a
    // tuning started before then ends on its "impossible" page.
    Json state;
    ASSERT_TRUE(WaitFor([&] {
      state = e2e::Call(varnod::modframe::ModulePort(kHeaterSensorWatchdogIndex), "GET", "/state").second;
      return state.is_object() && state.contains(world::kTool0) && state.contains(kTool1);
    }, 60s)) << "the heater-sensor watchdog knows no nozzles: " << state.dump();
  }

  // The page with `subtitle`, or the end of the run short of it: its failure page, no run
  // at all, or a server that no longer answers. A run that failed (on a loaded machine a
  // motion host held back past its heater pins' refresh shuts the board down, and the
  // server's watchdog ends the server) ends the wait at once with what it ended on; the
  // waits used to sit out their whole limits, 15 minutes in all, for pages that could not
  // come any more.
  svc::FullForm WaitPageOrEnd(const std::string& subtitle, std::chrono::milliseconds within) {
    svc::FullForm form;
    (void)WaitFor([&] {
      auto current = client_.GetFullForm();
      if (!current) {
        form.layout.description = "the server's services module does not answer: " + current.error().Message();
        return true;
      }
      form = *current;
      if (form.layout.subtitle == subtitle) return true;
      return form.layout.subtitle == svc::pid::kFailed || form.layout.subtitle == svc::pid::kImpossible || Idle();
    }, within);
    return form;
  }

  // What went on, for a failure's message.
  std::string Why() {
    return "\nthe run's events: " + Json(world::ServiceEvents()).dump() + "\nthe server's log: " + LogTail(world::kLog) +
           "\nthe motion host's log: " + LogTail("/tmp/mechanic.log", 6000);
  }
};

// ---- the PID tuning of both nozzles ---------------------------------------------------------

// Nozzles that reach 300 °C, where a PID calibration of their PT1000 sensors tunes: at
// most 25 + 400 °C at full power, a few seconds from cold to the tuning point.
constexpr char kTuningPlant[] = "gain=400 tau=4 dead=0.2";

class PidTuning : public ServerRun {
 protected:
  PidTuning() : ServerRun(kTuningPlant) {}
};

std::optional<varnod::storage::PidCoefficients> StoredPid(const std::string& tool) {
  return ServerStored<std::optional<varnod::storage::PidCoefficients>>(
      [&](const varnod::storage::Storage& s) -> std::optional<varnod::storage::PidCoefficients> {
        auto pid = s.GetPID(tool);
        if (!pid) return std::nullopt;
        return *pid;
      });
}

// The gains the motion host's heater control took from its calibration, as it keeps
// them for its saved configuration; empty when it holds none for `section`.
std::optional<varnod::storage::PidCoefficients> HostPid(const std::string& section) {
  const Json reply = world::MotionHost("objects/query", {{"objects", {{"configfile", nullptr}}}});
  if (!reply.contains("result")) return std::nullopt;
  const Json items = reply["result"]["status"]["configfile"].value("save_config_pending_items", Json::object());
  if (!items.is_object() || !items.contains(section)) return std::nullopt;
  const Json& s = items[section];
  const auto number = [&](const char* key) {
    return s.contains(key) ? std::stod(s[key].is_string() ? s[key].get<std::string>() : s[key].dump()) : std::nan("");
  };
  return varnod::storage::PidCoefficients{number("pid_Kp"), number("pid_Ki"), number("pid_Kd")};
}

TEST_F(PidTuning, BothNozzlesAreTunedInTurnTheGainsStoredAndInForceAndTheNozzlesEndCold) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  ASSERT_FALSE(StoredPid("tool_0").has_value());
  ASSERT_FALSE(StoredPid("tool_1").has_value());
  ASSERT_TRUE(StartByTitle("root", "PID"));

  Press(WaitButton("tool_all"), "tool_all");
  const svc::FullForm start = WaitSubtitle("Начало");
  EXPECT_EQ(start.layout.description, "Калибровка займет от 3 до 5 минут.");
  Press(start, "continue");

  // One page per nozzle while it tunes, at the target of its PT1000 sensor, with the
  // part-cooling fan at full speed and both buttons off.
  for (const char* page : {"Калибровка нагревателя 1 (300°C)", "Калибровка нагревателя 2 (300°C)"}) {
    SCOPED_TRACE(page);
    const svc::FullForm tuning = WaitPageOrEnd(page, 300s);
    ASSERT_EQ(tuning.layout.subtitle, page) << tuning.layout.description << Why();
    EXPECT_TRUE(Disabled(tuning, "cancel"));
    EXPECT_TRUE(Disabled(tuning, "continue"));
    const auto fan = world_.Pin(maintenance::kPartFan);
    ASSERT_TRUE(fan.has_value());
    EXPECT_NEAR(fan->second, 1.0, 1e-9);
  }
  const svc::FullForm done = WaitPageOrEnd("Калибровка PID завершена", 600s);
  ASSERT_EQ(done.layout.subtitle, "Калибровка PID завершена") << done.layout.description << Why();
  ASSERT_FALSE(done.buttons.empty()) << Why();
  EXPECT_FALSE(Disabled(done, "continue"));
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Why();

  // Each nozzle's gains are stored under its name and are the ones its heater control
  // took (kept there to three decimals for the saved configuration).
  for (const auto& [tool, section] : {std::pair{"tool_0", world::kTool0}, std::pair{"tool_1", kTool1}}) {
    SCOPED_TRACE(tool);
    const auto stored = StoredPid(tool);
    ASSERT_TRUE(stored.has_value()) << Why();
    EXPECT_GT(stored->Kp, 0);
    EXPECT_GT(stored->Ki, 0);
    EXPECT_GT(stored->Kd, 0);
    const auto host = HostPid(section);
    ASSERT_TRUE(host.has_value()) << world::MotionHost("objects/query", {{"objects", {{"configfile", nullptr}}}}).dump();
    EXPECT_NEAR(host->Kp, stored->Kp, 5e-4);
    EXPECT_NEAR(host->Ki, stored->Ki, 5e-4);
    EXPECT_NEAR(host->Kd, stored->Kd, 5e-4);
  }
  const auto first = StoredPid("tool_0");
  const auto second = StoredPid("tool_1");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "each nozzle has its own tuning";

  Press(done, "continue");
  ASSERT_TRUE(WaitIdle(120s)) << Why();
  // Both nozzles without a target and cooling down to the room, the fan off.
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0 && world::Target(kTool1) == 0; }, 30s))
      << world::Heaters().dump();
  EXPECT_TRUE(WaitFor([] {
    const Json h = world::Heaters();
    return h[world::kTool0].value("temperature", 999.0) < 50 && h[kTool1].value("temperature", 999.0) < 50;
  }, 120s)) << world::Heaters().dump();
  const auto fan = world_.Pin(maintenance::kPartFan);
  ASSERT_TRUE(fan.has_value());
  EXPECT_EQ(fan->second, 0.0);
}

// The tuning world whose motion host can be made to refuse "TURN_OFF_HEATERS", the
// first line the calibration sends after it has set the part-cooling fan to full speed.
std::string RefusingHeaterShutOff(int board_port) {
  return e2e::maintenance::MaintenanceConfig(board_port) + faults::RefusalConfig("TURN_OFF_HEATERS");
}
class PidRefusal : public ServerRun {
 protected:
  PidRefusal() : ServerRun(kTuningPlant, RefusingHeaterShutOff) {}
};

// A line the motion host refuses once the fan runs at full speed fails the run with its
// one failure event; the fan used to keep blowing after it, with only the heaters off.
// Within 5 s of the run's end the heaters' targets and the fan are as before the run,
// the queue is free for the next start and the server serves on.
TEST_F(PidRefusal, ARefusedLineAfterTheFanStartedLeavesTheHeatersAndTheFanAsTheyWere) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  const faults::HeatAndFan before = faults::ReadHeatAndFan(world_);
  ASSERT_EQ(before.fan, std::optional<double>(0.0));
  ASSERT_TRUE(faults::ArmRefusal("TURN_OFF_HEATERS"));
  ASSERT_TRUE(StartByTitle("root", "PID"));
  Press(WaitButton("tool_0"), "tool_0");
  Press(WaitSubtitle("Начало"), "continue");

  ASSERT_TRUE(WaitIdle(120s)) << Why();
  EXPECT_TRUE(faults::RefusalUsed("TURN_OFF_HEATERS"));
  faults::ExpectCleanFailure(world_, before, 0, faults::RefusalText("TURN_OFF_HEATERS"), client_, Why());
}

// The printer server's PID calibrator (index 11 of its module list).
constexpr int kCalibratorPort = 28722;

// A calibration the calibrator refuses runs not at all: the run says so, with the
// calibrator's reason, instead of going on to "completed" with nothing calibrated.
TEST_F(PidTuning, AStartTheCalibratorRefusesEndsTheRunOnItsFailurePage) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  // Another client tunes nozzle 1 already (the calibrator knows the heaters once the
  // motion host has reported them).
  const Json other = {{"HeaterName", "tool_0"}, {"Target", 300}};
  int code = 0;
  ASSERT_TRUE(WaitFor([&] { return (code = e2e::Call(kCalibratorPort, "POST", "/start", other).first) == 200; }, 60s))
      << code << Why();
  ASSERT_TRUE(StartByTitle("root", "PID"));
  Press(WaitButton("tool_0"), "tool_0");
  Press(WaitSubtitle("Начало"), "continue");

  const svc::FullForm failed = WaitSubtitle("Калибровка PID не выполнена", 120s);
  EXPECT_EQ(failed.layout.description,
            "Калибровка нагревателя 1 не запущена: heater tool_0 calibration is already in progress");
  EXPECT_TRUE(Disabled(failed, "cancel"));
  EXPECT_FALSE(Disabled(failed, "continue"));
  // The fan that ran for the calibration is off with the failure.
  EXPECT_TRUE(WaitFor([&] {
    const auto fan = world_.Pin(maintenance::kPartFan);
    return fan && fan->second == 0.0;
  }, 30s));
  Press(failed, "continue");
  ASSERT_TRUE(WaitIdle(120s)) << Why();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << "the run ended on its own page" << Why();
}

// ---- the pressure-advance calibration ------------------------------------------------------

namespace mp = varnod::modules::material_profiles;

// The printer server's material-profiles module.
mp::MaterialProfilesApiClient Profiles() { return mp::MaterialProfilesApiClient{maintenance::kMaterialProfilesPort}; }

class PressureAdvance : public ServerRun {
 protected:
  // A template print heats the bed through the table heat manager, whose first stage
  // aims at 180 °C: the world's bed, at most 125 °C, would fail the motion host's heating
  // check and shut the printer down. This bed reaches 275 °C at full power.
  common::Status StartWorld() override {
    RETURN_IF_ERROR(ServerRun::StartWorld());
    const std::string bed = "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=250 tau=6";
    if (const std::string answer = world_.Board().Control(bed); answer != "ok") {
      return common::Fail(common::Error(bed + ": " + answer));
    }
    return common::Ok();
  }

  const varnod::modules::localization::PressureAdvanceCompensation& text_ =
      varnod::modules::localization::RU()->Services.PressureAdvanceCompensation;

  // Tool `tool`'s profile once the server's start-up has given it one.
  mp::ProfileWithAdditionalData ToolProfile(std::uint8_t tool) {
    common::Result<mp::ProfileWithAdditionalData> got = common::Fail(common::Error("not asked"));
    EXPECT_TRUE(WaitFor([&] { return (got = Profiles().GetToolProfile(tool)).has_value() && !got->path.empty(); }, 120s))
        << "tool " << int(tool) << ": " << (got ? got->path : got.error().Message()) << Why();
    return got ? *got : mp::ProfileWithAdditionalData{};
  }

  // Runs the calibration up to its corner page: the start page, the profile page and
  // the template print, which plays on the server's playback until it is ended there
  // (the template's own print is the template's tests' business; its end, whatever
  // ends it, is what hands over to the corner page).
  svc::FullForm ToTheCornerPage() {
    if (!StartByTitle(svc::kGroupRoot, text_.ServiceName)) return {};
    svc::FullForm page = WaitSubtitle(text_.StartPrompt.Title);
    page = Step(page, "continue");
    EXPECT_EQ(page.layout.type, svc::LayoutFilamentSelector) << Json(page).dump();
    EXPECT_EQ(page.layout.widget_data.value("tools", Json()), Json::array({0}));
    page = Step(page, "continue");
    EXPECT_EQ(page.layout.subtitle, text_.Printing.Title) << Json(page).dump() << Why();
    const bool playing = WaitFor([] {
      const Json s = e2e::PlayerStatus();
      return s.value("is_playing", false) && !s.value("reading_id", "").empty();
    }, 120s);
    EXPECT_TRUE(playing) << "the template does not print: " << e2e::PlayerStatus().dump() << Why();
    // The playback drops the requests made before its start routine has run, which is
    // after it reports the print as playing: the cancel is repeated until it holds.
    EXPECT_TRUE(WaitFor([] {
      (void)e2e::Call(e2e::kPlayerPort, "PUT", "/cancel");
      return !e2e::PlayerStatus().value("is_playing", true);
    }, 120s)) << "the template print does not end: " << e2e::PlayerStatus().dump();
    const svc::FullForm corner =
        WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutTemperatureWithImage; }, 300s,
                 "the corner page");
    if (corner.layout.type != svc::LayoutTemperatureWithImage) ADD_FAILURE() << e2e::PlayerStatus().dump() << Why();
    return corner;
  }

  // Moves the corner page to corner `n` with its arrows, checking the arrows' bounds on
  // the way, and confirms it: the page that follows.
  svc::FullForm ChooseCorner(svc::FullForm page, int n) {
    EXPECT_EQ(page.layout.widget_data.value("selected", -1), 1);
    EXPECT_EQ(page.layout.widget_data.value("total", -1), 20);
    EXPECT_TRUE(Disabled(page, "pa_corner_prev"));
    // A press on the disabled arrow that still arrives changes nothing.
    page = Step(page, "pa_corner_prev");
    EXPECT_EQ(page.layout.widget_data.value("selected", -1), 1);
    for (int i = 1; i < n; ++i) page = Step(page, "pa_corner_next");
    EXPECT_EQ(page.layout.widget_data.value("selected", -1), n);
    EXPECT_EQ(Disabled(page, "pa_corner_next"), n == 20);
    return Step(page, "continue");
  }
};

TEST_F(PressureAdvance, TheChosenCornersValueGoesIntoTheToolsOwnProfile) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  // Tool 1 prints with a profile of the user's own, a copy of what the start-up gave it.
  const mp::ProfileWithAdditionalData given = ToolProfile(0);
  ASSERT_FALSE(given.path.empty());
  mp::Profile own = given.profile;
  own.Name = "E2E own PLA";
  own.Flag &= static_cast<std::uint16_t>(~mp::kFlagBuiltIn);
  own.PressureAdvance = 0.02;
  const auto created = Profiles().CreateProfileByName(own.Name, own);
  ASSERT_TRUE(created) << created.error().Message();
  ASSERT_TRUE(Profiles().SetToolProfile(created->path, 0));
  const std::size_t listed = Profiles().ListAllMaterials().value_or(std::vector<varnod::modules::fs_rw::DirEntry>{}).size();

  const svc::FullForm corner = ToTheCornerPage();
  ASSERT_EQ(corner.layout.type, svc::LayoutTemperatureWithImage) << Why();
  // Corner 7 was printed with 7 × 0.005.
  const svc::FullForm confirm = ChooseCorner(corner, 7);
  EXPECT_EQ(confirm.layout.subtitle, text_.Completion.Title);
  EXPECT_EQ(confirm.layout.description, text_.Completion.Description + "\n\n" + text_.ValueLabel + "0.035\n" +
                                            text_.ProfileLabel + own.Name);
  Press(confirm, "continue");
  ASSERT_TRUE(WaitIdle(120s)) << Why();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Why();

  // The profile itself has the value, every other field as it was; the tool keeps it,
  // and no profile was added.
  const auto stored = Profiles().GetProfile(created->path);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_NEAR(stored->profile.PressureAdvance, 0.035, 1e-12);
  mp::Profile expected = own;
  expected.PressureAdvance = stored->profile.PressureAdvance;
  EXPECT_EQ(Json(stored->profile), Json(expected));
  EXPECT_EQ(ToolProfile(0).path, created->path);
  EXPECT_EQ(Profiles().ListAllMaterials().value_or(std::vector<varnod::modules::fs_rw::DirEntry>{}).size(), listed);
}

TEST_F(PressureAdvance, ABuiltInProfileGetsANamedCopyWithTheValueThatEveryToolUsingItTakes) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  // Both tools print with the same built-in profile.
  const mp::ProfileWithAdditionalData built_in = ToolProfile(0);
  ASSERT_FALSE(built_in.path.empty());
  ASSERT_TRUE(Profiles().SetToolProfile(built_in.path, 1));
  ASSERT_EQ(ToolProfile(1).path, built_in.path);
  const auto listed = Profiles().ListAllMaterials();
  ASSERT_TRUE(listed) << listed.error().Message();

  const svc::FullForm corner = ToTheCornerPage();
  ASSERT_EQ(corner.layout.type, svc::LayoutTemperatureWithImage) << Why();
  const svc::FullForm confirm = ChooseCorner(corner, 3);
  EXPECT_EQ(confirm.layout.description, text_.CompletionBuiltIn + "\n\n" + text_.ValueLabel + "0.015\n" +
                                            text_.ProfileLabel + built_in.profile.Name)
      << "the profile at " << built_in.path << " counts as built-in";
  svc::FullForm page = Step(confirm, "continue");
  EXPECT_EQ(page.layout.title, text_.BuiltInProfileNotify.Title);
  page = Step(page, "1");  // "Copy"

  // The proposed name is the first free "N (k)"; the name entered with blanks around it
  // is stored without them.
  ASSERT_EQ(page.layout.type, svc::LayoutInputString) << Json(page).dump();
  EXPECT_EQ(page.layout.widget_data.value("value", ""), built_in.profile.Name + " (1)");
  const std::string name = "E2E copy " + std::to_string(::getpid());
  page = Step(page, "pa_profile_name:" + varnod::modules::fs_rw::EncodeBase64("  " + name + " "));
  EXPECT_EQ(page.layout.title, text_.CopyDoneTitle) << Json(page).dump();
  EXPECT_EQ(page.layout.description, svc::utils::FillText(text_.CopyDoneDescription, name, "1, 2"));
  Press(page, "0");
  ASSERT_TRUE(WaitIdle(120s)) << Why();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Why();

  // The copy is listed under its name, holds the value and is no longer built-in; both
  // tools use it, and the built-in profile is as it was.
  const mp::ProfileWithAdditionalData copy = ToolProfile(0);
  EXPECT_NE(copy.path, built_in.path);
  EXPECT_EQ(ToolProfile(1).path, copy.path);
  EXPECT_NEAR(copy.profile.PressureAdvance, 0.015, 1e-12);
  EXPECT_EQ(copy.profile.Flag & mp::kFlagBuiltIn, 0);
  // The module names a profile stored by name after it; every other field is the
  // built-in profile's.
  mp::Profile expected = built_in.profile;
  expected.Name = name;
  expected.PressureAdvance = copy.profile.PressureAdvance;
  expected.Flag = copy.profile.Flag;
  EXPECT_EQ(Json(copy.profile), Json(expected));
  const auto names = Profiles().ListAllMaterials();
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(names->size(), listed->size() + 1);
  EXPECT_TRUE(std::any_of(names->begin(), names->end(), [&](const auto& e) { return e.Name == name; }));
  const auto original = Profiles().GetProfile(built_in.path);
  ASSERT_TRUE(original) << original.error().Message();
  EXPECT_EQ(Json(original->profile), Json(built_in.profile));
}

}  // namespace
}  // namespace e2e::calibration_pid_pa
