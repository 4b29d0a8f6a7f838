/*
 * Drives the import menu and the cloud browser frame by frame against a module farm that answers
 * from a JSON script. Tests tap rows by calling their click handlers, then run frames until the
 * expected rows, screen or card appear, because the answers come from background tasks. What the
 * browser asked for is checked in the farm's request log. The preview is not registered in this
 * screen table, so its request data is read from the fixture's blank screen.
 */
#include "gui/screens/profiles/material_profiles_import.h"

#include <gtest/gtest.h>

#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using screentest::ButtonWithText;
using screentest::TextsOf;
using sim::module_farm::Reply;

// The root is scripted twice: for the empty id, asked on entry, and for its own id "root", asked
// through the parent_id of "f1" on the way back. The profile route has no condition and answers
// whatever id is sent.
constexpr char kScript[] = R"({"modules": {
  "material-profiles": {"routes": [
    {"method": "POST", "path": "/get_cloud_dir", "when": {"id": ""}, "body": {"id": "root", "name": "Библиотека",
      "parent_id": "", "entries": [{"id": "f1", "name": "PLA", "is_dir": true},
                                   {"id": "p9", "name": "ABS Pro", "is_dir": false}]}},
    {"method": "POST", "path": "/get_cloud_dir", "when": {"id": "root"}, "body": {"id": "root", "name": "Библиотека",
      "parent_id": "", "entries": [{"id": "f1", "name": "PLA", "is_dir": true},
                                   {"id": "p9", "name": "ABS Pro", "is_dir": false}]}},
    {"method": "POST", "path": "/get_cloud_dir", "when": {"id": "f1"}, "body": {"id": "f1", "name": "PLA",
      "parent_id": "root", "entries": []}},
    {"method": "POST", "path": "/get_cloud_profile", "body": {"path": "/tmp/cloud/p9.json", "name": "ABS Pro"}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class MaterialProfilesCloudTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    // The screens need the manager, so they are made in this callback; the members keep them
    // reachable for the tests after they are put in the table.
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      import_ = std::make_shared<MaterialProfilesImport>(m);
      cloud_ = std::make_shared<MaterialProfilesCloud>(m);
      table[si::kMaterialProfilesImport] = import_;
      table[si::kMaterialProfilesCloud] = cloud_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    import_.reset();
    cloud_.reset();
  }
  std::vector<std::string> Rows() { return screentest::RowTexts(cloud_->List()); }
  bool RowsAre(const std::vector<std::string>& want) {
    return FramesUntil([&] { return Rows() == want; });
  }
  std::string Hint() {
    auto hint = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(sm_->FakeRoot()->Elements, "hint"));
    return hint ? hint->GetText() : "<none>";
  }
  void Tap(const std::string& label) {
    std::shared_ptr<g::Button> b;
    for (const auto& e : cloud_->List()->Elements) {
      if (!b) b = ButtonWithText(e, label);
    }
    // A failed ASSERT leaves just this helper; the test that called it goes on.
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  std::size_t DirRequests() { return farm_->Requests("material-profiles", "POST", "/get_cloud_dir").size(); }

  std::shared_ptr<MaterialProfilesImport> import_;
  std::shared_ptr<MaterialProfilesCloud> cloud_;
};

TEST_F(MaterialProfilesCloudTest, TheImportMenuLeadsToTheDriveAndTheCloud) {
  sm_->RequestScreen(si::kMaterialProfilesImport, {});
  Frame();
  auto usb = ButtonWithText(sm_->FakeRoot(), "Импорт с USB");
  ASSERT_TRUE(usb);
  usb->OnClickEvent(*usb);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kProfileArchiveUSB; }));
  sm_->RequestScreen(si::kMaterialProfilesImport, {});
  Frame();
  auto cloud = ButtonWithText(sm_->FakeRoot(), "Скачать из базы профилей DRAVIK 3D");
  ASSERT_TRUE(cloud);
  cloud->OnClickEvent(*cloud);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilesCloud; }));
}

TEST_F(MaterialProfilesCloudTest, FoldersOpenAndLeadBack) {
  sm_->RequestScreen(si::kMaterialProfilesCloud, {});
  ASSERT_TRUE(RowsAre({"PLA", "ABS Pro"}));
  EXPECT_EQ(Hint(), "");  // the root has no subtitle

  Tap("PLA");
  EXPECT_TRUE(cloud_->Busy());
  // No frame has run since the tap, so this text comes from the click handler itself and not from
  // an answer.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"Загрузка..."}));
  ASSERT_TRUE(RowsAre({"В этой папке нет профилей"}));
  EXPECT_EQ(Hint(), "PLA");

  cloud_->goBack();  // the parent folder
  ASSERT_TRUE(RowsAre({"PLA", "ABS Pro"}));
  EXPECT_EQ(Hint(), "");
  // The root is recognised by the id learned from the first answer, so this step leaves the
  // browser instead of asking for its empty parent_id.
  cloud_->goBack();  // out of the root
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilesImport; }));
}

TEST_F(MaterialProfilesCloudTest, APickedProfileOpensInImportModeAndComesBackToItsFolder) {
  sm_->RequestScreen(si::kMaterialProfilesCloud, {});
  ASSERT_TRUE(RowsAre({"PLA", "ABS Pro"}));
  Tap("ABS Pro");
  // No frame runs between the taps, so busy_ is still set and openDirEntry returns at once; the
  // count below stays at one request.
  Tap("ABS Pro");  // ignored while the first download runs
  Tap("PLA");      // so is any other row
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
  EXPECT_EQ(farm_->Requests("material-profiles", "POST", "/get_cloud_profile").size(), 1u);
  EXPECT_EQ(common::Json::parse(farm_->Requests("material-profiles", "POST", "/get_cloud_profile")[0].body),
            (common::Json{{"id", "p9"}, {"name", "ABS Pro"}}));
  const auto* req = std::any_cast<MaterialProfilePreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->Import);
  EXPECT_EQ(req->File.Name, "ABS Pro");
  EXPECT_EQ(req->File.Path, "/tmp/cloud/p9.json");

  const auto asked = DirRequests();
  // Create sees the preview as the previous screen and draws the kept folder.
  sm_->RequestScreen(si::kMaterialProfilesCloud, {});
  ASSERT_TRUE(RowsAre({"PLA", "ABS Pro"}));
  EXPECT_EQ(DirRequests(), asked);  // shown again without a new request
}

TEST_F(MaterialProfilesCloudTest, FailuresAreTold) {
  struct Case {
    Reply reply;
    std::string description;
  };
  // The two sides of the 400..499 rule: for 404 the module's own message is shown, for 504 its
  // message gives way to the fixed advice.
  const Case cases[] = {
      {Reply{404, common::Json{{"initial_code", 404}, {"message", "Данные не найдены в облачной базе"}}, {}, {}},
       "Данные не найдены в облачной базе"},
      {Reply{504, common::Json{{"initial_code", 504}, {"message", "Облачная база недоступна"}}, {}, {}},
       "Проверьте подключение к интернету и повторите попытку."},
  };
  sm_->RequestScreen(si::kMaterialProfilesCloud, {});
  ASSERT_TRUE(RowsAre({"PLA", "ABS Pro"}));
  for (const auto& c : cases) {
    farm_->SetReply("material-profiles", "POST", "/get_cloud_profile", c.reply);
    Tap("ABS Pro");
    auto card = CardWith(c.description);
    ASSERT_TRUE(card) << c.description;
    // Index 1 is the card's subtitle; index 0 holds its title.
    EXPECT_EQ(TextsOf(card)[1], "Не удалось загрузить профиль");
    EXPECT_TRUE(FramesUntil([&] { return !cloud_->Busy(); }));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"PLA", "ABS Pro"}));  // the folder stays usable
  }

  // The first folder cannot be read at all.
  farm_->SetReply("material-profiles", "POST", "/get_cloud_dir", Reply{502, common::Json{{"message", "x"}}, {}, {}},
                  common::Json{{"id", ""}});
  sm_->RequestScreen(si::kMaterialProfilesImport, {});
  sm_->RequestScreen(si::kMaterialProfilesCloud, {});
  // This entry does not come from the preview, so the folder loaded before was dropped and the
  // failed root request has nothing to fall back on.
  ASSERT_TRUE(RowsAre({"Облачная база недоступна"}));
  ASSERT_TRUE(CardWith("Не удалось получить список профилей"));
}

}  // namespace
}  // namespace varnod::gui::screens
