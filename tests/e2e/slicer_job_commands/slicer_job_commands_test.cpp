// A job from a slicer with arc fitting and firmware retraction, which also writes its
// progress, its machine limits, linear advance and object labels, inside the real
// server: uploaded, timed by the print-time calculator with the real zelto worker and
// printed by the print playback module on the real zelto driving the simulated board.
// The motion host has the arc and retraction sections the configuration generator
// writes for every model; the job must be estimated without a refused line and printed
// whole: the head ends where the job's last arc ends and the board's extruder motor
// has fed exactly the job's filament, arcs and retractions included.
//
// The configuration has no kinematics and allows cold extrusion: nothing is homed and
// nothing is heated. Tool 0's extruder motor is on the board, so its steps are the
// filament fed. The job declares its start point the origin with G92, so its G-code
// position is the job's own coordinates whatever the playback's standby position.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/configgen/catalogue.h"
#include "server/core/storage/storage.h"
#include "server/modules/printlist/api_client/printlist_client.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/module_http.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/type14_config.h"
#include "tests/e2e/support/zelto_client.h"

namespace {

using common::Json;
using e2e::Call;
using e2e::PlayerStatus;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;
using namespace varnod::modules;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kPrinterConfig[] = "/usr/lib/dravik/zelto/print.cfg";
constexpr char kMotionSocket[] = "/tmp/zelto.sock";
constexpr char kApiKey[] = "slicer-key-135";
constexpr int kPlayer = 28715, kPrintLists = 28729, kCalculator = 28735, kUploads = 28739;

// Tool 0's extruder motor: 16 microsteps of 200 full steps per 33.5 mm.
constexpr double kExtruderStepsPerMm = 16 * 200 / 33.5;

// Where the job's last arc ends, in its own coordinates, and the filament it feeds: 1 mm
// of line, 1.5 mm in each arc, and the last of its two retractions (0.8 mm, the
// generated length) not taken back.
constexpr std::array<double, 3> kJobEnd = {10, 30, 0.3};
constexpr double kJobFilament = 1.0 + 1.5 + 1.5 - 0.8;

std::string PrinterConfig(int board_port) {
  return e2e::Type14Config(board_port, e2e::kType14Tool0Motor,
                           "\n" + std::string(varnod::configgen::catalogue::kJobMotionCommands));
}

class SlicerJobCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read before the world is entered: its own /tmp hides a source tree under /tmp.
    job_ = ReadFile(JOB_FILE);
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    // The calculator's workers go through the same start script, so they simulate the
    // printer that prints.
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    const auto settings = [] {
      std::filesystem::create_directories("/storage/dravserver");
      varnod::storage::Storage store;
      if (!store.Open("/storage/dravserver/")) return false;
      if (!store.SetThirdPartySlicersSupport(true)) return false;
      if (!store.SetThirdPartySlicersApiKey(kApiKey)) return false;
      return static_cast<bool>(store.Close());
    };
    auto printer = e2e::StartReadyPrinter(e2e::WorldProgram(SIM_MCU_PATH),
                                          R"({"state":"ok","serial":"E2E-135","mileage":1,"print_time":2,"hwcfg":1})",
                                          kPrinterConfig, PrinterConfig, settings);
    ASSERT_TRUE(printer) << printer.error().Message();
    bootloader_ = std::move(printer->bootloader);
    board_ = std::move(printer->board);
  }

  void TearDown() override {
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  // The filament the board's extruder motor has fed, in mm: the position of its only
  // stepper (the printer has no other motor), as the board itself counts its steps.
  double BoardFilament() const {
    std::vector<std::string> found;
    for (int oid = 0; oid < 64; ++oid) {
      const std::string answer = board_->Control("query stepper " + std::to_string(oid));
      if (answer.starts_with("stepper ")) found.push_back(answer);
    }
    if (found.size() != 1) {
      ADD_FAILURE() << "the board has " << found.size() << " steppers, not one";
      return NAN;
    }
    const auto pos = found.front().find(" pos=");
    return static_cast<double>(std::stoll(found.front().substr(pos + 5))) / kExtruderStepsPerMm;
  }

  static inline bool ready_ = false;
  static inline std::string why_, job_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
};

// The motion host's G-code position (X, Y, Z), or none when the query is not answered.
std::optional<std::array<double, 3>> GCodePosition(e2e::Client& zelto) {
  const auto reply =
      zelto.Call("objects/query", zelto::value::Map{{"objects", zelto::value::Map{{"gcode_move", zelto::value::List{"gcode_position"}}}}});
  const auto* result = reply.Find("result");
  const auto* status = result != nullptr ? result->Find("status") : nullptr;
  const auto* move = status != nullptr ? status->Find("gcode_move") : nullptr;
  const auto* pos = move != nullptr ? move->Find("gcode_position") : nullptr;
  if (pos == nullptr || !pos->IsList() || pos->AsList().size() < 3) return std::nullopt;
  return std::array<double, 3>{pos->AsList()[0].AsNumber(), pos->AsList()[1].AsNumber(), pos->AsList()[2].AsNumber()};
}

TEST_F(SlicerJobCommands, ArcsRetractionsAndHarmlessWordsAreEstimatedAndPrinted) {
  ASSERT_FALSE(job_.empty()) << JOB_FILE;

  httplib::Client http("127.0.0.1", kUploads);
  http.set_read_timeout(30s);
  const httplib::MultipartFormDataItems items{{"file", job_, "arcs.gcode", "application/octet-stream"}};
  const auto sent = http.Post("/api/files/local", {{"X-Api-Key", kApiKey}}, items);
  ASSERT_TRUE(sent) << ReadFile(kLog);
  ASSERT_EQ(sent->status, 200) << ReadFile(kLog);
  const auto lists = printlist::PrintlistApiClient{kPrintLists}.GetAllPrintLists();
  ASSERT_TRUE(lists) << lists.error().Message();
  const auto uploads = std::find_if(lists->begin(), lists->end(), [](const auto& l) { return l.name == "Сторонние слайсеры"; });
  ASSERT_NE(uploads, lists->end());
  ASSERT_FALSE(uploads->tasks.empty());
  const printlist::Task task = uploads->tasks.front();

  // Every line is one the printer runs: the calculator refuses none.
  const time_calculator::TimeCalculatorApiClient calculator{kCalculator};
  const auto id = calculator.CalculatePrintTimeOfFileWithCacheKey(task.task_path, task.uid);
  ASSERT_TRUE(id) << id.error().Message();
  const auto [timed, ended] = calculator.WaitForTimeCalcEnd(*id, nullptr);
  ASSERT_TRUE(ended) << ReadFile(kLog);
  ASSERT_TRUE(time_calculator::SessionResultError(timed)) << Json(timed).dump() << "\n" << ReadFile(kLog);
  EXPECT_EQ(timed.Errors, std::vector<std::string>{}) << Json(timed).dump();
  // The arcs are longer than their chords and the dwell alone is 4 s.
  EXPECT_GT(timed.PrintTime, 4.0) << Json(timed).dump();

  const double fed_before = BoardFilament();
  e2e::Client zelto(kMotionSocket);
  ASSERT_TRUE(zelto.connected());
  const Json start = {{"path", task.task_path}, {"printlist", uploads->id}, {"displayed_task_name", task.name}};
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", start).first, 200) << ReadFile(kLog);

  // The job's closing dwell holds the head where the last arc ended, before the
  // playback's own end moves.
  std::optional<std::array<double, 3>> at;
  const bool reached = WaitFor([&] {
    at = GCodePosition(zelto);
    if (!at) return false;
    return std::fabs((*at)[0] - kJobEnd[0]) < 1e-6 && std::fabs((*at)[1] - kJobEnd[1]) < 1e-6 &&
           std::fabs((*at)[2] - kJobEnd[2]) < 1e-6;
  }, 120s);
  EXPECT_TRUE(reached) << "the head is at " << (at ? std::to_string((*at)[0]) + " " + std::to_string((*at)[1]) + " " +
                                                         std::to_string((*at)[2])
                                                   : std::string("(no answer)"))
                       << "\n" << ReadFile(kLog);

  Json done;
  ASSERT_TRUE(WaitFor([&] {
    done = PlayerStatus();
    return done.contains("is_playing") && !done["is_playing"].get<bool>();
  }, 120s)) << done.dump() << "\n" << ReadFile(kLog);
  EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog);

  // The board steps the last moves in its own time: wait for them to be done.
  double fed = NAN;
  const bool matched = WaitFor([&] {
    fed = BoardFilament() - fed_before;
    return std::fabs(fed - kJobFilament) <= 1.0 / kExtruderStepsPerMm;
  }, 10s);
  EXPECT_TRUE(matched) << "the board fed " << fed << " mm, the job " << kJobFilament << " mm";
}

}  // namespace
