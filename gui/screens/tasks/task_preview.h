// Screen 5, the step between choosing a job and printing it: it reads the job's header,
// shows a plain G-code job with its duration estimate and starts it; a job of the maker's
// slicer is checked against this printer and handed to the slicer-job preview.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include "gui/widgets/input/numeric.h"
#include "server/modules/metadata_analyzer/models/models.h"
#include "server/modules/time_calculator/models/models.h"

namespace varnod::gui::screens {

// The data of the slicer-job preview (screen 15).
struct MrdqPreviewRequest {
  modules::fs_rw::DirEntry File;
  modules::metadata_analyzer::GCodeMetadata Metadata;
  std::string PrintlistID;
};

// Whether a slicer job made for `compatible` models fits a printer with `tools` tools and
// a plane of `max_x` by `max_y` mm: the last known model of the list decides.
bool JobFitsPrinter(const std::vector<std::string>& compatible, std::size_t tools, double max_x, double max_y);
// How the slicer's nozzle types are shown: "0.40 мм" and so on, "-" for unknown types.
std::string NozzleTypeText(int type);
// The text of the nozzle dialogue for the tools to check (0 and 1 by index), with the
// job's and the printer's types of tools 0 and 1.
std::string nozzleMismatchDescription(const int job[2], const int printer[2], const std::vector<int>& tools);

// The job's display name: a file named by its path takes the name of its print-list task.
modules::fs_rw::DirEntry resolvePrintListFileName(const screen_requests::TaskPreviewRequest& req);

// "%d ч. %d м." of whole seconds.
std::string DurationText(double seconds);

// What a print does with the job lines a print-time calculation found fault with: the
// line it stops at, which the printer refuses (0: none), and how many lines it skips,
// words the printer does not know.
struct JobLineFate {
  std::uint32_t StopLine = 0;
  int SkippedLines = 0;
  bool operator==(const JobLineFate&) const = default;
};
JobLineFate LineFateOf(const modules::time_calculator::TimeCalculationSessionData& session);
// What a preview says of them before the start, the stop first; empty for neither.
std::vector<std::string> LineFateTexts(const JobLineFate& fate);
// Runs a print-time calculation of a slicer job to its end, under the cache key its
// estimate uses (so that "Рассчитать" finds it), and gives what a print does with its
// lines; none when the calculation could not run, or when `stop` fired first (the
// session is then cancelled). A task's work: it waits for the calculation.
std::optional<JobLineFate> LineFateOfSlicerJob(const std::string& path,
                                               const modules::metadata_analyzer::GCodeMetadata& metadata,
                                               const common::Signal& stop);

// How long the hot-swap question before a plain job's start waits for a press, from its
// first showing; then its card goes and the print starts as after "Продолжить".
inline constexpr std::chrono::seconds kHotSwapQuestionLimit{120};
std::chrono::nanoseconds HotSwapQuestionLimit();
void SetHotSwapQuestionLimitForTesting(std::chrono::nanoseconds limit);

// What the metadata task reads for the preview, so that the render thread asks nothing:
// the job's metadata and, by its kind, the printer's print area and tool count (a slicer
// job's fit check) or the chamber fan shares (the rows of a plain G-code job).
struct taskPreviewData {
  modules::metadata_analyzer::GCodeMetadata Metadata;
  double MaxX = 0, MaxY = 0;
  std::size_t Tools = 0;
  double Recirculation = 0, Intake = 0;
  // A print-list task whose file the print list marks gone: nothing else is read.
  bool Missing = false;
};

struct taskPreviewTimeCalculation {
  int Progress = 0;
  double PrintTime = 0;
  std::optional<common::Error> Err;
  bool Finished = false;
  JobLineFate Lines;  // of the finished calculation
};

class TaskPreview : public Screen, public ScreenWithExit {
 public:
  explicit TaskPreview(ScreenManager& sm) : SM(sm) {}
  ~TaskPreview() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // The start button's tap: one start request at a time, however often it is tapped.
  void beginStartPrint();
  bool StartPending() const { return startPending_; }
  const std::string& TimeText() const { return timeText_; }
  const std::shared_ptr<glimra::Text>& Title() const { return titleEl_; }
  // The notices of the job's lines (where the print stops, what it skips); none when
  // there is nothing to tell (yet).
  const std::vector<std::string>& LineNotices() const { return lineNotices_; }
  const modules::fs_rw::DirEntry& File() const { return file_; }
  // The fan rows of a plain job: "Циркуляция камеры" and "Охлаждение камеры".
  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  widgets::input::InputNumeric<std::int32_t>* Input() const { return input_.get(); }

 private:
  void onMetadata(const taskPreviewData& d);
  void finishStartPrint(const std::optional<common::Error>& err);
  void setStartButton(const std::string& text, bool disabled);
  void goBack();
  void startTimeCalculation();
  void openMrdqPreview(const modules::metadata_analyzer::GCodeMetadata& m);
  void showFanRows(double recirculation, double intake);
  // The list anew (a list frees the rows it lets go): the notice and the fan rows.
  void showRows();

  ScreenManager& SM;
  screen_requests::TaskPreviewRequest lastReq_;
  std::string PrintlistID;
  std::shared_ptr<glimra::Text> titleEl_, hintEl_;
  std::shared_ptr<glimra::Button> startPrintButton_, timeWidget_;
  Theme theme_;
  modules::fs_rw::DirEntry file_;
  std::shared_ptr<common::Channel<taskPreviewData>> metadataUpdateChan_;
  std::shared_ptr<common::Channel<taskPreviewTimeCalculation>> timeCalcC_;
  std::shared_ptr<common::Channel<std::optional<common::Error>>> startResultC_;
  bool startPending_ = false;
  std::shared_ptr<common::Signal> timeCalcStop_;
  std::string timeText_;
  std::vector<std::string> lineNotices_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::optional<std::pair<double, double>> fans_;  // recirculation and intake, once read
  std::unique_ptr<widgets::input::InputNumeric<std::int32_t>> input_;
};

}  // namespace varnod::gui::screens
