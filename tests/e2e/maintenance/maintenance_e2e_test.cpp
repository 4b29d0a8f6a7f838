// The maintenance procedures end to end on printer type 14: the services module of the
// test process with its own catalogue beside the real printer server and its modules,
// on the real zelto against the simulated board. Each procedure is started and answered
// over the module's interface as the touchscreen does, and what it does is read where
// it lands: the board's steppers, heater plants, fan outputs, tool switch pin, motor
// enable pins and status LED.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <string>

#include "common/format.h"
#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/module/catalogue.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/slicer_link/slicer_client.h"

namespace e2e::maintenance {
namespace {

namespace slicer = e2e::slicer;

// The board's reading of a thermal plant's sensor, °C; NaN when it cannot be read.
double PlantTemperature(SimBoard& board, const std::string& sensor_pin) {
  const std::string reply = board.Control("thermal query " + sensor_pin);
  const std::size_t at = reply.find("temp=");
  return at == std::string::npos ? std::nan("") : std::stod(reply.substr(at + 5));
}

// The heater target the motion host holds, as the printer's hardware module reports it.
double TargetOf(const std::string& heater) { return world::Target(heater); }

// The result code of the link's reply to a preheat command sent once. The preheat is
// a toggle of the printer's state: a copy sent again after a slow reply would switch
// it back (the link's shared client sends again after 5 s).
long long PreheatCommand(std::uint16_t on) {
  constexpr std::uint16_t kManagePreheat = 26;
  slicer::Socket s;
  if (!s.ok() || !s.SendTo("127.0.0.1", slicer::kCommandPort, slicer::Packet(kManagePreheat, {}, on))) return -1;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto reply = s.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (reply && slicer::U16(*reply, 2) == kManagePreheat) return slicer::ResultCode(reply, kManagePreheat);
  }
  return -1;
}

constexpr char kTool1[] = "extruder tool_1";
constexpr char kBed[] = "heater_bed";

class MaintenanceE2E : public ServicesOnBoard {
 protected:
  // The axes homed by declaring where they are (for procedures whose homing is not what
  // the test is about), and the motors enabled by a move.
  void DeclareHomed() {
    ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_KINEMATIC_POSITION X=100 Y=100 Z=100"}}).contains("result"));
    ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "G0 X110 F3000\nM400"}}).contains("result"));
  }
  // The value of an output pin, -1 when it cannot be read.
  int PinValue(const std::string& pin) {
    const auto p = world_.Pin(pin);
    return p ? p->first : -1;
  }
  double PinDuty(const std::string& pin) {
    const auto p = world_.Pin(pin);
    return p ? p->second : -1;
  }
};

// ---- material -----------------------------------------------------------------------------

TEST_F(MaintenanceE2E, LoadAndUnloadFeedAndRetractOnBothTools) {
  const auto locale = varnod::modules::localization::GetCurrentLocale();
  const auto& load = locale->Services.LoadFilament;
  const auto& unload = locale->Services.UnloadFilament;
  // Both nozzles share one extruder motor, which runs the other way round for nozzle 2:
  // each nozzle's 100 mm are counted on their own.
  const long feed = std::lround(100 * kExtruderStepsPerMm);
  const auto steps = [this] { return world_.StepperPosition(kSharedExtruderStep); };
  // Waits until the motor has turned `feed` steps from `from` either way, and returns
  // the signed turn (0 when it did not).
  const auto turned = [&](long from, const std::string& what) {
    long now = from;
    const bool done = WaitFor([&] {
      now = steps().value_or(from);
      return std::abs(std::abs(now - from) - feed) <= feed / 100;
    }, 240s);
    EXPECT_TRUE(done) << what << ": " << now - from << " steps of " << feed;
    return done ? now - from : 0;
  };
  MirrorToolProfiles();
  ASSERT_TRUE(steps().has_value()) << "no extruder motor on the board";

  ASSERT_TRUE(StartByTitle(svc::kGroupMaterial, load.ServiceName));
  Press(WaitButton("tool_all"), "tool_all");
  Press(WaitForm([&](const svc::FullForm& f) { return f.layout.title == load.SelectProfiles.Title; }), "continue");
  // The head homes for real, both nozzles heat to their profiles' printing temperature,
  // and each nozzle waits for its filament. The world has no filament sensor, so the
  // user's "continue" turns each insert page.
  long fed[2] = {0, 0};
  for (int tool : {0, 1}) {
    const svc::FullForm insert = WaitSubtitle(common::Sprintf(load.InsertFilamentInPrintHead.Title, tool + 1), 240s);
    const std::string heater = tool == 0 ? world::kTool0 : kTool1;
    const double target = TargetOf(heater);
    EXPECT_GT(target, 100) << "heated to the profile's temperature: " << world::Heaters().dump();
    EXPECT_GT(PlantTemperature(world_.Board(), tool == 0 ? "PC0" : "PC2"), target - 10) << "the nozzle's plant is hot";
    EXPECT_EQ(PinValue(kToolSwitch), tool) << "the jet switch selects nozzle " << tool + 1;
    const long from = steps().value_or(0);
    Press(insert, "continue");
    fed[tool] = turned(from, "the feed of nozzle " + std::to_string(tool + 1));
  }
  EXPECT_LT(static_cast<double>(fed[0]) * static_cast<double>(fed[1]), 0) << "nozzle 2 turns the motor the other way";
  Press(WaitSubtitle(common::Sprintf(load.PlaceTubeBack.Title, 2), 240s), "finish");
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(WaitFor([] { return TargetOf(world::kTool0) == 0 && TargetOf(kTool1) == 0; }, 30s))
      << "both nozzles off: " << world::Heaters().dump();
  const Json head = world::Toolhead();
  EXPECT_NEAR(head["position"][0].get<double>(), printer_.StandbyPosition.X, 1e-6) << head.dump();
  EXPECT_NEAR(head["position"][1].get<double>(), printer_.StandbyPosition.Y, 1e-6) << head.dump();

  // The cold unload of each nozzle by its own id: 100 mm back out, the motor turning
  // back.
  for (int tool : {0, 1}) {
    const long from = steps().value_or(0);
    const auto first = client_.StartServiceBySpecialID(common::Sprintf("unload_material_tool_%d", tool));
    ASSERT_TRUE(first) << first.error().Message();
    const svc::FullForm last = WaitSubtitle(common::Sprintf(unload.EjectManually.Title, tool + 1), 240s);
    const long pulled = turned(from, "the retraction of nozzle " + std::to_string(tool + 1));
    EXPECT_LT(static_cast<double>(pulled) * static_cast<double>(fed[tool]), 0) << "nozzle " << tool + 1 << " turns back";
    Press(last, "finish");
    ASSERT_TRUE(WaitIdle());
    EXPECT_TRUE(WaitFor([] { return TargetOf(world::kTool0) == 0 && TargetOf(kTool1) == 0; }, 30s))
        << world::Heaters().dump();
  }
}

// ---- heating ------------------------------------------------------------------------------

TEST_F(MaintenanceE2E, PreheatFromTheSlicerLinkHeatsTheBedAndSwitchesItOff) {
  // The slicer link of the server starts the server's own services module by the
  // preheat's id; the head counts as homed, so the preheat parks it without a homing.
  DeclareHomed();
  const svc::ServicesApiClient server_services{28720};
  ASSERT_EQ(PreheatCommand(1), 1) << ReadFile(world::kLog);
  EXPECT_TRUE(WaitFor([] { return TargetOf(kBed) > 0; }, 60s))
      << "the bed heats: " << world::Heaters().dump() << "\n" << ReadFile(world::kLog);
  EXPECT_TRUE(WaitFor([this] { return PinDuty("PA11") > 0; }, 30s)) << "the bed's heater output is on";
  ASSERT_TRUE(WaitFor([&] { return server_services.GetStatus() == std::uint8_t{1}; }, 60s));

  // The link answers "busy" (11) until its cached printer state has seen the preheat's
  // run end; the slicer asks again.
  long long off = -1;
  ASSERT_TRUE(WaitFor([&] {
    off = PreheatCommand(0);
    return off != 11;
  }, 60s));
  ASSERT_EQ(off, 1) << ReadFile(world::kLog);
  // Once the switch-off has run to its end (its restore included), bed and chamber stay
  // off: a toggle that read the motion host's report from the moment the preheat's own
  // restore had the bed off would have switched the preheat on again.
  ASSERT_TRUE(WaitFor([&] { return server_services.GetStatus() == std::uint8_t{1}; }, 60s));
  EXPECT_TRUE(WaitFor([] { return TargetOf(kBed) == 0 && TargetOf("heater_generic chamber") == 0; }, 60s))
      << world::Heaters().dump() << "\n" << ReadFile(world::kLog);
}

TEST_F(MaintenanceE2E, NozzleHeatupHoldsTheTypedTargetsAndShutOffEndsEveryHeater) {
  ASSERT_TRUE(client_.StartServiceBySpecialID("nozzle_heatup"));
  svc::FullForm form = WaitButton("continue");
  for (const auto& [field, value] : {std::pair{0, 60}, std::pair{1, 50}}) {
    Press(form, common::Sprintf("input_field:tool_%d:%d", field, value));
    form = WaitForm([&](const svc::FullForm& f) {
      return f.layout.param_fields.size() == 2 && f.layout.param_fields[field].value == svc::ParamValue(static_cast<std::int32_t>(value));
    }, 30s);
  }
  Press(form, "continue");
  WaitButton("finish", 120s);
  EXPECT_EQ(TargetOf(world::kTool0), 60) << world::Heaters().dump();
  EXPECT_EQ(TargetOf(kTool1), 50);
  EXPECT_GT(PlantTemperature(world_.Board(), "PC0"), 55);
  EXPECT_GT(PlantTemperature(world_.Board(), "PC2"), 45);
  ASSERT_TRUE(PressUntilDone("finish"));
  EXPECT_TRUE(WaitFor([] { return TargetOf(world::kTool0) == 0 && TargetOf(kTool1) == 0; }, 30s)) << world::Heaters().dump();

  // Heaters set by hand; the shut-off answers its start with its notice and ends them.
  ASSERT_TRUE(world::MotionHost("gcode/script", {{"script", "SET_HEATER_TEMPERATURE HEATER=tool_0 TARGET=70\n"
                                                              "SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=50"}})
                  .contains("result"));
  ASSERT_TRUE(WaitFor([] { return TargetOf(kBed) == 50 && TargetOf(world::kTool0) == 70; }, 30s));
  const auto off = client_.StartServiceBySpecialID("disable-heaters");
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(off->layout.subtitle, "Нагреватели отключены");
  EXPECT_TRUE(WaitFor([] { return TargetOf(kBed) == 0 && TargetOf(world::kTool0) == 0; }, 30s)) << world::Heaters().dump();
  EXPECT_TRUE(WaitFor([this] { return PinDuty("PA11") == 0 && PinDuty("PA10") == 0; }, 30s));
  EXPECT_TRUE(WaitIdle());
}

// ---- tool head -----------------------------------------------------------------------------

TEST_F(MaintenanceE2E, NozzleSwitchChangesTheToolOnTheBoard) {
  DeclareHomed();
  ASSERT_TRUE(StartByTitle(svc::kGroupDiagnostic, "Переключение сопел"));
  const int first = PinValue(kToolSwitch);
  ASSERT_GE(first, 0);
  for (int round = 0; round < 2; ++round) {
    const int want = (first + round + 1) % 2;
    Press(WaitButton("continue", 60s), "continue");
    EXPECT_TRUE(WaitFor([&] { return PinValue(kToolSwitch) == want; }, 30s)) << "round " << round;
  }
  ASSERT_TRUE(PressUntilDone("cancel"));
  EXPECT_EQ(PinValue(kToolSwitch), first) << "back at the nozzle it began with";
}

// ---- fans, light, motors ------------------------------------------------------------------

TEST_F(MaintenanceE2E, FanTesterSwitchesEachFanOnTheBoardAndRestoresThem) {
  ASSERT_TRUE(StartByTitle(svc::kGroupDiagnostic, "Проверка вентиляторов"));
  const std::pair<const char*, const char*> fans[] = {{"fan", kPartFan},
                                                      {"fan_generic recirculation", kRecirculationFan},
                                                      {"fan_generic intake", kIntakeFan},
                                                      {"heater_fan extruder_fan", kRadiatorFan}};
  for (const auto& [id, pin] : fans) {
    EXPECT_EQ(PinDuty(pin), 0) << id << " is off before";
    const svc::FullForm form = WaitButton(id, 60s);
    Press(form, id);
    EXPECT_TRUE(WaitFor([&] { return PinDuty(pin) == 1; }, 30s)) << id << ": " << world_.Board().Control(std::string("query pin ") + pin);
    WaitForm([&](const svc::FullForm& f) { return f.id != form.id; }, 30s);
  }
  ASSERT_TRUE(PressUntilDone("cancel"));
  for (const auto& [id, pin] : fans) {
    EXPECT_TRUE(WaitFor([&] { return PinDuty(pin) == 0; }, 30s)) << id << " is put back";
  }
}

TEST_F(MaintenanceE2E, LedSetupSetsTheChannelOrderOnTheBoard) {
  ASSERT_TRUE(StartByTitle(svc::kGroupDiagnostic, "Настройка подсветки"));
  Press(WaitButton("continue", 60s), "continue");
  // Red shows green, green shows red, blue is blue: the order "GRB".
  std::int32_t last = 0;
  for (const char* answer : {"0", "1", "0"}) {
    const svc::FullForm question = WaitForm([&](const svc::FullForm& f) {
      return f.id != last && f.buttons.size() == 2 && f.buttons[1].id == "1";
    }, 60s);
    last = question.id;
    Press(question, answer);
  }
  const svc::FullForm done = WaitSubtitle("Настройка завершена", 60s);
  EXPECT_TRUE(WaitFor([this] { return world_.Board().Control("query dravled").find("map=1,0,2") != std::string::npos; }, 30s))
      << world_.Board().Control("query dravled");
  Press(done, "finish");
  EXPECT_TRUE(WaitIdle());
}

// A firmware restart resets the board, which forgets the light's order and effect: the
// LED manager sends both again once the motion host is ready, without a request of its
// own.
TEST_F(MaintenanceE2E, TheLightGetsItsOrderAndEffectBackAfterAFirmwareRestart) {
  const varnod::modules::led_manager::LedManagerApiClient leds{varnod::modframe::ResolveModule("led-manager")};
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(leds.SetMap("GRB")); }, 60s));
  ASSERT_TRUE(leds.SetEffect(varnod::modules::led_manager::SolidEffect({1, 0, 0}, 0)));
  const std::string shown = "dravled effect=0,0,0,65535,0,0,65535,0,0,1 map=1,0,2";
  ASSERT_TRUE(WaitFor([&] { return world_.Board().Control("query dravled") == shown; }, 30s))
      << world_.Board().Control("query dravled");
  (void)world::MotionHost("gcode/script", {{"script", "FIRMWARE_RESTART"}});
  EXPECT_TRUE(WaitFor([&] { return world_.Board().Control("query dravled").find("effect=none") != std::string::npos; }, 60s))
      << "the board was not reset: " << world_.Board().Control("query dravled");
  EXPECT_TRUE(WaitFor([&] { return world_.Board().Control("query dravled") == shown; }, 60s))
      << world_.Board().Control("query dravled");
}

TEST_F(MaintenanceE2E, MotorReleaseDisablesTheMotorsOnlyAfterTheConfirm) {
  DeclareHomed();
  for (const char* pin : {kEnableX, kEnableY}) ASSERT_EQ(PinValue(pin), 1) << pin << " enabled by the move";
  ASSERT_TRUE(StartByTitle(svc::kGroupDiagnostic, "Фиксация моторов"));
  const svc::FullForm confirm = WaitButton("continue", 60s);
  for (const char* pin : {kEnableX, kEnableY}) EXPECT_EQ(PinValue(pin), 1) << pin << " still enabled at the question";
  Press(confirm, "continue");
  for (const char* pin : {kEnableX, kEnableY, kEnableZ}) {
    EXPECT_TRUE(WaitFor([&] { return PinValue(pin) == 0; }, 30s)) << pin << " released";
  }
  ASSERT_TRUE(PressUntilDone("cancel"));
}

}  // namespace
}  // namespace e2e::maintenance

namespace e2e::maintenance {
namespace {

// The services module for a one-tool printer (type 11) beside the same server and board:
// its menu and the one-tool pages of the material procedures.
class OneToolE2E : public ServicesOnBoard {
 protected:
  OneToolE2E() : ServicesOnBoard(varnod::hwdata::PrinterFactories().at(11)()) {}
};

TEST_F(OneToolE2E, TheMenuAndTheMaterialPagesHaveNoToolChoice) {
  ASSERT_EQ(printer_.GetAllTools().size(), 1u);
  auto list = client_.ListAllServices();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_FALSE(list->groups.contains(svc::kGroupNozzleOffset)) << "no nozzle offsets with one nozzle";
  for (const char* two_tool : {"Переключение сопел", "Сервисное положение ПГ"}) {
    EXPECT_EQ(IndexOf(svc::kGroupDiagnostic, two_tool), -1) << two_tool;
  }
  for (const svc::MenuEntry& entry : list->menu) EXPECT_NE(entry.group, svc::kGroupNozzleOffset);
  // One hidden unload, for the one nozzle.
  const auto second = client_.StartServiceBySpecialID("unload_material_tool_1");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("404"), std::string::npos) << second.error().Message();

  const auto locale = varnod::modules::localization::GetCurrentLocale();
  MirrorToolProfiles();
  ASSERT_TRUE(StartByTitle(svc::kGroupMaterial, locale->Services.LoadFilament.ServiceName));
  const svc::FullForm profiles = WaitForm([](const svc::FullForm& f) { return f.layout.type == svc::LayoutFilamentSelector; }, 60s);
  EXPECT_EQ(profiles.layout.widget_data, Json::parse(R"({"tools": [0]})")) << "the profile page comes first";
  Press(profiles, "cancel");
  ASSERT_TRUE(WaitIdle());

  ASSERT_TRUE(StartByTitle(svc::kGroupMaterial, locale->Services.UnloadFilament.ServiceName));
  const svc::FullForm first = WaitForm([](const svc::FullForm& f) { return !f.buttons.empty(); }, 60s);
  EXPECT_EQ(first.layout.subtitle, locale->Services.UnloadFilament.Preparing.Title) << "no nozzle choice";
  ASSERT_TRUE(PressUntilDone("cancel"));
  EXPECT_TRUE(WaitFor([] { return TargetOf(world::kTool0) == 0; }, 30s)) << world::Heaters().dump();
}

}  // namespace
}  // namespace e2e::maintenance
