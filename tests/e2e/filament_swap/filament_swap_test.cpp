// A print through the printer server's print playback module on the real zelto, whose
// nozzle has a magnetic filament encoder on the simulated board. The print is paused,
// the filament is taken out (the board's magnet off), and the resume is refused while
// the nozzle is empty; with the filament back the resume goes on.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/module_http.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/type14_config.h"

namespace {

using common::Json;
using e2e::Call;
using e2e::PlayerStatus;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/print.cfg";
constexpr int kLogger = 28711, kStreamer = 28714, kPlayer = 28715, kHwInteraction = 28718, kHeaterWatchdog = 28721;
constexpr char kSensor[] = "dravik_magnetic_filament_sensor enc_e0";
constexpr std::uint32_t kPauseEvent = 32u << 14;
// "End-of-Filament triggered (Nozzle 1)".
constexpr std::uint32_t kEndOfFilamentEvent = 0x80050100;

// The board's printer type has one tool with a magnetic encoder on PE5, which measures
// the feed of that tool's extruder motor. Without kinematics the head needs no homing.
std::string PrinterConfig(int board_port) {
  return e2e::Type14Config(board_port, e2e::kType14Tool0Motor,
                           "\n[dravled]\nR: PB5\nG: PB6\nB: PB7\n"
                           "\n[dravik_magnetic_filament_sensor enc_e0]\npin: PE5\nextruder: extruder tool_0\n");
}

long CurrentLine(const std::string& reading) {
  const auto [code, body] = Call(kStreamer, "POST", "/current_line", Json{{"id", reading}});
  return code == 200 && body.is_object() ? body.value("current_line", -1L) : -1;
}

bool HasEvent(std::uint32_t code) {
  const auto [status, body] = Call(kLogger, "PUT", "/get_events", Json{{"limit", 200}, {"order_dir", "asc"}});
  if (status != 200 || !body.is_object() || !body["events"].is_array()) return false;
  for (const Json& e : body["events"]) {
    if (e.value("source", 0) == 80 && e.value("code", 0u) == code) return true;
  }
  return false;
}

// The encoder's presence signal as zelto reports it; -1 when it cannot be read.
int SensorHasFilament() {
  const auto [code, body] = Call(kHwInteraction, "PUT", "/objects", Json{{"objects", Json::array({kSensor})}});
  if (code != 200 || !body.is_object()) return -1;
  const Json* status = body.contains("status") ? &body["status"] : nullptr;
  if (status == nullptr || !status->contains(kSensor) || !(*status)[kSensor].contains("has_filament")) return -1;
  return (*status)[kSensor]["has_filament"].get<bool>() ? 1 : 0;
}

std::string LongJob(int rounds) {
  std::string job = "G90\nM83\n";
  for (int i = 0; i < rounds; ++i) job += "G1 X20 E0.1 F600\nG1 X0 E0.1 F600\n";
  return job;
}

class FilamentSwap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    auto printer = e2e::StartReadyPrinter(e2e::WorldProgram(SIM_MCU_PATH),
                                          R"({"state":"ok","serial":"E2E-44","mileage":1,"print_time":2,"hwcfg":1})",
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

  static inline bool ready_ = false;
  static inline std::string why_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
};

TEST_F(FilamentSwap, AResumeWaitsForTheFilamentToBeBack) {
  e2e::WriteFile("/storage/jobs/long.gcode", LongJob(600));
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", Json{{"path", "/storage/jobs/long.gcode"}}).first, 200) << ReadFile(kLog);
  Json s;
  ASSERT_TRUE(WaitFor([&] {
    s = PlayerStatus();
    return s.value("is_playing", false) && !s.value("reading_id", "").empty() && CurrentLine(s["reading_id"]) > 4;
  }, 60s)) << s.dump() << "\n" << ReadFile(kLog);
  const std::string reading = s["reading_id"];

  ASSERT_EQ(Call(kPlayer, "PUT", "/pause").first, 200);
  ASSERT_TRUE(WaitFor([] { return HasEvent(kPauseEvent) && PlayerStatus().value("is_paused", false); }, 30s))
      << ReadFile(kLog);
  const long paused_at = CurrentLine(reading);

  // The filament is pulled out: the resume is refused and says why.
  ASSERT_EQ(board_->Control("encoder PE5 magnet off"), "ok");
  ASSERT_TRUE(WaitFor([] { return SensorHasFilament() == 0; }, 30s)) << ReadFile(kLog);
  ASSERT_TRUE(WaitFor([&] {
    (void)Call(kPlayer, "PUT", "/resume");
    return WaitFor([] { return PlayerStatus().value("text_explanation", "") == "Нет пластика в сопле 1"; }, 2s);
  }, 60s)) << PlayerStatus().dump() << "\n" << ReadFile(kLog);
  EXPECT_TRUE(PlayerStatus().value("is_paused", false));
  EXPECT_TRUE(WaitFor([] { return HasEvent(kEndOfFilamentEvent); }, 20s));

  // With the filament back the print goes on from where it paused.
  ASSERT_EQ(board_->Control("encoder PE5 magnet on"), "ok");
  ASSERT_TRUE(WaitFor([] { return SensorHasFilament() == 1; }, 30s)) << ReadFile(kLog);
  ASSERT_TRUE(WaitFor([&] {
    (void)Call(kPlayer, "PUT", "/resume");
    return WaitFor([&] { return !PlayerStatus().value("is_paused", true) && CurrentLine(reading) > paused_at; }, 3s);
  }, 60s)) << PlayerStatus().dump() << "\n" << ReadFile(kLog);

  ASSERT_EQ(Call(kPlayer, "PUT", "/cancel").first, 200);
  EXPECT_TRUE(WaitFor([] { return !PlayerStatus().value("is_playing", true); }, 120s)) << ReadFile(kLog);
}

}  // namespace
