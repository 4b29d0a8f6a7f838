/*
 * Takes a sensor on a fake bus and a fake MCU through one session: construction, a start refused
 * for a wrong id, a good start, one sample batch, and a stop requested by the client. The steps
 * share the fixture's register and MCU fakes and the captured flag `keep`, so their order matters
 * and the recorded writes are cleared before each sequence that is compared.
 */
#include "motionhost/internal/extras/icm20948/icm20948.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/adxl345/testing/accel_fakes.h"

namespace zelto::extras::icm20948 {
namespace {

using adxl345::testing::DriverFixture;
using adxl345::testing::Writes;

class Icm20948Test : public ::testing::Test, public DriverFixture {
 protected:
  Icm20948Test() : DriverFixture("[icm20948]\n[icm20948 fast]\nrate: 4000\n") {}
};

TEST_F(Icm20948Test, StartStopAndSamples) {
  auto chip = ICM20948::NewWithDevices(Section("icm20948"), std::make_shared<adxl345::testing::FakeI2C>(&regs), mcu);
  ASSERT_TRUE(chip.has_value()) << chip.error().Message();
  EXPECT_EQ((*chip)->DataRate(), 4500);
  ASSERT_TRUE(mcu->Configure().has_value());
  EXPECT_EQ(mcu->config, (std::vector<std::string>{"config_icm20948 oid=0 i2c_oid=9"}));
  EXPECT_EQ(mcu->restart, (std::vector<std::string>{"query_icm20948 oid=0 rest_ticks=0"}));

  regs.fixed[0x00] = 0x12;
  EXPECT_EQ(Start(**chip),
            "Invalid icm20948 id (got 12).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or "
            "a faulty chip.");
  regs.fixed[0x00] = 0xEA;
  regs.writes.clear();
  std::vector<value::Value> got;
  bool keep = true;
  ASSERT_EQ(Start(**chip, [&](const value::Value& m) {
              got.push_back(m);
              return keep;
            }),
            "");
  // Each value its own two-byte write, the divisors in bank 0 before the switch.
  EXPECT_EQ(regs.writes, (Writes{{0x06, 0x01}, {0x07, 0x07}, {0x10, 0x00}, {0x11, 0x00}, {0x7F, 0x20}, {0x14, 0x06},
                                 {0x7F, 0x00}, {0x67, 0x00}, {0x03, 0x0E}, {0x03, 0x40}, {0x67, 0x10}}));
  EXPECT_EQ(mcu->sent, (std::vector<std::string>{"query_icm20948 0 14222"}));  // 4 / 4500 s

  // Big-endian (2048, 0, -2048): ±1 g on x and z.
  mcu->Queue({0x08, 0x00, 0x00, 0x00, 0xF8, 0x00}, 8);
  (*chip)->BatchBulk().ProcBatch(1.);
  // With kScale 4.7884033203125, 2048 counts give 9806.65 mm/s², and the bytes F8 00 are -2048 as
  // a signed 16-bit value.
  ASSERT_EQ(got.size(), 1u);
  const value::List& row = got[0].Find("data")->AsList()[0].AsList();
  EXPECT_EQ(row[1].AsNumber(), 9806.65);
  EXPECT_EQ(row[2].AsNumber(), 0.);
  EXPECT_EQ(row[3].AsNumber(), -9806.65);

  regs.writes.clear();
  // From here the client callback returns false, so the next batch must end the measurement and
  // trigger the stop writes by itself.
  keep = false;
  mcu->Queue({0, 0, 0, 0, 0, 0}, 1);
  (*chip)->BatchBulk().ProcBatch(1.1);
  EXPECT_EQ(regs.writes, (Writes{{0x67, 0x00}, {0x06, 0x41}, {0x07, 0x3F}}));
  EXPECT_EQ(mcu->sent.back(), "query_icm20948 0 0 (acked)");

  auto fast = ICM20948::NewWithDevices(Section("icm20948 fast"), std::make_shared<adxl345::testing::FakeI2C>(&regs), mcu);
  ASSERT_FALSE(fast.has_value());
  EXPECT_EQ(fast.error().Message(), "Invalid rate parameter: 4000");
}

}  // namespace
}  // namespace zelto::extras::icm20948
