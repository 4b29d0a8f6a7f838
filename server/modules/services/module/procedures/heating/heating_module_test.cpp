// The heating procedures as the services module runs them: started by id through the
// services client (as the slicer link's preheat command and the GUI's panel start them),
// on the module's runner with its restores.
#include <gtest/gtest.h>

#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/testing/services_world.h"

namespace varnod::modules::services::heating {
namespace {

using testing::ServicesWorld;
using testing::WaitFor;

// Frames that reached the motion host with `text` in them.
std::size_t Sent(const ServicesWorld& w, const std::string& text) {
  std::size_t n = 0;
  for (const auto& f : w.host.Frames()) n += f.dump().find(text) != std::string::npos;
  return n;
}

// The material every tool holds, as the material profiles module keeps it.
void Materials(std::size_t tools) {
  material_profiles::cacher::MaterialCache().Clear();
  for (std::size_t t = 0; t < tools; ++t) {
    material_profiles::cacher::MaterialCache().NotifyChanged(static_cast<std::uint8_t>(t),
                                                             gcode_handling::mrdq::testing::TestMaterial());
  }
}

TEST(HeatingModule, PreheatByIdHeatsTheBedAndSwitchesItOffAgain) {
  ServicesWorld w({}, 12);
  Materials(2);
  ServicesApiClient client{w.Port()};
  auto on = client.StartServiceBySpecialID("preheat");
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ(on->layout.title, "Преднагрев");
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  EXPECT_EQ(w.recorder->Heater("heater_bed").Target, 85) << "the bed heats to what the materials ask for";
  EXPECT_TRUE(w.store.GetPreheatState());

  auto off = client.StartServiceBySpecialID("preheat");
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->layout.subtitle, "Отключение");
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  EXPECT_EQ(w.recorder->Heater("heater_bed").Target, 0);
  EXPECT_FALSE(w.store.GetPreheatState());
  EXPECT_EQ(Sent(w, "SET_FAN_SPEED FAN=intake SPEED=0"), 1u);
}

// The preheat's flag decides the toggle as much as the bed's target, and the shut-off
// ends the preheat, so neither is undone by the restore that follows every procedure.
TEST(HeatingModule, APreheatStaysOffOnceSwitchedOff) {
  struct Case {
    const char* name;
    const char* off_by;
    double bed_target_read;  // the bed's target in the heater reading when switching off
  };
  const Case cases[] = {
      {"toggled off, the reading still showing the restore's momentary 0", "preheat", 0},
      {"heater shut-off", "disable-heaters", 85},
  };
  for (const Case& c : cases) {
    ServicesWorld w({}, 12);
    Materials(2);
    ServicesApiClient client{w.Port()};
    ASSERT_TRUE(client.StartServiceBySpecialID("preheat")) << c.name;
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); })) << c.name;
    ASSERT_EQ(w.recorder->Heater("heater_bed").Target, 85) << c.name;

    w.recorder->SetHeater("heater_bed", {80, c.bed_target_read});
    auto off = client.StartServiceBySpecialID(c.off_by);
    ASSERT_TRUE(off) << c.name << ": " << off.error().Message();
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); })) << c.name;
    EXPECT_EQ(w.recorder->Heater("heater_bed").Target, 0) << c.name;
    EXPECT_EQ(w.recorder->Heater("heater_generic chamber").Target, 0) << c.name;
    EXPECT_FALSE(w.store.GetPreheatState()) << c.name;
  }
}

// The preheat's switch-off whose first fan line the motion host refuses still switches
// everything else off and clears the preheat, so the restore after the run does not heat
// the bed again; the run fails with one event that names the refusal.
TEST(HeatingModule, ASwitchOffWithARefusedFanLineSwitchesOffTheRest) {
  ServicesWorld w({}, 12);
  Materials(2);
  ServicesApiClient client{w.Port()};
  ASSERT_TRUE(client.StartServiceBySpecialID("preheat"));
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  ASSERT_EQ(w.recorder->Heater("heater_bed").Target, 85);

  using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;
  w.host.SetAnswer([](const Frame& f) -> std::optional<Frame> {
    if (f.dump().find("SET_FAN_SPEED FAN=recirculation SPEED=0") == std::string::npos) return std::nullopt;
    return Frame{{"id", f["id"]}, {"error", {{"message", "Unknown fan recirculation"}}}};
  });
  ASSERT_TRUE(client.StartServiceBySpecialID("preheat"));
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  EXPECT_EQ(w.recorder->Heater("heater_bed").Target, 0) << "the restore heated the bed again";
  EXPECT_FALSE(w.store.GetPreheatState());
  EXPECT_GE(Sent(w, "TURN_OFF_HEATERS"), 1u);
  EXPECT_EQ(Sent(w, "SET_FAN_SPEED FAN=intake SPEED=0"), 1u);
  std::vector<logger::LoggerEvent> failures;
  for (const auto& e : w.Events()) {
    if (e.code == kEventServiceFailed) failures.push_back(e);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].additional_data.find("Unknown fan recirculation"), std::string::npos)
      << failures[0].additional_data;
}

// The shut-off's start is answered with its notice: "Нагреватели отключены" once the
// line is accepted, "Нагреватели не отключены" with the reason when it is refused (the
// run then fails, so that it is recorded).
TEST(HeatingModule, HeaterShutOffIsAnsweredWithWhatCameOfIt) {
  {
    ServicesWorld w({}, 12);
    w.recorder->SetHeater("heater_bed", {60, 60});
    ServicesApiClient client{w.Port()};
    auto started = client.StartServiceBySpecialID("disable-heaters");
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(started->layout.type, LayoutNotify);
    EXPECT_EQ(started->layout.subtitle, "Нагреватели отключены");
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
    EXPECT_GE(Sent(w, "TURN_OFF_HEATERS"), 1u);
    EXPECT_EQ(w.recorder->Heater("heater_bed").Target, 0);
  }
  {
    // The motion host refuses the shut-off line.
    ServicesWorld w({}, 12);
    using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;
    w.host.SetAnswer([](const Frame& f) -> std::optional<Frame> {
      if (f.dump().find("TURN_OFF_HEATERS") == std::string::npos) return std::nullopt;
      return Frame{{"id", f["id"]}, {"error", {{"message", "Must home axis first"}}}};
    });
    ServicesApiClient client{w.Port()};
    auto started = client.StartServiceBySpecialID("disable-heaters");
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(started->layout.type, LayoutNotify);
    EXPECT_EQ(started->layout.subtitle, "Нагреватели не отключены");
    EXPECT_NE(started->layout.description.find("Must home axis first"), std::string::npos) << started->layout.description;
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  }
}

}  // namespace
}  // namespace varnod::modules::services::heating
