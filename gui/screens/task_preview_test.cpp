/*
 * Checks the preview of a print job: which printers a job fits, how its estimate is worded, and
 * how a start is sent. The fixture runs a real TaskPreview in a ScreenManager against scripted
 * module replies; a test opens the screen, draws frames until a reply has taken effect, then reads
 * the requests the farm recorded. Replies need not be there right after a call, so the tests wait
 * with FramesUntil before they check.
 */
#include "gui/screens/task_preview.h"

#include <gtest/gtest.h>

#include "gui/screens/screen_test_util.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

// The last entry wins: KM then K fits at 200 by 200, K then KM does not. An empty list, or an
// unknown name alone, rules nothing out.
TEST(JobFitsPrinter, TheLastKnownModelDecides) {
  struct Case {
    std::vector<std::string> models;
    std::size_t tools;
    double x, y;
    bool fits;
  };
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
  for (const auto& c : cases) EXPECT_EQ(JobFitsPrinter(c.models, c.tools, c.x, c.y), c.fits) << testing::PrintToString(c.models);
}

// Seconds are cut, not rounded: 3725.9 is one hour (3600) plus 125.9, which holds two whole
// minutes, and the last 5.9 are dropped. Zero parts are still written.
TEST(DurationText, WholeHoursAndMinutes) {
  EXPECT_EQ(DurationText(3725.9), "1 ч. 2 м.");
  EXPECT_EQ(DurationText(59), "0 ч. 0 м.");
  EXPECT_EQ(DurationText(36000), "10 ч. 0 м.");
}

// The estimate takes two calls: the first answers with the session id, the second reports that
// session at Progress 100 with the PrintTime behind the expected "1 ч. 2 м.".
constexpr char kScript[] = R"({"modules": {
      "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}},
                                  {"method": "PUT", "path": "/start", "body": {}}]},
      "metadata-analyzer": {"routes": [{"method": "PUT", "path": "/metadata", "body": {"proivder": "Unknown", "checksum": "c0ffee"}}]},
      "time-calculator": {"routes": [
        {"method": "POST", "path": "/calculate_duraton_file", "body": "sess-1"},
        {"method": "POST", "path": "/get_time_calculation_session_data", "body": {"ID": "sess-1", "Progress": 100, "PrintTime": 3725.9}}]},
      "settings": {"routes": [{"method": "GET", "path": "/settings", "body": [[{"ID": "print_copy_to_storage", "Value": true}]]}]},
      "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class TaskPreviewTest : public screentest::ScreenFarmTest {
 protected:
  void SetUp() override {
    ScreenFarmTest::SetUp();
    StartWith(kScript, [this](ScreenManager& m, ScreenTable& table) {
      preview_ = std::make_shared<TaskPreview>(m);
      table[si::kTaskPreview] = preview_;
    });
  }
  void TearDown() override {
    ScreenFarmTest::TearDown();
    // Dropped after the base teardown, so the screen object stays alive throughout that step.
    preview_.reset();
  }
  // An empty `printlist` stands for a file opened on its own; a non-empty one changes the body
  // that a start sends.
  void Open(const std::string& path, const std::string& printlist = "") {
    screen_requests::TaskPreviewRequest req;
    req.File.Name = "bracket.gcode";
    req.File.Path = path;
    req.PrintlistID = printlist;
    sm_->RequestScreen(si::kTaskPreview, req);
    sm_->frame(0.016, {800, 480});
  }

  std::shared_ptr<TaskPreview> preview_;
};

TEST_F(TaskPreviewTest, AGcodeJobShowsItsEstimateAndADoubleTapStartsItOnce) {
  Open("/media/usb0/JOB.GCODE");
  ASSERT_TRUE(FramesUntil([&] { return preview_->TimeText() == "1 ч. 2 м."; })) << preview_->TimeText();
  // A G-code file is not analysed before the preview; only the estimate reads its header.
  EXPECT_EQ(farm_->Requests("metadata-analyzer", "PUT", "/metadata").size(), 1u);

  // No frame runs between the two taps, so the second one meets a start that is still pending and
  // must send nothing.
  preview_->beginStartPrint();
  preview_->beginStartPrint();
  EXPECT_TRUE(preview_->StartPending());
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kPrint; }));
  const auto starts = farm_->Requests("gcode-player", "PUT", "/start");
  ASSERT_EQ(starts.size(), 1u);
  // The whole body is compared, so an added field fails here too. The true copy_to_storage matches
  // the print_copy_to_storage setting in the script.
  EXPECT_EQ(common::Json::parse(starts[0].body),
            (common::Json{{"path", "/media/usb0/JOB.GCODE"}, {"disable_end_routinez", false}, {"copy_to_storage", true}}));
}

TEST_F(TaskPreviewTest, AFailedStartCanBeTappedAgain) {
  farm_->SetReply("gcode-player", "PUT", "/start",
                  Reply{409, common::Json{{"initial_code", 409}, {"message", "принтер занят"}}, {}, {}});
  Open("/storage/jobs/a.gcode", "pl-1");
  ASSERT_TRUE(FramesUntil([&] { return preview_->TimeText() == "1 ч. 2 м."; }));
  preview_->beginStartPrint();
  // The 409 has to clear the pending state without leaving the preview; otherwise the next tap
  // would be swallowed like the second half of a double tap.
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

}  // namespace
}  // namespace varnod::gui::screens
