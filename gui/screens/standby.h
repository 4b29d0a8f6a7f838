// Screen 1, the home screen of an idle printer: the printer's logo and label, the heater
// temperatures and "Печать", which leads to the print files. Twice a second it checks
// whether the printer became busy (a print, a procedure) and hands over to that screen;
// at the first visit after the power-loss data is ready it offers to continue an
// interrupted print.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/error.h"
#include "common/sync.h"
#include "gui/screens/screen.h"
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

  // The printer read: the type, the screensaver's type, the logo and the label.
  common::Status requestData();
  // What "Печать" asks for: the USB file list with a drive, the print lists without.
  void onPrint();

  bool HasPrinter() const { return hasPrinter_; }
  std::uint32_t LastPrinter() const { return lastPrinter_; }
  // How long the home check waits between two checks.
  std::chrono::milliseconds CheckPeriod{500};
  // How long the power-restore task waits between two reads of the module.
  std::chrono::milliseconds RestorePoll{1000};

 private:
  void offerPowerRestore(std::uint64_t generation);
  void replaceImages();

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<widgets::temperature::TemperatureMonitor> tMonitor_;
  glimra::ElementPtr platformLogo_, printerLabel_;
  std::uint32_t lastPrinter_ = 0;
  bool hasPrinter_ = false;
  std::chrono::steady_clock::time_point nextCheck_;
  // The home check runs on a task (it asks two modules and may wait up to 2 s for them);
  // its answer comes back here and Update takes it without waiting. One at a time.
  std::shared_ptr<common::Channel<ScreenIndex>> homeAnswers_ = std::make_shared<common::Channel<ScreenIndex>>(1);
  bool checking_ = false;
  std::shared_ptr<std::atomic<std::uint64_t>> restoreGeneration_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> restoreOffered_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace varnod::gui::screens
