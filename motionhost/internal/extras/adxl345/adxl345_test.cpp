/*
 * Tests the ADXL345 driver from its configuration commands to its converted rows. Most tests use
 * DriverFixture, whose fake registers and microcontroller record what the driver writes and sends,
 * and whose Start begins streaming and returns the error text. Chip builds the driver for a
 * section and, unless told otherwise, runs the configuration phase that has to come before a
 * start. Record decoding is tested by itself, and the last test loads a section through the real
 * SPI objects to check the commands they produce.
 */
#include "motionhost/internal/extras/adxl345/adxl345.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/adxl345/testing/accel_fakes.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::adxl345 {
namespace {

using testing::DriverFixture;
using testing::Writes;

class Adxl345Test : public ::testing::Test, public DriverFixture {
 protected:
  // One section for each path: defaults, a name with a mapped axis and the slowest rate, and a
  // rate the chip doesn't have.
  Adxl345Test()
      : DriverFixture("[adxl345]\n[adxl345 bed]\naxes_map: -x, y, z\nrate: 25\n[adxl345 odd]\nrate: 3000\n") {}
  std::shared_ptr<ADXL345> Chip(const std::string& section, bool configure = true) {
    // The start sequence compares this register with the expected id, so without it a start would
    // fail at its first step.
    regs.fixed[kRegDevID] = kAdxl345DevID;
    auto chip = ADXL345::NewWithDevices(Section(section), std::make_shared<testing::FakeSPI>(&regs), mcu);
    EXPECT_TRUE(chip.has_value()) << chip.error().Message();
    if (!chip) return nullptr;
    // The query command becomes usable in this phase; passing false leaves the chip built but
    // unable to start.
    if (configure) {
      EXPECT_TRUE(mcu->Configure().has_value());
    }
    return *chip;
  }
};

// Two chips share one microcontroller here, so the second gets oid 1. The interval is four sample
// periods: 4/3200 s is 20000 ticks, which puts the fake clock at 16 MHz, and 4/25 s is then
// 2560000 ticks.
TEST_F(Adxl345Test, ConfigurationAndStartPerRate) {
  auto chip = Chip("adxl345");
  ASSERT_TRUE(chip);
  EXPECT_EQ(chip->GetName(), "adxl345");
  EXPECT_EQ(mcu->config, (std::vector<std::string>{"config_adxl345 oid=0 spi_oid=7"}));
  EXPECT_EQ(mcu->restart, (std::vector<std::string>{"query_adxl345 oid=0 rest_ticks=0"}));
  EXPECT_EQ(mcu->looked_up, (std::vector<std::string>{"query_adxl345 oid=%c rest_ticks=%u"}));
  EXPECT_EQ(mcu->status_query, "query_adxl345_status oid=%c 0");
  ASSERT_EQ(Start(*chip), "");
  // Standby, ±16 g at full resolution, FIFO emptied, 3200 Hz, stream mode, then measure
  // once the microcontroller polls every 1.25 ms.
  EXPECT_EQ(regs.writes, (Writes{{0x2D, 0x00}, {0x31, 0x0B}, {0x38, 0x00}, {0x2C, 0x0F}, {0x38, 0x90}, {0x2D, 0x08}}));
  EXPECT_EQ(mcu->sent, (std::vector<std::string>{"query_adxl345 0 20000"}));

  auto bed = Chip("adxl345 bed");
  ASSERT_TRUE(bed);
  EXPECT_EQ(bed->GetName(), "bed");
  // The records of the first chip are cleared, so that index 3 below is the rate write of this
  // start.
  regs.writes.clear();
  mcu->sent.clear();
  ASSERT_EQ(Start(*bed), "");
  EXPECT_EQ(regs.writes[3], std::make_pair(0x2C, 0x08));
  EXPECT_EQ(mcu->sent, (std::vector<std::string>{"query_adxl345 1 2560000"}));  // 160 ms
  auto webhooks = std::dynamic_pointer_cast<webhooks::WebHooks>(*printer->LookupObject("webhooks"));
  EXPECT_TRUE(webhooks->GetCallback("adxl345/dump_adxl345").has_value());

  auto odd = ADXL345::NewWithDevices(Section("adxl345 odd"), std::make_shared<testing::FakeSPI>(&regs), mcu);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "Invalid rate parameter: 3000");
}

TEST(Adxl345Records, ThirteenBitCounts) {
  struct Case {
    std::array<int, 5> bytes;
    std::optional<std::array<int, 3>> raw;
  };
  // The first three cases reach the sign bit: z in the second is 0x1710 - 0x2000 = -2288, and all
  // bits set gives -1 on each axis. The fourth is the largest positive count, 0x0FFF = 4095. The
  // last has the error flag set and yields nothing.
  const Case cases[] = {
      {{0xFF, 0x00, 0x00, 0x1F, 0x00}, std::array<int, 3>{-1, 0, 0}},
      {{0x00, 0x00, 0x10, 0xE0, 0x40}, std::array<int, 3>{0, 0, -2288}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, std::array<int, 3>{-1, -1, -1}},
      {{0xFF, 0xFF, 0x00, 0x0F, 0x0F}, std::array<int, 3>{4095, 4095, 0}},
      {{0x00, 0x00, 0x00, 0x00, 0x80}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto& b = c.bytes;
    EXPECT_EQ(DecodeRecord(b[0], b[1], b[2], b[3], b[4]), c.raw) << ::testing::PrintToString(b);
  }
}

TEST_F(Adxl345Test, BatchesCountFlaggedRecords) {
  auto chip = Chip("adxl345 bed");
  std::vector<value::Value> got;
  ASSERT_EQ(Start(*chip, [&](const value::Value& m) {
              got.push_back(m);
              return true;
            }),
            "");
  // Two good records (-1, 0, 0) around a flagged one.
  mcu->Queue({0xFF, 0x00, 0x00, 0x1F, 0x00, 0, 0, 0, 0, 0x80, 0xFF, 0x00, 0x00, 0x1F, 0x00}, 1);
  chip->BatchBulk().ProcBatch(1.);
  ASSERT_EQ(got.size(), 1u);
  // The flagged record between the two good ones is counted as an error and gives no row.
  EXPECT_EQ(got[0].Find("errors")->AsInt(), 1);
  const value::List& rows = got[0].Find("data")->AsList();
  ASSERT_EQ(rows.size(), 2u);
  // axes_map -x: output x is -37.0102971 per count of raw x.
  EXPECT_EQ(rows[0].AsList()[1].AsNumber(), 37.010297);
  EXPECT_EQ(rows[0].AsList()[2].AsNumber(), 0.);
  // A batch of flagged records only still reports, with no rows.
  mcu->Queue({0, 0, 0, 0, 0x80}, 10);
  chip->BatchBulk().ProcBatch(1.1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].Find("data")->AsList().empty());
  // The count isn't reset between batches: 1 from the first plus 10 from this one.
  EXPECT_EQ(got[1].Find("errors")->AsInt(), 11);
}

// A failed start has to return its own message and leave the batch helper stopped, whichever step
// failed: the id, a register write, a short read or the query command.
TEST_F(Adxl345Test, StartFailuresAndStop) {
  struct Case {
    const char* name;
    std::function<void(testing::ChipRegisters&)> fault;
    bool configure;
    std::string want;
  };
  const Case cases[] = {
      {"nothing connected", [](testing::ChipRegisters& r) { r.fixed[kRegDevID] = 0; }, true,
       "Invalid adxl345 id (got 0 vs e5).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or "
       "a faulty adxl345 chip."},
      {"a register that keeps its value", [](testing::ChipRegisters& r) { r.stuck.insert(kRegDataFormat); }, true,
       "Failed to set ADXL345 register [0x31] to 0xb: got 0x0. This is generally indicative of connection problems "
       "(e.g. faulty wiring) or a faulty adxl345 chip."},
      {"a short reply", [](testing::ChipRegisters& r) { r.short_reads = true; }, true,
       "Unable to read ADXL345 register [0x0]: short response"},
      {"no configuration phase yet", [](testing::ChipRegisters&) {}, false,
       "Internal error: query_adxl345 command is not configured"},
  };
  for (const auto& c : cases) {
    regs = {};
    mcu = std::make_shared<testing::FakeSensorMcu>();
    // A printer of its own for each case, because an accelerometer name can be defined once per
    // printer and the loop builds the same section again.
    DriverFixture fresh("[adxl345]\n");
    auto chip = ADXL345::NewWithDevices(fresh.Section("adxl345"), std::make_shared<testing::FakeSPI>(&regs), mcu);
    ASSERT_TRUE(chip.has_value());
    // Resetting regs has wiped the id, so it is set again before the fault; the first case then
    // overwrites it with 0.
    regs.fixed[kRegDevID] = kAdxl345DevID;
    if (c.configure) {
      ASSERT_TRUE(mcu->Configure().has_value());
    }
    // The fault comes after construction and configuration, so it is met by the start and not
    // earlier.
    c.fault(regs);
    EXPECT_EQ(Start(**chip), c.want) << c.name;
    EXPECT_FALSE((*chip)->BatchBulk().IsStarted()) << c.name;
  }

  // The last client leaving: standby, then the acknowledged stop of the polling.
  mcu = std::make_shared<testing::FakeSensorMcu>();
  auto chip = Chip("adxl345");
  // This client declines its first batch, which leaves the helper without clients and makes it
  // stop the chip.
  ASSERT_EQ(Start(*chip, [](const value::Value&) { return false; }), "");
  regs.writes.clear();
  // One plain record, so that there is a batch for the client to decline.
  mcu->Queue({0, 0, 0, 0, 0}, 1);
  chip->BatchBulk().ProcBatch(1.);
  EXPECT_FALSE(chip->BatchBulk().IsStarted());
  EXPECT_EQ(regs.writes, (Writes{{0x2D, 0x00}}));
  // Zero rest ticks end the polling. The stop waits for its acknowledgement, unlike the start
  // query, which is sent without one.
  EXPECT_EQ(mcu->sent.back(), "query_adxl345 0 0 (acked)");
}

// The section through the real SPI device and microcontroller objects.
class Adxl345ConfigTest : public extras::testing::OutputsFixture {};

TEST_F(Adxl345ConfigTest, HardwareSpiInModeThree) {
  Register();
  ASSERT_TRUE(BuildOutputs("[adxl345]\ncs_pin: PA4\nspi_bus: spi1\n"));
  // The driver registers its dump endpoint while the section loads, so the webhooks object has to
  // be there first.
  ASSERT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
  auto chip = Load("adxl345");
  ASSERT_TRUE(chip.has_value()) << chip.error().Message();
  Connect();
  // Read after Connect, once the configuration commands have been gathered.
  const auto cmds = ConfigCmds("mcu");
  auto has = [&](const std::string& cmd) { return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end(); };
  // The SPI device takes oid 0 and the sensor oid 1, so the sensor's command has to refer back to
  // 0. Mode 3 and 5 MHz come from the driver, as the section sets neither.
  EXPECT_TRUE(has("config_spi oid=0 pin=PA4 cs_active_high=0")) << ::testing::PrintToString(cmds);
  EXPECT_TRUE(has("spi_set_bus oid=0 spi_bus=spi1 mode=3 rate=5000000")) << ::testing::PrintToString(cmds);
  EXPECT_TRUE(has("config_adxl345 oid=1 spi_oid=0"));
}

}  // namespace
}  // namespace zelto::extras::adxl345
