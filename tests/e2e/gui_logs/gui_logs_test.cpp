// The event-log and operations-log screens as a user reaches them: `varnod --gui` under a
// private Xvfb against the real `varnod --server` (its event log, USB mounter and playback)
// and the real zelto on the simulated board, all in one private world. A USB stick is
// mounted below /media as the automounter would mount it, with /sys/class/block laid out
// for USB storage, so the USB mounter lists it. A short print runs first; then the remote
// test hook taps from the dashboard to the event log of the current start-up (a repeated
// warning folded into one row, expanded by a tap), to the list of start-ups and its export
// to the drive (the archive lands there), and from the settings menu to the list of prints
// and that print's operations log. What the screens read is checked at the event log's
// API; a picture of every screen is kept in the test's output ("gui_screenshots").
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/e2e/support/gui_world.h"
#include "tests/e2e/support/usb_stick.h"

namespace {

using common::Json;
using e2e::Bytes;
using e2e::Call;
using e2e::Changed;
using e2e::Drag;
using e2e::Hook;
using e2e::KeepScreenshot;
using e2e::PlayerStatus;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kLogger = 28711;
constexpr char kDrive[] = "/media/usb";
constexpr char kJob[] = "/storage/jobs/logs-job.gcode";
// Event codes: level in bits 30-31, number in 14-29, origin in 8-13.
constexpr std::uint32_t kWarning = (1u << 30) | (14u << 14) | (3u << 8);  // W14M
constexpr std::uint32_t kMessage = 32u << 14;                            // M32
// Screen places: the back button of the white frames, their header option, the first
// row of the white frames' lists, the first row of the drive picker.
constexpr int kBackX = 60, kBackY = 108, kOptionX = 690, kOptionY = 111;
constexpr int kListTop = 172;

// The events of the newest session, oldest first.
Json NewestSessionEvents() {
  auto [code, sessions] = Call(kLogger, "GET", "/get_sessions");
  if (code != 200 || !sessions.is_object() || !sessions.contains("sessions") || sessions["sessions"].empty()) {
    return Json::array();
  }
  const Json id = sessions["sessions"].back().value("id", Json());
  auto [ok, events] = Call(kLogger, "PUT", "/get_session_events", {{"session_id", id}, {"offset", 0}, {"limit", 0}});
  return ok == 200 && events.is_object() && events.contains("events") ? events["events"] : Json::array();
}

// The list row (0 = the newest) of the newest group of equal neighbouring events with
// this code, nothing expanded.
int GroupRow(const Json& events, std::uint32_t code) {
  int row = 0;
  for (std::size_t end = events.size(); end > 0; ++row) {
    std::size_t begin = end - 1;
    auto same = [&](std::size_t a, std::size_t b) {
      return events[a].value("code", Json()) == events[b].value("code", Json()) &&
             events[a].value("additional_data", Json()) == events[b].value("additional_data", Json());
    };
    while (begin > 0 && same(begin - 1, end - 1)) --begin;
    if (events[end - 1].value("code", Json()) == code && end - begin > 1) return row;
    end = begin;
  }
  return -1;
}

// Pixels of the rectangle dark enough to be text or an icon on a white frame.
int Dark(const Bytes& rgb, int x0, int y0, int x1, int y1) {
  if (rgb.size() != 800u * 480 * 3) return 0;
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const auto [r, g, b] = e2e::At(rgb, x, y);
      n += r < 160 && g < 160 && b < 160 ? 1 : 0;
    }
  }
  return n;
}

// Pixels of the rectangle that are not the colour `ground`.
int Unlike(const Bytes& rgb, std::array<int, 3> ground, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += e2e::At(rgb, x, y) != ground ? 1 : 0;
  }
  return n;
}

// The event-log rows drawn from the top of the list, counted while each has text in its
// description column (the list shows eight rows whole).
int EventRowsDrawn(const Bytes& rgb) {
  int rows = 0;
  while (rows < 8 && Dark(rgb, 200, kListTop + rows * 31 + 4, 560, kListTop + rows * 31 + 27) > 40) ++rows;
  return rows;
}

// A notification over the whole screen: white where the frames have their grey left
// column, and its button in the accent colour.
bool NotificationUp(const Bytes& rgb) {
  if (rgb.size() != 800u * 480 * 3) return false;
  const std::array<int, 3> white{255, 255, 255};
  const auto button = e2e::At(rgb, 400, 404);
  return e2e::At(rgb, 30, 250) == white && e2e::At(rgb, 400, 300) == white && button[2] > button[0] + 60;
}

// A card with two buttons over the whole screen (the end of a print): white where the
// frames have their grey left column, its right button in the accent colour.
bool CardUp(const Bytes& rgb) {
  if (rgb.size() != 800u * 480 * 3) return false;
  const std::array<int, 3> white{255, 255, 255};
  const auto button = e2e::At(rgb, 592, 404);
  return e2e::At(rgb, 30, 250) == white && e2e::At(rgb, 400, 300) == white && button[2] > button[0] + 60;
}

std::vector<fs::path> Archives() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kDrive, ec)) {
    if (e.path().filename().string().starts_with("dravik-logs-")) out.push_back(e.path());
  }
  return out;
}

class GuiLogs : public e2e::GuiWorld {
 protected:
  GuiLogs() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-LOGS","mileage":1,"print_time":2,"hwcfg":1})";
    return options;
  }
  static void SetUpTestSuite() { EnterWorld(e2e::FakeUsbStick); }

  void BeforeServer() override {
    fs::create_directories(kDrive);
    ASSERT_EQ(::mount("/dev/sda1", kDrive, "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
  }
  void TearDown() override {
    ::umount(kDrive);
    GuiWorld::TearDown();
  }

  // A job that extrudes slowly and dwells, long enough for the motion host's statistics
  // lines, printed to its end through the playback.
  void PrintShortJob() {
    std::string job = "; a short print for the operations log\nG90\nM83\nM104 S60\n";
    for (int i = 0; i < 20; ++i) job += "G1 E0.2 F300\n";
    job += "G4 P4000\nM104 S0\n";
    e2e::WriteFile(kJob, job);
    const auto [started, why] = Call(e2e::kPlayerPort, "PUT", "/start", Json{{"path", kJob}, {"disable_end_routinez", true}});
    ASSERT_EQ(started, 200) << why.dump() << ReadFile(e2e::kServerLog);
    Json prints;
    ASSERT_TRUE(WaitFor([&] {
      prints = Call(kLogger, "POST", "/operation_prints", {{"before", 0}}).second;
      return prints.is_object() && prints.contains("prints") && prints["prints"].is_array() && !prints["prints"].empty() &&
             prints["prints"][0].value("state", "") == "finished";
    }, 120s)) << prints.dump() << "\n" << PlayerStatus().dump();
    printId_ = prints["prints"][0]["id"].get<std::uint64_t>();
  }

  void StepTo(int x, int y, Bytes& screen, const std::string& keep, e2e::Watched watched = {}) {
    auto next = TapToNextScreen(x, y, screen, watched);
    ASSERT_TRUE(next) << keep << "\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot(keep, screen);
  }

  std::uint64_t printId_ = 0;
};

TEST_F(GuiLogs, EventLogExportAndTheOperationsLogOfAPrint) {
  ASSERT_NO_FATAL_FAILURE(PrintShortJob());
  // The print's log as screen 43 reads it: samples with temperatures and speeds, events.
  auto [code, page] = Call(kLogger, "POST", "/operation_samples", {{"print_id", printId_}, {"cursor", ""}});
  ASSERT_EQ(code, 200) << page.dump();
  ASSERT_TRUE(page.contains("rows") && page["rows"].is_array()) << page.dump();
  bool sample = false, event = false;
  for (const auto& row : page["rows"]) {
    const Json s = row.value("sample", Json());
    sample = sample || (s.is_object() && s.value("t1", Json()).is_number());
    event = event || row.value("event", Json()).is_object();
  }
  EXPECT_TRUE(sample) << page.dump();
  EXPECT_TRUE(event) << page.dump();

  // A warning three times in a row, then a message: the three fold into one row.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Call(kLogger, "PUT", "/add_event", {{"source", 83}, {"code", kWarning}, {"additional_data", ""}}).first, 200);
  }
  ASSERT_EQ(Call(kLogger, "PUT", "/add_event", {{"source", 83}, {"code", kMessage}, {"additional_data", ""}}).first, 200);

  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  Hook& hook = *hook_;
  // The print above ended with its card ("Печать завершена"), which the touchscreen
  // shows over standby: it is closed first, as the user would.
  for (int i = 0; i < 3 && CardUp(screen); ++i) {
    ASSERT_TRUE(TapToNextScreen(592, 404, screen)) << GuiLog();
    screen = Settled();
  }
  ASSERT_FALSE(CardUp(screen)) << GuiLog();
  ASSERT_NO_FATAL_FAILURE(OpenDashboard(screen, [](Hook& h) { Drag(h, 400, 44, 400, 440, 10, 30ms); }));
  ASSERT_NO_FATAL_FAILURE(StepTo(144, 124, screen, "13_settings"));
  // "Журнал событий", the third row of the menu.
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 356, screen, "26_event_log"));
  // The rows come from the event log after the frame; the folded warning's row is the
  // one tapped, so it must be drawn first.
  const int row = GroupRow(NewestSessionEvents(), kWarning);
  ASSERT_GE(row, 0);
  ASSERT_LT(row, 5) << "the folded warning and its three events fit in view";
  ASSERT_TRUE(WaitFor([&] { return EventRowsDrawn(hook.Screen()) > row; }, 20s)) << GuiLog();
  screen = Settled();
  KeepScreenshot("26_event_log", screen);
  const int folded = EventRowsDrawn(screen);

  // Expanding adds the three events below the group's row.
  const int y = kListTop + row * 31 + 15;
  ASSERT_NO_FATAL_FAILURE(StepTo(450, y, screen, "26_event_log_expanded", e2e::Watched{116, y + 16, 800, 480, 300}));
  EXPECT_EQ(EventRowsDrawn(screen), std::min(folded + 3, 8));

  // "История": the start-ups, newest first.
  ASSERT_NO_FATAL_FAILURE(StepTo(kOptionX, kOptionY, screen, "27_sessions"));
  ASSERT_TRUE(WaitFor([&] { return Dark(hook.Screen(), 150, kListTop + 10, 500, kListTop + 62) > 40; }, 20s)) << GuiLog();
  screen = Settled();
  KeepScreenshot("27_sessions", screen);
  // "На USB": the drive picker lists the stick; its row exports the log there.
  ASSERT_NO_FATAL_FAILURE(StepTo(kOptionX, kOptionY, screen, "27_drive_picker"));
  ASSERT_TRUE(WaitFor([&] {
    const Bytes now = hook.Screen();
    return now.size() == 800u * 480 * 3 && Unlike(now, e2e::At(now, 790, 470), 24, kListTop, 776, kListTop + 72) > 500;
  }, 20s)) << GuiLog();
  screen = Settled();
  KeepScreenshot("27_drive_picker", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(400, kListTop + 36, screen, "27_export_started"));
  std::vector<fs::path> archives;
  ASSERT_TRUE(WaitFor([&] {
    archives = Archives();
    return !archives.empty() && fs::file_size(archives.front()) > 0;
  }, 90s)) << ReadFile(e2e::kServerLog) << GuiLog();
  EXPECT_EQ(archives.front().extension(), ".zip");
  // The message that names the archive; "Ок" is tapped only once it is up.
  ASSERT_TRUE(WaitFor([&] { return NotificationUp(hook.Screen()); }, 30s)) << GuiLog();
  screen = Settled();
  KeepScreenshot("27_exported", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(400, 404, screen, "27_sessions_after_export", e2e::Watched{0, 56, 800, 480, 2000}));
  ASSERT_FALSE(NotificationUp(screen));

  // Back to the latest session, back to the menu, down to "Лог операций" (the last row):
  // dragged until a drag moves the menu no more.
  ASSERT_NO_FATAL_FAILURE(StepTo(kBackX, kBackY, screen, "26_event_log_again"));
  ASSERT_NO_FATAL_FAILURE(StepTo(kBackX, kBackY, screen, "13_settings_again"));
  bool at_end = false;
  for (int i = 0; i < 8 && !at_end; ++i) {
    Drag(hook, 450, 440, 450, 180, 10, 20ms);
    Bytes now = Settled();
    at_end = Changed(now, screen, 0, 56) == 0;
    screen = std::move(now);
  }
  ASSERT_TRUE(at_end) << "the settings menu still moves";
  KeepScreenshot("13_settings_end", screen);
  ASSERT_NO_FATAL_FAILURE(StepTo(450, 444, screen, "44_prints"));
  // The print's row, its icon drawn dark on the white row.
  ASSERT_TRUE(WaitFor([&] { return Dark(hook.Screen(), 150, kListTop + 14, 600, kListTop + 66) > 40; }, 20s)) << GuiLog();
  screen = Settled();
  KeepScreenshot("44_prints", screen);
  EXPECT_GT(Dark(screen, 740, kListTop + 14, 796, kListTop + 66), 20) << "the row icon is not seen on the white row";
  // The print: its operations log, temperatures, speeds and events.
  ASSERT_NO_FATAL_FAILURE(StepTo(450, kListTop + 40, screen, "43_operations_log"));
  ASSERT_TRUE(WaitFor([&] { return Dark(hook.Screen(), 116, kListTop + 32, 800, kListTop + 160) > 500; }, 20s))
      << GuiLog();
  screen = Settled();
  KeepScreenshot("43_operations_log", screen);
  const auto asked = ReadFile("/tmp/gui/drav-gui.log");
  EXPECT_EQ(asked.find("unable to fetch"), std::string::npos) << asked;
}

}  // namespace
