/*
 * Checks the combined sensor against two fake sources whose status the tests set directly. The
 * tests call HandleConnect and then the poll or update methods themselves, instead of waiting for
 * printer events and the timer. Those that loop over cases tear the printer down after each case,
 * so that the next Start can create objects of the same names again.
 */
#include "motionhost/internal/extras/temperature_combined/temperature_combined.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::temperature_combined {
namespace {

// A source whose status the test sets.
class Source final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  value::Value GetStatus(double) override { return status; }
  // A numeric default lets HandleConnect accept the source before a test sets its own readings.
  value::Value status = value::Map{{"temperature", 20.}};
};

class CombinedTest : public testing::OutputsFixture {
 protected:
  // Sources "a" and "b", and the combined sensor of `options` with the range 0..100.
  std::shared_ptr<PrinterSensorCombined> Start(const std::string& options, const std::string& list = "a, b") {
    if (!BuildOutputs("[temperature_sensor c]\nsensor_list: " + list + "\n" + options)) return nullptr;
    // Fresh sources for each call, so a status set in one case cannot reach the next.
    for (auto* s : {&a_, &b_}) *s = std::make_shared<Source>();
    EXPECT_TRUE(printer_->AddObject("a", a_).has_value());
    EXPECT_TRUE(printer_->AddObject("b", b_).has_value());
    auto c = PrinterSensorCombined::New(config_->GetSection("temperature_sensor c"));
    EXPECT_TRUE(c.has_value()) << ErrorText(c);
    if (!c) return nullptr;
    (*c)->SetupMinMax(0., 100.);
    (*c)->SetupCallback([this](double, double temp) { reported_.push_back(temp); });
    return *c;
  }
  void Set(Source& s, value::Map status) { s.status = std::move(status); }
  double Temp(PrinterSensorCombined& c) { return c.GetStatus(0.).Find("temperature")->AsNumber(); }

  std::shared_ptr<Source> a_, b_;
  // The temperatures passed to the callback, in order; the print time is ignored.
  std::vector<double> reported_;
};

TEST_F(CombinedTest, CombinesByMethod) {
  const std::pair<const char*, double> cases[] = {{"mean", 41.}, {"max", 42.}, {"min", 40.}};
  for (auto [method, want] : cases) {
    auto c = Start(std::string("maximum_deviation: 5\ncombination_method: ") + method + "\n");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->HandleConnect().has_value());
    Set(*a_, {{"temperature", 40.}});
    // An integer has to count as a number too: if it were dropped, 40 would be the only reading
    // and "mean" and "max" would fail.
    Set(*b_, {{"temperature", std::int64_t{42}}});
    c->TemperatureUpdateEvent(1.);
    EXPECT_EQ(Temp(*c), want) << method;
    EXPECT_EQ(reported_, (std::vector<double>{want}));
    EXPECT_FALSE(printer_->IsShutdown());
    TearDown();
    // The fixture object lives on across the loop, so the values of one method must not be left
    // for the next comparison.
    reported_.clear();
  }
}

TEST_F(CombinedTest, DeviationAndRangeShutDown) {
  struct Case {
    double a, b;
    const char* message;  // "" for no shutdown
  };
  // The limit is 2. Readings of 40 and 42 differ by exactly 2, which is allowed, while 42.1 goes
  // over. 101 and 101.5 agree closely enough, but their mean of 101.25 is above 100; it prints as
  // 101.2 because the exact tie rounds to the even digit.
  const Case cases[] = {
      {40., 42., ""},
      {40., 42.1,
       "COMBINED SENSOR maximum deviation exceeded limit of 2.0, max sensor value 42.1, min sensor value 40.0."},
      {101., 101.5, "COMBINED SENSOR temperature 101.2 above maximum temperature of 100.0."},
  };
  for (const Case& c : cases) {
    auto s = Start("maximum_deviation: 2\ncombination_method: mean\n");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->HandleConnect().has_value());
    Set(*a_, {{"temperature", c.a}});
    Set(*b_, {{"temperature", c.b}});
    s->TemperatureUpdateEvent(1.);
    // The state message is cut to the length of the expected text, so whatever the printer appends
    // to it does not matter.
    EXPECT_EQ(printer_->IsShutdown() ? printer_->GetStateMessage().first.substr(0, std::string(c.message).size())
                                     : "",
              c.message);
    TearDown();
  }
}

TEST_F(CombinedTest, NonNumbersAndZeroKeepThePreviousValue) {
  auto c = Start("maximum_deviation: 5\ncombination_method: mean\n");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->HandleConnect().has_value());
  Set(*a_, {{"temperature", 30.}});
  Set(*b_, {{"temperature", 32.}});
  c->UpdateTemp(1.);
  EXPECT_EQ(Temp(*c), 31.);
  // Text and null are both dropped, which leaves no readings at all, so 31 stays.
  Set(*a_, {{"temperature", "hot"}});
  Set(*b_, {{"temperature", value::Value()}});
  c->UpdateTemp(2.);
  EXPECT_EQ(Temp(*c), 31.);
  // The spread of 2 is within the limit of 5, but the mean is 0, which does not replace the stored
  // 31.
  Set(*a_, {{"temperature", -1.}});
  Set(*b_, {{"temperature", 1.}});
  c->UpdateTemp(3.);
  EXPECT_EQ(Temp(*c), 31.);
  // Humidity appears once a source reports it and stays.
  Set(*a_, {{"temperature", 30.}, {"humidity", 40.}});
  c->UpdateAdditional(4.);
  // Now neither source reports humidity, so the 40 taken from the first one alone has to survive.
  Set(*a_, {{"temperature", 30.}});
  c->UpdateAdditional(5.);
  const value::Value status = c->GetStatus(0.);
  EXPECT_EQ(status.Find("humidity")->AsNumber(), 40.);
  EXPECT_EQ(status.Find("pressure"), nullptr);
}

TEST_F(CombinedTest, ConnectChecksEverySource) {
  struct Case {
    const char* list;
    value::Map b_status;
    const char* want;
  };
  // Source "a" is valid in each case, so the error comes from the second name. "pins" is an object
  // the printer knows but that offers no status.
  const Case cases[] = {
      {"a, nope", {{"temperature", 1.}}, "Unknown config object 'nope'"},
      {"a, b", {{"humidity", 1.}}, "'b' does not report a temperature."},
      {"a, b", {{"temperature", value::Value()}}, "Temperature monitor 'b' is not supported"},
      {"a, pins", {}, "'pins' does not have a status."},
  };
  for (const Case& c : cases) {
    auto s = Start("maximum_deviation: 5\ncombination_method: mean\n", c.list);
    ASSERT_TRUE(s);
    Set(*b_, c.b_status);
    EXPECT_EQ(ErrorText(s->HandleConnect()), c.want) << c.list;
    TearDown();
  }
}

TEST_F(CombinedTest, SecondSensorOfTheSameNameIsRefused) {
  auto c = Start("maximum_deviation: 5\ncombination_method: max\n");
  ASSERT_TRUE(c);
  // Start has already added this sensor to the printer, so building it again from the same section
  // fails at AddObject.
  EXPECT_EQ(ErrorText(PrinterSensorCombined::New(config_->GetSection("temperature_sensor c"))),
            "Printer object 'temperature_combined c' already created");
}

}  // namespace
}  // namespace zelto::extras::temperature_combined
