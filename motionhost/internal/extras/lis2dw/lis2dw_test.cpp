/*
 * Tests the accelerometer driver at three levels: against fake buses and a fake microcontroller,
 * through the sample conversion alone, and through real config sections with their bus devices. In
 * the driver tests a shared register file stands behind either bus, and the fake microcontroller
 * records commands and supplies bulk data. Adding a client triggers the start sequence, and
 * calling the batch step by hand replaces the timer, so the outcome depends on no real time. The
 * table tests rebuild the whole fixture for every row.
 */
#include "motionhost/internal/extras/lis2dw/lis2dw.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/extras/lis3dh/lis3dh.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::lis2dw {
namespace {

using Writes = std::vector<std::pair<int, int>>;

// The chip's register file behind its bus: writes are logged in order; a register in
// `stuck` ignores writes, and `short_reads` answers reads with nothing.
struct ChipRegisters {
  // A register that was never written reads as 0, because operator[] creates the entry on first
  // access.
  std::map<int, int> regs;
  std::set<int> stuck;
  bool short_reads = false;
  Writes writes;
  void Write(int reg, int value) {
    // The attempt is logged even for a stuck register, so the log shows what the driver sent and
    // regs what the chip kept.
    writes.emplace_back(reg, value);
    if (!stuck.contains(reg)) regs[reg] = value;
  }
};

// SPI side of the register file. Its oid of 7 differs from the I2C fake's 9, so a config command
// built from the wrong bus shows up in the comparison.
class FakeSPI final : public adxl345::SPIDevice {
 public:
  explicit FakeSPI(ChipRegisters* chip) : chip_(chip) {}
  bus::QueuePtr GetCommandQueue() const override { return nullptr; }
  int GetOID() const override { return 7; }
  void SPISend(const bus::Bytes& data, std::uint64_t, std::uint64_t) override { chip_->Write(data[0], data[1]); }
  common::Result<bus::Params> SPITransfer(const bus::Bytes& data, std::uint64_t, std::uint64_t) override {
    // The leading zero stands for the byte received during the address phase. With short_reads it
    // is the whole reply, so the driver must reject one byte as too short on SPI.
    bus::Bytes response{0};
    // The mask strips the read flag, so a request for 0x8F looks up register 0x0F.
    if (!chip_->short_reads) response.push_back(static_cast<std::uint8_t>(chip_->regs[data[0] & 0x7F]));
    return bus::Params{{"response", msgproto::Value(response)}};
  }

 private:
  ChipRegisters* chip_;
};

// I2C side of the register file. Replies carry only the register value, with no leading byte, and
// the address is used unmasked because I2C reads set no flag in it.
class FakeI2C final : public adxl345::I2CDevice {
 public:
  explicit FakeI2C(ChipRegisters* chip) : chip_(chip) {}
  bus::QueuePtr GetCommandQueue() const override { return nullptr; }
  int GetOID() const override { return 9; }
  common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int, bool) override {
    bus::Bytes response;
    if (!chip_->short_reads) response.push_back(static_cast<std::uint8_t>(chip_->regs[reg[0]]));
    return bus::Params{{"response", msgproto::Value(response)}};
  }
  common::Status I2CWrite(const bus::Bytes& data, std::uint64_t, std::uint64_t, bool) override {
    chip_->Write(data[0], data[1]);
    return common::Ok();
  }

 private:
  ChipRegisters* chip_;
};

// Turns each query into text such as "query_lis2dw 0 40000", oid first and then rest ticks. The
// acknowledged variant gets a suffix, so a test can tell which way a command was sent.
class RecordingSender final : public bus::CommandSender {
 public:
  explicit RecordingSender(std::vector<std::string>* log) : log_(log) {}
  void Send(const bus::Args& args, std::uint64_t, std::uint64_t) override { log_->push_back(Text(args)); }
  void SendWaitAck(const bus::Args& args, std::uint64_t, std::uint64_t) override {
    log_->push_back(Text(args) + " (acked)");
  }

 private:
  static std::string Text(const bus::Args& args) {
    std::string out = "query_lis2dw";
    for (const auto& a : args) out += " " + bus::ToString(a);
    return out;
  }
  std::vector<std::string>* log_;
};

// A 16 MHz microcontroller whose bulk status follows the messages the test queues.
class FakeSensorMcu final : public adxl345::SensorMCU {
 public:
  static constexpr double kFreq = 16000000.;
  // No wrap-around is handled, which is enough while the simulated clock stays below 2^32 ticks,
  // about 268 seconds at 16 MHz.
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override { return c; }
  double ClockToPrintTime(std::uint64_t c) const override { return static_cast<double>(c) / kFreq; }
  // The cast truncates: four sample periods at 1344 Hz are 47619.05 ticks and become 47619.
  std::uint64_t SecondsToClock(double s) const override { return static_cast<std::uint64_t>(s * kFreq); }
  common::Result<std::function<common::Result<msgproto::Params>(int)>> LookupStatusQuery(
      const std::string& format, int oid, std::shared_ptr<chelper::CommandQueue>) override {
    status_query = format + " " + std::to_string(oid);
    return std::function<common::Result<msgproto::Params>(int)>([this](int) -> common::Result<msgproto::Params> {
      // Each status query moves the clock on by 1600000 ticks, which is 0.1 s at 16 MHz, the
      // driver's own batch interval. The lambda captures this, so the fake must outlive the reader
      // that calls it.
      clock += 1600000;
      return msgproto::Params{{"clock", static_cast<std::uint32_t>(clock)},
                              {"query_ticks", std::uint32_t{20}},
                              {"next_sequence", static_cast<std::uint16_t>(sequence)},
                              {"buffered", std::uint32_t{0}},
                              {"possible_overflows", std::uint16_t{0}}};
    });
  }
  std::shared_ptr<bulk_sensor::BulkDataQueue> NewBulkQueue(int) override {
    // The fake keeps a reference to the queue it hands out, and Queue later feeds messages into it
    // as if they had come from the microcontroller.
    queue = std::shared_ptr<bulk_sensor::BulkDataQueue>(new TestQueue());
    return queue;
  }
  // Restart commands are kept apart from ordinary ones, so a test can check that the idle query is
  // filed as a restart command.
  void AddConfigCmd(const std::string& cmd, bool, bool on_restart) override {
    (on_restart ? restart : config).push_back(cmd);
  }
  int CreateOid() override { return next_oid++; }
  double EstimatedPrintTime(double eventtime) const override { return eventtime; }
  bool IsFileOutput() const override { return false; }
  // The requested format is ignored: whatever is looked up logs to the same sent list as a query.
  common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(std::string_view, bus::QueuePtr) override {
    return std::shared_ptr<bus::CommandSender>(std::make_shared<RecordingSender>(&sent));
  }
  std::uint64_t PrintTimeToClock(double t) const override { return static_cast<std::uint64_t>(t * kFreq); }
  // Callbacks are only stored. Chip runs them later, which lets a test look at a driver that has
  // not been configured yet.
  void RegisterConfigCallback(mcu::ConfigCallback cb) override { callbacks.push_back(std::move(cb)); }

  // One bulk message of `records` copies of the 6-byte record.
  void Queue(const bus::Bytes& record, int records) {
    bus::Bytes data;
    for (int i = 0; i < records; ++i) data.insert(data.end(), record.begin(), record.end());
    // The message carries the current sequence number before it is advanced, so the first one is 0
    // and the next status reports 1.
    queue->HandleData({{"oid", std::uint8_t{0}}, {"sequence", static_cast<std::uint16_t>(sequence)}, {"data", data}});
    ++sequence;
  }

  struct TestQueue : bulk_sensor::BulkDataQueue {};
  std::shared_ptr<bulk_sensor::BulkDataQueue> queue;
  std::string status_query;
  std::uint64_t clock = 0;
  int sequence = 0;
  int next_oid = 0;
  std::vector<std::string> config, restart, sent;
  std::vector<mcu::ConfigCallback> callbacks;
};

// The driver on fake devices, with the real registry, dispatcher and API endpoints.
class LisDriverTest : public ::testing::Test {
 protected:
  // Called again by the table tests for every row, so it must replace all that a previous row
  // used. The new microcontroller restarts oids at 0 and empties the logs; regs_ is not touched
  // here and has to be cleared by the caller.
  void SetUp() override {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    // Only the lis2dw section remaps its axes; lis3dh has no options and uses the defaults.
    auto fc = configfile::BuildFileConfig("[lis2dw]\naxes_map: y, z, -x\n[lis3dh]\n", "printer.cfg");
    ASSERT_TRUE(fc.has_value()) << fc.error().Message();
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    config_ = std::make_unique<configfile::ConfigWrapper>(printer_.get(), fileconfig_, nullptr, "printer");
    ASSERT_TRUE(printer_->AddObject("gcode", gcode::GCodeDispatch::New(printer_.get())).has_value());
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    mcu_ = std::make_shared<FakeSensorMcu>();
  }
  // The chip of `type` on `bus_type`, through its configuration phase unless told not to.
  std::shared_ptr<LIS2DW> Chip(const std::string& type, const std::string& bus_type, bool configure = true) {
    const int id = type == kLIS2DW ? kLis2dwDevID : kLis3dhDevID;
    // The matching ID is stored on each call, so a test that wants a wrong one must change it
    // after Chip returns.
    regs_.regs[kRegWhoAmI] = id;
    auto chip = LIS2DW::NewWithDevices(config_->GetSection(type == kLIS2DW ? "lis2dw" : "lis3dh"), type, bus_type,
                                       bus_type == "spi" ? std::make_shared<FakeSPI>(&regs_) : nullptr,
                                       bus_type == "i2c" ? std::make_shared<FakeI2C>(&regs_) : nullptr, mcu_);
    EXPECT_TRUE(chip.has_value()) << chip.error().Message();
    if (!chip) return nullptr;
    if (configure) {
      // Running the stored callbacks calls BuildConfig, which sets the query command and the
      // reader's status query.
      for (auto& cb : mcu_->callbacks) EXPECT_TRUE(cb().has_value());
    }
    return *chip;
  }
  // Adds a client before the reactor runs, so the start runs at once.
  std::string Start(LIS2DW& chip, bulk_sensor::ClientCallback cb = [](const value::Value&) { return true; }) {
    // An empty string means success; otherwise it is the text of the start error, which AddClient
    // passes on.
    auto r = chip.BatchBulk().AddClient(std::move(cb));
    return r ? std::string() : r.error().Message();
  }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<FakeSensorMcu> mcu_;
  ChipRegisters regs_;
};

// Checks the exact order of register writes. The FIFO register shows up twice in each row: once
// from the configuration list and once more after the query has been sent.
TEST_F(LisDriverTest, StartWritesPerChipAndBus) {
  struct Case {
    const char* type;
    const char* bus;
    Writes writes;
    const char* query;
  };
  const Case cases[] = {
      // Auto-increment on and I2C off only when the chip is on SPI.
      {kLIS2DW, "spi", {{0x21, 0x06}, {0x25, 0x34}, {0x2E, 0xC0}, {0x20, 0x94}, {0x2E, 0xC0}}, "query_lis2dw 0 40000"},
      {kLIS2DW, "i2c", {{0x25, 0x34}, {0x2E, 0xC0}, {0x20, 0x94}, {0x2E, 0xC0}}, "query_lis2dw 0 40000"},
      {kLIS3DH,
       "i2c",
       {{0x20, 0x97}, {0x21, 0x00}, {0x23, 0x38}, {0x24, 0x40}, {0x2E, 0x80}, {0x2E, 0x80}},
       "query_lis2dw 0 47619"},
  };
  // The query column follows from the data rate: 4 / 1600 s gives 40000 ticks at 16 MHz and 4 /
  // 1344 s gives 47619.
  for (const auto& c : cases) {
    SetUp();
    regs_ = {};
    auto chip = Chip(c.type, c.bus);
    ASSERT_TRUE(chip);
    EXPECT_EQ(mcu_->config, (std::vector<std::string>{std::string("config_lis2dw oid=0 bus_oid=") +
                                                      (std::string(c.bus) == "spi" ? "7" : "9") + " bus_oid_type=" +
                                                      c.bus + " lis_chip_type=" + c.type}));
    EXPECT_EQ(mcu_->restart, (std::vector<std::string>{"query_lis2dw oid=0 rest_ticks=0"}));
    EXPECT_EQ(mcu_->status_query, "query_lis2dw_status oid=%c 0");
    ASSERT_EQ(Start(*chip), "") << c.type << " " << c.bus;
    EXPECT_EQ(regs_.writes, c.writes) << c.type << " " << c.bus;
    // One entry only, with no acknowledgement suffix: the start sends its query without waiting.
    EXPECT_EQ(mcu_->sent, (std::vector<std::string>{c.query})) << c.type << " " << c.bus;
    EXPECT_TRUE(chip->BatchBulk().IsStarted());
  }
}

// Follows one client through a whole session: an empty interval, a batch with data, and the stop
// caused by the client leaving.
TEST_F(LisDriverTest, BatchesCarryMappedAccelerationsAndTheStopRestoresBypass) {
  auto chip = Chip(kLIS2DW, "spi");
  std::vector<value::Value> got;
  bool keep = true;
  // keep is captured by reference, so changing it later alters what the callback returns and
  // thereby ends the subscription.
  ASSERT_EQ(Start(*chip, [&](const value::Value& m) {
              got.push_back(m);
              return keep;
            }),
            "");
  // No record yet: no batch.
  chip->BatchBulk().ProcBatch(1.);
  EXPECT_TRUE(got.empty());
  // raw (1, -1, -32768) with axes_map y, z, -x.
  mcu_->Queue({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80}, 8);
  // Two messages of eight records each are delivered together as a single batch of 16 rows.
  mcu_->Queue({0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80}, 8);
  chip->BatchBulk().ProcBatch(1.1);
  ASSERT_EQ(got.size(), 1u);
  const value::Value& msg = got[0];
  EXPECT_EQ(msg.Find("errors")->AsInt(), 0);
  EXPECT_EQ(msg.Find("overflows")->AsInt(), 0);
  const value::List& rows = msg.Find("data")->AsList();
  ASSERT_EQ(rows.size(), 16u);
  double last_time = -1;
  for (const auto& row : rows) {
    const value::List& r = row.AsList();
    ASSERT_EQ(r.size(), 4u);
    // Times must still rise strictly after rounding to six decimals; at 1600 samples per second
    // neighbours are about 0.000625 s apart.
    EXPECT_GT(r[0].AsNumber(), last_time);
    EXPECT_EQ(r[0].AsNumber(), adxl345::RoundTo6(r[0].AsNumber()));
    last_time = r[0].AsNumber();
    // Output x is raw y, so -1 * 4.7856452 rounds to -4.785645. Output y is raw z at the 16-bit
    // minimum, and output z is raw x = 1 with its sign flipped.
    EXPECT_EQ(r[1].AsNumber(), -4.785645);
    EXPECT_EQ(r[2].AsNumber(), adxl345::RoundTo6(-32768 * kLis2dwScale));
    EXPECT_EQ(r[3].AsNumber(), -4.785645);
  }

  // The last client leaves: FIFO bypass around the stop of the polling.
  regs_.writes.clear();
  keep = false;
  // A record is needed here, since an empty batch would never reach the client and it could not
  // ask to leave.
  mcu_->Queue({0, 0, 0, 0, 0, 0}, 1);
  chip->BatchBulk().ProcBatch(1.2);
  EXPECT_FALSE(chip->BatchBulk().IsStarted());
  EXPECT_EQ(regs_.writes, (Writes{{0x2E, 0x00}, {0x2E, 0x00}}));
  // The stop is sent as an interval of 0 and, unlike the start, waits for the acknowledgement.
  EXPECT_EQ(mcu_->sent.back(), "query_lis2dw 0 0 (acked)");
}

// Each row breaks one thing and expects the exact error text from the client's start. The rows
// cover both buses, because a short reply means one byte on SPI and none on I2C.
TEST_F(LisDriverTest, StartFailures) {
  struct Case {
    const char* name;
    const char* type;
    const char* bus;
    std::function<void(ChipRegisters&)> fault;
    bool configure;
    std::string want;
  };
  const Case cases[] = {
      {"nothing connected", kLIS2DW, "spi", [](ChipRegisters& r) { r.regs[kRegWhoAmI] = 0; }, true,
       "Invalid lis2dw id (got 0 vs 44).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or "
       "a faulty lis2dw chip."},
      {"the other chip", kLIS3DH, "i2c", [](ChipRegisters& r) { r.regs[kRegWhoAmI] = 0x44; }, true,
       "Invalid lis3dh id (got 44 vs 33).\nThis is generally indicative of connection problems\n(e.g. faulty wiring) or "
       "a faulty lis3dh chip."},
      {"a register that keeps its value", kLIS2DW, "spi", [](ChipRegisters& r) { r.stuck.insert(kRegCtrlReg6); },
       true,
       "Failed to set LIS2DW register [0x25] to 0x34: got 0x0. This is generally indicative of connection problems "
       "(e.g. faulty wiring) or a faulty lis2dw chip."},
      {"a short reply", kLIS3DH, "i2c", [](ChipRegisters& r) { r.short_reads = true; }, true,
       "Unable to read LIS3DH register [0xf]: short response"},
      {"a short SPI reply", kLIS2DW, "spi", [](ChipRegisters& r) { r.short_reads = true; }, true,
       "Unable to read LIS2DW register [0xf]: short response"},
      {"no configuration phase yet", kLIS2DW, "i2c", [](ChipRegisters&) {}, false,
       "Internal error: query_lis2dw command is not configured"},
  };
  for (const auto& c : cases) {
    SetUp();
    regs_ = {};
    auto chip = Chip(c.type, c.bus, c.configure);
    ASSERT_TRUE(chip);
    // The fault is applied after construction because Chip stores the right ID itself and would
    // overwrite a wrong one. Building the driver reads no register, so the fault first matters at
    // the start.
    c.fault(regs_);
    EXPECT_EQ(Start(*chip), c.want) << c.name;
    // A failed start must leave the helper stopped, not half running.
    EXPECT_FALSE(chip->BatchBulk().IsStarted()) << c.name;
  }
}

TEST(LisConvertTest, RecordsBecomeRows) {
  const double s = kLis3dhScale;
  // Each entry is a source position and a scale, so this map keeps the axis order and only scales.
  adxl345::AxesMap identity{{{0, s}, {1, s}, {2, s}}};
  std::vector<bulk_sensor::Sample> samples = {
      {1.23456789, {std::int64_t{100}, std::int64_t{-200}, std::int64_t{300}}},
      {1.3, {std::int64_t{1}, std::int64_t{2}}},  // too short: skipped
  };
  const value::List rows = ConvertSamples(samples, identity);
  // The two-value sample is dropped entirely, not padded, so two samples give one row.
  ASSERT_EQ(rows.size(), 1u);
  const value::List& r = rows[0].AsList();
  EXPECT_EQ(r[0].AsNumber(), 1.234568);
  EXPECT_EQ(r[1].AsNumber(), adxl345::RoundTo6(100 * s));
  EXPECT_EQ(r[2].AsNumber(), adxl345::RoundTo6(-200 * s));
  // 300 * 7.18214529375 = 2154.643588125, which rounds to 2154.643588. The literal checks the
  // scale itself, while the two lines above would follow any change to it.
  EXPECT_EQ(r[3].AsNumber(), 2154.643588);
}

// The sections through the real bus devices and microcontroller objects (writing to a
// file): what the microcontrollers are configured with.
class LisConfigTest : public testing::OutputsFixture {};

TEST_F(LisConfigTest, ConfigurationOnSpiAndI2C) {
  lis2dw::Register();
  lis3dh::Register();
  // The last section puts its clock pin on the main microcontroller and its data pin on aux, so
  // loading it has to fail.
  ASSERT_TRUE(BuildOutputs("[lis2dw]\ncs_pin: PB12\nspi_software_sclk_pin: PB13\nspi_software_mosi_pin: PB15\n"
                           "spi_software_miso_pin: PB14\naxes_map: y, z, -x\n"
                           "[lis3dh hotend]\ni2c_mcu: aux\ni2c_software_scl_pin: aux:PB6\ni2c_software_sda_pin: aux:PB7\n"
                           "[lis2dw probe]\ni2c_mcu: aux\ni2c_address: 24\ni2c_software_scl_pin: PB6\n"
                           "i2c_software_sda_pin: aux:PB7\n"));
  ASSERT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
  auto a = Load("lis2dw");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto b = Load("lis3dh hotend");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(ErrorText(Load("lis2dw probe")), "lis2dw probe: i2c pins must be on same mcu");
  // The LIS3DH section also yields a LIS2DW object; only the type string, and the rate and scale
  // chosen from it, differ.
  auto hotend = std::dynamic_pointer_cast<LIS2DW>(*b);
  ASSERT_TRUE(hotend);
  EXPECT_EQ(hotend->GetName(), "hotend");
  EXPECT_EQ(hotend->GetLisType(), "LIS3DH");
  EXPECT_EQ(hotend->DataRate(), 1344);
  Connect();
  // Compares whole command strings and ignores their position, so other commands in the list do
  // not matter.
  auto has = [](const std::vector<std::string>& cmds, const std::string& cmd) {
    return std::find(cmds.begin(), cmds.end(), cmd) != cmds.end();
  };
  const auto main_cmds = ConfigCmds("mcu");
  EXPECT_TRUE(has(main_cmds, "config_spi oid=0 pin=PB12 cs_active_high=0")) << ::testing::PrintToString(main_cmds);
  // The bus device takes oid 0 before the driver asks for its own, so the chip gets oid 1 and
  // refers back to bus oid 0. The aux microcontroller counts separately and ends up with the same
  // numbers.
  EXPECT_TRUE(has(main_cmds, "config_lis2dw oid=1 bus_oid=0 bus_oid_type=spi lis_chip_type=LIS2DW"));
  EXPECT_TRUE(has(RestartCmds("mcu"), "query_lis2dw oid=1 rest_ticks=0"));
  const auto aux_cmds = ConfigCmds("mcu aux");
  EXPECT_TRUE(has(aux_cmds, "config_i2c oid=0")) << ::testing::PrintToString(aux_cmds);
  EXPECT_TRUE(has(aux_cmds, "config_lis2dw oid=1 bus_oid=0 bus_oid_type=i2c lis_chip_type=LIS3DH"));
  // Both chips answer on the one endpoint, by name.
  auto webhooks = Object<webhooks::WebHooks>("webhooks");
  EXPECT_TRUE(webhooks->GetCallback("lis2dw/dump_lis2dw").has_value());
}

}  // namespace
}  // namespace zelto::extras::lis2dw
