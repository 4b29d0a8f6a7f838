/*
 * Tests the TMC2660 driver from the bottom up: the current and datagram arithmetic alone, then the
 * SPI transport against a recording bus, then the current helper and the whole config section on a
 * printer built by the stepper fixture. The fixture tests call Setup before they use the printer
 * or its config. The idle-current tests fire an event and then run the reactor, because the
 * register write is queued and not made inside the event.
 */
#include "motionhost/internal/extras/tmc2660/tmc2660.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc/test_support.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::tmc2660 {
namespace {

TEST(Tmc2660CurrentTest, ScaleAndSenseVoltage) {
  // The expected pair is the sense-range bit and the current scale. Against the 2.288 A range,
  // scale 13 gives 14/32 of it, about 1.0 A, and scale 27 gives 28/32, about 2.0 A. 2.4 A is out
  // of reach there, so the range bit drops to 0.
  struct Case {
    double current;
    CurrentBits want;
  } cases[] = {{1.0, {1, 13}}, {2.0, {1, 27}}, {2.4, {0, 17}}};  // 0.165 V tops out near 2.288 A
  for (const auto& c : cases) EXPECT_EQ(CalcCurrent(c.current, 0.051), c.want) << c.current;
}

TEST(Tmc2660DatagramTest, AddressAndValueBits) {
  tmc::FieldHelper f(Fields(), SignedFields(), FieldFormatters());
  EXPECT_EQ(Datagram(0x0C, f.SetField("cs", 16)), (bus::Bytes{0x0C, 0x00, 0x10}));
  // Bit 16 of a value lands in bit 0 of the first byte.
  EXPECT_EQ(Datagram(0x0E, 0x10000), (bus::Bytes{0x0F, 0x00, 0x00}));
}

// A TMC2660 on the bus: every datagram is answered with the status word its
// DRVCONF selects.
class Chip final : public tmc2130::SPIBus {
 public:
  mcu::MCU* GetMcu() const override { return nullptr; }
  // Plain sends and transfers go into separate lists, so a test can tell the write that switches
  // the status word from the read that follows it.
  void SPISend(const bus::Bytes& data, std::uint64_t minclock, std::uint64_t) override {
    sent.push_back(data);
    clocks.push_back(minclock);
  }
  common::Result<bus::Params> SPITransfer(const bus::Bytes& data, std::uint64_t, std::uint64_t) override {
    transferred.push_back(data);
    // The reply is the same whatever was sent, so the selected status word shows in the recorded
    // datagrams and not in the data.
    return bus::Params{{"response", msgproto::Value(bus::Bytes{0x12, 0x34, 0x56})}};
  }
  common::Result<bus::Params> SPITransferWithPreface(const bus::Bytes&, const bus::Bytes&, std::uint64_t,
                                                     std::uint64_t) override {
    return common::Fail(common::Error("no preface on a TMC2660"));
  }
  std::vector<bus::Bytes> sent, transferred;
  std::vector<std::uint64_t> clocks;
};

TEST(Tmc2660TransportTest, ReadsSwitchTheStatusWordOnlyWhenNeeded) {
  auto reactor = reactor::Reactor::New();
  auto chip = std::make_shared<Chip>();
  MCUTMC2660SPI t(chip, reactor->NewMutex(), tmc::FieldHelper(Fields(), SignedFields(), FieldFormatters()), false);
  auto raw = t.GetRegisterRaw("READRSP@RDSEL0");
  ASSERT_TRUE(raw.has_value()) << raw.error().Message();
  // The three reply bytes are joined with the first one highest: 0x12, 0x34, 0x56 become 0x123456.
  EXPECT_EQ(raw->Find("data")->AsInt(), 0x123456);
  EXPECT_TRUE(chip->sent.empty()) << "rdsel is already 0";
  // SPI shifts the reply out while the datagram goes in, so a new selection must be sent before
  // the transfer that reads it. The second read of the same word finds rdsel already at 1 and
  // needs no such send: one send and three transfers in total.
  ASSERT_TRUE(t.GetRegisterRaw("READRSP@RDSEL1").has_value());
  ASSERT_TRUE(t.GetRegisterRaw("READRSP@RDSEL1").has_value());
  const bus::Bytes rdsel1 = {0x0E, 0x00, 0x10};
  EXPECT_EQ(chip->sent, (std::vector<bus::Bytes>{rdsel1}));
  EXPECT_EQ(chip->transferred.size(), 3u);
  // The read itself carries the DRVCONF value again, so it leaves the selection as it was.
  EXPECT_EQ(chip->transferred.back(), rdsel1);
  // Reads accept the READRSP names; a register that can be written is still unknown to them.
  EXPECT_EQ(t.GetRegisterRaw("DRVCONF").error().Message(), "Unknown register name 'DRVCONF'");
  ASSERT_TRUE(t.SetRegister("SGCSCONF", 0x10).has_value());
  EXPECT_EQ(chip->sent.back(), (bus::Bytes{0x0C, 0x00, 0x10}));
}

class Tmc2660Test : public stepper::testing::StepperFixture {
 protected:
  static constexpr const char* kStepper =
      "[stepper_x]\nstep_pin: PB0\ndir_pin: PB1\nmicrosteps: 16\nrotation_distance: 40\n\n";
  bool Setup(const std::string& options) {
    Register();
    if (!Build(std::string(kStepper) + "[tmc2660 stepper_x]\ncs_pin: PA4\nspi_bus: spi0\nsense_resistor: 0.051\n" +
               options)) {
      return false;
    }
    EXPECT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    return true;
  }
  // An object of another type would come back as a success holding a null pointer, since the cast
  // does not fail by itself.
  common::Result<std::shared_ptr<tmc::TMCDriverObject>> Load() {
    auto obj = TRY(printer_->LoadObject(*config_, "tmc2660 stepper_x"));
    return std::dynamic_pointer_cast<tmc::TMCDriverObject>(obj);
  }
  // Runs the reactor callbacks queued so far.
  void RunPending() {
    // This callback is queued after the work under test, so that work gets its turn before the
    // loop ends.
    reactor_->RegisterCallback([this](double) {
      reactor_->End();
      return value::Value();
    });
    // A failed ASSERT here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(reactor_->Run().has_value());
  }
};

TEST_F(Tmc2660Test, IdleCurrentFollowsTheIdleTimeout) {
  ASSERT_TRUE(Setup("run_current: 0.8\nidle_current_percent: 30\n"));
  tmc::testing::FakeTransport t(tmc::FieldHelper(Fields(), SignedFields(), FieldFormatters()), Registers(),
                                std::nullopt);
  auto h = TMC2660CurrentHelper::New(config_->GetSection("tmc2660 stepper_x"), t);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  const value::Value at_ten[] = {value::Value(10.0)};
  (void)printer_->SendEvent("idle_timeout:ready", at_ten);
  EXPECT_TRUE(t.writes.empty()) << "the change runs on the reactor";
  RunPending();
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0].reg, "SGCSCONF");
  EXPECT_EQ(t.writes[0].print_time, std::optional<double>(10.0));
  // 30 percent of 0.8 A is 0.24 A. The mask keeps the five cs bits and drops the rest of the
  // register.
  EXPECT_EQ(t.writes[0].value & 0x1F, static_cast<std::uint32_t>(CalcCurrent(0.24, 0.051).cs));
  const value::Value at_twenty[] = {value::Value(20)};
  (void)printer_->SendEvent("idle_timeout:printing", at_twenty);
  RunPending();
  ASSERT_EQ(t.writes.size(), 2u);
  // The return to the run current is timed 0.1 s ahead of the event, 19.9 for 20, while the drop
  // to idle above uses the event's own time.
  EXPECT_NEAR(*t.writes[1].print_time, 19.9, 1e-9);
  EXPECT_EQ(t.writes[1].value & 0x1F, static_cast<std::uint32_t>(CalcCurrent(0.8, 0.051).cs));
  EXPECT_EQ((*h)->GetCurrent().RunCurrent, 0.8) << "the idle current does not replace the configured one";
  EXPECT_FALSE((*h)->GetCurrent().HoldCurrent.has_value());
}

TEST_F(Tmc2660Test, AFailedIdleWriteShutsThePrinterDown) {
  ASSERT_TRUE(Setup("run_current: 0.8\nidle_current_percent: 30\n"));
  // A transport that cannot write SGCSCONF.
  tmc::testing::FakeTransport t(tmc::FieldHelper(Fields(), SignedFields(), FieldFormatters()), {{"DRVCONF", 0x0E}},
                                std::nullopt);
  // New succeeds although SGCSCONF is missing from the map, so the error first appears when the
  // queued write runs.
  auto h = TMC2660CurrentHelper::New(config_->GetSection("tmc2660 stepper_x"), t);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  const value::Value at_ten[] = {value::Value(10.0)};
  (void)printer_->SendEvent("idle_timeout:ready", at_ten);
  RunPending();  // the loop goes on
  EXPECT_TRUE(printer_->IsShutdown());
  // rfind with position 0 matches at the start of the text alone, so this is a prefix test and the
  // state message may go on after it.
  EXPECT_EQ(printer_->GetStateMessage().first.rfind("Unknown register name 'SGCSCONF'", 0), 0u)
      << printer_->GetStateMessage().first;
}

TEST_F(Tmc2660Test, OptionsOfTheSection) {
  // An empty second string means the section must load. 13 + 3 = 16 breaks the limit of 15, yet
  // the same pair loads once driver_CHM is True.
  const std::pair<const char*, const char*> cases[] = {
      {"run_current: 0.8\n", ""},
      {"run_current: 0.8\nidle_current_percent: 101\n",
       "Option 'idle_current_percent' in section 'tmc2660 stepper_x' must have maximum of 100"},
      {"run_current: 0.8\nidle_current_percent: -1\n",
       "Option 'idle_current_percent' in section 'tmc2660 stepper_x' must have minimum of 0"},
      {"run_current: 0.8\ndriver_HEND: 13\ndriver_HSTRT: 3\n", "driver_HEND + driver_HSTRT must be <= 15"},
      {"run_current: 0.8\ndriver_HEND: 13\ndriver_HSTRT: 3\ndriver_CHM: True\n", ""},
      {"run_current: 2.5\n", "Option 'run_current' in section 'tmc2660 stepper_x' must have maximum of 2.4"},
  };
  for (auto [options, want] : cases) {
    ASSERT_TRUE(Setup(options));
    auto d = Load();
    if (*want == '\0') {
      EXPECT_TRUE(d.has_value()) << options << d.error().Message();
    } else {
      ASSERT_FALSE(d.has_value()) << options;
      EXPECT_EQ(d.error().Message(), want);
    }
    // Each round builds its own printer, so the last one is taken down here. GoogleTest calls
    // TearDown once more after the body.
    TearDown();
  }
}

TEST_F(Tmc2660Test, DrvconfComesFirst) {
  ASSERT_TRUE(Setup("run_current: 0.8\n"));
  auto d = Load();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  const auto keys = (*d)->Transport()->GetFields().Registers().Keys();
  ASSERT_FALSE(keys.empty());
  // The keys come back in the order the fields were first set, so this pins DRVCONF ahead of the
  // other registers.
  EXPECT_EQ(keys[0], "DRVCONF");
  EXPECT_FALSE((*d)->Transport()->GetTMCFrequency().has_value());
  // 0x340 is 0x40 for vsense, since 0.8 A fits the finer range, plus 3 << 8 for ts2g. rdsel is
  // still 0.
  EXPECT_EQ((*d)->Transport()->GetFields().Registers().Get("DRVCONF"), std::optional<std::uint32_t>(0x340))
      << "vsense, ts2g 3";
}

}  // namespace
}  // namespace zelto::extras::tmc2660
