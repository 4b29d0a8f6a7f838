// Profile temperatures a nozzle cannot work at, for the procedures that heat from the
// material profiles: each such run ends on a page naming the profile and the
// temperature before anything heats, instead of waiting on its preparation page for
// ever.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::procedures::testing {

struct UnworkableTemperature {
  const char* name;
  int temperature;
};
// 0 °C (the profile schema allows it), below the room, above a PT1000 sensor's range.
inline const std::vector<UnworkableTemperature> kUnworkableTemperatures = {
    {"0 °C", 0}, {"below the room", 10}, {"above the sensor's range", 600}};

// Waits for the refusal page of a run whose profile `profile` gives `temperature` for
// the work (`what`: "температура печати" or "температура извлечения"), presses its
// "finish" and checks that the run ends without a failure.
inline void ExpectRefusedOnItsPage(ProcedureRun& run, const std::string& profile, const std::string& what,
                                   int temperature, const std::string& context) {
  const FullForm page = run.WaitForm([](const FullForm& f) {
    return f.layout.type == LayoutNotify && f.layout.subtitle.starts_with("Температура сопла");
  });
  EXPECT_NE(page.layout.description.find(common::Sprintf("в профиле «%s» %s %d °C", profile, what, temperature)),
            std::string::npos)
      << context << ": " << page.layout.description;
  ASSERT_EQ(ButtonIds(page), std::vector<std::string>{"finish"}) << context;
  run.Press(page, "finish");
  EXPECT_EQ(run.Finish(), "") << context;
}

// No heater was given a target above 0 in these printer events.
inline void ExpectNothingHeated(const std::vector<std::string>& events, const std::string& context) {
  for (const std::string& e : events) {
    const bool heater_on = e.starts_with("line: SET_HEATER_TEMPERATURE") && !e.ends_with("TARGET=0");
    const bool bed_on = e.starts_with("bed: target") && e != "bed: target 0";
    EXPECT_FALSE(heater_on || bed_on) << context << ": " << e;
  }
}

}  // namespace varnod::modules::services::procedures::testing
