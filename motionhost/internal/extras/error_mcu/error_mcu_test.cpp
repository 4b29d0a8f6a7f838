/*
 * Runs the error texts against a real Printer and compares the complete state message. Most cases
 * set a state or invoke a shutdown on the printer, so the registered handlers are exercised too; a
 * few call a handler directly to see its returned status. Expected texts are put together from
 * HintFor and the tail constants, so rewording those needs no change here, while the openings of
 * the hints are checked separately.
 */
#include "motionhost/internal/extras/error_mcu/error_mcu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zelto::extras::error_mcu {
namespace {

class ErrorMcuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    args = std::make_shared<value::Map>();
    // Becomes the host version in the protocol report.
    args->Set("software_version", "v1");
    printer = std::make_unique<printer::Printer>(nullptr, nullptr, args);
    // New asks the config for nothing but its printer, so the other pointers may be null.
    configfile::ConfigWrapper config(printer.get(), nullptr, nullptr, "error_mcu");
    auto obj = PrinterMCUError::New(config);
    ASSERT_TRUE(obj);
    mcu_error = *obj;
  }
  // The default event type gives the plain prefix; "is_shutdown" selects the "Previous" one. The
  // clock entry is extra, as the code under test does not read it.
  value::Value Details(const std::string& reason, const std::string& event_type = "shutdown") {
    return value::Value(value::Map{
        {"reason", reason}, {"mcu", "mcu"}, {"event_type", event_type}, {"shutdown_clock", value::Value()}});
  }
  std::string State() { return printer->GetStateMessage().first; }

  std::shared_ptr<value::Map> args;
  std::unique_ptr<printer::Printer> printer;
  // Declared after the printer so that it is destroyed first: it keeps a raw pointer to the
  // printer.
  std::shared_ptr<PrinterMCUError> mcu_error;
};

TEST(ErrorHintTest, ByReasonPrefix) {
  const std::string timer = "\nThis often indicates the host computer is overloaded.";
  struct Case {
    std::string reason;
    int hint;  // 0: none, else table row
  };
  // Rows cover both prefixes of the stepping hint, a reason longer than its prefix, and two near
  // misses, one by a blank and one by letter case.
  const std::vector<Case> cases = {
      {"Timer too close", 1},
      {"Missed scheduling of next digital out event", 2},
      {"Missed scheduling of next", 0},  // the trailing blank is part of the prefix
      {"ADC out of range", 3},
      {"Stepper too far in past", 4},
      {"Rescheduled timer in the past by 5ms", 4},
      {"Command request", 5},
      {"timer too close", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Tests the opening words alone, enough to tell the table rows apart.
    const std::string h = HintFor(c.reason);
    switch (c.hint) {
      case 0: EXPECT_EQ(h, ""); break;
      case 1: EXPECT_TRUE(h.starts_with(timer)); break;
      case 2: EXPECT_TRUE(h.starts_with("\nThis is generally indicative of an intermittent")); break;
      case 3: EXPECT_TRUE(h.starts_with("\nThis generally occurs when a heater temperature")); break;
      case 4: EXPECT_TRUE(h.starts_with("\nThis generally occurs when the micro-controller has been")); break;
      case 5: EXPECT_TRUE(h.starts_with("\nThis generally occurs in response to an M112")); break;
    }
  }
}

TEST_F(ErrorMcuTest, ShutdownTexts) {
  printer->InvokeShutdown("MCU shutdown", Details("Timer too close"));
  EXPECT_EQ(State(), "MCU 'mcu' shutdown: Timer too close" + HintFor("Timer too close") + std::string(kShutdownTail));
}

TEST_F(ErrorMcuTest, PreviousShutdownPrefix) {
  // This reason has no hint, so the tail follows it directly.
  printer->InvokeShutdown("MCU shutdown", Details("Simulated shutdown", "is_shutdown"));
  EXPECT_EQ(State(), "Previous MCU 'mcu' shutdown: Simulated shutdown" + std::string(kShutdownTail));
}

TEST_F(ErrorMcuTest, ClarificationsBetweenReasonAndHint) {
  // Returns false, so "first" must not show up in the result, although this callback was added
  // before the one that applies.
  mcu_error->AddClarify("ADC out of range", [](const std::string&, const value::Map&) {
    return std::pair<std::string, bool>("first", false);
  });
  mcu_error->AddClarify("ADC out of range", [](const std::string&, const value::Map&) {
    return std::pair<std::string, bool>("Sensor 'x' temperature 300.000 not in range 0.000:250.000", true);
  });
  printer->InvokeShutdown("MCU shutdown", Details("ADC out of range"));
  // The kept line has a blank line before it and a single newline after it; the hint's own leading
  // newline then makes the second blank line.
  EXPECT_EQ(State(), "MCU 'mcu' shutdown: ADC out of range\n\nSensor 'x' temperature 300.000 not in range "
                     "0.000:250.000\n" +
                         HintFor("ADC out of range") + std::string(kShutdownTail));
}

TEST_F(ErrorMcuTest, HostShutdownAndMissingKey) {
  // No details are passed here. That is enough, because details are read just for "MCU shutdown".
  printer->InvokeShutdown("Lost communication with MCU 'mcu'");
  EXPECT_EQ(State(), "Lost communication with MCU 'mcu'" + std::string(kShutdownTail));

  // Called directly because the event handler would raise the failure instead of returning it.
  // "mcu" is present and read first, so "reason" is the first key reported missing.
  auto st = mcu_error->HandleAnalyzeShutdown("MCU shutdown", value::Map{{"mcu", "mcu"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "KeyError: 'reason'");
}

TEST_F(ErrorMcuTest, ConnectErrors) {
  // The state is set to the same message that the event carries before the event is sent.
  printer->SetState("MCU error during connect");
  const value::Value args[] = {value::Value("MCU error during connect"),
                               value::Value(value::Map{{"error", "Unable to configure MCU 'mcu'"}})};
  (void)printer->SendEvent("zelto:notify_mcu_error", args);
  EXPECT_EQ(State(), "Unable to configure MCU 'mcu'" + std::string(kConnectErrorTail));

  // Another message, or a state that moved on, is left alone.
  const value::Value other[] = {value::Value("Something else"), value::Value(value::Map{{"error", "x"}})};
  (void)printer->SendEvent("zelto:notify_mcu_error", other);
  EXPECT_EQ(State(), "Unable to configure MCU 'mcu'" + std::string(kConnectErrorTail));
}

TEST_F(ErrorMcuTest, ProtocolErrorWithoutMcus) {
  printer->SetState("Protocol error");
  // With no "mcu" objects in the printer both lists fall back to their placeholder, and the error
  // detail closes the text.
  ASSERT_TRUE(mcu_error->HandleNotifyMCUError("Protocol error", value::Map{{"error", "bad dictionary"}}));
  EXPECT_EQ(State(), "MCU Protocol error\n" + std::string(kProtocolExplanation) +
                         "\nYour Zeltor version is: v1\nMCU(s) which should be updated:\n<none>\nUp-to-date "
                         "MCU(s):\n<none>\n" +
                         std::string(kRestartTail) + "\nbad dictionary");
}

}  // namespace
}  // namespace zelto::extras::error_mcu
