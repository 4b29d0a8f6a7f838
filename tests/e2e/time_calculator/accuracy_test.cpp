// The calculator's estimate of a job against the time the same job takes on the real
// zelto driving the simulated board in real time.
//
// The real print time is measured on the tool head's own queue, through the API: the
// motion report streams every scheduled tool-head move (start time and duration on the
// print-time axis), and the job's print time is the end of its last move minus the
// start of its first. The job begins and ends with XY moves, so no extruder-only move
// lies outside that span; dwells and retractions inside it are counted. The estimate
// is the calculator's finished print time of the same lines on a fresh cycle, whose
// clock starts at 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/support/sample_printer.h"
#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"
#include "tests/e2e/time_calculator/support.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::ErrorMessage;
using e2e::Member;
using e2e::Result;
using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

using e2e::ReplaceLine;

std::string Config(const std::string& serial) {
  // Cold extrusion is allowed so the real run needs no heating time.
  return ReplaceLine(ReplaceLine(e2e::ReadFile(SAMPLE_CONFIG), "serial: ", "serial: " + serial), "min_extrude_temp: ",
                     "min_extrude_temp: 0");
}

class AccuracyTest : public e2e::ZeltoHostTest {
 protected:
  AccuracyTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  std::unique_ptr<Client> ConnectWhenReady() { return e2e::ConnectWhen(Path("api.sock"), "ready"); }
  void StopZelto() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::filesystem::remove(Path("api.sock"));
  }
  int Oid(const std::string& step_pin) {
    const int oid = board_->StepperOid(step_pin);
    if (oid < 0) ADD_FAILURE() << "no stepper on " << step_pin;
    return oid;
  }

  // The job on the real host: homed first, then timed on the tool head's queue.
  double RealPrintTime(const std::string& job) {
    std::string error;
    board_ = e2e::StartSamplePrinterBoard(SIM_MCU_PROGRAM, Path("board.sock"), error);
    if (!board_) {
      ADD_FAILURE() << error;
      return -1;
    }
    Write("printer.cfg", Config(board_->Address()));
    StartZelto();
    auto c = ConnectWhenReady();
    if (!c) {
      ADD_FAILURE() << ReadText("zelto.log");
      return -1;
    }
    EXPECT_EQ(board_->Control("endstop PB0 stepper " + std::to_string(Oid("PA0")) + " <= -800"), "ok");
    EXPECT_EQ(board_->Control("endstop PB1 stepper " + std::to_string(Oid("PA2")) + " >= 800"), "ok");
    EXPECT_EQ(board_->Control("endstop PB2 stepper " + std::to_string(Oid("PA4")) + " <= -1600"), "ok");
    const Value homed = c->Call("gcode/script", Map{{"script", "G28\nM400"}}, 60s);
    if (homed.Find("result") == nullptr) {
      ADD_FAILURE() << "homing failed: " << ErrorMessage(homed) << "\n" << ReadText("zelto.log");
      return -1;
    }

    // Moves streamed from here on are the job's.
    Client moves(Path("api.sock"));
    const Value sub = moves.Call("motion_report/dump_trapq", Map{{"name", "toolhead"}, {"response_template", Map{}}});
    EXPECT_EQ(ErrorMessage(sub), "");
    const Value th = Result(c->Call("objects/query", Map{{"objects", Map{{"toolhead", nullptr}}}}));
    const Value homed_end = Member(th, {"status", "toolhead", "print_time"});
    if (!homed_end.IsNumber()) {
      ADD_FAILURE() << "no tool-head print time";
      return -1;
    }

    const Value ran = c->Call("gcode/script", Map{{"script", job + "M400"}}, 120s);
    if (ran.Find("result") == nullptr) {
      ADD_FAILURE() << "the job failed: " << ErrorMessage(ran) << "\n" << ReadText("zelto.log");
      return -1;
    }
    double first = std::numeric_limits<double>::infinity(), last = 0;
    // The stream sends what the queue has taken since its last batch; after M400 one
    // more batch holds the last moves.
    for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
      if (auto push = moves.Read(100ms)) moves.pushes.push_back(*push);
    }
    for (const Value& push : moves.pushes) {
      const Value* data = push.Find("params") ? push.Find("params")->Find("data") : nullptr;
      if (data == nullptr || !data->IsList()) continue;
      for (const Value& m : data->AsList()) {
        if (!m.IsList() || m.AsList().size() < 2 || !m.AsList()[0].IsNumber() || !m.AsList()[1].IsNumber()) {
          ADD_FAILURE() << "a move without its start and duration: " << e2e::Show(m);
          continue;
        }
        const double start = m.AsList()[0].AsNumber(), duration = m.AsList()[1].AsNumber();
        if (start < homed_end.AsNumber() || duration <= 0) continue;
        first = std::min(first, start);
        last = std::max(last, start + duration);
      }
    }
    StopZelto();
    return last - first;
  }

  double Estimate(const std::string& job) {
    extra_args_ = {"--time-calculator"};
    StartZelto();
    auto c = ConnectWhenReady();
    if (!c) {
      ADD_FAILURE() << ReadText("zelto.log");
      return -1;
    }
    const Value r =
        c->Call("time_calculator/execute", Map{{"script", job}, {"initial_state", Map{{"homed_axes", "xyz"}}}}, 60s);
    EXPECT_EQ(ErrorMessage(r), "");
    const Value done = Result(c->Call("time_calculator/finish", Map{{"include_status", false}}, 60s));
    const Value errors = Member(done, {"errors"});
    const Value print_time = Member(done, {"print_time"});
    if (errors != Value(List{}) || !print_time.IsNumber()) {
      ADD_FAILURE() << "no estimate: " << e2e::Show(done) << "\n" << ReadText("zelto.log");
      return -1;
    }
    return print_time.AsNumber();
  }

  std::unique_ptr<e2e::SimBoard> board_;
};

TEST_F(AccuracyTest, EstimateMatchesTheRealRunWithinATenthOfAPercent) {
  // Twelve layers of short moves with layer changes, retractions and a dwell: about
  // 15 s of motion.
  const std::string job = e2e::SyntheticJob({.layers = 12, .moves_per_layer = 40, .segment = 3.0});
  const double real = RealPrintTime(job);
  ASSERT_GT(real, 5.0);
  const double estimate = Estimate(job);
  RecordProperty("real_print_time", std::to_string(real));
  RecordProperty("estimate", std::to_string(estimate));
  EXPECT_NEAR(estimate, real, 0.001 * real) << "real " << real << " s, estimate " << estimate << " s";
}

}  // namespace
