// Jobs from slicers with arc fitting and firmware retraction, which also write their
// progress, their machine limits, linear advance, object labels and words of other
// printers, inside the real server: uploaded, timed by the print-time calculator with
// the real zelto worker and printed by the print playback module on the real zelto
// driving the simulated board. The motion host has the arc and retraction sections the
// configuration generator writes for every model. What the estimate tells before the
// start is what the print does: a job it finds nothing wrong with prints whole (the head
// ends where the job's last move ends and the board's extruder motor has fed exactly
// the job's filament, arcs and retractions included), a word it says the printer skips
// is skipped, and the line it names as the end of the print is where the print ends.
//
// The configuration has no kinematics and allows cold extrusion: nothing is homed and
// nothing is heated. Tool 0's extruder motor is on the board, so its steps are the
// filament fed. Each job declares its start point the origin with G92, so its G-code
// position is the job's own coordinates whatever the playback's standby position.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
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
constexpr int kPlayer = 28715, kMileage = 28716, kPrintLists = 28729, kCalculator = 28735, kUploads = 28739;

// Tool 0's extruder motor: 16 microsteps of 200 full steps per 33.5 mm.
constexpr double kExtruderStepsPerMm = 16 * 200 / 33.5;
constexpr double kOneStep = 1.0 / kExtruderStepsPerMm;

using Point = std::array<double, 3>;

// The jobs of testdata/, by file name.
const char* const kJobs[] = {"arcs_retraction.gcode", "radius_arcs.gcode", "relative_arcs.gcode",
                             "refused_arc.gcode",     "unknown_words.gcode", "ten_arcs.gcode"};

// Where the sample job's last arc ends, in its own coordinates, and the filament it feeds:
// 1 mm of line, 1.5 mm in each arc, and the last of its two retractions (0.8 mm, the
// generated length) not taken back.
constexpr Point kSampleEnd = {10, 30, 0.3};
constexpr double kSampleFilament = 1.0 + 1.5 + 1.5 - 0.8;

std::string PrinterConfig(int board_port) {
  return e2e::Type14Config(board_port, e2e::kType14Tool0Motor,
                           "\n" + std::string(varnod::configgen::catalogue::kJobMotionCommands));
}

std::string Text(const Point& p) {
  return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
}

// The motion host's G-code position (X, Y, Z), or none when the query is not answered.
std::optional<Point> GCodePosition(e2e::Client& zelto) {
  const auto reply = zelto.Call(
      "objects/query", zelto::value::Map{{"objects", zelto::value::Map{{"gcode_move", zelto::value::List{"gcode_position"}}}}});
  const auto* result = reply.Find("result");
  const auto* status = result != nullptr ? result->Find("status") : nullptr;
  const auto* move = status != nullptr ? status->Find("gcode_move") : nullptr;
  const auto* pos = move != nullptr ? move->Find("gcode_position") : nullptr;
  if (pos == nullptr || !pos->IsList() || pos->AsList().size() < 3) return std::nullopt;
  return Point{pos->AsList()[0].AsNumber(), pos->AsList()[1].AsNumber(), pos->AsList()[2].AsNumber()};
}

bool Near(const Point& a, const Point& b) {
  return std::fabs(a[0] - b[0]) < 1e-6 && std::fabs(a[1] - b[1]) < 1e-6 && std::fabs(a[2] - b[2]) < 1e-6;
}

class SlicerJobCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read before the world is entered: its own /tmp hides a source tree under /tmp.
    for (const char* name : kJobs) jobs_[name] = ReadFile(std::string(TESTDATA_DIR) + "/" + name);
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    // The calculator's workers go through the same start script, so they simulate the
    // printer that prints.
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    for (const char* name : kJobs) ASSERT_FALSE(jobs_[name].empty()) << TESTDATA_DIR << "/" << name;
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

  // Uploads the job of testdata/ named `name` as the slicer does; the task it became
  // and the list it is in. Each upload is a task of its own.
  std::pair<printlist::Task, std::string> Upload(const std::string& name) {
    httplib::Client http("127.0.0.1", kUploads);
    http.set_read_timeout(30s);
    const httplib::MultipartFormDataItems items{{"file", jobs_[name], name, "application/octet-stream"}};
    const auto sent = http.Post("/api/files/local", {{"X-Api-Key", kApiKey}}, items);
    EXPECT_TRUE(sent && sent->status == 200) << (sent ? sent->status : 0) << "\n" << ReadFile(kLog);
    const auto lists = printlist::PrintlistApiClient{kPrintLists}.GetAllPrintLists();
    EXPECT_TRUE(lists) << (lists ? "" : lists.error().Message());
    if (!lists) return {};
    const auto uploads =
        std::find_if(lists->begin(), lists->end(), [](const auto& l) { return l.name == "Сторонние слайсеры"; });
    EXPECT_NE(uploads, lists->end());
    if (uploads == lists->end() || uploads->tasks.empty()) return {};
    return {uploads->tasks.front(), uploads->id};
  }

  // The job's estimate as the preview asks for it, under the task's own key (so each
  // upload is calculated afresh).
  static time_calculator::TimeCalculationSessionData Estimate(const printlist::Task& task) {
    const time_calculator::TimeCalculatorApiClient calculator{kCalculator};
    const auto id = calculator.CalculatePrintTimeOfFileWithCacheKey(task.task_path, task.uid);
    EXPECT_TRUE(id) << (id ? "" : id.error().Message());
    if (!id) return {};
    const auto [timed, ended] = calculator.WaitForTimeCalcEnd(*id, nullptr);
    EXPECT_TRUE(ended) << ReadFile(kLog);
    return timed;
  }

  // Starts the task's print; the playback's answer's status.
  static int StartPrint(const std::pair<printlist::Task, std::string>& task) {
    const Json start = {{"path", task.first.task_path},
                        {"printlist", task.second},
                        {"displayed_task_name", task.first.name}};
    return Call(kPlayer, "PUT", "/start", start).first;
  }

  // Whether the print ended within 2 minutes; the playback's last status in `done`.
  static bool WaitPrintEnd(Json& done) {
    return WaitFor([&] {
      done = PlayerStatus();
      return done.contains("is_playing") && !done["is_playing"].get<bool>();
    }, 120s);
  }

  // Starts the task's print and waits for its end; the playback's status then.
  static Json PrintToEnd(const std::pair<printlist::Task, std::string>& task) {
    EXPECT_EQ(StartPrint(task), 200) << ReadFile(kLog);
    Json done;
    EXPECT_TRUE(WaitPrintEnd(done)) << done.dump() << "\n" << ReadFile(kLog);
    return done;
  }

  // Waits for the head to stand at `end` (a job's closing dwell holds it there, before
  // the playback's own end moves).
  static void ExpectHeadReaches(e2e::Client& zelto, const Point& end) {
    std::optional<Point> at;
    const bool reached = WaitFor([&] {
      at = GCodePosition(zelto);
      return at && Near(*at, end);
    }, 120s);
    EXPECT_TRUE(reached) << "the head is at " << (at ? Text(*at) : "(no answer)") << ", not at " << Text(end) << "\n"
                         << ReadFile(kLog);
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

  // Waits until the board has fed `want` mm since `before` (its record is flushed every
  // 20 ms); the length it fed.
  double ExpectFed(double before, double want) const {
    double fed = NAN;
    const bool matched = WaitFor([&] {
      fed = BoardFilament() - before;
      return std::fabs(fed - want) <= kOneStep;
    }, 10s);
    EXPECT_TRUE(matched) << "the board fed " << fed << " mm, the job " << want << " mm";
    return fed;
  }

  static inline bool ready_ = false;
  static inline std::string why_;
  static inline std::map<std::string, std::string> jobs_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
};

TEST_F(SlicerJobCommands, ArcsRetractionsAndHarmlessWordsAreEstimatedAndPrinted) {
  const auto task = Upload("arcs_retraction.gcode");
  ASSERT_FALSE(task.first.task_path.empty());

  // Every line is one the printer runs: the calculator refuses none.
  const auto timed = Estimate(task.first);
  ASSERT_TRUE(time_calculator::SessionResultError(timed)) << Json(timed).dump() << "\n" << ReadFile(kLog);
  EXPECT_EQ(timed.Errors, std::vector<std::string>{}) << Json(timed).dump();
  EXPECT_EQ(timed.StopLine, 0u);
  EXPECT_EQ(timed.SkippedLines, 0);
  // The arcs are longer than their chords and the dwell alone is 4 s.
  EXPECT_GT(timed.PrintTime, 4.0) << Json(timed).dump();

  const double fed_before = BoardFilament();
  e2e::Client zelto(kMotionSocket);
  ASSERT_TRUE(zelto.connected());
  ASSERT_EQ(StartPrint(task), 200) << ReadFile(kLog);
  ExpectHeadReaches(zelto, kSampleEnd);
  Json done;
  ASSERT_TRUE(WaitPrintEnd(done)) << done.dump() << "\n" << ReadFile(kLog);
  EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog);
  ExpectFed(fed_before, kSampleFilament);
}

// The sample ends retracted (its last G10). The next print starts unretracted: its
// first G11 feeds nothing and its retractions pull back what they push again, so it
// feeds its own length; and the next estimate, on the calculator's worker used again,
// comes out as the first.
TEST_F(SlicerJobCommands, EveryPrintAndEstimateStartsUnretracted) {
  const auto first = Upload("arcs_retraction.gcode");
  const auto second = Upload("arcs_retraction.gcode");
  ASSERT_FALSE(first.first.task_path.empty());
  ASSERT_NE(first.first.uid, second.first.uid);

  const auto once = Estimate(first.first);
  const auto again = Estimate(second.first);
  EXPECT_EQ(again.Errors, std::vector<std::string>{}) << Json(again).dump();
  EXPECT_GT(once.PrintTime, 4.0) << Json(once).dump();
  EXPECT_EQ(again.PrintTime, once.PrintTime) << Json(once).dump() << "\n" << Json(again).dump();

  for (const auto* task : {&first, &second}) {
    SCOPED_TRACE(task == &first ? "the first print" : "the print after one that ended retracted");
    const double before = BoardFilament();
    const Json done = PrintToEnd(*task);
    EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog);
    ExpectFed(before, kSampleFilament);
  }
}

// Arcs given by their radius and arcs written in relative coordinates run as the job
// means them: the estimate finds nothing to refuse, and the print reaches the job's end
// with every millimetre fed.
TEST_F(SlicerJobCommands, ArcsByTheirRadiusAndInRelativeCoordinatesPrintWhole) {
  struct Case {
    const char* job;
    Point end;
    double filament;
  };
  const Case cases[] = {
      {"radius_arcs.gcode", {30, 50, 0.3}, 1.0 + 1.5 + 1.0 + 1.0},
      {"relative_arcs.gcode", {40, 40, 1.3}, 1.0 + 1.5 + 1.0},
  };
  e2e::Client zelto(kMotionSocket);
  ASSERT_TRUE(zelto.connected());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    const auto task = Upload(c.job);
    ASSERT_FALSE(task.first.task_path.empty());
    const auto timed = Estimate(task.first);
    EXPECT_EQ(timed.Errors, std::vector<std::string>{}) << Json(timed).dump();
    EXPECT_EQ(timed.StopLine, 0u);
    EXPECT_GT(timed.PrintTime, 3.0) << Json(timed).dump();

    const double before = BoardFilament();
    ASSERT_EQ(StartPrint(task), 200) << ReadFile(kLog);
    ExpectHeadReaches(zelto, c.end);
    Json done;
    ASSERT_TRUE(WaitPrintEnd(done)) << done.dump() << "\n" << ReadFile(kLog);
    EXPECT_EQ(done["last_exit_reason"], 0) << done.dump() << "\n" << ReadFile(kLog);
    ExpectFed(before, c.filament);
  }
}

// A line the printer refuses ends the print there, and the estimate says so before the
// start: the line it names is the one the print stops at, with what came before it
// printed and nothing after it.
TEST_F(SlicerJobCommands, TheLineTheEstimateSaysStopsThePrintIsWhereItStops) {
  const auto task = Upload("refused_arc.gcode");
  ASSERT_FALSE(task.first.task_path.empty());
  const auto timed = Estimate(task.first);
  ASSERT_EQ(timed.Errors.size(), 1u) << Json(timed).dump();
  EXPECT_EQ(timed.StopLine, 8u) << Json(timed).dump();
  EXPECT_EQ(timed.SkippedLines, 0);
  // The time past it is no print's.
  const auto whole = time_calculator::PrintToEndError(timed);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().Message(), "the print stops at " + timed.Errors.front());

  e2e::Client zelto(kMotionSocket);
  ASSERT_TRUE(zelto.connected());
  const double before = BoardFilament();
  const Json done = PrintToEnd(task);
  EXPECT_EQ(done["last_exit_reason"], 400) << done.dump() << "\n" << ReadFile(kLog);
  // Where line 7 ended; line 9 never ran.
  const auto at = GCodePosition(zelto);
  ASSERT_TRUE(at);
  EXPECT_TRUE(Near(*at, {30, 10, 0.3})) << Text(*at);
  ExpectFed(before, 1.0);
}

// Words the printer does not know are skipped by the print, and the estimate counts them
// as such: its time stands. The tool-temperature form of G10 is one of them, not a
// retraction.
TEST_F(SlicerJobCommands, UnknownWordsAreSkippedAndTheTimeStands) {
  const auto task = Upload("unknown_words.gcode");
  ASSERT_FALSE(task.first.task_path.empty());
  const auto timed = Estimate(task.first);
  EXPECT_GT(timed.PrintTime, 3.0) << Json(timed).dump();
  ASSERT_EQ(timed.Errors.size(), 3u) << Json(timed).dump();
  EXPECT_TRUE(timed.Errors[2].starts_with("line 16: ")) << Json(timed).dump();
  EXPECT_EQ(timed.SkippedLines, 3) << Json(timed).dump();
  EXPECT_EQ(timed.StopLine, 0u) << Json(timed).dump();
  const auto whole = time_calculator::PrintToEndError(timed);
  EXPECT_TRUE(whole) << whole.error().Message();

  const double before = BoardFilament();
  const Json done = PrintToEnd(task);
  EXPECT_EQ(done["last_exit_reason"], 0) << done.dump() << "\n" << ReadFile(kLog);
  ExpectFed(before, 2.0);
}

// The filament an arc feeds counts in the playback's filament figure as a line's does,
// and so in the printer's lifetime mileage.
TEST_F(SlicerJobCommands, ArcExtrusionCountsAsFilamentUsed) {
  const auto task = Upload("ten_arcs.gcode");
  ASSERT_FALSE(task.first.task_path.empty());
  const double counted_before = PlayerStatus().value("filament_used_mm", -1.0);
  const double before = BoardFilament();
  const Json done = PrintToEnd(task);
  EXPECT_EQ(done["last_exit_reason"], 0) << done.dump() << "\n" << ReadFile(kLog);
  const double fed = ExpectFed(before, 3.0);
  EXPECT_NEAR(done.value("filament_used_mm", 0.0) - counted_before, fed, kOneStep) << done.dump();

  // The mileage module takes the figure at its next poll (every 10 s): 3 mm on top of
  // the board's 1 m.
  Json mileage;
  EXPECT_TRUE(WaitFor([&] {
    mileage = Call(kMileage, "GET", "/").second;
    return mileage.is_object() && std::fabs(mileage.value("filament_meters", 0.0) - (1.0 + 0.003)) < 1e-6;
  }, 30s)) << mileage.dump();
}

}  // namespace
