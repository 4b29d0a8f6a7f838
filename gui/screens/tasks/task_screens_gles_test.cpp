// The task screens drawn by the GLES 2 backend on a real window under a private Xvfb, its
// atlas cut to the tests' 1024 px: pictures of a print list with a missing task and a task
// of a very long name, and of a preview that tells refused lines under such a name, read
// back from the screen as it shows them.
#include <future>

#include <gtest/gtest.h>

#include "gui/glimra/renderer/gles_backend.h"
#include "gui/glimra/testing/gl_leaks.h"
#include "gui/glimra/testing/gles_window.h"
#include "gui/screens/screen_test_util.h"
#include "gui/screens/tasks/screen_picture_test_util.h"
#include "gui/screens/tasks/task_preview.h"
#include "gui/screens/tasks/task_selectors.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

// The 20 characters "Кронштейн крепления " come 15 times. The text ends in a blank, and as UTF-8
// it takes 38 bytes a turn, 570 in all.
std::string LongName() {
  std::string name;
  for (int i = 0; i < 15; ++i) name += "Кронштейн крепления ";  // 300 letters and blanks
  return name;
}

// Has to stay above kScript, which joins it in while it is itself being built: globals of one
// source file are initialized in the order they are defined.
const std::string kLong = LongName();

const std::string kScript = R"({"modules": {
  "printlist": {"routes": [{"method": "POST", "path": "/get_printlist", "body": {"name": "Утро", "id": "pl-1", "tasks": [
      {"uid": "t1", "name": "", "task_path": "/storage/jobs/bracket.gcode", "taskType": 0},
      {"uid": "t2", "name": "Корпус", "task_path": "/media/usb0/case.mrdq", "taskType": 2, "missing": true},
      {"uid": "t3", "name": ")" + kLong + R"(", "task_path": "/storage/jobs/long.gcode", "taskType": 0}]}}]},
  "metadata-analyzer": {"routes": [{"method": "PUT", "path": "/metadata", "body": {"proivder": "Unknown", "checksum": "c0ffee"}}]},
  "time-calculator": {"routes": [
    {"method": "POST", "path": "/calculate_duraton_file", "body": "sess-1"},
    {"method": "POST", "path": "/get_time_calculation_session_data", "body": {"ID": "sess-1", "Progress": 100,
     "PrintTime": 3725.9, "Errors": ["line 12: Unknown command:\"G5\"", "line 40: Must home axis first"],
     "StopLine": 40, "SkippedLines": 1}}]},
  "storage-access": {"routes": [
    {"method": "GET", "path": "/gcode/recirculation", "body": {"value": 35}},
    {"method": "GET", "path": "/gcode/intake", "body": {"value": 60}}]},
  "notification-manager": {"routes": [{"method": "GET", "path": "/", "body": []}]}}})";

class TaskScreensGlesTest : public screentest::ScreenFarmTest {
 protected:
  static void SetUpTestSuite() { display_.Start(); }
  static void TearDownTestSuite() { display_.Stop(); }

  // Each step needs the one before: a window for the context, a context for the backend. A failed
  // ASSERT leaves SetUp at once with the later members still null, which is why TearDown tests
  // them.
  void SetUp() override {
    ScreenFarmTest::SetUp();
    window_ = g::testing::OpenGlesWindow("task screens", 800, 480);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    gl_ = SDL_GL_CreateContext(window_);
    ASSERT_NE(gl_, nullptr) << SDL_GetError();
    g::GlesOptions o;
    o.max_texture_size = 1024;
    auto b = g::NewGLESRenderBackend(window_, o);
    ASSERT_TRUE(b) << b.error().Message();
    gles_ = *b;
    // The fixture keeps its own pointers to the two screens beside the manager's table, so that
    // the tests can look into their lists and titles.
    StartWith(kScript.c_str(), [this](ScreenManager& m, ScreenTable& table) {
      tasks_ = std::make_shared<TaskSelectorPrintlist>(m);
      preview_ = std::make_shared<TaskPreview>(m);
      table[si::kTaskSelectorPrintlist] = tasks_;
      table[si::kTaskPreview] = preview_;
    });
    glim_.Context().SetBackend(gles_);
  }
  // Takes down in the reverse order: the screens go first, then the backend while its GL context
  // still exists, then the context, and the window last.
  void TearDown() override {
    ScreenFarmTest::TearDown();
    tasks_.reset();
    preview_.reset();
    if (glim_.Context().HasBackend()) glim_.Context().DestroyBackend();
    gles_.reset();
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
  }

  // The window as the screen shows it, read back while the frames are drawn here.
  image_utils::NRGBA Picture(const std::string& name) {
    // The capture waits on a thread of its own because this thread has to go on drawing frames;
    // the deadline bounds that wait at 10 s.
    auto rgb = std::async(std::launch::async, [this] {
      g::CaptureContext c;
      c.deadline = std::chrono::steady_clock::now() + 10s;
      return glim_.CaptureRect(c, SDL_Rect{0, 0, 800, 480}, 1, false);
    });
    while (rgb.wait_for(5ms) != std::future_status::ready) {
      // Asks for a redraw at each turn, so that a frame comes even when nothing on the screen has
      // changed.
      g::RequestRedraw();
      EXPECT_TRUE(glim_.RunFrameAfterInput(800, 480, 0.016));
    }
    image_utils::NRGBA img(800, 480);
    auto px = rgb.get();
    EXPECT_TRUE(px) << px.error().Message();
    // Anything but 800 x 480 x 3 = 1,152,000 bytes gives back the picture without the screen's
    // pixels, and the copy below never reads past the end.
    if (!px || px->size() != 800u * 480u * 3u) return img;
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 800; ++x) {
        // Three bytes a pixel, row after row: x = 2, y = 1 starts at byte (800 + 2) * 3 = 2406.
        const std::uint8_t* s = px->data() + (static_cast<std::size_t>(y) * 800 + x) * 3;
        std::uint8_t* d = img.At(x, y);
        d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255;
      }
    }
    screentest::SavePicture(img, name);
    return img;
  }
  // Searches depth first and gives the element itself if it is a text; null when there is none
  // below it.
  static std::shared_ptr<g::Text> FirstText(const g::ElementPtr& e) {
    if (!e) return nullptr;
    if (auto t = std::dynamic_pointer_cast<g::Text>(e)) return t;
    for (const auto& c : e->GetChildren()) {
      if (auto t = FirstText(c)) return t;
    }
    return nullptr;
  }

  static inline g::testing::GlesSuiteDisplay display_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  std::shared_ptr<g::QuadBackend> gles_;
  std::shared_ptr<TaskSelectorPrintlist> tasks_;
  std::shared_ptr<TaskPreview> preview_;
};

TEST_F(TaskScreensGlesTest, APrintListWithAMissingTaskAndAVeryLongName) {
  sm_->RequestScreen(si::kTaskSelectorPrintlist, std::string("pl-1"));
  // Three tasks make six elements, as a gap follows each row. The rows are therefore at 0, 2 and
  // 4, which is what row * 2 picks below.
  ASSERT_TRUE(FramesUntil([&] { return tasks_->List() && tasks_->List()->Elements.size() == 6; }));
  const auto picture = Picture("gles_printlist_missing_and_long_tasks");
  for (std::size_t row = 0; row < 3; ++row) {
    EXPECT_GT(screentest::InkIn(picture, FirstText(tasks_->List()->Elements[row * 2]), 30), 300)
        << "row " << row << " shows no text";
  }
  EXPECT_EQ(FirstText(tasks_->List()->Elements[2])->Value, "Файл не найден · Корпус");
}

TEST_F(TaskScreensGlesTest, APreviewTellsRefusedLinesUnderAVeryLongTitle) {
  screen_requests::TaskPreviewRequest req;
  req.File.Name = kLong;
  req.File.Path = "/storage/jobs/long.gcode";
  sm_->RequestScreen(si::kTaskPreview, req);
  // Waits for the title, both notices and the full list together, as the picture must not be taken
  // of a half-filled preview. The title's pointer is tested before its value is read.
  ASSERT_TRUE(FramesUntil([&] {
    return preview_->Title() && preview_->Title()->Value == kLong && preview_->LineNotices().size() == 2 &&
           preview_->List()->Elements.size() == 8;
  }));
  const auto picture = Picture("gles_task_preview_refused_lines_long_name");
  EXPECT_GT(screentest::InkIn(picture, preview_->Title(), 30), 300) << "the title shows no text";
  EXPECT_GT(screentest::InkIn(picture, preview_->List()->Elements[0], 30), 200) << "the stop shows no text";
  EXPECT_GT(screentest::InkIn(picture, preview_->List()->Elements[2], 30), 200) << "the skipped lines show no text";
  // The order counts too: the stop comes before the number of skipped lines.
  EXPECT_EQ(preview_->LineNotices(), (std::vector<std::string>{"Печать остановится на строке 40: принтер её не выполнит",
                                                               "Строк, которые не будут выполнены: 1"}));
}

}  // namespace
}  // namespace varnod::gui::screens
