// The template prints of the calibration procedures end to end: each procedure started
// and answered through the printer server's own services module ("/start",
// "/interact") as the touchscreen does, its built-in template printed to its end by the
// server's playback, with the slicer dialect's whole start routine (stall homing of X
// and Y, the load cell's calibration and Z homing, heating, the purge), on the real
// zelto against the simulated board of printer type 14. What a run switches and stores
// is read where the server keeps it (its settings file) and where the next print takes
// it (the motion host). The world is that of template_world.h.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "server/modules/services/module/procedures/calibration/common/calibration.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/calibration_template_prints/template_world.h"

namespace e2e::template_prints {
namespace {

using varnod::modules::services::calibration::kNozzlePress;

// The print options a template print may switch off, as the server has them stored.
struct PrintOptions {
  bool inverted = false;
  bool surface = false;
  bool presence0 = false;
  bool presence1 = false;
  bool operator==(const PrintOptions&) const = default;
};
PrintOptions StoredOptions() {
  return ServerStored<PrintOptions>([](const varnod::storage::Storage& s) {
    return PrintOptions{s.GetToolhead0InvertedState().value_or(false), s.GetModelSurfaceControlState().value_or(false),
                   s.GetEncoderUsedInFrsState(0).value_or(false), s.GetEncoderUsedInFrsState(1).value_or(false)};
  });
}
std::string Show(const PrintOptions& o) {
  return Json{{"th0_inverted", o.inverted}, {"model_surface_control", o.surface}, {"frs0", o.presence0},
              {"frs1", o.presence1}}
      .dump();
}

// ---- the alignment template --------------------------------------------------------------

class OffsetTemplatePrint : public TemplatePrints {};

TEST_F(OffsetTemplatePrint, OptionsAreOffForThePrintWhichRunsToItsEndAndThePressLandsInTheNextPrint) {
  ASSERT_EQ(ApplySetting("th0_inverted", true), "");
  ASSERT_EQ(ApplySetting("model_surface_control", true), "");
  const PrintOptions before = StoredOptions();
  ASSERT_TRUE(before.inverted && before.surface) << Show(before);

  const auto started = Clock::now();
  ASSERT_TRUE(client_.StartService(svc::kGroupNozzleOffset, 2));
  const svc::FullForm profiles = WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; });
  Press(profiles, "continue");

  // The printing page, with the options off, as soon as the playback has the job.
  ASSERT_TRUE(WaitFor([] { return Playing(); }, 120s)) << e2e::PlayerStatus().dump() << Diagnosis();
  const svc::FullForm printing = WaitButton("cancel");
  EXPECT_EQ(printing.layout.subtitle,
            varnod::modules::localization::GetCurrentLocale()->Services.PrintOffsetTemplate.Printing.Title);
  const PrintOptions during = StoredOptions();
  EXPECT_EQ(during, (PrintOptions{false, false, false, false})) << Show(during);

  // The nozzle press once the job's own lines play: two steps up go to the running
  // print and into the stored press, which the next print starts from.
  const double press_before = StoredZOffset();
  // The press is offered once the playback is no longer busy with the start routine
  // (heating, homing). The printing page is set anew whenever that busy state changes,
  // and a press on a page already replaced is dropped: pressed on the newest one until
  // the editor opens.
  svc::FullForm page;
  ASSERT_TRUE(WaitFor([&] {
    auto f = client_.GetFullForm();
    if (!f) return false;
    page = *f;
    if (page.layout.type == svc::LayoutDistanceEditor) return true;
    if (Enabled(page, kNozzlePress)) (void)client_.SendInteraction(kNozzlePress, page.id);
    return false;
  }, 900s)) << Json(page).dump() << Diagnosis();
  page = Step(page, "0.01");
  page = Step(page, "0.01");
  EXPECT_NEAR(page.layout.widget_data.value("current_adjust", -100.0), press_before + 0.02, 1e-9);
  EXPECT_NEAR(StoredZOffset(), press_before + 0.02, 1e-9);
  page = Step(page, "continue");
  EXPECT_EQ(page.layout.type, svc::LayoutTemperature) << "the printing page again: " << Json(page).dump();
  EXPECT_EQ(page.buttons.size(), 2u) << Json(page).dump();

  // The print goes on until the playback ends it; the procedure shows the printing
  // page (or the press editor) all along and ends only afterwards.
  Clock::time_point print_end{};
  std::string last_form;
  const bool ended = WaitFor([&] {
    const bool playing = Playing();
    if (!playing && print_end == Clock::time_point{}) print_end = Clock::now();
    if (auto f = client_.GetFullForm(); f && playing) last_form = Json(*f).dump();
    return Idle();
  }, 1800s);
  ASSERT_TRUE(ended) << "the last form: " << last_form << Diagnosis();
  EXPECT_NE(print_end, Clock::time_point{});
  // Played to its end: exit code 0, no error.
  const Json last = e2e::PlayerStatus();
  EXPECT_EQ(last.value("last_exit_reason", -1), 0) << last.dump();
  EXPECT_EQ(last.value("last_error", std::string()), "") << last.dump();
  std::printf("[ figures ] offset template: start to print end %.0f s, procedure end %.0f s\n",
              std::chrono::duration<double>(print_end - started).count(), Seconds(started));
  EXPECT_EQ(StoredOptions(), before) << Show(StoredOptions());
  EXPECT_FALSE(std::filesystem::exists(kOptionsJournal));
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Diagnosis();

  // The next print stands at the height its job says, lifted by the stored press and
  // the height of the tool it prints with. Its start routine measures the second
  // tool's height anew (a probe reading, a step or so apart from one print to the
  // next), so the tool's height is the one stored while the head stands there.
  std::string job = "G90\nM83\nG1 X50 Y60 Z10 F6000\n";
  for (int i = 0; i < 600; ++i) job += "G1 E0.1 F60\n";
  e2e::WriteFile("/storage/jobs/after_template.gcode", job);
  ASSERT_EQ(e2e::Call(e2e::kPlayerPort, "PUT", "/start", Json{{"path", "/storage/jobs/after_template.gcode"}}).first, 200);
  std::vector<double> head;
  double tool_z = 0;
  std::string seen;
  EXPECT_TRUE(WaitFor([&] {
    head = Head();
    if (head.size() != 3 || std::abs(head[0] - 50) > 1e-6 || std::abs(head[1] - 60) > 1e-6) return false;
    tool_z = ServerStored<double>([](const varnod::storage::Storage& s) {
      return s.GetToolZOffset(static_cast<int>(s.GetCurrentTool()));
    });
    if (seen.size() < 400) seen += Json(head).dump() + " ";
    return std::abs(head[2] - (10 + press_before + 0.02 + tool_z)) < 1e-6;
  }, 120s)) << "the head at " << Json(head).dump() << " (over the job's point: " << seen << "), the press "
            << StoredZOffset() << ", the tool's height " << tool_z << "; the playback: " << e2e::PlayerStatus().dump()
            << Diagnosis();
  EXPECT_NEAR(StoredZOffset(), press_before + 0.02, 1e-9);
}


// ---- the pressure-advance corners ----------------------------------------------------------

class PressureAdvanceTemplatePrint : public TemplatePrints {};

// The generated corner template prints to its end through the compensation, and the
// corner page, which comes only after it, turns the chosen corner into its value on the
// confirmation page (what the confirmation stores is the compensation's own test's).
// The corners print for about 35 minutes on the simulated board, longer than the whole
// rest of the test command, so the case runs on demand (--gtest_also_run_disabled_tests).
TEST_F(PressureAdvanceTemplatePrint, DISABLED_TheCornersPrintToTheirEndBeforeTheCornerPage) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.PressureAdvanceCompensation;
  const auto started = Clock::now();
  ASSERT_TRUE(client_.StartService(svc::kGroupRoot, 7));
  Press(WaitSubtitle(text.StartPrompt.Title), "continue");
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }), "continue");
  ASSERT_TRUE(WaitFor([] { return Playing(); }, 120s)) << e2e::PlayerStatus().dump() << Diagnosis();
  const std::string job = ReadFile("/tmp/dravserver/services/paCalibrationTemplate.mrdq");
  EXPECT_NE(job.find("SET_PRESSURE_ADVANCE ADVANCE=0.1\n"), std::string::npos) << "corner 20's value";

  const AfterThePrint after = WaitPageAfterThePrint(svc::LayoutTemperatureWithImage, 3600s);
  svc::FullForm corners = after.form;
  ASSERT_TRUE(after.shown) << Json(corners).dump() << Diagnosis();
  std::printf("[ figures ] pressure-advance corners: start to print end %.0f s\n",
              std::chrono::duration<double>(after.print_end - started).count());
  EXPECT_FALSE(after.during) << "the corner page during the print";
  EXPECT_EQ(e2e::PlayerStatus().value("last_exit_reason", -1), 0) << "played to its end: " << e2e::PlayerStatus().dump();
  EXPECT_EQ(corners.layout.widget_data.value("selected", -1), 1);
  EXPECT_FALSE(Enabled(corners, "pa_corner_prev"));

  // Corner 9: k = 0.045.
  for (int i = 1; i < 9; ++i) corners = Step(corners, "pa_corner_next");
  EXPECT_EQ(corners.layout.widget_data.value("selected", -1), 9);
  const svc::FullForm confirm = Step(corners, "continue");
  EXPECT_EQ(confirm.layout.subtitle, text.Completion.Title);
  EXPECT_NE(confirm.layout.description.find(text.ValueLabel + "0.045"), std::string::npos) << confirm.layout.description;
  Press(confirm, "cancel");
  ASSERT_TRUE(WaitIdle(120s)) << Diagnosis();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Diagnosis();
}

// ---- resonance compensation ---------------------------------------------------------------

class ResonanceTemplatePrint : public TemplatePrints {};

// The whole 250-layer sweep, the two heights typed on the measurement pages that come
// only after it, and the result stored and running at the motion host. The sweep prints
// for about two hours on the simulated board (the playback's own estimate is 28 s a
// layer), far beyond what a run of the suite may take: it runs only when asked for
// (--gtest_also_run_disabled_tests).
TEST_F(ResonanceTemplatePrint, DISABLED_TheSweepPrintsToItsEndAndTheMeasuredHeightsBecomeTheShaper) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.ResonanceCompensation;
  ASSERT_EQ(ApplySetting("speedmode", 0), "");
  const auto started = Clock::now();
  ASSERT_TRUE(client_.StartService(svc::kGroupRoot, 8));
  Press(WaitSubtitle(text.StartPrompt.Title), "continue");
  Press(WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }), "continue");

  ASSERT_TRUE(WaitFor([] { return Playing(); }, 120s)) << e2e::PlayerStatus().dump() << Diagnosis();
  EXPECT_EQ(StoredSpeedMode(), 2) << "the sweep prints in the fast mode";
  const std::string journal = ReadFile(kOptionsJournal);
  EXPECT_NE(journal.find("\"speedmode\""), std::string::npos) << "journalled for a restart: " << journal;

  // Only the printing page while the playback prints; the X page after it.
  const AfterThePrint after = WaitPageAfterThePrint(svc::LayoutMeasurement, 9000s);
  svc::FullForm x = after.form;
  ASSERT_TRUE(after.shown) << Json(x).dump() << Diagnosis();
  std::printf("[ figures ] resonance sweep: start to print end %.0f s\n",
              std::chrono::duration<double>(after.print_end - started).count());
  EXPECT_FALSE(after.during) << "a measurement page during the print";
  EXPECT_EQ(StoredSpeedMode(), 0) << "the speed mode is back after the print";
  EXPECT_NE(x.layout.subtitle.find("X"), std::string::npos) << x.layout.subtitle;

  x = Step(x, "input_field:resonance_height_x:20");
  EXPECT_NEAR(x.layout.widget_data.value("current_adjust", -1.0), kHeightX, 1e-9);
  svc::FullForm y = Step(x, "continue");
  ASSERT_EQ(y.layout.type, svc::LayoutMeasurement);
  y = Step(y, "input_field:resonance_height_y:30");
  const svc::FullForm done = Step(y, "continue");
  EXPECT_EQ(done.layout.subtitle, text.Completion.Title);
  Press(done, "continue");
  ASSERT_TRUE(WaitIdle(120s)) << Diagnosis();

  ExpectTheMeasuredShaper();
  EXPECT_FALSE(world::HasEvent(svc::kEventServiceFailed)) << Diagnosis();
}

}  // namespace
}  // namespace e2e::template_prints
