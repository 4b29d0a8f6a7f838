// The touchscreen against the real printer: `varnod --gui` under a private Xvfb, the real
// `varnod --server` and the real zelto on the simulated board, all in one private world.
// A print list holding a small job is made through the print-list module; through the
// remote test hook the user's taps lead from standby to the print lists, the list's
// tasks, the job's preview (its estimate from the server's time calculator) and its
// start, and the print screen is followed until the job ends. Through the dashboard, a
// value of a user's material profile is edited on the profile screens and read back from
// the material-profiles module. A picture of every screen is kept in the test's output
// ("gui_screenshots").
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "common/json.h"
#include "server/modules/fs_rw/models/models.h"
#include "tests/e2e/support/gui_world.h"

namespace {

using common::Json;
using e2e::At;
using e2e::Bytes;
using e2e::Call;
using e2e::Changed;
using e2e::Hook;
using e2e::KeepScreenshot;
using e2e::PlayerStatus;
using e2e::ReadFile;
using e2e::WaitFor;
using e2e::Watched;
using namespace std::chrono_literals;

constexpr const auto& kLog = e2e::kServerLog;
constexpr char kCalculator[] = "/usr/lib/dravik/zelto/zeltix";
constexpr char kJob[] = "/storage/jobs/gui-job.gcode";
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kMaterialProfiles = 28724, kPrintList = 28729;
constexpr char kBuiltinProfile[] = "/storage/dravserver_base/materials/ABS (DRAVIK)";

// Screens settle on the whole screen, the header row's clock included.
class GuiRealServer : public e2e::GuiWorld {
 protected:
  GuiRealServer() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-56","mileage":1,"print_time":2,"hwcfg":1})";
    options.settle_top = 0;
    return options;
  }

  static void SetUpTestSuite() {
    // Read before the world is entered: its own /tmp hides a source tree that lies under /tmp.
    job_ = ReadFile(GUI_JOB);
    // The time calculator's worker is the same program in its calculator mode.
    EnterWorld([](std::string* why) { return e2e::ShowProgram(e2e::WorldProgram(ZELTO_PATH), kCalculator, why); });
  }

  void BeforeServer() override {
    ASSERT_FALSE(job_.empty()) << GUI_JOB;
    e2e::WriteFile(kJob, job_);
  }

  static inline std::string job_;
};

TEST_F(GuiRealServer, APrintListJobIsPreviewedStartedAndFollowedToItsEnd) {
  const Json list = {{"name", "Утро"},
                     {"id", "pl-e2e"},
                     {"tasks", {{{"uid", "t-e2e"}, {"name", "Кронштейн"}, {"task_path", kJob}, {"taskType", 0},
                                 {"print_qty", 1}, {"printed_qty", 0}, {"missing", false}}}}};
  const auto [made, why] = Call(kPrintList, "PUT", "/create_printlist", list);
  ASSERT_EQ(made, 200) << why.dump() << ReadFile(kLog);
  const auto [listed, lists] = Call(kPrintList, "GET", "/get_all_printlists");
  ASSERT_EQ(listed, 200);
  ASSERT_EQ(lists.size(), 1u) << lists.dump();

  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  Hook& hook = *hook_;
  KeepScreenshot("standby", screen);

  // Standby -> print lists -> the list's tasks -> the job's preview, each step by a tap.
  struct Step {
    const char* name;
    int x, y;
  };
  for (const Step& step : {Step{"print_lists", 597, 408}, Step{"printlist_tasks", 400, 208}, Step{"task_preview", 400, 208}}) {
    auto next = TapToNextScreen(step.x, step.y, screen);
    ASSERT_TRUE(next) << "no step to " << step.name << "\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot(step.name, screen);
  }
  // The preview asked the server's calculator for the job's estimate, which ran the
  // motion host in its calculator mode.
  EXPECT_TRUE(e2e::LogShows("[tcalc] worker=" + std::string(kCalculator) + " calculator=zeltix", 60))
      << ReadFile(kLog);
  screen = Settled(30s);
  KeepScreenshot("task_preview_estimate", screen);

  // "Начать печать" starts the job through the playback module, named by its print list.
  auto print = TapToNextScreen(400, 420, screen);
  Json status;
  ASSERT_TRUE(WaitFor([&] {
    status = PlayerStatus();
    return status.value("is_playing", false);
  }, 30s)) << status.dump() << "\n" << GuiLog() << ReadFile(kLog);
  EXPECT_EQ(status["displayed_task_name"], "Кронштейн") << status.dump();
  ASSERT_TRUE(print) << "no print screen\n" << GuiLog();
  screen = std::move(*print);
  KeepScreenshot("print", screen);

  // The print screen's progress bar (the right edge of the preview box) grows while the
  // job plays on the board, until the playback ends.
  const Bytes first = screen;
  Bytes last = screen;
  int frames_with_progress = 0;
  ASSERT_TRUE(WaitFor([&] {
    status = PlayerStatus();
    if (!status.value("is_playing", true)) return true;
    last = hook.Screen();
    if (Changed(first, last, 340, 0, 400, 480) > 0) ++frames_with_progress;
    std::this_thread::sleep_for(300ms);
    return false;
  }, 180s)) << status.dump() << "\n" << ReadFile(kLog);
  KeepScreenshot("print_late", last);
  EXPECT_EQ(status["last_exit_reason"], 0) << status.dump() << "\n" << ReadFile(kLog);
  EXPECT_GT(frames_with_progress, 0) << "the progress bar did not follow the job";

  // The job has ended: the print screen (its lower bar spans the screen) gives way.
  const auto bar = At(last, 350, 398);
  Bytes after;
  EXPECT_TRUE(WaitFor([&] {
    after = hook.Screen();
    return after.size() == last.size() && At(after, 350, 398) != bar;
  }, 30s)) << GuiLog();
  after = Settled();
  KeepScreenshot("after_print", after);
}

}  // namespace

namespace {

TEST_F(GuiRealServer, AMaterialProfileValueEditedOnTheScreensIsWhatTheModuleKeeps) {
  // A user's copy of a built-in profile (built-in ones are read-only), assigned to both
  // nozzles: the list shows the nozzles' profiles first.
  const auto [read, builtin] = Call(kMaterialProfiles, "POST", "/get_profile", Json{{"path", kBuiltinProfile}});
  ASSERT_EQ(read, 200) << builtin.dump() << ReadFile(kLog);
  Json mine = builtin["profile"];
  mine["Name"] = "E2E ABS";
  const auto [made, stored] =
      Call(kMaterialProfiles, "PUT", "/create_profile", Json{{"path", ""}, {"name", "E2E ABS"}, {"data", varnod::modules::fs_rw::EncodeBase64(mine.dump())}});
  ASSERT_EQ(made, 200) << stored.dump() << ReadFile(kLog);
  const std::string path = stored.value("path", "");
  ASSERT_FALSE(path.empty()) << stored.dump();
  for (int tool : {0, 1}) {
    const auto [assigned, why] = Call(kMaterialProfiles, "PUT", "/set_tool_profile", Json{{"path", path}, {"tool_id", tool}});
    ASSERT_EQ(assigned, 200) << why.dump();
  }
  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  // The dashboard is pulled down by its handle, the moves paced like a finger's.
  ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen));
  KeepScreenshot("dashboard", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 124, screen, "material_profiles"));
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 208, screen, "material_profile_preview"));

  // The nozzle temperature's row opens the number editor; "C", "2", "4", "5" and
  // "Принять" give 245 °C, which the preview saves in the module at once.
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 208, screen, "material_profile_editor"));
  const Watched value{440, 172, 776, 240, 30};
  for (const auto& [x, y] : {std::pair{376, 280}, {172, 206}, {72, 280}, {172, 280}}) {
    auto next = TapToNextScreen(x, y, screen, value);
    ASSERT_TRUE(next) << "key at " << x << "," << y << " did not change the value\n" << GuiLog();
    screen = std::move(*next);
  }
  KeepScreenshot("material_profile_editor_245", screen);
  auto next = TapToNextScreen(551, 425, screen);
  ASSERT_TRUE(next) << GuiLog();
  Json kept;
  EXPECT_TRUE(WaitFor([&] {
    kept = Call(kMaterialProfiles, "POST", "/get_profile", Json{{"path", path}}).second;
    return kept.is_object() && kept["profile"].is_object() && kept["profile"].value("ExtruderTemp", 0) == 245;
  }, 30s)) << kept.dump() << "\n" << GuiLog();
  EXPECT_EQ(kept["profile"]["Name"], "E2E ABS");
  EXPECT_EQ(kept["profile"]["TableTemp"], builtin["profile"]["TableTemp"]) << "the other values stay";
  screen = Settled();
  KeepScreenshot("material_profile_saved", screen);
}

}  // namespace
