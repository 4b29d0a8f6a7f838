// The nozzle service end to end on type 14: the services module with its own catalogue
// beside the real printer server on the real zelto, which drives the simulated board
// (its nozzles thermal plants, the axes found by the printer's own homing, the probe on
// a flat bed). The pages are answered over the module's HTTP interface.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/format.h"
#include "common/json.h"
#include "server/modules/localization/module/localization_module.h"
#include "tests/e2e/nozzle_service/nozzle_world.h"

namespace {

using namespace e2e::services;
using common::Json;
using e2e::WaitFor;
using e2e::nozzle_service::NozzleWorld;
using namespace std::chrono_literals;
namespace svc = varnod::modules::services;

using NozzleServiceE2E = NozzleWorld;

// The head's X, Y and Z on the motion host.
std::vector<double> Head() {
  const Json head = Toolhead();
  if (!head.contains("position")) return {};
  return {head["position"][0].get<double>(), head["position"][1].get<double>(), head["position"][2].get<double>()};
}
bool HeadAt(double x, double y, double z) {
  const auto at = Head();
  return at.size() == 3 && std::fabs(at[0] - x) < 1e-3 && std::fabs(at[1] - y) < 1e-3 && std::fabs(at[2] - z) < 1e-3;
}
double SwitchPin() {
  const Json reply = MotionHost("objects/query", {{"objects", {{"output_pin TH0_SW", nullptr}}}});
  return reply.contains("result") ? reply["result"]["status"]["output_pin TH0_SW"].value("value", -1.0) : -1.0;
}

TEST_F(NozzleServiceE2E, TwoNozzlesAreChangedAtTheServicePositionsAndProbedLevel) {
  const auto& text = varnod::modules::localization::GetCurrentLocale()->Services.NozzleService;
  const double middle = 0.5 * printer_.PrintVolume.MaxX;
  const double temp = varnod::modules::material_profiles::cacher::MaterialCache().GetToolProfile(0)->ExtruderTemp;
  ASSERT_EQ(Toolhead().value("homed_axes", "?"), "") << "the world starts with nothing homed";

  const int index = IndexOf("root", text.ServiceName);
  ASSERT_GE(index, 0) << "the nozzle service is in the main menu";
  auto first = client_.StartService("root", index);
  ASSERT_TRUE(first) << first.error().Message();

  // Heated to the materials' printing temperature, homed, then 150 mm above the bed
  // (the head's Z was below that) at the left valve's position.
  svc::FullForm f = WaitPage(0, [&](const svc::FullForm& x) { return x.layout.subtitle == text.UnscrewLeftValve.Title; });
  for (const char* heater : {"extruder tool_0", "extruder tool_1"}) {
    EXPECT_EQ(Target(heater), temp) << heater << ": " << Heaters().dump();
    EXPECT_GT(Heaters()[heater].value("temperature", 0.0), temp - 5 - 1) << Heaters().dump();
  }
  EXPECT_EQ(Toolhead().value("homed_axes", ""), "xyz");
  EXPECT_TRUE(HeadAt(middle + 90, 40, 150)) << Toolhead().dump();
  PressOn(f, "continue");

  f = WaitPage(f.id, [&](const svc::FullForm& x) { return x.layout.subtitle == text.UnscrewRightValve.Title; });
  EXPECT_TRUE(HeadAt(middle - 90, 40, 150)) << Toolhead().dump();
  PressOn(f, "continue");

  // Nozzle 1 is active on the replacement page; the switch selects nozzle 2.
  f = WaitPage(f.id, [&](const svc::FullForm& x) { return x.layout.subtitle == text.ReplaceNozzle.Title; });
  EXPECT_TRUE(HeadAt(middle, 40, 150)) << Toolhead().dump();
  EXPECT_EQ(SwitchPin(), 0);
  PressOn(f, "tool_change");
  f = WaitPage(f.id, [&](const svc::FullForm& x) { return x.layout.subtitle == text.ReplaceNozzle.Title; });
  EXPECT_EQ(SwitchPin(), 1);
  PressOn(f, "continue");

  // Both nozzles probe the same flat bed: level at the first check.
  const std::string level_prefix = text.HeightDifferenceResult.substr(0, text.HeightDifferenceResult.find('%'));
  f = WaitPage(f.id, [&](const svc::FullForm& x) { return x.layout.description == text.NozzlesAligned.Description; });
  EXPECT_TRUE(f.layout.subtitle.starts_with(level_prefix)) << f.layout.subtitle;
  ASSERT_TRUE(WaitFor([&] { return HeadAt(middle, 40, 150); }, 60s)) << Toolhead().dump();
  PressOn(f, "continue");

  f = WaitPage(f.id, [&](const svc::FullForm& x) { return x.layout.subtitle == text.ScrewRightValve.Title; });
  EXPECT_TRUE(HeadAt(middle - 90, 40, 150)) << Toolhead().dump();
  PressOn(f, "continue");
  f = WaitPage(f.id, [&](const svc::FullForm& x) { return x.layout.subtitle == text.ScrewLeftValve.Title; });
  EXPECT_TRUE(HeadAt(middle + 90, 40, 150)) << Toolhead().dump();
  PressOn(f, "continue");

  f = WaitPage(f.id, [](const svc::FullForm& x) { return x.layout.type == svc::LayoutNozzleSelector; });
  EXPECT_EQ(f.layout.widget_data, (Json{{"tools", {0, 1}}}));
  PressOn(f, "finish");
  ASSERT_TRUE(WaitFor([this] { return client_.GetStatus() == std::uint8_t{1}; }, 60s));

  // Parked at the standby position, the nozzles off (no preheat).
  EXPECT_TRUE(WaitFor([&] {
    return HeadAt(printer_.StandbyPosition.X, printer_.StandbyPosition.Y, std::max(150.0, printer_.StandbyPosition.Z));
  }, 30s)) << Toolhead().dump();
  EXPECT_TRUE(WaitFor([] { return Target("extruder tool_0") == 0 && Target("extruder tool_1") == 0; }, 10s))
      << Heaters().dump();
  EXPECT_FALSE(HasEvent(svc::kEventServiceFailed));
}

}  // namespace
