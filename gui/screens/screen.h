// The contract between the screen manager and the screens: what a screen offers, when the
// manager calls it, and the record of one requested screen change. Everything here runs
// on the render thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <vector>

#include "gui/glimra/element.h"
#include "gui/screens/screen_indexes/screen_indexes.h"
#include "gui/theme/theme.h"

namespace varnod::gui::screens {

using glimra::Point2D;
using theme::Theme;

class Screen {
 public:
  virtual ~Screen() = default;
  // Each time the screen becomes current: `size` is the area below the header row (the
  // whole window for screen 0), `previous` the screen that was current when the change
  // was asked for, `id` the slot entered (one type serves two slots), `data` the
  // request record of the change. Returns the screen's root element.
  virtual glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                    const std::any& data) = 0;
  // Once per frame while current; `children` are the header slot and the screen's root.
  virtual void Update(double dt, Point2D size, const glimra::ElementList& children) = 0;
};

// Screens that run pollers, sockets or timers stop them here, when the manager leaves
// them and before their root element is freed.
class ScreenWithExit {
 public:
  virtual ~ScreenWithExit() = default;
  virtual void OnScreenExit() = 0;
};

struct ScreenChangeRequest {
  ScreenIndex PrevScreenID = 0;
  ScreenIndex ID = 0;
  std::any Data;
};

class ScreenManager;
// The screen table: one object per slot, an empty slot is null.
using ScreenTable = std::vector<std::shared_ptr<Screen>>;
using ScreenTableFactory = std::function<ScreenTable(ScreenManager&)>;

// A record of type T in a change's data, or none.
template <typename T>
const T* DataAs(const std::any& data) {
  return std::any_cast<T>(&data);
}

}  // namespace varnod::gui::screens
