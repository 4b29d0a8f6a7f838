/*
 * Drives the command helper through G-code lines and direct handler calls against an in-memory
 * chip, then compares register writes, cached fields and console output with exact values. The
 * fixture's Setup builds a one-stepper config, a fake toolhead, a fake transport and the helper; a
 * test then calls Connect and, where it runs commands, Ready. Fake objects are shared between
 * fixture and helper, so a test can change chip contents or print time between commands. Work that
 * enabling or disabling a motor schedules needs a running reactor, which OnReactor and Settle
 * provide.
 */
#include "motionhost/internal/extras/tmc/command.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc/test_support.h"
#include "motionhost/internal/extras/tmc/tmc.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::tmc {
namespace {

// A UART-style chip: GCONF, the reset flags in GSTAT, the step counter MSCNT and the
// status register, enough for the driver-independent half.
FieldHelper TestFields() {
  // Field widths matter here, because the range errors and the dump text are derived from them:
  // irun at bits 12 to 8 holds 0 to 31, sgthrs 0 to 255, and tpwmthrs up to 1048575.
  return FieldHelper(Fields({Reg("GCONF", {{"en_spreadcycle", Bit(2)}}),
                             Reg("GSTAT", {{"reset", Bit(0)}, {"drv_err", Bit(1)}}),
                             Reg("IHOLD_IRUN", {{"ihold", Bits(4, 0)}, {"irun", Bits(12, 8)}}),
                             Reg("SGTHRS", {{"sgthrs", Bits(7, 0)}}),
                             Reg("TPWMTHRS", {{"tpwmthrs", Bits(19, 0)}}),
                             Reg("MSCNT", {{"mscnt", Bits(9, 0)}}),
                             Reg("CHOPCONF", {{"toff", Bits(3, 0)}, {"mres", Bits(27, 24)}, {"intpol", Bit(28)},
                                              {"dedge", Bit(29)}}),
                             Reg("DRV_STATUS", {{"otpw", Bit(0)}, {"ot", Bit(1)}, {"cs_actual", Bits(20, 16)}})}));
}

class FakeCurrent final : public CurrentHelper {
 public:
  // The last member is the highest current accepted; its 2.0 is what makes CURRENT=2.5 fail with
  // "maximum of 2".
  CurrentInfo GetCurrent() const override { return {run, hold, req_hold, 2.0}; }
  // Without a hold current the stored one stays as it was, and each call leaves its time behind,
  // so an empty set_times proves that no current was set.
  common::Status SetCurrent(double r, std::optional<double> h, double t) override {
    run = r;
    if (h) hold = req_hold = h;
    set_times.push_back(t);
    return common::Ok();
  }
  double run = 0.8;
  std::optional<double> hold = 0.5, req_hold = 0.5;
  std::vector<double> set_times;
};

// Stands in for both toolhead interfaces, the stepper_enable one and the one of this namespace, so
// a single object named "toolhead" can serve both users.
class Toolhead final : public configfile::PrinterObject,
                       public stepper_enable::ToolheadInterface,
                       public ToolheadInterface {
 public:
  explicit Toolhead(motion_queuing::PrinterMotionQueuing* mq) : mq_(mq) {}
  // Time only moves forward: a negative delay counts as zero.
  common::Status Dwell(double delay) override {
    print_time += std::max(0., delay);
    return common::Ok();
  }
  // The interface returns nothing, so a failed flush has to leave through Raise instead of a
  // status.
  void FlushStepGeneration() override {
    if (auto st = mq_->FlushAllSteps(); !st) common::Raise(st.error());
  }
  std::shared_ptr<kinematics::Kinematics> GetKinematics() override { return kin; }
  double GetLastMoveTime() override { return print_time; }
  void WaitMoves() override { ++waits; }

  // Tests set this by hand to see which print time a register write carries; left alone, writes
  // are stamped 1.0.
  double print_time = 1.0;
  int waits = 0;
  std::shared_ptr<stepper::testing::RecordingKinematics> kin = std::make_shared<stepper::testing::RecordingKinematics>();

 private:
  motion_queuing::PrinterMotionQueuing* mq_;
};

// Call order is Setup, Connect, then Ready. The members below are null until Setup has run.
class TmcCommandTest : public stepper::testing::StepperFixture {
 protected:
  void Setup(const std::string& driver_opts) {
    ASSERT_TRUE(Build("[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n\n"
                      "[tmc2209 stepper_x]\n" + driver_opts));
    stepper_ = *stepper::PrinterStepper(Section("stepper_x"));
    stepper_->SetupItersolve([] { return chelper::CartesianStepperAlloc('x'); });
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    // The toolhead goes in under the name "toolhead" before any event is sent, since the helper
    // looks it up among the printer objects.
    toolhead_ = std::make_shared<Toolhead>(&MotionQueuing());
    ASSERT_TRUE(printer_->AddObject("toolhead", toolhead_).has_value());
    transport_ = std::make_shared<testing::FakeTransport>(
        TestFields(), RegisterMap{{"GCONF", 0}, {"GSTAT", 1}, {"IHOLD_IRUN", 0x10}, {"SGTHRS", 0x40},
                                  {"TPWMTHRS", 0x13}, {"MSCNT", 0x6a}, {"CHOPCONF", 0x6c}, {"DRV_STATUS", 0x6f}});
    // This 3 is the low digit of the 34000003 expected after an enable; while the driver is held
    // off the same register reads 34000000.
    transport_->GetFields().SetField("toff", 3);
    current_ = std::make_shared<FakeCurrent>();
    auto h = TMCCommandHelper::New(Section("tmc2209 stepper_x"), transport_, current_);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    helper_ = *h;
    // The four names listed here are dumped by reading the chip; a cached register outside the
    // list, such as CHOPCONF, is printed from the cache.
    ASSERT_TRUE(helper_->SetupRegisterDump({"GCONF", "GSTAT", "MSCNT", "DRV_STATUS"}).has_value());
    gcode_->RegisterOutputHandler([this](const std::string& line) { output_.push_back(line); });
  }
  // Runs `body` as a reactor callback, so that scheduled enable work can run too.
  void OnReactor(const std::function<void()>& body) {
    reactor_->RegisterCallback([&](double) {
      body();
      reactor_->End();
      return value::Value();
    });
    auto st = reactor_->Run();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  // Pausing hands control back to the reactor for 10 ms, long enough for callbacks queued by the
  // last command to run. Use it inside OnReactor, where that reactor is running.
  void Settle() { reactor_->Pause(reactor_->Monotonic() + 0.01); }
  // Values come back in write order as eight hex digits; the print time is dropped, so tests that
  // care about it look at the transport's writes directly.
  std::vector<std::string> Writes(const std::string& reg) {
    std::vector<std::string> out;
    for (const auto& w : transport_->writes) {
      if (w.reg == reg) out.push_back(common::Sprintf("%08x", w.value));
    }
    return out;
  }

  std::shared_ptr<stepper::MCUStepper> stepper_;
  std::shared_ptr<Toolhead> toolhead_;
  std::shared_ptr<testing::FakeTransport> transport_;
  std::shared_ptr<FakeCurrent> current_;
  std::shared_ptr<TMCCommandHelper> helper_;
  std::vector<std::string> output_;
};

// Follows one motor through start, enable and disable. The body checks state after each Settle,
// because the enable work has not necessarily run when the command returns.
TEST_F(TmcCommandTest, VirtualEnableSwitchesToffAndMeasuresThePhase) {
  Setup("");
  Connect();
  Ready();
  // No enable pin and no start_state: the driver starts switched off.
  EXPECT_EQ(Writes("CHOPCONF"), (std::vector<std::string>{"34000000"}));
  // Step count 0, direction not inverted: phase = 1023 - mscnt.
  transport_->chip["MSCNT"] = 1023 - 512;
  // The first read returns 1, that bit is written back, and the second read returns 0, which ends
  // the query. This gives exactly one GSTAT write of 00000001.
  transport_->read_script["GSTAT"] = {1, 0};  // a reset flag, cleared by writing it back
  OnReactor([&] {
    ASSERT_TRUE(Run("SET_STEPPER_ENABLE STEPPER=stepper_x ENABLE=1").has_value());
    Settle();
    EXPECT_EQ(Writes("CHOPCONF").back(), "34000003") << "every register rewritten with toff restored";
    EXPECT_EQ(Writes("GSTAT"), (std::vector<std::string>{"00000001"}));
    EXPECT_EQ(toolhead_->waits, 1);
    auto [offset, phases] = helper_->GetPhaseOffset();
    // With 16 microsteps mres is 4, and 1024 counter positions shifted right by 4 leave 64 phases.
    // The counter reads 511, so 1023 - 511 = 512, which is phase 32; step count 0 leaves it
    // unchanged.
    EXPECT_EQ(phases, 64);
    EXPECT_EQ(offset, std::optional<int>(32));
    EXPECT_TRUE(helper_->ErrorCheck()->Running());
    toolhead_->print_time = 7.5;
    ASSERT_TRUE(Run("M84").has_value());
    Settle();
    // Calling back() on an empty vector is undefined, so this has to stop the body first.
    ASSERT_FALSE(transport_->writes.empty());
    EXPECT_EQ(transport_->writes.back().reg, "CHOPCONF");
    EXPECT_EQ(transport_->writes.back().value, 0x34000000u);
    EXPECT_TRUE(transport_->writes.back().print_time.has_value());
    EXPECT_FALSE(helper_->ErrorCheck()->Running());
  });
}

// The handler is called directly, so the phase is measured without enabling the motor or running
// the reactor. A step count of 10 brings in the subtraction that a count of 0 hides.
TEST_F(TmcCommandTest, PhaseOffsetOfAnInvertedStepper) {
  Setup("");
  Connect();
  stepper_->SetDirInverted(true);
  stepper_->SetMcuPosition(10);
  transport_->chip["MSCNT"] = 512;
  ASSERT_TRUE(helper_->HandleSyncMcuPos(*stepper_).has_value());
  // trunc(512 / 1024 * 64 + 0.5) mod 64 = 32, (32 - 10) mod 64 = 22.
  EXPECT_EQ(helper_->GetPhaseOffset().first, std::optional<int>(22));
}

TEST_F(TmcCommandTest, SetTmcField) {
  Setup("");
  Connect();
  Ready();
  // A time other than the initial 1.0 shows that the write is stamped with the toolhead's last
  // move time.
  toolhead_->print_time = 3.25;
  ASSERT_TRUE(Run("SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS VALUE=80").has_value());
  EXPECT_EQ(transport_->writes.back(), (testing::FakeTransport::Write{"SGTHRS", 80, 3.25}));
  // Velocity 0 has no finite step period, so the threshold takes the largest 20-bit value, 2^20 -
  // 1 = 1048575. A real speed gives a smaller number.
  ASSERT_TRUE(Run("SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs VELOCITY=0").has_value());
  EXPECT_EQ(transport_->writes.back().value, 1048575u);
  ASSERT_TRUE(Run("SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs VELOCITY=27").has_value());
  EXPECT_EQ(transport_->writes.back().value, 347u);
  // Giving neither argument and giving both share one message. The third case shows that the field
  // name is lowercased before lookup, as "Bogus" is reported as 'bogus'.
  const std::pair<const char*, const char*> bad[] = {
      {"SET_TMC_FIELD STEPPER=stepper_x FIELD=sgthrs", "Specify either VALUE or VELOCITY"},
      {"SET_TMC_FIELD STEPPER=stepper_x FIELD=sgthrs VALUE=1 VELOCITY=2", "Specify either VALUE or VELOCITY"},
      {"SET_TMC_FIELD STEPPER=stepper_x FIELD=Bogus VALUE=1", "Unknown field name 'bogus'"},
      {"SET_TMC_FIELD STEPPER=stepper_y FIELD=sgthrs VALUE=1",
       "The value 'stepper_y' is not valid for STEPPER. Options: 'stepper_x'"},
  };
  for (auto [line, want] : bad) {
    auto st = Run(line);
    ASSERT_FALSE(st.has_value()) << line;
    EXPECT_EQ(st.error().Message(), want) << line;
  }
}

// A value beyond the field's width is refused with the range error and writes nothing;
// the ends of the range are taken.
TEST_F(TmcCommandTest, SetTmcFieldRefusesWhatTheFieldCannotHold) {
  Setup("");
  Connect();
  Ready();
  // Puts known values in the cache, so that the checks after the refusals can tell an untouched
  // field from a changed one.
  ASSERT_TRUE(Run("SET_TMC_FIELD STEPPER=stepper_x FIELD=irun VALUE=20").has_value());
  ASSERT_TRUE(Run("SET_TMC_FIELD STEPPER=stepper_x FIELD=sgthrs VALUE=80").has_value());
  // Each value lies just outside its range or well beyond it: 256 for 8 bits, 2 for a single bit,
  // -1 below zero, and 40 where 5 bits end at 31.
  const std::pair<const char*, const char*> bad[] = {
      {"SET_TMC_FIELD STEPPER=stepper_x FIELD=irun VALUE=40",
       "Error on 'SET_TMC_FIELD STEPPER=stepper_x FIELD=irun VALUE=40': VALUE must have maximum of 31"},
      {"SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS VALUE=256",
       "Error on 'SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS VALUE=256': VALUE must have maximum of 255"},
      {"SET_TMC_FIELD STEPPER=stepper_x FIELD=sgthrs VALUE=-1",
       "Error on 'SET_TMC_FIELD STEPPER=stepper_x FIELD=sgthrs VALUE=-1': VALUE must have minimum of 0"},
      {"SET_TMC_FIELD STEPPER=stepper_x FIELD=intpol VALUE=2",
       "Error on 'SET_TMC_FIELD STEPPER=stepper_x FIELD=intpol VALUE=2': VALUE must have maximum of 1"},
  };
  // Taken after the two accepted writes, so that only writes made by the refused commands would
  // change the count.
  const std::size_t writes = transport_->writes.size();
  const std::int64_t intpol = transport_->GetFields().GetField("intpol");
  for (auto [line, want] : bad) {
    auto st = Run(line);
    ASSERT_FALSE(st.has_value()) << line;
    EXPECT_EQ(st.error().Message(), want) << line;
  }
  EXPECT_EQ(transport_->writes.size(), writes) << "nothing written";
  EXPECT_EQ(transport_->GetFields().GetField("irun"), 20);
  EXPECT_EQ(transport_->GetFields().GetField("sgthrs"), 80);
  EXPECT_EQ(transport_->GetFields().GetField("intpol"), intpol);
  for (const char* line : {"SET_TMC_FIELD STEPPER=stepper_x FIELD=irun VALUE=31",
                           "SET_TMC_FIELD STEPPER=stepper_x FIELD=sgthrs VALUE=255",
                           "SET_TMC_FIELD STEPPER=stepper_x FIELD=sgthrs VALUE=0"}) {
    ASSERT_TRUE(Run(line).has_value()) << line;
  }
  EXPECT_EQ(transport_->GetFields().GetField("irun"), 31);
  // Zero is written like any other value, and the stamp is the toolhead's starting time.
  EXPECT_EQ(transport_->writes.back(), (testing::FakeTransport::Write{"SGTHRS", 0, 1.0}));
}

TEST_F(TmcCommandTest, SetTmcCurrentAndDump) {
  Setup("");
  Connect();
  Ready();
  // Without CURRENT the command only reports, so SetCurrent must not be reached.
  ASSERT_TRUE(Run("SET_TMC_CURRENT STEPPER=stepper_x").has_value());
  EXPECT_TRUE(current_->set_times.empty());
  ASSERT_TRUE(Run("SET_TMC_CURRENT STEPPER=stepper_x CURRENT=1.2").has_value());
  EXPECT_EQ(current_->run, 1.2);
  EXPECT_EQ(current_->req_hold, std::optional<double>(0.5));
  auto st = Run("SET_TMC_CURRENT STEPPER=stepper_x CURRENT=2.5");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Error on 'SET_TMC_CURRENT STEPPER=stepper_x CURRENT=2.5': CURRENT must have maximum of 2");

  // Cleared so that the output indexes below start at 0 and the read list holds only what the
  // dumps cause.
  output_.clear();
  transport_->reads.clear();
  // Only bit 20 is set; cs_actual occupies bits 16 to 20, so it reads as 16.
  transport_->chip["DRV_STATUS"] = 0x00100000;
  ASSERT_TRUE(Run("DUMP_TMC STEPPER=stepper_x REGISTER=chopconf").has_value());
  EXPECT_TRUE(transport_->reads.empty()) << "a write-only register comes from the cache";
  ASSERT_TRUE(Run("DUMP_TMC STEPPER=stepper_x REGISTER=drv_status").has_value());
  EXPECT_EQ(transport_->reads, (std::vector<std::string>{"DRV_STATUS"}));
  ASSERT_TRUE(Run("DUMP_TMC STEPPER=stepper_x").has_value());
  ASSERT_GE(output_.size(), 2u);
  // Fields that are zero are left out, which is why toff does not appear while the driver is off.
  EXPECT_EQ(output_[0], "// CHOPCONF:   34000000 mres=4 intpol=1 dedge=1");
  EXPECT_EQ(output_[1], "// DRV_STATUS: 00100000 cs_actual=16");
  EXPECT_EQ(output_[2], "// ========== Write-only registers ==========");
  EXPECT_EQ(output_[3], "// CHOPCONF:   34000000 mres=4 intpol=1 dedge=1");
  EXPECT_EQ(output_[4], "// ========== Queried registers ==========");
  EXPECT_EQ(output_[5], "// GCONF:      00000000");
  // Two single-register dumps give two lines; the full dump adds two headings, one cached register
  // and four queried ones, 9 in total.
  EXPECT_EQ(output_.size(), 9u);
  auto unknown = Run("DUMP_TMC STEPPER=stepper_x REGISTER=nope");
  EXPECT_EQ(unknown.error().Message(), "Unknown register name 'NOPE'");
}

}  // namespace
}  // namespace zelto::extras::tmc
