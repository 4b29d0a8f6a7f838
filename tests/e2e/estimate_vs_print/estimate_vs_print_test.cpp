// A job from another slicer, from the upload to the finished print, inside the real
// server: uploaded on the upload endpoint, found as the first task of the uploads'
// list, timed by the print-time calculator with the real zelto worker, then printed by
// the print playback module on the real zelto driving the simulated board in real time.
// The estimate must equal the printed time within a tenth of a percent.
//
// The printed time is the motion host's own: its motion report streams every move the
// tool head schedules (start and duration on the print-time axis), and the job's time is
// the end of its last move minus the start of its first. The playback parks the head
// at the standby position and waits for that move before the job's first line, and its
// end routine lifts and parks the head after the last; those moves are the playback's
// and not the job's, so the span leaves them out. The estimate is the calculator's
// simulated time of the job's lines on a fresh clock.
//
// The configuration has no kinematics and allows cold extrusion: nothing is homed and
// nothing is heated, so neither depends on real time. The job (testdata/bracket.gcode,
// six layers of a 30 mm square with walls, infill, retractions, layer changes and a
// two-second pause; about a minute and a half of motion) declares its start point
// the origin with G92, so the estimate, which starts at 0, and the print, which
// starts at the standby position, make exactly the same moves.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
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
constexpr char kApiKey[] = "slicer-key-44";
// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kPlayer = 28715, kHeaterWatchdog = 28721, kPrintLists = 28729, kCalculator = 28735, kUploads = 28739;

// The heaters of the printer type the board reports (two nozzles on one head, a chamber,
// the bed and the radiator sensor) and the radiator fan the playback holds on while it
// prints, and the motion report that streams the tool head's moves. No kinematics: the head needs no homing.
std::string PrinterConfig(int board_port) { return e2e::Type14Config(board_port, "", "\n[motion_report]\n"); }

// One move of the tool head's queue, as the motion report streams it.
// The queue holds each phase of a move (speeding up, cruising, slowing down) as an entry
// of its own.
struct Move {
  double start = 0, duration = 0, start_velocity = 0, acceleration = 0;
  std::array<double, 3> from{}, direction{};
  double end() const { return start + duration; }
  double end_velocity() const { return start_velocity + acceleration * duration; }
  std::array<double, 3> to() const {
    const double d = start_velocity * duration + acceleration * duration * duration / 2;
    return {from[0] + direction[0] * d, from[1] + direction[1] * d, from[2] + direction[2] * d};
  }
};

std::array<double, 3> Triple(const zelto::value::Value& v) {
  if (!v.IsList() || v.AsList().size() != 3) {
    ADD_FAILURE() << "no three coordinates: " << e2e::Show(v);
    return {NAN, NAN, NAN};
  }
  return {v.AsList()[0].AsNumber(), v.AsList()[1].AsNumber(), v.AsList()[2].AsNumber()};
}

// The moves in the pushes of a motion-report subscription, in the order of their start.
std::vector<Move> StreamedMoves(const std::vector<zelto::value::Value>& pushes) {
  std::vector<Move> moves;
  for (const auto& push : pushes) {
    const auto* params = push.Find("params");
    const auto* data = params != nullptr ? params->Find("data") : nullptr;
    if (data == nullptr || !data->IsList()) continue;
    for (const auto& m : data->AsList()) {
      if (!m.IsList() || m.AsList().size() < 6) {
        ADD_FAILURE() << "a streamed move without its six fields: " << e2e::Show(m);
        continue;
      }
      const auto& f = m.AsList();
      if (f[1].AsNumber() > 0) {
        moves.push_back({f[0].AsNumber(), f[1].AsNumber(), f[2].AsNumber(), f[3].AsNumber(), Triple(f[4]), Triple(f[5])});
      }
    }
  }
  std::sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) { return a.start < b.start; });
  return moves;
}

class EstimateVsPrint : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read before the world is entered: its own /tmp hides a source tree that lies under /tmp.
    job_ = ReadFile(JOB_FILE);
    if (!e2e::EnterPrivateWorld(&why_, {ZELTO_PATH, SIM_MCU_PATH})) return;
    // The start script runs the motion host on the test's configuration; the print-time
    // calculator's workers go through it too, so they simulate exactly the printer that
    // prints.
    ready_ = e2e::InstallMotionHost(e2e::WorldProgram(ZELTO_PATH), kPrinterConfig, &why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    e2e::ResetWorld();
    // Uploads from other slicers are switched on, with the key the slicer presents.
    const auto settings = [] {
      std::filesystem::create_directories("/storage/dravserver");
      varnod::storage::Storage store;
      if (!store.Open("/storage/dravserver/")) return false;
      if (!store.SetThirdPartySlicersSupport(true)) return false;
      if (!store.SetThirdPartySlicersApiKey(kApiKey)) return false;
      if (!store.Close()) return false;
      return true;
    };
    auto printer = e2e::StartReadyPrinter(e2e::WorldProgram(SIM_MCU_PATH),
                                          R"({"state":"ok","serial":"E2E-44","mileage":1,"print_time":2,"hwcfg":1})",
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

  static inline bool ready_ = false;
  static inline std::string why_, job_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
};

TEST_F(EstimateVsPrint, TheEstimateOfAnUploadedJobIsThePrintedTime) {
  const std::string& job = job_;
  ASSERT_FALSE(job.empty()) << JOB_FILE;

  // The slicer uploads the job.
  httplib::Client http("127.0.0.1", kUploads);
  http.set_read_timeout(30s);
  const httplib::MultipartFormDataItems items{{"file", job, "bracket.gcode", "application/octet-stream"}};
  const auto sent = http.Post("/api/files/local", {{"X-Api-Key", kApiKey}}, items);
  ASSERT_TRUE(sent) << ReadFile(kLog);
  ASSERT_EQ(sent->status, 200) << ReadFile(kLog);

  // It is the first task of the uploads' list, its file the job as sent.
  const auto lists = printlist::PrintlistApiClient{kPrintLists}.GetAllPrintLists();
  ASSERT_TRUE(lists) << lists.error().Message();
  const auto uploads = std::find_if(lists->begin(), lists->end(), [](const auto& l) { return l.name == "Сторонние слайсеры"; });
  ASSERT_NE(uploads, lists->end());
  ASSERT_FALSE(uploads->tasks.empty());
  const printlist::Task task = uploads->tasks.front();
  EXPECT_EQ(task.name, "bracket.gcode");
  ASSERT_EQ(ReadFile(task.task_path), job);

  // The server times it with its own calculator and the real zelto worker.
  const time_calculator::TimeCalculatorApiClient calculator{kCalculator};
  const auto id = calculator.CalculatePrintTimeOfFileWithCacheKey(task.task_path, task.uid);
  ASSERT_TRUE(id) << id.error().Message();
  const auto [timed, ended] = calculator.WaitForTimeCalcEnd(*id, nullptr);
  ASSERT_TRUE(ended) << ReadFile(kLog);
  ASSERT_TRUE(time_calculator::SessionResultError(timed)) << Json(timed).dump() << "\n" << ReadFile(kLog);
  // The replay's messages are the session's. This printer has neither stepper drivers
  // nor motors to switch off. The driver setting of the speed mode, applied before the
  // first line, is sent without its answer being read, so its refusal is no message;
  // the job's own closing M84 is the one command of the job it does not know.
  EXPECT_EQ(timed.Errors, (std::vector<std::string>{"line 226: Unknown command:\"M84\""})) << Json(timed).dump();
  const double estimate = timed.PrintTime;

  // Every move the tool head schedules from here on is streamed.
  e2e::Client moves(kMotionSocket);
  ASSERT_TRUE(moves.connected());
  const auto sub = moves.Call("motion_report/dump_trapq", zelto::value::Map{{"name", "toolhead"}, {"response_template", zelto::value::Map{}}});
  ASSERT_NE(sub.Find("result"), nullptr) << ReadFile("/tmp/mechanic.log");

  // The print, as the touchscreen starts it from the list.
  const Json start = {{"path", task.task_path}, {"printlist", uploads->id}, {"displayed_task_name", task.name}};
  ASSERT_EQ(Call(kPlayer, "PUT", "/start", start).first, 200) << ReadFile(kLog);
  ASSERT_TRUE(WaitFor([] { return PlayerStatus().value("is_playing", false); }, 30s)) << ReadFile(kLog);
  Json done;
  // The tool head's clocks while the print runs: how far its planned moves reach, and
  // where the board is now. The stream is read meanwhile, so the host never waits on a
  // full socket.
  struct Clocks {
    double planned, now;
  };
  std::vector<Clocks> clocks;
  const zelto::value::Map clock_query{
      {"objects", zelto::value::Map{{"toolhead", zelto::value::List{"print_time", "estimated_print_time"}}}}};
  ASSERT_TRUE(WaitFor([&] {
    while (auto push = moves.Read(0ms)) moves.pushes.push_back(*push);
    const auto reply = moves.Call("objects/query", clock_query);
    // A query without an answer in time is tried again; an answer must hold both
    // clocks.
    if (const auto* r = reply.Find("result"); r != nullptr) {
      const auto planned = e2e::Member(*r, {"status", "toolhead", "print_time"});
      const auto now = e2e::Member(*r, {"status", "toolhead", "estimated_print_time"});
      if (planned.IsNumber() && now.IsNumber()) clocks.push_back({planned.AsNumber(), now.AsNumber()});
    }
    done = PlayerStatus();
    return done.contains("is_playing") && !done["is_playing"].get<bool>();
  }, 300s)) << done.dump() << "\n" << ReadFile(kLog);
  EXPECT_EQ(done["last_exit_reason"], 0) << ReadFile(kLog);
  // The last batch of the stream follows the end of the print.
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    if (auto push = moves.Read(100ms)) moves.pushes.push_back(*push);
  }

  const std::vector<Move> all = StreamedMoves(moves.pushes);
  std::string trace;
  for (const Move& m : all) {
    trace += std::to_string(m.start) + " +" + std::to_string(m.duration) + " v" + std::to_string(m.start_velocity) + " a" +
             std::to_string(m.acceleration) + "\n";
  }
  // The park is the first move: its entries up to the one that ends at rest. The wait
  // behind it leaves a gap before the job's first entry, which starts at the job's
  // origin.
  std::size_t first = 0;
  while (first < all.size() && all[first].end_velocity() > 1e-6) ++first;
  ++first;
  ASSERT_LT(first, all.size()) << trace;
  ASSERT_GT(all[first].start - all[first - 1].end(), 0) << "no wait after the park:\n" << trace;
  // The job's last move ends at X5 Y60 Z10 from its origin, at rest; the end routine's
  // moves (the lift and the park) follow it.
  const std::array<double, 3> origin = all[first].from;
  const std::array<double, 3> last_point = {origin[0] + 5, origin[1] + 60, origin[2] + 10};
  std::size_t last = all.size();
  for (std::size_t i = first; i < all.size(); ++i) {
    const auto at = all[i].to();
    if (std::fabs(at[0] - last_point[0]) < 1e-3 && std::fabs(at[1] - last_point[1]) < 1e-3 &&
        std::fabs(at[2] - last_point[2]) < 1e-3 && all[i].end_velocity() < 1e-6) {
      last = i;
    }
  }
  ASSERT_LT(last, all.size()) << "the job's last move is not in the stream:\n" << trace;
  const double printed = all[last].end() - all[first].start;
  // The board ran dry when, inside the job, it caught up with the last planned move: the
  // server fell behind the print (a loaded machine), and the head then stood waiting for
  // moves. Such waits lie in the printed time and are no part of any estimate.
  ASSERT_FALSE(clocks.empty());
  const bool starved = std::any_of(clocks.begin(), clocks.end(), [&](const Clocks& c) {
    return c.now > all[first].start && c.now < all[last].end() && c.now > c.planned + 1e-3;
  });
  RecordProperty("estimate", std::to_string(estimate));
  RecordProperty("printed_time", std::to_string(printed));
  RecordProperty("starved", starved ? "true" : "false");
  std::printf("estimate %.6f s, printed %.6f s%s\n", estimate, printed, starved ? ", the board waited for moves" : "");
  EXPECT_GT(printed, 60.0) << trace;
  EXPECT_GE(printed, estimate * (1 - 0.001)) << trace;
  if (starved) {
    GTEST_SKIP() << "the board waited for moves from the server during the print; its time (" << printed
                 << " s) holds those waits, so it is not compared with the estimate (" << estimate << " s)";
  }
  EXPECT_NEAR(estimate, printed, 0.001 * printed) << "estimate " << estimate << " s, printed " << printed << " s\n"
                                                  << trace;
}

}  // namespace
