// The expander's lines on the real zelto against the simulated board's SX1509: a
// shutdown that the host starts sets every line to its shutdown value before the
// board stops, since the board itself knows nothing of the expander.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 1\nmax_accel: 1\n"
         "\n[sx1509 expander]\ni2c_address: 62\ni2c_bus: i2c0\n"
         "\n[output_pin light]\npin: sx1509_expander:PIN_3\nvalue: 1\nshutdown_value: 0\n"
         "\n[output_pin pump]\npin: sx1509_expander:PIN_5\nvalue: 1\nshutdown_value: 1\n"
         "\n[output_pin led]\npin: sx1509_expander:PIN_0\npwm: True\nhardware_pwm: True\nvalue: 1\n"
         "shutdown_value: 0\n";
}

class SX1509BoardTest : public ZeltoBoardTest {
 protected:
  // The expander's register writes, in the order the chip took them.
  std::string Writes() { return Board().Control("i2c writes 62"); }
  static bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }
};

TEST_F(SX1509BoardTest, M112SetsTheLinesToTheirShutdownValues) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_EQ(board->Control("i2c add 62 sx1509"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  // At connect: lines 3 and 5 high, line 0's LED driver at full intensity.
  std::string writes;
  ASSERT_TRUE(WaitUntil([&] { return (writes = Writes()).find(" 65") != std::string::npos; })) << writes;
  EXPECT_NE(writes.find(" 100028 "), std::string::npos) << writes;
  EXPECT_NE(writes.find(" 2a00"), std::string::npos) << writes;

  ASSERT_TRUE(Type("M112"));
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; })) << LogTail();
  // Line 3 off, line 5 kept on, line 0's intensity off; all taken before the stop.
  EXPECT_TRUE(WaitUntil([&] { return EndsWith(writes = Writes(), " 100020 2aff"); })) << writes << "\n" << LogTail();
}

// Another board that stops on its own shuts the printer down too: the expander on the
// board still running gets its shutdown values before that board's emergency stop.
// (The expander's own board stopping on its own refuses every write: nothing the host
// can send would reach the expander then.)
TEST_F(SX1509BoardTest, AnotherBoardsShutdownSetsTheLinesToo) {
  SimBoard* board = StartBoard();
  SimBoard* aux = StartBoard("aux");
  ASSERT_TRUE(board && aux);
  ASSERT_EQ(board->Control("i2c add 62 sx1509"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address()) + "\n[mcu aux]\nserial: " + aux->Address() + "\n"));
  std::string writes;
  ASSERT_TRUE(WaitUntil([&] { return (writes = Writes()).find(" 65") != std::string::npos; })) << writes;

  ASSERT_EQ(aux->Control("shutdown"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return State() == "shutdown"; })) << LogTail();
  EXPECT_TRUE(WaitUntil([&] { return EndsWith(writes = Writes(), " 100020 2aff"); })) << writes << "\n" << LogTail();
}

}  // namespace
}  // namespace e2e
