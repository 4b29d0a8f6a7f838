/*
 * Drives the live parameters screen against a scripted playback module: periodic refresh, editing
 * by keypad, a refused change, and leaving for home. Refresh periods pass on the toolkit clock,
 * which the tests advance by hand, while the reads run on tasks and take real time. Tests
 * therefore move the clock to start a read and then run frames until its effect is visible.
 */
#include "gui/screens/print/print_parameters.h"

#include <gtest/gtest.h>

#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using common::Json;
using namespace std::chrono_literals;
using screentest::TextsOf;
using sim::module_farm::Reply;

// The starting state of each test: a playing job with two parameters, speed at 100 within 10 to
// 300 and flow at 95 within 50 to 150. The POST route accepts a change.
constexpr char kScript[] = R"({"modules": {
      "gcode-player": {"routes": [
        {"method": "POST", "path": "/", "body": {"is_playing": true, "reading_id": "r1"}},
        {"method": "GET", "path": "/playback_modifiers/print_parameters", "body": [
          {"id": "speed", "title": "Скорость", "unit": "%", "value": 100, "min": 10, "max": 300},
          {"id": "flow", "title": "Поток", "unit": "%", "value": 95, "min": 50, "max": 150}]},
        {"method": "POST", "path": "/playback_modifiers/print_parameters", "body": null}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

Reply Body(const char* text) { return Reply{200, Json::parse(text), {}, {}}; }

// SetUp opens the screen and waits for the first list, so test bodies can use its rows at once.
class PrintParametersTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      screen_ = std::make_shared<PrintParametersScreen>(m);
      table[si::kPrintParameters] = screen_;
    });
    sm_->RequestScreen(si::kPrintParameters, {});
    // The scroll is null until Create has run and has no rows until the first list arrives, hence
    // the two checks.
    ASSERT_TRUE(FramesUntil([&] { return screen_->Scroll() && !screen_->Scroll()->Elements.empty(); }));
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    screen_.reset();
  }
  // One refresh period on the toolkit clock, then frames until the refresh's list has
  // been taken.
  void Refresh() {
    // Counts lists taken, not rows changed: an unchanged list leaves the rows alone but still
    // raises this count, so the wait ends in both cases.
    const std::size_t before = screen_->TakenUpdates();
    clock_.Advance(2s);
    ASSERT_TRUE(FramesUntil([&] { return screen_->TakenUpdates() > before; }));
  }
  std::shared_ptr<PrintParametersScreen> screen_;
};

TEST_F(PrintParametersTest, RowsAndHintRebuiltOnlyWhenTheParametersOrThePauseChange) {
  EXPECT_EQ(TextsOf(screen_->Scroll()), (std::vector<std::string>{"Скорость", "100", "%", "Поток", "95", "%"}));
  ASSERT_TRUE(screen_->Hint());
  EXPECT_EQ(screen_->Hint()->Value, "Нажмите на параметр, чтобы изменить его");
  // Holding the old row keeps it alive, so a rebuilt row cannot reuse its address and pass for the
  // same one.
  const auto first_row = screen_->Scroll()->Elements[0];

  Refresh();
  EXPECT_EQ(screen_->Scroll()->Elements[0], first_row) << "the same list does not rebuild the rows";

  // Only the pause flag changes here, not the list. The flag is part of the compared update, so
  // the rows are rebuilt along with the hint.
  farm_->SetReply("gcode-player", "POST", "/", Body(R"({"is_playing": true, "is_paused": true, "reading_id": "r1"})"));
  Refresh();
  EXPECT_NE(screen_->Scroll()->Elements[0], first_row);
  EXPECT_EQ(screen_->Hint()->Value, "Изменения применятся после продолжения печати");
  EXPECT_EQ(TextsOf(screen_->Scroll()).size(), 6u);
}

TEST_F(PrintParametersTest, AValueFromTheKeypadIsLimitedSentAndReadBack) {
  auto row = std::dynamic_pointer_cast<g::Button>(screen_->Scroll()->Elements[0]);
  ASSERT_TRUE(row && row->OnClickEvent);
  row->OnClickEvent(*row);
  // The click only creates the editor and makes the request; frames have to run before it has
  // started.
  ASSERT_TRUE(FramesUntil([&] { return screen_->Editor() && screen_->Editor()->HasStarted(); }));
  auto* editor = screen_->Editor();
  // The keypad opens with the current 100, so it is emptied before typing. The typed 999 is above
  // the maximum of 300, and 300 is what must be sent.
  editor->clearValue();
  for (int digit : {9, 9, 9}) editor->pushNumber(digit);
  // Replaced before the input is finished, because the change's task reads the list again right
  // after the POST. The new list has one parameter, which sets it apart from the old two-row one.
  farm_->SetReply("gcode-player", "GET", "/playback_modifiers/print_parameters",
                  Body(R"([{"id": "speed", "title": "Скорость", "unit": "%", "value": 300, "min": 10, "max": 300}])"));
  editor->finalizeInput();
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "POST", "/playback_modifiers/print_parameters", 1, 10s));
  EXPECT_EQ(Json::parse(farm_->Requests("gcode-player", "POST", "/playback_modifiers/print_parameters")[0].body),
            (Json{{"id", "speed"}, {"value", 300}}));
  ASSERT_TRUE(FramesUntil([&] { return TextsOf(screen_->Scroll()) == std::vector<std::string>{"Скорость", "300", "%"}; }));
}

TEST_F(PrintParametersTest, AFailedChangeIsToldAndTheListReRead) {
  // A refusal with the playback's own message; the test looks for the notice's fixed heading and
  // not for that reason.
  farm_->SetReply("gcode-player", "POST", "/playback_modifiers/print_parameters",
                  Reply{409, Json{{"initial_code", 409}, {"message", "печать на паузе"}}, {}, {}});
  auto row = std::dynamic_pointer_cast<g::Button>(screen_->Scroll()->Elements[1]);
  row->OnClickEvent(*row);
  ASSERT_TRUE(FramesUntil([&] { return screen_->Editor() && screen_->Editor()->HasStarted(); }));
  // Taken just before the change is sent, so that one more read than this shows the list was read
  // again after the refusal.
  const std::size_t reads = farm_->Requests("gcode-player", "GET", "/playback_modifiers/print_parameters").size();
  // Nothing was typed, so the current 95 is sent; an unchanged value still makes a request.
  screen_->Editor()->finalizeInput();
  // The notice is queued from the task and becomes the current card only as frames run.
  ASSERT_TRUE(FramesUntil([&] {
    const auto texts = TextsOf(sm_->notify.CurrentCard());
    return std::find(texts.begin(), texts.end(), "Не удалось изменить параметр") != texts.end();
  }));
  EXPECT_TRUE(farm_->WaitForRequests("gcode-player", "GET", "/playback_modifiers/print_parameters", reads + 1, 10s));
}

TEST_F(PrintParametersTest, NoListOrNoJobLeavesForHome) {
  // The job still plays: home is the print screen.
  farm_->SetReply("gcode-player", "GET", "/playback_modifiers/print_parameters", Reply{500, Json{{"message", "нет"}}, {}, {}});
  // The tick starts a read whose list call fails. The status still names a job, so it is the
  // failed list that leads home.
  clock_.Advance(2s);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  // Without a reading id the read leaves before asking for the list, so the 500 reply still in
  // place plays no part.
  farm_->SetReply("gcode-player", "POST", "/", Body(R"({"is_playing": false})"));
  sm_->RequestScreen(si::kPrintParameters, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
}

// A playback that stops answering: each read ends at its limit and the screen leaves for
// the home decision, one read at a time, with no read piling up behind each period.
TEST_F(PrintParametersTest, AStalledPlaybackLeavesWithoutPilingUpReads) {
  // The 8 s delay is longer than the read's time limit, so the read has to end by its deadline and
  // not by this answer.
  const Reply stalled{200, Json::parse(R"([{"id": "speed", "title": "Скорость", "unit": "%", "value": 100}])"), {}, 8s};
  farm_->SetReply("gcode-player", "GET", "/playback_modifiers/print_parameters", stalled);
  // Drops the reads made during SetUp, so the count below covers only those started after the
  // stall.
  farm_->ClearRequests();
  const auto set = std::chrono::steady_clock::now();
  // Three periods pass while the first read hangs. It holds the fetching flag, so the other two
  // ticks must start nothing.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(2s);
    Frame();
  }
  // Real time for a wrongly started second read to reach the farm before the requests are counted.
  FramesFor(300ms);
  EXPECT_EQ(farm_->Requests("gcode-player", "GET", "/playback_modifiers/print_parameters").size(), 1u)
      << "a read started behind the stalled one";
  // The job still plays: home is the print screen.
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  // Measured on the real clock: under 7 s is sooner than the stalled reply at 8 s, so the screen
  // cannot have waited for it.
  EXPECT_LT(std::chrono::steady_clock::now() - set, 7s);
}

}  // namespace
}  // namespace varnod::gui::screens
