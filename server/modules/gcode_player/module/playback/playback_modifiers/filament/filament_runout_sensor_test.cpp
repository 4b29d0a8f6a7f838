#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_runout_sensor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "server/core/hwdata/printer_factory.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/pause_state.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/recording_printer/lib_fixture.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/testing/fake_sensor_host.h"

namespace varnod::modules::gcode_player::playback::filament {
namespace {

namespace gh = gcode_handling;

constexpr char kSensor0[] = "dravik_magnetic_filament_sensor enc_e0";
constexpr char kSensor1[] = "dravik_magnetic_filament_sensor enc_e1";

EncoderData Sensor(bool enabled, bool filament) {
  EncoderData d;
  d.Enabled = enabled;
  d.HasFilament = filament;
  return d;
}

class RunoutTest : public gh::recording::LibTest {
 protected:
  RunoutTest() : LibTest(hwdata::PrinterFactories().at(12)()) {
    FilamentModifierServices s = testing::ServicesOn(host, printer_model, store, recorded, profile);
    s.RunoutPeriod = std::chrono::milliseconds(1);
    runout = std::make_unique<FilamentRunoutSensor>(printer_model, s);
    (void)store.SaveCurrentTool(0);
    host.SetStatus(kSensor0, Sensor(true, true));
    host.SetStatus(kSensor1, Sensor(true, true));
    gh::SavedPauseState().Set(gh::PauseState{});
  }
  std::vector<std::uint32_t> Events() { return recorded.Get(); }

  testing::FakeSensorHost host;
  material_profiles::Profile profile;
  testing::RecordedEvents recorded;
  std::unique_ptr<FilamentRunoutSensor> runout;
};

TEST_F(RunoutTest, WhichToolsAreWatched) {
  struct Case {
    const char* name;
    std::optional<bool> per_tool;
    std::optional<bool> global;  // the older single switch "filament_presence"
    bool watched;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, true},
      {"switched off for the tool", false, std::nullopt, false},
      {"switched on for the tool", true, std::nullopt, true},
      {"only the global switch, off", std::nullopt, false, false},
      {"only the global switch, on", std::nullopt, true, true},
      {"the tool's own setting wins over the global switch (on)", true, false, true},
      {"the tool's own setting wins over the global switch (off)", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::Storage fresh;
    FilamentModifierServices s;
    s.Store = &fresh;
    if (c.global) {
      ASSERT_TRUE(fresh.ResetConfiguration({.SystemStates = true}, {{"filament_presence", storage::Value(*c.global)}}));
    }
    if (c.per_tool) {
      ASSERT_TRUE(fresh.SetEncoderUsedInFrsState(0, *c.per_tool));
    }
    FilamentRunoutSensor r(printer_model, s);
    EXPECT_EQ(r.enabledForTool(0), c.watched);
  }
  EXPECT_FALSE(FilamentRunoutSensor(hwdata::PrinterFactories().at(13)(), {}).enabledForTool(0))
      << "a tool without a sensor";
}

// A printer set up before the per-tool switches: the global switch alone decides
// whether an empty nozzle stops the print.
TEST_F(RunoutTest, TheGlobalPresenceSwitchDecidesForAToolWithoutItsOwnSetting) {
  runout->Connect([] { return true; });
  host.SetStatus(kSensor0, Sensor(true, false));
  ASSERT_TRUE(store.ResetConfiguration({.SystemStates = true}, {{"filament_presence", storage::Value(false)}}));
  runout->processLoopTick();
  EXPECT_FALSE(runout->Triggered()) << "switched off globally";
  EXPECT_TRUE(host.Requests().empty()) << "an unwatched tool's sensor is not even asked";
  ASSERT_TRUE(store.ResetConfiguration({.SystemStates = true}, {{"filament_presence", storage::Value(true)}}));
  runout->processLoopTick();
  EXPECT_TRUE(runout->Triggered()) << "switched on globally";
}

TEST_F(RunoutTest, AnEmptyToolPausesTheJobBeforeItsNextCommandOnceItHasHomed) {
  gh::GCodeParser parser(gh::CreateGCodeParserTable(printer_model), lib);
  runout->OnStart(&parser);
  host.SetStatus(kSensor0, Sensor(true, false));
  auto& hooks = lib->CommandsHooks;
  (void)hooks.G28OnStart.ExecHook(lib.get());
  EXPECT_FALSE(runout->Ready());
  (void)hooks.G28OnEnd.ExecHook(lib.get());
  ASSERT_TRUE(testing::WaitFor([&] { return runout->Triggered(); }));

  const auto results = hooks.OnCommandProcessStart.ExecHook(lib.get());
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  const auto* more = gh::AsContinuation(results[0].error());
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(Run(more->Actions), (gh::recording::Events{"state: сработал контроль наличия", "pause without log"}));
  EXPECT_EQ(Events(), (std::vector<std::uint32_t>{0x80050100}));

  runout->OnFinish(&parser);
  EXPECT_FALSE(runout->Triggered());
  EXPECT_TRUE(hooks.OnCommandProcessStart.ExecHook(lib.get()).empty()) << "the hooks are gone after the finish";
}

TEST_F(RunoutTest, ADisabledSensorNeverPauses) {
  runout->Connect([] { return true; });
  host.SetStatus(kSensor0, Sensor(false, false));
  runout->processLoopTick();
  EXPECT_FALSE(runout->Triggered());
}

TEST_F(RunoutTest, TheResumeIsRefusedWhileThePausedToolIsEmpty) {
  struct Case {
    const char* name;
    EncoderData paused;
    bool hotswap;
    EncoderData other;
    std::string error;  // empty: the resume goes on
    std::vector<std::uint32_t> events;
    int resume_tool;
  };
  const Case cases[] = {
      {"refilled", Sensor(true, true), false, Sensor(true, true), "", {}, 0},
      {"still empty", Sensor(true, false), false, Sensor(true, true),
       "Нет пластика в сопле 1. Загрузите пластик перед продолжением печати.", {0x80050100}, 0},
      {"sensor switched off", Sensor(false, false), false, Sensor(true, true),
       "Датчик наличия пластика в сопле 1 отключен", {0x80050100}, 0},
      {"hot swap to the other tool", Sensor(true, false), true, Sensor(true, true), "", {kHotswapEvent}, 1},
      {"hot swap without a tool to change to", Sensor(true, false), true, Sensor(true, false), kNoHotswapTool,
       {0x80050100}, 0},
  };
  runout->Connect([] { return true; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gh::SavedPauseState().Set(gh::PauseState{});
    recorded.Clear();
    host.SetStatus(kSensor0, c.paused);
    host.SetStatus(kSensor1, c.other);
    ASSERT_TRUE(store.SetHotswapState(c.hotswap));
    common::Status st = runout->prepareResume(lib.get());
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(gh::SavedPauseState().Get().Tool, c.resume_tool);
  }
}

// The next print's library may be given the address of the last one. The watch still
// takes it for a new job: it waits for that job's homing, and a resume of that job
// with the paused tool still empty is refused.
TEST_F(RunoutTest, TheNextPrintAtTheLastOnesAddressIsANewJobToo) {
  gh::recording::ReusedSlot<gh::ActionsLib> slot;
  runout->Connect([] { return true; });
  const void* first_at = nullptr;
  {
    std::shared_ptr<gh::ActionsLib> first = LibIn(slot);
    first_at = first.get();
    gh::GCodeParser parser(gh::CreateGCodeParserTable(printer_model), first);
    runout->OnStart(&parser);
    (void)first->CommandsHooks.G28OnStart.ExecHook(first.get());
    (void)first->CommandsHooks.G28OnEnd.ExecHook(first.get());
    ASSERT_TRUE(runout->Ready());
    runout->OnFinish(&parser);  // the end of the first print
  }
  std::shared_ptr<gh::ActionsLib> second = LibIn(slot);
  ASSERT_EQ(second.get(), first_at);
  gh::GCodeParser parser(gh::CreateGCodeParserTable(printer_model), second);
  runout->OnStart(&parser);
  EXPECT_FALSE(runout->Ready()) << "a new job is watched once it has homed";

  // Filament runs out, the print pauses, and the user resumes without loading any.
  host.SetStatus(kSensor0, Sensor(true, false));
  runout->OnFinish(&parser);
  recorded.Clear();
  const common::Status resumed = gh::ToDeQueue(parser.CommandToActions("RESUME")).Play(second.get());
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().Message(), "Нет пластика в сопле 1. Загрузите пластик перед продолжением печати.");
  EXPECT_EQ(Events(), (std::vector<std::uint32_t>{0x80050100}));
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback::filament
