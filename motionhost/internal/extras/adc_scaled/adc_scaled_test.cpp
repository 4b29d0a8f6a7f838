#include "motionhost/internal/extras/adc_scaled/adc_scaled.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"
#include "motionhost/internal/extras/query_adc/query_adc.h"

namespace zelto::extras::adc_scaled {
namespace {

// An analog pin whose reports the test delivers.
class FakeADC final : public mcu::ADCPin {
 public:
  explicit FakeADC(mcu::MCU* m) : mcu(m) {}
  mcu::MCU* GetMcu() const override { return mcu; }
  void SetupADCSample(double report, double sample, int count, int batch, double lo, double hi, int checks) override {
    setup = {report, sample, double(count), double(batch), lo, hi, double(checks)};
  }
  void SetupADCCallback(mcu::ADCCallback cb) override { callback = std::move(cb); }
  mcu::ADCSample GetLastValue() const override { return {}; }
  void Report(std::vector<mcu::ADCSample> samples) const { callback(samples); }

  mcu::MCU* mcu;
  std::vector<double> setup;
  mcu::ADCCallback callback;
};

class FakeADCChip final : public pins::Chip {
 public:
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& type, const pins::PinParams& params) override {
    if (type != "adc") return common::Fail(pins::NewPinError("pin type %s not supported", type));
    auto p = std::make_shared<FakeADC>(mcu);
    pins[params.Pin] = p;
    return pins::PinObjectPtr(p);
  }
  mcu::MCU* mcu = nullptr;
  std::map<std::string, std::shared_ptr<FakeADC>> pins;
};

class ADCScaledTest : public extras::testing::OutputsFixture {
 protected:
  void SetUp() override {
    Register();
    query_adc::Register();
  }
  // The printer with chips "fa" (on the main microcontroller) and "fb" (on "aux").
  bool BuildWith(const std::string& sections) {
    if (!BuildOutputs(sections)) return false;
    fa_.mcu = Object<mcu::MCU>("mcu").get();
    fb_.mcu = Object<mcu::MCU>("mcu aux").get();
    EXPECT_TRUE(Pins().RegisterChip("fa", &fa_).has_value());
    EXPECT_TRUE(Pins().RegisterChip("fb", &fb_).has_value());
    return true;
  }
  std::shared_ptr<PrinterADCScaled> BuildScaled(double smooth_time = 2.0) {
    if (!BuildWith("[adc_scaled s]\nvref_pin: fa:PA0\nvssa_pin: fa:PA1\nsmooth_time: " +
                   std::to_string(smooth_time) + "\n")) {
      return nullptr;
    }
    return LoadAs<PrinterADCScaled>("adc_scaled s");
  }
  // A scaled pin "s:PIN" and the batches its user receives.
  std::shared_ptr<mcu::ADCPin> ScaledPin(const std::string& pin, std::vector<std::vector<mcu::ADCSample>>& got) {
    auto obj = Pins().SetupPin("adc", "s:" + pin);
    EXPECT_TRUE(obj.has_value()) << ErrorText(obj);
    auto p = obj ? std::dynamic_pointer_cast<mcu::ADCPin>(*obj) : nullptr;
    if (p) p->SetupADCCallback([&got](const std::vector<mcu::ADCSample>& s) { got.push_back(s); });
    return p;
  }

  // The chip "s" with its scaled pin "s:PA2", whose batches land in `got_`.
  std::shared_ptr<mcu::ADCPin> BuildScaledPin() {
    return BuildScaled() ? ScaledPin("PA2", got_) : nullptr;
  }

  FakeADCChip fa_, fb_;
  std::vector<std::vector<mcu::ADCSample>> got_;
};

TEST_F(ADCScaledTest, ReadingsAreRescaledBetweenTheSmoothedReferences) {
  auto pin = BuildScaledPin();
  ASSERT_TRUE(pin);
  auto& got = got_;
  EXPECT_EQ(pin->GetMcu(), fa_.mcu);
  // The references sample at their own fixed rate; the user's parameters pass through.
  EXPECT_EQ(fa_.pins["PA0"]->setup, (std::vector<double>{0.3, 0.001, 8, 1, 0., 1., 0}));
  pin->SetupADCSample(1., 0.002, 4, 2, 0.1, 0.9, 3);
  EXPECT_EQ(fa_.pins["PA2"]->setup, (std::vector<double>{1., 0.002, 4, 2, 0.1, 0.9, 3}));

  // Only the last sample of a reference batch counts; a first reading long after time
  // zero replaces the initial zero outright.
  fa_.pins["PA0"]->Report({{9., 0.2}, {10., 0.9}});
  fa_.pins["PA1"]->Report({{10., 0.1}});
  fa_.pins["PA1"]->Report({});
  fa_.pins["PA2"]->Report({{10.1, 0.1}, {10.2, 0.9}, {10.3, 0.5}, {10.4, 0.95}, {10.5, 0.}});
  ASSERT_EQ(got.size(), 1u);
  const double want[] = {0., 1., 0.5, 1.0625, -0.125};
  ASSERT_EQ(got[0].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(got[0][i].Value, want[i]) << i << ": unclipped, in order";
    EXPECT_DOUBLE_EQ(got[0][i].Time, 10.1 + 0.1 * double(i));
  }
  EXPECT_EQ(pin->GetLastValue(), got[0].back());

  // 0.5 s later at smoothing time 2 s, vref moves a quarter of the way (0.9 -> 0.5).
  fa_.pins["PA0"]->Report({{10.5, 0.5}});
  fa_.pins["PA2"]->Report({{10.6, 0.8}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_DOUBLE_EQ(got[1][0].Value, 1.);
}

TEST_F(ADCScaledTest, CalcSmoothCapsTheStepAtTheNewReading) {
  auto scaled = BuildScaled(2.0);
  ASSERT_TRUE(scaled);
  const struct {
    double time, value;
    mcu::ADCSample last;
    double want;
  } cases[] = {
      {1.5, 0.5, {1.0, 0.9}, 0.8},  // a quarter of the way
      {5.0, 0.5, {1.0, 0.9}, 0.5},  // more than the smoothing time: all the way
      {1.0, 0.5, {1.0, 0.9}, 0.9},  // no time passed: unchanged
  };
  for (const auto& c : cases) {
    const mcu::ADCSample s = scaled->CalcSmooth(c.time, c.value, c.last);
    EXPECT_DOUBLE_EQ(s.Value, c.want) << c.time;
    EXPECT_EQ(s.Time, c.time);
  }
}

TEST_F(ADCScaledTest, NothingIsDeliveredUntilBothReferencesHaveReported) {
  auto pin = BuildScaledPin();
  ASSERT_TRUE(pin);
  auto& got = got_;
  fa_.pins["PA2"]->Report({{1., 0.5}});
  fa_.pins["PA0"]->Report({{1., 0.9}});
  fa_.pins["PA2"]->Report({{1.1, 0.5}});
  EXPECT_TRUE(got.empty()) << "a division by the unset vssa would give no finite value";
  EXPECT_EQ(pin->GetLastValue(), mcu::ADCSample{});
  fa_.pins["PA1"]->Report({{1.2, 0.1}});
  fa_.pins["PA2"]->Report({{1.3, 0.5}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::isfinite(got[0][0].Value));
}

TEST_F(ADCScaledTest, CoincidingReferencesShutThePrinterDown) {
  auto pin = BuildScaledPin();
  ASSERT_TRUE(pin);
  auto& got = got_;
  printer_->RegisterEventHandler("zelto:shutdown", [&](std::span<const value::Value>) -> common::Result<value::Value> {
    printer_->RequestExit("done");
    return value::Value(true);
  });
  // The reports arrive on a receive thread while the reactor runs.
  std::thread receive([&] {
    while (!reactor_->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fa_.pins["PA0"]->Report({{5., 0.4}});
    fa_.pins["PA1"]->Report({{5., 0.4}});
    fa_.pins["PA2"]->Report({{5.1, 0.5}});
    fa_.pins["PA2"]->Report({{5.2, 0.5}});
  });
  ASSERT_TRUE(reactor_->Run().has_value());
  receive.join();
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(printer_->GetStateMessage().first.rfind("adc_scaled s: vref and vssa readings are equal", 0), 0u)
      << printer_->GetStateMessage().first;
}

TEST_F(ADCScaledTest, LastValueIsAlwaysAWholeSampleWhileReportsArrive) {
  auto pin = BuildScaledPin();
  ASSERT_TRUE(pin);
  auto& got = got_;
  fa_.pins["PA0"]->Report({{100., 1.}});
  fa_.pins["PA1"]->Report({{100., 0.}});
  // The receive thread reports sample i at time i with value i / 1000; a reader on the
  // reactor side must never see the time of one sample with the value of another.
  std::atomic<bool> done = false;
  std::thread receive([&] {
    for (int i = 1; i <= 2000; ++i) {
      fa_.pins["PA2"]->Report({{double(i), double(i) / 1000.}});
      if (i % 200 == 0) fa_.pins["PA0"]->Report({{100., 1.}});
    }
    done = true;
  });
  while (!done) {
    const mcu::ADCSample s = pin->GetLastValue();
    ASSERT_DOUBLE_EQ(s.Value, s.Time / 1000.);
  }
  receive.join();
  EXPECT_EQ(got.size(), 2000u);
}

TEST_F(ADCScaledTest, ConfigurationErrors) {
  const struct {
    const char* section;
    const char* body;
    const char* want;
  } cases[] = {
      {"adc_scaled", "vref_pin: fa:PA0\nvssa_pin: fa:PA1\n", "adc_scaled section must have a name"},
      {"adc_scaled two", "vref_pin: fa:PA0\nvssa_pin: fb:PA1\n", "vref and vssa must be on same mcu"},
      {"adc_scaled three", "vref_pin: fa:PA0\nvssa_pin: fa:PA1\nsmooth_time: 0\n",
       "Option 'smooth_time' in section 'adc_scaled three' must be above 0.0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(BuildWith(std::string("[") + c.section + "]\n" + c.body));
    auto r = Load(c.section);
    ASSERT_FALSE(r.has_value()) << c.section;
    EXPECT_EQ(r.error().Message(), c.want);
    TearDown();
  }
  ASSERT_TRUE(BuildWith("[adc_scaled s]\nvref_pin: fa:PA0\nvssa_pin: fa:PA1\n"));
  ASSERT_TRUE(Load("adc_scaled s").has_value());
  EXPECT_EQ(ErrorText(Pins().SetupPin("pwm", "s:PA3")), "adc_scaled only supports adc pins");
}

}  // namespace
}  // namespace zelto::extras::adc_scaled
