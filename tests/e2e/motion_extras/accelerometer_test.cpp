// Accelerometers on the simulated boards over the real serial links: the LIS2DW section
// the configuration generator writes for a CAN tool head (software SPI on the head's own
// board, axes_map y, z, -x) and a LIS3DH on the main board's hardware I2C bus. The
// boards' "accel X Y Z" control lines set what the chips measure; the commands and the
// API stream must report exactly that, mapped and scaled.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fileutil.h"
#include "tests/e2e/support/zelto_board.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;

std::string Config(const std::string& main_serial, const std::string& head_serial) {
  return "[mcu]\nserial: " + main_serial + "\n\n[mcu toolhead_ab]\nserial: " + head_serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nrotation_distance: 40\nmicrosteps: 16\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nrotation_distance: 40\nmicrosteps: 16\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nrotation_distance: 8\nmicrosteps: 16\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[lis2dw]\ncs_pin: toolhead_ab:PB12\nspi_software_sclk_pin: toolhead_ab:PB13\n"
         "spi_software_mosi_pin: toolhead_ab:PB15\nspi_software_miso_pin: toolhead_ab:PB14\naxes_map: y, z, -x\n"
         "\n[lis3dh bed]\ni2c_bus: i2c1\n";
}

class AccelerometerTest : public e2e::ZeltoBoardTest {};

bool Recorded(const std::vector<std::string>& record, const std::string& prefix) {
  for (const auto& line : record) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST_F(AccelerometerTest, QueryMeasureAndStreamOverTheLinks) {
  e2e::SimBoard* main_board = StartBoard("main");
  e2e::SimBoard* head_board = StartBoard("head");
  ASSERT_TRUE(main_board && head_board);
  ASSERT_EQ(main_board->Control("accel -50 25 1000"), "ok");
  ASSERT_EQ(head_board->Control("accel 100 200 300"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(main_board->Address(), head_board->Address())));
  const std::string measure_name = "e2e_" + std::to_string(::getpid());
  const std::string measure_file = "/tmp/lis2dw-" + measure_name + ".csv";

  std::string out = Gcode("ACCELEROMETER_QUERY\nACCELEROMETER_QUERY CHIP=bed\nACCELEROMETER_DEBUG_READ CHIP=bed REG=0x0f");
  // About 0.6 s of samples: the measurement runs while the board streams.
  out += Gcode("ACCELEROMETER_MEASURE");
  std::this_thread::sleep_for(600ms);
  out += Gcode("ACCELEROMETER_MEASURE NAME=" + measure_name);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(measure_file); })) << out;
  // The measurement's stream ends at its next batch; a subscriber arriving before that
  // would keep the chip streaming, and the stops below would count one fewer.
  ASSERT_TRUE(WaitUntil([&] { return head_board->Count("query_lis2dw oid=1 rest_ticks=0") >= 2; }));

  // An API client of its own streams the mapped samples.
  std::vector<value::Value> stream;
  value::Value subscribe_reply;
  {
    e2e::Client c(Path("api.sock"));
    ASSERT_TRUE(c.connected());
    subscribe_reply = c.Call("lis2dw/dump_lis2dw", value::Map{{"sensor", "lis2dw"}});
    while (stream.size() < 3) {
      auto v = c.Read(std::chrono::seconds(3));
      if (!v) break;
      stream.push_back(*v);
    }
  }
  // The closed connection ends the stream at the next batch.
  EXPECT_TRUE(WaitUntil([&] { return head_board->Count("query_lis2dw oid=1 rest_ticks=0") >= 3; }));

  auto has = [&](const std::string& line) { return out.find(line + "\n") != std::string::npos; };
  // 4.7856452 mm/s² per count: output x is raw y, y raw z, z the negated raw x.
  EXPECT_TRUE(has("// accelerometer values (x, y, z): 957.129040, 1435.693560, -478.564520")) << out;
  // 7.18214529375 mm/s² per count, axes as measured.
  EXPECT_TRUE(has("// accelerometer values (x, y, z): -359.107265, 179.553632, 7182.145294"));
  EXPECT_TRUE(has("// Accelerometer REG[0xf] = 0x33"));
  EXPECT_TRUE(has("// Writing raw accelerometer data to " + measure_file + " file"));

  // The measurement file: about 0.6 s of samples at 1600 per second.
  auto text = common::ReadFileText(measure_file);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  std::filesystem::remove(measure_file);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t end = text->find('\n', start);
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GT(lines.size(), 500u);
  EXPECT_LT(lines.size(), 1300u);
  EXPECT_EQ(lines[0], "#time,accel_x,accel_y,accel_z");
  EXPECT_EQ(lines[1].substr(lines[1].find(',')), ",957.129040,1435.693560,-478.564520");

  // The API stream: its header, then batches of mapped rows.
  EXPECT_EQ(e2e::Member(subscribe_reply, {"result"}), (value::Value(value::Map{{"header", value::Value(std::vector<std::string>{
                                                              "time", "x_acceleration", "y_acceleration",
                                                              "z_acceleration"})}})));
  ASSERT_EQ(stream.size(), 3u);
  double last_time = 0;
  for (const auto& push : stream) {
    EXPECT_EQ(e2e::Member(push, {"params", "errors"}), value::Value(0));
    EXPECT_EQ(e2e::Member(push, {"params", "overflows"}), value::Value(0));
    const value::Value data = e2e::Member(push, {"params", "data"});
    ASSERT_TRUE(data.IsList()) << e2e::Show(push);
    const value::List& rows = data.AsList();
    ASSERT_GT(rows.size(), 100u);
    for (const auto& row : rows) {
      ASSERT_TRUE(row.IsList() && row.AsList().size() == 4u) << e2e::Show(row);
      const value::List& r = row.AsList();
      EXPECT_GT(r[0].AsNumber(), last_time);
      last_time = r[0].AsNumber();
      EXPECT_EQ(r[1].AsNumber(), 957.12904);
      EXPECT_EQ(r[2].AsNumber(), 1435.69356);
      EXPECT_EQ(r[3].AsNumber(), -478.56452);
    }
  }

  // What the boards were configured with.
  EXPECT_TRUE(Recorded(head_board->Recorded(), "spi_set_sw_bus ")) << "no software bus in the tool head's record";
  EXPECT_TRUE(Recorded(main_board->Recorded(), "i2c_set_bus ")) << "no I2C bus in the main board's record";
}

}  // namespace
}  // namespace zelto
