// Test stand-ins of the polled sensors: an I2C device that answers from a script and
// records what it was sent, and a printer to build the sensors in.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/extras/aht10/polled_sensor.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::extras::aht10::testing {

// Reads take the next scripted reply (bytes, a failed transfer's empty reply, or an
// error); without one they answer as a chip that is not there: a failed transfer. Writes are kept as hex text, "r:" for the
// register of a read.
class ScriptedI2C final : public I2CDevice {
 public:
  explicit ScriptedI2C(mcu::MCU* m = nullptr) : mcu_(m) {}
  struct Reply {
    std::optional<bus::Bytes> bytes;  // none: the bus reported the transfer failed
    std::optional<common::Error> error;
  };
  mcu::MCU* GetMcu() const override { return mcu_; }
  int GetI2CAddress() const override { return 0x40; }
  common::Result<bus::Params> I2CRead(const bus::Bytes& reg, int count, bool) override {
    log.push_back("r:" + bus::HexBytes(reg));
    if (read_time > std::chrono::milliseconds(0)) std::this_thread::sleep_for(read_time);
    (void)count;
    if (replies.empty()) return bus::Params{};
    Reply r = replies.front();
    replies.pop_front();
    if (r.error) return common::Fail(*r.error);
    if (!r.bytes) return bus::Params{};
    return bus::Params{{"response", msgproto::Value(*r.bytes)}};
  }
  common::Status I2CWrite(const bus::Bytes& data, bool) override {
    log.push_back(bus::HexBytes(data));
    if (fail_writes > 0) {
      --fail_writes;
      return common::Fail(common::Error("i2c write failed"));
    }
    return common::Ok();
  }
  void Answer(bus::Bytes b) { replies.push_back(Reply{std::move(b), std::nullopt}); }
  void AnswerFailedTransfer() { replies.push_back(Reply{std::nullopt, std::nullopt}); }
  void AnswerError(const std::string& text) { replies.push_back(Reply{std::nullopt, common::Error(text)}); }
  int Count(const std::string& entry) const { return static_cast<int>(std::count(log.begin(), log.end(), entry)); }

  std::deque<Reply> replies;
  std::vector<std::string> log;
  int fail_writes = 0;
  // How long each read takes: a machine too loaded to run the sensor's code at once.
  std::chrono::milliseconds read_time{0};

 private:
  mcu::MCU* mcu_;
};

// A printer with the sensor's owner section; readings handed to the owner are kept.
class SensorFixture : public stepper::testing::StepperFixture {
 protected:
  configfile::ConfigWrapper Owner(const std::string& options) {
    EXPECT_TRUE(Build("[temperature_sensor chamber]\n" + options));
    i2c_ = std::make_shared<ScriptedI2C>(Object<mcu::MCU>("mcu").get());
    return config_->GetSection("temperature_sensor chamber");
  }
  void Watch(heaters::Sensor& sensor, double min_temp = -100, double max_temp = 300) {
    sensor.SetupMinMax(min_temp, max_temp);
    sensor.SetupCallback([this](double, double temp) { readings_.push_back(temp); });
  }
  std::shared_ptr<ScriptedI2C> i2c_;
  std::vector<double> readings_;
};

}  // namespace zelto::extras::aht10::testing
