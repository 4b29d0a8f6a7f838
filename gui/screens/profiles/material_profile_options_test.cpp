/*
 * Tests the profile actions at two levels. The export name and the deletion rule are plain
 * functions and run on tables of cases. The screen tests run against a farm of simulated modules
 * that answer from a script: a test opens the screen, taps buttons by their labels, lets frames
 * pass until an effect shows, and then compares the requests the farm recorded. Since the actions
 * run on tasks, a test has to wait for an effect before it checks it.
 */
#include "gui/screens/profiles/material_profile_options.h"

#include <gtest/gtest.h>

#include "gui/screens/screen_test_util.h"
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

// Covers both endings in mixed case and the names that leave nothing usable. "ABS.MRF" keeps its
// own spelling, because an ending that is already right is not rewritten.
TEST(MaterialProfileExport, FileNameOfTheProfile) {
  const std::pair<std::string, std::string> cases[] = {
      {"PLA.json", "PLA.mrf"},    {"ABS.MRF", "ABS.MRF"}, {"dir/x.JSON", "x.mrf"}, {"PETG", "PETG.mrf"},
      {"", "profile.mrf"},        {".json", "profile.mrf"}, {"..", "profile.mrf"}, {"a/", "a.mrf"},
      {"../../etc/x", "x.mrf"},  // only the last element names the file
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(exportFileName(name), want) << name;
}

// The name is "ABS" whatever the path, which is why the editor tests below start from that text.
modules::fs_rw::DirEntry File(const std::string& path, bool read_only = false) {
  modules::fs_rw::DirEntry f;
  f.Name = "ABS";
  f.Path = path;
  f.IsFile = true;
  f.ReadOnly = read_only;
  return f;
}

// Tool 1 holds used.json and tool 0 another file, so the refusal while printing is reached only if
// the loop goes on past the first tool.
TEST(MaterialProfileDeletion, RefusedForBuiltInAndForAssignedWhilePrinting) {
  const ToolList tools = {{0, "extruder", 0}, {1, "extruder1", 0}};
  auto assigned = [](std::uint8_t tool) -> common::Result<mp::ProfileWithAdditionalData> {
    if (tool == 1) return mp::ProfileWithAdditionalData{"/m/used.json", {}};
    return mp::ProfileWithAdditionalData{"/m/other.json", {}};
  };
  // Gives back a status callback: a filled reading_id stands for a running print, the default
  // empty one for an idle printer.
  auto printing = [](bool on) {
    return [on]() -> common::Result<modules::gcode_player::Status> {
      modules::gcode_player::Status s;
      if (on) s.reading_id = "job";
      return s;
    };
  };
  auto unreachable = []() -> common::Result<modules::gcode_player::Status> {
    return std::unexpected(common::Error("no player"));
  };
  struct Case {
    modules::fs_rw::DirEntry file;
    std::function<common::Result<modules::gcode_player::Status>()> status;
    std::string err;  // empty: allowed
  };
  // The first case is refused on an idle printer, so the read-only flag alone is enough. The
  // second and third differ only in the print. The last uses a file no tool holds and still fails,
  // because an unknown print state must not pass as idle.
  const Case cases[] = {
      {File("/m/used.json", true), printing(false), "Профиль доступен только для чтения"},
      {File("/m/used.json"), printing(false), ""},
      {File("/m/used.json"), printing(true), "Нельзя удалить назначенный профиль во время печати"},
      {File("/m/free.json"), printing(true), ""},
      {File("/m/free.json"), unreachable, "no player"},
  };
  for (const auto& c : cases) {
    auto st = checkProfileDeletion(c.file, tools, c.status, assigned);
    // Success is mapped to an empty string, so one comparison covers both the allowed and the
    // refused cases.
    EXPECT_EQ(st ? "" : st.error().Message(), c.err) << c.file.Path;
  }
}

// Routes with "when" answer only a matching request, the plain ones the rest: "/get_profile" gives
// ABS except for the path of Новый.json. Tool 0 uses the ABS profile and tool 1 a built-in one.
// "/create_profile" always reports Новый.json, whatever name is sent, so the tests look for that
// path afterwards. An empty reading_id means no print.
constexpr char kScript[] = R"js({"modules": {
  "material-profiles": {"routes": [
    {"method": "POST", "path": "/get_profile", "when": {"path": "/m/materials/Новый.json"},
     "body": {"path": "/m/materials/Новый.json", "profile": {"Name": "Новый", "ExtruderTemp": 240}}},
    {"method": "POST", "path": "/get_profile", "body": {"path": "/m/materials/ABS.json", "profile": {
      "Name": "ABS", "ExtruderTemp": 240}}},
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 0},
     "body": {"path": "/m/materials/ABS.json", "profile": {}}},
    {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 1},
     "body": {"path": "/m/builtin/PLA.json", "profile": {}}},
    {"method": "PUT", "path": "/set_tool_profile", "body": {}},
    {"method": "GET", "path": "/list", "body": [
      {"name": "ABS", "path": "/m/materials/ABS.json", "is_file": true},
      {"name": "ABS (1)", "path": "/m/materials/ABS (1).json", "is_file": true}]},
    {"method": "PUT", "path": "/create_profile", "body": {"path": "/m/materials/Новый.json", "profile": {}}},
    {"method": "PUT", "path": "/delete", "body": {}},
    {"method": "POST", "path": "/export_profile", "body": {"name": "ABS.json", "data": "bXJm"}}]},
  "hw-interaction-module": {"routes": [
    {"method": "GET", "path": "/tools", "body": [{"id": 0}, {"id": 1}]}]},
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}}]},
  "fs-rw": {"routes": [{"method": "PUT", "path": "/save", "body": {}},
    {"method": "POST", "path": "/list", "body": {"content": []}}]},
  "usb-mounter": {"routes": [{"method": "GET", "path": "/mounts", "body": {"mounts": [
    {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "usb0", "mountpoint": "/media/usb0"}]}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})js";

// Keeps its own pointer to the screen, so that the tests can reach its list, its editor and its
// drive chooser directly.
class MaterialProfileOptionsTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      options_ = std::make_shared<MaterialProfileOptions>(m);
      table[si::kMaterialProfileOptions] = options_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    // Released after the base has shut down. The destructor's body merely fires the stop signal
    // and makes no use of the manager.
    options_.reset();
  }
  // The rows arrive from a task, so the screen counts as open once the delete button, the last
  // row, is there. Replies that the first read should see must be set before this call.
  void Open() {
    sm_->RequestScreen(si::kMaterialProfileOptions, MaterialProfileOptionsRequest{File("/m/materials/ABS.json")});
    ASSERT_TRUE(FramesUntil([&] { return Button("Удалить") != nullptr; }));
  }
  // Looks the button up anew each time, because a fresh read replaces the rows and a pointer kept
  // from before would show the old state. Null when the list or the label is missing.
  std::shared_ptr<g::Button> Button(const std::string& label) {
    if (!options_->List()) return nullptr;
    for (const auto& e : options_->List()->Elements) {
      if (auto b = ButtonWithText(e, label)) return b;
    }
    return nullptr;
  }
  void Tap(const std::string& label) {
    auto b = Button(label);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  std::vector<std::string> Labels() { return screentest::RowTexts(options_->List()); }
  // An editor object exists as soon as the screen is created, so a non-null pointer proves
  // nothing; the helper waits until the editor has started. Null means that it did not start in
  // time.
  widgets::input::InputString* NameEditor() {
    const bool open = FramesUntil([&] { return options_->NameEditor()->HasStarted(); });
    return open ? options_->NameEditor() : nullptr;
  }
  // Returns the bodies in the order the farm recorded them, which lets a test compare the count,
  // the content and the order at once.
  std::vector<common::Json> Bodies(const std::string& method, const std::string& path) {
    std::vector<common::Json> out;
    for (const auto& r : farm_->Requests("material-profiles", method, path)) out.push_back(common::Json::parse(r.body));
    return out;
  }

  std::shared_ptr<MaterialProfileOptions> options_;
};

// Follows one assignment through a full round: the state shown, the requests sent, and the state
// after the list is read again.
TEST_F(MaterialProfileOptionsTest, NozzleButtonsShowAndSetTheAssignment) {
  Open();
  EXPECT_EQ(Labels(), (std::vector<std::string>{"Выбрать для сопла 1", "Выбрать для сопла 2", "Выбрать для всех сопел",
                                                "Сохранить в файл", "Копировать", "Переименовать", "Удалить"}));
  // The script gives this profile to tool 0 only, so nozzle 1 has nothing left to assign while the
  // other two buttons do.
  EXPECT_TRUE(Button("Выбрать для сопла 1")->Disabled);
  EXPECT_FALSE(Button("Выбрать для сопла 2")->Disabled);
  EXPECT_FALSE(Button("Выбрать для всех сопел")->Disabled);
  EXPECT_FALSE(Button("Удалить")->Disabled);  // no print runs

  // The simulated module does not remember assignments, so the new answer for tool 1 is set by
  // hand. It must be in place before the tap, because the screen reads the list again right after
  // assigning.
  farm_->SetReply("material-profiles", "PUT", "/get_tool_profile",
                  Reply{200, common::Json{{"path", "/m/materials/ABS.json"}, {"profile", common::Json::object()}}, {}, {}},
                  common::Json{{"tool_id", 1}});
  Tap("Выбрать для всех сопел");
  ASSERT_TRUE(farm_->WaitForRequests("material-profiles", "PUT", "/set_tool_profile", 2, 10s));  // on a task
  EXPECT_EQ(Bodies("PUT", "/set_tool_profile"),
            (std::vector<common::Json>{{{"path", "/m/materials/ABS.json"}, {"tool_id", 0}},
                                       {{"path", "/m/materials/ABS.json"}, {"tool_id", 1}}}));
  // The button is looked up twice in each frame, since the rows are being replaced meanwhile. It
  // is disabled only when both nozzles report this profile.
  ASSERT_TRUE(FramesUntil([&] { return Button("Выбрать для всех сопел") && Button("Выбрать для всех сопел")->Disabled; }));
  EXPECT_TRUE(Button("Выбрать для сопла 2")->Disabled);
}

// Both replies are set before Open, since the first read decides on the rows and the lock.
TEST_F(MaterialProfileOptionsTest, OneNozzleAndAPrintThatUsesTheProfile) {
  farm_->SetReply("hw-interaction-module", "GET", "/tools", Reply{200, common::Json::parse(R"([{"id": 0}])"), {}, {}});
  farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json{{"reading_id", "job-1"}}, {}, {}});
  Open();
  // One nozzle gets no button for all of them.
  EXPECT_FALSE(Button("Выбрать для всех сопел"));
  // A job is being read and tool 0 holds the profile, so renaming is locked just as deleting is.
  EXPECT_TRUE(Button("Переименовать")->Disabled);
  EXPECT_TRUE(Button("Удалить")->Disabled);
}

// Renames "ABS" to "ABS2" and follows the three requests behind it: create, assign, delete.
TEST_F(MaterialProfileOptionsTest, RenameMovesTheAssignments) {
  Open();
  Tap("Переименовать");
  auto* name = NameEditor();
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Value(), "ABS");
  name->appendChar("2");
  name->save();
  // The rename runs on a task; the new profile opens once it is done.
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
  const auto created = Bodies("PUT", "/create_profile");
  ASSERT_EQ(created.size(), 1u);
  // The new name must appear twice, as the name of the file and inside the stored profile, which
  // is checked after decoding the data.
  EXPECT_EQ(created[0]["name"], "ABS2");
  auto data = modules::fs_rw::DecodeBase64(created[0]["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_EQ(common::Json::parse(*data)["Name"], "ABS2");
  EXPECT_EQ(Bodies("PUT", "/delete"), (std::vector<common::Json>{{{"path", "/m/materials/ABS.json"}}}));
  // One request only: tool 1 uses another profile and must keep it. The path is the one the module
  // returned, not one built from the typed name.
  EXPECT_EQ(Bodies("PUT", "/set_tool_profile"),
            (std::vector<common::Json>{{{"path", "/m/materials/Новый.json"}, {"tool_id", 0}}}));
  // The nozzle moves before the old file goes: a delete of a file in use gives its nozzles
  // the starter profile.
  std::vector<std::string> order;
  // The requests of the whole farm are filtered down to the two kinds whose order matters.
  for (const auto& r : farm_->Requests()) {
    if (r.path == "/set_tool_profile" || r.path == "/delete") order.push_back(r.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/set_tool_profile", "/delete"}));
}

// Renaming must never lose a profile: neither the renamed one, whose old file is only
// deleted when it is another file, nor one whose name it takes without a question.
TEST_F(MaterialProfileOptionsTest, RenameKeepsTheProfileAndAsksBeforeTakingAnotherName) {
  Open();
  // The name left as it was: nothing is stored and above all nothing deleted.
  Tap("Переименовать");
  auto* name = NameEditor();
  ASSERT_TRUE(name);
  // Saves "ABS" unchanged, which rename takes as nothing to do.
  name->save();
  // There is no event to wait for when nothing should happen, so some frames are let pass in which
  // a wrong request could show up.
  FramesFor(100ms);
  EXPECT_TRUE(Bodies("PUT", "/create_profile").empty());
  EXPECT_TRUE(Bodies("PUT", "/delete").empty());
  EXPECT_EQ(sm_->CurrentScreenId(), si::kMaterialProfileOptions);

  // Another profile's name: the question first; "Заменить" then renames onto it.
  Tap("Переименовать");
  // Must be fetched again: the second request made a new editor, and the old pointer is no longer
  // valid.
  name = NameEditor();
  ASSERT_TRUE(name);
  // "ABS" becomes "ABS (1)", a name the script lists for another file.
  name->appendChar(" (1)");
  name->save();
  auto card = CardWith("Профиль уже существует");
  ASSERT_TRUE(card);
  // While the question is open, nothing may have been stored yet.
  EXPECT_TRUE(Bodies("PUT", "/create_profile").empty());
  PressOn(card, "Заменить");
  ASSERT_TRUE(FramesUntil([&] { return !Bodies("PUT", "/delete").empty(); }));
  // Exactly one create in the whole test, so neither the unchanged name nor the open question
  // stored anything.
  ASSERT_EQ(Bodies("PUT", "/create_profile").size(), 1u);
  EXPECT_EQ(Bodies("PUT", "/create_profile")[0]["name"], "ABS (1)");
  EXPECT_EQ(Bodies("PUT", "/delete"), (std::vector<common::Json>{{{"path", "/m/materials/ABS.json"}}}));
}

TEST_F(MaterialProfileOptionsTest, RenameOntoTheSameFileDeletesNothing) {
  // The module stores the new name where the old file is (a name that differs only in
  // how it is written, say): that file is the renamed profile and stays.
  farm_->SetReply("material-profiles", "PUT", "/create_profile",
                  Reply{200, common::Json{{"path", "/m/materials/./ABS.json"}, {"profile", common::Json::object()}}, {}, {}});
  Open();
  Tap("Переименовать");
  auto* name = NameEditor();
  ASSERT_TRUE(name);
  // Any new name will do; it only has to differ from "ABS" and from the listed "ABS (1)" so that
  // no question comes up.
  name->appendChar("!");
  name->save();
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
  EXPECT_EQ(Bodies("PUT", "/create_profile").size(), 1u);
  // "/m/materials/./ABS.json" and "/m/materials/ABS.json" are different strings for one file.
  // Comparing them as plain text would take the renamed profile for a leftover and delete it.
  EXPECT_TRUE(Bodies("PUT", "/delete").empty());
}

TEST_F(MaterialProfileOptionsTest, CopyProposesAFreeNameAndAsksOnAClash) {
  Open();
  Tap("Копировать");
  auto* name = NameEditor();
  ASSERT_TRUE(name);
  // "ABS" and "ABS (1)" are both listed, so the first free number is 2.
  EXPECT_EQ(name->Value(), "ABS (2)");
  // The user types a listed name: the choice is offered, nothing stored yet.
  name->delChar();
  name->delChar();
  name->appendChar("1");
  name->appendChar(")");
  // Two characters off "ABS (2)" leave "ABS (", and the two typed ones make it "ABS (1)", the name
  // of a listed profile.
  name->save();
  auto card = CardWith("Профиль уже существует");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Bodies("PUT", "/create_profile").empty());
  auto replace = ButtonWithText(card, "Заменить");
  ASSERT_TRUE(replace);
  replace->OnClickEvent(*replace);
  // Waits for the request first and for the screen change after it, because the preview opens only
  // once the task has reported the save.
  ASSERT_TRUE(FramesUntil([&] { return !Bodies("PUT", "/create_profile").empty(); }));
  EXPECT_EQ(Bodies("PUT", "/create_profile")[0]["name"], "ABS (1)");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
}

// Nothing is printing in the script, so the repeated check on the task passes and the deletion
// goes through to the selector.
TEST_F(MaterialProfileOptionsTest, DeleteAfterTheQuestion) {
  Open();
  Tap("Удалить");
  auto card = CardWith("Вы уверены?");
  ASSERT_TRUE(card);
  auto yes = ButtonWithText(card, "Да");
  ASSERT_TRUE(yes);
  yes->OnClickEvent(*yes);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilesSelector; }));
  EXPECT_EQ(Bodies("PUT", "/delete"), (std::vector<common::Json>{{{"path", "/m/materials/ABS.json"}}}));
}

// Walks the whole way from the button through the drive chooser to the saved file. The folder
// listing is empty in the script, so no question about an existing file comes up.
TEST_F(MaterialProfileOptionsTest, ExportWritesIntoTheDrivesBackupFolder) {
  Open();
  Tap("Сохранить в файл");
  std::shared_ptr<g::Button> drive;
  ASSERT_TRUE(FramesUntil([&] {
    const auto* chooser = options_->DriveChooser();
    if (!chooser->HasStarted() || !chooser->List()) return false;
    for (const auto& e : chooser->List()->Elements) {
      // Takes the first element that is a button, since the list may hold other kinds as well. The
      // script mounts a single drive.
      if (!drive) drive = std::dynamic_pointer_cast<g::Button>(e);
    }
    return drive != nullptr;
  }));
  drive->OnClickEvent(*drive);
  ASSERT_TRUE(CardWith("Профиль сохранен"));
  const auto saved = farm_->Requests("fs-rw", "PUT", "/save");
  ASSERT_EQ(saved.size(), 1u);
  const auto body = common::Json::parse(saved[0].body);
  // The path joins the mount point, the backup folder and the name from the export reply,
  // "ABS.json" with its ending changed to ".mrf".
  EXPECT_EQ(body["path"], "/media/usb0/profiles_backup/ABS.mrf");
}

}  // namespace
}  // namespace varnod::gui::screens
