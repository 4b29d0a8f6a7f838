/*
 * Runs the chip helpers against simulated chips: each fake answers SPI frames from a register map,
 * so a test can set a register, issue a G-code command and compare the output. The TLE5012B fake
 * also moves a clock and a counter forward on every timed query, which lets minutes of clock
 * tracking run without waiting. For the MT6826S calibration, fake motion objects record the moves
 * and can change the chip's status in the middle of a run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "motionhost/internal/extras/angle/angle.h"
#include "motionhost/internal/extras/angle/testing/angle_fakes.h"

namespace zelto::extras::angle {
namespace {

using testing::AngleFixture;

bus::Bytes Text(const std::string& s) { return bus::Bytes(s.begin(), s.end()); }

TEST(AngleChips, FrameChecksAndCommandWords) {
  // The standard check values of the two CRC-8 kinds.
  EXPECT_EQ(Tle5012bCrc(Text("123456789")), 0x4B);
  EXPECT_EQ(SmbusCrc8(Text("123456789")), 0xF4);
  // The words test both edges of the range that adds 0x5000: register 0x05 is the first inside it,
  // 0x12 the first above it.
  const std::tuple<int, bool, int> words[] = {{0x08, true, 0xD081}, {0x00, true, 0x8001}, {0x12, false, 0x0121},
                                              {0x05, false, 0x5051}};
  for (auto [reg, read, cw] : words) EXPECT_EQ(Tle5012bCommandWord(reg, read), cw) << reg;
}

// A TLE5012B: registers behind plain transfers, and its frame counter (running at
// `rate` units per MCU tick) and temperature behind "spi_angle_transfer".
struct Tle {
  // The callbacks capture `this`, so the object must stay in place while the fixture makes
  // transfers.
  explicit Tle(AngleFixture& f) {
    f.spi->reply = [this](const bus::Bytes& m) {
      const int cw = (m[0] << 8) | m[1];
      const int reg = (cw >> 4) & 0x3F;
      int v = 0;
      if (cw & 0x8000) {
        // A register never written reads as 0xFFFF, which makes every bit cleared by a mask
        // visible in the test.
        v = regs.contains(reg) ? regs[reg] : 0xFFFF;
      } else {
        regs[reg] = (m[2] << 8) | m[3];
      }
      bus::Bytes r = {0, 0, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF), 0, 0};
      r[5] = bad_crc ? 0 : Tle5012bCrc({m[0], m[1], r[2], r[3]});
      return r;
    };
    f.mcu->angle_transfer = [this](const bus::Bytes& m) {
      mcu_clock += step;
      // One query is 0.1 s of clock, by default 2400000 counter units, so the 16-bit counter turns
      // over many times between readings.
      counter += rate * static_cast<double>(step);
      const auto chip = static_cast<std::int64_t>(counter) & 0xFFFF;
      bus::Bytes r(8, 0);
      // The reverse of the unpacking in QueryClock: the upper six and next five bits are placed
      // one bit to the left, and the lowest five are lost. The 0x01 in byte 4 is the temperature's
      // sign.
      r[2] = static_cast<std::uint8_t>(((chip >> 10) & 0x3F) << 1);
      r[4] = static_cast<std::uint8_t>((((chip >> 5) & 0x1F) << 1) | 0x01);
      r[5] = 0xF0;
      r[7] = Tle5012bCrc({m[0], m[1], r[2], r[3], r[4], r[5]});
      // The clock is cut to 32 bits as in a real response, so the helper has to widen it again.
      return std::make_pair(static_cast<std::uint32_t>(mcu_clock), r);
    };
  }
  std::map<int, int> regs;
  bool bad_crc = false;
  std::uint64_t mcu_clock = 1000000, step = 7200000;  // 0.1 s of a 72 MHz clock
  double counter = 12345., rate = 1. / 3.;
};

TEST(AngleChips, Tle5012bStartTemperatureAndClock) {
  AngleFixture f("[angle left]\nsensor_type: tle5012b\n");
  Tle chip(f);
  auto a = f.Sensor("angle left");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(f.mcu->looked_up.front(), "spi_angle_transfer oid=%c data=%*s");
  // Adding the first client starts the sensor, and with it the register setup checked below.
  ASSERT_TRUE((*a)->AddClient([](const value::Value&) { return true; }).has_value());
  // The start masks three registers (each read, written, read back).
  EXPECT_EQ(chip.regs[0x06], 0x7FFC);
  EXPECT_EQ(chip.regs[0x08], 0xFFF9);
  EXPECT_EQ(chip.regs[0x0E], 0xFFFC);
  // The fake's bytes stand for -16, and (-16 + 152) / 2.776 is about 48.99.
  EXPECT_NEAR((*a)->GetStatus(0.).Find("temperature")->AsNumber(), 48.99, 0.01);

  // Five minutes of batches with a counter 0.03 % fast: the 16-bit readings unwrap, and
  // the tracked clock stays on the counter (to its 32-unit resolution, after the turns
  // of the 16 bits before the first reading).
  auto offset = [&] {
    // The tracked clock may differ from the fake's counter by whole turns, as the first reading
    // cannot show earlier ones; what matters is that this difference stays constant.
    const auto [mcu_clock, chip_clock, freq] = (*a)->Helper().GetTcodeParams();
    EXPECT_EQ(mcu_clock, static_cast<double>(chip.mcu_clock));
    return chip_clock - chip.counter;
  };
  const double first = offset();
  EXPECT_NEAR(std::remainder(first, 65536.), 0., 64.);
  // The first batch after this change is mispredicted by about 720 units, far below the 32768 that
  // would lose a turn; later ones use the newly measured rate.
  chip.rate *= 1.0003;
  // The 3000 batches move the clock by 21.6 billion ticks, past its 32-bit range five times.
  for (int i = 0; i < 3000; ++i) (*a)->BatchBulk().ProcBatch(1. + 0.1 * i);
  ASSERT_TRUE((*a)->BatchBulk().IsStarted());
  // A single miscounted turn would show up here as an error of 65536.
  EXPECT_NEAR(offset() - first, 0., 64.);

  // The stop forgets the temperature.
  (*a)->BatchBulk().RemoveClient(1);
  // A client that returns false is dropped after its first batch, which stops the sensor. The
  // queued reading makes sure there is a batch to deliver.
  ASSERT_TRUE((*a)->AddClient([](const value::Value&) { return false; }).has_value());
  f.mcu->Queue(0, {0, 0, 0});
  (*a)->BatchBulk().ProcBatch(400.);
  EXPECT_TRUE((*a)->GetStatus(0.).Find("temperature")->IsNull());
}

TEST(AngleChips, Tle5012bDebugCommandsAndRetries) {
  AngleFixture f("[angle left]\nsensor_type: tle5012b\n");
  Tle chip(f);
  ASSERT_TRUE(f.Sensor("angle left").has_value());
  // No client was added, so this also shows that the debug commands work on a sensor that is not
  // started.
  chip.regs[0x08] = 0x1234;
  EXPECT_EQ(f.Run("ANGLE_DEBUG_READ CHIP=left REG=8"), "");
  EXPECT_EQ(f.out, (std::vector<std::string>{"// ANGLE REG[0x08] = 0x1234"}));
  // The last frame is the read command 0xD081 followed by four zero bytes for the value and
  // trailer.
  EXPECT_EQ(f.spi->sent.back(), (bus::Bytes{0xD0, 0x81, 0, 0, 0, 0}));
  EXPECT_EQ(f.Run("ANGLE_DEBUG_WRITE CHIP=left REG=0x12 VAL=0xffff"), "");
  EXPECT_EQ(chip.regs[0x12], 0xFFFF);
  const std::pair<const char*, const char*> errors[] = {
      {"ANGLE_DEBUG_READ CHIP=left REG=0x31", "REG out of range"},
      {"ANGLE_DEBUG_READ CHIP=left REG=abc", "unable to parse REG"},
      {"ANGLE_DEBUG_READ CHIP=left", "missing REG"},
      {"ANGLE_DEBUG_WRITE CHIP=left REG=1 VAL=0x10000", "VAL out of range"},
  };
  for (auto [line, error] : errors) EXPECT_EQ(f.Run(line), error) << line;
  // A reply that fails its frame check is asked for again, five times in all.
  chip.bad_crc = true;
  // Clears the earlier frames so that the count below covers this one command.
  f.spi->sent.clear();
  EXPECT_EQ(f.Run("ANGLE_DEBUG_READ CHIP=left REG=8"), "Unable to query tle5012b chip");
  EXPECT_EQ(f.spi->sent.size(), 5u);
}

TEST(AngleChips, Mt6816DebugRead) {
  AngleFixture f("[angle m]\nsensor_type: mt6816\n");
  // 0x8005 is angle 8193 with the magnet flag clear and the parity bit set. The 15 bits above the
  // parity bit hold two ones, so the printed parities differ, yet the command succeeds.
  f.spi->reply = [](const bus::Bytes& m) { return m[0] == 0x83 ? bus::Bytes{0, 0x80, 0x05} : bus::Bytes(3, 0); };
  ASSERT_TRUE(f.Sensor("angle m").has_value());
  EXPECT_EQ(f.Run("ANGLE_DEBUG_READ CHIP=m"), "");
  EXPECT_EQ(f.out, (std::vector<std::string>{"// ANGLE REG[0x83] = 0x8005", "// Angle 8193 ~ 180.02", "// No Mag: 0",
                                             "// Parity: 0 == 1"}));
}

// The MT6826S's registers behind its 3-byte transfers.
struct Mt6826s {
  explicit Mt6826s(AngleFixture& f) {
    f.spi->reply = [this](const bus::Bytes& m) {
      // Rebuilds the 12-bit address from the low half of the first byte and the second byte; the
      // high half tells a write (0x60) from a read. Unset registers read as zero.
      const int reg = ((m[0] & 0x0F) << 8) | m[1];
      bus::Bytes r(m.size(), 0);
      if ((m[0] & 0xF0) == 0x60) {
        regs[reg] = m[2];
        writes.push_back(reg);
      } else {
        r[2] = static_cast<std::uint8_t>(regs[reg]);
      }
      return r;
    };
  }
  std::map<int, int> regs;
  std::vector<int> writes;
};

class FakeStepper final : public AngleStepper {
 public:
  std::string GetName() const override { return "stepper_x"; }
  // Times the 16 microsteps and 200 full steps from Settings, this makes a turn of 40 mm.
  double GetStepDist() const override { return 0.0125; }
  std::int64_t GetMcuPosition() const override { return position; }
  std::int64_t GetPastMcuPosition(double) const override { return position; }
  double CommandedPosition(double mcu_pos) const override { return mcu_pos * 0.0125; }
  std::int64_t position = 0;
};

class FakeForceMove final : public configfile::PrinterObject, public AngleForceMove {
 public:
  common::Result<std::shared_ptr<AngleStepper>> LookupStepper(const std::string& name) override {
    if (name != "stepper_x") return common::Fail(errors::NewConfigError("Unknown stepper %s", name));
    return std::shared_ptr<AngleStepper>(stepper);
  }
  common::Status ManualMove(AngleStepper&, double dist, double speed, double) override {
    // The move is recorded before the callback runs, so the callback sees a count that includes
    // the current move.
    moves.emplace_back(dist, speed);
    if (on_move) on_move(dist);
    return common::Ok();
  }
  std::shared_ptr<FakeStepper> stepper = std::make_shared<FakeStepper>();
  std::vector<std::pair<double, double>> moves;
  std::function<void(double)> on_move;
};

class Settings final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  value::Value GetStatus(double) override {
    return value::Map{{"settings", value::Map{{"stepper_x", value::Map{{"microsteps", 16},
                                                                       {"full_steps_per_rotation", 200}}}}}};
  }
};

TEST(AngleChips, Mt6826sStatusAndSelfCalibration) {
  AngleFixture f("[angle m]\nsensor_type: mt6826s\nstepper: stepper_x\n[stepper_x]\nmicrosteps: 16\n"
                 "[angle n]\nsensor_type: mt6826s\n");
  Mt6826s chip(f);
  auto fm = std::make_shared<FakeForceMove>();
  ASSERT_TRUE(f.printer->AddObject("force_move", fm).has_value());
  ASSERT_TRUE(f.printer->AddObject("configfile", std::make_shared<Settings>()).has_value());
  ASSERT_TRUE(f.Sensor("angle m").has_value());
  ASSERT_TRUE(f.Sensor("angle n").has_value());

  // The status sits in the top two bits: 0xC0 >> 6 is 3.
  chip.regs[0x113] = 0xC0;
  EXPECT_EQ(f.Run("ANGLE_DEBUG_READ CHIP=m REG=0x113"), "");
  EXPECT_EQ(f.out, (std::vector<std::string>{"// Status: Calibration Successful"}));
  EXPECT_EQ(f.Run("ANGLE_DEBUG_READ CHIP=m REG=0x156"), "REG out of range");
  // Sensor n has no stepper option, so the command answers with a message and succeeds without a
  // move.
  EXPECT_EQ(f.Run("ANGLE_CHIP_CALIBRATE CHIP=n"), "");
  EXPECT_EQ(f.out, (std::vector<std::string>{"// stepper not defined"}));

  // AUTOCAL_FREQ 2: 801 turns a minute of 40 mm (0.0125 × 16 × 200). The chip reports
  // success after one extra pass.
  chip.regs[0x00E] = 0x20;
  // 0x40 >> 6 is code 1, still running, which sends the command into its extra passes.
  chip.regs[0x113] = 0x40;
  fm->on_move = [&](double) {
    // The third move is the first extra pass, after those of 2 and 20 rotations; the status read
    // after it ends the loop.
    if (fm->moves.size() == 3) chip.regs[0x113] = 0xC0;
  };
  EXPECT_EQ(f.Run("ANGLE_CHIP_CALIBRATE CHIP=m"), "");
  const double rotation = 40., speed = 801. / 60. * rotation;
  ASSERT_EQ(fm->moves.size(), 3u);
  EXPECT_EQ(fm->moves[0], std::make_pair(2. * rotation, speed));
  EXPECT_EQ(fm->moves[1], std::make_pair(20. * rotation, speed));
  EXPECT_EQ(fm->moves[2], std::make_pair(5. * rotation, speed));
  EXPECT_EQ(chip.regs[0x155], 0x5E);
  EXPECT_EQ(f.out.back(), "// Calibration success, please poweroff sensor");

  // A chip that never finishes: a bounded number of passes, then the command fails.
  fm->moves.clear();
  // Without the callback the status stays at running, so only the pass limit can end the command.
  fm->on_move = nullptr;
  chip.regs[0x113] = 0x40;
  EXPECT_EQ(f.Run("ANGLE_CHIP_CALIBRATE CHIP=m"), "Calibration still running after 50 more rotations");
  // Two opening moves and ten passes; the limit is checked before an eleventh could start.
  EXPECT_EQ(fm->moves.size(), 12u);
}

}  // namespace
}  // namespace zelto::extras::angle
