// G-code sent over the socket of the real zelto while the simulated board shuts down:
// a script that waits for its motion, and a batch of moves that waits for room in the
// queue, are answered with the shutdown's reason, never with success. A printer that
// stopped mid-print must not read as one that ran the G-code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 5\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB0\n"
         "position_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB1\n"
         "position_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\nendstop_pin: PB2\n"
         "position_endstop: 0\nposition_max: 50\n";
}

class ShutdownAnswerTest : public ZeltoBoardTest {
 protected:
  void SetUp() override {
    ZeltoBoardTest::SetUp();
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
    x_oid_ = board->StepperOid("PA0");
    ASSERT_GE(x_oid_, 0);
    // X meets its endstop 10 mm from where it stands at power-up.
    ASSERT_EQ(board->Control("endstop PB0 stepper " + std::to_string(x_oid_) + " <= -800"), "ok");
    ASSERT_EQ(Script("G28 X"), "");
  }

  // The board's X position in steps (0 where X homed).
  long long BoardX() {
    const std::string reply = Board().Control("query stepper " + std::to_string(x_oid_));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }

  // Calls `method` on a connection of its own and shuts the board down once X has
  // started to move; the reply.
  Value CallThroughAShutdown(const std::string& method, const Value& params) {
    Value reply;
    std::thread call([&] {
      Client c(Path("api.sock"));
      if (c.connected()) reply = c.Call(method, params, 60s);
    });
    const long long home = BoardX();
    const bool moving = WaitUntil([&] { return BoardX() > home + 400; }, 20s);
    EXPECT_TRUE(moving) << LogTail();
    EXPECT_EQ(Board().Control("shutdown"), "ok");
    call.join();
    EXPECT_EQ(State(), "shutdown");
    return reply;
  }

  int x_oid_ = -1;
};

TEST_F(ShutdownAnswerTest, AScriptWaitingForItsMotionIsAnsweredWithTheShutdown) {
  // 150 mm at 20 mm/s: M400 waits for 7.5 s.
  const Value reply = CallThroughAShutdown("gcode/script", Map{{"script", "G1 X150 F1200\nM400"}});
  ASSERT_TRUE(reply.Find("result") == nullptr) << "answered as run";
  EXPECT_EQ(ErrorMessage(reply).rfind("MCU 'mcu' shutdown: Simulated shutdown", 0), 0u) << ErrorMessage(reply);
}

TEST_F(ShutdownAnswerTest, ABatchWaitingForRoomInTheQueueIsAnsweredWithTheShutdown) {
  // Forty moves of 7.5 s each: the batch waits while the queue runs a second ahead.
  List commands;
  for (int i = 0; i < 40; ++i) {
    commands.push_back(Map{{"command", "G1"}, {"params", Map{{"X", i % 2 == 0 ? 150 : 0}, {"F", 1200}}}});
  }
  const Value reply = CallThroughAShutdown("gcode/batch", Map{{"commands", Value(std::move(commands))}});
  ASSERT_TRUE(reply.Find("result") == nullptr) << "answered as run";
  EXPECT_EQ(ErrorMessage(reply).rfind("MCU 'mcu' shutdown: Simulated shutdown", 0), 0u) << ErrorMessage(reply);
}

}  // namespace
}  // namespace e2e
