// Test doubles at the hardware boundary of the accelerometer drivers: a chip's register
// file behind an SPI or I2C device, and a microcontroller whose bulk status follows the
// messages a test queues, recording the commands it is given. Header only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/extras/adxl345/accel.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::adxl345::testing {

using Writes = std::vector<std::pair<int, int>>;

// Writes are logged in order (with the minimum clock they were given); a register in
// `stuck` ignores writes, `fixed` holds registers that read the same whatever is
// written, and `short_reads` answers reads with nothing.
struct ChipRegisters {
  std::map<int, int> regs;
  std::map<int, int> fixed;
  std::set<int> stuck;
  bool short_reads = false;
  Writes writes;
  std::vector<std::uint64_t> write_clocks;
  std::vector<int> reads;
  void Write(int reg, int value, std::uint64_t minclock = 0) {
    writes.emplace_back(reg, value);
    write_clocks.push_back(minclock);
    if (!stuck.contains(reg)) regs[reg] = value;
  }
  int Read(int reg) {
    reads.push_back(reg);
    auto it = fixed.find(reg);
    return it != fixed.end() ? it->second : regs[reg];
  }
};

// A register read is [reg | 0x80, 0] and answers in the second byte; anything else is a
// write of [reg, value].
class FakeSPI final : public SPIDevice {
 public:
  explicit FakeSPI(ChipRegisters* chip, int oid = 7) : chip_(chip), oid_(oid) {}
  bus::QueuePtr GetCommandQueue() const override { return nullptr; }
  int GetOID() const override { return oid_; }
  void SPISend(const bus::Bytes& data, std::uint64_t, std::uint64_t) override { chip_->Write(data[0], data[1]); }
  common::Result<bus::Params> SPITransfer(const bus::Bytes& data, std::uint64_t, std::uint64_t) override {
    bus::Bytes response(data.size(), 0);
    if (data[0] & 0x80) {
      if (chip_->short_reads) response.resize(1);
      if (response.size() > 1) response[1] = static_cast<std::uint8_t>(chip_->Read(data[0] & 0x7F));
    } else if (data.size() >= 2) {
      chip_->Write(data[0], data[1]);
    }
    return bus::Params{{"response", msgproto::Value(response)}};
  }

 private:
  ChipRegisters* chip_;
  int oid_;
};

class FakeI2C final : public I2CDevice {
 public:
  explicit FakeI2C(ChipRegisters* chip, int oid = 9) : chip_(chip), oid_(oid) {}
  bus::QueuePtr GetCommandQueue() const override { return nullptr; }
  int GetOID() const override { return oid_; }
  common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int, bool) override {
    bus::Bytes response;
    if (!chip_->short_reads) response.push_back(static_cast<std::uint8_t>(chip_->Read(reg[0])));
    return bus::Params{{"response", msgproto::Value(response)}};
  }
  common::Status I2CWrite(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t, bool) override {
    chip_->Write(data[0], data[1], minclock);
    return common::Ok();
  }

 private:
  ChipRegisters* chip_;
  int oid_;
};

class RecordingSender final : public bus::CommandSender {
 public:
  RecordingSender(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  void Send(const bus::Args& args, std::uint64_t, std::uint64_t) override { log_->push_back(Text(args)); }
  void SendWaitAck(const bus::Args& args, std::uint64_t, std::uint64_t) override {
    log_->push_back(Text(args) + " (acked)");
  }

 private:
  std::string Text(const bus::Args& args) const {
    std::string out = name_;
    for (const auto& a : args) out += " " + bus::ToString(a);
    return out;
  }
  std::string name_;
  std::vector<std::string>* log_;
};

// A 16 MHz microcontroller whose bulk status follows the messages the test queues.
class FakeSensorMcu final : public SensorMCU {
 public:
  static constexpr double kFreq = 16000000.;
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override { return c; }
  double ClockToPrintTime(std::uint64_t c) const override { return static_cast<double>(c) / kFreq; }
  std::uint64_t SecondsToClock(double s) const override { return static_cast<std::uint64_t>(s * kFreq); }
  common::Result<std::function<common::Result<msgproto::Params>(int)>> LookupStatusQuery(
      const std::string& format, int oid, std::shared_ptr<chelper::CommandQueue>) override {
    status_query = format + " " + std::to_string(oid);
    return std::function<common::Result<msgproto::Params>(int)>([this](int) -> common::Result<msgproto::Params> {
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
  void AddConfigCmd(const std::string& cmd, bool, bool on_restart) override {
    (on_restart ? restart : config).push_back(cmd);
  }
  int CreateOid() override { return next_oid++; }
  double EstimatedPrintTime(double eventtime) const override { return eventtime; }
  bool IsFileOutput() const override { return false; }
  common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(std::string_view format, bus::QueuePtr) override {
    looked_up.emplace_back(format);
    const std::string name(format.substr(0, format.find(' ')));
    return std::shared_ptr<bus::CommandSender>(std::make_shared<RecordingSender>(name, &sent));
  }
  std::uint64_t PrintTimeToClock(double t) const override { return static_cast<std::uint64_t>(t * kFreq); }
  void RegisterConfigCallback(mcu::ConfigCallback cb) override { callbacks.push_back(std::move(cb)); }

  // Runs the configuration callbacks as the connection phase does.
  common::Status Configure() {
    for (auto& cb : callbacks) RETURN_IF_ERROR(cb());
    return common::Ok();
  }
  // One bulk message holding `records` copies of the record.
  void Queue(const bus::Bytes& record, int records) {
    bus::Bytes data;
    for (int i = 0; i < records; ++i) data.insert(data.end(), record.begin(), record.end());
    queue->HandleData({{"oid", std::uint8_t{0}}, {"sequence", static_cast<std::uint16_t>(sequence)}, {"data", data}});
    ++sequence;
  }

  struct TestQueue : bulk_sensor::BulkDataQueue {};
  std::shared_ptr<bulk_sensor::BulkDataQueue> queue;
  std::string status_query;
  std::uint64_t clock = 0;
  int sequence = 0;
  int next_oid = 0;
  std::vector<std::string> config, restart, sent, looked_up;
  std::vector<mcu::ConfigCallback> callbacks;
};

// The real registry, dispatcher and API endpoints for a driver on fake devices.
class DriverFixture {
 public:
  explicit DriverFixture(const std::string& sections) {
    reactor = reactor::Reactor::New();
    printer = std::make_unique<printer::Printer>(reactor.get(), nullptr, std::make_shared<value::Map>());
    auto fc = configfile::BuildFileConfig(sections, "printer.cfg");
    fileconfig = std::make_shared<configfile::FileConfig>(std::move(*fc));
    config = std::make_unique<configfile::ConfigWrapper>(printer.get(), fileconfig, nullptr, "printer");
    (void)printer->AddObject("gcode", gcode::GCodeDispatch::New(printer.get()));
    (void)printer->AddObject("webhooks", webhooks::WebHooks::New(*printer));
    mcu = std::make_shared<FakeSensorMcu>();
  }
  configfile::ConfigWrapper Section(const std::string& name) const { return config->GetSection(name); }
  // Adds a client before the reactor runs, so the start runs at once; its error text.
  template <typename Chip>
  static std::string Start(Chip& chip, bulk_sensor::ClientCallback cb = [](const value::Value&) { return true; }) {
    auto r = chip.BatchBulk().AddClient(std::move(cb));
    return r ? std::string() : r.error().Message();
  }

  std::unique_ptr<reactor::Reactor> reactor;
  std::unique_ptr<printer::Printer> printer;
  std::shared_ptr<configfile::FileConfig> fileconfig;
  std::unique_ptr<configfile::ConfigWrapper> config;
  std::shared_ptr<FakeSensorMcu> mcu;
  ChipRegisters regs;
};

}  // namespace zelto::extras::adxl345::testing
