#include "gui/screens/tasks/task_selectors.h"

#include <gtest/gtest.h>

#include "gui/glimra/button.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include <set>
#include <thread>

#include "gui/screens/profiles/material_profiles.h"
#include "gui/screens/screen_test_util.h"
#include "gui/screens/tasks/screen_picture_test_util.h"
#include "gui/testing/silent_peer.h"
#include "server/core/requests/blocking_calls.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

TEST(TaskLabel, TheNameElseThePathsLastElement) {
  struct Case {
    std::string name, path, want;
  };
  const Case cases[] = {{"Кронштейн", "/x/a.gcode", "Кронштейн"}, {"", "/x/a.gcode", "a.gcode"},
                        {"", "/x/dir/", "dir"},                 {"", "///", "/"},
                        {"", "", "."}};
  for (const auto& c : cases) {
    modules::printlist::Task t;
    t.name = c.name;
    t.task_path = c.path;
    EXPECT_EQ(TaskLabel(t), c.want) << c.path;
  }
}

void CollectTexts(const g::ElementPtr& e, std::vector<std::string>& out) {
  if (!e) return;
  if (auto t = std::dynamic_pointer_cast<g::Text>(e)) out.push_back(t->Value);
  for (const auto& c : e->GetChildren()) CollectTexts(c, out);
}

constexpr char kScript[] = R"({"modules": {
      "printlist": {"routes": [
        {"method": "GET", "path": "/get_all_printlists", "body": [
          {"name": "Утро", "id": "pl-1", "tasks": []}, {"name": "Вечер", "id": "pl-2", "tasks": []}]},
        {"method": "POST", "path": "/get_printlist", "body": {"name": "Утро", "id": "pl-1", "tasks": [
          {"uid": "t1", "name": "", "task_path": "/storage/jobs/bracket.gcode", "taskType": 0},
          {"uid": "t2", "name": "Корпус", "task_path": "/storage/jobs/case.mrdq", "taskType": 2}]}}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class TaskSelectorsTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      lists_ = std::make_shared<TaskSelectorPrintlists>(m);
      tasks_ = std::make_shared<TaskSelectorPrintlist>(m);
      table[si::kTaskSelectorPrintlists] = lists_;
      table[si::kTaskSelectorPrintlist] = tasks_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    lists_.reset();
    tasks_.reset();
  }
  // Frames until the list shows `n` elements.
  bool FramesUntilRows(listScreen& screen, std::size_t n) {
    return FramesUntil([&] { return screen.List() && screen.List()->Elements.size() == n; });
  }
  std::vector<std::string> Labels(listScreen& screen) {
    std::vector<std::string> out;
    for (const auto& e : screen.List()->Elements) CollectTexts(e, out);
    return out;
  }
  void Tap(listScreen& screen, std::size_t row) {
    auto b = std::dynamic_pointer_cast<g::Button>(screen.List()->Elements[row * 2]);
    ASSERT_TRUE(b);
    b->OnClickEvent(*b);
    Frame();
  }

  std::shared_ptr<TaskSelectorPrintlists> lists_;
  std::shared_ptr<TaskSelectorPrintlist> tasks_;
};

TEST_F(TaskSelectorsTest, FromThePrintListsToTheTaskPreview) {
  sm_->RequestScreen(si::kTaskSelectorPrintlists, {});
  ASSERT_TRUE(FramesUntilRows(*lists_, 4));  // two rows, each with its separator
  EXPECT_EQ(Labels(*lists_), (std::vector<std::string>{"Утро", "Вечер"}));

  Tap(*lists_, 0);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorPrintlist);
  EXPECT_EQ(tasks_->PrintlistID(), "pl-1");
  ASSERT_TRUE(FramesUntilRows(*tasks_, 4));
  EXPECT_EQ(Labels(*tasks_), (std::vector<std::string>{"bracket.gcode", "Корпус"}));
  const auto asked = farm_->Requests("printlist", "POST", "/get_printlist");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(common::Json::parse(asked.back().body), (common::Json{{"id", "pl-1"}}));

  Tap(*tasks_, 1);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview);
  EXPECT_EQ(blank_->lastId, si::kTaskPreview);
  const auto* preview = std::any_cast<screen_requests::TaskPreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->File.Name, "Корпус");
  EXPECT_EQ(preview->File.Path, "/storage/jobs/case.mrdq");
  EXPECT_EQ(preview->PrintlistID, "pl-1");
}

// 300 Cyrillic letters and blanks: a name far wider than the 1024 px atlas of the tests.
std::string LongName() {
  std::string name;
  for (int i = 0; i < 15; ++i) name += "Кронштейн крепления ";
  return name;
}

// A task whose file is gone is greyed, noted and, tapped, says why it cannot print instead
// of opening the preview; the others open it. A very long name is drawn, not left blank.
TEST_F(TaskSelectorsTest, AMissingTaskIsMarkedAndTellsWhyItCannotPrint) {
  const std::string long_name = LongName();
  farm_->SetReply("printlist", "POST", "/get_printlist",
                  Reply{200,
                        common::Json{{"name", "Утро"},
                                     {"id", "pl-1"},
                                     {"tasks",
                                      {{{"uid", "t1"}, {"name", ""}, {"task_path", "/storage/jobs/bracket.gcode"},
                                        {"taskType", 0}},
                                       {{"uid", "t2"}, {"name", "Корпус"}, {"task_path", "/media/usb0/case.mrdq"},
                                        {"taskType", 2}, {"missing", true}},
                                       {{"uid", "t3"}, {"name", long_name}, {"task_path", "/storage/jobs/long.gcode"},
                                        {"taskType", 0}}}}},
                        {},
                        {}});
  sm_->RequestScreen(si::kTaskSelectorPrintlist, std::string("pl-1"));
  ASSERT_TRUE(FramesUntilRows(*tasks_, 6));
  EXPECT_EQ(Labels(*tasks_), (std::vector<std::string>{"bracket.gcode", "Файл не найден · Корпус", long_name}));
  const auto picture = screentest::KeepPicture(glim_, backend_, "printlist_missing_and_long_tasks");
  const auto text_of = [&](std::size_t row) {
    std::shared_ptr<g::Text> found;
    std::function<void(const g::ElementPtr&)> walk = [&](const g::ElementPtr& e) {
      if (!e || found) return;
      if (auto t = std::dynamic_pointer_cast<g::Text>(e)) found = t;
      for (const auto& c : e->GetChildren()) walk(c);
    };
    walk(tasks_->List()->Elements[row * 2]);
    return found;
  };
  for (std::size_t row = 0; row < 3; ++row) {
    EXPECT_GT(screentest::InkIn(picture, text_of(row), 30), 300) << "row " << row << " shows no text";
  }
  // Greyed: the missing task's label is drawn in the disabled colour, the others are not.
  EXPECT_EQ(text_of(1)->Color_, sm_->CurrentTheme().Disabled);
  EXPECT_NE(text_of(0)->Color_, sm_->CurrentTheme().Disabled);

  Tap(*tasks_, 1);
  auto card = CardWith("Файл задания не найден");
  ASSERT_TRUE(card) << "the tap said nothing";
  const auto texts = screentest::TextsOf(card);
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return t.find("/media/usb0/case.mrdq") != std::string::npos && t.find("«Корпус»") != std::string::npos;
  })) << testing::PrintToString(texts);
  for (int i = 0; i < 20; ++i) {  // the card's fade-in, on the toolkit's clock
    clock_.Advance(50ms);
    Frame();
  }
  (void)screentest::KeepPicture(glim_, backend_, "printlist_missing_task_tapped");
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorPrintlist);
  EXPECT_NE(blank_->lastId, si::kTaskPreview) << "a missing task opened the preview";
  PressOn(card, "Понятно");
  ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); }));

  Tap(*tasks_, 2);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview);
  const auto* preview = std::any_cast<screen_requests::TaskPreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->File.Name, long_name);
}

TEST_F(TaskSelectorsTest, EmptyAndFailedLists) {
  farm_->SetReply("printlist", "GET", "/get_all_printlists", Reply{200, common::Json::array(), {}, {}});
  sm_->RequestScreen(si::kTaskSelectorPrintlists, {});
  ASSERT_TRUE(FramesUntilRows(*lists_, 1));
  EXPECT_EQ(Labels(*lists_), (std::vector<std::string>{"Нет принтлистов"}));

  // A failed read of one list keeps what the screen shows.
  sm_->RequestScreen(si::kTaskSelectorPrintlist, std::string("pl-1"));
  ASSERT_TRUE(FramesUntilRows(*tasks_, 4));
  farm_->SetReply("printlist", "POST", "/get_printlist", Reply{500, common::Json{{"message", "broken"}}, {}, {}});
  tasks_->RefreshPeriod = 0ms;
  for (int i = 0; i < 50; ++i) {
    sm_->frame(0.016, {800, 480});
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Labels(*tasks_), (std::vector<std::string>{"bracket.gcode", "Корпус"}));
}

// A print-list module that takes every request and never answers. The screen refreshes
// one list at a time, each refresh ends at its deadline, and a screen left with its
// refresh still waiting is freed by a table rebuild (a theme change) without waiting
// for it: the render thread never waits on the module.
TEST_F(TaskSelectorsTest, ARefreshTheModuleHoldsEndsAtItsDeadlineOneAtATimeAndHoldsNoRebuild) {
  testkit::SilentPeer printlist;
  modules::testing::FakeModules resolver;  // the farm's other modules are gone with it
  resolver.AddDead("printlist", printlist.Port());
  SetListDeadlineForTesting(600ms);
  lists_->RefreshPeriod = 0ms;
  sm_->RequestScreen(si::kTaskSelectorPrintlists, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskSelectorPrintlists; }));
  // Two seconds of frames, each asking for a refresh: a refresh starts only when the one
  // before it has ended, at its deadline.
  for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    Frame();
    std::this_thread::sleep_for(2ms);
  }
  const std::size_t asked = printlist.Accepted();
  EXPECT_GE(asked, 2u) << "the first refresh never ended";
  EXPECT_LE(asked, 5u) << "refreshes piled up on the module";
  EXPECT_TRUE(printlist.WaitClosedByPeer(asked - 1, 1s)) << "a refresh ended without closing its request";
  ASSERT_TRUE(FramesUntil([&] { return lists_->Refreshing(); }));

  // Left while its refresh waits, then the table is rebuilt for another theme.
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  sm_->RequestThemeChange(theme::gThemeStockWithHueShift(90), ScreenChangeRequest{si::kStandby, si::kStandby, {}});
  common::Signal rebuilt;
  std::thread render([&] {
    sm_->frame(0.016, {800, 480});
    rebuilt.Fire();
  });
  const bool in_time = rebuilt.WaitFor(1s);
  printlist.Release();  // lets a frame that waits for the refresh go, so the test ends
  render.join();
  EXPECT_TRUE(in_time) << "the rebuild waited for the screen's refresh";
  SetListDeadlineForTesting(kListDeadline);
}

constexpr char kUsbScript[] = R"({"modules": {
  "usb-mounter": {"routes": [{"method": "GET", "path": "/mounts", "body": {"mounts": [
    {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "usb0", "mountpoint": "/media/usb0"}]}}]},
  "fs-rw": {"routes": [
    {"method": "POST", "path": "/list", "when": {"path": "/media/usb0"}, "body": {"content": [
      {"name": "old.gcode", "path": "/media/usb0/old.gcode", "is_file": true, "timestamp": 1},
      {"name": "MODEL.GCODE", "path": "/media/usb0/MODEL.GCODE", "is_file": true, "timestamp": 5},
      {"name": "notes.txt", "path": "/media/usb0/notes.txt", "is_file": true, "timestamp": 6},
      {"name": "new.mrdq", "path": "/media/usb0/new.mrdq", "is_file": true, "timestamp": 9},
      {"name": "jobs.gcode", "path": "/media/usb0/jobs.gcode", "is_dir": true, "timestamp": 2}]}},
    {"method": "POST", "path": "/list", "when": {"path": "/media/usb0/jobs.gcode"}, "body": {"content": [
      {"name": "a.gcode", "path": "/media/usb0/jobs.gcode/a.gcode", "is_file": true, "timestamp": 1}]}}]},
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}},
                              {"method": "PUT", "path": "/retry_file", "status": 409,
                               "body": {"initial_code": 409, "message": "another file"}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class UsbSelectorTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kUsbScript, [this](ScreenManager& m, ScreenTable& table) {
      usb_ = std::make_shared<TaskSelectorUSB>(m);
      table[si::kTaskSelectorUSB] = usb_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    usb_.reset();
    SetListDeadlineForTesting(kListDeadline);
    SetPickDeadlineForTesting(kPickDeadline);
    SetFileRetryLimitForTesting(kFileRetryLimit);
    SetResumeWatchForTesting(kResumeWatch);
    SetRecoveryListShown(false);  // the stopped manager left its screen without an exit
  }
  std::vector<std::string> Labels() { return screentest::RowTexts(usb_->List()); }
  // The mounter's reads so far, once no refresh runs.
  std::size_t SettledMountReads() {
    EXPECT_TRUE(FramesUntil([&] { return !usb_->Refreshing(); }));
    return farm_->Requests("usb-mounter", "GET", "/mounts").size();
  }
  // Frames until `done` holds, gathering the texts of every card shown meanwhile.
  bool FramesUntilNoting(const std::function<bool()>& done, std::set<std::string>& noticed) {
    return FramesUntil([&] {
      if (sm_->notify.IsActive()) {
        for (auto& t : screentest::TextsOf(sm_->notify.CurrentCard())) noticed.insert(std::move(t));
      }
      return done();
    });
  }
  // Opens the list to recover the lost file and picks it, until the player's retry
  // request arrives.
  void PickTheLostFile() {
    sm_->RequestScreen(si::kTaskSelectorUSB, screen_requests::RecoverFileRequest{});
    ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; }));
    const std::size_t sent = Retries().size();
    ASSERT_NO_FATAL_FAILURE(TapRow(2));
    ASSERT_TRUE(FramesUntil([&] { return Retries().size() > sent; }));
  }
  // Taps row `row` of the list ("jobs.gcode", "new.mrdq", "old.gcode").
  void TapRow(std::size_t row) {
    auto b = std::dynamic_pointer_cast<g::Button>(usb_->List()->Elements[row * 2]);
    ASSERT_TRUE(b);
    b->OnClickEvent(*b);
  }
  std::vector<sim::module_farm::LoggedRequest> Retries() {
    return farm_->Requests("gcode-player", "PUT", "/retry_file");
  }
  // What the player answers about its print from now on (its status, as JSON).
  void PlayerStatus(const char* status) {
    farm_->SetReply("gcode-player", "POST", "/", Reply{200, common::Json::parse(status), {}, {}});
  }
  // Frames until the check's card is on screen, then hides it as the user would.
  void HideTheCheck() {
    const auto card = CardWith("Файл проверяется");
    ASSERT_TRUE(card) << "the check was never shown";
    PressOn(card, "Скрыть");
    ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
  }
  std::shared_ptr<TaskSelectorUSB> usb_;
};

// One drive opens at its root: directories first, then the jobs newest first, only
// ".gcode" and ".mrdq" by exact case; a directory named like a job opens as a directory.
TEST_F(UsbSelectorTest, BrowsesTheOnlyDriveAndOpensTheTaskPreview) {
  sm_->RequestScreen(si::kTaskSelectorUSB, {});
  ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; })) << testing::PrintToString(Labels());
  EXPECT_EQ(Labels(), (std::vector<std::string>{"jobs.gcode", "new.mrdq", "old.gcode"}));
  EXPECT_EQ(usb_->RootDir(), "/media/usb0");

  auto tap = [&](std::size_t row) {
    auto b = std::dynamic_pointer_cast<g::Button>(usb_->List()->Elements[row * 2]);
    ASSERT_TRUE(b);
    b->OnClickEvent(*b);
  };
  tap(0);
  ASSERT_TRUE(FramesUntil([&] { return Labels() == std::vector<std::string>{"a.gcode"}; }))
      << testing::PrintToString(Labels());
  EXPECT_EQ(usb_->Dir(), "jobs.gcode");
  tap(0);
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview);
  const auto* req = std::any_cast<screen_requests::TaskPreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->File.Path, "/media/usb0/jobs.gcode/a.gcode");
  EXPECT_EQ(req->PrintlistID, "");
}

TEST_F(UsbSelectorTest, NoDrive) {
  farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, common::Json{{"mounts", common::Json::array()}}, {}, {}});
  sm_->RequestScreen(si::kTaskSelectorUSB, {});
  ASSERT_TRUE(FramesUntil([&] { return Labels() == std::vector<std::string>{"USB накопитель не найден"}; }));
}

// Picking the lost file again: the player's retry gets the path; its 409 (another file)
// leaves the user on the list with the matching message.
TEST_F(UsbSelectorTest, TheRecoveryOfALostFile) {
  ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
  EXPECT_EQ(common::Json::parse(farm_->Requests("gcode-player", "PUT", "/retry_file")[0].body),
            (common::Json{{"path", "/media/usb0/old.gcode"}}));
  Frame();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorUSB);

  const modules::gcode_player::GCodePlayerApiClient player{farm_->PortOf("gcode-player")};
  auto refused = player.RetryFile("/media/usb0/old.gcode");
  ASSERT_FALSE(refused);
  EXPECT_EQ(FileRetryErrorText(refused.error()), "Выбранный файл не совпадает с файлом печати.");
  EXPECT_EQ(FileRetryErrorText(common::Error("x")), "Не удалось открыть файл. Проверьте накопитель и попробуйте снова.");
}

// The manager outlives the tasks that hold it: freed while the player's answer to the
// retry is still on its way, it waits for the task, which then finds it still there.
TEST_F(UsbSelectorTest, AManagerFreedWhileTheRetryIsAnsweredWaitsForTheTask) {
  farm_->SetReply("gcode-player", "PUT", "/retry_file",
                  Reply{409, common::Json{{"initial_code", 409}, {"message", "another file"}}, {}, 300ms});
  ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
  sm_.reset();
  EXPECT_EQ(widgets::tasks::Running(), 0);
}

constexpr char kGoesOn[] = R"({"is_playing": true, "reading_id": "r1"})";
constexpr char kNoFilament[] =
    R"({"is_playing": true, "reading_id": "r1", "is_paused": true, "text_explanation": "Нет пластика в сопле 1"})";
constexpr char kNoPrint[] = R"({"reading_id": ""})";

// The player answers the retry of a picked file only once it has read the whole file, here
// later than the list's other picks may wait. Meanwhile the check is shown, and nothing is
// told as a failure. An accepted file is told by what the print then does (its status),
// on the print screen: it goes on, or its resume stopped at the filament check. A refusal
// that comes as slowly is told as a quick one is, and the user stays on the list to pick
// another file; a print that waits for no file any more (cancelled meanwhile) is told so,
// and the list, with nothing left to offer, gives way to the home screen.
TEST_F(UsbSelectorTest, APickThePlayerChecksSlowlyIsToldAsACheckAndOnlyARefusalAsOne) {
  SetPickDeadlineForTesting(500ms);
  SetResumeWatchForTesting(1500ms);
  struct Case {
    const char* name;
    int code;
    const char* status;  // the player's status after its answer
    std::string told;    // the notice that takes the check's card down
    ScreenIndex screen;
  };
  const Case cases[] = {
      {"goes on", 200, kGoesOn, "Файл проверен: печать продолжается с места остановки.", si::kPrint},
      {"resume refused", 200, kNoFilament,
       "Файл проверен, но печать пока на паузе («Нет пластика в сопле 1»). Следите за ней на экране печати.",
       si::kPrint},
      {"404", 404, kGoesOn, "Не удалось открыть файл. Проверьте накопитель и попробуйте снова.", si::kTaskSelectorUSB},
      {"400", 400, kNoPrint, "Проверка закончена: печать уже не ожидает выбора файла.", si::kStandby},
      {"409", 409, kGoesOn, "Выбранный файл не совпадает с файлом печати.", si::kTaskSelectorUSB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<common::Json> body;
    if (c.code != 200) body = common::Json{{"initial_code", c.code}, {"message", "refused"}};
    farm_->SetReply("gcode-player", "PUT", "/retry_file", Reply{c.code, body, {}, 2000ms});
    PlayerStatus(c.status);
    farm_->ClearRequests();
    ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
    std::set<std::string> noticed;
    ASSERT_TRUE(FramesUntilNoting(
        [&] { return noticed.contains("Файл проверяется") || noticed.contains("Не удалось продолжить печать"); },
        noticed));
    EXPECT_TRUE(noticed.contains("Файл проверяется")) << "nothing said while the file was checked";
    EXPECT_FALSE(noticed.contains("Не удалось продолжить печать")) << "told as a failure before the player answered";
    EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorUSB);
    ASSERT_TRUE(FramesUntilNoting([&] { return noticed.contains(c.told); }, noticed));
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == c.screen; }));
    EXPECT_EQ(noticed.contains("Не удалось продолжить печать"), c.code == 404 || c.code == 409);
    EXPECT_FALSE(c.status == kNoFilament && noticed.contains("Печать продолжается")) << "told before it was so";
    // The card of the outcome is answered, as the user would.
    PressOn(sm_->notify.CurrentCard(), "Понятно");
    ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
    EXPECT_EQ(Retries().size(), 1u);
  }
}

constexpr char kHeating[] = R"({"is_playing": true, "reading_id": "r1", "is_paused": true, "is_busy": true,
                                "text_explanation": "ожидание нагрева"})";

// A file the player takes at once opens the print screen at once, whatever its print
// then does: the watch of the print only words the last notice. A further pick meanwhile
// is told that the file was taken and is not sent; a resume that still heats is told as
// getting ready; a print that ends during the watch leaves nothing on the list.
TEST_F(UsbSelectorTest, AnAcceptedFileOpensThePrintAtOnceAndItsWatchOnlyWordsTheNotice) {
  SetResumeWatchForTesting(1500ms);
  farm_->SetReply("gcode-player", "PUT", "/retry_file", Reply{200, std::nullopt, {}, {}});
  const std::string taken = "Файл совпадает с файлом печати. Принтер готовится продолжить печать с места остановки.";
  struct Case {
    const char* name;
    const char* status;
    std::string told;  // the last notice
    bool pickAgain;    // the list is opened again and a file picked during the watch
  };
  const Case cases[] = {
      {"still paused", kNoFilament,
       "Файл проверен, но печать пока на паузе («Нет пластика в сопле 1»). Следите за ней на экране печати.", true},
      {"still heating", kHeating, taken, false},
      {"ended", kNoPrint, "Проверка закончена: печать уже не ожидает выбора файла.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayerStatus(c.status);
    farm_->ClearRequests();
    std::set<std::string> noticed;
    ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
    if (c.status != kNoPrint) {
      ASSERT_TRUE(FramesUntilNoting([&] { return sm_->CurrentScreenId() == si::kPrint; }, noticed));
      EXPECT_FALSE(noticed.contains(c.told)) << "the print screen waited for the watch";
    }
    if (c.pickAgain) {
      sm_->RequestScreen(si::kTaskSelectorUSB, screen_requests::RecoverFileRequest{});
      ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; }));
      ASSERT_NO_FATAL_FAILURE(TapRow(1));
      ASSERT_TRUE(CardWith(taken)) << "a further pick is told the file was taken";
      EXPECT_EQ(Retries().size(), 1u) << "a further pick was sent";
    }
    ASSERT_TRUE(FramesUntilNoting([&] { return noticed.contains(c.told); }, noticed));
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() != si::kTaskSelectorUSB; })) << "left on the list";
    // Every card is answered, as the user would.
    ASSERT_TRUE(FramesUntil([&] {
      for (const char* button : {"Понятно", "Скрыть"}) {
        if (auto b = screentest::ButtonWithText(sm_->notify.CurrentCard(), button)) b->OnClickEvent(*b);
      }
      return sm_->notify.Idle();
    }));
  }
}

// The user hides the check of a picked file and leaves the list meanwhile: the lost file
// asked for again on the way out is sent once the pick is refused, with the player's
// notice on a refusal, so the way back to the file comes back; the refusal of the pick is
// told, and no list takes the print screen the user went to.
TEST_F(UsbSelectorTest, APickRefusedAfterTheListWasLeftBringsThePlayersNoticeBack) {
  farm_->SetReply("gcode-player", "PUT", "/retry_file",
                  Reply{409, common::Json{{"initial_code", 409}, {"message", "another file"}}, {}, 2500ms});
  PlayerStatus(kGoesOn);
  ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
  ASSERT_NO_FATAL_FAILURE(HideTheCheck());
  usb_->Back()->OnClickEvent(*usb_->Back());
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  EXPECT_EQ(Retries().size(), 1u) << "the way out was sent while the pick was checked";
  ASSERT_TRUE(CardWith("Выбранный файл не совпадает с файлом печати."));
  ASSERT_TRUE(FramesUntil([&] { return Retries().size() == 2; })) << "the way out was dropped";
  EXPECT_EQ(common::Json::parse(Retries()[1].body), (common::Json{{"notify", true}}));
  FramesFor(3000ms);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kPrint);
  EXPECT_EQ(Retries().size(), 2u);
}

// A second file picked while the first is checked is not sent: the card comes back and
// names the file checked and the one that was not, so the first one's refusal reads as
// its own.
TEST_F(UsbSelectorTest, ASecondPickWhileAFileIsCheckedIsToldAndNotSent) {
  farm_->SetReply("gcode-player", "PUT", "/retry_file",
                  Reply{409, common::Json{{"initial_code", 409}, {"message", "another file"}}, {}, 2500ms});
  ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
  ASSERT_NO_FATAL_FAILURE(HideTheCheck());
  ASSERT_NO_FATAL_FAILURE(TapRow(1));
  // The card comes back, naming both files.
  EXPECT_TRUE(FramesUntil([&] {
    const auto texts = screentest::TextsOf(sm_->notify.CurrentCard());
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.find("«old.gcode»") != std::string::npos && t.find("«new.mrdq» не проверялся") != std::string::npos;
    });
  })) << testing::PrintToString(screentest::TextsOf(sm_->notify.CurrentCard()));
  ASSERT_TRUE(CardWith("Выбранный файл не совпадает с файлом печати."));
  EXPECT_EQ(Retries().size(), 1u);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorUSB);
}

// An outcome that comes while the user is on another screen (a procedure a notice
// started, say) leaves the screen alone and is told by a notice; on the list, with the
// card hidden, it still opens the print screen.
TEST_F(UsbSelectorTest, AnAcceptWhileTheUserIsElsewhereIsToldAndTakesNoScreen) {
  SetResumeWatchForTesting(1500ms);
  farm_->SetReply("gcode-player", "PUT", "/retry_file", Reply{200, std::nullopt, {}, 2500ms});
  PlayerStatus(kGoesOn);
  for (const ScreenIndex elsewhere : {si::kServicePlayerMain, si::kTaskSelectorUSB}) {
    SCOPED_TRACE(elsewhere);
    farm_->ClearRequests();
    ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
    ASSERT_NO_FATAL_FAILURE(HideTheCheck());
    if (elsewhere != si::kTaskSelectorUSB) sm_->RequestScreen(elsewhere, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == elsewhere; }));
    if (elsewhere != si::kTaskSelectorUSB) {
      ASSERT_TRUE(CardWith("Печать продолжается")) << "the outcome was not told";
      FramesFor(500ms);
      EXPECT_EQ(sm_->CurrentScreenId(), elsewhere) << "the outcome took the screen";
      PressOn(sm_->notify.CurrentCard(), "Понятно");
      ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
    } else {
      EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
    }
  }
}

// A player that has not answered by the retry's limit may still be reading the file: it
// is told as no answer yet, never as a file to check on the drive, and the user is taken
// to the print screen, which shows the print go on if it does.
TEST_F(UsbSelectorTest, APickUnansweredAtTheRetryLimitIsToldAsNoAnswerYet) {
  SetPickDeadlineForTesting(500ms);  // what the other picks wait, which the retry once did
  SetFileRetryLimitForTesting(2s);
  farm_->SetReply("gcode-player", "PUT", "/retry_file", Reply{200, std::nullopt, {}, 4000ms});
  ASSERT_NO_FATAL_FAILURE(PickTheLostFile());
  std::set<std::string> noticed;
  ASSERT_TRUE(FramesUntilNoting([&] { return noticed.contains("Ответа о файле пока нет"); }, noticed));
  EXPECT_TRUE(noticed.contains("Файл проверяется"));
  EXPECT_FALSE(noticed.contains("Не удалось продолжить печать"));
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
}

// Leaving the list in recovery mode retries the same file, asks the player to raise its
// notice again on a refusal, and opens the print screen at once; a slow check is shown
// there until the player accepts.
TEST_F(UsbSelectorTest, LeavingTheRecoveryRetriesTheSameFileAndShowsItsCheck) {
  SetPickDeadlineForTesting(500ms);
  farm_->SetReply("gcode-player", "PUT", "/retry_file", Reply{200, std::nullopt, {}, 2000ms});
  PlayerStatus(kGoesOn);
  sm_->RequestScreen(si::kTaskSelectorUSB, screen_requests::RecoverFileRequest{});
  ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; }));
  usb_->Back()->OnClickEvent(*usb_->Back());
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  ASSERT_TRUE(FramesUntil([&] { return !farm_->Requests("gcode-player", "PUT", "/retry_file").empty(); }));
  EXPECT_EQ(common::Json::parse(farm_->Requests("gcode-player", "PUT", "/retry_file")[0].body),
            (common::Json{{"notify", true}}));
  std::set<std::string> noticed;
  ASSERT_TRUE(FramesUntilNoting([&] { return noticed.contains("Печать продолжается"); }, noticed));
  EXPECT_TRUE(noticed.contains("Файл проверяется"));
  EXPECT_FALSE(noticed.contains("Не удалось продолжить печать"));
}

// Several drives: a chooser row for each, named by disk and partition; a pick opens that
// drive at its root, and once it is gone the list falls back to what is left.
TEST_F(UsbSelectorTest, SeveralDrivesAreChosenFromAndAGoneDriveIsLeft) {
  farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, common::Json::parse(R"({"mounts": [
      {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "", "mountpoint": "/media/usb0"},
      {"device": "/dev/sdb1", "disk": "sdb", "partition": "1", "label": "FILES", "mountpoint": "/media/usb1"}]})"), {}, {}});
  farm_->SetReply("fs-rw", "POST", "/list", Reply{200, common::Json::parse(R"({"content": [
      {"name": "part.gcode", "path": "/media/usb1/part.gcode", "is_file": true, "timestamp": 3}]})"), {}, {}},
                  common::Json{{"path", "/media/usb1"}});
  sm_->RequestScreen(si::kTaskSelectorUSB, {});
  const std::vector<std::string> chooser = {"Диск 1, Раздел 1", "Диск 2, Раздел FILES"};
  ASSERT_TRUE(FramesUntil([&] { return Labels() == chooser; })) << testing::PrintToString(Labels());
  EXPECT_EQ(usb_->RootDir(), "");
  EXPECT_TRUE(farm_->Requests("fs-rw", "POST", "/list").empty()) << "no drive is listed before one is chosen";

  auto second = std::dynamic_pointer_cast<g::Button>(usb_->List()->Elements[2]);
  ASSERT_TRUE(second);
  second->OnClickEvent(*second);
  ASSERT_TRUE(FramesUntil([&] { return Labels() == std::vector<std::string>{"part.gcode"}; }))
      << testing::PrintToString(Labels());
  EXPECT_EQ(usb_->RootDir(), "/media/usb1");

  // The chosen drive is pulled: the next visit lists the one left, straight away.
  farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, common::Json::parse(R"({"mounts": [
      {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "", "mountpoint": "/media/usb0"}]})"), {}, {}});
  sm_->RequestScreen(si::kStandby, {});
  sm_->RequestScreen(si::kTaskSelectorUSB, {});
  ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; })) << testing::PrintToString(Labels());
  EXPECT_EQ(Labels(), (std::vector<std::string>{"jobs.gcode", "new.mrdq", "old.gcode"}));
  EXPECT_EQ(usb_->RootDir(), "/media/usb0");
}

// The home key of the file list, and its up key at the drive's root (the key it becomes
// once the list is shown), ask for the home screen on a task: the home decision waits up
// to 2 s for the server, which the render thread must not.
TEST_F(UsbSelectorTest, TheHomeAndTheUpKeyAtTheRootAskTheHomeDecisionOnATask) {
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "the up key at the root" : "the home key of the entry");
    sm_->RequestScreen(si::kTaskSelectorUSB, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskSelectorUSB; }));
    if (listed) {
      ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; }));
    }
    const auto key = usb_->Back();
    ASSERT_TRUE(key);
    {
      const requests::RecordedBlockingCalls recorded;
      {
        const requests::NoBlockingCallsHere render_thread;
        key->OnClickEvent(*key);
      }
      EXPECT_EQ(recorded.Calls(), std::vector<std::string>{});
    }
    // No procedure, no job: the standby screen.
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  }
}

// The USB list looks at the drives every 3 s of the toolkit's clock while it is shown.
TEST_F(UsbSelectorTest, TheDrivesAreLookedAtEveryThreeSeconds) {
  sm_->RequestScreen(si::kTaskSelectorUSB, {});
  ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; }));
  const std::size_t first = SettledMountReads();
  clock_.Advance(kUsbRefreshPeriod - 100ms);
  Frame();
  EXPECT_EQ(SettledMountReads(), first) << "refreshed before its period";
  clock_.Advance(100ms);
  Frame();
  EXPECT_EQ(SettledMountReads(), first + 1) << "no refresh at its period";
}

// A module that misses the refresh's deadline says nothing of the drives: the list, the
// drive and the directory stay as they are, and the next refresh that hears from it goes
// on from there. A drive the mounter no longer reports is still left (above).
TEST_F(UsbSelectorTest, ASlowAnswerKeepsTheListTheDriveAndTheDirectory) {
  const auto one = common::Json::parse(R"({"mounts": [
      {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "usb0", "mountpoint": "/media/usb0"}]})");
  const auto two = common::Json::parse(R"({"mounts": [
      {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "", "mountpoint": "/media/usb0"},
      {"device": "/dev/sdb1", "disk": "sdb", "partition": "1", "label": "FILES", "mountpoint": "/media/usb1"}]})");
  const auto part = common::Json::parse(R"({"content": [
      {"name": "part.gcode", "path": "/media/usb1/part.gcode", "is_file": true, "timestamp": 3}]})");
  const auto jobs = common::Json::parse(R"({"content": [
      {"name": "a.gcode", "path": "/media/usb0/jobs.gcode/a.gcode", "is_file": true, "timestamp": 1}]})");
  struct Case {
    const char* name;
    bool two_drives;  // else one drive, in its directory "jobs.gcode"
    bool slow_mounter;  // else the directory's listing is slow
  };
  const Case cases[] = {
      {"two drives, the second open, a slow mounter", true, true},
      {"one drive, in a directory, a slow mounter", false, true},
      {"one drive, in a directory, a slow listing", false, false},
  };
  SetListDeadlineForTesting(300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mounts = c.two_drives ? two : one;
    const std::string path = c.two_drives ? "/media/usb1" : "/media/usb0/jobs.gcode";
    const auto listing = c.two_drives ? part : jobs;
    farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, std::optional<common::Json>(mounts), {}, {}});
    farm_->SetReply("fs-rw", "POST", "/list", Reply{200, std::optional<common::Json>(listing), {}, {}}, common::Json{{"path", path}});
    // Entered forward, with the drive and the directory chosen again.
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
    sm_->RequestScreen(si::kTaskSelectorUSB, {});
    const std::vector<std::string> entry = c.two_drives
                                               ? std::vector<std::string>{"Диск 1, Раздел 1", "Диск 2, Раздел FILES"}
                                               : std::vector<std::string>{"jobs.gcode", "new.mrdq", "old.gcode"};
    ASSERT_TRUE(FramesUntil([&] { return Labels() == entry; })) << testing::PrintToString(Labels());
    auto first = std::dynamic_pointer_cast<g::Button>(usb_->List()->Elements[c.two_drives ? 2 : 0]);
    ASSERT_TRUE(first);
    first->OnClickEvent(*first);  // the second drive, or the directory
    const std::vector<std::string> shown = {c.two_drives ? "part.gcode" : "a.gcode"};
    ASSERT_TRUE(FramesUntil([&] { return Labels() == shown; })) << testing::PrintToString(Labels());
    const std::string root = usb_->RootDir(), dir = usb_->Dir();

    const auto slow = [&](std::chrono::milliseconds delay) {
      if (c.slow_mounter) {
        farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, std::optional<common::Json>(mounts), {}, delay});
      } else {
        farm_->SetReply("fs-rw", "POST", "/list", Reply{200, std::optional<common::Json>(listing), {}, delay}, common::Json{{"path", path}});
      }
    };
    // One refresh that misses its deadline, then one that hears in time.
    for (const auto delay : {1000ms, 0ms}) {
      slow(delay);
      const std::size_t reads = SettledMountReads();
      clock_.Advance(kUsbRefreshPeriod);
      Frame();
      ASSERT_GT(SettledMountReads(), reads) << "no refresh";
      for (int i = 0; i < 5; ++i) Frame();
      EXPECT_EQ(Labels(), shown) << delay.count();
      EXPECT_EQ(usb_->RootDir(), root) << delay.count();
      EXPECT_EQ(usb_->Dir(), dir) << delay.count();
    }
  }
  SetListDeadlineForTesting(kListDeadline);
}

// A folder whose listing misses the deadline does not open: the list, and the directory
// the screen goes on from, stay those of the rows shown, so the next tap on a row (made
// at once or after the miss) opens what it names. Going up is kept the same way.
TEST_F(UsbSelectorTest, AFolderThatDoesNotOpenLeavesTheDirectoryTheRowsShow) {
  const std::vector<std::string> root = {"jobs.gcode", "new.mrdq", "old.gcode"};
  const std::vector<std::string> jobs = {"a.gcode"};
  const auto listing = [&](const std::string& path) {
    for (const auto& r : farm_->Requests("fs-rw", "POST", "/list")) {
      if (common::Json::parse(r.body) == common::Json{{"path", path}}) return true;
    }
    return false;
  };
  // Makes the listing of `path` answer after `delay`, with what the script gives.
  const auto answer = [&](const std::string& path, std::chrono::milliseconds delay) {
    const auto body = path == "/media/usb0" ? common::Json::parse(R"({"content": [
        {"name": "old.gcode", "path": "/media/usb0/old.gcode", "is_file": true, "timestamp": 1},
        {"name": "new.mrdq", "path": "/media/usb0/new.mrdq", "is_file": true, "timestamp": 9},
        {"name": "jobs.gcode", "path": "/media/usb0/jobs.gcode", "is_dir": true, "timestamp": 2}]})")
                                            : common::Json::parse(R"({"content": [
        {"name": "a.gcode", "path": "/media/usb0/jobs.gcode/a.gcode", "is_file": true, "timestamp": 1}]})");
    farm_->SetReply("fs-rw", "POST", "/list", Reply{200, std::optional<common::Json>(body), {}, delay},
                    common::Json{{"path", path}});
  };
  const auto tapRow = [&](std::size_t row) {
    auto b = std::dynamic_pointer_cast<g::Button>(usb_->List()->Elements[row * 2]);
    ASSERT_TRUE(b);
    b->OnClickEvent(*b);
  };
  const auto tapBack = [&] { usb_->Back()->OnClickEvent(*usb_->Back()); };
  SetListDeadlineForTesting(300ms);

  struct Case {
    const char* name;
    bool up;         // else into the folder "jobs.gcode" from the root
    bool meanwhile;  // the second tap comes while the slow listing still waits
  };
  const Case cases[] = {
      {"into a folder, tapped again after the miss", false, false},
      {"into a folder, tapped again while it waits", false, true},
      {"up to the root, tapped again after the miss", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer("/media/usb0", 0ms);
    answer("/media/usb0/jobs.gcode", 0ms);
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
    sm_->RequestScreen(si::kTaskSelectorUSB, {});
    ASSERT_TRUE(FramesUntil([&] { return Labels() == root; })) << testing::PrintToString(Labels());
    if (c.up) {
      tapRow(0);
      ASSERT_TRUE(FramesUntil([&] { return Labels() == jobs; })) << testing::PrintToString(Labels());
    }
    const auto shown = Labels();
    const std::string dir = usb_->Dir();
    const std::string slow = c.up ? "/media/usb0" : "/media/usb0/jobs.gcode";
    farm_->ClearRequests();
    answer(slow, 1000ms);
    c.up ? tapBack() : tapRow(0);
    ASSERT_TRUE(FramesUntil([&] { return listing(slow); }));
    if (!c.meanwhile) {
      ASSERT_TRUE(FramesUntil([&] { return !usb_->Refreshing(); }));
      for (int i = 0; i < 5; ++i) Frame();
      EXPECT_EQ(Labels(), shown);
      EXPECT_EQ(usb_->Dir(), dir) << "the directory is not the one the rows show";
    }
    answer(slow, 0ms);
    c.up ? tapBack() : tapRow(0);
    const auto want = c.up ? root : jobs;
    EXPECT_TRUE(FramesUntil([&] { return Labels() == want; })) << testing::PrintToString(Labels());
    EXPECT_EQ(usb_->RootDir(), "/media/usb0");
    EXPECT_EQ(usb_->Dir(), c.up ? "." : "jobs.gcode");
  }
}

// The visit's first list, when its module misses the deadline, is told as a failure is:
// a mounter that does not answer shows that no drive is found, and a directory that cannot
// be listed gives the drive's root at the next refresh. Later misses keep what is shown
// (above).
TEST_F(UsbSelectorTest, AFirstListThatMissesItsDeadlineIsToldAsAFailure) {
  const auto one = common::Json::parse(R"({"mounts": [
      {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "usb0", "mountpoint": "/media/usb0"}]})");
  const auto jobs = common::Json::parse(R"({"content": [
      {"name": "a.gcode", "path": "/media/usb0/jobs.gcode/a.gcode", "is_file": true, "timestamp": 1}]})");
  const std::vector<std::string> root = {"jobs.gcode", "new.mrdq", "old.gcode"};
  const std::vector<std::string> none = {"USB накопитель не найден"};
  SetListDeadlineForTesting(300ms);
  for (const bool slow_mounter : {true, false}) {
    SCOPED_TRACE(slow_mounter ? "a slow mounter" : "a slow listing");
    farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, std::optional<common::Json>(one), {}, {}});
    farm_->SetReply("fs-rw", "POST", "/list", Reply{200, std::optional<common::Json>(jobs), {}, {}},
                    common::Json{{"path", "/media/usb0/jobs.gcode"}});
    // In "jobs.gcode", off to the task preview and back: the list of the visit back is its first.
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
    sm_->RequestScreen(si::kTaskSelectorUSB, {});
    ASSERT_TRUE(FramesUntil([&] { return Labels() == root; })) << testing::PrintToString(Labels());
    auto folder = std::dynamic_pointer_cast<g::Button>(usb_->List()->Elements[0]);
    ASSERT_TRUE(folder);
    folder->OnClickEvent(*folder);
    ASSERT_TRUE(FramesUntil([&] { return Labels() == std::vector<std::string>{"a.gcode"}; }));
    sm_->RequestScreen(si::kTaskPreview, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskPreview; }));
    ASSERT_EQ(usb_->Dir(), "jobs.gcode");

    if (slow_mounter) {
      farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, std::optional<common::Json>(one), {}, 1000ms});
    } else {
      farm_->SetReply("fs-rw", "POST", "/list", Reply{200, std::optional<common::Json>(jobs), {}, 1000ms},
                      common::Json{{"path", "/media/usb0/jobs.gcode"}});
    }
    sm_->RequestScreen(si::kTaskSelectorUSB, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskSelectorUSB; }));
    ASSERT_TRUE(FramesUntil([&] { return !usb_->Refreshing(); }));
    for (int i = 0; i < 5; ++i) Frame();
    if (slow_mounter) {
      EXPECT_EQ(Labels(), none);
      EXPECT_EQ(usb_->RootDir(), "");
      // Still slow: what is shown stays.
      clock_.Advance(kUsbRefreshPeriod);
      Frame();
      ASSERT_TRUE(FramesUntil([&] { return !usb_->Refreshing(); }));
      EXPECT_EQ(Labels(), none);
      farm_->SetReply("usb-mounter", "GET", "/mounts", Reply{200, std::optional<common::Json>(one), {}, {}});
    } else {
      EXPECT_EQ(usb_->Dir(), "") << "the directory that cannot be listed is kept";
    }
    // The refresh that hears in time lists the drive (the root, after a listing that failed).
    clock_.Advance(kUsbRefreshPeriod);
    Frame();
    const auto want = slow_mounter ? std::vector<std::string>{"a.gcode"} : root;
    EXPECT_TRUE(FramesUntil([&] { return Labels() == want; })) << testing::PrintToString(Labels());
  }
}

TEST(ProfileFileName, ExtensionOfTheLastElementInAnyCase) {
  for (const char* yes : {"pla.json", "profile.JSON", "a.b.Mrf", "dir.x/p.mrf"}) EXPECT_TRUE(isProfileFileName(yes)) << yes;
  for (const char* no : {"pla", "pla.json.bak", "dir.json/pla", ".jsonx", "pla.gcode"}) {
    EXPECT_FALSE(isProfileFileName(no)) << no;
  }
}

constexpr char kImportScript[] = R"({"modules": {
  "usb-mounter": {"routes": [{"method": "GET", "path": "/mounts", "body": {"mounts": [
    {"device": "/dev/sda1", "disk": "sda", "partition": "1", "label": "usb0", "mountpoint": "/media/usb0"}]}}]},
  "fs-rw": {"routes": [
    {"method": "POST", "path": "/list", "when": {"path": "/media/usb0"}, "body": {"content": [
      {"name": "job.gcode", "path": "/media/usb0/job.gcode", "is_file": true, "timestamp": 9},
      {"name": "pla.mrf", "path": "/media/usb0/pla.mrf", "is_file": true, "timestamp": 5},
      {"name": "old.JSON", "path": "/media/usb0/old.JSON", "is_file": true, "timestamp": 3},
      {"name": "bad.json", "path": "/media/usb0/bad.json", "is_file": true, "timestamp": 1},
      {"name": "profiles", "path": "/media/usb0/profiles", "is_dir": true, "timestamp": 2}]}}]},
  "material-profiles": {"routes": [
    {"method": "POST", "path": "/get_profile", "when": {"path": "/media/usb0/pla.mrf"},
     "body": {"path": "/media/usb0/pla.mrf", "profile": {"Name": "PLA"}}},
    {"method": "POST", "path": "/get_profile", "when": {"path": "/tmp/conv/ABS.json"},
     "body": {"path": "/tmp/conv/ABS.json", "profile": {"Name": "ABS"}}},
    {"method": "POST", "path": "/get_profile", "status": 400,
     "body": {"initial_code": 400, "message": "Failed to parse profile data: x"}},
    {"method": "PUT", "path": "/convert_from_old_profile", "when": {"src": "/media/usb0/old.JSON"},
     "body": {"paths": ["/tmp/conv/PLA.json", "/tmp/conv/ABS.json", "/tmp/conv/PETG.json"]}},
    {"method": "PUT", "path": "/convert_from_old_profile", "status": 400,
     "body": {"initial_code": 400, "message": "not a profile"}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class ProfileImportTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kImportScript, [this](ScreenManager& m, ScreenTable& table) {
      usb_ = std::make_shared<TaskSelectorUSB>(m, true);
      table[si::kProfileArchiveUSB] = usb_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    usb_.reset();
    SetListDeadlineForTesting(kListDeadline);
  }
  std::vector<std::string> Labels() { return screentest::RowTexts(usb_->List()); }
  // The mounter's reads so far, once no refresh runs.
  std::size_t SettledMountReads() {
    EXPECT_TRUE(FramesUntil([&] { return !usb_->Refreshing(); }));
    return farm_->Requests("usb-mounter", "GET", "/mounts").size();
  }
  void Tap(const std::string& label) {
    std::shared_ptr<g::Button> b;
    for (const auto& e : usb_->List()->Elements) {
      if (!b) b = screentest::ButtonWithText(e, label);
    }
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  std::shared_ptr<TaskSelectorUSB> usb_;
};

TEST_F(ProfileImportTest, ProfileFilesOpenInThePreviewAndLegacyOnesAreConverted) {
  sm_->RequestScreen(si::kMaterialProfilesImport, {});
  Frame();
  sm_->RequestScreen(si::kProfileArchiveUSB, {});
  const std::vector<std::string> files = {"profiles", "pla.mrf", "old.JSON", "bad.json"};
  ASSERT_TRUE(FramesUntil([&] { return Labels() == files; })) << testing::PrintToString(Labels());

  // A profile in the current format opens at once.
  Tap("pla.mrf");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
  const auto* req = std::any_cast<MaterialProfilePreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->Import);
  EXPECT_EQ(req->File.Path, "/media/usb0/pla.mrf");

  // Back from the preview the drive listing is where it was; a legacy file that holds three
  // profiles opens the archive view.
  sm_->RequestScreen(si::kProfileArchiveUSB, {});
  ASSERT_TRUE(FramesUntil([&] { return Labels() == files; }));
  Tap("old.JSON");
  ASSERT_TRUE(FramesUntil([&] { return Labels() == std::vector<std::string>{"PLA.json", "ABS.json", "PETG.json"}; }))
      << testing::PrintToString(Labels());
  const auto texts = screentest::TextsOf(sm_->FakeRoot());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Архив профилей"), texts.end());
  Tap("ABS.json");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilePreview; }));
  req = std::any_cast<MaterialProfilePreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->File.Path, "/tmp/conv/ABS.json");

  // The archive survives the preview; its back button returns to the drive listing.
  sm_->RequestScreen(si::kProfileArchiveUSB, {});
  ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 3; }));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"PLA.json", "ABS.json", "PETG.json"}));
  ASSERT_TRUE(usb_->Back());
  usb_->Back()->OnClickEvent(*usb_->Back());
  ASSERT_TRUE(FramesUntil([&] { return Labels() == files; })) << testing::PrintToString(Labels());

  // At the drive's root the back button leaves for the import menu.
  usb_->Back()->OnClickEvent(*usb_->Back());
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMaterialProfilesImport; }));
}

TEST_F(ProfileImportTest, AFileThatIsNoProfileIsTold) {
  sm_->RequestScreen(si::kProfileArchiveUSB, {});
  ASSERT_TRUE(FramesUntil([&] { return Labels().size() == 4; }));
  Tap("bad.json");
  ASSERT_TRUE(FramesUntil([&] {
    const auto texts = screentest::TextsOf(sm_->notify.CurrentCard());
    return std::find(texts.begin(), texts.end(), "Не удалось импортировать профиль") != texts.end();
  }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kProfileArchiveUSB);
}

}  // namespace
}  // namespace varnod::gui::screens
