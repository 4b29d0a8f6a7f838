/*
 * Runs two simulated boards, "mcu" and "extra", on a time-calculator reactor and checks their
 * names, pins, configuration callbacks, clock conversions, queries and endstop. SetUp creates both
 * through the factory from a parsed configuration, and the tests reach them through mcus_ or
 * through the pin registry. No board is identified and nothing is sent, so results come back at
 * once; only the callback test needs the connect event.
 */
#include "motionhost/internal/mcu/simulated.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::mcu {
namespace {

class SimulatedMcuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reactor has to exist first, since the printer is given a raw pointer to it.
    reactor_ = reactor::Reactor::NewTimeCalculator();
    args_ = std::make_shared<value::Map>();
    args_->Set("time_calculator", true);
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args_);
    // Between them the two sections set serial, baud, restart_method, canbus_uuid and
    // canbus_interface, so the factory meets both present and absent options.
    auto fc = configfile::BuildFileConfig(
        "[mcu]\nserial: /dev/ttyS0\nbaud: 250000\nrestart_method: command\n[mcu extra]\ncanbus_uuid: 0123\n"
        "canbus_interface: can1\n",
        "printer.cfg");
    ASSERT_TRUE(fc.has_value());
    config_ = std::make_unique<configfile::ConfigWrapper>(
        printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr, "printer");
    // The pin registry must be in place before the boards, because the factory looks it up to
    // register each one as a chip.
    ASSERT_TRUE(pins::AddPrinterObjects(*config_).has_value());
    for (const char* section : {"mcu", "mcu extra"}) {
      // The factory only returns the board; adding it to the printer under the full section name
      // is what makes the lookup of "mcu extra" work.
      auto m = NewSimulatedMCU(config_->GetSection(section));
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      ASSERT_TRUE(printer_->AddObject(section, *m).has_value());
      mcus_.push_back(*m);
    }
  }
  pins::PrinterPins& Pins() { return *printer_->LookupAs<pins::PrinterPins>("pins"); }

  // Members are destroyed in reverse order, so the printer goes before the reactor it points to.
  std::unique_ptr<reactor::Reactor> reactor_;
  std::shared_ptr<value::Map> args_;
  std::unique_ptr<printer::Printer> printer_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::vector<MCUPtr> mcus_;
};

TEST_F(SimulatedMcuTest, NamesChipsAndPinsFollowTheSections) {
  EXPECT_EQ(mcus_[0]->GetName(), "mcu");
  EXPECT_EQ(mcus_[1]->GetName(), "extra");
  EXPECT_TRUE(mcus_[0]->IsSimulated());
  EXPECT_EQ(printer_->LookupAs<MCU>("mcu extra"), mcus_[1]);

  // A chip-prefixed description resolves to the second board; each pin type gets its
  // simulated pin, any other type a plain one instead of an error.
  struct Case {
    const char* type;
    const char* desc;
    MCU* mcu;
  };
  // The prefix before the colon picks the board, and marks such as ^ come before it. Without a
  // prefix the pin belongs to "mcu".
  const Case cases[] = {{"digital_out", "!PA1", mcus_[0].get()},  {"pwm", "extra:PA2", mcus_[1].get()},
                        {"adc", "PA3", mcus_[0].get()},           {"endstop", "^extra:PA4", mcus_[1].get()},
                        {"spi_bus", "extra:PA5", mcus_[1].get()}};
  for (const Case& c : cases) {
    auto pin = Pins().SetupPin(c.type, c.desc);
    ASSERT_TRUE(pin.has_value()) << c.desc << ": " << pin.error().Message();
    // Stays null if the pin matches none of the interfaces below, which then fails the comparison.
    MCU* owner = nullptr;
    if (auto p = std::dynamic_pointer_cast<DigitalOutPin>(*pin)) owner = p->GetMcu();
    if (auto p = std::dynamic_pointer_cast<PWMPin>(*pin)) owner = p->GetMcu();
    if (auto p = std::dynamic_pointer_cast<ADCPin>(*pin)) owner = p->GetMcu();
    if (auto p = std::dynamic_pointer_cast<Endstop>(*pin)) owner = p->GetMcu();
    if (auto p = std::dynamic_pointer_cast<SimulatedPin>(*pin)) owner = p->GetMcu();
    EXPECT_EQ(owner, c.mcu) << c.type;
  }
  // PB1 and PB2 haven't been used above, so the booking check doesn't interfere.
  EXPECT_NE(std::dynamic_pointer_cast<SimulatedPin>(*Pins().SetupPin("spi_bus", "PB1")), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<MCUPWM>(*Pins().SetupPin("pwm", "PB2")), nullptr)
      << "a simulated PWM pin has no cycle alignment";
  // Bookings still apply.
  auto again = Pins().SetupPin("digital_out", "PA1");
  // PA1 was booked in the table as "!PA1"; the inversion mark isn't part of the booked name, so
  // the plain form collides with it.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "pin PA1 used multiple times in config");
}

// The second configuration uses the same printer, whose pin registry already holds "extra" from
// SetUp. Its section sets no options, which the factory accepts, so the error comes from
// registering the chip.
TEST_F(SimulatedMcuTest, DuplicateChipFailsTheCreation) {
  auto fc = configfile::BuildFileConfig("[mcu extra]\n", "more.cfg");
  configfile::ConfigWrapper more(printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                 "printer");
  auto m = NewSimulatedMCU(more.GetSection("mcu extra"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "Duplicate chip name 'extra'");
}

// The first event runs the two callbacks registered up front, giving oids 0 and 1 in order of
// registration. The nested one is only stored by then and runs at the second event, adding 100;
// the first two don't run again, or further oids would appear.
TEST_F(SimulatedMcuTest, ConfigCallbacksRunOnceAtConnectInOrder) {
  MCU& m = *mcus_[0];
  std::vector<int> ran;
  m.RegisterConfigCallback([&]() -> common::Status {
    ran.push_back(m.CreateOid());
    // Registered while the callbacks run: kept, not run.
    m.RegisterConfigCallback([&]() -> common::Status {
      ran.push_back(100);
      return {};
    });
    return {};
  });
  m.RegisterConfigCallback([&]() -> common::Status {
    ran.push_back(m.CreateOid());
    return {};
  });
  // The event is sent directly, without running the reactor.
  printer_->SendEvent("zelto:connect");
  printer_->SendEvent("zelto:connect");
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 100}));
}

// The simulated clock runs at a fixed 1 MHz with print time 0 at clock 0, so 1.5 s is 1500000
// ticks in both directions. The query slot is 0 for the oid tried here.
TEST_F(SimulatedMcuTest, ConversionsConstantsAndQueries) {
  MCU& m = *mcus_[0];
  EXPECT_EQ(m.PrintTimeToClock(1.5), 1500000u);
  EXPECT_EQ(m.ClockToPrintTime(1500000), 1.5);
  EXPECT_EQ(m.SecondsToClock(0.5), 500000u);
  EXPECT_EQ(m.GetQuerySlot(3), 0u);
  EXPECT_EQ(m.GetConstantFloat("PWM_MAX"), 255.);
  EXPECT_EQ(m.GetConstantFloat("CLOCK_FREQ"), 1000000.);
  for (const char* name : {"MCU", "STEPPER_STEP_BOTH_EDGE", "NOPE"}) {
    try {
      m.GetConstantFloat(name);
      // Reached only if the call returned a number instead of raising.
      ADD_FAILURE() << name << " did not raise";
    } catch (const common::RaisedError& e) {
      EXPECT_TRUE(e.error().Is(errors::kMCUError));
      EXPECT_EQ(e.error().Message(), std::string("Unknown simulated MCU constant ") + name);
    }
  }

  // The answer takes its fields from the response format: oid is filled in, the other numbers are
  // 0 and a %*s field is empty bytes. The lookup and the sent arguments both use 7, so this
  // doesn't tell which of them supplies the oid.
  auto q = m.LookupQueryCommand("endstop_query_state oid=%c",
                                "endstop_state oid=%c homing=%c next_clock=%u pin_value=%c", 7);
  ASSERT_TRUE(q.has_value());
  auto r = (*q)->Send({7});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(msgproto::ParamInt(*r, "oid"), 7);
  for (const char* k : {"homing", "next_clock", "pin_value"}) EXPECT_EQ(msgproto::ParamInt(*r, k), 0) << k;
  // Both times are 0 because no message travels.
  EXPECT_EQ(r->at("#sent_time"), msgproto::Value(0.));
  EXPECT_EQ(r->at("#receive_time"), msgproto::Value(0.));
  auto b = m.LookupQueryCommand("q oid=%c", "analog_in_state oid=%c next_clock=%u values=%*s", 2);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*(*b)->Send({2})).at("values"), msgproto::Value(msgproto::Bytes{}));
}

// Counts the end-of-homing notices it gets. Each instance reports oid 0, so two of them differ
// only by address, name and board.
struct FakeStepper : Stepper {
  FakeStepper(MCU* m, std::string n) : mcu(m), name(std::move(n)) {}
  MCU* GetMcu() const override { return mcu; }
  std::string GetName() const override { return name; }
  int GetOid() const override { return 0; }
  void NoteHomingEnd() override { notes++; }
  MCU* mcu;
  std::string name;
  int notes = 0;
};

TEST_F(SimulatedMcuTest, EndstopHomesToTheEndOfEveryMove) {
  auto pin = Pins().SetupPin("endstop", "PA9");
  ASSERT_TRUE(pin.has_value());
  auto e = std::dynamic_pointer_cast<SimulatedEndstop>(*pin);
  ASSERT_NE(e, nullptr);
  auto s = std::make_shared<FakeStepper>(mcus_[0].get(), "stepper_x");
  e->AddStepper(s);
  // The repeated call must leave the list unchanged, so the two objects added give a size of 2.
  e->AddStepper(s);
  e->AddStepper(std::make_shared<FakeStepper>(mcus_[1].get(), "stepper_x1"));
  EXPECT_EQ(e->GetSteppers().size(), 2u) << "same stepper once; no multi-board check here";
  auto c = e->HomeStart(1., 0.001, 4, 0.01, true);
  // Already complete here, which is why Wait can be called outside a reactor task without pausing.
  ASSERT_TRUE(c->Test());
  EXPECT_EQ(c->Wait(), value::Value(true));
  // The end time comes back exactly as given, so a homing move counts as running its full length.
  EXPECT_EQ(e->HomeWait(12.345678), 12.345678);
  EXPECT_EQ(e->QueryEndstop(3.), 0);
  // The simulated endstop doesn't notify its steppers when homing ends.
  EXPECT_EQ(s->notes, 0);
}

}  // namespace
}  // namespace zelto::mcu
