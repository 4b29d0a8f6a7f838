/*
 * Drives the two list pages against a scripted printlist module, from the print lists through one
 * list to the request for the task preview. The fixture puts real pages into the screen table; the
 * preview is not among them, so the blank screen receives that request and keeps its id and data
 * for the test. Tests wait until a page holds the expected number of elements, separators
 * included, then compare the texts found in them.
 */
#include "gui/screens/task_selectors.h"

#include <gtest/gtest.h>

#include "gui/glimra/button.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

// A trailing slash does not count, so "/x/dir/" gives "dir". Slashes alone give "/", and an empty
// path gives ".", so a label is not blank even with nothing to go by.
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

// Walks depth first, a parent before its children, so the texts come out in the order of the rows.
// Null elements are skipped.
void CollectTexts(const g::ElementPtr& e, std::vector<std::string>& out) {
  if (!e) return;
  if (auto t = std::dynamic_pointer_cast<g::Text>(e)) out.push_back(t->Value);
  for (const auto& c : e->GetChildren()) CollectTexts(c, out);
}

// The first task has no name, so its label has to come from its path; the second has both, and its
// name must win.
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
    // Released after the base teardown, so both pages stay alive until it is done.
    lists_.reset();
    tasks_.reset();
  }
  // Frames until the list shows `n` elements.
  bool FramesUntilRows(listScreen& screen, std::size_t n) {
    // List() is checked first because a page has no list until it has been opened.
    return FramesUntil([&] { return screen.List() && screen.List()->Elements.size() == n; });
  }
  // Call it only once the page has a list, for instance after FramesUntilRows; the pointer is not
  // checked here.
  std::vector<std::string> Labels(listScreen& screen) {
    std::vector<std::string> out;
    for (const auto& e : screen.List()->Elements) CollectTexts(e, out);
    return out;
  }
  void Tap(listScreen& screen, std::size_t row) {
    // Rows sit at even indexes with a separator after each, so row 1 is element 2. The cast gives
    // null for anything but a button.
    auto b = std::dynamic_pointer_cast<g::Button>(screen.List()->Elements[row * 2]);
    ASSERT_TRUE(b);
    // Runs the click handler directly, so the test depends on no touch position; the frame after
    // it lets the manager act on the request.
    b->OnClickEvent(*b);
    sm_->frame(0.016, {800, 480});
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
  // The tapped row must hand over the id of its own list, not its name or position.
  EXPECT_EQ(tasks_->PrintlistID(), "pl-1");
  ASSERT_TRUE(FramesUntilRows(*tasks_, 4));
  EXPECT_EQ(Labels(*tasks_), (std::vector<std::string>{"bracket.gcode", "Корпус"}));
  const auto asked = farm_->Requests("printlist", "POST", "/get_printlist");
  // A refresh may have asked more than once, so the test wants at least one request and reads the
  // newest.
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(common::Json::parse(asked.back().body), (common::Json{{"id", "pl-1"}}));

  Tap(*tasks_, 1);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview);
  EXPECT_EQ(blank_->lastId, si::kTaskPreview);
  // The pointer form of any_cast gives null on another type instead of throwing, so a wrong
  // payload fails the assertion below.
  const auto* preview = std::any_cast<screen_requests::TaskPreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->File.Name, "Корпус");
  EXPECT_EQ(preview->File.Path, "/storage/jobs/case.mrdq");
  // The list's id travels with the file, so the preview knows the job was opened from a print
  // list.
  EXPECT_EQ(preview->PrintlistID, "pl-1");
}

TEST_F(TaskSelectorsTest, EmptyAndFailedLists) {
  farm_->SetReply("printlist", "GET", "/get_all_printlists", Reply{200, common::Json::array(), {}, {}});
  sm_->RequestScreen(si::kTaskSelectorPrintlists, {});
  // The empty text stands alone, without a separator, hence one element rather than an even
  // number.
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

}  // namespace
}  // namespace varnod::gui::screens
