// A graphic display on the board's I2C bus, on the real zelto against the simulated
// board: the display's writes are never waited for, so a display that stops answering
// shows in its status (and once in the log) for as long as the bus refuses the writes.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 1\nmax_accel: 1\n"
         "\n[display]\nlcd_type: ssd1306\ni2c_bus: i2c0\ndisplay_group: status\n"
         "\n[display_data status message]\nposition: 0, 0\ntext: {printer.display_status.message or 'idle'}\n";
}

class DisplayBoardTest : public ZeltoBoardTest {
 protected:
  // The display's status "bus_error": its text, "None" when null, "" when missing.
  std::string BusError() {
    const zelto::value::Value status = Status("display");
    const zelto::value::Value* v = status.Find("bus_error");
    if (v == nullptr) return "";
    return v->IsNull() ? "None" : v->IsText() ? v->AsText() : "?";
  }
  int Count(const std::string& text) const {
    const std::string log = ReadText("zelto.log");
    int n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The display's writes that the controller took.
  std::size_t Writes() { return Board().Control("i2c writes 60").size(); }
};

TEST_F(DisplayBoardTest, ADisplayThatStopsAnsweringShowsInItsStatusUntilItAnswersAgain) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_EQ(board->Control("i2c add 60 recorder"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  std::size_t writes = 0;
  ASSERT_TRUE(WaitUntil([&] { return (writes = Writes()) > 100; })) << LogTail();
  EXPECT_EQ(BusError(), "None");

  // The controller refuses: every redraw's writes are refused, the first refusal is
  // logged, and the status keeps the bus's answer.
  ASSERT_EQ(board->Control("i2c fail 60 1000000"), "ok");
  EXPECT_EQ(Script("M117 first"), "");
  EXPECT_TRUE(WaitUntil([&] { return BusError() == "NACK"; })) << BusError() << "\n" << LogTail();
  EXPECT_EQ(Script("M117 second"), "");
  EXPECT_EQ(Script("M117 third"), "");
  EXPECT_TRUE(LogShows("I2C request to addr 60 reports error NACK"));
  EXPECT_EQ(BusError(), "NACK");
  EXPECT_EQ(State(), "ready") << "a display's refusals do not stop the printer";

  // It answers again: the next redraw goes through and the status clears.
  ASSERT_EQ(board->Control("i2c fail 60 0"), "ok");
  EXPECT_EQ(Script("M117 back"), "");
  EXPECT_TRUE(WaitUntil([&] { return BusError() == "None"; })) << BusError() << "\n" << LogTail();
  EXPECT_GT(Writes(), writes);
  EXPECT_EQ(Count("I2C request to addr 60 reports error NACK"), 1) << LogTail();
  EXPECT_TRUE(LogShows("takes writes again"));
}

}  // namespace
}  // namespace e2e
