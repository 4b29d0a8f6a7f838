// The hardware boundary of load-cell tests: a sensor that streams the counts the test
// sets, one batch every 0.1 s of reactor time while it has clients, and a printer on a
// virtual-time reactor with the G-code, API and configuration objects, on which the
// test's code runs as a reactor callback.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/load_cell/sensor.h"
#include "motionhost/internal/extras/trigger_analog/testing/capture_log.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::load_cell::testing {

// Print time is the reactor time minus `offset`.
class FakeSensorMcu final : public SensorMcu {
 public:
  double EstimatedPrintTime(double eventtime) override { return eventtime - offset; }
  bool IsFileOutput() override { return file_output; }
  // No board object stands behind this view, so code that wants to configure the board gets null.
  mcu::MCU* Board() override { return nullptr; }
  double offset = 0;
  bool file_output = false;
};

// The first client starts a timer that sends batches until no client is left or Fail stops it. It
// offers neither a changeable rate nor a sampling hold, so a dynamic_cast to those capabilities
// yields null.
class FakeSensor final : public Sensor, public PollOnDemandSensor, public TriggerAnalogSensor {
 public:
  FakeSensor(reactor::Reactor* r, int sps, bool on_demand) : reactor_(r), sps_(sps), on_demand_(on_demand) {}

  common::Status AddClient(bulk_sensor::ClientCallback cb) override {
    clients_.push_back(std::move(cb));
    ++subscriptions;
    // Only the first client starts the timer; later ones join the running stream at its next
    // batch.
    if (!timer_) {
      // Sample time starts again at the present, so a stream resumed after a pause does not
      // deliver rows for the time in which nobody listened.
      next_time_ = mcu->EstimatedPrintTime(reactor_->Monotonic());
      timer_ = reactor_->RegisterTimer([this](double t) { return Batch(t); }, reactor_->Monotonic() + 0.1);
    }
    return add_error ? common::Status(common::Fail(*add_error)) : common::Ok();
  }
  std::shared_ptr<SensorMcu> GetMcu() override { return mcu; }
  std::pair<std::int64_t, std::int64_t> GetRange() override { return range; }
  int GetSamplesPerSecond() override { return sps_; }
  value::Value GetStatus(double) override {
    return value::Map{{"errors", errors}, {"overflows", overflows}, {"sample_rate", sps_}};
  }
  bool PollOnDemand() override { return on_demand_; }
  std::string LookupSensorError(int code) override { return "fake error " + std::to_string(code); }
  void SetupTriggerAnalog(int) override {}

  // The timer exists exactly while the stream runs, so no separate flag is needed.
  bool Streaming() const { return timer_ != nullptr; }
  // The stream stops on an error: each client is told and dropped, as the batch
  // helper does.
  void Fail(const std::string& text) {
    // The list and the timer are cleared before any client is told. A client that subscribes again
    // from within its callback then starts a new stream and is not dropped with the old ones.
    auto told = std::exchange(clients_, {});
    if (timer_) reactor_->UnregisterTimer(std::exchange(timer_, nullptr));
    // The message has an error and no data key. The answer is ignored because the client is
    // already removed.
    for (auto& cb : told) (void)cb(value::Value(value::Map{{"error", value::Value(text)}}));
  }

  std::shared_ptr<FakeSensorMcu> mcu = std::make_shared<FakeSensorMcu>();
  std::pair<std::int64_t, std::int64_t> range{0, 65535};
  double counts = 0;
  std::int64_t errors = 0, overflows = 0;
  bool stalled = false;  // batches without rows
  std::optional<common::Error> add_error;
  int subscriptions = 0;

 private:
  double Batch(double eventtime) {
    value::List rows;
    const double now = mcu->EstimatedPrintTime(eventtime);
    // One row for each full sample period that has passed, stamped with the period's end; the
    // remainder carries over to the next batch. At 250 samples a second a batch holds about 25
    // rows, at 1 a second most batches are empty. A stalled sensor still advances the time, so no
    // backlog bursts out when it recovers.
    for (; next_time_ + 1.0 / sps_ <= now; next_time_ += 1.0 / sps_) {
      if (!stalled) rows.push_back(value::List{next_time_ + 1.0 / sps_, counts, counts});
    }
    const value::Value msg(value::Map{{"data", rows}, {"errors", errors}, {"overflows", overflows}});
    std::vector<bulk_sensor::ClientCallback> keep;
    // A client stays only if it returns true. The kept ones are gathered apart, so the list is not
    // altered while it is being walked.
    for (auto& cb : clients_) {
      if (cb(msg)) keep.push_back(cb);
    }
    clients_ = std::move(keep);
    if (clients_.empty()) {
      // Clearing the timer marks the stream as stopped, and returning kNever keeps the reactor
      // from calling again. The next AddClient registers a new timer.
      timer_ = nullptr;
      return reactor::kNever;
    }
    return eventtime + 0.1;
  }

  reactor::Reactor* reactor_;
  int sps_;
  bool on_demand_;
  std::vector<bulk_sensor::ClientCallback> clients_;
  reactor::TimerPtr timer_;
  double next_time_ = 0;
};

// A test builds its objects after SetUp and then runs its body through OnReactor, where time can
// pass. Config and Sensor supply the parts to build from; Gcode, TakeOutput and Pending show the
// effects.
class LoadCellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<trigger_analog::testing::CaptureLog>();
    logging::SetOutput(log_);
    reactor_ = reactor::Reactor::NewTimeCalculator();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    // The handler shares ownership of the vector and does not refer to the fixture itself.
    gcode_->RegisterOutputHandler([out = output_](const std::string& s) { out->push_back(s); });
    webhooks_ = webhooks::WebHooks::New(*printer_);
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks_).has_value());
    auto config = configfile::PrinterConfig::New(printer_.get());
    ASSERT_TRUE(config.has_value());
    config_object_ = *config;
    ASSERT_TRUE(printer_->AddObject("configfile", config_object_).has_value());
  }
  void TearDown() override {
    webhooks_->Close();
    // The printer goes before the reactor is finalized, since it works with a bare pointer to it.
    printer_.reset();
    reactor_->Finalize();
    logging::SetOutput(nullptr);
  }

  configfile::ConfigWrapper Config(const std::string& text, const std::string& section) {
    auto fc = configfile::BuildFileConfig(text, "printer.cfg");
    EXPECT_TRUE(fc.has_value());
    // Each call replaces the stored file, so fileconfig_ holds the text of the latest call only.
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    return configfile::ConfigWrapper(printer_.get(), fileconfig_, nullptr, section);
  }
  std::shared_ptr<FakeSensor> Sensor(int sps = 250, bool on_demand = true) {
    return std::make_shared<FakeSensor>(reactor_.get(), sps, on_demand);
  }
  // Runs `fn` on the reactor (as G-code commands run) with the printer ready.
  void OnReactor(const std::function<void()>& fn) {
    // Capturing by reference holds because Run below does not return until the callback has called
    // End.
    reactor_->RegisterCallback([&](double) {
      // Commands are enabled before the ready event, so handlers of that event find the dispatcher
      // ready.
      gcode_->HandleReady();
      (void)printer_->SendEvent("zelto:ready");
      // Throws away what the start printed, so a test sees only the answers to its own commands.
      TakeOutput();
      fn();
      reactor_->End();
      return value::Value();
    });
    ASSERT_TRUE(reactor_->Run().has_value());
  }
  // Pauses only the calling callback; timers keep firing meanwhile, which is how batches arrive
  // during a sleep. Use it inside OnReactor, where the reactor is running.
  void Sleep(double seconds) { reactor_->Pause(reactor_->Monotonic() + seconds); }
  std::string Gcode(const std::string& script) {
    // An empty string means success; otherwise the text is the error's message.
    auto st = gcode_->RunScript(script);
    return st ? "" : st.error().Message();
  }
  // The answers since the last call, without the echo of failed commands (Gcode
  // returns their errors).
  std::vector<std::string> TakeOutput() {
    std::vector<std::string> out;
    // Empties the vector in place, so the output handler goes on writing to the same one.
    for (auto& line : std::exchange(*output_, {})) {
      if (!line.starts_with("!! ")) out.push_back(std::move(line));
    }
    return out;
  }
  // The pending changes of the configuration file.
  value::Value Pending() {
    const value::Value st = config_object_->GetStatus(0);
    // Returns a copy, as the status it is found in ends with this function. The key must be
    // present, because the result of Find is used unchecked.
    return *st.Find("save_config_pending_items");
  }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<webhooks::WebHooks> webhooks_;
  std::shared_ptr<configfile::PrinterConfig> config_object_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  // Made with the fixture object and not in SetUp, so the same vector serves again when a test
  // calls TearDown and SetUp itself.
  std::shared_ptr<std::vector<std::string>> output_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<trigger_analog::testing::CaptureLog> log_;
};

}  // namespace zelto::load_cell::testing
