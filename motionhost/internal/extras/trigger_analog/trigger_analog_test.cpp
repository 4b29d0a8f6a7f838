#include "motionhost/internal/extras/trigger_analog/trigger_analog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::trigger_analog {
namespace {

// Passes, or fails with the error's text.
::testing::AssertionResult Ok(const common::Status& st) {
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().Message();
}

class FakeSensor final : public SensorWithMCU {
 public:
  explicit FakeSensor(mcu::MCU* m) : mcu_(m) {}
  int GetSamplesPerSecond() override { return 400; }
  std::string LookupSensorError(int code) override { return "sensor code " + std::to_string(code); }
  void SetupTriggerAnalog(int oid) override { attached.push_back(oid); }
  mcu::MCU* GetMcu() override { return mcu_; }
  std::vector<int> attached;

 private:
  mcu::MCU* mcu_;
};

class TriggerAnalogTest : public extras::testing::OutputsFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(BuildOutputs(""));
    mcu_ = Object<mcu::MCU>("mcu").get();
    sensor_ = std::make_shared<FakeSensor>(mcu_);
  }
  std::shared_ptr<MCUTriggerAnalog> NewTrigger() {
    auto t = MCUTriggerAnalog::New(sensor_);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
    return t ? *t : nullptr;
  }
  // The decoded output lines that start with one of `prefixes`, after `skip` lines.
  std::vector<std::string> Sent(std::size_t skip, const std::vector<std::string>& prefixes) {
    std::vector<std::string> out;
    const auto all = DecodedOutput();
    for (std::size_t i = skip; i < all.size(); ++i) {
      // "seq: N message"
      std::string line = all[i];
      if (line.starts_with("seq: ")) line = line.substr(line.find(' ', 5) + 1);
      for (const auto& p : prefixes) {
        if (line.starts_with(p)) out.push_back(line);
      }
    }
    return out;
  }
  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<FakeSensor> sensor_;
};

TEST_F(TriggerAnalogTest, AFilterlessTriggerGetsAnEmptyChainAtConfiguration) {
  auto trigger = NewTrigger();
  ASSERT_TRUE(trigger);
  ASSERT_TRUE(Ok(TryConnect()));
  EXPECT_EQ(sensor_->attached, std::vector<int>{trigger->GetOid()});
  const auto cmds = ConfigCmds();
  auto filter_cmd = std::find_if(cmds.begin(), cmds.end(), [](const auto& c) { return c.starts_with("config_sos_filter"); });
  auto trigger_cmd = std::find_if(cmds.begin(), cmds.end(), [](const auto& c) { return c.starts_with("config_trigger_analog"); });
  ASSERT_NE(filter_cmd, cmds.end());
  ASSERT_NE(trigger_cmd, cmds.end());
  EXPECT_LT(filter_cmd, trigger_cmd) << "the filter is configured first";
  EXPECT_NE(filter_cmd->find("max_sections=0"), std::string::npos);
  ASSERT_TRUE(trigger->GetSosFilter());
  EXPECT_EQ(*trigger_cmd, common::Sprintf("config_trigger_analog oid=%d sos_filter_oid=%d", trigger->GetOid(),
                                          trigger->GetSosFilter()->GetOid()));
}

TEST_F(TriggerAnalogTest, ArmingSendsOnlyWhatChanged) {
  auto trigger = NewTrigger();
  ASSERT_TRUE(trigger);
  auto filter = MCUSosFilter::New(*mcu_, trigger->GetCommandQueue(), 4);
  trigger->SetupSosFilter(filter);
  ASSERT_TRUE(Ok(TryConnect()));
  trigger->SetRawRange(0, 0x03FFFFFF);
  trigger->SetTrigger("gt", 3932.9);
  const std::vector<std::string> kinds = {"trigger_analog_set", "sos_filter", "trigger_analog_home"};
  const std::size_t start = DecodedOutput().size();
  trigger->HomeStart(10.0, 0.000015, 4, 0.001, true);
  trigger->ReleaseDispatch();
  const auto first = Sent(start, kinds);
  const std::string oid = std::to_string(trigger->GetOid());
  const std::string foid = std::to_string(filter->GetOid());
  ASSERT_EQ(first.size(), 5u) << ::testing::PrintToString(first);
  EXPECT_EQ(first[0], "trigger_analog_set_raw_range oid=" + oid + " raw_min=0 raw_max=67108863");
  EXPECT_EQ(first[1], "trigger_analog_set_trigger oid=" + oid + " trigger_analog_type=gt trigger_value=3932");
  EXPECT_EQ(first[2], "sos_filter_set_offset_scale oid=" + foid + " offset=0 scale=0 scale_frac_bits=0 auto_offset=0");
  EXPECT_EQ(first[3], "sos_filter_set_active oid=" + foid + " n_sections=0 coeff_frac_bits=0");
  // One sample period of the sensor, on the 16 MHz board.
  EXPECT_TRUE(first[4].ends_with(" monitor_ticks=40000 monitor_max=3")) << first[4];
  EXPECT_NE(first[4].find("trigger_reason=1 error_reason=5"), std::string::npos);

  const std::size_t again = DecodedOutput().size();
  trigger->HomeStart(10.0, 0.000015, 4, 0.001, true);
  trigger->ReleaseDispatch();
  const auto second = Sent(again, kinds);
  ASSERT_EQ(second.size(), 2u) << ::testing::PrintToString(second);
  EXPECT_TRUE(second[0].starts_with("sos_filter_set_active"));
  EXPECT_TRUE(second[1].starts_with("trigger_analog_home"));
}

TEST_F(TriggerAnalogTest, FilterSectionsAreResentOnlyWhenTheirFixedValuesChange) {
  auto trigger = NewTrigger();
  ASSERT_TRUE(trigger);
  auto filter = MCUSosFilter::New(*mcu_, trigger->GetCommandQueue(), 4);
  trigger->SetupSosFilter(filter);
  auto small = MCUSosFilter::New(*mcu_, trigger->GetCommandQueue(), 0);
  ASSERT_TRUE(Ok(TryConnect()));
  auto design = std::make_shared<DigitalFilter>(400);
  ASSERT_TRUE(design->AddLowpass(25, 4).has_value());
  design->AddDerivative();
  filter->SetFilterDesign(design);
  filter->SetOffsetScale(0, 0.5, true);
  const std::vector<std::string> kinds = {"sos_filter"};
  std::size_t at = DecodedOutput().size();
  ASSERT_TRUE(Ok(filter->ResetFilter()));
  auto sent = Sent(at, kinds);
  ASSERT_EQ(sent.size(), 8u) << ::testing::PrintToString(sent);
  EXPECT_NE(sent[1].find("sos0=536870912 sos1=1073741824 sos2=536870912"), std::string::npos) << sent[1];
  EXPECT_EQ(sent[6], "sos_filter_set_offset_scale oid=" + std::to_string(filter->GetOid()) +
                         " offset=0 scale=1073741824 scale_frac_bits=31 auto_offset=1");
  EXPECT_TRUE(sent[7].ends_with("n_sections=3 coeff_frac_bits=29")) << sent[7];

  // Unchanged: the states and, with automatic offset, the offset go again.
  at = DecodedOutput().size();
  ASSERT_TRUE(Ok(filter->ResetFilter()));
  sent = Sent(at, kinds);
  ASSERT_EQ(sent.size(), 5u) << ::testing::PrintToString(sent);
  EXPECT_TRUE(sent[0].starts_with("sos_filter_set_state"));

  // Too many sections for the board's chain.
  small->SetFilterDesign(design);
  auto st = small->ResetFilter();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Too many filter sections: 3, The max is 0");
}

TEST_F(TriggerAnalogTest, ErrorReasonsNameTheBoardsOrTheSensorsError) {
  auto trigger = NewTrigger();
  ASSERT_TRUE(trigger);
  ASSERT_TRUE(Ok(TryConnect()));
  auto message = [&](int reason) {
    try {
      trigger->RaiseTriggerError(reason);
    } catch (const common::RaisedError& e) {
      EXPECT_TRUE(e.error().Is(errors::kCommandError));
      return e.error().Message();
    }
    return std::string("no raise");
  };
  // The simulated firmware names RAW_RANGE 0, MONITOR_TIMEOUT 1 and SENSOR_SPECIFIC 2.
  EXPECT_EQ(message(4), "Communication timeout during homing");
  EXPECT_EQ(message(5), "Trigger analog error: RAW_RANGE");
  EXPECT_EQ(message(6), "Trigger analog error: MONITOR_TIMEOUT");
  EXPECT_EQ(message(7), "Trigger analog error: sensor code 0");
  EXPECT_EQ(message(9), "Trigger analog error: sensor code 2");
}

TEST(TriggerAnalogNew, NeedsABoard) {
  class Bare final : public Sensor {
   public:
    int GetSamplesPerSecond() override { return 1; }
    std::string LookupSensorError(int) override { return ""; }
    void SetupTriggerAnalog(int) override {}
  };
  auto t = MCUTriggerAnalog::New(std::make_shared<Bare>());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "trigger_analog: sensor does not provide an MCU");
}

}  // namespace
}  // namespace zelto::trigger_analog
