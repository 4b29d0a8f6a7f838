#include "motionhost/internal/extras/mpu9250/mpu9250.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/adxl345/testing/accel_fakes.h"

namespace zelto::extras::mpu9250 {
namespace {

using adxl345::testing::DriverFixture;
using adxl345::testing::Writes;

class Mpu9250Test : public ::testing::Test, public DriverFixture {
 protected:
  Mpu9250Test()
      : DriverFixture("[mpu9250]\n[mpu9250 hotend]\naxes_map: -y, x, z\n[mpu9250 slow]\nrate: 1000\n") {}
  std::shared_ptr<MPU9250> Chip(const std::string& section) {
    auto chip = MPU9250::NewWithDevices(Section(section), std::make_shared<adxl345::testing::FakeI2C>(&regs), mcu);
    EXPECT_TRUE(chip.has_value()) << chip.error().Message();
    return chip ? *chip : nullptr;
  }
};

TEST_F(Mpu9250Test, ConfiguredAtConnectAndStartedInOrder) {
  auto chip = Chip("mpu9250");
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->GetName(), "mpu9250");
  // Nothing reaches the microcontroller before its configuration phase.
  EXPECT_TRUE(mcu->config.empty());
  ASSERT_TRUE(mcu->Configure().has_value());
  EXPECT_EQ(mcu->config, (std::vector<std::string>{"config_mpu9250 oid=0 i2c_oid=9"}));
  EXPECT_EQ(mcu->restart, (std::vector<std::string>{"query_mpu9250 oid=0 rest_ticks=0"}));
  EXPECT_EQ(mcu->status_query, "query_mpu9250_status oid=%c 0");

  regs.fixed[0x75] = 0x71;
  const double before = reactor->Monotonic();
  ASSERT_EQ(Start(*chip), "");
  const double after = reactor->Monotonic();
  EXPECT_EQ(regs.writes, (Writes{{0x6B, 0x00}, {0x6C, 0x07}, {0x19, 0x00}, {0x1A, 0x01}, {0x1C, 0x10}, {0x1D, 0x08},
                                 {0x23, 0x00}, {0x6A, 0x04}, {0x6A, 0x40}, {0x23, 0x08}}));
  // The divisor waits 20 ms after the wake-up; the microcontroller polls every 1 ms.
  EXPECT_EQ(regs.write_clocks[1], 0u);
  const double divisor_at = static_cast<double>(regs.write_clocks[2]) / adxl345::testing::FakeSensorMcu::kFreq;
  EXPECT_GE(divisor_at, before + 0.020 - 1e-6);
  EXPECT_LE(divisor_at, after + 0.020);
  EXPECT_EQ(regs.reads, (std::vector<int>{0x75, 0x75, 0x3A}));
  EXPECT_EQ(mcu->sent, (std::vector<std::string>{"query_mpu9250 0 16000"}));

  // The stop: FIFO off, polling stopped, then the chip asleep.
  regs.writes.clear();
  chip->BatchBulk().RemoveClient(1);
  ASSERT_EQ(Start(*chip, [](const value::Value&) { return false; }), "");
  mcu->Queue({0, 0, 0, 0, 0, 0}, 1);
  chip->BatchBulk().ProcBatch(1.);
  EXPECT_FALSE(chip->BatchBulk().IsStarted());
  EXPECT_EQ(regs.writes, (Writes{{0x23, 0x00}, {0x6B, 0x40}, {0x6C, 0x3F}}));
  EXPECT_EQ(mcu->sent.back(), "query_mpu9250 0 0 (acked)");
}

TEST_F(Mpu9250Test, IdentitiesAndRates) {
  struct Case {
    int id;
    std::string error;
  };
  const Case cases[] = {
      {0x71, ""},
      {0x75, ""},  // accepted, if defective
      {0x00,
       "Invalid mpu id (got 0).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or a faulty "
       "chip."},
  };
  for (const auto& c : cases) {
    DriverFixture f("[mpu9250]\n");
    auto chip = MPU9250::NewWithDevices(f.Section("mpu9250"), std::make_shared<adxl345::testing::FakeI2C>(&f.regs), f.mcu);
    ASSERT_TRUE(chip.has_value());
    ASSERT_TRUE(f.mcu->Configure().has_value());
    f.regs.fixed[0x75] = c.id;
    EXPECT_EQ(Start(**chip), c.error) << c.id;
  }
  auto slow = MPU9250::NewWithDevices(Section("mpu9250 slow"), std::make_shared<adxl345::testing::FakeI2C>(&regs), mcu);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Message(), "Invalid rate parameter: 1000");
}

TEST_F(Mpu9250Test, SamplesMappedAndRounded) {
  auto chip = Chip("mpu9250 hotend");
  ASSERT_TRUE(mcu->Configure().has_value());
  regs.fixed[0x75] = 0x68;
  std::vector<value::Value> got;
  ASSERT_EQ(Start(*chip, [&](const value::Value& m) {
              got.push_back(m);
              return true;
            }),
            "");
  chip->BatchBulk().ProcBatch(1.);
  EXPECT_TRUE(got.empty());  // a period without samples sends nothing
  // Raw (100, 200, 300), big-endian, with axes_map -y, x, z.
  mcu->Queue({0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C}, 8);
  chip->BatchBulk().ProcBatch(1.1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Find("errors")->AsInt(), 0);
  const value::List& rows = got[0].Find("data")->AsList();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0].AsList()[1].AsNumber(), -478.840332);
  EXPECT_EQ(rows[0].AsList()[2].AsNumber(), 239.420166);
  EXPECT_EQ(rows[0].AsList()[3].AsNumber(), 718.260498);
}

}  // namespace
}  // namespace zelto::extras::mpu9250
