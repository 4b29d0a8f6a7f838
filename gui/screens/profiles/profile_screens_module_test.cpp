// The material-profile screens against the real material-profiles module, on the real
// file module over private storage roots: edits that outlive the screen, a copy the
// module refuses, a name that only a built-in profile holds, a rename onto a name that
// leads to the profile's own file and an export onto a drive that holds one of the name.
// Only the hardware module, the notices and the drive list are the farm's.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "gui/screens/profiles/material_profile_options.h"
#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/screen_test_util.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/input/string_input.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/material_profiles/profile_files/testing/profile_test_world.h"

namespace varnod::gui::screens {
namespace {

namespace fs = std::filesystem;
namespace g = glimra;
namespace si = screen_indexes;
namespace mp = modules::material_profiles;
using modules::profile_files::testing::ProfileTestWorld;
using screentest::ButtonWithText;
using screentest::TextsOf;
using sim::module_farm::Reply;

constexpr char kFarm[] = R"js({"modules": {
  "hw-interaction-module": {"routes": [{"method": "GET", "path": "/tools", "body": [{"id": 0}, {"id": 1}]}]},
  "usb-mounter": {"routes": [{"method": "GET", "path": "/mounts", "body": {"mounts": []}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})js";

constexpr char kStarter[] = "PLA (DRAVIK)";

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class ProfileScreensWithModule : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kFarm, [this](ScreenManager& m, ScreenTable& table) {
      preview_ = std::make_shared<MaterialProfilePreview>(m);
      options_ = std::make_shared<MaterialProfileOptions>(m);
      table[si::kMaterialProfilePreview] = preview_;
      table[si::kMaterialProfileOptions] = options_;
    });
    // The module serves on a port chosen before the world's resolver starts, which then
    // answers for it and for the farm's modules.
    const int port = FreePort();
    world_ = std::make_unique<ProfileTestWorld>(std::vector<std::pair<std::string, int>>{
        {std::string(mp::kName), port},
        {"hw-interaction-module", farm_->PortOf("hw-interaction-module")},
        {"usb-mounter", farm_->PortOf("usb-mounter")},
        {"notification-manager", farm_->PortOf("notification-manager")}});
    module_ = std::make_unique<mp::MaterialProfiles>();
    module_->Start(port, world_->Env(14));
    ASSERT_TRUE(testkit::Eventually([&] { return module_->StartupDone(); }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(5)));
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    preview_.reset();
    options_.reset();
    module_.reset();
    world_.reset();
    mp::cacher::MaterialCache().Clear();
  }

  std::string User(const std::string& name) const { return world_->Root() + "/persistent/materials/" + name; }
  std::string BuiltIn(const std::string& name) const { return world_->Root() + "/readonly/materials/" + name; }
  modules::fs_rw::DirEntry File(const std::string& name, bool built_in = false) const {
    modules::fs_rw::DirEntry f;
    f.Name = name;
    f.Path = built_in ? BuiltIn(name) : User(name);
    f.IsFile = true;
    f.ReadOnly = built_in;
    return f;
  }
  // A user profile of that name: the starter profile with another nozzle temperature.
  void Store(const std::string& name, int extruder) {
    common::Json p = common::Json::parse(ProfileTestWorld::Read(BuiltIn(kStarter)));
    p["ExtruderTemp"] = extruder;
    p["Flag"] = 0;
    const auto a = ProfileTestWorld::Call(
        module_->Port(), "PUT", "/create_profile",
        common::Json{{"name", name}, {"data", modules::fs_rw::EncodeBase64(p.dump())}});
    ASSERT_EQ(a.first, 200) << a.second;
  }
  common::Json Stored(const std::string& name) const {
    const std::string text = ProfileTestWorld::Read(User(name));
    return text.empty() ? common::Json() : common::Json::parse(text);
  }

  void OpenPreview(const modules::fs_rw::DirEntry& file) {
    sm_->RequestScreen(si::kMaterialProfilePreview, MaterialProfilePreviewRequest{file, false});
    ASSERT_TRUE(FramesUntil([&] { return preview_->List() && preview_->List()->Elements.size() == 30; }));
  }
  void OpenOptions(const modules::fs_rw::DirEntry& file) {
    sm_->RequestScreen(si::kMaterialProfileOptions, MaterialProfileOptionsRequest{file});
    ASSERT_TRUE(FramesUntil([&] { return OptionsButton("Удалить") != nullptr; }));
  }
  std::shared_ptr<g::Button> Row(const std::string& label) {
    for (const auto& e : preview_->List()->Elements) {
      if (auto b = ButtonWithText(e, label)) return b;
    }
    return nullptr;
  }
  std::shared_ptr<g::Button> OptionsButton(const std::string& label) {
    if (!options_->List()) return nullptr;
    for (const auto& e : options_->List()->Elements) {
      if (auto b = ButtonWithText(e, label)) return b;
    }
    return nullptr;
  }
  void Tap(const std::shared_ptr<g::Button>& b) {
    ASSERT_TRUE(b);
    b->OnClickEvent(*b);
  }
  // The name editor on screen (the options' or the preview's), its text replaced by `name`,
  // saved.
  // The screens make a new editor for each name they ask.
  using EditorOf = std::function<widgets::input::InputString*()>;
  EditorOf OptionsNameEditor() {
    return [this] { return options_->NameEditor(); };
  }
  EditorOf PreviewNameEditor() {
    return [this] { return dynamic_cast<widgets::input::InputString*>(preview_->Editor()); };
  }
  void Name(const EditorOf& editor, const std::string& name) {
    ASSERT_TRUE(FramesUntil([&] { return editor() && editor()->HasStarted(); }));
    while (!editor()->Value().empty()) editor()->delChar();
    editor()->appendChar(name);
    editor()->save();
  }

  // The next card whose texts hold `text`: a card the test answered stays the current one
  // while it slides away, so a card of the same texts that follows is another object.
  g::ElementPtr NextCardWith(const std::string& text) {
    g::ElementPtr card;
    const bool shown = FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      return card != lastCard_ && Holds(TextsOf(card), text);
    });
    if (shown) lastCard_ = card;
    return shown ? card : nullptr;
  }

  g::ElementPtr lastCard_;
  std::unique_ptr<ProfileTestWorld> world_;
  std::unique_ptr<mp::MaterialProfiles> module_;
  std::shared_ptr<MaterialProfilePreview> preview_;
  std::shared_ptr<MaterialProfileOptions> options_;
};

TEST_F(ProfileScreensWithModule, QuickEditsAreStoredWhenTheScreenIsLeftAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Store("ABS", 240));
  ASSERT_NO_FATAL_FAILURE(OpenPreview(File("ABS")));
  auto row = Row("Температура сопла");
  ASSERT_NO_FATAL_FAILURE(Tap(row));
  widgets::input::InputInt* keypad = nullptr;
  ASSERT_TRUE(FramesUntil([&] {
    keypad = dynamic_cast<widgets::input::InputInt*>(preview_->Editor());
    return keypad && keypad->HasStarted();
  }));
  keypad->applyStep(1);
  keypad->finalizeInput();
  // A second edit at once, before any frame takes the first save's answer, and away.
  ASSERT_NO_FATAL_FAILURE(Tap(Row("Z-прыжок")));
  auto* real = dynamic_cast<widgets::input::InputReal*>(preview_->Editor());
  ASSERT_TRUE(real);
  real->applyStep(-1);
  real->finalizeInput();
  sm_->RequestScreen(si::kStandby, {});
  Frame();
  ASSERT_NE(sm_->CurrentScreenId(), si::kMaterialProfilePreview);

  EXPECT_TRUE(FramesUntil([&] { return Stored("ABS")["ZHopMm"] == 0; })) << Stored("ABS").dump();
  EXPECT_EQ(Stored("ABS")["ExtruderTemp"], 250);
}

TEST_F(ProfileScreensWithModule, ACopyTheModuleRefusesIsToldInItsWords) {
  ASSERT_NO_FATAL_FAILURE(Store("ABS", 240));
  const std::string refusal = "Invalid profile name: \".hidden\"";

  // The copy on the options screen.
  ASSERT_NO_FATAL_FAILURE(OpenOptions(File("ABS")));
  ASSERT_NO_FATAL_FAILURE(Tap(OptionsButton("Копировать")));
  ASSERT_NO_FATAL_FAILURE(Name(OptionsNameEditor(), ".hidden"));
  auto card = NextCardWith(refusal);
  ASSERT_TRUE(card) << "the refusal is told";
  EXPECT_TRUE(Holds(TextsOf(card), "Не получилось создать файл"));
  PressOn(card, "Ок");
  EXPECT_FALSE(fs::exists(User(".hidden")));

  // The copy of a built-in profile from its preview.
  ASSERT_NO_FATAL_FAILURE(OpenPreview(File(kStarter, true)));
  ASSERT_NO_FATAL_FAILURE(Tap(Row("Температура сопла")));
  PressOn(NextCardWith("Данный профиль не может быть изменен"), "Создать копию");
  ASSERT_NO_FATAL_FAILURE(Name(PreviewNameEditor(), ".hidden"));
  card = NextCardWith(refusal);
  ASSERT_TRUE(card) << "the refusal is told";
  EXPECT_TRUE(Holds(TextsOf(card), "Не удалось сохранить профиль"));
}

// Storing over a built-in's name would replace nothing and leave two profiles of one
// name: the question offers another name only.
TEST_F(ProfileScreensWithModule, ABuiltInsNameIsNotOfferedForReplacing) {
  ASSERT_NO_FATAL_FAILURE(Store("ABS", 240));
  ASSERT_NO_FATAL_FAILURE(Store("PETG", 250));
  struct Case {
    std::string profile, action, proposal;
  };
  const Case cases[] = {{"ABS", "Копировать", "PLA (DRAVIK) (1)"}, {"PETG", "Переименовать", "PLA (DRAVIK) (2)"}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(OpenOptions(File(c.profile)));
    ASSERT_NO_FATAL_FAILURE(Tap(OptionsButton(c.action)));
    ASSERT_NO_FATAL_FAILURE(Name(OptionsNameEditor(), kStarter));
    auto card = NextCardWith("Профиль уже существует");
    ASSERT_TRUE(card) << c.action;
    EXPECT_FALSE(ButtonWithText(card, "Заменить")) << c.action;
    PressOn(card, "Переименовать");
    ASSERT_TRUE(FramesUntil([&] { return options_->NameEditor()->HasStarted(); })) << c.action;
    EXPECT_EQ(options_->NameEditor()->Value(), c.proposal) << c.action;
    options_->NameEditor()->save();
    // Either ends by opening the profile it stored.
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; })) << c.action;
    EXPECT_TRUE(fs::exists(User(c.proposal))) << c.action;
    EXPECT_FALSE(fs::exists(User(kStarter))) << c.action;
  }
  EXPECT_EQ(Stored("PLA (DRAVIK) (1)")["ExtruderTemp"], 240);
  EXPECT_EQ(Stored("PLA (DRAVIK) (2)")["ExtruderTemp"], 250);
  EXPECT_FALSE(fs::exists(User("PETG"))) << "renamed";
}

// A name can be a link to the renamed profile's own file: storing under it writes that
// file, which is then the renamed profile and stays.
TEST_F(ProfileScreensWithModule, ARenameOntoANameThatLeadsToItsOwnFileKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(Store("ABS", 240));
  fs::create_symlink(User("ABS"), User("Alias"));
  ASSERT_NO_FATAL_FAILURE(OpenOptions(File("ABS")));
  ASSERT_NO_FATAL_FAILURE(Tap(OptionsButton("Переименовать")));
  ASSERT_NO_FATAL_FAILURE(Name(OptionsNameEditor(), "Alias"));
  PressOn(NextCardWith("Профиль уже существует"), "Заменить");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
  EXPECT_EQ(Stored("ABS")["ExtruderTemp"], 240);
  EXPECT_EQ(Stored("Alias")["ExtruderTemp"], 240);
}

TEST_F(ProfileScreensWithModule, AnExportAsksBeforeReplacingAnEarlierOne) {
  ASSERT_NO_FATAL_FAILURE(Store("ABS", 240));
  const std::string drive = world_->Root() + "/media/usb0";
  fs::create_directories(drive);
  farm_->SetReply("usb-mounter", "GET", "/mounts",
                  Reply{200,
                        common::Json{{"mounts", common::Json::array({{{"device", "/dev/sda1"},
                                                                      {"disk", "sda"},
                                                                      {"partition", "1"},
                                                                      {"label", "usb0"},
                                                                      {"mountpoint", drive}}})}},
                        {},
                        {}});
  const std::string exported = drive + "/profiles_backup/ABS.mrf";
  ASSERT_NO_FATAL_FAILURE(OpenOptions(File("ABS")));
  const auto exportOnce = [&] {
    ASSERT_NO_FATAL_FAILURE(Tap(OptionsButton("Сохранить в файл")));
    std::shared_ptr<g::Button> pick;
    ASSERT_TRUE(FramesUntil([&] {
      const auto* chooser = options_->DriveChooser();
      if (!chooser->HasStarted() || !chooser->List()) return false;
      for (const auto& e : chooser->List()->Elements) {
        if (!pick) pick = std::dynamic_pointer_cast<g::Button>(e);
      }
      return pick != nullptr;
    }));
    pick->OnClickEvent(*pick);
  };
  ASSERT_NO_FATAL_FAILURE(exportOnce());
  PressOn(NextCardWith("Профиль сохранен"), "Ок");
  const std::string first = ProfileTestWorld::Read(exported);
  ASSERT_FALSE(first.empty());

  // The profile changes and is exported again: the earlier file stays until the user
  // says to replace it.
  ASSERT_NO_FATAL_FAILURE(Store("ABS", 260));
  ASSERT_NO_FATAL_FAILURE(exportOnce());
  auto card = NextCardWith("Профиль уже существует");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Holds(TextsOf(card), "ABS.mrf"));
  EXPECT_EQ(ProfileTestWorld::Read(exported), first);
  PressOn(card, "Заменить");
  PressOn(NextCardWith("Профиль сохранен"), "Ок");
  EXPECT_NE(ProfileTestWorld::Read(exported), first);

  // Or it goes under another name.
  ASSERT_NO_FATAL_FAILURE(exportOnce());
  PressOn(NextCardWith("Профиль уже существует"), "Переименовать");
  ASSERT_TRUE(FramesUntil([&] { return options_->NameEditor()->HasStarted(); }));
  EXPECT_EQ(options_->NameEditor()->Value(), "ABS (1)");
  options_->NameEditor()->save();
  ASSERT_TRUE(NextCardWith("Профиль сохранен"));
  EXPECT_TRUE(fs::exists(drive + "/profiles_backup/ABS (1).mrf"));
}

}  // namespace
}  // namespace varnod::gui::screens
