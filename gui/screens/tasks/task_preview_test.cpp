/*
 * Checks the preview's fit rule and texts on plain values, then runs the whole screen in a screen
 * manager against a farm of scripted module replies. A screen test sets the replies it needs,
 * calls Open, and runs frames until what the preview reads in the background shows up in its
 * state. It then taps start or presses a card's button and judges the outcome by the current
 * screen, the data handed to the next one and the requests the farm recorded. Replies must be in
 * place before the step that asks for them, and tests that loop over cases clear the recorded
 * requests where they count them, because the farm, the manager and the preview are shared by all
 * rounds of a test.
 */
#include "gui/screens/tasks/task_preview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "gui/glimra/renderer/log.h"

#include "gui/screens/screen_test_util.h"
#include "gui/screens/tasks/screen_picture_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

// An empty list and a list of unknown names both fit, so a job is refused only on the word of a
// known model. The two mixed lists hold the same models in opposite order and give opposite
// answers, which pins the rule to the last entry and not to the first or the best match.
TEST(JobFitsPrinter, TheLastKnownModelDecides) {
  struct Case {
    std::vector<std::string> models;
    std::size_t tools;
    double x, y;
    bool fits;
  };
  // Fields in order: models, tools, plane in x and y, expected answer. The last row shows that two
  // tools and a larger plane are not enough in themselves to make a known model fit.
  const Case cases[] = {
      {{}, 1, 200, 200, true},
      {{"SOMETHING_ELSE"}, 1, 200, 200, true},
      {{"MERIDAN_K"}, 1, 200, 200, true},
      {{"MERIDAN_KM"}, 1, 200, 200, false},
      {{"MERIDAN_K_PRO"}, 1, 200, 200, false},  // a two-tool model on a one-tool printer
      {{"MERIDAN_K_PRO"}, 2, 200, 200, true},
      {{"MERIDAN_KM", "MERIDAN_K"}, 1, 200, 200, true},
      {{"MERIDAN_K", "MERIDAN_KM"}, 1, 200, 200, false},
      {{"MERIDAN_KM_PRO_HT"}, 2, 360, 360, false},
  };
  // The models are printed on a failure because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(JobFitsPrinter(c.models, c.tools, c.x, c.y), c.fits) << testing::PrintToString(c.models);
}

TEST(NozzleMismatchDescription, OneToolOrBothPairs) {
  const std::string lead =
      "В этом случае ширина экструзии и высота слоя из задания могут быть вне рабочего диапазона для реального сопла, "
      "что может привести к потере качества печати. Нажмите “Продолжить” для запуска печати несмотря на отличия.\n";
  // As the expected texts show, type 3 reads 0.40, type 1 reads 0.30, type 4 reads 0.80, and 9 is
  // an unknown type that reads "-".
  const int job[2] = {3, 9};
  const int printer[2] = {1, 4};
  // With only tool 1 to check, the text takes index 1 of both arrays: job type 9 gives "-" and
  // printer type 4 gives 0.80. With both tools the two values are joined in index order, the job's
  // pair before the printer's.
  EXPECT_EQ(nozzleMismatchDescription(job, printer, {1}), lead + "Задание для -. В принтере 0.80 мм.");
  EXPECT_EQ(nozzleMismatchDescription(job, printer, {0, 1}),
            lead + "Задание для 0.40 мм — -. В принтере 0.30 мм — 0.80 мм.");
}

TEST(DurationText, WholeHoursAndMinutes) {
  // 3725.9 s is 3600 + 120 + 5.9, so one hour and two minutes; the rest is dropped, not rounded.
  // For the same reason 59 s gives zero minutes.
  EXPECT_EQ(DurationText(3725.9), "1 ч. 2 м.");
  EXPECT_EQ(DurationText(59), "0 ч. 0 м.");
  EXPECT_EQ(DurationText(36000), "10 ч. 0 м.");
}

TEST(LineFateTexts, WhereThePrintStopsFirstThenWhatItSkips) {
  // Each fate is written as stop line, then skipped lines. Zero means "none" for both, so {0, 0}
  // gives no text at all, and {40, 2} gives two texts with the stop in front.
  const std::pair<JobLineFate, std::vector<std::string>> cases[] = {
      {{0, 0}, {}},
      {{0, 3}, {"Строк, которые не будут выполнены: 3"}},
      {{40, 0}, {"Печать остановится на строке 40: принтер её не выполнит"}},
      {{40, 2}, {"Печать остановится на строке 40: принтер её не выполнит", "Строк, которые не будут выполнены: 2"}},
  };
  for (const auto& [fate, want] : cases) EXPECT_EQ(LineFateTexts(fate), want) << fate.StopLine << " " << fate.SkippedLines;
}

// The replies shared by the screen tests; a test overrides single routes with SetReply. The
// settings hold no "hotswap" entry, so a plain job starts without a question unless a test adds
// one. The print time of 3725.9 s is what the tests wait for as "1 ч. 2 м.", and the one tool and
// 200 by 200 plane are what slicer jobs are checked against.
constexpr char kScript[] = R"({"modules": {
      "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}},
                                  {"method": "PUT", "path": "/start", "body": {}}]},
      "metadata-analyzer": {"routes": [{"method": "PUT", "path": "/metadata", "body": {"proivder": "Unknown", "checksum": "c0ffee"}}]},
      "time-calculator": {"routes": [
        {"method": "POST", "path": "/calculate_duraton_file", "body": "sess-1"},
        {"method": "POST", "path": "/get_time_calculation_session_data", "body": {"ID": "sess-1", "Progress": 100, "PrintTime": 3725.9}}]},
      "settings": {"routes": [{"method": "GET", "path": "/settings", "body": [[{"ID": "print_copy_to_storage", "Value": true}]]}]},
      "hw-interaction-module": {"routes": [
        {"method": "GET", "path": "/printer", "body": {"printer_type": 1, "print_volume": {"max_x": 200, "max_y": 200, "max_z": 200}}},
        {"method": "GET", "path": "/tools", "body": [{"Id": 0, "SectionName": "extruder", "Toolhead": 0}]}]},
      "storage-access": {"routes": [
        {"method": "GET", "path": "/nozzles", "body": [{"tool": 0, "nozzle_type": 3}, {"tool": 1, "nozzle_type": 1}]},
        {"method": "GET", "path": "/", "body": {"th0_inverted": true}},
        {"method": "GET", "path": "/gcode/recirculation", "body": {"value": 35}},
        {"method": "GET", "path": "/gcode/intake", "body": {"value": 60}}]},
      "printlist": {"routes": [{"method": "POST", "path": "/get_printlist", "body": {"name": "Утро", "id": "pl-1", "tasks": [
          {"uid": "t1", "name": "Кронштейн", "task_path": "/storage/jobs/a.gcode", "taskType": 0}]}}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class TaskPreviewTest : public screentest::ScreenFarmTest {
 protected:
  // The preview needs the manager in its constructor, so it is built in the callback that fills
  // the screen table, and the same object is kept for the tests.
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      preview_ = std::make_shared<TaskPreview>(m);
      table[si::kTaskPreview] = preview_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    preview_.reset();
    // The limit is set through a free function and outlives the test object. Restoring it here
    // also covers a test that an ASSERT ended early, which would otherwise leave its short limit
    // to the next one.
    SetHotSwapQuestionLimitForTesting(kHotSwapQuestionLimit);
  }
  // Requests the preview with its data and runs one frame. The metadata and the estimate arrive
  // through channels in later frames, so callers go on with FramesUntil before they look at
  // results. The default name stays "bracket.gcode" even where the path ends in .mrdq.
  void Open(const std::string& path, const std::string& printlist = "", const std::string& name = "bracket.gcode") {
    screen_requests::TaskPreviewRequest req;
    req.File.Name = name;
    req.File.Path = path;
    req.PrintlistID = printlist;
    sm_->RequestScreen(si::kTaskPreview, req);
    sm_->frame(0.016, {800, 480});
  }

  // Shared with the screen table, so a test can call the start directly and read the preview's
  // state.
  std::shared_ptr<TaskPreview> preview_;
};

// The extension is in capitals on purpose: such a path must still be treated as plain G-code, with
// an estimate and fan rows.
TEST_F(TaskPreviewTest, AGcodeJobShowsItsEstimateAndADoubleTapStartsItOnce) {
  Open("/media/usb0/JOB.GCODE");
  ASSERT_TRUE(FramesUntil([&] { return preview_->TimeText() == "1 ч. 2 м."; })) << preview_->TimeText();
  // The chamber fan rows show the stored shares.
  ASSERT_EQ(preview_->List()->Elements.size(), 4u);
  std::vector<std::string> texts;
  // A std::function and not a plain lambda, because it calls itself for the children. Null
  // elements are passed over.
  std::function<void(const g::ElementPtr&)> collect = [&](const g::ElementPtr& e) {
    if (!e) return;
    if (auto t = std::dynamic_pointer_cast<g::Text>(e)) texts.push_back(t->Value);
    for (const auto& c : e->GetChildren()) collect(c);
  };
  // Each fan row takes two places in the list, so of the four elements the rows themselves are at
  // 0 and 2. The script stores 35 for recirculation and 60 for intake.
  collect(preview_->List()->Elements[0]);
  collect(preview_->List()->Elements[2]);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "35"), texts.end()) << testing::PrintToString(texts);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "60"), texts.end()) << testing::PrintToString(texts);
  // A G-code file is not analysed before the preview; only the estimate reads its header.
  EXPECT_EQ(farm_->Requests("metadata-analyzer", "PUT", "/metadata").size(), 1u);

  // No frame runs between the two taps, so the first start is still pending when the second comes,
  // and the second must be dropped.
  preview_->beginStartPrint();
  preview_->beginStartPrint();
  EXPECT_TRUE(preview_->StartPending());
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  const auto starts = farm_->Requests("gcode-player", "PUT", "/start");
  ASSERT_EQ(starts.size(), 1u);
  // The bodies are compared as parsed JSON, so key order and spacing do not matter. The copy
  // choice is true because the scripted settings say so.
  EXPECT_EQ(common::Json::parse(starts[0].body),
            (common::Json{{"path", "/media/usb0/JOB.GCODE"}, {"disable_end_routinez", false}, {"copy_to_storage", true}}));
}

// A job with lines the printer refuses and skips: the preview says, before the start and
// above the fan rows, where the print will stop and how many lines it skips, and the
// start stays the user's choice. Skipped lines leave the estimate standing; a print that
// stops before the job's end has no print time, and neither has a job the printer
// refuses whole.
TEST_F(TaskPreviewTest, WhereThePrintStopsAndWhatItSkipsAreToldBeforeTheStart) {
  const std::string stops = "Печать остановится на строке 40: принтер её не выполнит";
  const std::string skips = "Строк, которые не будут выполнены: 1";
  struct Case {
    const char* name;
    double printTime;
    std::uint32_t stopLine;
    const char* timeText;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"a skipped word", 3725.9, 0, "1 ч. 2 м.", {skips}},
      {"a refused line", 3725.9, 40, "Ошибка", {stops, skips}},
      {"every line refused", 0, 40, "Ошибка", {stops, skips}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share one farm, and the single start counted at the end of a round must be that
    // round's own.
    farm_->ClearRequests();
    common::Json errors = {"line 0: speed mode", "line 12: Unknown command:\"G5\"", "line 12: Unknown command:\"G5\""};
    if (c.stopLine > 0) errors.push_back("line 40: Must home axis first");
    farm_->SetReply("time-calculator", "POST", "/get_time_calculation_session_data",
                    Reply{200,
                          common::Json{{"ID", "sess-1"},
                                       {"Progress", 100},
                                       {"PrintTime", c.printTime},
                                       {"Errors", errors},
                                       {"StopLine", c.stopLine},
                                       {"SkippedLines", 1}},
                          {},
                          {}});
    Open("/media/usb0/JOB.GCODE");
    // Notices and fan rows take two elements each. With two notices that is 2 * 2 + 4 = 8
    // elements, with one it is 6.
    const std::size_t rows_wanted = 2 * c.notices.size() + 4;
    // The three are awaited together, since the fan rows come with the metadata and the time and
    // notices with the calculation, which need not arrive in the same frame.
    ASSERT_TRUE(FramesUntil([&] {
      return preview_->TimeText() == c.timeText && preview_->LineNotices() == c.notices &&
             preview_->List()->Elements.size() == rows_wanted;
    })) << preview_->TimeText() << " " << preview_->List()->Elements.size();
    const auto rows = screentest::RowTexts(preview_->List());
    // Guards the indexing below, which reads one text past the notices: the first fan row's title.
    // Finding it there proves that the notices stand above the fan rows.
    ASSERT_GE(rows.size(), c.notices.size() + 1) << testing::PrintToString(rows);
    for (std::size_t i = 0; i < c.notices.size(); ++i) EXPECT_EQ(rows[i], c.notices[i]);
    EXPECT_EQ(rows[c.notices.size()], "Циркуляция камеры");
    if (c.stopLine > 0) {
      // The two stopping cases keep their pictures under different names, "some" and "all".
      const auto picture = screentest::KeepPicture(glim_, backend_, std::string("task_preview_refused_lines_") +
                                                                        (c.printTime > 0 ? "some" : "all"));
      // Text in the element tree does not prove that it was drawn, so the picture is measured as
      // well. Both notices exist in the stopping cases, at elements 0 and 2; in the first case
      // element 2 would be a fan row.
      EXPECT_GT(screentest::InkIn(picture, preview_->List()->Elements[0]), 200) << "the stop is not drawn";
      EXPECT_GT(screentest::InkIn(picture, preview_->List()->Elements[2]), 200) << "the skipped lines are not drawn";
    }

    preview_->beginStartPrint();
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
    EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/start").size(), 1u);
  }
}

TEST_F(TaskPreviewTest, AFailedStartCanBeTappedAgain) {
  // The refusal stays in force for the whole test, so the second tap at the end is judged by the
  // pending flag and not by a change of screen.
  farm_->SetReply("gcode-player", "PUT", "/start",
                  Reply{409, common::Json{{"initial_code", 409}, {"message", "принтер занят"}}, {}, {}});
  Open("/storage/jobs/a.gcode", "pl-1");
  ASSERT_TRUE(FramesUntil([&] { return preview_->TimeText() == "1 ч. 2 м."; }));
  preview_->beginStartPrint();
  // The flag falls back once the refusal has reached the preview. Until then a further tap would
  // be ignored.
  ASSERT_TRUE(FramesUntil([&] { return !preview_->StartPending(); }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview);
  const auto starts = farm_->Requests("gcode-player", "PUT", "/start");
  ASSERT_EQ(starts.size(), 1u);
  const auto body = common::Json::parse(starts[0].body);
  EXPECT_EQ(body["printlist"], "pl-1");
  EXPECT_FALSE(body.contains("copy_to_storage")) << "a print-list start does not send the copy choice";
  preview_->beginStartPrint();
  EXPECT_TRUE(preview_->StartPending()) << "a failed start cannot be tried again";
}

// A job that has gone from the drive by the time it is started: the player refuses the
// start and its status reports the same refusal as the last playback's end. The preview
// tells it, and the manager's watch of the playback's end does not tell it again: one
// card for one tap, also when the watch reads the status while the start is on its way.
TEST_F(TaskPreviewTest, AStartOfAJobThatHasGoneIsToldOnce) {
  Open("/storage/jobs/a.gcode");
  ASSERT_TRUE(FramesUntil([&] { return preview_->TimeText() == "1 ч. 2 м."; }));
  // A failed ASSERT inside a helper only leaves the helper, so the macro is what ends this test
  // too. The first callback taps start, the second tells when the refusal has been taken in.
  ASSERT_NO_FATAL_FAILURE(ExpectARefusedStartToldOnce(
      "Не удалось начать печать", "Cannot open the job file: No such file or directory",
      [&] { preview_->beginStartPrint(); }, [&] { return !preview_->StartPending(); }));
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview);
}

// The metadata reply of a slicer job. Its nozzle_2_type of 3 agrees with the type 3 in the
// scripted nozzles, so by default no nozzle question comes; callers vary completeness and model,
// or change the body afterwards.
Reply SlicerJob(bool complete, const char* model) {
  return Reply{200,
               common::Json{{"proivder", "Meridan"},
                            {"checksum", "c0ffee"},
                            {"meridan",
                             {{"is_complete", complete},
                              {"is_meridan_x2", true},
                              {"compatible_printers", {model}},
                              {"active_nozzles", 4},
                              {"nozzle_1_type", 2},
                              {"nozzle_2_type", 3}}}},
               {},
               {}};
}

// A slicer job that fits: with tool 0's nozzle stored for tool 1 (th0_inverted), the one
// nozzle the job uses matches, so no question comes and the slicer-job preview follows.
TEST_F(TaskPreviewTest, ASlicerJobThatFitsGoesToItsPreview) {
  farm_->SetReply("metadata-analyzer", "PUT", "/metadata", SlicerJob(true, "MERIDAN_K"));
  Open("/storage/jobs/case.mrdq", "pl-1");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMrdqPreview; }));
  // The pointer form of any_cast gives null for another type, so a wrong hand-over fails at the
  // ASSERT instead of throwing.
  const auto* req = std::any_cast<MrdqPreviewRequest>(&blank_->lastData);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->File.Path, "/storage/jobs/case.mrdq");
  EXPECT_EQ(req->PrintlistID, "pl-1");
  // The preview passes a slicer job on without starting a time calculation of its own.
  EXPECT_TRUE(farm_->Requests("time-calculator", "POST", "/calculate_duraton_file").empty());
}

// The questions before a start are answered only by a press: one another notice took away
// starts nothing and leaves nothing, and comes back once the notice is gone.
TEST_F(TaskPreviewTest, AReplacedHotSwapQuestionStartsNothingAndComesBack) {
  // The "hotswap" entry set to true is what makes the question appear before a plain job's start.
  farm_->SetReply("settings", "GET", "/settings",
                  Reply{200, common::Json::parse(R"([[{"ID": "print_copy_to_storage", "Value": false},
                                                      {"ID": "hotswap", "Value": true}]])"),
                        {}, {}});
  Open("/media/usb0/JOB.GCODE");
  ASSERT_TRUE(FramesUntil([&] { return preview_->TimeText() == "1 ч. 2 м."; }));
  preview_->beginStartPrint();
  ASSERT_TRUE(CardWith("Использование горячей замены при печати GCODE"));
  auto notice = NoticeOverCard();
  ASSERT_TRUE(notice);
  // That nothing starts cannot be awaited as an event, so frames run for a second to give a wrong
  // start time to reach the farm.
  FramesFor(1s);
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/start").empty()) << "a replaced question started the print";
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview);
  PressOn(notice, "Закрыть");
  auto again = CardWith("Использование горячей замены при печати GCODE");
  ASSERT_TRUE(again) << "the question did not come back";
  PressOn(again, "Продолжить");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/start").size(), 1u);
  // "Продолжить" starts the print and leaves the hot-swap setting as it was.
  EXPECT_TRUE(farm_->Requests("settings", "POST", "/apply_setting").empty());
}

// The GUI log's lines while it lives.
class LogLines {
 public:
  // The sink captures its own reference to the shared block and not this object, so the block
  // stays alive as long as some copy of the sink does.
  LogLines()
      : previous_(g::SetGuiLogSink([lines = lines_](std::string_view line) {
          // The lock lets lines be added from another thread while a test searches them in Has.
          std::lock_guard lock(lines->mu);
          lines->all.emplace_back(line);
        })) {}
  // Puts back the sink that was in place before, so the objects can follow one another, one for
  // each round of a loop.
  ~LogLines() { g::SetGuiLogSink(previous_); }
  bool Has(const std::string& text) const {
    std::lock_guard lock(lines_->mu);
    return std::any_of(lines_->all.begin(), lines_->all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  struct shared {
    std::mutex mu;
    std::vector<std::string> all;
  };
  // Must stay declared before previous_: members are initialised in declaration order, and the
  // initialiser of previous_ copies this pointer into the sink. The other way round it would copy
  // a pointer not yet built.
  std::shared_ptr<shared> lines_ = std::make_shared<shared>();
  g::LogSink previous_;
};

// What each ending of the hot-swap question does: its two buttons start the print (the
// first with hot swap switched off), the question left unanswered for its limit goes and
// starts as "Продолжить" does, and leaving the preview takes it down and starts nothing.
TEST_F(TaskPreviewTest, EachEndingOfTheHotSwapQuestion) {
  farm_->SetReply("settings", "GET", "/settings",
                  Reply{200, common::Json::parse(R"([[{"ID": "print_copy_to_storage", "Value": false},
                                                      {"ID": "hotswap", "Value": true}]])"),
                        {}, {}});
  struct Case {
    const char* name;
    const char* press;  // null: no press
    bool leave;         // the user leaves the preview instead
    bool starts, hotswapOff;
  };
  // The third and fourth cases both press nothing; they differ in whether the limit runs out or
  // the user leaves, and only the first of these two starts the print.
  const Case cases[] = {
      {"Отключить и продолжить", "Отключить и продолжить", false, true, true},
      {"Продолжить", "Продолжить", false, true, false},
      {"no press within the limit", nullptr, false, true, false},
      {"the preview left", nullptr, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool times_out = !c.press && !c.leave;
    // Only the round that waits for the limit gets a short one, 400 ms. The others keep the full
    // limit, so a slow run cannot end their question before the press or the leaving does.
    SetHotSwapQuestionLimitForTesting(times_out ? std::chrono::nanoseconds(400ms) : kHotSwapQuestionLimit);
    farm_->ClearRequests();
    // A new collector for each round: the timeout line logged in the third round must not be found
    // in the fourth.
    LogLines log;
    Open("/media/usb0/JOB.GCODE");
    ASSERT_TRUE(FramesUntil([&] { return preview_->TimeText() == "1 ч. 2 м."; }));
    preview_->beginStartPrint();
    // The card of the case before stays in the layer's tree, gone: this one is on screen.
    g::ElementPtr card;
    ASSERT_TRUE(FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      const auto texts = screentest::TextsOf(card);
      return sm_->notify.IsActive() &&
             std::find(texts.begin(), texts.end(), "Использование горячей замены при печати GCODE") != texts.end();
    }));
    if (c.press) PressOn(card, c.press);
    if (c.leave) sm_->RequestScreen(si::kTaskSelectorUSB, {});
    // Arrival at the expected screen comes first, then the card must go as well; a question left
    // up over the next screen would fail here.
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == (c.starts ? si::kPrint : si::kTaskSelectorUSB); }));
    ASSERT_TRUE(FramesUntil([&] { return !sm_->notify.IsActive(); })) << "the question's card stayed up";
    // The start task asks the settings and the player before it asks for the print screen.
    EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/start").size(), c.starts ? 1u : 0u);
    const auto applied = farm_->Requests("settings", "POST", "/apply_setting");
    if (c.hotswapOff) {
      ASSERT_EQ(applied.size(), 1u);
      EXPECT_EQ(common::Json::parse(applied[0].body), (common::Json{{"Key", "hotswap"}, {"Value", false}}));
    } else {
      EXPECT_TRUE(applied.empty());
    }
    // The log line tells a start by timeout from one by "Продолжить", which otherwise look the
    // same to the farm. Leaving the preview must not log it either.
    EXPECT_EQ(log.Has("hotswap dialog was replaced or ignored"), times_out);
  }
}

TEST_F(TaskPreviewTest, AReplacedNozzleQuestionComesBackAndGoesOnOnlyOnItsPress) {
  // Changes the job's nozzle type from 3 to 1, so that it no longer agrees with the printer's and
  // the question has to come.
  auto job = SlicerJob(true, "MERIDAN_K");
  (*job.body)["meridan"]["nozzle_2_type"] = 1;  // the printer's tool 0 (inverted) has type 3
  farm_->SetReply("metadata-analyzer", "PUT", "/metadata", job);
  Open("/storage/jobs/case.mrdq", "pl-1");
  ASSERT_TRUE(CardWith("Диаметры сопел в задании и на принтере отличаются"));
  auto notice = NoticeOverCard();
  ASSERT_TRUE(notice);
  // Time for a wrong step to the slicer-job preview to show; the screen must still be this one.
  FramesFor(500ms);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kTaskPreview) << "a replaced question was taken for an answer";
  PressOn(notice, "Закрыть");
  auto again = CardWith("Диаметры сопел в задании и на принтере отличаются");
  ASSERT_TRUE(again) << "the question did not come back";
  PressOn(again, "Продолжить");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kMrdqPreview; }));
}

TEST_F(TaskPreviewTest, SlicerJobsThatCannotRunHereGoBack) {
  // The first job fits by its model but is marked incomplete. The second is complete, but its
  // model needs two tools and the scripted printer lists one.
  for (const auto& [reply, name] : {std::pair{SlicerJob(false, "MERIDAN_K"), "incomplete"},
                                    std::pair{SlicerJob(true, "MERIDAN_K_PRO"), "two tools on a one-tool printer"}}) {
    farm_->SetReply("metadata-analyzer", "PUT", "/metadata", reply);
    Open("/storage/jobs/case.mrdq", "pl-1");
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kTaskSelectorPrintlist; })) << name;
    // The way back carries the print list's id as a plain string, so the selector can open the
    // same list. This form of any_cast throws for another type, which fails the test too.
    EXPECT_EQ(std::any_cast<std::string>(blank_->lastData), "pl-1") << name;
  }
}

}  // namespace
}  // namespace varnod::gui::screens
