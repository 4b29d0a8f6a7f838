// Screens 24 and 25, two debug views for judging and correcting the panel's colours: the
// 24 patches of a colour-checker chart, six at a time over the whole screen (each tap
// shows the next six, the tap after the last leaves), and the built-in colour-adjust
// tables, one of which is applied to everything the GUI draws until another is chosen
// or the program restarts (nothing is stored).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"

namespace varnod::gui::screens {

using colorPallete = std::array<glimra::Color, 6>;
// The chart's four palettes, in the order they are shown.
const std::vector<colorPallete>& colorCheckerPalletes();

class ColorGradingScreen : public Screen {
 public:
  explicit ColorGradingScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  // For tests: the button over the whole screen and the patches' colours it shows.
  const std::shared_ptr<glimra::Button>& Content() const { return content_; }
  std::vector<glimra::Color> ShownPatches() const;
  int CurrentPallete() const { return currentPallete_; }

 private:
  void tap();

  ScreenManager& SM;
  std::shared_ptr<glimra::Button> content_;
  std::vector<colorPallete> colorPalletes_;
  std::shared_ptr<common::Channel<colorPallete>> switchPallete_;
  int currentPallete_ = 0;
};

// One built-in colour table: its row label and its encoded image (a 1024 × 32 strip of
// a 32 × 32 × 32 cube).
struct builtinLut {
  std::string title;
  std::vector<std::uint8_t> encoded;
};
const std::vector<builtinLut>& builtinLuts();

class LutScreen : public Screen {
 public:
  explicit LutScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  // For tests.
  const std::shared_ptr<glimra::ScrollElement>& List() const { return list_; }
  double LastScroll() const { return lastScroll_; }
  std::size_t Pending() const { return populateChan_ ? populateChan_->Size() : 0; }
  void Back();

 private:
  void addEntry(const builtinLut& lut, glimra::ElementList& rows);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> list_;
  // Quick taps are kept up to this many; more are dropped rather than waited for.
  std::shared_ptr<common::Channel<std::vector<std::uint8_t>>> populateChan_;
  double lastScroll_ = 0;
};

}  // namespace varnod::gui::screens
