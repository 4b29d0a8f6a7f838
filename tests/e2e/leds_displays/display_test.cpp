// The status display end to end on the real zelto against the simulated board: a
// 20 x 4 character LCD on the board's parallel pins shows the layout's data group, read
// back from the simulated controller's display memory as a user would see it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[display]\nlcd_type: hd44780\nrs_pin: PA1\ne_pin: PA2\nd4_pin: PA3\nd5_pin: PA4\nd6_pin: PA5\nd7_pin: PA6\n"
         "display_group: status\n"
         "\n[display_data status message]\nposition: 0, 0\n"
         "text: {printer.display_status.message or 'idle'}\n"
         "\n[display_data status progress]\nposition: 1, 2\n"
         "text: ~degrees~{'%d' % (printer.display_status.progress * 100)}%\n"
         "\n[display_data status arrow]\nposition: 3, 18\ntext: ~right_arrow~\n";
}

class DisplayTest : public ZeltoBoardTest {
 protected:
  // The four rows the simulated controller shows.
  std::vector<std::string> Rows(int oid = 0) {
    const std::string reply = Board().Control("hd44780 " + std::to_string(oid));
    std::vector<std::string> rows;
    const auto at = reply.find("rows=");
    if (at == std::string::npos) return rows;
    std::string row;
    for (std::size_t i = at + 5; i + 1 < reply.size() && reply[i] != ' '; i += 2) {
      if (reply[i] == ',') {
        rows.push_back(row);
        row.clear();
        --i;
        continue;
      }
      row += static_cast<char>(std::strtol(reply.substr(i, 2).c_str(), nullptr, 16));
    }
    rows.push_back(row);
    return rows;
  }
  std::string Row(int r) {
    auto rows = Rows();
    return rows.size() == 4 ? rows[static_cast<std::size_t>(r)] : "";
  }
  std::string Cgram() {
    const std::string reply = Board().Control("hd44780 0");
    const auto at = reply.find("cgram=");
    return at == std::string::npos ? reply : reply.substr(at + 6);
  }
};

TEST_F(DisplayTest, TheScreenFollowsTheMessageAndProgress) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
  ASSERT_TRUE(WaitUntil([&] { return Row(0) == "idle" + std::string(16, ' '); })) << Row(0);
  ASSERT_TRUE(WaitUntil([&] { return Row(3) != std::string(20, ' '); })) << LogTail();
  // The degrees glyph sits in character 5; its bitmap went to the character memory.
  EXPECT_EQ(Row(1), "  \x05" "0%" + std::string(15, ' '));
  EXPECT_EQ(Row(3), std::string(18, ' ') + "\x7e ");
  EXPECT_EQ(Cgram().substr(5 * 16, 16), "0c12120c00000000") << Cgram();

  EXPECT_EQ(Script("M117 Printing part"), "");
  EXPECT_EQ(Script("M73 P42"), "");
  EXPECT_TRUE(WaitUntil([&] { return Row(0) == "Printing part       "; })) << Row(0);
  EXPECT_TRUE(WaitUntil([&] { return Row(1) == "  \x05" "42%" + std::string(14, ' '); })) << Row(1);
  // SET_DISPLAY_GROUP switches the primary display to the built-in 20 x 4 layout.
  EXPECT_EQ(Script("SET_DISPLAY_GROUP GROUP=_default_20x4"), "");
  EXPECT_TRUE(WaitUntil([&] { return Row(3) == "Printing part       "; })) << Row(3);
  EXPECT_EQ(Script("SET_DISPLAY_GROUP GROUP=nothing"), "Unknown display_data group 'nothing'");
}

}  // namespace
}  // namespace e2e
