// The rig of the trigger tests: the board's load-cell converter on PB1 as the sensor of
// an analog trigger with a filter chain of four sections (or none of its own), built
// by the section [ta_rig], and the helpers that arm it and read what the board got.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/extras/trigger_analog/testing/board_fixture.h"
#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

namespace zelto::trigger_analog::testing {

// The board's converter on PB1, as the sensor of a trigger.
class BoardSensor final : public SensorWithMCU {
 public:
  explicit BoardSensor(mcu::MCU& m) : mcu_(m) {
    oid_ = m.CreateOid();
    m.AddConfigCmd(common::Sprintf("config_dlc oid=%d sensor_pin=PB1", oid_));
  }
  int GetSamplesPerSecond() override { return 250; }
  std::string LookupSensorError(int code) override { return common::Sprintf("sensor error %d", code); }
  void SetupTriggerAnalog(int oid) override {
    mcu_.AddConfigCmd(common::Sprintf("dlc_attach_trigger_analog oid=%d trigger_analog_oid=%d", oid_, oid), true);
  }
  mcu::MCU* GetMcu() override { return &mcu_; }
  // Starts (or stops) the converter's sampling at 250 samples a second.
  void Stream(bool on) {
    auto cmd = mcu_.LookupCommand("query_dlc oid=%c rest_ticks=%u");
    ASSERT_TRUE(cmd.has_value());
    (*cmd)->Send({oid_, on ? static_cast<std::uint32_t>(mcu_.SecondsToClock(1.0 / 250)) : 0u});
  }

 private:
  mcu::MCU& mcu_;
  int oid_ = 0;
};

struct Rig final : configfile::PrinterObject {
  std::shared_ptr<BoardSensor> sensor;
  std::shared_ptr<MCUTriggerAnalog> trigger;
  std::shared_ptr<MCUSosFilter> filter;
};

// Whether the rig's trigger gets a filter chain of four sections from its owner.
inline bool g_own_filter = true;

class RigTest : public BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    g_own_filter = true;
    printer::RegisterModule("ta_rig", printer::Module{[](const configfile::ConfigWrapper& config)
                                                          -> common::Result<configfile::ObjectPtr> {
                                                        auto m = config.GetPrinter()->LookupAs<mcu::MCU>("mcu");
                                                        auto rig = std::make_shared<Rig>();
                                                        rig->sensor = std::make_shared<BoardSensor>(*m);
                                                        rig->trigger = TRY(MCUTriggerAnalog::New(rig->sensor));
                                                        if (g_own_filter) {
                                                          rig->filter = MCUSosFilter::New(
                                                              *m, rig->trigger->GetCommandQueue(), 4);
                                                          rig->trigger->SetupSosFilter(rig->filter);
                                                        }
                                                        return configfile::ObjectPtr(rig);
                                                      },
                                                      nullptr});
  }
  void RunRig(const std::function<void(Rig&)>& fn, const std::string& extra = "") {
    Run("[ta_rig]\n" + extra, [&] {
      auto rig = printer().LookupAs<Rig>("ta_rig");
      ASSERT_TRUE(rig);
      fn(*rig);
    });
  }
  // What reached the board since `from`: the lines of that prefix, once the board has
  // answered a state query sent after them on the same queue.
  std::vector<std::string> SentSince(Rig& rig, std::size_t from, const std::string& prefix) {
    const std::size_t queries = Recorded("trigger_analog_query_state").size();
    EXPECT_TRUE(rig.trigger->QueryState().has_value());
    EXPECT_TRUE(WaitRecorded("trigger_analog_query_state", queries + 1));
    return Recorded(prefix, from);
  }
  // Runs `fn` (which may raise) and returns the raised error's message, "" for none.
  static std::string Raised(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      return common::ErrorFromException(std::current_exception()).Message();
    }
    return "";
  }
  // One arming for `window` seconds; the trigger time, or the error raised.
  std::string Arm(Rig& rig, double window, double* trigger_time = nullptr) {
    return Raised([&] {
      const double now = rig.trigger->GetMcu()->EstimatedPrintTime(reactor().Monotonic());
      auto done = rig.trigger->HomeStart(now, 0.000015, 4, 0, true);
      (void)done;
      const double t = rig.trigger->HomeWait(now + window);
      if (trigger_time != nullptr) *trigger_time = t;
    });
  }
};

}  // namespace zelto::trigger_analog::testing
