/*
 * Checks the monitoring screen at two levels. The first tests call monitoringFormatValue and
 * monitoringBuildEntries directly on hand-made snapshots, with no modules or tasks involved. The
 * MonitoringTest cases run the real screen against scripted modules: the fixture opens the screen,
 * frames are drawn until the polled rows arrive, and replies are swapped to see how the screen
 * reacts. Since polling runs in a background task, those cases wait for a condition or a request
 * count instead of assuming when a poll has finished.
 */
#include "gui/screens/monitoring/monitoring.h"

#include <gtest/gtest.h>

#include "common/format.h"
#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace si = screen_indexes;
using common::Json;
using namespace std::chrono_literals;
using screentest::TextsOf;
using sim::module_farm::Reply;

// The JSON type matters as much as the value: 50.0 is a double and gets rounded by its unit, while
// Json(7) and Json(61) are integers and keep their digits. Bools drop the unit, and null or NaN
// turns into "-" with the unit kept.
TEST(MonitoringFormatValue, UnitsAndKinds) {
  const double nan = std::nan("");
  struct Case {
    Json value;
    const char* unit;
    const char* text;
  } cases[] = {
      {50.0, "%", "50 %"},         {215.6, "°C", "216 °C"},     {1.234, "V", "1.23 V"},
      {-0.5, "", "-0.50 "},        {0.425, "!%", "42 %"},       {nan, "°C", "- °C"},
      {true, "мм", "Да"},          {false, "", "Нет"},          {"0.4", "мм", "0.4 мм"},
      {"Обрыв", "", "Обрыв"},      {Json(7), "", "7 "},         {Json(61), "°C", "61 °C"},
      {Json(), "мм", "- мм"},      {Json::array({"a", "b"}), "", "a,b "},
      {Json::array({1, true, "x"}), "%", "1,true,x %"},
  };
  for (const auto& c : cases) EXPECT_EQ(monitoringFormatValue(c.value, c.unit), c.text) << c.value.dump() << c.unit;
}

// The rows of a printer with two tools and the fields of one poll.
fullState TwoToolPrinter() {
  fullState s;
  // "extruder tool_1" is present but empty on purpose: its nozzle row needs only the object, while
  // its temperature row becomes an empty cell. The model fan's speed is the integer 1, which must
  // be accepted like a fraction.
  s.immediateZeltoStatus = Json::parse(R"({
      "temperature_sensor rtd3": {"temperature": 41.2},
      "heater_fan extruder_fan": {"speed": 0.5},
      "heater_bed": {"temperature": 60.4},
      "gcode_button opening_sensor": {"state": "PRESSED"},
      "toolhead": {"position": [10, 20, 35.5, 0]},
      "extruder tool_0": {"temperature": 215.6},
      "extruder tool_1": {},
      "fan": {"speed": 1}})");
  // The gaps matter here: there is no nozzle type for tool 1, no y in the offset and nothing for
  // the second encoder. -0.125 lies exactly between two roundings and is expected as -0.12.
  s.storageDump = Json::parse(R"({"meridan_nozzle_0": 3, "current_layer": 4.7, "z_offset": -0.125,
      "xy_offset_tool_1": {"x": 0.05}, "_calib_enc_0": -1.5, "enc_0": 12})");
  s.tools = {{0, "extruder tool_0", 0}, {1, "extruder tool_1", 0}};
  // Only tool 0 has a known heater type, so tool 1's heater row must come out as an empty cell and
  // not vanish.
  s.hwMonitor = {{"extruder tool_0", hwdata::kHeaterPT1000}};
  // 163 sets bits in both printed groups, so swapping the groups or getting a width wrong would
  // change the text.
  s.filamentSlipoutState = modules::gcode_player::FilamentSlipoutState{163};
  return s;
}

TEST(MonitoringBuildEntries, RowsLeftOutBlankOrShownBySource) {
  // The whole list is compared, which also proves the absences: chamber, cleaner and second
  // encoder rows have no source in this snapshot and must not appear.
  const auto rows = monitoringBuildEntries(TwoToolPrinter());
  const std::vector<entry> want{
      {"Температура радиатора", "41 °C"},
      {"Обдув радиатора", "50 %"},
      {"Температура платформы", "60 °C"},
      // No load cell: no voltage row and the Z switch from the opening sensor.
      {"Концевик Z", "Да"},
      // No filament controls in the model: both presence rows are left out.
      {"Нагревательный блок 1", "Блок 400"},
      {},  // tool 1's heater is not in the watchdog's map
      {"Текущий слой", "5 "},
      {"Положение платформы", "35.50 мм"},
      {"Температура сопла 1", "216 °C"},
      {"Диаметр сопла 1", "0.4 мм"},
      {},  // tool 1 reports no temperature
      {"Диаметр сопла 2", "0.5 мм"},  // no stored type: the default nozzle
      {},  // no nozzle height difference stored
      {"Значение прижима", "-0.12 мм"},
      {"Обдув модели", "100 %"},
      {"Координата совмещения X", "-0.50 "},
      {},  // the offset has no y
      {"Калибровочный коэф. энкодера 1", "1.50 "},
      {"Допуск энкодера 1", "12 %"},
      {"Контроль подачи: значения", "101[00011]"},
  };
  // Fatal on purpose, because the loop below indexes `rows` by the length of `want`.
  ASSERT_EQ(rows.size(), want.size()) << testing::PrintToString(rows.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows[i].Title, want[i].Title) << i;
    EXPECT_EQ(rows[i].Value, want[i].Value) << i;
  }
}

// One snapshot is changed step by step, so each block builds on the edits before it, and the rows
// must be rebuilt after each change.
TEST(MonitoringBuildEntries, SpecialSources) {
  fullState s = TwoToolPrinter();
  // With a load cell the Z switch row goes; the heat manager's shown bed temperature wins.
  s.immediateZeltoStatus["temperature_sensor lc_voltage"] = {{"temperature", 1.234}};
  // The snapshot still holds 60.4 for the heater bed; "58 °C" below shows which source won.
  s.tableVisualTemperature = 58;
  s.filamentSlipoutState.reset();
  s.storageDump.erase("current_layer");
  // Two coordinates only, so there is no third element to read as the height and the row shows "-"
  // with its unit.
  s.immediateZeltoStatus["toolhead"] = {{"position", {1, 2}}};
  auto rows = monitoringBuildEntries(s);
  // Looks in the current `rows`, captured by reference, so it sees each rebuild. Empty cells have
  // no title and cannot be found this way; the checks for them go by index instead.
  auto find = [&](const std::string& title) -> std::string {
    for (const auto& r : rows) {
      if (r.Title == title) return r.Value;
    }
    return "<none>";
  };
  EXPECT_EQ(find("Напряжение тензы"), "1.23 V");
  EXPECT_EQ(find("Концевик Z"), "<none>");
  EXPECT_EQ(find("Температура платформы"), "58 °C");
  EXPECT_EQ(find("Контроль подачи: значения"), "-");
  EXPECT_EQ(find("Текущий слой"), "-");
  EXPECT_EQ(find("Положение платформы"), "- мм");

  // No opening sensor either: the switch is an empty cell.
  s.immediateZeltoStatus.erase("temperature_sensor lc_voltage");
  s.immediateZeltoStatus.erase("gcode_button opening_sensor");
  rows = monitoringBuildEntries(s);
  // Index 3 because the two radiator rows and the bed row come first, and the voltage row is
  // hidden again.
  EXPECT_EQ(rows[3], entry{}) << rows[3].Title;
  s.immediateZeltoStatus["gcode_button opening_sensor"] = {{"state", "RELEASED"}};
  rows = monitoringBuildEntries(s);
  EXPECT_EQ(find("Концевик Z"), "Нет");

  // Filament presence from the sensor section the model links to each tool; a sensor
  // without its object on the motion host is left out.
  for (int tool : {0, 1}) {
    // Links one sensor section to each tool in the printer model. At first only fs0 gets an object
    // on the motion host, so channel 2 has a section but no data.
    hwdata::FilamentControl f;
    f.LinkType = hwdata::kLinkTool;
    f.LinkedId = tool;
    f.SectionName = common::Sprintf("filament_switch_sensor fs%d", tool);
    s.printer.FilamentControl.push_back(f);
  }
  // Both flags are true, which shows that the broken wire takes precedence over the filament
  // reading.
  s.immediateZeltoStatus["filament_switch_sensor fs0"] = {{"is_broken_wire", true}, {"has_filament", true}};
  rows = monitoringBuildEntries(s);
  EXPECT_EQ(find("Наличие пластика в канале 1"), "Обрыв");
  EXPECT_EQ(find("Наличие пластика в канале 2"), "<none>");
  s.immediateZeltoStatus["filament_switch_sensor fs0"] = {{"is_broken_wire", false}, {"has_filament", false}};
  // An object without members differs from no object: the row is now kept as an empty cell.
  s.immediateZeltoStatus["filament_switch_sensor fs1"] = Json::object();
  rows = monitoringBuildEntries(s);
  EXPECT_EQ(find("Наличие пластика в канале 1"), "Нет");
  // Index 6 follows from the rows before it: two radiator rows, the bed, the Z switch, channel 1's
  // presence and tool 0's heater.
  EXPECT_EQ(rows[6], entry{}) << rows[6].Title << ": tool 1's sensor reports nothing, an empty cell after tool 0's heater row";
}

// The number 7 among the object names is deliberate: the first screen test checks that it is left
// out of the status query. There is no bed, no opening sensor and no second extruder, which
// decides the rows expected there.
constexpr char kScript[] = R"({"modules": {
      "hw-interaction-module": {"routes": [
        {"method": "GET", "path": "/objects", "body": {"objects": ["extruder tool_0", 7, "fan"]}},
        {"method": "PUT", "path": "/objects", "body": {"status": {"extruder tool_0": {"temperature": 200.2}, "fan": {"speed": 0.25}}}},
        {"method": "GET", "path": "/printer", "body": {}},
        {"method": "GET", "path": "/tools", "body": [{"id": 0, "section_name": "extruder tool_0", "toolhead": 0}]}]},
      "heater-sensor-watchdog": {"routes": [{"method": "GET", "path": "/state", "body": {"extruder tool_0": "PT500"}}]},
      "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {"meridan_nozzle_0": 1}}]},
      "gcode-player": {"routes": [
        {"method": "POST", "path": "/", "body": {"is_playing": false}},
        {"method": "GET", "path": "/playback_modifiers/state", "body": {"last_states": 5}}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class MonitoringTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      // The fixture keeps its own pointer to the screen that the table holds, so the tests can
      // look at its scroll list.
      screen_ = std::make_shared<Monitoring>(m);
      table[si::kMonitoring] = screen_;
    });
    sm_->RequestScreen(si::kMonitoring, {});
  }
  void TearDown() override {
    // The base class shuts down first and the screen is released after it. The screen's destructor
    // touches only its stop signal, not the manager it refers to.
    ScreenFarmTest::TearDown();
    screen_.reset();
  }
  std::shared_ptr<Monitoring> screen_;
};

TEST_F(MonitoringTest, PollsTheModulesAndLaysTheRowsOutTwoALine) {
  // Scroll() is null until the screen has been created, and the list stays empty until a frame
  // picks up the first poll, so both are waited for.
  ASSERT_TRUE(FramesUntil([&] { return screen_->Scroll() && !screen_->Scroll()->Elements.empty(); }));
  // Titles and values alternate. The leading empty pair is the Z switch, which has no sensor here;
  // the two later ones are the nozzle height difference and the "z_offset" row, neither of them
  // stored.
  EXPECT_EQ(TextsOf(screen_->Scroll()),
            (std::vector<std::string>{"", "", "Нагревательный блок 1", "Блок 250", "Текущий слой", "-",
                                      "Положение платформы", "- мм", "Температура сопла 1", "200 °C", "Диаметр сопла 1",
                                      "0.3 мм", "", "", "", "", "Обдув модели", "25 %", "Контроль подачи: значения",
                                      "000[00101]"}));
  // Ten cells, empty ones included, at two a line.
  EXPECT_EQ(screen_->Scroll()->Elements.size(), 5u);
  const auto query = farm_->Requests("hw-interaction-module", "PUT", "/objects");
  ASSERT_FALSE(query.empty());
  EXPECT_EQ(Json::parse(query[0].body), (Json{{"objects", {"extruder tool_0", "fan"}}}));
  // Polled again each second while shown, and no more once left.
  ASSERT_TRUE(farm_->WaitForRequests("hw-interaction-module", "PUT", "/objects", 2, 10s));
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  // The manager is stopped before waiting for the tasks. The poll loop has no other end than its
  // stop signal, so reaching idle shows that leaving the screen fired it.
  sm_->Stop();
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s)) << "the poll ends when the screen is left";
}

TEST_F(MonitoringTest, AMotionHostWithoutObjectsLeavesTheScreenEmpty) {
  farm_->SetReply("hw-interaction-module", "GET", "/objects",
                  sim::module_farm::Reply{200, Json::parse(R"({"objects": []})"), {}, {}});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMonitoring; }));
  // Forgets what was asked while the screen was opening, so the two requests awaited next are new
  // ones.
  farm_->ClearRequests();
  // Polls run one after another, so a second request means an earlier poll has finished and
  // offered its result. The frames that follow give the screen the chance to take it.
  ASSERT_TRUE(farm_->WaitForRequests("hw-interaction-module", "GET", "/objects", 2, 10s));
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_TRUE(screen_->Scroll()->Elements.empty());
  // With no object names to ask about, the status query is not sent at all.
  EXPECT_TRUE(farm_->Requests("hw-interaction-module", "PUT", "/objects").empty());
}

// Readings the server no longer gives are not shown as current: the rows stay, their
// values empty, and the next good poll fills them again. A server that stalls counts the
// same once the poll's limit has passed.
TEST_F(MonitoringTest, ReadingsThatNoLongerComeAreNotShownAsCurrent) {
  const Reply good{200, Json::parse(R"({"status": {"extruder tool_0": {"temperature": 200.2}, "fan": {"speed": 0.25}}})"), {}, {}};
  const Reply broken[] = {
      Reply{500, Json{{"message", "нет"}}, {}, {}},
      Reply{200, good.body, {}, std::chrono::milliseconds(8000)},
  };
  // Picks out just the two readings from the motion host. Rows filled from other modules are
  // ignored, so the result is empty only when both values are gone.
  auto values = [&] {
    std::vector<std::string> out;
    const auto texts = TextsOf(screen_->Scroll());
    for (const auto& t : texts) {
      if (t == "200 °C" || t == "25 %") out.push_back(t);
    }
    return out;
  };
  for (const Reply& r : broken) {
    // Each round starts from good readings again. In the second round this also shows that values
    // return after a failure.
    farm_->SetReply("hw-interaction-module", "PUT", "/objects", good);
    ASSERT_TRUE(FramesUntil([&] { return values().size() == 2; }));
    // Taken while the readings are good, to compare with the grid after they are lost: the values
    // go, the lines stay.
    const auto rows = screen_->Scroll()->Elements.size();
    farm_->SetReply("hw-interaction-module", "PUT", "/objects", r);
    ASSERT_TRUE(FramesUntil([&] { return values().empty(); })) << "the last readings stayed as current";
    EXPECT_EQ(screen_->Scroll()->Elements.size(), rows);
    const auto texts = TextsOf(screen_->Scroll());
    // The title must survive, which tells a cleared value from a row that was removed or turned
    // into an untitled cell.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Температура сопла 1"), texts.end());
  }
}

}  // namespace
}  // namespace varnod::gui::screens
