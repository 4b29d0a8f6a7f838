// Screen 6, shown while a job plays: the printed share beside the job's preview, the
// remaining time, the temperatures and the pause or resume button. Module requests run on
// tasks; the render thread takes at most one of their results a frame.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"
#include "gui/widgets/progress_bar/progress_bar.h"
#include "gui/widgets/temperature/temperature.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/metadata_analyzer/models/models.h"

namespace varnod::gui::screens {

using PlaybackStatus = modules::gcode_player::Status;

// How long the offer to print straight from the drive (the copy found no room) waits for
// a press, from its first showing; then its card goes and nothing starts.
inline constexpr std::chrono::seconds kCopyFallbackLimit{120};
std::chrono::nanoseconds CopyFallbackLimit();
void SetCopyFallbackLimitForTesting(std::chrono::nanoseconds limit);

// The job name shown: the playback's own name unless blank, else the path's last element.
std::string playbackTaskName(const PlaybackStatus& status, const std::string& path);
// The countdown text of a finished estimate: `print_time` seconds less the time since it
// was read, plus what the playback lost since the calculation began.
std::string formatEstimatedPrintTime(double print_time, std::int64_t penalty_ns, std::int64_t baseline_ns,
                                     std::chrono::nanoseconds elapsed);

// How long a pause or resume the playback accepted may leave the pause state as it was,
// with no busy spell, before the tapped button is given back (a resume the playback does
// not carry out, with no filament in the nozzle, changes nothing).
inline constexpr std::chrono::seconds kStateChangeWatch{4};
std::chrono::nanoseconds StateChangeWatch();
void SetStateChangeWatchForTesting(std::chrono::nanoseconds watch);

// The answer to a pause or resume tap.
struct StateTapAnswer {
  bool resume = false;
  std::optional<common::Error> err;  // the refusal, or the call that got no answer
};

// The two texts of the lower bar.
struct PrintTexts {
  std::string state, second;
};
PrintTexts printTexts(bool paused, const std::string& explanation, const std::string& task_name);

// The estimate key of a job without a print-time cache key: the essential settings
// signature, then the five line speeds of each tool's speed profile, so that a changed
// profile or setting starts a new estimate. Tools whose profile does not read are left
// out; "" when the tools or the settings do not read.
std::string createSpeedProfilesIdentity();

struct GCodeMetadataResp {
  modules::metadata_analyzer::GCodeMetadata Metadata;
  std::string Image;  // the job's encoded preview; empty without one (or for a job already shown)
  std::string FileName, ReadingID, SpeedProfilesIdentity, TimeCalculationCacheKey;
  std::int64_t TimePenalty = 0;
  bool IsRecovering = false;
};

// The printer's type, for the logo shown in place of a missing preview.
struct PrinterPreviewResp {
  std::uint32_t PrinterType = 0;
  bool Read = false;  // the printer was read (else the type is the default's)
};

struct PrintProgressConfig {
  std::int64_t LinesTotal = 0;
  std::string FileName;
};

struct TimeEstimateUpdate {
  std::uint64_t ID = 0;
  int Progress = 0;
  double PrintTime = 0;
  std::int64_t PenaltyAtStart = 0;
  std::chrono::steady_clock::time_point CalculationStartedAt;
  std::optional<common::Error> Err;
  bool Finished = false;
};

class Print : public Screen, public ScreenWithExit {
 public:
  explicit Print(ScreenManager& sm) : SM(sm) {}
  ~Print() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::string& PrintedText() const { return prcText_; }
  const std::string& StateText() const { return stateText_; }
  const std::string& SecondText() const { return secondText_; }
  const std::string& TimeLabel() const { return timeLabel_; }
  const std::string& TimeValue() const { return timeValue_; }
  const std::shared_ptr<glimra::Button>& StateButton() const { return currentStateButton_; }
  bool IsPaused() const { return isPaused_; }
  const std::shared_ptr<glimra::GImage>& PreviewImage() const { return previewImage_; }
  const std::shared_ptr<glimra::Button>& PreviewBox() const { return previewBox_; }
  const std::string& PreviewBytes() const { return previewBytes_; }
  const std::shared_ptr<widgets::temperature::TemperatureMonitor>& TemperatureMonitor() const { return tMonitor_; }
  // The key of the estimate running or shown (tests).
  const std::string& EstimateKey() const { return lastEstimateKey_; }

  // What the tasks of one entry share; they keep no pointer to the screen.
  struct Shared {
    std::atomic<int> playerPort{0};
    std::atomic<bool> finishedHandled{false};
    std::atomic<bool> copyErrorDialogOpen{false};
    std::atomic<bool> timeEstimateTaskFinished{false};
    std::mutex mu;  // guards lastMetadata
    std::optional<modules::metadata_analyzer::GCodeMetadata> lastMetadata;
    std::shared_ptr<common::Channel<PlaybackStatus>> stateC = std::make_shared<common::Channel<PlaybackStatus>>(1);
    std::shared_ptr<common::Channel<double>> progressC = std::make_shared<common::Channel<double>>(1);
    std::shared_ptr<common::Channel<GCodeMetadataResp>> metadataC =
        std::make_shared<common::Channel<GCodeMetadataResp>>(1);
    std::shared_ptr<common::Channel<PrintProgressConfig>> configC =
        std::make_shared<common::Channel<PrintProgressConfig>>(1);
    std::shared_ptr<common::Channel<TimeEstimateUpdate>> timeC =
        std::make_shared<common::Channel<TimeEstimateUpdate>>(1);
    std::shared_ptr<common::Channel<bool>> refreshC = std::make_shared<common::Channel<bool>>(1);
    std::shared_ptr<common::Channel<PrinterPreviewResp>> printerC =
        std::make_shared<common::Channel<PrinterPreviewResp>>(1);
    std::shared_ptr<common::Channel<StateTapAnswer>> tapC = std::make_shared<common::Channel<StateTapAnswer>>(1);
  };

 private:
  std::shared_ptr<glimra::Button> createButtonForPausedState(bool paused);
  void replaceStateButton(bool paused);
  void applyTapAnswer(const StateTapAnswer& a);
  void giveTapBack(bool resume, const std::optional<common::Error>& err);
  void applyStatus(const PlaybackStatus& s);
  void updatePrintText();
  void requestTimeEstimate(const std::string& reading_id, const std::string& identity, const std::string& cache_key,
                           std::int64_t penalty, bool recovering);
  void ensureTimeEstimate(const std::string& reading_id, const std::string& identity, const std::string& cache_key,
                          std::int64_t penalty);
  void applyTimeEstimate(const TimeEstimateUpdate& u);
  void resetTimeEstimate();
  void updateTimeEstimateText();
  void pushScreensaverData();
  void setImage(const std::string& bytes, const std::string& provider);
  void updatePreviewBackground(const std::string& provider);
  void restorePreviewImage();
  void updatePrinterType();

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::shared_ptr<common::Signal> stopProgressWorker_;
  std::shared_ptr<widgets::temperature::TemperatureMonitor> tMonitor_;
  widgets::progressbar::TaskProgress taskProgress_;
  std::shared_ptr<glimra::Text> printStateText_, printExplanation_, prcTextEl_, timeLabelEl_, timeTextEl_;
  std::shared_ptr<glimra::GridLayout> printStatus_, timeEstimateGrid_;
  std::shared_ptr<glimra::Button> currentStateButton_;
  // The job's preview, kept across entries: the same job shows again at once.
  std::shared_ptr<glimra::GImage> previewImage_ = std::make_shared<glimra::GImage>();
  std::shared_ptr<glimra::Button> previewBox_;
  std::string previewBytes_, previewType_;
  std::string prcText_ = "-%", stateText_, secondText_, timeLabel_, timeValue_;
  double screensaverProgress_ = 0;
  bool isPaused_ = false;
  bool isBusy_ = false;
  std::string explanation_, taskName_, readingID_;
  std::int64_t timePenalty_ = 0;
  std::chrono::steady_clock::time_point lastCountdown_;
  // A tap the playback accepted: the button comes back when the state has not moved by
  // then.
  std::optional<std::chrono::steady_clock::time_point> tapWatchUntil_;
  bool tapResume_ = false;

  // The remaining-time estimate.
  std::string timeEstimateReadingID_, lastEstimateKey_;
  double timeEstimatePrintTime_ = -1;
  int timeEstimateProgress_ = 0;
  bool timeEstimateCalculating_ = false, timeEstimateFailed_ = false;
  std::uint64_t timeEstimateCalculationID_ = 0;
  std::shared_ptr<common::Signal> timeEstimateStop_;
  std::int64_t timeEstimatePenaltyStart_ = 0;
  std::chrono::steady_clock::time_point timeEstimateStartedAt_;
  struct PendingEstimate {
    std::string readingID, identity, cacheKey;
  };
  std::optional<PendingEstimate> pendingTimeEstimate_;
};

}  // namespace varnod::gui::screens
