// The touchscreen against the real printer: `varnod --gui` under a private Xvfb, the real
// `varnod --server` and the real zelto on the simulated board, all in one private world.
// A print list holding a small job is made through the print-list module; through the
// remote test hook the user's taps lead from standby to the print lists, the list's
// tasks, the job's preview (its estimate from the server's time calculator) and its
// start, and the print screen is followed until the job ends. Through the dashboard, a
// value of a user's material profile is edited on the profile screens and read back from
// the material-profiles module. A picture of every screen is kept in the test's output
// ("gui_screenshots").
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "gui/image_utils/image.h"
#include "server/modules/fs_rw/models/models.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using common::Json;
using e2e::ReadFile;
using e2e::WaitFor;
using gallery_e2e::Bytes;
using gallery_e2e::Hook;
using gallery_e2e::Process;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace iu = varnod::gui::image_utils;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kCalculator[] = "/usr/lib/dravik/zelto/zeltix";
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/gui.cfg";
constexpr char kJob[] = "/storage/jobs/gui-job.gcode";
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kPlayer = 28715, kHeaterWatchdog = 28721, kMaterialProfiles = 28724, kPrintList = 28729;
constexpr char kBuiltinProfile[] = "/storage/dravserver_base/materials/ABS (DRAVIK)";

// The heaters of the printer type the board reports, the radiator fan the playback holds
// on while it prints. Without kinematics the head needs no homing.
std::string PrinterConfig(int board_port) {
  const std::string pt1000 = "sensor_type: PT1000\npullup_resistor: 4700\n";
  const std::string nozzle = "nozzle_diameter: 0.4\nfilament_diameter: 1.75\n" + pt1000 +
                             "control: pid\npid_Kp: 6\npid_Ki: 0.8\npid_Kd: 4\nmin_extrude_temp: -273.15\n"
                             "min_temp: -273.15\nmax_temp: 400\n";
  return "[mcu]\nudp_path: udp://127.0.0.1:" + std::to_string(board_port) +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[extruder tool_0]\nheater_pin: PA10\nsensor_pin: PC0\n" + nozzle +
         "\n[extruder tool_1]\nheater_pin: PA12\nsensor_pin: PC2\n" + nozzle +
         "\n[heater_bed]\nheater_pin: PA11\nsensor_type: NTC 100K MGB18-104F39050L32\nsensor_pin: PC1\n"
         "pullup_resistor: 4700\ncontrol: pid\npid_Kp: 16\npid_Ki: 2\npid_Kd: 10\nmin_temp: 0\nmax_temp: 185\n"
         "\n[heater_generic chamber]\nheater_pin: PA13\nsensor_pin: PC3\n" + pt1000 +
         "control: watermark\nmin_temp: -273.15\nmax_temp: 100\n"
         "\n[temperature_sensor rtd3]\nsensor_pin: PC4\n" + pt1000 + "min_temp: -273.15\nmax_temp: 400\n"
         "\n[heater_fan extruder_fan]\npin: PA15\nheater: tool_0\nheater_temp: 50.0\n";
}

std::pair<int, Json> Call(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(30s);
  const std::string text = body.is_null() ? "" : body.dump();
  auto r = method == "GET"   ? cli.Get(path)
           : method == "PUT" ? cli.Put(path, text, "application/json")
                             : cli.Post(path, text, "application/json");
  if (!r) return {0, Json()};
  return {r->status, r->body.empty() ? Json() : Json::parse(r->body, nullptr, false)};
}

Json PlayerStatus() {
  const auto [code, body] = Call(kPlayer, "POST", "/");
  return code == 200 && body.is_object() ? body : Json::object();
}

void KeepScreenshot(const std::string& name, const Bytes& rgb) {
  iu::NRGBA img(800, 480);
  for (std::size_t i = 0; i < rgb.size() / 3 && i < 800 * 480; ++i) {
    for (int c = 0; c < 3; ++c) img.pix[i * 4 + c] = rgb[i * 3 + c];
    img.pix[i * 4 + 3] = 255;
  }
  auto png = iu::EncodePNG(img);
  ASSERT_TRUE(png) << png.error().Message();
  // The test runs in the world's root: the pictures go where the build's test runs.
  const fs::path out = fs::path(OUTPUT_DIR) / "gui_screenshots";
  fs::create_directories(out);
  std::ofstream(out / (name + ".png"), std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
}

std::array<int, 3> At(const Bytes& rgb, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * 800 + static_cast<std::size_t>(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

// Pixels that differ between two whole-screen captures within the rectangle.
int Changed(const Bytes& a, const Bytes& b, int x0 = 0, int y0 = 0, int x1 = 800, int y1 = 480) {
  if (a.size() != 800u * 480 * 3 || b.size() != a.size()) return 800 * 480;
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += At(a, x, y) != At(b, x, y) ? 1 : 0;
  }
  return n;
}

// The screen once it has stopped changing (two captures 500 ms apart agree), or the last
// capture when it still moves after the wait.
Bytes Settled(Hook& hook, std::chrono::seconds wait = 15s) {
  Bytes last = hook.Screen();
  for (const auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    Bytes now = hook.Screen();
    if (Changed(now, last) == 0) return now;
    last = std::move(now);
  }
  return last;
}

// The part of the screen a tap is expected to change, and by how many pixels at least.
struct Watched {
  int x0 = 0, y0 = 56, x1 = 800, y1 = 480;
  int pixels = 500;
};

// Taps (x, y) until the watched part of the screen differs from `before` and gives the
// screen once it has settled. By default the watched part leaves the header row out (its
// clock turns); below it, the print lists and a list's tasks differ only in their titles,
// buttons and row labels. The press and the release travel as two requests, so on a
// loaded machine a tap can land as a long press; it is repeated then.
std::optional<Bytes> TapToNextScreen(Hook& hook, int x, int y, const Bytes& before, Watched watched = {}) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_TRUE(hook.Touch(0, x, y));
    EXPECT_TRUE(hook.Touch(2, x, y));
    for (const auto until = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(200ms);
      if (Changed(hook.Screen(), before, watched.x0, watched.y0, watched.x1, watched.y1) >= watched.pixels) {
        return Settled(hook);
      }
    }
  }
  return std::nullopt;
}

class GuiRealServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read before the world is entered: its own /tmp hides a source tree that lies under /tmp.
    job_ = ReadFile(GUI_JOB);
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_) &&
             // The time calculator's worker is the same program in its calculator mode.
             e2e::ShowProgram(e2e::WorldProgram(ZELTO_PATH), kCalculator, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto started = e2e::StartBoardBootloader(R"({"state":"ok","serial":"E2E-56","mileage":1,"print_time":2,"hwcfg":1})");
    ASSERT_TRUE(started) << started.error().Message();
    bootloader_ = std::move(*started);

    auto board = e2e::StartUdpBoard(e2e::WorldProgram(SIM_MCU_PATH),
                                    {"thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC2 PA12 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC3 PA13 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC4 PA14 pt=1000 pullup=4700 ambient=25",
                                     "thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25"});
    ASSERT_TRUE(board) << board.error().Message();
    board_ = std::move(*board);
    std::ofstream(kPrinterConfig) << PrinterConfig(board_->Port());
    ASSERT_FALSE(job_.empty()) << GUI_JOB;
    e2e::WriteFile(kJob, job_);

    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; }, 90s))
        << ReadFile(kLog) << ReadFile("/tmp/mechanic.log");
    // The print takes the heater watchdog's lock, which needs the nozzles' sensors known.
    ASSERT_TRUE(WaitFor([] {
      const auto [status, kinds] = Call(kHeaterWatchdog, "GET", "/state");
      return status == 200 && kinds.is_object() && kinds.value("extruder tool_0", "") == "PT1000";
    }, 60s)) << ReadFile(kLog);

    // The X server lives in the world: its socket is in the world's /tmp.
    auto x = varnod::gui::glimra::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().Message();
    xvfb_ = std::move(*x);
  }

  void TearDown() override {
    hook_.reset();
    gui_.reset();
    xvfb_.reset();
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  // `varnod --gui` as the printer starts it, against the server's own resolver, with the
  // test hook on a free port and its log in a private folder; `screen` is the standby
  // screen once it has settled.
  void StartGuiToStandby(Bytes& screen) {
    const std::string tmp = "/tmp/gui";
    fs::create_directories(tmp);
    gui_ = std::make_unique<Process>(std::vector<std::string>{e2e::VarnodPath(), "--gui", "--autotest_port=0"},
                                     std::vector<std::string>{"TMPDIR=" + tmp});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
    // The start-up page is white; standby is a page of its own under the header row.
    ASSERT_TRUE(WaitFor([&] {
      screen = hook_->Screen();
      return screen.size() == 800u * 480 * 3 && At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255});
    }, 60s)) << GuiLog();
    screen = Settled(*hook_);
  }

  std::string GuiLog() { return ReadFile("/tmp/gui/drav-gui.log"); }

  static inline bool ready_ = false;
  static inline std::string why_, job_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
  std::unique_ptr<varnod::gui::glimra::testing::Xvfb> xvfb_;
  std::unique_ptr<Process> gui_;
  std::unique_ptr<Hook> hook_;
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
    auto next = TapToNextScreen(hook, step.x, step.y, screen);
    ASSERT_TRUE(next) << "no step to " << step.name << "\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot(step.name, screen);
  }
  // The preview asked the server's calculator for the job's estimate, which ran the
  // motion host in its calculator mode.
  EXPECT_TRUE(e2e::LogShows("[tcalc] worker=" + std::string(kCalculator) + " calculator=zeltix", 60))
      << ReadFile(kLog);
  screen = Settled(hook, 30s);
  KeepScreenshot("task_preview_estimate", screen);

  // "Начать печать" starts the job through the playback module, named by its print list.
  auto print = TapToNextScreen(hook, 400, 420, screen);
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
  after = Settled(hook);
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
  Hook& hook = *hook_;
  // The dashboard is pulled down by its handle, the moves paced like a finger's; a drag
  // whose moves the loaded machine lumps into one frame is tried again.
  const Bytes standby = screen;
  for (int attempt = 0; attempt < 3 && Changed(standby, screen, 0, 56) < 800 * 480 / 4; ++attempt) {
    EXPECT_TRUE(hook.Touch(0, 400, 44));
    for (int y = 60; y <= 440; y += 40) {
      EXPECT_TRUE(hook.Touch(1, 400, y));
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(hook.Touch(2, 400, 440));
    screen = Settled(hook);
  }
  ASSERT_GE(Changed(standby, screen, 0, 56), 800 * 480 / 4) << "the dashboard did not open\n" << GuiLog();
  KeepScreenshot("dashboard", screen);
  auto next = TapToNextScreen(hook, 400, 124, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("material_profiles", screen);
  next = TapToNextScreen(hook, 400, 208, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("material_profile_preview", screen);

  // The nozzle temperature's row opens the number editor; "C", "2", "4", "5" and
  // "Принять" give 245 °C, which the preview saves in the module at once.
  next = TapToNextScreen(hook, 400, 208, screen);
  ASSERT_TRUE(next) << GuiLog();
  screen = std::move(*next);
  KeepScreenshot("material_profile_editor", screen);
  const Watched value{440, 172, 776, 240, 30};
  for (const auto& [x, y] : {std::pair{376, 280}, {172, 206}, {72, 280}, {172, 280}}) {
    next = TapToNextScreen(hook, x, y, screen, value);
    ASSERT_TRUE(next) << "key at " << x << "," << y << " did not change the value\n" << GuiLog();
    screen = std::move(*next);
  }
  KeepScreenshot("material_profile_editor_245", screen);
  next = TapToNextScreen(hook, 551, 425, screen);
  ASSERT_TRUE(next) << GuiLog();
  Json kept;
  EXPECT_TRUE(WaitFor([&] {
    kept = Call(kMaterialProfiles, "POST", "/get_profile", Json{{"path", path}}).second;
    return kept.is_object() && kept["profile"].is_object() && kept["profile"].value("ExtruderTemp", 0) == 245;
  }, 30s)) << kept.dump() << "\n" << GuiLog();
  EXPECT_EQ(kept["profile"]["Name"], "E2E ABS");
  EXPECT_EQ(kept["profile"]["TableTemp"], builtin["profile"]["TableTemp"]) << "the other values stay";
  screen = Settled(hook);
  KeepScreenshot("material_profile_saved", screen);
}

}  // namespace
