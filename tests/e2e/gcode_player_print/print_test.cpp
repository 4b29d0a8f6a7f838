// Prints through the printer server's print playback module as the touchscreen starts
// them: PUT /start on the module's port, the job read by the server's line streamer,
// every line through the interpreter and the G-code queue into the real zelto, which
// drives the simulated board. Pause, resume and cancel are asked for while the print
// runs; the status record, the line streamer's line count, the event log and the
// notification queue are read as the touchscreen reads them. A job file that loses its
// end pauses the print until the same file, checked again, is offered back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/module_http.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/type14_config.h"

namespace {

using e2e::Call;
using e2e::PlayerStatus;
using e2e::ReadFile;
using e2e::WaitFor;
using common::Json;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/print.cfg";
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kLogger = 28711, kStreamer = 28714, kPlayer = 28715, kHeaterWatchdog = 28721, kNotifications = 28738;
// Event codes of source 80: the number shifted left by 14.
constexpr std::uint32_t kStartEvent = 21u << 14, kFinishedEvent = 40u << 14, kFailedEvent = 41u << 14,
                        kStoppedEvent = 42u << 14, kPauseEvent = 32u << 14, kResumeEvent = 35u << 14;

// The heaters of the printer type the board reports (type 14: two nozzles on one head, a
// chamber, the bed and the radiator sensor), the radiator fan the playback holds on while
// it prints, the LED that a notification lights and the filament encoder of tool 0. Without kinematics the head needs no homing: the jobs move it and
// feed filament at once.
std::string PrinterConfig(int board_port) {
  return e2e::Type14Config(board_port, e2e::kType14Tool0Motor,
                           "\n[dravled]\nR: PB5\nG: PB6\nB: PB7\n"
                           // Tool 0 of this printer type has a filament encoder, which a resume asks.
                           "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder tool_0\n");
}

// The lines the running print's reading has read: the touchscreen's progress.
long CurrentLine(const std::string& reading) {
  const auto [code, body] = Call(kStreamer, "POST", "/current_line", Json{{"id", reading}});
  return code == 200 && body.is_object() ? body.value("current_line", -1L) : -1;
}

// The events of source 80, oldest first.
std::vector<Json> PlayerEvents() {
  const auto [code, body] = Call(kLogger, "PUT", "/get_events", Json{{"limit", 200}, {"order_dir", "asc"}});
  std::vector<Json> out;
  if (code != 200 || !body.is_object() || !body["events"].is_array()) return out;
  for (const Json& e : body["events"]) {
    if (e.value("source", 0) == 80) out.push_back(e);
  }
  return out;
}

bool HasEvent(std::uint32_t code) {
  for (const Json& e : PlayerEvents()) {
    if (e.value("code", 0u) == code) return true;
  }
  return false;
}

std::string EventDump() {
  std::string out;
  for (const Json& e : PlayerEvents()) out += e.dump() + "\n";
  return out;
}

// The queued notification titled `title`, or null.
Json Notification(const std::string& title) {
  const auto [code, body] = Call(kNotifications, "GET", "/");
  if (code != 200 || !body.is_array()) return Json();
  for (const Json& n : body) {
    if (n.value("title", "") == title) return n;
  }
  return Json();
}

void WriteJob(const std::string& path, const std::string& body) { e2e::WriteFile(path, body); }

// A job of `rounds` back-and-forth moves of 20 mm at 10 mm/s, feeding 0.1 mm each.
std::string LongJob(int rounds) {
  std::string job = "G90\nM83\n";
  for (int i = 0; i < rounds; ++i) job += "G1 X20 E0.1 F600\nG1 X0 E0.1 F600\n";
  return job;
}

class GCodePlayerPrint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto printer = e2e::StartReadyPrinter(e2e::WorldProgram(SIM_MCU_PATH),
                                          R"({"state":"ok","serial":"E2E-43","mileage":1,"print_time":2,"hwcfg":1})",
                                          kPrinterConfig, PrinterConfig);
    ASSERT_TRUE(printer) << printer.error().Message();
    bootloader_ = std::move(printer->bootloader);
    board_ = std::move(printer->board);
  }

  void TearDown() override {
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  // Waits for the module to be idle again after a print; its status then.
  Json AwaitIdle() {
    Json s;
    EXPECT_TRUE(WaitFor([&] {
      s = PlayerStatus();
      return s.contains("is_playing") && !s["is_playing"].get<bool>();
    }, 120s)) << s.dump() << "\n" << ReadFile(kLog);
    return s;
  }

  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
};

TEST_F(GCodePlayerPrint, APrintIsStartedPausedResumedAndCancelled) {
  // Idle after the server's start: exactly the keys of the record, nothing running.
  const Json idle = PlayerStatus();
  std::set<std::string> keys;
  for (const auto& [key, value] : idle.items()) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"is_playing", "is_busy", "reading_id", "displayed_task_name", "is_paused",
                                         "text_explanation", "last_exit_reason", "time_penalty", "is_recovering",
                                         "is_mrdq", "file_lost", "filament_used_mm", "speed_factor"}))
      << idle.dump();
  EXPECT_EQ(idle["reading_id"], "");
  EXPECT_EQ(idle["speed_factor"], 1.0);
  EXPECT_EQ(idle["last_exit_reason"], 0);

  WriteJob("/storage/jobs/long.gcode", LongJob(600));
  const Json start = {{"path", "/storage/jobs/long.gcode"}, {"printlist", "list-7"}, {"displayed_task_name", "Корпус"}};
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", start).first, 200) << ReadFile(kLog);
  const auto again = Call(kPlayer, "PUT", "/start", start);
  EXPECT_EQ(again.first, 451);
  EXPECT_EQ(again.second.value("message", ""), "There is already a playback running!") << again.second.dump();

  // Printing: the reading is known and its line count grows.
  Json s;
  ASSERT_TRUE(WaitFor([&] {
    s = PlayerStatus();
    return s.value("is_playing", false) && !s.value("reading_id", "").empty() && CurrentLine(s["reading_id"]) > 4;
  }, 60s)) << s.dump() << "\n" << ReadFile(kLog);
  const std::string reading = s["reading_id"];
  EXPECT_EQ(s["displayed_task_name"], "Корпус");
  EXPECT_FALSE(s["is_paused"].get<bool>());
  EXPECT_TRUE(HasEvent(kStartEvent)) << EventDump();

  // Paused: the reading stops where the pause took effect, and the pause is logged.
  ASSERT_EQ(Call(kPlayer, "PUT", "/pause").first, 200);
  ASSERT_TRUE(WaitFor([] { return PlayerStatus().value("is_paused", false); }, 60s)) << ReadFile(kLog);
  ASSERT_TRUE(WaitFor([] { return HasEvent(kPauseEvent); }, 20s)) << EventDump();
  const long paused_at = CurrentLine(reading);
  EXPECT_GT(paused_at, 4);

  // Resumed: reading goes on from there.
  ASSERT_EQ(Call(kPlayer, "PUT", "/resume").first, 200);
  ASSERT_TRUE(WaitFor([&] { return !PlayerStatus().value("is_paused", true) && CurrentLine(reading) > paused_at; }, 60s))
      << ReadFile(kLog);
  EXPECT_TRUE(WaitFor([] { return HasEvent(kResumeEvent); }, 20s)) << EventDump();

  // Cancelled: stopped event, the notification offering the same task again.
  ASSERT_EQ(Call(kPlayer, "PUT", "/cancel").first, 200);
  const Json after = AwaitIdle();
  EXPECT_EQ(after["last_exit_reason"], 1);
  EXPECT_EQ(after["reading_id"], "");
  EXPECT_EQ(after["displayed_task_name"], "");
  EXPECT_FALSE(after.contains("last_error"));
  EXPECT_GT(after["filament_used_mm"].get<double>(), 0);
  ASSERT_TRUE(WaitFor([] { return HasEvent(kStoppedEvent); }, 20s)) << EventDump();
  Json note;
  ASSERT_TRUE(WaitFor([&] { return !(note = Notification("Печать остановлена")).is_null(); }, 20s)) << ReadFile(kLog);
  EXPECT_EQ(note["sub_title"], "Корпус");
  EXPECT_EQ(note["led_fx"]["fx"], "breathing");
  ASSERT_EQ(note["resolve_options"].size(), 2u) << note.dump();
  const std::string action = note["resolve_options"][0]["action"];
  ASSERT_EQ(action.rfind("print_start:", 0), 0u) << action;
  const Json repeat = Json::parse(action.substr(12));
  EXPECT_EQ(repeat["path"], "/storage/jobs/long.gcode");
  EXPECT_EQ(repeat["printlist"], "list-7");
  EXPECT_EQ(note["resolve_options"][1]["action"], "dismiss");
  // The reading was closed with the print.
  EXPECT_EQ(CurrentLine(reading), -1);
}

TEST_F(GCodePlayerPrint, AFinishedPrintAndAFailedPrintEachWriteTheirEndAndNotification) {
  WriteJob("/storage/jobs/short.gcode", LongJob(5));
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", Json{{"path", "/storage/jobs/short.gcode"}}).first, 200);
  Json done = AwaitIdle();
  EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog);
  ASSERT_TRUE(WaitFor([] { return HasEvent(kFinishedEvent); }, 20s)) << EventDump();
  Json note;
  ASSERT_TRUE(WaitFor([&] { return !(note = Notification("Печать завершена")).is_null(); }, 20s)) << ReadFile(kLog);
  EXPECT_EQ(note["sub_title"], "short.gcode");
  EXPECT_EQ(note["led_fx"]["fx_data"]["breathe_start"], Json::parse("[0, 1, 0]")) << note.dump();
  const double fed = done["filament_used_mm"].get<double>();
  EXPECT_NEAR(fed, 1.0, 1e-9) << "ten moves of 0.1 mm";

  // A line the motion host refuses ends the print with its error code.
  WriteJob("/storage/jobs/broken.gcode", "G90\nG1 X5 F3000\nSET_GCODE_OFFSET Z=abc\nG1 X0 F3000\n");
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", Json{{"path", "/storage/jobs/broken.gcode"}}).first, 200);
  done = AwaitIdle();
  EXPECT_EQ(done["last_exit_reason"], 400) << ReadFile(kLog);
  EXPECT_FALSE(done.contains("last_error")) << "only a job that could not be prepared keeps an error text";
  ASSERT_TRUE(WaitFor([] { return HasEvent(kFailedEvent); }, 20s)) << EventDump();
  ASSERT_TRUE(WaitFor([&] { return !(note = Notification("Печать завершена с ошибкой")).is_null(); }, 20s));
  EXPECT_EQ(note["sub_title"], "broken.gcode");
  EXPECT_EQ(note["led_fx"]["fx"], "solid");
  // The counter keeps what the earlier prints fed.
  EXPECT_GE(done["filament_used_mm"].get<double>(), fed);
}

// A start whose job cannot be opened (a slicer sent a path that is gone) is refused, in
// the words the status keeps: the sender knows nothing prints, no start is recorded, and
// the next good start prints.
TEST_F(GCodePlayerPrint, AStartWhoseJobCannotBeOpenedIsRefused) {
  const auto [code, body] = Call(kPlayer, "PUT", "/start", Json{{"path", "/storage/jobs/gone.gcode"}});
  EXPECT_EQ(code, 404) << body.dump();
  const Json status = PlayerStatus();
  EXPECT_FALSE(status["is_playing"].get<bool>());
  EXPECT_EQ(status["last_exit_reason"], 404) << status.dump();
  ASSERT_TRUE(status.contains("last_error")) << status.dump();
  EXPECT_EQ(body.value("message", ""), status["last_error"]) << body.dump();
  EXPECT_FALSE(HasEvent(kStartEvent)) << EventDump();

  WriteJob("/storage/jobs/short.gcode", LongJob(5));
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", Json{{"path", "/storage/jobs/short.gcode"}}).first, 200);
  const Json done = AwaitIdle();
  EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog);
  EXPECT_FALSE(done.contains("last_error")) << done.dump();
}

// One line of exactly 128 bytes: the job's lines then fall on the line streamer's reads of
// 128 KiB, 1024 lines each.
std::string Line128(const std::string& text) {
  std::string line = text + " ;";
  line.resize(127, 'x');
  return line + "\n";
}

// 2060 lines: comments that read at once up to line 2040, then moves of 2 s each, the
// first eight of them the last lines of the streamer's second read.
std::string SplitJob() {
  std::string job = Line128("G90") + Line128("M83");
  for (int i = 3; i <= 2040; ++i) job += Line128("");
  for (int i = 2041; i <= 2060; ++i) job += Line128(i % 2 ? "G1 X20 E0.1 F600" : "G1 X0 E0.1 F600");
  return job;
}

TEST_F(GCodePlayerPrint, AJobThatEndsTooEarlyWaitsForItsFileAndGoesOnAtTheNextLine) {
  const std::string path = "/storage/jobs/lost.gcode";
  const std::string job = SplitJob();
  ASSERT_EQ(job.size(), 2060u * 128);
  WriteJob(path, job);
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", Json{{"path", path}}).first, 200);
  std::string reading;
  ASSERT_TRUE(WaitFor([&] {
    reading = PlayerStatus().value("reading_id", "");
    return !reading.empty() && CurrentLine(reading) > 2041;
  }, 60s)) << ReadFile(kLog);

  // The file loses its end while its moves play: the read after line 2048 finds none.
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  Json s;
  ASSERT_TRUE(WaitFor([&] {
    s = PlayerStatus();
    return s.value("file_lost", false) && s.value("is_paused", false);
  }, 60s)) << s.dump() << "\n" << ReadFile(kLog);
  EXPECT_EQ(s["text_explanation"], "файл недоступен");
  EXPECT_EQ(CurrentLine(reading), 2048);
  const Json lost = {{"file", "lost.gcode"}, {"reason", "файл закончился раньше ожидаемого"}};
  ASSERT_TRUE(WaitFor([&] {
    for (const Json& e : PlayerEvents()) {
      if (e.value("code", 0u) == 0x80078000u && Json::parse(e.value("additional_data", "null"), nullptr, false) == lost) {
        return true;
      }
    }
    return false;
  }, 20s)) << EventDump();

  auto refused = Call(kPlayer, "PUT", "/resume");
  EXPECT_EQ(refused.first, 409);
  EXPECT_EQ(refused.second.value("message", ""), "File is unavailable, choose a file to continue");
  WriteJob("/storage/jobs/other.gcode", LongJob(3));
  refused = Call(kPlayer, "PUT", "/retry_file", Json{{"path", "/storage/jobs/other.gcode"}});
  EXPECT_EQ(refused.first, 409);
  EXPECT_EQ(refused.second.value("message", ""), "File checksum does not match the printing file");
  refused = Call(kPlayer, "PUT", "/retry_file", Json{{"path", "/etc/hostname"}});
  EXPECT_EQ(refused.first, 403) << refused.second.dump();

  // The whole file is back: the same file again, checked, goes on after line 2048.
  WriteJob(path, job);
  const auto accepted = Call(kPlayer, "PUT", "/retry_file", Json::object());
  ASSERT_EQ(accepted.first, 200) << accepted.second.dump() << "\n" << ReadFile(kLog);
  const Json done = AwaitIdle();
  EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog);
  EXPECT_FALSE(done["file_lost"].get<bool>());
  EXPECT_NEAR(done["filament_used_mm"].get<double>(), 2.0, 1e-9) << "each of the 20 moves played once";
  EXPECT_TRUE(WaitFor([] { return HasEvent(kFinishedEvent); }, 20s)) << EventDump();
}

}  // namespace
