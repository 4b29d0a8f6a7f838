#include "gui/screens/print/print.h"

#include <gtest/gtest.h>

#include "gui/image_utils/image.h"
#include "gui/screens/screen_test_util.h"
#include "server/core/storage/storage.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using screentest::TextsOf;
using sim::module_farm::Reply;

TEST(FormatEstimatedPrintTime, CountsDownAndAddsBackWhatThePlaybackLost) {
  constexpr std::int64_t kMin = 60'000'000'000;
  struct Case {
    double print_time;
    std::int64_t penalty, baseline;
    std::chrono::nanoseconds elapsed;
    const char* text;
  } cases[] = {
      {3725, 0, 0, 0s, "1 ч. 2 м."},
      {59.9, 0, 0, 0s, "0 м. 59 с."},
      {10, 0, 0, 30s, "0 м. 0 с."},               // past the estimate: never negative
      {3600, 10 * kMin, 0, 10min, "1 ч. 0 м."},    // lost as much as passed: unchanged
      {3600, 0, 0, 10min, "50 м. 0 с."},           // under an hour: the minute form
      {3600, 0, 5 * kMin, 0s, "1 ч. 0 м."},        // a penalty below its baseline adds nothing
      {100, 0, 0, -5s, "1 м. 40 с."},              // a reference time in the future counts as now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatEstimatedPrintTime(c.print_time, c.penalty, c.baseline, c.elapsed), c.text)
        << c.print_time << " " << c.elapsed.count();
  }
}

TEST(PlaybackTaskName, TheShownNameOrThePathsLastElement) {
  struct Case {
    const char* shown;
    const char* path;
    const char* name;
  } cases[] = {
      {"Корпус", "/storage/a.gcode", "Корпус"}, {" Корпус ", "", " Корпус "}, {"  ", "/storage/jobs/a.gcode", "a.gcode"},
      {"", "/storage/jobs/", "jobs"},           {"", "", "."},                 {"", "///", "/"},
      {"", "plain.gcode", "plain.gcode"},
  };
  for (const auto& c : cases) {
    PlaybackStatus s;
    s.displayed_task_name = c.shown;
    EXPECT_EQ(playbackTaskName(s, c.path), c.name) << c.shown << "|" << c.path;
  }
}

TEST(PrintTexts, StateAndSecondText) {
  struct Case {
    bool paused;
    const char* explanation;
    PrintTexts texts;
  } cases[] = {
      {false, "", {"Печать ", "a.gcode"}},
      {false, "Нагрев стола", {"", "Нагрев стола"}},
      {true, "", {"Пауза ", ""}},
      {true, "Нет Филамента", {"Пауза: ", "нет филамента"}},
  };
  for (const auto& c : cases) {
    const auto got = printTexts(c.paused, c.explanation, "a.gcode");
    EXPECT_EQ(got.state, c.texts.state) << c.explanation;
    EXPECT_EQ(got.second, c.texts.second) << c.explanation;
  }
}

constexpr char kScript[] = R"({"modules": {
      "gcode-player": {"routes": [
        {"method": "POST", "path": "/", "body": {"is_playing": true, "reading_id": "r1", "speed_factor": 1}},
        {"method": "PUT", "path": "/pause", "body": null},
        {"method": "PUT", "path": "/resume", "body": null},
        {"method": "PUT", "path": "/start_last", "body": null}]},
      "fs-streamer": {"routes": [
        {"method": "POST", "path": "/file_path", "body": {"file_path": "/storage/jobs/bracket.gcode"}},
        {"method": "POST", "path": "/current_line", "body": {"current_line": 50}}]},
      "metadata-analyzer": {"routes": [{"method": "PUT", "path": "/metadata",
        "body": {"proivder": "Unknown", "checksum": "c0ffee", "lines_total": 200}}]},
      "time-calculator": {"routes": [
        {"method": "POST", "path": "/calculate_duration_beyond_readingId", "body": "sess-1"},
        {"method": "POST", "path": "/get_time_calculation_session_data", "body": {"ID": "sess-1", "Progress": 100, "PrintTime": 3725.9}},
        {"method": "POST", "path": "/cancel_time_calculation_session_data", "body": null}]},
      "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {}}]},
      "speed-profiles": {"routes": [
        {"method": "POST", "path": "/get_tool_profile_short", "when": {"tool_id": 0},
         "body": {"path": "/s/fast.json", "speed_profile_any": {"perimeter": 1, "loop": 2, "support": 3, "travel": 4, "infill": 5}}},
        {"method": "POST", "path": "/get_tool_profile_short", "when": {"tool_id": 1},
         "body": {"path": "/s/slow.json", "speed_profile_any": {"perimeter": 6, "loop": 7, "support": 8, "travel": 9, "infill": 10}}}]},
      "fs-rw": {"routes": [{"method": "POST", "path": "/fetch", "body": null}]},
      "hw-interaction-module": {"routes": [{"method": "GET", "path": "/printer", "body": {"printer_type": 3}},
        {"method": "GET", "path": "/tools", "body": [{"id": 0, "section_name": "extruder"}, {"id": 1, "section_name": "extruder1"}]},
        {"method": "GET", "path": "/heaters", "body": {"heaters": {}}}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

// The button of the element tree whose texts hold `label`.
std::shared_ptr<g::Button> ButtonWith(const g::ElementPtr& e, const std::string& label) {
  if (!e) return nullptr;
  for (const auto& c : e->GetChildren()) {
    if (auto found = ButtonWith(c, label)) return found;
  }
  auto b = std::dynamic_pointer_cast<g::Button>(e);
  if (!b) return nullptr;
  const auto texts = TextsOf(e);
  return std::find(texts.begin(), texts.end(), label) != texts.end() ? b : nullptr;
}

Reply Status(const std::string& text) { return Reply{200, common::Json::parse(text), {}, {}}; }

class PrintTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      print_ = std::make_shared<Print>(m);
      table[si::kPrint] = print_;
    });
    BeforeEntry();
    sm_->RequestScreen(si::kPrint, {});
    Frame();
  }
  virtual void BeforeEntry() {}
  void TearDown() override {
    ScreenFarmTest::TearDown();
    print_.reset();
    SetCopyFallbackLimitForTesting(kCopyFallbackLimit);
    SetStateChangeWatchForTesting(kStateChangeWatch);
  }
  std::shared_ptr<Print> print_;
};

TEST_F(PrintTest, ShowsProgressNameAndRemainingTimeOfThePlayingJob) {
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; })) << print_->PrintedText();
  EXPECT_EQ(print_->StateText(), "Печать ");
  EXPECT_EQ(print_->SecondText(), "bracket.gcode");
  ASSERT_TRUE(FramesUntil([&] { return print_->TimeValue() == "1 ч. 2 м."; })) << print_->TimeValue();
  EXPECT_EQ(print_->TimeLabel(), "Осталось");
  EXPECT_EQ(farm_->Requests("time-calculator", "POST", "/calculate_duration_beyond_readingId")[0].body, "\"r1\"");
  EXPECT_EQ(sm_->ScreenSaverData().TaskName, "bracket.gcode");
  EXPECT_NEAR(sm_->ScreenSaverData().Progress, 0.25, 1e-9);
  // The same job on every poll analyses the file once and calculates once.
  farm_->ClearRequests();
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "POST", "/", 5, 10s));
  for (int i = 0; i < 20; ++i) Frame();
  EXPECT_TRUE(farm_->Requests("metadata-analyzer", "PUT", "/metadata").empty());
  EXPECT_TRUE(farm_->Requests("time-calculator", "POST", "/calculate_duration_beyond_readingId").empty());
}

TEST_F(PrintTest, ThePageIsTheThemesBackNotTheToolkitsClearColour) {
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
  const auto back = sm_->CurrentTheme().Back;
  Draw(g::ElementList{sm_->FakeRoot()}, {70, 70, 70, 255});
  // The bottom-left corner lies in the page's margin, outside every panel.
  EXPECT_EQ(At(8, 472), (g::testutil::Px{back.R, back.G, back.B, 255}));
}

TEST_F(PrintTest, ADoubleTapPausesOnceAndThePausedStateBringsAResumeButton) {
  ASSERT_TRUE(FramesUntil([&] { return print_->StateButton()->OnClickEvent != nullptr; }));
  auto pause = print_->StateButton();
  pause->OnClickEvent(*pause);
  EXPECT_FALSE(pause->OnClickEvent) << "the tapped button takes no second tap";
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/pause", 1, 10s));

  farm_->SetReply("gcode-player", "POST", "/",
                  Status(R"({"is_playing": true, "is_paused": true, "is_busy": true, "reading_id": "r1"})"));
  ASSERT_TRUE(FramesUntil([&] { return print_->IsPaused(); }));
  EXPECT_NE(print_->StateButton(), pause);
  EXPECT_TRUE(print_->StateButton()->Disabled) << "busy while pausing";
  EXPECT_EQ(print_->StateText(), "Пауза ");
  auto busy_resume = print_->StateButton();
  farm_->SetReply("gcode-player", "POST", "/", Status(R"({"is_playing": true, "is_paused": true, "reading_id": "r1"})"));
  ASSERT_TRUE(FramesUntil([&] { return print_->StateButton() != busy_resume; }));
  auto resume = print_->StateButton();
  EXPECT_FALSE(resume->Disabled);
  ASSERT_TRUE(resume->OnClickEvent);
  resume->OnClickEvent(*resume);
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/resume", 1, 10s));
  EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/pause").size(), 1u);
}

// A resume the playback refuses, or accepts and does not carry out, gives the button
// back and says why; the next tap is sent.
TEST_F(PrintTest, AResumeThatDoesNotTakeGivesTheButtonBackWithItsReason) {
  SetStateChangeWatchForTesting(300ms);
  struct Row {
    const char* what;
    Reply resume;
    const char* status;
    const char* reason;
  };
  const Row rows[] = {
      {"refused: the file is lost", Reply{409, common::Json{{"initial_code", 409}, {"message", "файл недоступен"}}, {}, {}},
       R"({"is_playing": true, "is_paused": true, "reading_id": "r1"})", "файл недоступен"},
      {"refused, the status has its reason",
       Reply{409, common::Json{{"initial_code", 409}, {"message", "File is unavailable"}}, {}, {}},
       R"({"is_playing": true, "is_paused": true, "reading_id": "r1", "text_explanation": "Файл печати недоступен"})",
       "Файл печати недоступен"},
      {"accepted, nothing changes: no filament", Reply{200, std::nullopt, {}, {}},
       R"({"is_playing": true, "is_paused": true, "reading_id": "r1", "text_explanation": "Нет пластика в сопле 1"})",
       "Нет пластика в сопле 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    farm_->SetReply("gcode-player", "PUT", "/resume", r.resume);
    farm_->SetReply("gcode-player", "POST", "/", Status(r.status));
    const std::string state = common::Json::parse(r.status).contains("text_explanation") ? "Пауза: " : "Пауза ";
    ASSERT_TRUE(FramesUntil([&] {
      return print_->StateText() == state && print_->StateButton()->OnClickEvent && sm_->notify.Idle();
    }));
    farm_->ClearRequests();
    // A card gone stays in the layer's tree: the notice of this row is a new one.
    const g::ElementPtr before = sm_->notify.CurrentCard();
    auto resume = print_->StateButton();
    resume->OnClickEvent(*resume);
    EXPECT_FALSE(resume->OnClickEvent);
    g::ElementPtr card;
    std::vector<std::string> texts;
    ASSERT_TRUE(FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      texts = TextsOf(card);
      return card != before && std::find(texts.begin(), texts.end(), "Не удалось продолжить печать") != texts.end();
    })) << "the refusal was not told";
    EXPECT_NE(std::find(texts.begin(), texts.end(), r.reason), texts.end()) << testing::PrintToString(texts);
    PressOn(card, "Понятно");
    ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
    auto again = print_->StateButton();
    ASSERT_NE(again, resume);
    ASSERT_TRUE(again->OnClickEvent) << "the button was not given back";
    EXPECT_FALSE(again->Disabled);
    again->OnClickEvent(*again);
    ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/resume", 2, 10s)) << "the second tap sent nothing";
    g::ElementPtr second;
    ASSERT_TRUE(FramesUntil([&] {
      second = sm_->notify.CurrentCard();
      const auto t = TextsOf(second);
      return second != card && std::find(t.begin(), t.end(), "Не удалось продолжить печать") != t.end();
    }));
    PressOn(second, "Понятно");
  }
}

// A resume that leads to a new state keeps the button's single request: no notice, and
// the resume button does not come back.
TEST_F(PrintTest, AResumeThatTakesIsNotGivenBack) {
  SetStateChangeWatchForTesting(300ms);
  farm_->SetReply("gcode-player", "POST", "/", Status(R"({"is_playing": true, "is_paused": true, "reading_id": "r1"})"));
  ASSERT_TRUE(FramesUntil([&] { return print_->IsPaused() && print_->StateButton()->OnClickEvent; }));
  auto resume = print_->StateButton();
  resume->OnClickEvent(*resume);
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/resume", 1, 10s));
  farm_->SetReply("gcode-player", "POST", "/", Status(R"({"is_playing": true, "reading_id": "r1"})"));
  ASSERT_TRUE(FramesUntil([&] { return !print_->IsPaused(); }));
  FramesFor(600ms);
  EXPECT_TRUE(sm_->notify.Idle());
  EXPECT_FALSE(print_->IsPaused());
  EXPECT_TRUE(print_->StateButton()->OnClickEvent) << "the pause button of the new state";
}

// A server that stops answering is not shown as printing: the status that does not come
// in time counts as failed and the screen leaves for the home decision, long before the
// stalled answer would arrive.
TEST_F(PrintTest, AStalledServerIsNotShownAsPrinting) {
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
  farm_->SetReply("gcode-player", "POST", "/",
                  Reply{200, common::Json::parse(R"({"is_playing": true, "reading_id": "r1"})"), {}, 8s});
  const auto set = std::chrono::steady_clock::now();
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() != si::kPrint; }));
  EXPECT_LT(std::chrono::steady_clock::now() - set, 6s);
}

// A status asked for while the user was on the print screen and answered after they
// left, with the end of the playback or too late, takes no screen from them.
TEST_F(PrintTest, AnAnswerThatComesAfterTheUserLeftKeepsThemWhereTheyWent) {
  const struct {
    const char* name;
    Reply reply;
    std::chrono::milliseconds answered;  // when the screen's call ends, from its start
  } cases[] = {
      {"the end", Reply{200, common::Json::parse(R"({"is_playing": false})"), {}, 1500ms}, 1500ms},
      {"too late", Reply{200, common::Json::parse(R"({"is_playing": true, "reading_id": "r1"})"), {}, 8s}, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
    ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
    farm_->SetReply("gcode-player", "POST", "/", c.reply);
    farm_->ClearRequests();
    // The progress worker asks every 200 ms: once a request has come, one of its own is held.
    ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "POST", "/", 1, 10s));
    FramesFor(300ms);
    sm_->RequestScreen(si::kTaskSelectorPrintlists, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskSelectorPrintlists; }));
    FramesFor(c.answered + 1500ms);
    EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskSelectorPrintlists);
    farm_->SetReply("gcode-player", "POST", "/", Status(R"({"is_playing": true, "reading_id": "r1", "speed_factor": 1})"));
    sm_->RequestScreen(si::kPrint, {});
  }
}

// A job whose metadata does not read keeps the print screen, without the job's data, and
// is read again: the screens do not swing between print and standby.
TEST_F(PrintTest, AJobWhoseMetadataDoesNotReadStaysAndIsReadAgain) {
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  farm_->SetReply("metadata-analyzer", "PUT", "/metadata", Reply{500, common::Json{{"message", "нет"}}, {}, {}});
  farm_->SetReply("gcode-player", "POST", "/", Status(R"({"is_playing": true, "reading_id": "r2"})"));
  farm_->ClearRequests();
  sm_->RequestScreen(si::kPrint, {});
  Frame();
  ASSERT_TRUE(farm_->WaitForRequests("metadata-analyzer", "PUT", "/metadata", 1, 10s));
  FramesFor(500ms);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kPrint) << "a metadata failure left the print screen";
  farm_->SetReply("metadata-analyzer", "PUT", "/metadata",
                  Status(R"({"proivder": "Unknown", "checksum": "c0ffee", "lines_total": 100})"));
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "50.00%"; })) << print_->PrintedText();
  EXPECT_EQ(sm_->CurrentScreenId(), si::kPrint);
}

TEST_F(PrintTest, NoRoomForTheCopyOffersThePrintFromTheDriveOnce) {
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
  farm_->SetReply("gcode-player", "POST", "/",
                  Status(R"({"is_playing": false, "last_exit_reason": 507, "last_error": "нет места"})"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby && sm_->notify.CurrentCard(); }));
  const auto texts = TextsOf(sm_->notify.CurrentCard());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Недостаточно места для копии"), texts.end())
      << testing::PrintToString(texts);
  auto start = ButtonWith(sm_->notify.CurrentCard(), "Печать без копирования");
  ASSERT_TRUE(start);
  start->OnClickEvent(*start);
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start_last", 1, 10s));
  EXPECT_EQ(common::Json::parse(farm_->Requests("gcode-player", "PUT", "/start_last")[0].body),
            (common::Json{{"copy_to_storage", false}}));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
}

// The print from the drive of a job that has gone meanwhile: the player refuses it and
// its status shows the refusal as the last playback's end. This screen tells it, and the
// playback watch over the standby screen does not tell it again, also when it reads the
// status while the start is on its way.
TEST_F(PrintTest, APrintFromTheDriveOfAJobThatHasGoneIsToldOnce) {
  sm_->PlaybackWatchPeriod = 10ms;
  const std::string gone = "Cannot open the job file: No such file or directory";
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
  farm_->SetReply("gcode-player", "POST", "/",
                  Status(R"({"is_playing": false, "last_exit_reason": 507, "last_error": "нет места"})"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby && sm_->notify.CurrentCard(); }));
  farm_->SetReply("gcode-player", "PUT", "/start_last",
                  Reply{404, common::Json{{"initial_code", 404}, {"message", gone}}, {}, 300ms});
  PressOn(sm_->notify.CurrentCard(), "Печать без копирования");
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start_last", 1, 10s));
  farm_->SetReply("gcode-player", "POST", "/",
                  Reply{200, common::Json{{"reading_id", ""}, {"last_exit_reason", 404}, {"last_error", gone}}, {}, {}});
  // Every card after the question, once in a row, until three reads after the first.
  std::vector<std::vector<std::string>> shown;
  const auto question = [](const std::vector<std::string>& t) {
    return std::find(t.begin(), t.end(), "Недостаточно места для копии") != t.end();
  };
  const auto reads = [&] { return farm_->Requests("gcode-player", "POST", "/").size(); };
  std::size_t until = 0;
  ASSERT_TRUE(FramesGatheringCards([&] {
    std::erase_if(shown, question);
    if (until == 0 && !shown.empty()) until = reads() + 3;
    return until != 0 && reads() >= until;
  }, shown));
  std::erase_if(shown, question);
  ASSERT_EQ(shown.size(), 1u) << testing::PrintToString(shown);
  EXPECT_NE(std::find(shown[0].begin(), shown[0].end(), "Не удалось начать печать"), shown[0].end());
  EXPECT_NE(std::find(shown[0].begin(), shown[0].end(), gone), shown[0].end()) << testing::PrintToString(shown);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
}

// The print from the drive starts only on the press: a question another notice took away
// starts nothing and comes back once that notice is gone.
TEST_F(PrintTest, AReplacedCopyQuestionComesBackAndStartsOnlyOnItsPress) {
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
  farm_->SetReply("gcode-player", "POST", "/",
                  Status(R"({"is_playing": false, "last_exit_reason": 507, "last_error": "нет места"})"));
  ASSERT_TRUE(CardWith("Недостаточно места для копии"));
  sm_->QueueNotify({"Уведомление", "Печать завершена", "", {"Закрыть"}, nullptr});
  auto notice = CardWith("Печать завершена");
  ASSERT_TRUE(notice);
  PressOn(notice, "Закрыть");
  auto again = CardWith("Недостаточно места для копии");
  ASSERT_TRUE(again) << "the question did not come back";
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/start_last").empty());
  PressOn(again, "Печать без копирования");
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start_last", 1, 10s));
}

// The offer left unanswered for its limit takes its card down and starts nothing; the
// next failed copy offers it again.
TEST_F(PrintTest, ACopyQuestionLeftUnansweredGoesAtItsLimitAndStartsNothing) {
  SetCopyFallbackLimitForTesting(400ms);
  ASSERT_TRUE(FramesUntil([&] { return print_->PrintedText() == "25.00%"; }));
  farm_->SetReply("gcode-player", "POST", "/",
                  Status(R"({"is_playing": false, "last_exit_reason": 507, "last_error": "нет места"})"));
  ASSERT_TRUE(CardWith("Недостаточно места для копии"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); })) << "the card outlived its limit";
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/start_last").empty());
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  sm_->RequestScreen(si::kPrint, {});
  // The card gone stays in the layer's tree: the offer again is a card on screen.
  g::ElementPtr again;
  ASSERT_TRUE(FramesUntil([&] {
    again = sm_->notify.CurrentCard();
    const auto texts = TextsOf(again);
    return sm_->notify.IsActive() && std::find(texts.begin(), texts.end(), "Недостаточно места для копии") != texts.end();
  })) << "a later failed copy was not offered";
  PressOn(again, "Печать без копирования");
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start_last", 1, 10s));
}

TEST_F(PrintTest, AFailedPreparationIsToldAndLeavesForStandby) {
  farm_->SetReply("gcode-player", "POST", "/", Status(R"({"is_playing": false, "last_error": "файл повреждён"})"));
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby && sm_->notify.CurrentCard(); }));
  const auto texts = TextsOf(sm_->notify.CurrentCard());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Не удалось подготовить файл"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "файл повреждён"), texts.end());
}

// The playback's last error is shown in its words; one that is the request layer's text
// of a call the playback made (relayed as text alone) is no words of the playback, and
// the notice says what happened in its own.
TEST_F(PrintTest, ThePlaybacksLastErrorIsToldInItsWordsOnly) {
  const std::string made_up =
      "Unknown error happened during collection of callstack\n-----\nError: not JSON\n-----\nRaw string response: ";
  const std::string unsent = R"(Error sending request: PUT "http://127.0.0.1:28731/read": Connection)";
  struct Row {
    std::string what;
    int exit_reason;
    std::string last_error;
    std::string subtitle;
    std::string description;  // the start of the notice's description
  };
  const Row rows[] = {
      {"no room, in its words", 507, "нет места", "Недостаточно места для копии", "нет места\n"},
      {"no room, a made-up text", 507, made_up, "Недостаточно места для копии",
       "Для копии задания не хватило места в памяти принтера.\n"},
      {"a failed preparation, in its words", 0, "файл повреждён", "Не удалось подготовить файл", "файл повреждён"},
      {"a failed preparation, a call that got no answer", 0, unsent, "Не удалось подготовить файл",
       "Файл не подготовлен к печати. Повторите попытку."},
      {"a failed preparation, a made-up text", 0, made_up, "Не удалось подготовить файл",
       "Файл не подготовлен к печати. Повторите попытку."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    farm_->SetReply("gcode-player", "POST", "/", Status(R"({"is_playing": true, "reading_id": "r1"})"));
    sm_->RequestScreen(si::kPrint, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint && sm_->notify.Idle(); }));
    common::Json ended = {{"is_playing", false}, {"last_exit_reason", r.exit_reason}, {"last_error", r.last_error}};
    // The card of the row before stays in the layer's tree once it is gone.
    const g::ElementPtr before = sm_->notify.CurrentCard();
    farm_->SetReply("gcode-player", "POST", "/", Reply{200, ended, {}, {}});
    g::ElementPtr card;
    std::vector<std::string> texts;
    ASSERT_TRUE(FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      texts = TextsOf(card);
      return card != before && std::find(texts.begin(), texts.end(), r.subtitle) != texts.end();
    }));
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(r.description); }))
        << testing::PrintToString(texts);
    for (const auto& t : texts) {
      EXPECT_EQ(t.find("Unknown error"), std::string::npos) << t;
      EXPECT_EQ(t.find("Error sending"), std::string::npos) << t;
    }
    PressOn(card, r.exit_reason == 507 ? "Отмена" : "Понятно");
    ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
  }
}

TEST_F(PrintTest, LeavingDuringTheCalculationCancelsItsSession) {
  farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                  Status(R"({"ID": "sess-1", "Progress": 40})"));
  ASSERT_TRUE(FramesUntil([&] { return print_->TimeLabel() == "Оценка времени печати... 40%"; })) << print_->TimeLabel();
  EXPECT_EQ(print_->TimeValue(), "");
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  ASSERT_TRUE(farm_->WaitForRequests("time-calculator", "POST", "/cancel_time_calculation_session_data", 1, 10s));
  sm_->Stop();
  sm_.reset();
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
  const auto cancels = farm_->Requests("time-calculator", "POST", "/cancel_time_calculation_session_data");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].body, "\"sess-1\"");
}

TEST_F(PrintTest, AFailedCalculationShowsAnError) {
  farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                  Status(R"({"ID": "sess-1", "Progress": 100, "Errors": ["нет G28", "обрыв"]})"));
  ASSERT_TRUE(FramesUntil([&] { return print_->TimeValue() == "Ошибка"; })) << print_->TimeValue();
}

// A time replayed past a line the printer refuses is no estimate of the print, which
// ends there.
class PrintRefusedMovesTest : public PrintTest {
 protected:
  void BeforeEntry() override {
    farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                    Status(R"({"ID": "sess-1", "Progress": 100, "PrintTime": 3725.9,
                               "Errors": ["line 40: ход за пределы стола"], "StopLine": 40})"));
  }
};

TEST_F(PrintRefusedMovesTest, ATimeFromRefusedMovesIsShownAsAFailure) {
  ASSERT_TRUE(FramesUntil([&] { return print_->TimeValue() == "Ошибка"; })) << print_->TimeValue();
  FramesFor(1100ms);
  EXPECT_EQ(print_->TimeValue(), "Ошибка") << "the countdown ran on a refused replay";
}

// A word the printer does not know is skipped by the print, which goes on: the time
// stands and counts down.
class PrintSkippedWordTest : public PrintTest {
 protected:
  void BeforeEntry() override {
    farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                    Status(R"({"ID": "sess-1", "Progress": 100, "PrintTime": 3725.9,
                               "Errors": ["line 5: Unknown command:\"M862.3\""], "SkippedLines": 1})"));
  }
};

TEST_F(PrintSkippedWordTest, ASkippedWordLeavesTheTime) {
  ASSERT_TRUE(FramesUntil([&] { return print_->TimeValue() == "1 ч. 2 м."; })) << print_->TimeValue();
  EXPECT_EQ(print_->TimeLabel(), "Осталось");
}

// A job of the maker's slicer with a preview picture whose corner is a colour of its own.
class PrintPreviewTest : public PrintTest {
 protected:
  void BeforeEntry() override {
    image_utils::NRGBA picture(4, 4);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        std::uint8_t* px = picture.At(x, y);
        px[0] = x == 0 && y == 0 ? 200 : 10;
        px[1] = 30;
        px[2] = 40;
        px[3] = 255;
      }
    }
    auto png = image_utils::EncodePNG(picture);
    ASSERT_TRUE(png);
    png_.assign(png->begin(), png->end());
    farm_->SetReply("fs-rw", "POST", "/fetch", Reply{200, std::nullopt, png_, {}});
    farm_->SetReply("metadata-analyzer", "PUT", "/metadata",
                    Status(R"({"proivder": "Meridan", "lines_total": 200, "preview_path": "/storage/previews/r1.png",
                               "meridan": {"is_meridan_x2": true}})"));
  }
  std::string png_;
};

TEST_F(PrintPreviewTest, ShowsTheJobsPreviewOnItsCornerColourAndKeepsItForTheSameJob) {
  ASSERT_TRUE(FramesUntil([&] { return !print_->PreviewBytes().empty(); }));
  EXPECT_EQ(print_->PreviewBytes(), png_);
  EXPECT_EQ(print_->PreviewBox()->Color_, (theme::Color{200, 30, 40, 255}));
  ASSERT_TRUE(print_->PreviewImage()->GetSource());
  EXPECT_EQ(print_->PreviewImage()->GetSource()->width, 4);
  EXPECT_EQ(print_->TemperatureMonitor()->ViewType(), 1) << "a two-head job of the maker's slicer";
  EXPECT_EQ(common::Json::parse(farm_->Requests("fs-rw", "POST", "/fetch")[0].body)["path"], "/storage/previews/r1.png");

  // Back to the screen for the same job: the kept picture, no new fetch and no logo. The
  // first entry, which had no picture yet, asked for the printer's type; that request is
  // awaited so it cannot count for the second entry.
  ASSERT_TRUE(farm_->WaitForRequests("hw-interaction-module", "GET", "/printer", 1, 10s));
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  farm_->ClearRequests();
  sm_->RequestScreen(si::kPrint, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "POST", "/", 3, 10s));
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_TRUE(farm_->Requests("fs-rw", "POST", "/fetch").empty());
  EXPECT_TRUE(farm_->Requests("hw-interaction-module", "GET", "/printer").empty());
  EXPECT_EQ(print_->PreviewBox()->Color_, (theme::Color{200, 30, 40, 255}));
  EXPECT_EQ(print_->PreviewBytes(), png_);
}

TEST_F(PrintTest, AJobWithoutAPreviewShowsThePrintersLogoOnATransparentBox) {
  ASSERT_TRUE(farm_->WaitForRequests("hw-interaction-module", "GET", "/printer", 1, 10s));
  ASSERT_TRUE(FramesUntil([&] { return print_->PreviewImage()->GetSource() != nullptr; }));
  EXPECT_TRUE(print_->PreviewBytes().empty());
  EXPECT_EQ(print_->PreviewBox()->Color_, theme::Color{});
  EXPECT_EQ(print_->TemperatureMonitor()->ViewType(), 0);
  // The screensaver shows the same printer's logo, with no standby screen before.
  EXPECT_EQ(sm_->ScreenSaverData().PrinterType, 3u);
}

std::string Signature(const storage::Dump& dump) {
  storage::Storage store;
  store.LoadFromDump(dump);
  return store.GetEssentialValuesSignature();
}

TEST_F(PrintTest, TheSpeedProfilesIdentityFollowsTheToolsProfilesAndSettings) {
  const storage::Dump plain, inverted = {{"th0_inverted", true}};
  // Loop, perimeter, support, infill, travel of each tool, tool 0 first unless inverted.
  EXPECT_EQ(createSpeedProfilesIdentity(), Signature(plain) + ":" + "21354" + "768109");
  farm_->SetReply("storage-access", "GET", "/", Reply{200, common::Json(inverted), {}, {}});
  EXPECT_EQ(createSpeedProfilesIdentity(), Signature(inverted) + ":" + "768109" + "21354");
  farm_->SetReply("speed-profiles", "POST", "/get_tool_profile_short", Reply{500, std::nullopt, "no profile", {}},
                  common::Json{{"tool_id", 1}});
  EXPECT_EQ(createSpeedProfilesIdentity(), Signature(inverted) + ":" + "21354") << "a tool that does not read is left out";
  farm_->SetReply("storage-access", "GET", "/", Reply{500, std::nullopt, "down", {}});
  EXPECT_EQ(createSpeedProfilesIdentity(), "");
  farm_->SetReply("storage-access", "GET", "/", Reply{200, common::Json(plain), {}, {}});
  farm_->SetReply("hw-interaction-module", "GET", "/tools", Reply{500, std::nullopt, "down", {}});
  EXPECT_EQ(createSpeedProfilesIdentity(), "");
}

// A job whose metadata has no checksum gets no print-time cache key.
class PrintWithoutCacheKeyTest : public PrintTest {
 protected:
  void BeforeEntry() override {
    farm_->SetReply("metadata-analyzer", "PUT", "/metadata",
                    Status(R"({"proivder": "Unknown", "lines_total": 200})"));
  }
};

TEST_F(PrintWithoutCacheKeyTest, TheEstimateIsKeyedByTheSpeedProfiles) {
  ASSERT_TRUE(FramesUntil([&] { return print_->TimeValue() == "1 ч. 2 м."; })) << print_->TimeValue();
  EXPECT_EQ(print_->EstimateKey(), Signature({}) + ":" + "21354" + "768109");
}

}  // namespace
}  // namespace varnod::gui::screens
