// The stand-in of a screen that a later part of the interface brings (procedure lists and
// player, settings, network and system screens): its name on a grey page with the home
// button, so that every slot of the table can be entered.
#pragma once

#include <string>

#include "gui/screens/screen.h"

namespace varnod::gui::screens {

class PlaceholderScreen : public Screen {
 public:
  PlaceholderScreen(ScreenManager& sm, std::string name) : SM(sm), name_(std::move(name)) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double, Point2D, const glimra::ElementList&) override {}
  const std::string& Name() const { return name_; }

 private:
  ScreenManager& SM;
  std::string name_;
};

}  // namespace varnod::gui::screens
