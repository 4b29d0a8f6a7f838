/*
 * Runs the BMI160 driver against fake buses and a fake MCU that record register writes, register
 * reads and sent commands. Each test builds a Bmi for one bus, starts the chip through the fixture
 * and compares the recorded traffic, so a changed order of register accesses fails as well as a
 * changed value.
 */
#include "motionhost/internal/extras/bmi160/bmi160.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "motionhost/internal/extras/adxl345/testing/accel_fakes.h"

namespace zelto::extras::bmi160 {
namespace {

using adxl345::testing::DriverFixture;
using adxl345::testing::Writes;

// The chip ends up configured but not started, with the fake registers shared between bus device
// and test, so a test can alter them before calling Start.
struct Bmi : DriverFixture {
  explicit Bmi(const std::string& bus) : DriverFixture("[bmi160]\n"), bus(bus) {
    // Inside this constructor, bus is the parameter, not the member. The device for the other bus
    // is passed as null.
    auto c = BMI160::NewWithDevices(Section("bmi160"), bus,
                                    bus == "spi" ? std::make_shared<adxl345::testing::FakeSPI>(&regs) : nullptr,
                                    bus == "i2c" ? std::make_shared<adxl345::testing::FakeI2C>(&regs) : nullptr, mcu);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    chip = *c;
    EXPECT_TRUE(mcu->Configure().has_value());
    // The identity is read when the chip starts, so setting it after construction is early enough,
    // and a test may still override it.
    regs.fixed[0x00] = kDevID;
  }
  std::string bus;
  std::shared_ptr<BMI160> chip;
};

TEST(Bmi160, StartOnEitherBus) {
  for (const char* bus : {"spi", "i2c"}) {
    Bmi b(bus);
    // The fake SPI device reports oid 7 and the fake I2C device oid 9, which shows that the
    // command names the right bus object.
    EXPECT_EQ(b.mcu->config,
              (std::vector<std::string>{std::string("config_bmi160 oid=0 bus_oid=") + (b.bus == "spi" ? "7" : "9") +
                                        " bus_oid_type=" + bus}));
    EXPECT_EQ(b.mcu->restart, (std::vector<std::string>{"query_bmi160 oid=0 rest_ticks=0"}));
    // The driver's pauses take real time here, so the elapsed time is checked against a lower
    // bound and never an upper one.
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(DriverFixture::Start(*b.chip), "") << bus;
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(b.regs.writes, (Writes{{0x7E, 0x11}, {0x40, 0x2C}, {0x41, 0x0C}, {0x45, 0x00}, {0x47, 0x40}, {0x7E, 0xB0}}))
        << bus;
    // Identity, then one read-back per configuration register; the SPI switch first.
    std::vector<int> reads = {0x00, 0x40, 0x41, 0x45, 0x47};
    if (b.bus == "spi") reads.insert(reads.begin(), 0x7F);
    EXPECT_EQ(b.regs.reads, reads) << bus;
    // 2.5 ms is four sample periods at 1600 samples per second.
    EXPECT_EQ(b.mcu->sent, (std::vector<std::string>{"query_bmi160 0 40000"}));  // 2.5 ms
    // 72 ms of pauses, 10 more on SPI.
    EXPECT_GE(took, b.bus == "spi" ? 0.082 : 0.072) << bus;
  }
}

TEST(Bmi160, ReadBackAndIdentity) {
  Bmi b("i2c");
  // Writes to a stuck register don't take hold, so the read-back sees 0 instead of 0x0C and the
  // start ends there.
  b.regs.stuck.insert(0x41);
  EXPECT_EQ(DriverFixture::Start(*b.chip),
            "Failed to set BMI160 register [0x41] to 0xc: got 0x0. This is generally indicative of connection problems "
            "(e.g. faulty wiring) or a faulty bmi160 chip.");
  // Below 0x40, and the command register, are never read back.
  b.regs.reads.clear();
  // 0x3F is the last register below the read-back limit of 0x40.
  ASSERT_TRUE(b.chip->SetReg(0x3F, 5).has_value());
  ASSERT_TRUE(b.chip->SetReg(0x7E, 0x10).has_value());
  EXPECT_TRUE(b.regs.reads.empty());

  Bmi wrong("spi");
  // This replaces the correct identity set by the constructor, so the start fails before any
  // register is configured.
  wrong.regs.fixed[0x00] = 0xD3;
  EXPECT_EQ(DriverFixture::Start(*wrong.chip),
            "Invalid bmi160 id (got d3 vs d1).\nThis is generally indicative of connection problems\n(e.g. faulty "
            "wiring) or a faulty bmi160 chip.");
  // A short response is a bus error of its own, reported with the register number instead of a
  // made-up value.
  wrong.regs.short_reads = true;
  EXPECT_EQ(wrong.chip->ReadReg(0).error().Message(), "Unable to read BMI160 register [0x0]: short response");
}

TEST(Bmi160, StopSuspendsTheAccelerometer) {
  Bmi b("spi");
  // The client returns false, which declines the first batch it is given and so ends the
  // measurement.
  ASSERT_EQ(DriverFixture::Start(*b.chip, [](const value::Value&) { return false; }), "");
  // Clearing the start's writes leaves just what the stop adds.
  b.regs.writes.clear();
  // One record, so that a batch is made and declined.
  b.mcu->Queue({0x00, 0x08, 0x00, 0x00, 0x00, 0xF8}, 1);
  // The queued bytes are the little-endian values 2048, 0 and -2048. Delivering them makes the
  // client decline, and the stop follows within this call.
  b.chip->BatchBulk().ProcBatch(1.);
  EXPECT_FALSE(b.chip->BatchBulk().IsStarted());
  EXPECT_EQ(b.regs.writes, (Writes{{0x7E, 0x10}}));
  // The stop is a query with zero rest ticks, and it is sent in the form that waits for an answer.
  EXPECT_EQ(b.mcu->sent.back(), "query_bmi160 0 0 (acked)");
}

}  // namespace
}  // namespace zelto::extras::bmi160
