// Screen 1, the home screen of an idle printer: the printer's logo and label, the heater
// temperatures and "Печать", which leads to the print files. Twice a second it checks
// whether the printer became busy (a print, a procedure) and hands over to that screen;
// at the first visit after the power-loss data is ready it offers to continue an
// interrupted print, in the ways the server says it can run. A way it refuses is said and
// the offer made again with the others; after a restore it took, the next visit asks
// again (a restored print that failed is offered once more). Only the user's press
// answers the offer: a question another notice took away is asked again when that notice
// is gone, and an offer left unanswered when the screen is left is made again at the
// next visit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/sync.h"
#include "gui/screens/screen.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/screens/home_decision.h"
#include "gui/widgets/temperature/temperature.h"

namespace varnod::gui::screens {

class StandbyScreen : public Screen, public ScreenWithExit {
 public:
  explicit StandbyScreen(ScreenManager& sm) : SM(sm) {}
  ~StandbyScreen() override;

  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // What "Печать" asks for, from a task: the USB file list with a drive, the print lists
  // without.
  void onPrint();

  bool HasPrinter() const { return hasPrinter_; }
  std::uint32_t LastPrinter() const { return lastPrinter_; }
  // How long the home check waits between two checks.
  std::chrono::milliseconds CheckPeriod{500};
  // How long the power-restore task waits between two reads of the module.
  std::chrono::milliseconds RestorePoll{1000};

 private:
  // Waits on a task for the power-loss data, then makes the offer; the visit's end stops
  // the wait.
  void offerPowerRestore();
  void replaceImages();
  // Render thread: takes what the visit's tasks found (the printer type, the home screen).
  void takeAnswers();

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<widgets::temperature::TemperatureMonitor> tMonitor_;
  glimra::ElementPtr platformLogo_, printerLabel_;
  std::uint32_t lastPrinter_ = 0;
  bool hasPrinter_ = false;
  std::chrono::steady_clock::time_point nextCheck_;
  // The visit's tasks: the printer read (until it succeeds), one home check at a time and
  // the power-restore offer.
  widgets::tasks::Stop visit_;
  widgets::tasks::Queue<std::uint32_t> printerTypes_;
  // The home decisions. A print started from elsewhere whose job could not be prepared
  // ends before a check sees it playing: the screen manager's playback watch tells that.
  widgets::tasks::Queue<ScreenIndex> homeAnswers_;
  bool homeAsked_ = false;
  std::shared_ptr<HomePorts> homePorts_ = std::make_shared<HomePorts>();
  // Whether this screen object has made the power-loss offer and the user answered it;
  // kRestored: with a restore, after which the offer is made again should there be one.
  enum : int { kNotOffered, kOffering, kOffered, kRestored };
  std::shared_ptr<std::atomic<int>> restoreOffer_ = std::make_shared<std::atomic<int>>(kNotOffered);
};

}  // namespace varnod::gui::screens
