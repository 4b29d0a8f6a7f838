/*
 * Checks the profile screens at two levels. The plain tests feed the naming, row-value and
 * member-editing functions with tables of cases. The fixture tests run the list and the preview
 * against a scripted module farm: they tap rows, work the editor the preview opens, and read back
 * the store requests. Loads and saves run in tasks, so a test waits by running frames until a
 * condition holds or by waiting for a request count. The farm's replies are fixed, so a reload
 * brings back the scripted profile and not the value just saved.
 */
#include "gui/screens/profiles/material_profiles.h"

#include <gtest/gtest.h>

#include "gui/screens/screen_test_util.h"
#include "gui/widgets/input/ip_choice.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/input/string_input.h"
#include "server/modules/fs_rw/models/models.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace mp = modules::material_profiles;
using namespace std::chrono_literals;
using screentest::ButtonWithText;
using screentest::TextsOf;
using sim::module_farm::Reply;

modules::fs_rw::DirEntry Entry(const std::string& name) {
  modules::fs_rw::DirEntry e;
  e.Name = name;
  return e;
}

TEST(MaterialProfileCopyName, CountsOnPastListedNames) {
  struct Case {
    std::string name;
    std::vector<std::string> listed;
    std::string want;
  };
  // A trailing blank, bracket and number is a counter, and counting goes on from it to the first
  // name not listed: "PLA (2)" tries "PLA (3)", finds it listed and gives "PLA (4)". A name
  // without a counter starts at 1, even when "ABS (2)" is listed. "PLA (9)" to "PLA (10)" shows
  // that the whole number is counted, not its last digit.
  const Case cases[] = {
      {"PLA", {"PLA"}, "PLA (1)"},
      {"PLA", {"PLA", "PLA (1)"}, "PLA (2)"},
      {"PLA (9)", {"PLA (9)"}, "PLA (10)"},
      {"PLA (x)", {}, "PLA (x) (1)"},
      {"PLA (2)", {"PLA (3)"}, "PLA (4)"},
      {"PLA(2)", {}, "PLA(2) (1)"},  // no blank before the bracket: not a counter
      {"ABS", {"ABS (2)"}, "ABS (1)"},
  };
  for (const auto& c : cases) {
    std::vector<modules::fs_rw::DirEntry> listing;
    for (const auto& n : c.listed) listing.push_back(Entry(n));
    EXPECT_EQ(nextMaterialProfileCopyName(c.name, listing), c.want) << c.name;
  }
}

TEST(MaterialProfileName, RefusesPathsAndDots) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/"}) EXPECT_FALSE(ValidProfileName(bad)) << bad;
  for (const char* good : {"PLA", "PLA (1)", "...", "a.b"}) EXPECT_TRUE(ValidProfileName(good)) << good;
}

const MaterialProfileKey& Key(const std::string& name) {
  for (const auto& k : MaterialProfileKeys()) {
    if (k.ProfileKey == name) return k;
  }
  throw std::runtime_error("no row " + name);
}

TEST(MaterialProfileRows, ValuesTextsAndEditorSteps) {
  mp::Profile p;
  p.ExtruderTemp = 280;
  p.RetractionLength = 0.5;
  p.PressureAdvance = 0.025;
  p.FlowMultiplier = 100;
  p.RequiredHeaterType = 1;
  // 3 is 1 + 2; the part worth 2 is what the soluble-support row shows as "Да".
  p.Flag = 3;
  p.FanOuterOnly = false;
  const common::Json j = p;
  struct Case {
    std::string key, text;
    double step;
  };
  // The step depends on the kind of value as well as on the row: RetractionLength holds a double
  // and has the step 0.1, so it gets 0.1; FlowMultiplier's integer step does not suit its double
  // value, so it falls back to 10. Choices take 10 too, since the check below counts them as not
  // integer. ZHopMm was not set above and shows its default, 0.
  const Case cases[] = {
      {"ExtruderTemp", "280", 10},        {"RetractionLength", "0.5", 0.1},
      {"PressureAdvance", "0.025", 0.005}, {"FlowMultiplier", "100", 10},  // an integer row step on a double
      {"ZHopMm", "0", 10},                 {"RequiredHeaterType", "Блок 400", 10},
      {"IsSoluble", "Да", 10},             {"FanOuterOnly", "Нет", 10},
      {"DryingTime", "0", 30},
  };
  for (const auto& c : cases) {
    const auto& key = Key(c.key);
    auto v = RowValue(key, j);
    ASSERT_TRUE(v) << c.key;
    EXPECT_EQ(RowText(*v), c.text) << c.key;
    EXPECT_EQ(EditorStep(key, std::holds_alternative<std::int64_t>(*v)), c.step) << c.key;
  }
  EXPECT_EQ(MaterialProfileKeys().size(), 30u);

  // A heater type beyond the options shows the number; a key the profile lacks has no row.
  auto odd = j;
  // Index 5 lies past the heater options, so the number itself is the text; RowValue must not turn
  // it away.
  odd["RequiredHeaterType"] = 5;
  EXPECT_EQ(RowText(*RowValue(Key("RequiredHeaterType"), odd)), "5");
  odd.erase("ChamberTemp");
  EXPECT_FALSE(RowValue(Key("ChamberTemp"), odd));
}

TEST(MaterialProfileRows, WithValueChangesOneMemberLeniently) {
  mp::Profile p;
  p.ZHopMm = 0.2;
  p.ExtruderTemp = 200;
  EXPECT_EQ(WithValue(p, "ZHopMm", 1).ZHopMm, 1.0);  // an integer for a double member
  EXPECT_EQ(WithValue(p, "FanOuterOnly", true).FanOuterOnly, true);
  EXPECT_EQ(WithValue(p, "ExtruderTemp", "hot"), p);  // a value that does not fit changes nothing
}

// Tools 0 and 2 use PETG, tool 1 uses PLA and ABS is unused, which decides the list's order and
// badges. /get_profile has no condition, so each path, the built-in PLA's too, loads the ABS
// values with ExtruderTemp 240. The limits cover just three keys, and TableTemp's entry has no
// minimum or maximum.
constexpr char kScript[] = R"({"modules": {
  "material-profiles": {"routes": [
    {"method": "GET", "path": "/list", "body": [
      {"name": "PLA", "path": "/m/builtin/PLA.json", "is_file": true, "read_only": true},
      {"name": "ABS", "path": "/m/materials/ABS.json", "is_file": true},
      {"name": "old", "path": "/m/materials/old", "is_dir": true},
      {"name": "PETG", "path": "/m/materials/PETG.json", "is_file": true}]},
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 0},
     "body": {"path": "/m/materials/PETG.json", "profile": {}}},
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 1},
     "body": {"path": "/m/builtin/PLA.json", "profile": {}}},
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 2},
     "body": {"path": "/m/materials/PETG.json", "profile": {}}},
    {"method": "POST", "path": "/get_profile", "body": {"path": "/m/materials/ABS.json", "profile": {
      "Name": "ABS", "ExtruderTemp": 240, "TableTemp": 100, "Flag": 1, "ZHopMm": 0.4, "RetractionLength": 0.8,
      "RequiredHeaterType": 1, "FanOuterOnly": false, "FlowMultiplier": 100}}},
    {"method": "POST", "path": "/get_profile_limits", "body": {
      "ExtruderTemp": {"Minimum": 150, "Maximum": 300, "Required": true},
      "ZHopMm": {"Minimum": 0, "Maximum": 5.5, "Required": false},
      "TableTemp": {"Required": true}}},
    {"method": "PUT", "path": "/create_profile", "body": {"path": "/m/materials/new.json", "profile": {}}}]},
  "hw-interaction-module": {"routes": [
    {"method": "GET", "path": "/tools", "body": [{"id": 0}, {"id": 1}, {"id": 2}]}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

// read_only stands for a built-in profile, whose rows offer a copy instead of an editor.
modules::fs_rw::DirEntry File(const std::string& name, const std::string& path, bool read_only) {
  modules::fs_rw::DirEntry f;
  f.Name = name;
  f.Path = path;
  f.IsFile = true;
  f.ReadOnly = read_only;
  return f;
}

class MaterialProfilesTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      selector_ = std::make_shared<MaterialProfilesSelector>(m);
      preview_ = std::make_shared<MaterialProfilePreview>(m);
      table[si::kMaterialProfilesSelector] = selector_;
      table[si::kMaterialProfilePreview] = preview_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    selector_.reset();
    preview_.reset();
  }
  std::vector<std::string> Texts(const std::shared_ptr<g::ScrollElement>& list) { return screentest::RowTexts(list); }
  // Opens the preview and waits for its rows.
  void OpenPreview(const modules::fs_rw::DirEntry& file, bool import = false) {
    sm_->RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{file, import});
    ASSERT_TRUE(FramesUntil([&] { return preview_->List() && !preview_->List()->Elements.empty(); }));
  }
  // Searches the rows as they are now. Tests call it again after an edit, because the list may
  // have been rebuilt and an older button would no longer be shown.
  std::shared_ptr<g::Button> Row(const std::string& label) {
    for (const auto& e : preview_->List()->Elements) {
      if (auto b = ButtonWithText(e, label)) return b;
    }
    return nullptr;
  }
  // Waits until the preview's editor is of the kind E and has started. The cast gives null for
  // another kind, so a wrong editor ends in a timeout and a null result. The preview owns the
  // editor: the pointer is good until the preview replaces or drops it.
  template <typename E>
  E* OpenEditor() {
    E* editor = nullptr;
    const bool open = FramesUntil([&] {
      editor = dynamic_cast<E*>(preview_->Editor());
      return editor && editor->HasStarted();
    });
    return open ? editor : nullptr;
  }
  // The profile of the n-th store request.
  common::Json Stored(std::size_t n) {
    const auto asked = farm_->Requests("material-profiles", "PUT", "/create_profile");
    // Counted from 0: Stored(1) needs two requests, and with fewer the caller gets JSON null.
    if (asked.size() <= n) return nullptr;
    auto body = common::Json::parse(asked[n].body);
    // The profile is sent as base64 text; it is decoded in place so that tests can read its
    // members under "data".
    auto data = modules::fs_rw::DecodeBase64(body["data"].get<std::string>());
    body["data"] = data ? common::Json::parse(*data) : nullptr;
    return body;
  }

  std::shared_ptr<MaterialProfilesSelector> selector_;
  std::shared_ptr<MaterialProfilePreview> preview_;
};

TEST_F(MaterialProfilesTest, ListShowsAssignedProfilesFirstWithTheirNozzles) {
  sm_->RequestScreen(si::kMaterialProfilesSelector, {});
  // Four entries are listed but the folder "old" gets no row: three rows, a gap after each and the
  // end make 7. Tool ids count from 0 and badges from 1, so tools 0 and 2 give "1,3".
  ASSERT_TRUE(FramesUntil([&] { return selector_->List()->Elements.size() == 7; }));
  // Rows and 2 px gaps, the assigned ones first in listing order, then a 16 px end.
  EXPECT_EQ(Texts(selector_->List()), (std::vector<std::string>{"PLA", "2", "PETG", "1,3", "ABS"}));
  EXPECT_EQ(selector_->List()->Elements.back()->GetSize().Y, 16);

  // Index 4 is the third row, as gaps take the odd places.
  auto abs = ButtonWithText(selector_->List()->Elements[4], "ABS");
  ASSERT_TRUE(abs);
  abs->OnClickEvent(*abs);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
}

TEST_F(MaterialProfilesTest, ListWithoutToolsOrProfiles) {
  // One tool's profile cannot be read: its badge number is missing, the profile still listed.
  farm_->SetReply("material-profiles", "PUT", "/get_tool_profile", Reply{500, common::Json{{"message", "x"}}, {}, {}},
                  common::Json{{"tool_id", 1}});
  sm_->RequestScreen(si::kMaterialProfilesSelector, {});
  // Without tool 1's answer PLA counts as unused and falls behind PETG, but keeps its place before
  // ABS from the listing.
  ASSERT_TRUE(FramesUntil([&] { return selector_->List()->Elements.size() == 7; }));
  EXPECT_EQ(Texts(selector_->List()), (std::vector<std::string>{"PETG", "1,3", "PLA", "ABS"}));

  farm_->SetReply("material-profiles", "GET", "/list", Reply{200, common::Json::array(), {}, {}});
  sm_->RequestScreen(si::kStandby, {});
  sm_->RequestScreen(si::kMaterialProfilesSelector, {});
  ASSERT_TRUE(FramesUntil([&] {
    const auto& rows = selector_->List()->Elements;
    return rows.size() == 1 && rows[0]->GetSize().Y == 16;  // the placeholder is 96 px high
  }));
}

TEST_F(MaterialProfilesTest, EditingAUserProfileStoresEachValue) {
  OpenPreview(File("ABS", "/m/materials/ABS.json", false));
  EXPECT_FALSE(preview_->Importing());
  EXPECT_EQ(TextsOf(preview_->OptionButton()), (std::vector<std::string>{"Опции"}));
  auto rows = Texts(preview_->List());
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Блок 400"), rows.end());
  ASSERT_EQ(preview_->List()->Elements.size(), 30u);

  // The nozzle temperature: an integer keypad over the schema's range.
  auto row = Row("Температура сопла");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  auto* keypad = OpenEditor<widgets::input::InputInt>();
  ASSERT_TRUE(keypad);
  EXPECT_EQ(keypad->RangeField()->GetText(), "150...300 °C");
  // One step up from the loaded 240 with the row's step of 10 gives 250, inside the range.
  keypad->applyStep(1);
  keypad->finalizeInput();
  ASSERT_TRUE(farm_->WaitForRequests("material-profiles", "PUT", "/create_profile", 1, 10s));
  auto stored = Stored(0);
  EXPECT_EQ(stored["path"], "/m/materials/ABS.json");
  EXPECT_EQ(stored["data"]["ExtruderTemp"], 250);
  EXPECT_EQ(stored["data"]["TableTemp"], 100);  // the rest as loaded

  // The soluble-support choice sets bit 2 of Flag and keeps the others.
  ASSERT_TRUE(FramesUntil([&] { return farm_->Requests("material-profiles", "POST", "/get_profile").size() >= 2; }));
  // The editor object may outlast its work, so a test waits for it to be gone or to stop serving
  // before it taps the next row; otherwise OpenEditor could pick up the old one.
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Editor() || !preview_->Editor()->ShouldServeRequest(); }));
  row = Row("Материал растворимой поддержки");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  auto* choice = OpenEditor<widgets::input::InputChoice>();
  ASSERT_TRUE(choice);
  // Option 1 is "Да". The reload brought Flag back as 1, so setting the part worth 2 gives 3.
  choice->choose(1);
  ASSERT_TRUE(farm_->WaitForRequests("material-profiles", "PUT", "/create_profile", 2, 10s));
  EXPECT_EQ(Stored(1)["data"]["Flag"], 3);

  // A row without schema limits opens nothing.
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Editor() || !preview_->Editor()->ShouldServeRequest(); }));
  row = Row("Температура платформы");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  // That nothing happens cannot be waited for, so a few frames give an editor the chance to
  // appear.
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_FALSE(preview_->Editor() && preview_->Editor()->ShouldServeRequest());
}

TEST_F(MaterialProfilesTest, ARefusedValueIsToldAndTheRowsReload) {
  farm_->SetReply("material-profiles", "PUT", "/create_profile",
                  Reply{422, common::Json{{"initial_code", 422}, {"message", "Profile validation failed: x"}}, {}, {}});
  OpenPreview(File("ABS", "/m/materials/ABS.json", false));
  auto row = Row("Z-прыжок");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  auto* keypad = OpenEditor<widgets::input::InputReal>();
  ASSERT_TRUE(keypad);
  EXPECT_EQ(keypad->RangeField()->GetText(), "0...5.5 мм");
  // Finished without a step, so the loaded 0.4 goes out unchanged; the save happens anyway, which
  // gives the refusal something to answer.
  keypad->finalizeInput();
  auto card = CardWith("Не удалось сохранить профиль");
  ASSERT_TRUE(card);
  // The first load opened the preview; the second follows the refused save and puts the stored
  // values back in place of the refused edit.
  ASSERT_TRUE(farm_->WaitForRequests("material-profiles", "POST", "/get_profile", 2, 10s));
}

TEST_F(MaterialProfilesTest, ABuiltInProfileOffersACopy) {
  OpenPreview(File("PLA", "/m/builtin/PLA.json", true));
  auto row = Row("Температура сопла");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  auto card = CardWith("Данный профиль не может быть изменен");
  ASSERT_TRUE(card);
  EXPECT_FALSE(preview_->Editor());
  PressOn(card, "Создать копию");
  auto* name = OpenEditor<widgets::input::InputString>();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Value(), "PLA (USER)");
  name->save();
  ASSERT_TRUE(farm_->WaitForRequests("material-profiles", "PUT", "/create_profile", 1, 10s));
  auto stored = Stored(0);
  EXPECT_EQ(stored["name"], "PLA (USER)");
  // The copy is sent by name with no path, so the built-in's own path does not reach the store
  // request; the path in the reply is the one opened next.
  EXPECT_EQ(stored["path"], "");
  EXPECT_EQ(stored["data"]["ExtruderTemp"], 240);  // unchanged
  // The copy opens in the preview under its new path.
  ASSERT_TRUE(FramesUntil([&] {
    const auto asked = farm_->Requests("material-profiles", "POST", "/get_profile");
    return !asked.empty() && common::Json::parse(asked.back().body)["path"] == "/m/materials/new.json";
  }));
}

TEST_F(MaterialProfilesTest, ASecondCopyOfABuiltInAsksBeforeReplacingTheFirst) {
  // The first copy is listed already: the same proposal must not replace it unasked.
  farm_->SetReply("material-profiles", "GET", "/list",
                  Reply{200, common::Json::parse(R"js([
                    {"name": "PLA", "path": "/m/builtin/PLA.json", "is_file": true, "read_only": true},
                    {"name": "PLA (USER)", "path": "/m/materials/PLA (USER)", "is_file": true}])js"),
                        {}, {}});
  OpenPreview(File("PLA", "/m/builtin/PLA.json", true));
  auto row = Row("Температура сопла");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  PressOn(CardWith("Данный профиль не может быть изменен"), "Создать копию");
  auto* name = OpenEditor<widgets::input::InputString>();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Value(), "PLA (USER)");
  name->save();
  auto card = CardWith("Профиль уже существует");
  ASSERT_TRUE(card);
  EXPECT_TRUE(farm_->Requests("material-profiles", "PUT", "/create_profile").empty());

  // "Переименовать" proposes a free name, which is stored.
  PressOn(card, "Переименовать");
  name = OpenEditor<widgets::input::InputString>();
  ASSERT_TRUE(name);
  // "(USER)" is no counter, so the rule appends " (1)" to the whole name.
  EXPECT_EQ(name->Value(), "PLA (USER) (1)");
  name->save();
  ASSERT_TRUE(farm_->WaitForRequests("material-profiles", "PUT", "/create_profile", 1, 10s));
  EXPECT_EQ(Stored(0)["name"], "PLA (USER) (1)");
}

TEST_F(MaterialProfilesTest, AQuickSecondEditKeepsTheFirst) {
  // A slow save: the second edit is made while the first is still on its way.
  farm_->SetReply("material-profiles", "PUT", "/create_profile",
                  Reply{200, common::Json{{"path", "/m/materials/ABS.json"}, {"profile", common::Json::object()}}, {},
                        1500ms});
  OpenPreview(File("ABS", "/m/materials/ABS.json", false));
  auto row = Row("Температура сопла");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  auto* keypad = OpenEditor<widgets::input::InputInt>();
  ASSERT_TRUE(keypad);
  keypad->applyStep(1);
  keypad->finalizeInput();
  // Waits for the keypad to close, not for the save, which takes 1.5 s to be answered: the second
  // edit has to fall into that time.
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Editor() || !preview_->Editor()->ShouldServeRequest(); }));
  EXPECT_NE(std::find_if(preview_->List()->Elements.begin(), preview_->List()->Elements.end(),
                         [](const g::ElementPtr& e) { return ButtonWithText(e, "250") != nullptr; }),
            preview_->List()->Elements.end())
      << "the row shows the edit at once";

  row = Row("Z-прыжок");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  auto* real = OpenEditor<widgets::input::InputReal>();
  ASSERT_TRUE(real);
  // 0.4 minus the step of 10 stops at the minimum, 0, so a ZHopMm of 0 marks the save that holds
  // the second edit.
  real->applyStep(-1);
  real->finalizeInput();
  // The saves go out one after another, the first edit's alone unless the second came
  // before it left: the last one holds both, the second building on the first.
  const auto saves = [&] { return farm_->Requests("material-profiles", "PUT", "/create_profile").size(); };
  ASSERT_TRUE(FramesUntil([&] { return saves() >= 1 && Stored(saves() - 1)["data"]["ZHopMm"] == 0; }));
  EXPECT_LE(saves(), 2u);
  EXPECT_EQ(Stored(0)["data"]["ExtruderTemp"], 250);
  EXPECT_EQ(Stored(saves() - 1)["data"]["ExtruderTemp"], 250) << "the second edit builds on the first";
  // The last save went out after the one before had been answered, so it is the one stored.
  ASSERT_TRUE(FramesUntil([&] { return farm_->Requests("material-profiles", "POST", "/get_profile").size() >= 2; }));
  // Leaves time for a surplus load to show up; waiting for the second one above would not notice a
  // third.
  FramesFor(200ms);
  // The load at opening and the one after the last save: the first save reports nothing while a
  // later save of the path waits.
  EXPECT_EQ(farm_->Requests("material-profiles", "POST", "/get_profile").size(), 2u) << "one load after the last save";
}

TEST_F(MaterialProfilesTest, ImportModeSavesUnderAFreeName) {
  // 41 is the cloud browser's index. The frame lets it become the current screen, so that the
  // preview records it as the one to go back to.
  sm_->RequestScreen(41, {});
  Frame();
  OpenPreview(File("ABS", "/tmp/cloud/abs.json", false), true);
  EXPECT_TRUE(preview_->Importing());
  EXPECT_EQ(preview_->PrevScreen(), 41);
  EXPECT_EQ(TextsOf(preview_->OptionButton()), (std::vector<std::string>{"Сохранить"}));
  auto row = Row("Температура сопла");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  Frame();
  EXPECT_FALSE(preview_->Editor());  // rows do not react

  // A name with a separator is refused before any request.
  preview_->saveImportedProfileAs("a/b", mp::Profile{}, false);
  ASSERT_TRUE(CardWith("Не удалось сохранить профиль"));
  EXPECT_TRUE(farm_->Requests("material-profiles", "PUT", "/create_profile").empty());

  // A listed name: "Заменить" stores it under that name.
  preview_->OptionButton()->OnClickEvent(*preview_->OptionButton());
  auto* name = OpenEditor<widgets::input::InputString>();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Value(), "ABS");
  name->save();
  auto card = CardWith("ABS");
  ASSERT_TRUE(card);
  const auto texts = TextsOf(card);
  ASSERT_NE(std::find(texts.begin(), texts.end(), "Профиль уже существует"), texts.end());
  PressOn(card, "Заменить");
  ASSERT_TRUE(FramesUntil([&] { return !farm_->Requests("material-profiles", "PUT", "/create_profile").empty(); }));
  // The name is kept as typed: "Заменить" saves over the holder instead of taking the free name.
  EXPECT_EQ(Stored(0)["name"], "ABS");
  card = CardWith("Профиль сохранен");
  ASSERT_TRUE(card);
  PressOn(card, "Перейти");
  // "Перейти" opens the stored profile in the same preview, which then is no longer in import
  // mode.
  ASSERT_TRUE(FramesUntil([&] { return !preview_->Importing() && preview_->List(); }));
}

TEST_F(MaterialProfilesTest, AnUnreadableProfileLeaves) {
  // Gives the preview a known screen to come from; an import that cannot be read goes back to it.
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  farm_->SetReply("material-profiles", "POST", "/get_profile",
                  Reply{400, common::Json{{"initial_code", 400}, {"message", "Failed to parse profile data: x"}}, {}, {}});
  sm_->RequestScreen(si::kMaterialProfilePreview,
                     MaterialProfilePreviewRequest{File("bad", "/media/usb0/bad.json", false), true});
  ASSERT_TRUE(CardWith("Не удалось открыть профиль"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));  // where it came from

  sm_->RequestScreen(si::kMaterialProfilePreview,
                     MaterialProfilePreviewRequest{File("bad", "/m/materials/bad.json", false), false});
  // A stored profile that cannot be read leads to the list instead, although the preview was again
  // opened from standby.
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilesSelector; }));
}

}  // namespace
}  // namespace varnod::gui::screens
