// The print screen of `varnod --gui` under a private Xvfb when the print meets a fault,
// against the real `varnod --server` and the real zelto on the simulated board, whose
// tool 0 has a magnetic filament encoder. A long job is started from elsewhere (the
// playback module's start), and the touchscreen follows it from standby to the print
// screen. The filament runs out: the print pauses, a resume tap is refused with the
// playback's reason, and with the filament back one tap resumes. The server is stopped
// under the print screen: the screen does not go on showing a print whose state nobody
// answers for, and once the server goes on the touchscreen comes back to the print. A
// start whose job is missing is told over standby. A
// picture of every step is kept in the test's output ("gui_screenshots").
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/e2e/support/gui_world.h"

namespace {

using common::Json;
using e2e::At;
using e2e::Bytes;
using e2e::Call;
using e2e::KeepScreenshot;
using e2e::PlayerStatus;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;

constexpr const auto& kLog = e2e::kServerLog;
constexpr char kJob[] = "/storage/jobs/long.gcode";
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kStreamer = 28714, kPlayer = 28715, kHwInteraction = 28718;
constexpr char kSensor[] = "dravik_magnetic_filament_sensor enc_e0";
// Where the print screen has what the cases tap or look at: its pause/resume key at the
// right of the lower bar, a point of the bar left of the key, and a notice's one button.
constexpr int kStateKey[2] = {716, 397};
// A point of the key beside its symbol: the key's colour.
constexpr int kStateKeyFace[2] = {690, 370};
constexpr int kLowerBar[2] = {350, 398};
constexpr int kNoticeButton[2] = {400, 404};
// "Закрыть" of the server's run-out notice, left of its "Загрузить материал".
constexpr int kRunOutClose[2] = {207, 404};

// The board's printer type with a magnetic encoder on PE5 for tool 0, which measures the
// feed of that tool's extruder motor.
std::string PrinterConfig(int board_port) {
  return e2e::Type14Config(board_port, e2e::kType14Tool0Motor,
                           "\n[dravled]\nR: PB5\nG: PB6\nB: PB7\n"
                           "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder tool_0\n");
}

// A job that feeds filament for far longer than a case lasts. The run-out watch starts
// once the job has chosen its tool.
std::string LongJob(int rounds) {
  std::string job = "T0\nG90\nM83\n";
  for (int i = 0; i < rounds; ++i) job += "G1 X20 E0.1 F600\nG1 X0 E0.1 F600\n";
  return job;
}

long CurrentLine(const std::string& reading) {
  const auto [code, body] = Call(kStreamer, "POST", "/current_line", Json{{"id", reading}});
  return code == 200 && body.is_object() ? body.value("current_line", -1L) : -1;
}

// The encoder's presence signal as zelto reports it; -1 when it cannot be read.
int SensorHasFilament() {
  const auto [code, body] = Call(kHwInteraction, "PUT", "/objects", Json{{"objects", Json::array({kSensor})}});
  if (code != 200 || !body.is_object() || !body.contains("status")) return -1;
  const Json& status = body["status"];
  if (!status.contains(kSensor) || !status[kSensor].contains("has_filament")) return -1;
  return status[kSensor]["has_filament"].get<bool>() ? 1 : 0;
}

// The printer server this test started: the child whose arguments are "--server".
pid_t ServerPid() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadFile(entry.path() / "cmdline");
    const std::string stat = ReadFile(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (cmdline.find(std::string("\0--server\0", 10)) == std::string::npos || close == std::string::npos) continue;
    // "pid (comm) state ppid ...".
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == ::getpid()) return std::stoi(name);
  }
  return 0;
}

class GuiPrintFaults : public e2e::GuiWorld {
 protected:
  GuiPrintFaults() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-57","mileage":1,"print_time":2,"hwcfg":1})";
    options.printer_config = PrinterConfig;
    return options;
  }

  void BeforeServer() override { e2e::WriteFile(kJob, LongJob(600)); }

  // The print screen is shown: its lower bar, the colour it has there.
  static bool ShowsPrintScreen(const Bytes& screen, std::array<int, 3> bar) {
    return screen.size() == 800u * 480 * 3 && At(screen, kLowerBar[0], kLowerBar[1]) == bar;
  }

  // Closes the notices over the print screen, each kept as `keep` with its number, until
  // the print screen shows again after a notice of one button (the print screen's own,
  // which comes once its watch of the tap's effect has passed; counted in `single`): the
  // server's run-out notice by "Закрыть", a notice of one button by that button.
  void CloseNotices(std::array<int, 3> bar, const std::string& keep, int& single) {
    const auto accent = [](std::array<int, 3> c) { return c[2] > 200 && c[0] < 150; };
    int n = 0;
    for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      const Bytes screen = Settled(10s);
      if (ShowsPrintScreen(screen, bar)) {
        if (single > 0) return;
        std::this_thread::sleep_for(300ms);
        continue;
      }
      KeepScreenshot(keep + "_" + std::to_string(n++), screen);
      // The run-out notice's "Загрузить материал" is an accent button right of the middle,
      // a notice of one button has it in the middle (looked at above their labels).
      const bool runOut = accent(At(screen, 600, 375)) && !accent(At(screen, 400, 375));
      if (!runOut) ++single;
      // The next notice may look like this one (each refusal of the run-out watch is an
      // event of its own): one tap a notice, and the card's way out given time.
      const int* at = runOut ? kRunOutClose : kNoticeButton;
      e2e::Tap(*hook_, at[0], at[1]);
      std::this_thread::sleep_for(1s);
    }
    ADD_FAILURE() << "no notice of the print screen, or the notices did not end\n" << GuiLog();
  }

  // Standby, then the job started from elsewhere and played a few lines: the touchscreen
  // on the print screen. `reading` is the job's reading, `bar` the print screen's bar.
  void StartPrintFromElsewhere(std::string& reading, std::array<int, 3>& bar) {
    Bytes screen;
    ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
    const auto standby = At(screen, kLowerBar[0], kLowerBar[1]);
    ASSERT_EQ(Call(kPlayer, "PUT", "/start", Json{{"path", kJob}}).first, 200) << ReadFile(kLog);
    Json s;
    ASSERT_TRUE(WaitFor([&] {
      s = PlayerStatus();
      return s.value("is_playing", false) && !s.value("reading_id", "").empty() && CurrentLine(s["reading_id"]) > 4;
    }, 60s)) << s.dump() << "\n" << ReadFile(kLog);
    reading = s["reading_id"];
    // The standby screen hands over to the print screen, whose lower bar is lighter than
    // standby's dark page.
    ASSERT_TRUE(WaitFor([&] {
      screen = hook_->Screen();
      return screen.size() == 800u * 480 * 3 && At(screen, kLowerBar[0], kLowerBar[1]) != standby;
    }, 30s)) << GuiLog();
    screen = Settled(5s);
    bar = At(screen, kLowerBar[0], kLowerBar[1]);
    KeepScreenshot("faults_print", screen);
  }
};

TEST_F(GuiPrintFaults, ARunOutPausesARefusedResumeSaysWhyAndOneTapResumesWithTheFilamentBack) {
  std::string reading;
  std::array<int, 3> bar{};
  ASSERT_NO_FATAL_FAILURE(StartPrintFromElsewhere(reading, bar));

  // The filament runs out: the playback pauses the print by itself.
  ASSERT_EQ(board_->Control("encoder PE5 magnet off"), "ok");
  Json s;
  ASSERT_TRUE(WaitFor([&] {
    s = PlayerStatus();
    return s.value("is_paused", false) && !s.value("is_busy", true);
  }, 60s)) << s.dump() << "\n" << ReadFile(kLog);
  ASSERT_EQ(SensorHasFilament(), 0);
  // The server's notice of the run-out covers the screen; "Закрыть" leaves the paused
  // print screen.
  ASSERT_TRUE(WaitFor([&] { return !ShowsPrintScreen(hook_->Screen(), bar); }, 30s)) << "the run-out was not told";
  KeepScreenshot("faults_runout_told", Settled(10s));
  ASSERT_TRUE(e2e::TapUntil(*hook_, kRunOutClose[0], kRunOutClose[1],
                            [&] { return ShowsPrintScreen(hook_->Screen(), bar); }))
      << "the run-out notice stayed\n" << GuiLog();
  Bytes paused = Settled(10s);
  KeepScreenshot("faults_runout_paused", paused);

  // A resume tap while the nozzle is empty: the playback refuses it and says why (its
  // run-out notice again), and the print screen tells the refusal with that reason in a
  // notice of its own.
  const auto key = At(paused, kStateKeyFace[0], kStateKeyFace[1]);
  bool told = false;
  for (int attempt = 0; attempt < 3 && !told; ++attempt) {
    e2e::Tap(*hook_, kStateKey[0], kStateKey[1]);
    told = WaitFor([&] { return !ShowsPrintScreen(hook_->Screen(), bar); }, 8s);
  }
  ASSERT_TRUE(told) << "no notice after the refused resume\n" << GuiLog();
  s = PlayerStatus();
  EXPECT_TRUE(s.value("is_paused", false)) << s.dump();
  EXPECT_EQ(s.value("text_explanation", ""), "Нет пластика в сопле 1") << s.dump();
  int refusals = 0;
  ASSERT_NO_FATAL_FAILURE(CloseNotices(bar, "faults_resume_refused", refusals));
  EXPECT_EQ(refusals, 1) << "the refusal was not told once";
  paused = Settled(10s);
  // The key is given back, as a resume key again.
  EXPECT_EQ(At(paused, kStateKeyFace[0], kStateKeyFace[1]), key);

  // The filament is put back: one tap resumes, from where the print paused.
  const long paused_at = CurrentLine(reading);
  ASSERT_EQ(board_->Control("encoder PE5 magnet on"), "ok");
  ASSERT_TRUE(WaitFor([] { return SensorHasFilament() == 1; }, 30s)) << ReadFile(kLog);
  e2e::Tap(*hook_, kStateKey[0], kStateKey[1]);
  EXPECT_TRUE(WaitFor([&] {
    s = PlayerStatus();
    return !s.value("is_paused", true) && s.value("is_playing", false) && CurrentLine(reading) > paused_at;
  }, 30s)) << "one tap did not resume: " << s.dump() << "\n" << GuiLog() << ReadFile(kLog);
  const Bytes resumed = Settled(10s);
  KeepScreenshot("faults_resumed", resumed);
  EXPECT_TRUE(ShowsPrintScreen(resumed, bar));
  // The key's symbol is the pause's again (its middle the key's colour, not the resume's
  // white triangle).
  EXPECT_NE(At(resumed, kStateKey[0], kStateKey[1]), At(paused, kStateKey[0], kStateKey[1]))
      << "the key still offers to resume";
}

// A start from elsewhere whose job is missing, while the touchscreen shows standby: the
// playback refuses it, and the touchscreen tells the failure once in a notice of one
// button over standby, which its button closes.
TEST_F(GuiPrintFaults, AStartWhoseJobIsMissingIsToldOnceOverStandby) {
  Bytes standby;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(standby));
  const auto accent = [](std::array<int, 3> c) { return c[2] > 200 && c[0] < 150; };
  // A notice of one button: a white page under the top bar, its button in the middle.
  const auto notice = [&](const Bytes& screen) {
    const auto page = At(screen, 700, 100);
    return screen.size() == standby.size() && page[0] > 240 && page[1] > 240 && page[2] > 240 &&
           accent(At(screen, kNoticeButton[0], kNoticeButton[1]));
  };
  ASSERT_FALSE(notice(standby));

  EXPECT_EQ(Call(kPlayer, "PUT", "/start", Json{{"path", "/storage/jobs/missing.gcode"}}).first, 404);
  ASSERT_TRUE(WaitFor([&] { return notice(hook_->Screen()); }, 10s)) << "the failed start was not told\n" << GuiLog();
  KeepScreenshot("faults_missing_job_told", Settled(5s));
  EXPECT_EQ(PlayerStatus().value("last_exit_reason", 0), 404);

  // The card has gone once its white page has (a pressed button alone changes colour).
  const auto page_gone = [&] {
    const Bytes screen = hook_->Screen();
    return screen.size() == standby.size() && At(screen, 700, 100) == At(standby, 700, 100);
  };
  ASSERT_TRUE(e2e::TapUntil(*hook_, kNoticeButton[0], kNoticeButton[1], page_gone))
      << "the notice stayed\n" << GuiLog();
  // Told once: the watch's next reads of the same failure raise no second notice.
  Bytes again;
  if (WaitFor([&] { again = hook_->Screen(); return notice(again); }, 3s)) {
    KeepScreenshot("faults_missing_job_told_again", again);
    ADD_FAILURE() << "the failure was told again";
  }
  const Bytes after = Settled(5s);
  KeepScreenshot("faults_missing_job_closed", after);
  EXPECT_EQ(At(after, kLowerBar[0], kLowerBar[1]), At(standby, kLowerBar[0], kLowerBar[1])) << "not back on standby";
}

// The server stopped for 20 s: the print screen's status read ends at its limit of 2 s
// and the screen leaves, the home checks that follow find no server either (the panic
// screen), and once the server goes on the panic screen's own check brings the print back.
TEST_F(GuiPrintFaults, AStoppedServerIsNotShownAsAPrintAndTheScreenComesBack) {
  std::string reading;
  std::array<int, 3> bar{};
  ASSERT_NO_FATAL_FAILURE(StartPrintFromElsewhere(reading, bar));
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);

  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  const auto stopped = std::chrono::steady_clock::now();
  // The print screen goes within its status limit and a screen change, and does not come
  // back while nothing answers.
  std::optional<std::chrono::steady_clock::duration> left;
  bool back = false;
  Bytes during;
  while (std::chrono::steady_clock::now() - stopped < 20s) {
    during = hook_->Screen();
    const bool print = ShowsPrintScreen(during, bar);
    if (!print && !left) left = std::chrono::steady_clock::now() - stopped;
    if (print && left) back = true;
    std::this_thread::sleep_for(200ms);
  }
  KeepScreenshot("faults_server_stopped", during);
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  ASSERT_TRUE(left) << "the print screen stayed while the server did not answer\n" << GuiLog();
  EXPECT_LT(*left, 6s);
  EXPECT_FALSE(back) << "the print screen came back while the server did not answer";
  EXPECT_FALSE(ShowsPrintScreen(during, bar));

  // The server goes on: the touchscreen comes back to the print, still loaded.
  Json s;
  ASSERT_TRUE(WaitFor([&] {
    s = PlayerStatus();
    return s.is_object() && s.contains("reading_id");
  }, 30s)) << ReadFile(kLog);
  EXPECT_EQ(s.value("reading_id", ""), reading) << s.dump();
  EXPECT_TRUE(WaitFor([&] { return ShowsPrintScreen(hook_->Screen(), bar); }, 30s)) << GuiLog();
  KeepScreenshot("faults_server_back", Settled(5s));
}

}  // namespace
