// The server's own calibration procedures end to end: started and answered through the
// printer server's services module ("/start", "/interact") as the touchscreen does, with
// the server's catalogue, its settings store, its print playback and its material
// profiles, on the real zelto against the simulated board of printer type 14. Each
// result is read where the next print takes it from: the head's position at the motion
// host and the server's settings file.
//   - the nozzle press during a print: every step moves the print by what the page
//     moves, a step at a bound moves nothing, "Cancel" takes the steps back;
//   - the filament encoder ratio: the board's wheel misses a known share of the
//     filament, and the stored ratio is what makes up for it; a ratio out of range
//     removes the stored one;
//   - the manual nozzle alignment: the vernier readings entered on the X and Y pages
//     become tool 2's stored offset, by which the next print moves that tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/storage/storage.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/calibration_runs/calibration_world.h"
#include "tests/e2e/support/module_http.h"

namespace e2e::calibration_runs {
namespace {


// The head's Z at the motion host; NaN when it cannot be read.
double HeadZ() {
  const Json head = world::Toolhead();
  if (!head.contains("position") || !head["position"].is_array()) return std::nan("");
  return head["position"][2].get<double>();
}

// The ratio that the result page reports on the line that begins with `line`.
std::optional<double> Reported(const std::string& page, const std::string& line) {
  const std::size_t at = page.find(line);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = page.substr(at + line.size());
  char* end = nullptr;
  const double value = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str() || *end != ')') return std::nullopt;
  return value;
}

double StoredZOffset() {
  return ServerStored<double>([](const varnod::storage::Storage& s) { return s.GetZOffset(); });
}

// A plain job for the playback: `head` first, then E-only moves of 0.1 mm at 1 mm/s, so
// that the head stands where `head` left it for `seconds` while the print runs.
std::string StandingJob(const std::string& head, int seconds) {
  std::string job = "G90\nM83\n" + head;
  for (int i = 0; i < seconds * 10; ++i) job += "G1 E0.1 F60\n";
  return job;
}

// The services of the printer server itself, on the calibration world with the
// configuration `config`.
class ServerProcedures : public ServerCalibration {
 protected:
  explicit ServerProcedures(std::string (*config)(int board_port) = e2e::maintenance::MaintenanceConfig)
      : ServerCalibration(kPrintingPlant, config) {}

  // Starts `job` on the server's playback and waits until it plays.
  static void StartPrint(const std::string& job) {
    e2e::WriteFile("/storage/jobs/calibration_run.gcode", job);
    const auto [code, body] =
        e2e::Call(e2e::kPlayerPort, "PUT", "/start", Json{{"path", "/storage/jobs/calibration_run.gcode"}});
    ASSERT_EQ(code, 200) << body.dump() << ReadFile(world::kLog);
    // Under way, not only loaded: the playback takes the G-code queue after the start
    // has answered, and the services module takes it on every procedure's start, one
    // that needs no queue as well, which would leave the print without it.
    ASSERT_TRUE(WaitFor([] {
      const Json s = e2e::PlayerStatus();
      return s.value("is_playing", false) && !s.value("reading_id", "").empty() && s.value("filament_used_mm", 0.0) > 0;
    }, 60s)) << e2e::PlayerStatus().dump() << ReadFile(world::kLog);
  }

  static double Shown(const svc::FullForm& f) { return f.layout.widget_data.value("current_adjust", -100.0); }
};

// ---- the nozzle press during a print --------------------------------------------------

class NozzlePressDuringPrint : public ServerProcedures {};

// One press on the page and what must follow: the value shown, and the print's shift
// and stored press since the run began.
struct PressStep {
  const char* id;
  double shown;
  double moved;
};

TEST_F(NozzlePressDuringPrint, EachStepMovesThePrintByTheClampedChangeAndCancelTakesItBack) {
  constexpr double kStartZ = 10;
  ASSERT_NO_FATAL_FAILURE(DeclareHomed("X=10 Y=20 Z=" + std::to_string(kStartZ)));
  // The press 0.02 mm under its upper bound, stored through the playback while no job
  // runs (which moves nothing).
  ASSERT_EQ(e2e::Call(e2e::kPlayerPort, "POST", "/playback_modifiers/z_offset", Json{{"value", 0.48}}).first, 200);
  ASSERT_NEAR(StoredZOffset(), 0.48, 1e-9);
  // Back and forth along X without Z: the print's Z moves only by the press.
  std::string rounds;
  for (int i = 0; i < 600; ++i) rounds += "G1 X30 E0.1 F1200\nG1 X10 E0.1 F1200\n";
  ASSERT_NO_FATAL_FAILURE(StartPrint("G90\nM83\n" + rounds));
  ASSERT_NEAR(HeadZ(), kStartZ, 1e-6);

  // Runs the press from `initial` through `steps`, checking after each that the page,
  // the print and the stored press agree; `base` is the print's Z when the run began.
  const auto run = [&](double initial, double base, const std::vector<PressStep>& steps) -> svc::FullForm {
    auto first = client_.StartServiceBySpecialID("z_offset");
    if (!first) {
      ADD_FAILURE() << first.error().Message();
      return {};
    }
    svc::FullForm page = WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutDistanceEditor; });
    EXPECT_NEAR(Shown(page), initial, 1e-9);
    for (const PressStep& s : steps) {
      SCOPED_TRACE(std::string(s.id) + " to " + std::to_string(s.shown));
      page = Step(page, s.id);
      EXPECT_NEAR(Shown(page), s.shown, 1e-9);
      EXPECT_EQ(Disabled(page, "0.01"), s.shown >= 0.5 - 1e-9);
      EXPECT_EQ(Disabled(page, "-0.01"), s.shown <= -0.5 + 1e-9);
      // The playback shifts the print at its next line; the step is stored when sent.
      double z = 0;
      EXPECT_TRUE(WaitFor([&] { return std::abs((z = HeadZ()) - (base + s.moved)) < 1e-6; }, 60s))
          << "the print stands at " << z << ", not " << base + s.moved;
      EXPECT_NEAR(StoredZOffset(), initial + s.moved, 1e-9);
    }
    return page;
  };

  // Up past the upper bound: the third step is cut to nothing and sends nothing (the
  // print would stand 0.01 higher at the step after it), then one down; "Apply" keeps it.
  const svc::FullForm up = run(0.48, kStartZ,
                               {{"0.01", 0.49, 0.01}, {"0.01", 0.50, 0.02}, {"0.01", 0.50, 0.02}, {"-0.01", 0.49, 0.01}});
  Press(up, "continue");
  ASSERT_TRUE(WaitIdle());
  EXPECT_NEAR(StoredZOffset(), 0.49, 1e-9);
  EXPECT_NEAR(HeadZ(), kStartZ + 0.01, 1e-6);

  // Near the lower bound through the playback itself (the print goes down with it), in
  // steps the playback takes.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(e2e::Call(e2e::kPlayerPort, "POST", "/playback_modifiers/z_offset", Json{{"value", -0.485}}).first, 200);
  }
  const double low = kStartZ + 0.01 - 0.97;
  ASSERT_TRUE(WaitFor([&] { return std::abs(HeadZ() - low) < 1e-6; }, 60s)) << HeadZ();

  // Down past the lower bound, then "Cancel": the print and the store go back to where
  // the run found them.
  const svc::FullForm down =
      run(-0.48, low, {{"-0.01", -0.49, -0.01}, {"-0.01", -0.50, -0.02}, {"-0.01", -0.50, -0.02}});
  Press(down, "cancel");
  ASSERT_TRUE(WaitIdle());
  double z = 0;
  EXPECT_TRUE(WaitFor([&] { return std::abs((z = HeadZ()) - low) < 1e-6; }, 60s)) << z;
  EXPECT_NEAR(StoredZOffset(), -0.48, 1e-9);
  EXPECT_TRUE(e2e::PlayerStatus().value("is_playing", false)) << "the print went on meanwhile";
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
}

// From 0.3 mm under zero to 0.3 mm over it is 0.6 mm of steps, more than the playback
// takes in one adjustment: "Cancel" must still bring the print back to where the run
// found it, which the stored value then says.
TEST_F(NozzlePressDuringPrint, CancelAfterMoreThanHalfAMillimetreOfStepsBringsThePrintBack) {
  constexpr double kStartZ = 10;
  ASSERT_NO_FATAL_FAILURE(DeclareHomed("X=10 Y=20 Z=" + std::to_string(kStartZ)));
  ASSERT_EQ(e2e::Call(e2e::kPlayerPort, "POST", "/playback_modifiers/z_offset", Json{{"value", -0.3}}).first, 200);
  std::string rounds;
  for (int i = 0; i < 600; ++i) rounds += "G1 X30 E0.1 F1200\nG1 X10 E0.1 F1200\n";
  ASSERT_NO_FATAL_FAILURE(StartPrint("G90\nM83\n" + rounds));

  ASSERT_TRUE(client_.StartServiceBySpecialID("z_offset"));
  svc::FullForm page = WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutDistanceEditor; });
  for (int i = 0; i < 60; ++i) page = Step(page, "0.01");
  EXPECT_NEAR(Shown(page), 0.3, 1e-9);
  double z = 0;
  ASSERT_TRUE(WaitFor([&] { return std::abs((z = HeadZ()) - (kStartZ + 0.6)) < 1e-6; }, 60s))
      << z << ", the press stored " << StoredZOffset() << ", the playback " << e2e::PlayerStatus().dump();
  Press(page, "cancel");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(WaitFor([&] { return std::abs((z = HeadZ()) - kStartZ) < 1e-6; }, 60s))
      << "the print stands " << z - kStartZ << " mm off";
  EXPECT_NEAR(StoredZOffset(), -0.3, 1e-9);
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
}

// ---- the filament encoder ratio -----------------------------------------------------------

// Each nozzle's magnetic filament sensor, as the server's configuration writes them for
// type 14: under the sections it reads, each comparing its wheel with the travel of the
// shared extruder motor of the jet switch, which pushes whichever nozzle's filament is
// active.
constexpr char kSensorPin[2][4] = {"PE5", "PE6"};
std::string EncoderConfig(int board_port) {
  std::string config = e2e::maintenance::MaintenanceConfig(board_port);
  for (int tool = 0; tool < 2; ++tool) {
    config += "\n[dravik_magnetic_filament_sensor enc_e" + std::to_string(tool) + "]\npin: " + kSensorPin[tool] +
              "\nextruder: extruder_stepper shared_extruder_stepper\n";
  }
  return config;
}

class EncoderCalibration : public ServerProcedures {
 protected:
  EncoderCalibration() : ServerProcedures(EncoderConfig) {}

  // Tool `tool`'s wheel turns with the filament that the shared motor pushes and misses
  // `slip` of it. Tool 2 turns the motor the other way round for the same filament.
  void Wheel(int tool, double slip) {
    const double mm_per_step = (tool == 1 ? -1 : 1) / e2e::maintenance::kExtruderStepsPerMm;
    ASSERT_EQ(world_.Board().Control(std::string("encoder ") + kSensorPin[tool] + " follow " +
                                     e2e::maintenance::kSharedExtruderStep + " " + std::to_string(mm_per_step)),
              "ok");
    ASSERT_EQ(world_.Board().Control(std::string("encoder ") + kSensorPin[tool] + " slip " + std::to_string(slip)), "ok");
  }

  // One calibration of the tools chosen by `choice` ("tool_0", "tool_all"): the result
  // page's text, once "Finish" has ended the run.
  std::string Calibrate(const std::string& choice) {
    if (!client_.StartServiceBySpecialID("calibrate_encoder")) {
      ADD_FAILURE() << "the encoder calibration does not start";
      return "";
    }
    Press(WaitButton(choice, 60s), choice);
    // Heating to the profiles' temperature, the travel and 37 mm of filament per tool at
    // 2 mm/min (minutes on a loaded machine); a run that fails ends before.
    svc::FullForm result;
    const bool done = WaitFor([&] {
      auto current = client_.GetFullForm();
      if (current) result = *current;
      return (current && result.layout.subtitle == "Завершение") || Idle();
    }, 900s);
    if (!done || result.layout.subtitle != "Завершение") {
      const std::string log = ReadFile(world::kLog);
      ADD_FAILURE() << "no result page; the last form: " << Json(result).dump()
                    << "\nthe run's events: " << Json(world::ServiceEvents()).dump() << "\nthe server's log: "
                    << log.substr(log.size() > 12000 ? log.size() - 12000 : 0);
      return "";
    }
    Press(result, "continue");
    EXPECT_TRUE(WaitIdle(120s));
    return result.layout.description;
  }
};

std::optional<double> StoredRatio(int tool) {
  return ServerStored<std::optional<double>>([tool](const varnod::storage::Storage& s) -> std::optional<double> {
    auto ratio = s.GetEncoderCalibraton(tool);
    if (!ratio) return std::nullopt;
    return *ratio;
  });
}

TEST_F(EncoderCalibration, TheStoredRatioMakesUpForTheWheelsSlipAndARatioOutOfRangeKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  ASSERT_NO_FATAL_FAILURE(WaitToolProfiles());
  // Tool 1's wheel misses a fifth of the filament: the extruder pushes 1.25 mm for
  // every millimetre it counts. Tool 2's misses 60 %: 2.5, beyond what a wheel may be off.
  ASSERT_NO_FATAL_FAILURE(Wheel(0, 0.2));
  ASSERT_NO_FATAL_FAILURE(Wheel(1, 0.6));
  const std::string both = Calibrate("tool_all");
  const auto shown_1 = Reported(both, "Энкодер 1: успех (");
  const auto shown_2 = Reported(both, "Энкодер 2: неудача (");
  ASSERT_TRUE(shown_1 && shown_2) << both;
  EXPECT_NEAR(*shown_1, 1.25, 0.02);
  EXPECT_NEAR(*shown_2, 2.5, 0.04);
  EXPECT_LT(both.find("Энкодер 1"), both.find("Энкодер 2")) << both;
  const auto first = StoredRatio(0);
  ASSERT_TRUE(first.has_value()) << ReadFile(world::kLog).substr(0, 20000);
  EXPECT_NEAR(*first, *shown_1, 1e-6) << "the ratio shown is the one stored";
  EXPECT_FALSE(StoredRatio(1).has_value()) << "no ratio out of range is stored";

  // A reading out of range (here the wheel slipping far more) is no calibration: the
  // next calibration of tool 1 lists it as failed and keeps the stored ratio, which the
  // slip check and the tool-change compensation go on using, and says so.
  ASSERT_NO_FATAL_FAILURE(Wheel(0, 0.7));
  const std::string again = Calibrate("tool_0");
  const auto shown_again = Reported(again, "Энкодер 1: неудача (");
  ASSERT_TRUE(shown_again) << again;
  EXPECT_NEAR(*shown_again, 1 / 0.3, 0.05);
  const auto kept = Reported(again, "оставлено прежнее значение (");
  ASSERT_TRUE(kept) << again;
  EXPECT_NEAR(*kept, *first, 1e-6);
  EXPECT_EQ(again.find("Энкодер 2"), std::string::npos) << again;
  ASSERT_TRUE(StoredRatio(0).has_value());
  EXPECT_EQ(*StoredRatio(0), *first);
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);
  // Without a print the calibration leaves the nozzles cold.
  EXPECT_TRUE(WaitFor([] { return world::Target(world::kTool0) == 0 && world::Target("extruder tool_1") == 0; }, 30s))
      << world::Heaters().dump();
}

// ---- the manual nozzle alignment ----------------------------------------------------------

class ManualNozzleAlignment : public ServerProcedures {};

std::pair<double, double> StoredOffsetOfTool2() {
  return ServerStored<std::pair<double, double>>(
      [](const varnod::storage::Storage& s) { return s.GetXYOffset(1); });
}

TEST_F(ManualNozzleAlignment, TheVernierReadingsBecomeToolTwosOffsetThatTheNextPrintUses) {
  ASSERT_NO_FATAL_FAILURE(DeclareHomed());
  ASSERT_EQ(StoredOffsetOfTool2(), (std::pair<double, double>{0, 0}));
  ASSERT_TRUE(client_.StartService(svc::kGroupNozzleOffset, 1));

  // X: three steps up and one down read as 0.5 teeth, a correction of +0.05 mm; "Adjust
  // Y" stores it at once.
  svc::FullForm page = WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutDistanceEditor; });
  EXPECT_EQ(page.layout.widget_data.value("slot", -1), 0);
  EXPECT_NEAR(Shown(page), 0, 1e-9);
  for (const auto& [id, shown] : std::vector<std::pair<const char*, double>>{
           {"0.025", 0.25}, {"0.025", 0.5}, {"0.025", 0.75}, {"-0.025", 0.5}}) {
    page = Step(page, id);
    EXPECT_NEAR(Shown(page), shown, 1e-9) << id;
  }
  page = Step(page, "continue");
  EXPECT_EQ(page.layout.widget_data.value("slot", -1), 1) << "the Y page";
  EXPECT_NEAR(Shown(page), 0, 1e-9);
  const auto [x_only, y_untouched] = StoredOffsetOfTool2();
  EXPECT_NEAR(x_only, -0.05, 1e-9);
  EXPECT_NEAR(y_untouched, 0, 1e-9);

  // Y: four steps down, a correction of -0.1 mm; "Finish" stores it and ends the run.
  for (int i = 0; i < 4; ++i) page = Step(page, "-0.025");
  EXPECT_NEAR(Shown(page), -1.0, 1e-9);
  Press(page, "finish");
  ASSERT_TRUE(WaitIdle());
  const auto [x, y] = StoredOffsetOfTool2();
  EXPECT_NEAR(x, -0.05, 1e-9);
  EXPECT_NEAR(y, 0.1, 1e-9);
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << ReadFile(world::kLog);

  // The next print with tool 2 puts it at the job's point shifted by the tool's built-in
  // offset and the stored one.
  const varnod::geometry::Point2D base = varnod::hwdata::PrinterFactories().at(14)().GetAllTools()[1]->GetDefaultOffset();
  ASSERT_NO_FATAL_FAILURE(StartPrint(StandingJob("T1\nG1 X50 Y60 F6000\n", 60)));
  std::vector<double> head;
  EXPECT_TRUE(WaitFor([&] {
    head = Head();
    return head.size() == 3 && std::abs(head[0] - (50 + base.X + x)) < 1e-6 && std::abs(head[1] - (60 + base.Y + y)) < 1e-6;
  }, 60s)) << "the head at " << Json(head).dump() << ", the built-in offset (" << base.X << ", " << base.Y << ")\n"
           << ReadFile(world::kLog).substr(0, 20000);
}

}  // namespace
}  // namespace e2e::calibration_runs
