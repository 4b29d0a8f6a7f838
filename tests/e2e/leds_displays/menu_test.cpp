// The display's menu end to end on the real zelto against the simulated board: a rotary
// encoder and a click button on the board's scanned pins walk the built-in menu on a
// 20 x 4 character LCD (read back from the simulated controller), pick a file of the
// virtual SD card and start printing it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

constexpr double kBoardFreq = 16000000.0;  // the simulated board's default clock

class MenuTest : public ZeltoBoardTest {
 protected:
  std::string Config(const std::string& serial) {
    std::filesystem::create_directories(Path("gcodes"));
    Write("gcodes/cube.gcode", "M117 cube printed\n");
    return "[mcu]\nserial: " + serial +
           "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
           "\n[virtual_sdcard]\npath: " + Path("gcodes") + "\n\n[idle_timeout]\n"
           "\n[display]\nlcd_type: hd44780\nrs_pin: PA1\ne_pin: PA2\nd4_pin: PA3\nd5_pin: PA4\nd6_pin: PA5\nd7_pin: PA6\n"
           "encoder_pins: ^PB1, ^PB2\nclick_pin: ^!PB3\nencoder_fast_rate: 0.001\n"
           "\n[gcode_button door]\npin: ^!PB6\npress_gcode:\n";
  }
  // The screen's row, from the simulated controller's display memory.
  std::string Row(int r) {
    const std::string reply = Board().Control("hd44780 0");
    auto at = reply.find("rows=");
    if (at == std::string::npos) return reply;
    at += 5;
    for (int i = 0; i < r; ++i) at = reply.find(',', at) + 1;
    std::string row;
    for (std::size_t i = at; i + 1 < reply.size() && reply[i] != ',' && reply[i] != ' '; i += 2) {
      row += static_cast<char>(std::strtol(reply.substr(i, 2).c_str(), nullptr, 16));
    }
    return row;
  }
  bool WaitRow(int r, const std::string& want) {
    const std::string padded = want + std::string(want.size() < 20 ? 20 - want.size() : 0, ' ');
    return WaitUntil([&] { return Row(r) == padded; });
  }
  std::uint64_t BoardClock() {
    const std::string reply = Board().Control("query clock");
    return std::strtoull(reply.c_str() + reply.find(' ') + 1, nullptr, 10);
  }
  // Sets a pin and waits until the board has scanned it a few times (the buttons are
  // scanned every 2 ms of board time), so no level is missed.
  void Pin(const std::string& pin, bool press) {
    ASSERT_EQ(Board().Control("button " + pin + (press ? " press" : " release")), "ok");
    const std::uint64_t until = BoardClock() + static_cast<std::uint64_t>(0.012 * kBoardFreq);
    ASSERT_TRUE(WaitUntil([&] { return BoardClock() >= until; }));
  }
  // One detent of the encoder: counter-clockwise moves the selection down.
  void Turn(bool down) {
    const std::string first = down ? "PB1" : "PB2", second = down ? "PB2" : "PB1";
    Pin(first, true);
    Pin(second, true);
    Pin(first, false);
    Pin(second, false);
  }
  static std::string Field(const zelto::value::Value& map, const char* key) {
    const auto* v = map.Find(key);
    return v && v->IsText() ? v->AsText() : "";
  }
  void Click() {
    Pin("PB3", true);
    Pin("PB3", false);
  }
  // Waits `seconds` of board time.
  void WaitBoard(double seconds) {
    const std::uint64_t until = BoardClock() + static_cast<std::uint64_t>(seconds * kBoardFreq);
    ASSERT_TRUE(WaitUntil([&] { return BoardClock() >= until; }));
  }
};

TEST_F(MenuTest, EncoderAndClickPrintAFileFromTheCard) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  ASSERT_TRUE(WaitUntil([&] { return Row(3).find("Ready") == 0; })) << Row(3);

  // The board scans its buttons from a clock slot some time after the start: a press of
  // the door button that the host has seen shows the scan runs, so no key is missed.
  Pin("PB6", true);
  ASSERT_TRUE(WaitUntil([&] { return Field(Status("gcode_button door"), "state") == "PRESSED"; }));
  Click();  // opens the menu at the root
  ASSERT_TRUE(WaitRow(0, ">..")) << Row(0);
  EXPECT_TRUE(WaitRow(1, " OctoPrint         >")) << Row(1);
  EXPECT_TRUE(WaitRow(2, " SD Card           >")) << Row(2);
  Turn(true);
  ASSERT_TRUE(WaitRow(1, ">OctoPrint         >")) << Row(1);
  Turn(true);
  ASSERT_TRUE(WaitRow(2, ">SD Card           >")) << Row(2);
  Turn(false);
  ASSERT_TRUE(WaitRow(1, ">OctoPrint         >")) << Row(1);
  Turn(true);
  ASSERT_TRUE(WaitRow(2, ">SD Card           >")) << Row(2);

  Click();  // the card's list: "..", then its file (no file loaded: no "Start printing")
  ASSERT_TRUE(WaitRow(1, " cube.gcode")) << Row(1);
  Turn(true);
  ASSERT_TRUE(WaitRow(1, ">cube.gcode")) << Row(1);
  Click();  // selects the file
  ASSERT_TRUE(WaitUntil([&] {
    const auto st = Status("virtual_sdcard");
    const auto* path = st.Find("file_path");
    return path && path->IsText() && path->AsText() == Path("gcodes") + "/cube.gcode";
  }));

  // Back to the root and into the card again: the loaded file offers "Start printing".
  Turn(false);
  ASSERT_TRUE(WaitRow(0, ">..")) << Row(0);
  Click();
  ASSERT_TRUE(WaitRow(2, ">SD Card           >")) << Row(2);
  Click();
  ASSERT_TRUE(WaitRow(1, " Start printing")) << Row(1);
  Turn(true);
  ASSERT_TRUE(WaitRow(1, ">Start printing")) << Row(1);
  Click();
  EXPECT_TRUE(WaitUntil([&] { return Field(Status("display_status"), "message") == "cube printed"; }))
      << LogTail();
  EXPECT_TRUE(WaitUntil([&] { return Field(Status("print_stats"), "state") == "complete"; }))
      << Field(Status("print_stats"), "state");

  // The built-in lists render on this printer: walk Control from top to bottom.
  Turn(false);
  ASSERT_TRUE(WaitRow(0, ">..")) << Row(0);
  Click();
  ASSERT_TRUE(WaitRow(2, ">SD Card           >")) << Row(2);
  Turn(true);
  ASSERT_TRUE(WaitRow(3, ">Control           >")) << Row(3);
  Click();
  ASSERT_TRUE(WaitRow(1, " Home All")) << Row(1);
  for (int i = 0; i < 12; ++i) Turn(true);
  ASSERT_TRUE(WaitRow(3, ">Move 0.1mm        >")) << Row(3);
  const std::string log = ReadText("zelto.log");
  EXPECT_EQ(log.find("Error rendering menu name"), std::string::npos) << LogTail();
  EXPECT_EQ(log.find("Error evaluating menu enable"), std::string::npos) << LogTail();
}

// Tune > Speed turned during a print whose lines hold the G-code lock for seconds: each
// turn queues its M220 while the one before still waits for the lock, and every one runs
// as it was queued.
TEST_F(MenuTest, SpeedTurnsDuringAPrintRunAsQueued) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  std::string job;
  for (int i = 0; i < 30; ++i) job += "G4 P1500\n";
  std::string config = Config(board->Address());
  Write("gcodes/dwell.gcode", job);
  ASSERT_NO_FATAL_FAILURE(StartHost(config));
  ASSERT_TRUE(WaitUntil([&] { return Row(3).find("Ready") == 0; })) << Row(3);
  Pin("PB6", true);
  ASSERT_TRUE(WaitUntil([&] { return Field(Status("gcode_button door"), "state") == "PRESSED"; }));

  ASSERT_EQ(Script("SDCARD_PRINT_FILE FILENAME=dwell.gcode"), "");
  ASSERT_TRUE(WaitUntil([&] { return Field(Status("idle_timeout"), "state") == "Printing"; }))
      << Field(Status("idle_timeout"), "state");
  Click();  // the root, Tune first while printing
  ASSERT_TRUE(WaitRow(1, " Tune              >")) << Row(1);
  Turn(true);
  Click();
  ASSERT_TRUE(WaitRow(1, " Speed: 100%")) << Row(1);
  Turn(true);
  Click();  // edits the speed; each change runs M220 a quarter second after it
  ASSERT_TRUE(WaitRow(1, "*Speed: 100%")) << Row(1);
  for (int i = 0; i < 6; ++i) {
    Turn(true);
    ASSERT_NO_FATAL_FAILURE(WaitBoard(0.6));
  }
  ASSERT_TRUE(WaitRow(1, "*Speed: 106%")) << Row(1);
  EXPECT_TRUE(WaitUntil([&] { return std::abs(StatusNumber("gcode_move", "speed_factor") - 1.06) < 1e-9; },
                        std::chrono::seconds(20)))
      << StatusNumber("gcode_move", "speed_factor") << "\n" << LogTail();
  EXPECT_EQ(State(), "ready") << StateMessage();
  const std::string log = ReadText("zelto.log");
  EXPECT_EQ(log.find("Unknown command"), std::string::npos) << LogTail();
  EXPECT_EQ(log.find("Script running error"), std::string::npos) << LogTail();
}

}  // namespace
}  // namespace e2e
