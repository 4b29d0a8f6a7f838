/*
 * Builds a grey page from the screen's name, a fixed notice that it is not ready, and a home
 * button whose press asks the screen manager for home.
 */
#include "gui/screens/placeholder.h"

#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens {

glimra::ElementPtr PlaceholderScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  return widgets::windows::CreateBgGreyWithHeader1(name_, "Этот экран пока не готов", theme,
                                                   {HomeButton(theme, [this] { SM.RequestHome(); })}, {});
}

}  // namespace varnod::gui::screens
