/*
 * Exercises the driver without hardware by replacing the bus and the board. FakeI2C answers from a
 * ChipRegisters map and logs writes there; FakeSensorMcu records commands and lets a test queue
 * raw words as bulk messages. LdcTest builds a new printer and board, and its Sensor method
 * creates the driver and runs the configuration callbacks, which has to happen before a client is
 * added. Tests then call ProcBatch themselves to move the stream on, so no timer is involved.
 */
#include "motionhost/internal/extras/ldc1612/ldc1612.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/logging/capture.h"

namespace zelto::extras::ldc1612 {
namespace {

// The chip's 16-bit registers behind the bus; writes are logged in order.
struct ChipRegisters {
  // Holds the right ids from the outset, so a sensor starts unless a test changes them.
  std::map<int, int> regs{{kManufacturerIdReg, kManufacturerId}, {kDeviceIdReg, kDeviceId}};
  std::vector<std::pair<int, int>> writes;
  // When set, reads return one byte instead of two.
  bool short_reads = false;
  // Reads of this register fail on the bus.
  int failing_read = -1;
  // Bits 6 to 10 of the drive current register: what the chip measured, read only.
  int measured_drive = 0;
};

class FakeI2C final : public adxl345::I2CDevice {
 public:
  explicit FakeI2C(ChipRegisters* chip) : chip_(chip) {}
  bus::QueuePtr GetCommandQueue() const override { return nullptr; }
  int GetOID() const override { return 9; }
  common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int, bool) override {
    // The default of -1 matches no register, because the register number is an unsigned byte.
    if (reg[0] == chip_->failing_read) return common::Fail(errors::NewMCUError("Unable to obtain 'i2c_response' response"));
    // A register that was never written is created here and reads 0.
    int v = chip_->regs[reg[0]];
    // Joins the written top five bits with the measured ones: 0x7800 written and 0x0180 measured
    // reads back as 0x7980. This way the driver's own write can't overwrite the measurement.
    if (reg[0] == kDriveCurrentReg) v = (v & 0xF800) | (chip_->measured_drive & 0x07C0);
    bus::Bytes response{static_cast<std::uint8_t>(v >> 8)};
    if (!chip_->short_reads) response.push_back(static_cast<std::uint8_t>(v & 0xFF));
    return bus::Params{{"response", msgproto::Value(response)}};
  }
  common::Status I2CWrite(const bus::Bytes& data, std::uint64_t, std::uint64_t, bool) override {
    // The first byte is the register, followed by the value high byte first, as SetReg sends it.
    const int v = data[1] * 256 + data[2];
    chip_->writes.emplace_back(data[0], v);
    chip_->regs[data[0]] = v;
    return common::Ok();
  }

 private:
  ChipRegisters* chip_;
};

// A board with a 16 MHz clock used consistently in all conversions. It keeps every command for
// later comparison and holds the bulk queue that the driver's reader pulls from.
class FakeSensorMcu final : public adxl345::SensorMCU {
 public:
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override { return c; }
  double ClockToPrintTime(std::uint64_t c) const override { return static_cast<double>(c) / 16e6; }
  std::uint64_t SecondsToClock(double s) const override { return static_cast<std::uint64_t>(s * 16e6); }
  common::Result<std::function<common::Result<msgproto::Params>(int)>> LookupStatusQuery(
      const std::string&, int, std::shared_ptr<chelper::CommandQueue>) override {
    return std::function<common::Result<msgproto::Params>(int)>([this](int) -> common::Result<msgproto::Params> {
      // Each status query moves the clock on by 1600000 ticks, 0.1 s or one batch interval. The
      // sequence it reports is that of the next message to be queued, so everything queued so far
      // counts as sent.
      clock += 1600000;
      return msgproto::Params{{"clock", static_cast<std::uint32_t>(clock)},
                              {"query_ticks", std::uint32_t{20}},
                              {"next_sequence", static_cast<std::uint16_t>(sequence)},
                              {"buffered", std::uint32_t{0}},
                              {"possible_overflows", std::uint16_t{0}}};
    });
  }
  std::shared_ptr<bulk_sensor::BulkDataQueue> NewBulkQueue(int) override {
    queue = std::shared_ptr<bulk_sensor::BulkDataQueue>(new TestQueue());
    return queue;
  }
  // The restart mark takes precedence over the init mark, and each kind goes into a list of its
  // own.
  void AddConfigCmd(const std::string& cmd, bool is_init, bool on_restart) override {
    (on_restart ? restart : is_init ? init : config).push_back(cmd);
  }
  int CreateOid() override { return next_oid++; }
  double EstimatedPrintTime(double eventtime) const override { return eventtime; }
  bool IsFileOutput() const override { return file_output; }
  // The requested format is ignored; whatever is looked up logs to `sent` under the fixed name
  // query_ldc1612.
  common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(std::string_view, bus::QueuePtr) override {
    return std::shared_ptr<bus::CommandSender>(std::make_shared<Sender>(&sent));
  }
  std::uint64_t PrintTimeToClock(double t) const override { return static_cast<std::uint64_t>(t * 16e6); }
  void RegisterConfigCallback(mcu::ConfigCallback cb) override { callbacks.push_back(std::move(cb)); }

  // One bulk message of 32-bit big-endian words.
  void Queue(const std::vector<std::uint32_t>& words) {
    bus::Bytes data;
    for (std::uint32_t w : words) {
      // Most significant byte first, to match the reader's big-endian format: 0x02000001 becomes
      // 02 00 00 01.
      for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(w >> shift));
    }
    // Needs the queue that NewBulkQueue makes, so a sensor must have been built first. The
    // sequence goes up afterwards and has to match what the status query reports.
    queue->HandleData({{"oid", std::uint8_t{0}}, {"sequence", static_cast<std::uint16_t>(sequence)}, {"data", data}});
    ++sequence;
  }

  struct Sender final : bus::CommandSender {
    explicit Sender(std::vector<std::string>* log) : log_(log) {}
    void Send(const bus::Args& a, std::uint64_t, std::uint64_t) override { log_->push_back(Text(a)); }
    // The suffix lets a test tell an acknowledged stop from a plain send.
    void SendWaitAck(const bus::Args& a, std::uint64_t, std::uint64_t) override { log_->push_back(Text(a) + " acked"); }
    static std::string Text(const bus::Args& a) {
      std::string out = "query_ldc1612";
      for (const auto& v : a) out += " " + bus::ToString(v);
      return out;
    }
    std::vector<std::string>* log_;
  };
  struct TestQueue : bulk_sensor::BulkDataQueue {};
  std::shared_ptr<bulk_sensor::BulkDataQueue> queue;
  std::uint64_t clock = 0;
  int sequence = 0;
  int next_oid = 0;
  bool file_output = false;
  std::vector<std::string> config, init, restart, sent;
  std::vector<mcu::ConfigCallback> callbacks;
};

// Collects the log lines.
using logging::LogCapture;

// A tool head that dwells and waits at once.
class FakeToolhead final : public configfile::PrinterObject, public adxl345::AccelToolhead {
 public:
  double GetLastMoveTime() override { return 1.0; }
  void WaitMoves() override {}
  common::Status Dwell(double) override { return common::Ok(); }
};

class LdcTest : public extras::testing::ModuleFixture {
 protected:
  void SetUp() override { Build("[probe_eddy_current p]\n"); }
  void TearDown() override { logging::SetOutput(nullptr); }
  // Replaces everything, so a test can call it repeatedly. The old sensor goes first because it
  // holds a plain pointer to the printer being replaced. Webhooks serve the endpoint that the
  // sensor registers, and the toolhead serves the drive current calibration. A new board and reset
  // registers empty the logs.
  void Build(const std::string& text) {
    sensor_.reset();
    ModuleFixture::Build(text);
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    ASSERT_TRUE(printer_->AddObject("toolhead", std::make_shared<FakeToolhead>()).has_value());
    mcu_ = std::make_shared<FakeSensorMcu>();
    regs_ = {};
  }
  // The sensor of the section, through its configuration phase.
  std::shared_ptr<LDC1612> Sensor(const std::string& section = "probe_eddy_current p") {
    // No calibration and no board object are given: heights stay at the placeholder, and error
    // names are left empty by BuildConfig.
    auto s = LDC1612::NewWithDevices(config_->GetSection(section), nullptr, std::make_shared<FakeI2C>(&regs_), mcu_,
                                     nullptr);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return nullptr;
    // Runs BuildConfig by hand; without it the start would fail for lack of a query command.
    for (auto& cb : mcu_->callbacks) EXPECT_TRUE(cb().has_value());
    // Keeps the sensor alive after the test drops its own pointer, since the driver's callbacks
    // hold it only weakly.
    sensor_ = *s;
    return *s;
  }
  std::string Run(const std::string& line) {
    Ready();
    return ModuleFixture::Run(line);
  }

  std::shared_ptr<FakeSensorMcu> mcu_;
  std::shared_ptr<LDC1612> sensor_;
  ChipRegisters regs_;
};

TEST_F(LdcTest, TheClockAndTheHighestFrequencySetTheDividerAndTheRegisters) {
  struct Case {
    std::string options;
    int sensor_div;
    double freq_conv;
    std::vector<std::pair<int, int>> writes;
  };
  // The middle case lies exactly on the limit, 4 * 6000000 / 12000000 = 2, and the last just above
  // it, where rounding up gives 3 and the register 3 * 4096 + 1 = 0x3001. An empty write list
  // means that only the divider and the factor are checked.
  const Case cases[] = {
      {"", 2, 0.08940696716308594,
       {{0x08, 1875}, {0x0C, 0}, {0x10, 3750}, {0x14, 0x2001}, {0x19, 0xF801}, {0x1B, 0x020D}, {0x1A, 0x1601},
        {0x1E, 0x7800}}},
      {"max_sensor_hz: 6000000\n", 2, 0.08940696716308594, {}},
      {"max_sensor_hz: 6000001\nreg_drive_current: 1\n", 3, 0.1341104507446289,
       {{0x08, 1875}, {0x0C, 0}, {0x10, 3750}, {0x14, 0x3001}, {0x19, 0xF801}, {0x1B, 0x020D}, {0x1A, 0x1601},
        {0x1E, 0x0800}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Build("[probe_eddy_current p]\n" + c.options);
    auto s = Sensor();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SensorDiv(), c.sensor_div);
    EXPECT_DOUBLE_EQ(s->FreqConv(), c.freq_conv);
    if (c.writes.empty()) continue;
    // The reactor isn't running, so the start happens within this call and the writes can be
    // compared at once.
    ASSERT_TRUE(s->AddClient([](const value::Value&) { return true; }).has_value());
    EXPECT_EQ(regs_.writes, c.writes);
    // Half a sample period of polling on the 16 MHz board.
    EXPECT_EQ(mcu_->sent, std::vector<std::string>{"query_ldc1612 0 20000"});
  }
  // Each case built a new board, so these lists hold the commands of the last case alone.
  EXPECT_EQ(mcu_->config, std::vector<std::string>{"config_ldc1612 oid=0 i2c_oid=9"});
  EXPECT_EQ(mcu_->restart, std::vector<std::string>{"query_ldc1612 oid=0 rest_ticks=0"});
}

TEST_F(LdcTest, EveryCountSurvivesTheRoundTripThroughAFrequency) {
  auto s = Sensor();
  ASSERT_TRUE(s);
  // Covers zero, the largest valid count and the largest value that 28 bits can hold.
  for (std::uint32_t raw : {0u, 1u, 123u, 0x0123456u, 0x03FFFFFFu, 0x0FFFFFFFu}) {
    EXPECT_EQ(s->ConvertFrequencyToRaw(s->ConvertRawToFrequency(raw)), raw);
  }
}

TEST_F(LdcTest, AChipThatAnswersWithAnotherIdDoesNotStart) {
  auto s = Sensor();
  ASSERT_TRUE(s);
  // Changed after the sensor was built, which shows that the ids are read at the start of
  // streaming and not during construction.
  regs_.regs[kDeviceIdReg] = 0x1234;
  auto r = s->BatchBulk().AddClient([](const value::Value&) { return true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "Invalid ldc1612 id (got 5449,1234 vs 5449,3055).\nThis is generally indicative of connection "
            "problems\n(e.g. faulty wiring) or a faulty ldc1612 chip.");
  // The refusal comes before any programming, and the failed start leaves the helper stopped.
  EXPECT_TRUE(regs_.writes.empty());
  EXPECT_FALSE(s->BatchBulk().IsStarted());
  // A board that writes to a file passes the check, and every register reads 0.
  mcu_->file_output = true;
  EXPECT_EQ(*s->ReadReg(kDeviceIdReg), 0);
  // The register still holds the wrong id; only the file output setting has changed.
  EXPECT_TRUE(s->BatchBulk().AddClient([](const value::Value&) { return true; }).has_value());
  regs_.short_reads = true;
  // File output must be off again, or ReadReg would return 0 without reaching the bus.
  mcu_->file_output = false;
  auto short_read = s->ReadReg(0x1E);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().Message(), "Unable to read LDC1612 register [0x1e]: short response");
}

TEST(ConvertSamples, ErrorWordsAreCountedNamedAndMostlyKept) {
  auto log = std::make_shared<LogCapture>();
  logging::SetOutput(log);
  struct Case {
    std::uint32_t raw;
    bool kept;
    double freq;
    const char* message;
  };
  const double conv = 0.08940696716308594;
  // Each bad word here triggers exactly one message. 0x04000000 is one above the largest valid
  // count with no flag set, hence "soft"; 0x40000123 has a small count but the flag, hence "hard".
  // The two words starting with FFFF are board reports, the second with a code missing from the
  // names below.
  const Case cases[] = {
      {0x00000123, true, 0x123 * conv, nullptr},
      {0x00000000, true, 0, "Frequency under valid range"},
      {0x04000000, true, 0x04000000 * conv, "Frequency over valid soft range"},
      {0x40000123, true, 0x123 * conv, "Frequency over valid hard range"},
      {0x20000123, true, 0x123 * conv, "Conversion Watchdog timeout"},
      {0x10000123, true, 0x123 * conv, "Amplitude Low/High warning"},
      {0x80000123, true, 0x123 * conv, "Frequency under valid range"},
      {0xFFFF0001, false, 0, "I2C_TIMEOUT"},
      {0xFFFF0007, false, 0, "Unknown ldc1612 error"},
  };
  const SensorErrors names{{0, "I2C_READ"}, {1, "I2C_TIMEOUT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    log->Clear();
    int errors = 0;
    const value::List out =
        ConvertSamples({bulk_sensor::Sample{1.23456789, {std::uint64_t{c.raw}}}}, conv, names, "p", &errors);
    // Each word adds at most one to the count, whether or not its row is kept.
    EXPECT_EQ(errors, c.message ? 1 : 0);
    ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      const auto& row = out[0].AsList();
      // 1.23456789 rounded to six decimals.
      EXPECT_EQ(row[0].AsDouble(), 1.234568);
      EXPECT_DOUBLE_EQ(row[1].AsDouble(), RoundHalfEven(c.freq, 3));
      EXPECT_EQ(row[2].AsDouble(), kNoHeight);
    }
    if (c.message) {
      EXPECT_EQ(log->Count(std::string("p: ") + c.message + " (1)"), 1) << ::testing::PrintToString(log->Lines());
    }
  }
  // One line per message and batch, however many words carry it.
  log->Clear();
  int errors = 0;
  std::vector<bulk_sensor::Sample> three(3, bulk_sensor::Sample{0, {std::uint64_t{0}}});
  // A sample without values: it adds neither a row nor an error, so four samples give three of
  // each.
  three.push_back(bulk_sensor::Sample{0, {}});
  EXPECT_EQ(ConvertSamples(three, conv, names, "p", &errors).size(), 3u);
  EXPECT_EQ(errors, 3);
  EXPECT_EQ(log->Lines().size(), 1u);
  EXPECT_EQ(log->Count("p: Frequency under valid range (3)"), 1);
  // This test doesn't use the fixture, so it has to detach the log capture itself.
  logging::SetOutput(nullptr);
}

TEST_F(LdcTest, BatchesCarryTheErrorCountSinceTheStartAndNothingWhenEmpty) {
  auto s = Sensor();
  ASSERT_TRUE(s);
  std::vector<value::Value> got;
  ASSERT_TRUE(s->AddClient([&](const value::Value& m) {
                 got.push_back(m);
                 // Returning true keeps the client attached for the later batches.
                 return true;
               }).has_value());
  s->BatchBulk().ProcBatch(1.0);
  EXPECT_TRUE(got.empty()) << "an empty batch reaches no client";
  // Only the middle word is bad, and it is kept: three rows and one error. The next batch adds one
  // more bad word, so its count reads 2, not 1.
  mcu_->Queue({0x02000000, 0, 0x02000001});
  s->BatchBulk().ProcBatch(1.1);
  mcu_->Queue({0});
  s->BatchBulk().ProcBatch(1.2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Find("data")->AsList().size(), 3u);
  EXPECT_EQ(got[0].Find("errors")->AsInt(), 1);
  EXPECT_EQ(got[1].Find("errors")->AsInt(), 2);
}

TEST_F(LdcTest, DriveCurrentCalibrationReadsBitsSixToTenAndStagesThem) {
  struct Case {
    int reg;
    int want;
  };
  // Both ends of the five-bit range, and one value in between: 0x0180 >> 6 = 6.
  for (const Case c : {Case{0x07C0, 31}, Case{0x0000, 0}, Case{0x0180, 6}}) {
    // Starts each case with a new printer, so the staged value can't come from the case before.
    SetUp();
    auto s = Sensor();
    ASSERT_TRUE(s);
    // The same value that StartMeasurements writes, so the check of the restored register holds
    // whether or not streaming has begun when the command reads it.
    regs_.regs[kConfigReg] = 0x1601;
    regs_.measured_drive = c.reg;
    output_.clear();
    ASSERT_EQ(Run("LDC_CALIBRATE_DRIVE_CURRENT CHIP=p"), "");
    ASSERT_FALSE(output_.empty());
    EXPECT_EQ(output_.back(), common::Sprintf("// probe_eddy_current p: reg_drive_current: %d\n// The SAVE_CONFIG command "
                                              "will update the printer config file\n// with the above and restart "
                                              "the printer.",
                                              c.want));
    // The configuration register is set for the reading and put back afterwards.
    EXPECT_EQ(regs_.regs[kConfigReg], 0x1601);
    // The staged value is looked up under the full section name in the status of the configfile
    // object, and it is stored as a string.
    const value::Value status = configfile_->GetStatus(0);
    const value::Value* pending = status.Find("save_config_pending_items");
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(*pending->Find("probe_eddy_current p")->Find("reg_drive_current"), value::Value(std::to_string(c.want)));
  }
}

TEST_F(LdcTest, AFailedDriveCurrentCalibrationLetsGoOfTheSensor) {
  auto s = Sensor();
  ASSERT_TRUE(s);
  // The id registers still read correctly, so streaming starts and the failure comes only at the
  // drive current reading.
  regs_.failing_read = kDriveCurrentReg;
  EXPECT_EQ(Run("LDC_CALIBRATE_DRIVE_CURRENT CHIP=p"), "Unable to obtain 'i2c_response' response");
  // Clearing the flag doesn't detach the client by itself, so the stream is still running when the
  // command returns.
  ASSERT_TRUE(s->BatchBulk().IsStarted());
  // The calibration's client leaves at the next batch, and the stream stops with it.
  mcu_->Queue({0x01000000});
  s->BatchBulk().ProcBatch(1.0);
  EXPECT_FALSE(s->BatchBulk().IsStarted());
  // The last command is the acknowledged stop with zero rest ticks.
  EXPECT_EQ(mcu_->sent.back(), "query_ldc1612 0 0 acked");
}

}  // namespace
}  // namespace zelto::extras::ldc1612
