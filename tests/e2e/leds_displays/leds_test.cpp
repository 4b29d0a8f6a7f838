// LEDs end to end on the real zelto against the simulated board: SET_LED on a NeoPixel
// chain reaches the board as the chain data it clocks out, decoded here byte by byte in
// the chain's colour order, and the LED status follows.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[neopixel strip]\npin: PB0\nchain_count: 3\ncolor_order: GRB, RGB, GRBW\ninitial_BLUE: 1\n"
         "\n[display_template pulse]\nparam_level: 0.5\ntext: {param_level}, 0, {1 - param_level}\n";
}

class LedsTest : public ZeltoBoardTest {
 protected:
  // The last frame the board sent for the chain with this oid, as hex.
  std::string Frame(int oid) {
    const std::string reply = Board().Control("neopixel " + std::to_string(oid));
    const auto at = reply.find("data=");
    return at == std::string::npos ? reply : reply.substr(at + 5);
  }
  int Frames(int oid) {
    const std::string reply = Board().Control("neopixel " + std::to_string(oid));
    const auto at = reply.find("frames=");
    return at == std::string::npos ? -1 : std::atoi(reply.c_str() + at + 7);
  }
};

TEST_F(LedsTest, SetLedSendsTheFrameInTheChainsColourOrder) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  // The chain is the only object on the board.
  const int oid = 0;
  // At connection the whole chain goes out with its initial colour: blue everywhere.
  //           G R B    R G B    G R B W
  ASSERT_TRUE(WaitUntil([&] { return Frame(oid) == "0000ff" "0000ff" "0000ff00"; })) << Frame(oid);
  EXPECT_EQ(Script("SET_LED LED=strip RED=1 GREEN=0.5 INDEX=2 SYNC=0"), "");
  EXPECT_TRUE(WaitUntil([&] { return Frame(oid) == "0000ff" "ff8000" "0000ff00"; })) << Frame(oid);
  EXPECT_EQ(Script("SET_LED LED=strip WHITE=1 INDEX=3"), "");
  EXPECT_TRUE(WaitUntil([&] { return Frame(oid) == "0000ff" "ff8000" "000000ff"; })) << Frame(oid);
  // The same colour again sends nothing.
  const int frames = Frames(oid);
  EXPECT_EQ(Script("SET_LED LED=strip WHITE=1 INDEX=3 SYNC=0"), "");
  EXPECT_EQ(Script("G4 P100"), "");
  EXPECT_EQ(Frames(oid), frames);
  EXPECT_EQ(Member(Status("neopixel strip"), {"color_data", 1, 1}).AsNumber(), 0.5);
  EXPECT_EQ(Script("SET_LED LED=strip RED=1 INDEX=4"), "Error on 'SET_LED LED=strip RED=1 INDEX=4': INDEX must have maximum of 3");

  // A template drives the first LED: its text "R, G, B" is rendered and sent.
  EXPECT_EQ(Script("SET_LED_TEMPLATE LED=strip INDEX=1 TEMPLATE=pulse PARAM_LEVEL=0.25"), "");
  //                                 G R B
  EXPECT_TRUE(WaitUntil([&] { return Frame(oid).substr(0, 6) == "0040bf"; })) << Frame(oid);
  EXPECT_EQ(Script("SET_LED_TEMPLATE LED=strip TEMPLATE=missing"), "Unknown display_template 'missing'");
}

}  // namespace
}  // namespace e2e
