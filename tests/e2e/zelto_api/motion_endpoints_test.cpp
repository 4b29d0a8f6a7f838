// The API endpoints that move or read the tool head and steppers, called over the
// socket of the real zelto while a print moves on the simulated board: each one must
// answer, and status queries must keep answering around it. A handler that worked on
// the move queue from the socket's reader thread raced the reactor's own flushing of
// the same steppers and hung the host.
//
// The physical model is that of the bed levelling tests: at power-up X and Y stand
// 10 mm and Z 5 mm from their endstops, the probe's tip sits at the nozzle plus its
// offsets, and a gantry on three Z motors carries it over a tilted bed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

constexpr double kXYStep = 0.0125;  // 40 mm per turn, 3200 steps
constexpr double kZStep = 0.0025;   // 8 mm per turn

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
         "position_endstop: 0\nposition_max: 200\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
         "position_endstop: 0\nposition_max: 200\nhoming_speed: 50\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
         "position_endstop: 0\nposition_max: 50\nposition_min: -2\nhoming_speed: 10\n"
         "\n[stepper_z1]\nstep_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 8\n"
         "\n[stepper_z2]\nstep_pin: PA8\ndir_pin: PA9\nmicrosteps: 16\nrotation_distance: 8\n"
         "\n[probe]\npin: PB3\nx_offset: 5\ny_offset: -3\nz_offset: 1\nspeed: 10\nlift_speed: 25\n"
         "\n[z_tilt]\nz_positions:\n  0, 0\n  200, 0\n  100, 200\npoints:\n  20, 20\n  180, 20\n  100, 180\n"
         "speed: 300\nhorizontal_move_z: 3\n"
         "\n[bed_mesh]\nmesh_min: 10, 10\nmesh_max: 180, 180\nprobe_count: 3\nspeed: 300\nhorizontal_move_z: 2\n"
         "\n[pause_resume]\n";
}

// A print fed line by line through the direct G-code endpoint on a connection of its
// own, as the printer program plays a job: the head sweeps across the bed until it is
// stopped.
class Print {
 public:
  explicit Print(const std::string& socket) : thread_([this, socket] { Run(socket); }) {}
  ~Print() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Moves() const { return moves_.load(); }
  const std::string& Failure() const { return failure_; }  // after Stop

 private:
  void Run(const std::string& socket) {
    Client c(socket);
    if (!c.connected()) {
      failure_ = "no connection";
      return;
    }
    for (int i = 0; !stop_; ++i) {
      const Value reply = c.Call("gcode/G1", Map{{"X", i % 2 == 0 ? 180 : 20}, {"Y", 40 + (i % 7) * 20}, {"F", 6000}},
                                 60s);
      if (reply.Find("result") == nullptr) {
        failure_ = "move " + std::to_string(i) + " not accepted: " + ErrorMessage(reply);
        return;
      }
      ++moves_;
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> moves_{0};
  std::string failure_;
  std::thread thread_;
};

class MotionEndpointsTest : public ZeltoBoardTest {
 protected:
  void SetUp() override {
    ZeltoBoardTest::SetUp();
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
    std::map<std::string, int> oids;
    for (const char* pin : {"PA0", "PA2", "PA4", "PA6", "PA8"}) {
      oids[pin] = board->StepperOid(pin);
      ASSERT_GE(oids[pin], 0) << pin;
    }
    auto control = [&](const char* format, auto... args) {
      char line[256];
      std::snprintf(line, sizeof line, format, args...);
      return board->Control(line);
    };
    ASSERT_EQ(control("endstop PB0 stepper %d <= -800", oids["PA0"]), "ok");
    ASSERT_EQ(control("endstop PB1 stepper %d <= -800", oids["PA2"]), "ok");
    ASSERT_EQ(control("endstop PB2 stepper %d <= -2000", oids["PA4"]), "ok");
    ASSERT_EQ(control("probe PB3 x 15 %d:%g y 7 %d:%g z 4 %d:%g", oids["PA0"], kXYStep, oids["PA2"], kXYStep,
                      oids["PA4"], kZStep),
              "ok");
    ASSERT_EQ(control("gantry PB3 0:0:%d:%g 200:0:%d:%g 100:200:%d:%g", oids["PA4"], kZStep, oids["PA6"], kZStep,
                      oids["PA8"], kZStep),
              "ok");
    ASSERT_EQ(board->Control("bed PB3 tilt 0.3 0.004 -0.0025"), "ok");
    ASSERT_EQ(Script("G28\nG90\nG1 Z5 F600"), "");
  }

  // A reply (a result or an error) to `method` within `timeout`, then a status query
  // answered within a few seconds; the reply.
  Value CallWhileQueryAnswers(const std::string& method, const Value& params, std::chrono::milliseconds timeout) {
    const Value reply = Api(method, params, timeout);
    EXPECT_TRUE(reply.Find("result") != nullptr || reply.Find("error") != nullptr)
        << method << " did not answer\n" << LogTail();
    EXPECT_FALSE(Status("toolhead").IsNull()) << "objects/query stopped answering after " << method << "\n"
                                              << LogTail();
    return reply;
  }
};

TEST_F(MotionEndpointsTest, EachMotionEndpointAnswersWhileAPrintMoves) {
  Print print(Path("api.sock"));
  ASSERT_TRUE(WaitUntil([&] { return print.Moves() >= 3; }, 30s)) << LogTail();

  struct Case {
    const char* method;
    Value params;
    std::chrono::milliseconds timeout;
    const char* error = "";  // the error reply expected, "" for success
  };
  const List server_points{List{20, 20, 0.10}, List{20, 180, 0.12}, List{180, 180, 0.14}, List{180, 20, 0.11}};
  const Case cases[] = {
      {"ztilt/finalizer", Map{{"positions", server_points}}, 60s},
      {"ztilt/finalizer", Map{{"positions", server_points}, {"offset", List{5, -3, 1}}}, 60s},
      {"ztilt/execute", Map{{"params", Map{{"SAMPLES", 1}}}}, 120s},
      {"bed_mesh/dump_mesh", Map{}, 60s},
      {"bed_mesh/dump_mesh", Map{{"mesh_args", Map{{"PROBE_COUNT", 5}}}}, 60s},
      {"query_endstops/status", Map{}, 60s},
      {"gcode/script", Map{{"script", "M400\nM114"}}, 60s},
      {"gcode/M114", Map{}, 60s},
      {"pause_resume/pause", Map{}, 60s},
      {"pause_resume/resume", Map{}, 60s},
      // Answered before any move: cartesian kinematics do not probe this way.
      {"homing/probe_xy", Map{{"Z", -1}, {"speed", 5}}, 60s, "Kinematics does not support probing"},
  };
  for (const Case& c : cases) {
    const int before = print.Moves();
    const Value reply = CallWhileQueryAnswers(c.method, c.params, c.timeout);
    const Value* result = reply.Find("result");
    if (*c.error != '\0') {
      EXPECT_EQ(ErrorMessage(reply), c.error) << c.method;
    } else {
      EXPECT_TRUE(result != nullptr && (!result->IsMap() || result->Find("error") == nullptr))
          << c.method << ": " << zelto::webhooks::EncodeJson(reply).value_or("?");
    }
    // The print goes on after each call.
    EXPECT_TRUE(WaitUntil([&] { return print.Moves() > before; }, 60s)) << c.method << "\n" << LogTail();
  }
  // With no calibration running the cancel says so, and the print goes on.
  const int before = print.Moves();
  const Value cancel = CallWhileQueryAnswers("bed_mesh/cancel_calibration", Map{}, 60s);
  const Value* cancelled = cancel.Find("result") != nullptr ? cancel.Find("result")->Find("cancelled") : nullptr;
  EXPECT_TRUE(cancelled != nullptr && !cancelled->AsBool()) << zelto::webhooks::EncodeJson(cancel).value_or("?");
  EXPECT_TRUE(WaitUntil([&] { return print.Moves() > before; }, 60s)) << LogTail();
  print.Stop();
  EXPECT_EQ(print.Failure(), "");
  EXPECT_EQ(State(), "ready") << StateMessage();
}

}  // namespace
}  // namespace e2e
