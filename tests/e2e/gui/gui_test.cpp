// `varnod --gui` as the printer starts it, under a private Xvfb: the log file, the first
// screen through the remote test hook (kept as a picture in the test's output), the
// start-up time and the idle load; and the refusals of the entry before any window.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gui/bootstrap/protocol.h"
#include "common/json.h"
#include "gui/image_utils/image.h"
#include "server/core/requests/generic_request.h"
#include "tests/e2e/gallery/gallery_process.h"
#include "tests/e2e/gui/process_stats.h"

namespace {

using namespace std::chrono_literals;
using gallery_e2e::At;
using gallery_e2e::Bytes;
using gallery_e2e::Hook;
using gallery_e2e::Process;
using gui_e2e::CpuSeconds;
using gui_e2e::FindByEnvironment;
namespace fs = std::filesystem;
namespace iu = varnod::gui::image_utils;

// A port that refuses connections: the server and the system manager are down. The
// socket stays bound (never listening) for the rest of the test process, so no test
// running beside it can be given the port and answer there instead.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

fs::path PrivateDir() {
  std::string tmpl = (fs::temp_directory_path() / "gui_e2e_XXXXXX").string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

void KeepScreenshot(const std::string& name, const Bytes& rgb) {
  gallery_e2e::KeepScreenshotIn(fs::current_path(), name, rgb);
}

// `varnod --gui` with the test hook on a free port, its log in `tmp` and `env` added to
// its environment; `hook_port` is -1 when the hook did not come up.
std::unique_ptr<Process> StartGui(std::vector<std::string> extra, const fs::path& tmp, int& hook_port,
                                  std::vector<std::string> env = {}) {
  std::vector<std::string> args = {VARNOD_PATH, "--gui", "--autotest_port=0"};
  args.insert(args.end(), extra.begin(), extra.end());
  env.push_back("TMPDIR=" + tmp.string());
  auto gui = std::make_unique<Process>(args, std::move(env));
  auto port = gui->WaitLine("autotest listening on 127.0.0.1:", 60s);
  hook_port = port ? std::stoi(*port) : -1;
  return gui;
}

// The options that point the GUI at a server and a system manager that are down.
std::vector<std::string> ServerDown() {
  return {"--resolver_port=" + std::to_string(ClosedPort()), "--system_manager=127.0.0.1:" + std::to_string(ClosedPort()),
          "--crash_handler_port=" + std::to_string(ClosedPort())};
}

class GuiEntry : public gallery_e2e::WithXvfb<> {};

// With the server down the GUI still draws its first screen and waits on it for the
// server. It runs side by side with other GUI suites; before its tasks run, the toolkit's
// start must not fork a session-bus helper (see the entry), which froze it before its
// first frame.
TEST_F(GuiEntry, NormalModeLogsTheHostAndDrawsTheFirstScreenWithTheServerDown) {
  const fs::path tmp = PrivateDir();
  const auto started = std::chrono::steady_clock::now();
  int port = -1;
  auto gui = StartGui(ServerDown(), tmp, port);
  ASSERT_GT(port, 0) << gui->All();
  Hook hook(port);
  ASSERT_TRUE(hook.ok());
  const Bytes first = hook.Screen();
  const auto drawn = std::chrono::steady_clock::now();
  ASSERT_EQ(first.size(), 800u * 480 * 3);
  std::printf("start-up to the first captured frame: %.0f ms (ASan build)\n",
              std::chrono::duration<double, std::milli>(drawn - started).count());
  KeepScreenshot("first_screen", first);
  bool drew = false;
  for (auto b : first) drew = drew || b != 0;
  EXPECT_TRUE(drew) << "the first frame is black";

  // Without a server the start-up screen keeps waiting for it.
  std::this_thread::sleep_for(2s);
  KeepScreenshot("startup_waiting_for_server", hook.Screen());

  std::ifstream log(tmp / "drav-gui.log");
  std::string line;
  ASSERT_TRUE(std::getline(log, line)) << "no log file in $TMPDIR";
  // "2026/01/31 12:00:00 gui.cpp:NNN: 127.0.0.1"
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, src_line = 0, used = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d gui.cpp:%d: %n", &y, &mo, &d, &h, &mi, &sec, &src_line, &used), 7)
      << line;
  EXPECT_EQ(line.substr(0, 20).size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[10], ' ');
  EXPECT_EQ(line.substr(static_cast<std::size_t>(used)), "127.0.0.1") << line;

  // The idle load, for the report: the screen shows nothing that moves.
  const pid_t pid = FindByEnvironment("TMPDIR=" + tmp.string());
  ASSERT_GT(pid, 0);
  const double cpu0 = CpuSeconds(pid);
  std::this_thread::sleep_for(5s);
  const double idle = (CpuSeconds(pid) - cpu0) / 5 * 100;
  std::printf("idle CPU: %.1f %% of one core (ASan build)\n", idle);
  fs::remove_all(tmp);
}

// The software renderer's raster threads of a running program (named "llvmpipe-N").
int RasterThreads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with("llvmpipe-")) ++n;
  }
  return n;
}

// The screen shares its cores with the motion host: the software renderer gets two raster
// threads, not one for each core, unless the environment names another number.
TEST_F(GuiEntry, TheSoftwareRendererRunsOnTwoRasterThreadsUnlessTheEnvironmentSaysOtherwise) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  struct Case {
    std::vector<std::string> env;
    int threads;
  } cases[] = {{{}, std::min(cores, 2)}, {{"LP_NUM_THREADS=3"}, 3}};
  for (const auto& c : cases) {
    const fs::path tmp = PrivateDir();
    int port = -1;
    auto gui = StartGui(ServerDown(), tmp, port, c.env);
    ASSERT_GT(port, 0) << gui->All();
    Hook hook(port);
    ASSERT_TRUE(hook.ok());
    ASSERT_EQ(hook.Screen().size(), 800u * 480 * 3) << "a frame was drawn";
    const pid_t pid = FindByEnvironment("TMPDIR=" + tmp.string());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(RasterThreads(pid), c.threads) << (c.env.empty() ? "by default" : c.env[0]);
    fs::remove_all(tmp);
  }
}

// With the modules up the start-up screen passes its waits and the home decision leads to
// the standby screen; from there a print-list job is picked, previewed with its estimate
// and started; the print screen follows the scripted playback until the job ends.
TEST_F(GuiEntry, FromStartUpThroughAPrintListToTheStartOfAJob) {
  const fs::path tmp = PrivateDir();
  Process farm({SIM_MODULE_FARM_PATH, std::string("--script=") + GUI_FARM_SCRIPT});
  auto resolver = farm.WaitLine("resolver 127.0.0.1:", 20s);
  auto manager = farm.WaitLine("system manager ", 20s);
  auto crash_handler = farm.WaitLine("module crash-handler ", 20s);
  ASSERT_TRUE(resolver && manager && crash_handler) << farm.All();
  int port = -1;
  const auto started = std::chrono::steady_clock::now();
  auto gui = StartGui(
      {"--resolver_port=" + *resolver, "--system_manager=" + *manager, "--crash_handler_port=" + *crash_handler}, tmp,
      port);
  ASSERT_GT(port, 0) << gui->All();
  Hook hook(port);
  ASSERT_TRUE(hook.ok());
  // The panic screen's watchdog asks the crash handler it was given, not the printer's own.
  ASSERT_TRUE(farm.WaitLine("request: crash-handler GET /notification ", 30s)) << farm.All();
  ASSERT_TRUE(farm.WaitLine("request: power-restore GET / ", 30s)) << farm.All();
  ASSERT_TRUE(farm.WaitLine("request: gcode-player POST / ", 30s)) << "no home decision: " << farm.All();
  // The start-up page is white; the standby stand-in is a grey page under the header row.
  Bytes screen;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    screen = hook.Screen();
    if (screen.size() == 800u * 480 * 3 && At(screen, 400, 300) != (std::array<int, 3>{255, 255, 255})) break;
    std::this_thread::sleep_for(200ms);
  }
  KeepScreenshot("standby", screen);
  ASSERT_NE(At(screen, 400, 300), (std::array<int, 3>{255, 255, 255})) << "still on the start-up screen";
  std::printf("start-up to the first standby frame: %.0f ms (ASan build; the figure is e2e_gui_startup_bench's)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  ASSERT_TRUE(farm.WaitLine("request: hw-interaction-module GET /printer ", 10s)) << farm.All();

  // Standby -> print lists -> the list's tasks -> preview -> start, each step by a tap.
  struct Step {
    const char* name;
    int x, y;
    const char* request;  // what the step's screen asks of the farm
  };
  const Step steps[] = {
      {"print_lists", 597, 408, "request: printlist GET /get_all_printlists "},
      {"printlist_tasks", 400, 208, "request: printlist POST /get_printlist "},
      {"task_preview", 400, 208, "request: time-calculator POST /get_time_calculation_session_data "},
  };
  for (const auto& step : steps) {
    const std::size_t from = farm.LineCount();
    bool reached = false;
    for (int attempt = 0; attempt < 3 && !reached; ++attempt) {  // a tap on a loaded machine can turn into a long press
      EXPECT_TRUE(hook.Touch(0, step.x, step.y));
      EXPECT_TRUE(hook.Touch(2, step.x, step.y));
      reached = farm.WaitLine(step.request, 5s, from).has_value();
    }
    std::this_thread::sleep_for(500ms);
    KeepScreenshot(step.name, hook.Screen());
    ASSERT_TRUE(reached) << "no step to " << step.name << ": " << farm.All();
  }
  // The playback plays the job from the start on; its line advances under the test.
  const int resolver_port = std::stoi(*resolver);
  auto script = [&](const char* module, const char* method, const char* path, common::Json body) {
    const common::Json change{{"module", module}, {"method", method}, {"path", path}, {"body", std::move(body)}};
    ASSERT_TRUE(varnod::requests::GenericRequest(resolver_port, "/farm/reply", "PUT", std::optional<common::Json>(change)));
  };
  script("metadata-analyzer", "PUT", "/metadata", {{"proivder", "Unknown"}, {"checksum", "c0ffee"}, {"lines_total", 200}});
  script("fs-streamer", "POST", "/current_line", {{"current_line", 20}});
  script("gcode-player", "POST", "/", {{"is_playing", true}, {"reading_id", "r-e2e"}, {"speed_factor", 1}});

  // Two quick taps on "Начать печать" send one start.
  const std::size_t before_start = farm.LineCount();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(hook.Touch(0, 400, 420));
    EXPECT_TRUE(hook.Touch(2, 400, 420));
  }
  auto start = farm.WaitLine("request: gcode-player PUT /start ", 10s, before_start);
  ASSERT_TRUE(start) << farm.All();
  EXPECT_EQ(common::Json::parse(*start)["printlist"], "pl-1");

  // The print screen reads the job's line and grows its progress bar (the right edge of
  // the preview box) as the line advances.
  ASSERT_TRUE(farm.WaitLine("request: fs-streamer POST /current_line ", 20s, before_start)) << farm.All();
  ASSERT_TRUE(farm.WaitLine("request: time-calculator POST /calculate_duration_beyond_readingId ", 20s, before_start))
      << farm.All();
  std::this_thread::sleep_for(1s);
  const Bytes early = hook.Screen();
  KeepScreenshot("print", early);
  script("fs-streamer", "POST", "/current_line", {{"current_line", 180}});
  const std::size_t advanced = farm.LineCount();
  ASSERT_TRUE(farm.WaitLine("request: fs-streamer POST /current_line ", 10s, advanced));
  Bytes late;
  int changed = 0;
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until && changed == 0;) {
    std::this_thread::sleep_for(200ms);
    late = hook.Screen();
    if (late.size() != early.size()) continue;
    for (int y = 0; y < 480; ++y) {
      for (int x = 340; x < 400; ++x) changed += At(early, x, y) != At(late, x, y) ? 1 : 0;
    }
  }
  KeepScreenshot("print_advanced", late);
  EXPECT_GT(changed, 0) << "the progress bar did not follow the job's line";

  // The job ends: the print screen (its lower bar, which spans the screen) gives way to
  // standby.
  script("gcode-player", "POST", "/", {{"is_playing", false}, {"reading_id", ""}});
  const auto bar = At(late, 350, 398);
  Bytes after;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(200ms);
    after = hook.Screen();
    if (after.size() == late.size() && At(after, 350, 398) != bar) break;
  }
  KeepScreenshot("standby_after_print", after);
  EXPECT_NE(At(after, 350, 398), bar) << "the print screen stayed after the job ended";
  std::size_t starts = 0;
  for (std::size_t next = before_start; farm.WaitLine("request: gcode-player PUT /start ", 1s, next, &next);) ++starts;
  EXPECT_EQ(starts, 1u);
  fs::remove_all(tmp);
}

TEST(GuiEntryRefusals, BadOptionsAndAnUnwritableLogEndBeforeAnyWindow) {
  {
    Process gui({"/bin/sh", "-c", std::string("exec ") + VARNOD_PATH + " --gui --no-such-option 2>&1"});
    EXPECT_EQ(gui.Wait(60s), 2) << gui.All();
  }
  {
    const std::string missing = (fs::temp_directory_path() / "gui_e2e_missing_dir_that_is_not_there").string();
    Process gui({"/bin/sh", "-c", std::string("exec ") + VARNOD_PATH + " --gui 2>&1"},
                {"TMPDIR=" + missing, "DISPLAY=:none"});
    EXPECT_EQ(gui.Wait(60s), 1);
    EXPECT_TRUE(gui.WaitLine("unable to set logfile: open " + missing + "/drav-gui.log: ", 5s)) << gui.All();
  }
}

}  // namespace

namespace {

namespace bs = varnod::gui::bootstrap;

// A port nobody listens on now, for the GUI to bind.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}


// Bootstrap mode driven as the system manager drives it: a progress view, a printer-type
// list, then the hand-over to the screen manager in the same process and window.
TEST_F(GuiEntry, BootstrapModeShowsTheViewsAndHandsTheWindowOver) {
  const fs::path tmp = PrivateDir();
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  auto args = ServerDown();
  args.insert(args.begin(), {"--bootstrap", "--bootstrap_address=" + address});
  int port = -1;
  auto gui = StartGui(args, tmp, port);
  ASSERT_GT(port, 0) << gui->All();
  Hook hook(port);
  ASSERT_TRUE(hook.ok());
  const bs::BootstrapAPI api{address, std::chrono::seconds(10)};

  bs::BootstrapRequest set;
  set.Cmd = "set_bootstrap_view";
  set.View = bs::BootstrapView{1, "ready", 50, "success", "Подготовка системы", {}, ""};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  common::Result<bs::BootstrapCommandResponse> reply = api.Request(set);
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    reply = api.Request(set);
  }
  ASSERT_TRUE(reply) << reply.error().Message();

  // The bar (470 px, centred, on row 293 of 480) is half filled in the success colour.
  Bytes screen;
  for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    screen = hook.Screen();
    if (screen.size() == 800u * 480 * 3 && At(screen, 200, 294) == (std::array<int, 3>{74, 180, 95})) break;
    std::this_thread::sleep_for(100ms);
  }
  KeepScreenshot("bootstrap_progress", screen);
  ASSERT_EQ(At(screen, 200, 294), (std::array<int, 3>{74, 180, 95}));
  EXPECT_NE(At(screen, 600, 294), (std::array<int, 3>{74, 180, 95})) << "the bar is filled beyond its 50 %";

  set.View = bs::BootstrapView{1, "printer_type_selection", std::nullopt, "normal", "Выбор",
                               {{3, "Dravik One"}, {7, "Dravik Duo"}}, "req-1"};
  ASSERT_TRUE(api.Request(set));
  std::this_thread::sleep_for(1s);
  const Bytes list = hook.Screen();
  KeepScreenshot("bootstrap_printer_types", list);
  EXPECT_NE(At(list, 400, 20), At(screen, 400, 20)) << "the list page with its dark band is not on show";

  bs::BootstrapRequest launch;
  launch.Cmd = "bootstrap_launch_app";
  ASSERT_TRUE(api.Request(launch));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(api.Request(launch)) << "the command server still listens after the hand-over";
  const Bytes after = hook.Screen();
  KeepScreenshot("after_handover", after);
  EXPECT_NE(At(after, 400, 20), At(list, 400, 20)) << "the window still shows the bootstrap list";

  std::ifstream log(tmp / "drav-gui.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("bootstrap command server stopped: bootstrap was asked to be exited into gui"), std::string::npos)
      << text;
  fs::remove_all(tmp);
}

}  // namespace
