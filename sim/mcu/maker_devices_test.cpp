// The maker's firmware objects of the simulated board, driven through their commands
// with a fake rest of the board: pins whose levels the test sets, a stepper position the
// test moves, an analog reading and the outputs the detector sets.
#include "sim/mcu/maker_devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace sim::mcu {
namespace {

using zelto::msgproto::Bytes;
using zelto::msgproto::ParamInt;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

constexpr std::uint64_t kMs = 16000;  // ticks of a millisecond at 16 MHz

struct FakeBoard {
  std::map<std::string, std::vector<std::pair<std::uint64_t, int>>> levels;
  std::map<std::string, std::uint32_t> adc;
  std::int64_t steps = 0;
  std::map<std::string, int> outputs;

  BoardAccess Access() {
    BoardAccess b;
    b.input_level = [this](const std::string& pin, int pull_up, std::uint64_t clock) {
      int level = pull_up > 0 ? 1 : 0;
      for (const auto& [from, l] : levels[pin]) {
        if (from <= clock) level = l;
      }
      return level;
    };
    b.drive_input = [this](const std::string& pin, int level, std::uint64_t clock) {
      levels[pin].emplace_back(clock, level);
    };
    b.adc_sample = [this](const std::string& pin, std::uint64_t) { return adc[pin]; };
    b.stepper_position = [this](const std::string& pin, std::uint64_t) -> std::optional<std::int64_t> {
      if (pin != "PE3") return std::nullopt;
      return steps;
    };
    b.set_output = [this](const std::string& pin, int level, std::uint64_t) { outputs[pin] = level; };
    return b;
  }
};

class MakerDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { dev_.Attach(board_.Access()); }

  MakerDevices::Replies Cmd(const std::string& name, Params p, std::uint64_t now = 0) {
    std::string shutdown;
    auto r = dev_.Handle(name, p, now, &shutdown);
    EXPECT_TRUE(r.has_value()) << name;
    EXPECT_EQ(shutdown, "") << name;
    return r.value_or(MakerDevices::Replies{});
  }
  // The bus set-up is only observed: the bus devices answer it.
  void SetBus(int oid, int address) {
    std::string shutdown;
    EXPECT_FALSE(dev_.Handle("i2c_set_bus", {{"oid", Value(oid)}, {"address", Value(address)}}, 0, &shutdown));
  }
  static std::int64_t Int(const MakerDevices::Reply& r, std::size_t i) {
    std::int64_t v = 0;
    zelto::msgproto::IntegerValue(r.values.at(i), &v);
    return v;
  }
  static Bytes Data(const MakerDevices::Reply& r, std::size_t i) { return r.values.at(i).ByteList(); }

  FakeBoard board_;
  MakerDevices dev_;
};

std::uint32_t LE(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(b[at + static_cast<std::size_t>(i)]) << (8 * i);
  return v;
}

TEST(DumpCrcTest, IsTheLinksBlockCrc) {
  const std::string digits = "123456789";
  EXPECT_EQ(DumpCrc(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0x6F91);
}

TEST_F(MakerDevicesTest, PowerCutWritesTheDumpOfTheExecutingLine) {
  board_.adc["PA0"] = 1600;
  SetBus(1, 0x50);
  Cmd("config_powerloss", {{"oid", Value(0)}, {"pin", Value("PA0")}, {"fram_oid", Value(1)}});
  Cmd("powerloss_add_disable_pin", {{"oid", Value(0)}, {"pin", Value("PD14")}, {"value", Value(1)}});
  Cmd("start_powerloss", {{"oid", Value(0)}, {"clock", Value(0)}, {"sample_count", Value(16)},
                          {"reference_clock", Value(std::uint32_t(100 * kMs))}});
  // The line of the moves now running, and one queued for later.
  Cmd("powerloss_set_line", {{"oid", Value(0)}, {"line_number", Value(41)}}, 200 * kMs);
  Cmd("powerloss_queue_line", {{"oid", Value(0)}, {"clock", Value(std::uint32_t(300 * kMs))},
                               {"line_number", Value(42)}},
      200 * kMs);
  Cmd("powerloss_queue_line", {{"oid", Value(0)}, {"clock", Value(std::uint32_t(900 * kMs))},
                               {"line_number", Value(43)}},
      200 * kMs);
  EXPECT_EQ(*dev_.Query({"powerloss"}), "powerloss 0 started=1 line=41 reference=1600 detected=0");
  ASSERT_EQ(dev_.PowerCut(500 * kMs, 1000), 1);
  EXPECT_EQ(board_.outputs["PD14"], 1);

  const Bytes dump = dev_.ReadFram(kFramDumpAddress, kDumpSize);
  EXPECT_EQ(LE(dump, 0, 2), 0xB007u);
  EXPECT_EQ(dump[2], 3);
  EXPECT_EQ(LE(dump, 3, 4), 1u);  // the first dump
  EXPECT_EQ(LE(dump, 7, 4), 500 * kMs);
  EXPECT_EQ(LE(dump, 11, 2), 42u);  // 43 was not reached yet
  EXPECT_EQ(LE(dump, 13, 2), 1600u);
  EXPECT_EQ(LE(dump, 15, 2), 1000u);
  EXPECT_EQ(LE(dump, 17, 2), DumpCrc(dump.data(), 17));

  // The FRAM keeps it through a reset; the firmware reads it back for the host, and the
  // chip answers plain I2C reads of the same bytes.
  dev_.Reset();
  SetBus(3, 0x50);
  Cmd("config_powerloss", {{"oid", Value(2)}, {"pin", Value("PA0")}, {"fram_oid", Value(3)}});
  auto r = Cmd("powerloss_get_dump", {{"oid", Value(2)}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Int(r[0], 1), 1);
  EXPECT_EQ(Data(r[0], 2), dump);
  r = Cmd("i2c_transfer", {{"oid", Value(3)}, {"write", Value(Bytes{0x7A, 0x00})}, {"read_len", Value(19)}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].values[1], Value("SUCCESS"));
  EXPECT_EQ(Data(r[0], 2), dump);

  // The next dump counts on.
  Cmd("start_powerloss", {{"oid", Value(2)}, {"clock", Value(0)}, {"sample_count", Value(16)},
                          {"reference_clock", Value(0)}});
  ASSERT_EQ(dev_.PowerCut(600 * kMs, std::nullopt), 1);
  EXPECT_EQ(LE(dev_.ReadFram(kFramDumpAddress, kDumpSize), 3, 4), 2u);
}

TEST_F(MakerDevicesTest, WithoutItsFramTheDetectorReportsAWriteError) {
  SetBus(1, 0x51);
  Cmd("config_powerloss", {{"oid", Value(0)}, {"pin", Value("PA0")}, {"fram_oid", Value(1)}});
  Cmd("start_powerloss", {{"oid", Value(0)}, {"clock", Value(0)}, {"sample_count", Value(16)},
                          {"reference_clock", Value(0)}});
  EXPECT_EQ(dev_.PowerCut(kMs, std::nullopt), 0);
  auto r = Cmd("powerloss_query_status", {{"oid", Value(0)}}, 2 * kMs);
  ASSERT_EQ(r.size(), 1u);
  // normal_valid, detected, dump_valid, fram_ready, write_error
  EXPECT_EQ((std::vector<std::int64_t>{Int(r[0], 1), Int(r[0], 2), Int(r[0], 3), Int(r[0], 4), Int(r[0], 5)}),
            (std::vector<std::int64_t>{1, 1, 0, 0, 1}));
  r = Cmd("powerloss_get_dump", {{"oid", Value(0)}});
  EXPECT_EQ(Int(r[0], 1), 0);
  // A transfer to the other address is not the FRAM's.
  std::string shutdown;
  EXPECT_FALSE(dev_.Handle("i2c_transfer", {{"oid", Value(1)}}, 0, &shutdown).has_value());
}

TEST_F(MakerDevicesTest, EncoderAnglesFollowTheExtruderSteps) {
  ASSERT_EQ(dev_.Control({"encoder", "PE5", "follow", "PE3", "0.01"}, 0), "ok");
  Cmd("config_filament_sensor", {{"oid", Value(4)}, {"rx_pin", Value("PE5")}});
  Cmd("query_filament_sensor", {{"oid", Value(4)}, {"rest_ticks", Value(std::uint32_t(10 * kMs))}});
  ASSERT_EQ(dev_.NextEvent(), 10 * kMs);
  // The angle a record encodes, as the host decodes it.
  auto angle = [](const MakerDevices::Reply& r) {
    const Bytes d = r.values.at(2).ByteList();
    const double period = LE(d, 8, 4);
    if (period == 0) return -1.;
    return ((LE(d, 4, 4) / period * 4351. - 128.) / 4095.) * 360.;
  };
  auto r = dev_.AdvanceTo(10 * kMs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Int(r[0], 1), 0);  // sequence
  EXPECT_EQ(LE(r[0].values[2].ByteList(), 0, 4), 10 * kMs);
  EXPECT_NEAR(angle(r[0]), 0., 0.05);
  // 2 mm of filament forward turn the wheel back by 2 / (pi * 8) of a turn.
  board_.steps = 200;
  r = dev_.AdvanceTo(20 * kMs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Int(r[0], 1), 1);
  EXPECT_NEAR(angle(r[0]), 360. - 2. / (M_PI * 8.) * 360., 0.05);
  // Half of the next 2 mm slip; a runout stops the wheel; without its magnet no signal.
  ASSERT_EQ(dev_.Control({"encoder", "PE5", "slip", "0.5"}, 0), "ok");
  board_.steps = 400;
  r = dev_.AdvanceTo(30 * kMs);
  EXPECT_NEAR(angle(r[0]), 360. - 3. / (M_PI * 8.) * 360., 0.05);
  ASSERT_EQ(dev_.Control({"encoder", "PE5", "runout"}, 0), "ok");
  board_.steps = 1000;
  r = dev_.AdvanceTo(40 * kMs);
  EXPECT_NEAR(angle(r[0]), 360. - 3. / (M_PI * 8.) * 360., 0.05);
  ASSERT_EQ(dev_.Control({"encoder", "PE5", "magnet", "off"}, 0), "ok");
  r = dev_.AdvanceTo(50 * kMs);
  EXPECT_EQ(angle(r[0]), -1.);
  // Stopped: no more samples.
  Cmd("query_filament_sensor", {{"oid", Value(4)}, {"rest_ticks", Value(0)}});
  EXPECT_FALSE(dev_.NextEvent().has_value());
  EXPECT_TRUE(dev_.AdvanceTo(100 * kMs).empty());
}

TEST_F(MakerDevicesTest, ButtonStatesAreReportedUntilAcknowledged) {
  Cmd("config_buttons", {{"oid", Value(2)}, {"button_count", Value(2)}});
  Cmd("buttons_add", {{"oid", Value(2)}, {"pos", Value(0)}, {"pin", Value("PA3")}, {"pull_up", Value(0)}});
  Cmd("buttons_add", {{"oid", Value(2)}, {"pos", Value(1)}, {"pin", Value("PA4")}, {"pull_up", Value(1)}});
  Cmd("buttons_query", {{"oid", Value(2)}, {"clock", Value(std::uint32_t(kMs))},
                        {"rest_ticks", Value(std::uint32_t(2 * kMs))}, {"retransmit_count", Value(3)}});
  // PA4 idles high through its pull-up: the first scan reports that state at once.
  auto r = dev_.AdvanceTo(kMs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Int(r[0], 1), 0);
  EXPECT_EQ(Data(r[0], 2), (Bytes{0x02}));
  // Unacknowledged, it goes out again every third scan.
  r = dev_.AdvanceTo(7 * kMs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Data(r[0], 2), (Bytes{0x02}));
  Cmd("buttons_ack", {{"oid", Value(2)}, {"count", Value(1)}});
  EXPECT_TRUE(dev_.AdvanceTo(20 * kMs).empty());
  // Pressing PA3 drives it high, pressing PA4 pulls it low against its pull-up.
  ASSERT_EQ(dev_.Control({"button", "PA3", "press"}, 21 * kMs), "ok");
  r = dev_.AdvanceTo(22 * kMs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Int(r[0], 1), 1);
  EXPECT_EQ(Data(r[0], 2), (Bytes{0x03}));
  ASSERT_EQ(dev_.Control({"button", "PA4", "press"}, 23 * kMs), "ok");
  r = dev_.AdvanceTo(24 * kMs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Int(r[0], 1), 1);  // the first still waits for its acknowledgement
  EXPECT_EQ(Data(r[0], 2), (Bytes{0x03, 0x01}));
  Cmd("buttons_ack", {{"oid", Value(2)}, {"count", Value(2)}});
  EXPECT_TRUE(dev_.AdvanceTo(40 * kMs).empty());
  EXPECT_EQ(dev_.Control({"button", "PB1", "press"}, 0), "error: no button on PB1");
  EXPECT_EQ(dev_.Control({"filament", "PA3", "gone"}, 0), "error: usage: filament PIN present|absent");
}

// The levels are reported as read, the host inverting them; the first scan is compared
// with every switch released, so an inverted switch that reads low at the start (pressed)
// is reported at once, and one that reads high (released) is not.
TEST_F(MakerDevicesTest, AnInvertedSwitchPressedAtTheStartIsReported) {
  Cmd("config_buttons", {{"oid", Value(2)}, {"button_count", Value(2)}});
  Cmd("buttons_add", {{"oid", Value(2)}, {"pos", Value(0)}, {"pin", Value("PA3")}, {"pull_up", Value(0)}});
  Cmd("buttons_add", {{"oid", Value(2)}, {"pos", Value(1)}, {"pin", Value("PA4")}, {"pull_up", Value(0)}});
  Cmd("buttons_query", {{"oid", Value(2)}, {"clock", Value(std::uint32_t(kMs))},
                        {"rest_ticks", Value(std::uint32_t(2 * kMs))}, {"retransmit_count", Value(3)},
                        {"invert", Value(0xFD)}});  // position 0 inverted, and bits of no pin
  auto r = dev_.AdvanceTo(kMs);
  ASSERT_EQ(r.size(), 1u) << "the inverted switch reading low at the start was not reported";
  EXPECT_EQ(Data(r[0], 2), (Bytes{0x00}));
  Cmd("buttons_ack", {{"oid", Value(2)}, {"count", Value(1)}});
  ASSERT_EQ(dev_.Control({"button", "PA3", "press"}, 4 * kMs), "ok");
  ASSERT_EQ(dev_.Control({"button", "PA4", "press"}, 4 * kMs), "ok");
  r = dev_.AdvanceTo(5 * kMs);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(Data(r[0], 2), (Bytes{0x03})) << "levels as read";

  // A group whose inverted switch reads high (released) at the start reports nothing.
  Cmd("config_buttons", {{"oid", Value(3)}, {"button_count", Value(1)}});
  Cmd("buttons_add", {{"oid", Value(3)}, {"pos", Value(0)}, {"pin", Value("PA5")}, {"pull_up", Value(1)}});
  Cmd("buttons_query", {{"oid", Value(3)}, {"clock", Value(std::uint32_t(6 * kMs))},
                        {"rest_ticks", Value(std::uint32_t(2 * kMs))}, {"retransmit_count", Value(3)},
                        {"invert", Value(0x01)}});
  r = dev_.AdvanceTo(9 * kMs);
  for (const auto& reply : r) EXPECT_NE(Int(reply, 0), 3) << "a released switch was reported";
}

TEST_F(MakerDevicesTest, RunTimeCommandsNeedTheirObject) {
  std::string shutdown;
  for (const char* name : {"powerloss_get_dump", "dravled_set_mapping", "query_filament_sensor",
                           "dravik_feeder_set_stop_mode", "buttons_ack"}) {
    shutdown.clear();
    ASSERT_TRUE(dev_.Handle(name, {{"oid", Value(9)}}, 0, &shutdown).has_value()) << name;
    EXPECT_EQ(shutdown, "Invalid oid type") << name;
  }
}

TEST_F(MakerDevicesTest, FeederDumpsItsState) {
  Cmd("dravik_feeder_setup", {{"oid", Value(1)}, {"id", Value(8)}});
  Cmd("dravik_feeder_set_max_work_strength", {{"oid", Value(1)}, {"value", Value(80)}});
  Cmd("dravik_feeder_set_work_mode", {{"oid", Value(1)}});
  EXPECT_EQ(*dev_.Query({"feeder", "8"}), "feeder 8 mode=work work_strength=80 inject_strength=0 length=0 eject_speed=0");
  auto r = Cmd("dravik_feeder_dump_info", {{"oid", Value(1)}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].format.rfind("dravik_feeder_dumped_info oid=%c", 0), 0u);
  EXPECT_EQ((std::vector<std::int64_t>{Int(r[0], 1), Int(r[0], 2), Int(r[0], 3), Int(r[0], 7)}),
            (std::vector<std::int64_t>{8, 1, 80, 6}));
}

}  // namespace
}  // namespace sim::mcu
