// The hardware boundary of the angle sensor tests: an SPI device and a microcontroller
// whose replies the test scripts, and a printer with the real registry, dispatcher and
// endpoints. Header only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/extras/angle/angle.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::angle::testing {

// Transfers answer through `reply` (the bytes sent → the bytes clocked in); each is
// logged.
class FakeSpi final : public AngleSpi {
 public:
  // Null is enough here, because both lookups of FakeMcu ignore the queue they are given.
  bus::QueuePtr GetCommandQueue() const override { return nullptr; }
  int GetOID() const override { return 4; }
  // The request is logged before `reply` runs, so a script can tell from `sent.size()` which
  // transfer it is answering, counting from 1. Without a script the answer is zeros, as many as
  // the bytes sent.
  common::Result<bus::Params> SPITransfer(const bus::Bytes& data) override {
    sent.push_back(data);
    bus::Bytes response = reply ? reply(data) : bus::Bytes(data.size(), 0);
    return bus::Params{{"response", msgproto::Value(response)}};
  }
  std::function<bus::Bytes(const bus::Bytes&)> reply;
  std::vector<bus::Bytes> sent;
};

class Recorder final : public bus::CommandSender {
 public:
  // The log is borrowed and must outlive the recorder; FakeMcu passes its own `sent`.
  explicit Recorder(std::vector<std::string>* log) : log_(log) {}
  // Only the last clock is logged. Arguments that print as "4" and "100" with a reqclock of 7200
  // give "query_spi_angle 4 100 @7200".
  void Send(const bus::Args& args, std::uint64_t, std::uint64_t reqclock) override {
    log_->push_back(Text(args) + " @" + std::to_string(reqclock));
  }
  void SendWaitAck(const bus::Args& args, std::uint64_t, std::uint64_t) override { log_->push_back(Text(args) + " (acked)"); }

 private:
  static std::string Text(const bus::Args& args) {
    // The name is fixed, whatever format was looked up; the formats themselves are in FakeMcu's
    // `looked_up`.
    std::string out = "query_spi_angle";
    for (const auto& a : args) out += " " + bus::ToString(a);
    return out;
  }
  std::vector<std::string>* log_;
};

// "spi_angle_transfer": the reply comes from `reply` (data → (clock, response)).
class FakeQuery final : public bus::CommandQuerier {
 public:
  // Holds a pointer to the script, not a copy, so a test may set or replace `angle_transfer` after
  // the query was looked up.
  explicit FakeQuery(std::function<std::pair<std::uint32_t, bus::Bytes>(const bus::Bytes&)>* reply) : reply_(reply) {}
  common::Result<bus::Params> Send(const bus::Args& args, std::uint64_t, std::uint64_t, bool) override {
    // The bytes are taken from the second argument, so a caller must pass at least two; the first
    // is not read.
    const bus::Bytes data = args[1].ByteList();
    // Calling an empty std::function throws, so the script has to be set before the first query.
    auto [clock, response] = (*reply_)(data);
    return bus::Params{{"clock", clock}, {"response", msgproto::Value(response)}};
  }
  // The preface is neither sent nor logged; only the query itself is answered.
  common::Result<bus::Params> SendWithPreface(bus::CommandSender&, const bus::Args&, const bus::Args& args,
                                              std::uint64_t a, std::uint64_t b, bool r) override {
    return Send(args, a, b, r);
  }

 private:
  std::function<std::pair<std::uint32_t, bus::Bytes>(const bus::Bytes&)>* reply_;
};

class FakeMcu final : public AngleMCU {
 public:
  void AddConfigCmd(const std::string& cmd, bool, bool on_restart) override {
    (on_restart ? restart : config).push_back(cmd);
  }
  int CreateOid() override { return next_oid++; }
  void RegisterConfigCallback(std::function<common::Status()> cb) override { callbacks.push_back(std::move(cb)); }
  // Any format succeeds, and all senders write to the one `sent` log, so its order is the order of
  // sending across commands.
  common::Result<std::shared_ptr<bus::CommandSender>> LookupCommand(const std::string& format, bus::QueuePtr) override {
    looked_up.push_back(format);
    return std::shared_ptr<bus::CommandSender>(std::make_shared<Recorder>(&sent));
  }
  common::Result<std::shared_ptr<bus::CommandQuerier>> LookupQueryCommand(const std::string& format,
                                                                         const std::string&, int,
                                                                         bus::QueuePtr) override {
    looked_up.push_back(format);
    return std::shared_ptr<bus::CommandQuerier>(std::make_shared<FakeQuery>(&angle_transfer));
  }
  // Only the newest queue is remembered, and Queue() feeds that one.
  std::shared_ptr<bulk_sensor::BulkDataQueue> NewBulkQueue(int) override {
    queue = std::shared_ptr<bulk_sensor::BulkDataQueue>(new TestQueue());
    return queue;
  }
  // Event time and print time are the same here, so a test converts to clocks with the frequency
  // alone: 0.5 s is clock 36000000 at the default `freq`.
  double EstimatedPrintTime(double eventtime) const override { return eventtime; }
  // The cast drops the fraction of a tick, and the time must not be negative.
  std::uint64_t PrintTimeToClock(double t) const override { return static_cast<std::uint64_t>(t * freq); }
  double ClockToPrintTime(std::uint64_t c) const override { return static_cast<double>(c) / freq; }
  // The 64-bit clock nearest the last one extended.
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override {
    // The difference is taken in 32 bits and read as signed, so it can step back over a wrap: from
    // 0x100000010, the clock 0xFFFFFFF0 is -32 away and gives 0xFFFFFFF0. This holds for clocks
    // within 2^31 ticks of the last one.
    last_clock64 += static_cast<std::int32_t>(c - static_cast<std::uint32_t>(last_clock64));
    return last_clock64;
  }
  double Frequency() const override { return freq; }

  // Runs the callbacks in the order of registration and stops at the first error. They stay in the
  // list, so another call runs them again.
  common::Status Configure() {
    for (auto& cb : callbacks) RETURN_IF_ERROR(cb());
    return common::Ok();
  }
  // The sequence is cut to 16 bits, so a test can pass a running count: 65536 arrives as 0. A
  // queue must have been made by NewBulkQueue() first.
  void Queue(int sequence, const bus::Bytes& data) {
    queue->HandleData({{"oid", std::uint8_t{0}}, {"sequence", static_cast<std::uint16_t>(sequence)}, {"data", data}});
  }

  struct TestQueue : bulk_sensor::BulkDataQueue {};
  double freq = 72000000.;
  // Mutable because the const clock conversion moves this reference along with each call.
  mutable std::uint64_t last_clock64 = 0;
  int next_oid = 0;
  std::vector<std::string> config, restart, sent, looked_up;
  std::vector<std::function<common::Status()>> callbacks;
  std::shared_ptr<bulk_sensor::BulkDataQueue> queue;
  std::function<std::pair<std::uint32_t, bus::Bytes>(const bus::Bytes&)> angle_transfer;
};

class AngleFixture {
 public:
  explicit AngleFixture(const std::string& sections) {
    reactor = reactor::Reactor::New();
    printer = std::make_unique<printer::Printer>(reactor.get(), nullptr, std::make_shared<value::Map>());
    auto fc = configfile::BuildFileConfig(sections, "printer.cfg");
    // A constructor has no result to return, so a parse error is kept in `error` and the fixture
    // goes on with an empty configuration.
    if (!fc) error = fc.error().Message();
    fileconfig = std::make_shared<configfile::FileConfig>(fc ? std::move(*fc) : configfile::FileConfig());
    config = std::make_unique<configfile::ConfigWrapper>(printer.get(), fileconfig, nullptr, "printer");
    gcode = gcode::GCodeDispatch::New(printer.get());
    (void)printer->AddObject("gcode", gcode);
    (void)printer->AddObject("webhooks", webhooks::WebHooks::New(*printer));
    // The handler captures `this`, so the fixture must stay where it was built.
    gcode->RegisterOutputHandler([this](const std::string& line) { out.push_back(line); });
  }
  // The sensor of a section on the fakes, through its configuration phase.
  common::Result<std::shared_ptr<Angle>> Sensor(const std::string& section) {
    // Every section gets the same two fakes; the SPI settings the sensor asked for are noted for
    // the test and stay -1 until then.
    auto a = Angle::New(config->GetSection(section), [this](const configfile::ConfigWrapper&, const SensorDefinition& def)
                                                         -> common::Result<std::pair<std::shared_ptr<AngleSpi>,
                                                                                     std::shared_ptr<AngleMCU>>> {
      spi_mode = def.spi_mode;
      spi_speed = def.spi_speed;
      return std::make_pair(std::shared_ptr<AngleSpi>(spi), std::shared_ptr<AngleMCU>(mcu));
    });
    // An error from the configuration callbacks is returned in place of the sensor, which is then
    // not added to the printer.
    if (a) RETURN_IF_ERROR(mcu->Configure());
    if (a) (void)printer->AddObject(section, *a);
    return a;
  }
  std::string Run(const std::string& line) {
    // The first line run makes the printer ready, so objects that must see the ready event have to
    // be added before it.
    if (!ready) {
      printer->SetState(std::string(printer::kMessageReady));
      (void)printer->SendEvent("zelto:ready");
      ready = true;
    }
    // `out` holds the output of the latest line only.
    out.clear();
    auto st = gcode->ProcessCommands({line}, false);
    return st ? std::string() : st.error().Message();
  }

  // Members are destroyed in reverse order, so the reactor outlives the printer, which holds a
  // plain pointer to it.
  std::unique_ptr<reactor::Reactor> reactor;
  std::unique_ptr<printer::Printer> printer;
  std::shared_ptr<configfile::FileConfig> fileconfig;
  std::unique_ptr<configfile::ConfigWrapper> config;
  std::shared_ptr<gcode::GCodeDispatch> gcode;
  std::shared_ptr<FakeSpi> spi = std::make_shared<FakeSpi>();
  std::shared_ptr<FakeMcu> mcu = std::make_shared<FakeMcu>();
  std::vector<std::string> out;
  std::string error;
  int spi_mode = -1, spi_speed = -1;
  bool ready = false;
};

}  // namespace zelto::extras::angle::testing
