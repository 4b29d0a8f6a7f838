/*
 * Checks the preview of a slicer job at two depths. The first two tests run plain functions over
 * tables of cases: which tools a job may print with, and which idle tool holds a material that
 * wants a cooler chamber. The rest drive the real screen against a farm of scripted modules: a
 * test adjusts some answers, opens the preview, taps the start button, then reads the cards shown
 * and the requests the farm recorded. The start runs on while frames are stepped, which is why
 * waits stand between a tap and the checks.
 */
#include "gui/screens/tasks/slicer_job_preview.h"

#include <gtest/gtest.h>

#include <ctime>

#include "gui/screens/screen_test_util.h"
#include "gui/screens/tasks/screen_picture_test_util.h"
#include "gui/screens/service_player/start_request.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using modules::metadata_analyzer::MeridanMetadata;
using namespace std::chrono_literals;
using screentest::ButtonWithText;
using screentest::TextsOf;
using sim::module_farm::Reply;

// Metadata with just the two fields these tests vary. In the tables below 3 is a job for the first
// nozzle alone and 4 for the second alone, while 0 and 1 leave both tools in play.
MeridanMetadata Job(std::int64_t active_nozzles, bool soluble = false) {
  MeridanMetadata m;
  m.ActiveNozzles.value = active_nozzles;
  m.IsSoluble = soluble;
  return m;
}

// Both the job and the dump may be absent. The rows with one of them absent get the available
// tools back unchanged and in their own order, as {1, 0} shows.
TEST(SlicerJobTools, TheNozzlesAJobMayPrintWith) {
  const storage::Dump plain = {{"hotswap", false}};
  const storage::Dump inverted = {{"th0_inverted", true}};
  const storage::Dump hotswap = {{"hotswap", true}, {"th0_inverted", true}};
  const storage::Dump not_bool = {{"th0_inverted", "true"}};  // only the bool true counts
  struct Case {
    std::vector<int> available;
    std::optional<MeridanMetadata> job;
    std::optional<storage::Dump> dump;
    std::vector<int> want;
  };
  // Job 4 with plain settings picks tool 1; th0_inverted mirrors the two tools, so the same job
  // picks tool 0. Hot swap wins over the mirroring and leaves both. In the last row the printer
  // has tool 0 only while job 4 needs tool 1, so the answer is an empty list and not a fallback to
  // tool 0.
  const Case cases[] = {
      {{0, 1}, Job(3), plain, {0}},       {{0, 1}, Job(4), plain, {1}},      {{0, 1}, Job(4), inverted, {0}},
      {{0, 1}, Job(4), hotswap, {0, 1}},  {{0, 1}, Job(1), plain, {0, 1}},   {{0, 1}, Job(4), not_bool, {1}},
      {{0, 1}, std::nullopt, plain, {0, 1}}, {{1, 0}, Job(0), std::nullopt, {1, 0}}, {{0}, Job(4), plain, {}},
  };
  for (const auto& c : cases) {
    // The -1 marks the row without a job in the failure text.
    EXPECT_EQ(availableToolsForPrint(c.available, c.job, c.dump), c.want)
        << (c.job ? c.job->ActiveNozzles.value : -1);
  }
}

// Two tools with one filament sensor each, fs0 on tool 0 and fs1 on tool 1. The section names must
// equal the keys of the sensor states below, because they tie a reading to its tool.
hwdata::Printer PrinterWithSensors() {
  hwdata::Printer p;
  for (int t = 0; t < 2; ++t) {
    hwdata::FilamentControl f;
    f.LinkType = hwdata::kLinkTool;
    f.LinkedId = t;
    f.SectionName = "fs" + std::to_string(t);
    p.FilamentControl.push_back(f);
  }
  return p;
}

// The wanted pair is the idle tool and whether filament is loaded in it; {0, false} stands for
// nothing found. An idle tool without filament gives {1, false}, so a caller has to look at the
// bool before it acts on the tool number.
TEST(SlicerJobChamber, TheIdleNozzlesCoolerMaterialIsFound) {
  const storage::Dump dump = {{"chamber_is_used", true}, {"filament_presence", true}};
  const auto printer = PrinterWithSensors();
  const common::Json loaded = {{"fs1", {{"has_filament", true}}}, {"fs0", {{"has_filament", true}}}};
  // Has no entry for fs0: the row that uses it depends on the idle tool's sensor only.
  const common::Json empty = {{"fs1", {{"has_filament", false}}}};
  struct Case {
    std::string what;
    MeridanMetadata job;
    storage::Dump dump;
    std::array<int, 2> chamber;
    // Whether the tool at the same index has a material profile. With one of them absent there is
    // nothing to compare, and the row wants {0, false}.
    std::array<bool, 2> profiles;
    common::Json state;
    bool inverted;
    std::pair<int, bool> want;
  };
  // The first two rows stand on both sides of the limit: 60 - 30 = 30 degrees reports tool 1, 55 -
  // 30 = 25 does not. In the mirrored row job 4 is printed by tool 0, so tool 1 is again the idle
  // one. A two-nozzle job has no idle tool, and a dump without chamber_is_used or
  // filament_presence reports nothing even at 30 degrees.
  const Case cases[] = {
      {"30 cooler, loaded", Job(3), dump, {60, 30}, {true, true}, loaded, false, {1, true}},
      {"25 cooler", Job(3), dump, {55, 30}, {true, true}, loaded, false, {0, false}},
      {"no filament", Job(3), dump, {60, 30}, {true, true}, empty, false, {1, false}},
      {"mirrored", Job(4), dump, {60, 30}, {true, true}, loaded, true, {1, true}},
      {"two-nozzle job", Job(1), dump, {60, 30}, {true, true}, loaded, false, {0, false}},
      {"chamber unused", Job(3), {{"filament_presence", true}}, {60, 30}, {true, true}, loaded, false, {0, false}},
      {"no sensing", Job(3), {{"chamber_is_used", true}}, {60, 30}, {true, true}, loaded, false, {0, false}},
      {"one profile", Job(3), dump, {60, 30}, {true, false}, loaded, false, {0, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unusedLowChamberTemperatureTool(c.job, c.dump, c.chamber, c.profiles, printer,
                                              std::optional<common::Json>(std::in_place, c.state), c.inverted),
              c.want)
        << c.what;
  }
}

// Answers of a printer on which job 3 starts without a question: hot swap off, filament in both
// tools, the same nozzle type in both, and a time calculation that is finished at the first read.
// Tool 0 has PLA at 210 with a PT500 sensor, tool 1 PETG at 260 with a PT1000. Tests replace
// single routes, so a change here shifts the starting point of the whole fixture.
constexpr char kScript[] = R"({"modules": {
  "hw-interaction-module": {"routes": [
    {"method": "GET", "path": "/printer", "body": {"filament_control": [
      {"LinkType": "tool", "LinkedId": 0, "SectionName": "fs0"}, {"LinkType": "tool", "LinkedId": 1, "SectionName": "fs1"}]}},
    {"method": "GET", "path": "/tools", "body": [{"id": 0, "section_name": "extruder"}, {"id": 1, "section_name": "extruder1"}]},
    {"method": "GET", "path": "/objects", "body": {"objects": ["fs0", "fs1"]}},
    {"method": "PUT", "path": "/objects", "body": {"status": {"fs0": {"has_filament": true}, "fs1": {"has_filament": true}}}}]},
  "heater-sensor-watchdog": {"routes": [{"method": "GET", "path": "/state", "body": {"extruder": "PT500", "extruder1": "PT1000"}}]},
  "storage-access": {"routes": [
    {"method": "GET", "path": "/", "body": {"hotswap": false, "filament_presence": true}},
    {"method": "GET", "path": "/nozzles", "body": [{"tool": 0, "nozzle_type": 1}, {"tool": 1, "nozzle_type": 1}]}]},
  "material-profiles": {"routes": [
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 0},
     "body": {"path": "/m/PLA.json", "profile": {"ExtruderTemp": 210, "FlExtruderTemp": 215, "ChamberTemp": 40}}},
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 1},
     "body": {"path": "/m/PETG.json", "profile": {"ExtruderTemp": 260, "ChamberTemp": 40}}},
    {"method": "GET", "path": "/list", "body": []}]},
  "speed-profiles": {"routes": [{"method": "GET", "path": "/list", "body": []}]},
  "settings": {"routes": [{"method": "GET", "path": "/settings", "body": []}, {"method": "POST", "path": "/apply_setting", "body": {}}]},
  "services": {"routes": [{"method": "POST", "path": "/start/by-id", "body": {"id": 7}}]},
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}, {"method": "PUT", "path": "/start", "body": {}}]},
  "time-calculator": {"routes": [
    {"method": "POST", "path": "/calculate_duraton_file", "body": "sess-9"},
    {"method": "POST", "path": "/get_time_calculation_session_data", "body": {"ID": "sess-9", "Progress": 100, "PrintTime": 1200}},
    {"method": "POST", "path": "/cancel_time_calculation_session_data", "body": {}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class MrdqPreviewTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    // The callback puts the preview under its index in the table, so RequestScreen in Open reaches
    // the very object whose state the tests read through preview_.
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      preview_ = std::make_shared<MrdqPreviewScreen>(m);
      table[si::kMrdqPreview] = preview_;
    });
  }
  void TearDown() override {
    // A start sequence still running uses the manager: let it end first.
    EXPECT_TRUE(FramesUntil([&] { return !preview_->Starting(); }));
    ScreenFarmTest::TearDown();
    // Released after the base has torn down, so the fixture's reference keeps the screen object
    // alive through that step.
    preview_.reset();
  }
  // Asks for standby before the preview, so a second Open in the same test leaves the screen and
  // enters it anew. It returns once the preview is current and its selector exists, which TapStart
  // needs. A failed ASSERT here ends this helper only; the test goes on to its next line.
  void Open(const MeridanMetadata& job) {
    MrdqPreviewRequest req;
    req.File.Name = "bracket.mrdq";
    req.File.Path = "/media/usb0/bracket.mrdq";
    req.File.IsFile = true;
    req.Metadata.Meridan = job;
    sm_->RequestScreen(si::kStandby, {});
    sm_->RequestScreen(si::kMrdqPreview, req);
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMrdqPreview && preview_->Selector(); }));
  }
  // Calls the click handler directly and steps no frames, so several taps in a row arrive before
  // the screen is updated. The button is looked up by its text at each call, since one kept from
  // an earlier visit may no longer be the one shown.
  void TapStart() {
    auto start = ButtonWithText(preview_->Selector()->Root(), "Начать печать");
    ASSERT_TRUE(start);
    start->OnClickEvent(*start);
  }
  // The sequence ended without a start request.
  void ExpectNoStart() {
    // Without this wait the empty list below would prove only that the request had not been sent
    // yet.
    ASSERT_TRUE(FramesUntil([&] { return !preview_->Starting(); }));
    EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/start").empty());
  }
  // Replaces the whole dump, not single keys: a setting of the script that json leaves out, such
  // as filament_presence, is absent afterwards.
  void SetDump(const char* json) {
    farm_->SetReply("storage-access", "GET", "/", Reply{200, common::Json::parse(json), {}, {}});
  }

  std::shared_ptr<MrdqPreviewScreen> preview_;
};

TEST_F(MrdqPreviewTest, AHotMaterialOnA250BlockStopsTheStart) {
  // Swaps the two sensor types of the script, which puts tool 1 with its PETG at 260 on the 250
  // block. Job 3 prints with tool 0, whose PLA wants 210, so the card shows that the idle tool's
  // material is checked as well.
  farm_->SetReply("heater-sensor-watchdog", "GET", "/state",
                  Reply{200, common::Json{{"extruder", "PT1000"}, {"extruder1", "PT500"}}, {}, {}});
  Open(Job(3));
  TapStart();
  ASSERT_TRUE(CardWith("Целевая температура выше допустимой для блока 250"));
  // The card is still open here: this refusal ends the sequence without a press.
  ExpectNoStart();
}

TEST_F(MrdqPreviewTest, AProfileThatCannotBeReadRefusesTheStartWithTheReason) {
  // Tool 1 sits on the 500 block and the job prints with tool 0 only: every check would
  // pass, and the start must still not go on without tool 1's material. The reason is the
  // module's own words; an answer without them (plain text, a handler that threw) gives
  // none, never the request layer's made-up text.
  struct Case {
    const char* name;
    Reply reply;
    const char* reason;  // in the description, or null for none
  };
  const std::vector<Case> cases = {
      {"the module's words",
       Reply{500, common::Json{{"initial_code", 500}, {"message", "profile store locked"}}, std::nullopt, {}},
       "(profile store locked)"},
      {"plain text", Reply{500, std::nullopt, "profile store locked", {}}, nullptr},
      {"no body", Reply{500, std::nullopt, std::nullopt, {}}, nullptr},
  };
  glimra::ElementPtr previous;  // the card of the row before, which the layer keeps once hidden
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The condition on tool_id narrows this answer to tool 1; tool 0 still gets its PLA profile
    // from the script.
    farm_->SetReply("material-profiles", "PUT", "/get_tool_profile", c.reply, common::Json{{"tool_id", 1}});
    Open(Job(3));
    TapStart();
    glimra::ElementPtr card;
    // The rows share one title, so the text alone would also match the card of the row before.
    // Holding that card in previous also keeps its address from being reused by the new one.
    ASSERT_TRUE(FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      const auto shown = TextsOf(card);
      return card != previous &&
             std::find(shown.begin(), shown.end(), "Не удалось прочитать профиль материала") != shown.end();
    }));
    previous = card;
    const auto texts = TextsOf(card);
    // Tool 1 is nozzle 2 for the user, whose texts count from one.
    const auto description = std::find_if(texts.begin(), texts.end(),
                                           [](const std::string& t) { return t.find("сопла 2") != std::string::npos; });
    ASSERT_NE(description, texts.end()) << ::testing::PrintToString(texts);
    if (c.reason != nullptr) {
      EXPECT_NE(description->find(c.reason), std::string::npos) << *description;
    } else {
      // Compared as a whole, so a reason added anywhere in the text fails the row.
      EXPECT_EQ(*description, "Печать не запущена: профиль материала сопла 2 не прочитан. Проверьте профиль и попробуйте снова.");
    }
    ExpectNoStart();
    PressOn(card, "Понятно");
    // The next row begins with the notification layer idle, so the card it finds comes from its
    // own start.
    ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
  }
}

TEST_F(MrdqPreviewTest, ACleanStartSendsOneStartHowEverOftenTapped) {
  Open(Job(3));  // PETG at 260 sits on the 500 block
  EXPECT_TRUE(FramesUntil([&] { return preview_->Selector()->getTools() == std::vector<int>{0}; }));
  // No frame runs between the taps, so the second and third have to be dropped by the screen
  // itself and not by a button redrawn as disabled.
  TapStart();
  TapStart();
  TapStart();
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start", 1, 10s));
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Starting(); }));
  // Counted after the sequence has ended: when the first request arrives, a second could still be
  // on its way.
  const auto starts = farm_->Requests("gcode-player", "PUT", "/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(common::Json::parse(starts[0].body)["path"], "/media/usb0/bracket.mrdq");
}

// The job's lines are checked by a calculation when the preview opens: the line the
// printer refuses, where the print will stop, is told under the profile choice before
// the start, which stays possible. A job without refused or skipped lines keeps the plain
// description; leaving the preview cancels a check that still runs.
TEST_F(MrdqPreviewTest, RefusedLinesAreToldBeforeTheStartWhichStaysPossible) {
  constexpr char kChoose[] = "Выберите профили материалов и скоростные режимы";
  Open(Job(3));
  // An unchanged description right after opening would prove nothing. The script reports 100
  // percent at the first read, and the extra frames give the preview time to take that result in.
  ASSERT_TRUE(farm_->WaitForRequests("time-calculator", "POST", "/get_time_calculation_session_data", 1, 10s));
  FramesFor(300ms);
  EXPECT_EQ(preview_->Description(), kChoose) << "a job without refused lines";
  EXPECT_EQ(common::Json::parse(farm_->Requests("time-calculator", "POST", "/calculate_duraton_file")[0].body),
            "/media/usb0/bracket.mrdq");

  farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                  Reply{200,
                        common::Json{{"ID", "sess-9"},
                                     {"Progress", 100},
                                     {"PrintTime", 1200},
                                     {"Errors", {"line 3: Unknown command:\"M9999\"", "line 8: Move out of range",
                                                 "line 8: Move out of range", "line 15: Move out of range"}},
                                     {"StopLine", 8},
                                     {"SkippedLines", 1}},
                        {},
                        {}});
  Open(Job(3));
  // The one line says where the print will stop, before what it skips.
  const std::string told = "Печать остановится на строке 8: принтер её не выполнит";
  ASSERT_TRUE(FramesUntil([&] { return preview_->Description() == told; })) << preview_->Description();
  const auto texts = TextsOf(preview_->Selector()->Root());
  EXPECT_NE(std::find(texts.begin(), texts.end(), told), texts.end()) << ::testing::PrintToString(texts);
  (void)screentest::KeepPicture(glim_, backend_, "slicer_preview_refused_lines");
  EXPECT_TRUE(FramesUntil([&] { return preview_->Selector()->getTools() == std::vector<int>{0}; }));
  TapStart();
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start", 1, 10s));
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Starting(); }));

  // Progress stays at 40, so the check cannot finish by itself and runs until the preview is left.
  farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                  Reply{200, common::Json{{"ID", "sess-9"}, {"Progress", 40}}, {}, {}});
  // Reads recorded during the earlier visits would satisfy the next wait at once, so the record is
  // emptied first.
  farm_->ClearRequests();
  Open(Job(3));
  ASSERT_TRUE(farm_->WaitForRequests("time-calculator", "POST", "/get_time_calculation_session_data", 1, 10s));
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  ASSERT_TRUE(farm_->WaitForRequests("time-calculator", "POST", "/cancel_time_calculation_session_data", 1, 10s));
  EXPECT_EQ(common::Json::parse(farm_->Requests("time-calculator", "POST", "/cancel_time_calculation_session_data")[0].body),
            "sess-9");
}

// The player's own message has to reach the card, the sequence has to end, and the preview has to
// stay current so that the user can try again.
TEST_F(MrdqPreviewTest, AStartThePlayerRefusesIsToldAndTheJobStays) {
  farm_->SetReply("gcode-player", "PUT", "/start",
                  Reply{500, common::Json{{"initial_code", 500}, {"message", "the job file is not there"}}, std::nullopt, {}});
  Open(Job(3));
  TapStart();
  auto card = CardWith("Не удалось начать печать");
  ASSERT_TRUE(card);
  const auto texts = TextsOf(card);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "the job file is not there"), texts.end())
      << ::testing::PrintToString(texts);
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Starting(); }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kMrdqPreview) << "the user stays on the job";
}

// A job that has gone from the drive: the refusal is told once, by this screen.
TEST_F(MrdqPreviewTest, AStartOfAJobThatHasGoneIsToldOnce) {
  Open(Job(3));
  // A fatal failure inside the helper would only leave the helper; the macro carries it over to
  // this test. The last argument tells the helper when the start has ended.
  ASSERT_NO_FATAL_FAILURE(ExpectARefusedStartToldOnce(
      "Не удалось начать печать", "Cannot open the job file: No such file or directory", [&] { TapStart(); },
      [&] { return !preview_->Starting(); }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kMrdqPreview);
}

// With hot swap on, job 3 offers both tools, and the script gives them different sensors and
// materials, so the start asks first. One press must both switch the setting off, with a single
// request, and let the print start without another tap.
TEST_F(MrdqPreviewTest, HotSwapWithDifferentNozzlesIsSwitchedOffOnRequest) {
  SetDump(R"({"hotswap": true})");
  Open(Job(3));
  EXPECT_TRUE(FramesUntil([&] { return preview_->Selector()->getTools() == std::vector<int>{0, 1}; }));
  TapStart();
  auto card = CardWith("Использование горячей замены невозможно");
  ASSERT_TRUE(card);
  PressOn(card, "Отключить и продолжить");
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start", 1, 10s));
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Starting(); }));
  const auto applied = farm_->Requests("settings", "POST", "/apply_setting");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(common::Json::parse(applied[0].body), (common::Json{{"Key", "hotswap"}, {"Value", false}}));
}

TEST_F(MrdqPreviewTest, DialoguesThatEndTheStart) {
  struct Case {
    std::string what;
    const char* dump;
    MeridanMetadata job;
    std::string subtitle;
    std::string answer;
  };
  const Case cases[] = {
      {"two nozzles with hot swap", R"({"hotswap": true})", Job(1), "Горячая замена не сработает", "Отменить"},
      {"soluble job", R"({})", Job(3, true), "Запустить печать с нерастворимой поддержкой?", "Отменить"},
      {"no filament", R"({"filament_presence": true})", Job(3), "Заправьте материал, чтобы запустить печать",
       "Понятно"},
  };
  // Tool 0 reports no filament in all three rows, yet the first two dumps leave filament_presence
  // out, so only the third row gets the filament card. The empty dump of the soluble row also
  // keeps the hot swap question away.
  farm_->SetReply("hw-interaction-module", "PUT", "/objects",
                  Reply{200, common::Json::parse(R"({"status": {"fs0": {"has_filament": false}}})"), {}, {}});
  for (const auto& c : cases) {
    SetDump(c.dump);
    Open(c.job);
    TapStart();
    auto card = CardWith(c.subtitle);
    ASSERT_TRUE(card) << c.what;
    PressOn(card, c.answer);
    ExpectNoStart();
  }
}

// The script's dump has filament_presence on, and job 3 prints with tool 0, whose sensor is now
// empty. The button has to start load_material and lead to the service player, while the print
// itself is not started.
TEST_F(MrdqPreviewTest, MissingFilamentOpensTheLoadProcedure) {
  farm_->SetReply("hw-interaction-module", "PUT", "/objects",
                  Reply{200, common::Json::parse(R"({"status": {"fs0": {"has_filament": false}}})"), {}, {}});
  Open(Job(3));
  TapStart();
  auto card = CardWith("Заправьте материал, чтобы запустить печать");
  ASSERT_TRUE(card);
  PressOn(card, "Заправить материал");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicePlayerMain; }));
  const auto started = farm_->Requests("services", "POST", "/start/by-id");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(common::Json::parse(started[0].body), (common::Json{{"service_id", "load_material"}}));
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/start").empty());
}

// The module's 504 to a procedure start (the procedure runs but showed no form within its
// second) opens the player without a form, which waits for the first one: the material
// load, and the unload that comes back to this preview.
TEST_F(MrdqPreviewTest, AProcedureStartedWithoutAFormOpensThePlayer) {
  struct Row {
    std::string what;
    std::function<void()> setup;
    std::string subtitle;
    std::string press;
    std::string procedure;
    bool comesBack;  // the player is given this preview's request to come back with
  };
  // Answers set by the first row stay in the farm for the second, which is why unload puts
  // filament back into both sensors before its own changes.
  const Row rows[] = {
      {"load",
       [&] {
         farm_->SetReply("hw-interaction-module", "PUT", "/objects",
                         Reply{200, common::Json::parse(R"({"status": {"fs0": {"has_filament": false}}})"), {}, {}});
       },
       "Заправьте материал, чтобы запустить печать", "Заправить материал", "load_material", false},
      // Tool 1's material wants a chamber 30 degrees cooler than the job's tool 0.
      {"unload",
       [&] {
         farm_->SetReply("hw-interaction-module", "PUT", "/objects",
                         Reply{200, common::Json::parse(R"({"status": {"fs0": {"has_filament": true}, "fs1": {"has_filament": true}}})"),
                               {}, {}});
         // Names filament_presence again because the new dump replaces the script's. Tool 0 will
         // want a chamber at 70 and tool 1 keeps 40 from the script: 70 - 40 = 30, the difference
         // that brings the question up.
         SetDump(R"({"chamber_is_used": true, "filament_presence": true})");
         farm_->SetReply("material-profiles", "PUT", "/get_tool_profile",
                         Reply{200, common::Json::parse(R"({"path": "/m/ABS.json", "profile": {"ExtruderTemp": 210, "ChamberTemp": 70}})"),
                               {}, {}},
                         common::Json{{"tool_id", 0}});
       },
       "Обнаружен профиль с низкой температурой камеры", "Извлечь материал", "unload_material_tool_1", true},
  };
  farm_->SetReply("services", "POST", "/start/by-id",
                  Reply{504, common::Json{{"initial_code", 504}, {"message", "service did not produce a form within one second"}},
                        {}, {}});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    r.setup();
    // Cleared so that the second row cannot pass on the data left by the first.
    blank_->lastData.reset();
    Open(Job(3));
    TapStart();
    auto card = CardWith(r.subtitle);
    ASSERT_TRUE(card);
    PressOn(card, r.press);
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicePlayerMain; }));
    const auto* start = std::any_cast<ServicePlayerStartRequest>(&blank_->lastData);
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->Form);
    // The pointer form of any_cast gives null for an empty any or another type, so the load row
    // yields null here instead of throwing.
    const auto* back = std::any_cast<MrdqPreviewRequest>(&start->PreviousScreenData);
    EXPECT_EQ(back != nullptr, r.comesBack);
    if (back) {
      EXPECT_EQ(back->File.Path, "/media/usb0/bracket.mrdq");
    }
    const auto started = farm_->Requests("services", "POST", "/start/by-id");
    ASSERT_FALSE(started.empty());
    // The record may hold the requests of both rows; the last one belongs to this row.
    EXPECT_EQ(common::Json::parse(started.back().body), (common::Json{{"service_id", r.procedure}}));
    EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/start").empty());
  }
}

// A start question another notice took away is no answer: the sequence waits, without
// spinning, and asks again once the notice is gone; the start goes on only on the press.
TEST_F(MrdqPreviewTest, AReplacedStartQuestionWaitsQuietlyAndComesBack) {
  SetDump(R"({"hotswap": true})");
  Open(Job(1));
  TapStart();
  ASSERT_TRUE(CardWith("Горячая замена не сработает"));
  auto notice = NoticeOverCard();
  ASSERT_TRUE(notice);
  // std::clock counts the processor time of the process, not the time passed. A sequence that
  // polled without sleeping would use close to a full second here.
  const std::clock_t cpu = std::clock();
  FramesFor(1s, 20ms);
  const double used = static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  EXPECT_LT(used, 0.5) << "the waiting start used " << used << " s of CPU in a second";
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/start").empty());
  // The lost card counts as neither answer: no print was started, and the sequence has not ended
  // either.
  EXPECT_TRUE(preview_->Starting());
  PressOn(notice, "Закрыть");
  auto again = CardWith("Горячая замена не сработает");
  ASSERT_TRUE(again) << "the replaced question did not come back";
  PressOn(again, "Продолжить");
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start", 1, 10s));
}

// A start whose module call does not return in time ends by its deadline, and a visit
// after it has a start button of its own.
TEST_F(MrdqPreviewTest, AStartThatHangsLeavesTheNextVisitsButtonWorking) {
  // The 12 s delay keeps the first sequence stuck in this call while the second visit begins.
  farm_->SetReply("hw-interaction-module", "GET", "/printer", Reply{200, common::Json::object(), {}, 12s});
  Open(Job(3));
  TapStart();
  ASSERT_TRUE(farm_->WaitForRequests("hw-interaction-module", "GET", "/printer", 1, 10s));
  farm_->SetReply("hw-interaction-module", "GET", "/printer", Reply{200, common::Json::object(), {}, {}});
  Open(Job(3));
  // Whether a start is running belongs to the visit: the new one begins free even if the old
  // sequence has not ended.
  EXPECT_FALSE(preview_->Starting());
  TapStart();
  // 5 s is less than the delay of the first call, so a start that had to wait that call out would
  // come too late.
  EXPECT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start", 1, 5s)) << "the start button is dead";
}

}  // namespace
}  // namespace varnod::gui::screens
