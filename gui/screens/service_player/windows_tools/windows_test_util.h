// What the window tests share: a theme whose colours all differ, a snapshot from JSON
// widget data, walks over element trees and taps delivered through the tree as a finger
// would (press and release at an element's centre after a drawn frame).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/test_util.h"
#include "gui/glimra/text.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player::testing {

namespace g = glimra;

inline theme::Theme DistinctTheme() {
  theme::Theme t;
  theme::Color* all[] = {&t.White, &t.Accent, &t.Pressed, &t.Disabled, &t.Dark,     &t.Basic,
                         &t.Back,  &t.Counter, &t.Darkness, &t.Light,  &t.Log,      &t.CounterA};
  std::uint8_t n = 10;
  for (theme::Color* c : all) {
    *c = {n, static_cast<std::uint8_t>(n + 1), static_cast<std::uint8_t>(n + 2), 255};
    n = static_cast<std::uint8_t>(n + 20);
  }
  return t;
}

inline Snapshot SnapshotWith(const char* widget_data, std::vector<Button> buttons = {}) {
  Snapshot s;
  s.Title = "Заголовок";
  s.Buttons = std::move(buttons);
  s.WidgetData = WidgetDataMap(common::Json::parse(widget_data));
  s.ScreenTheme = DistinctTheme();
  return s;
}

inline void Walk(const g::ElementPtr& e, const std::function<void(const g::ElementPtr&)>& fn) {
  if (!e) return;
  fn(e);
  for (const auto& c : e->GetChildren()) Walk(c, fn);
}

inline std::vector<std::string> Texts(const g::ElementPtr& root) {
  std::vector<std::string> out;
  Walk(root, [&](const g::ElementPtr& e) {
    if (auto t = std::dynamic_pointer_cast<g::Text>(e)) out.push_back(t->Value);
  });
  return out;
}

inline bool HasText(const g::ElementPtr& root, const std::string& value) {
  for (const auto& t : Texts(root)) {
    if (t == value) return true;
  }
  return false;
}

inline std::shared_ptr<g::Text> TextWith(const g::ElementPtr& root, const std::string& value) {
  std::shared_ptr<g::Text> out;
  Walk(root, [&](const g::ElementPtr& e) {
    if (auto t = std::dynamic_pointer_cast<g::Text>(e); t && !out && t->Value == value) out = t;
  });
  return out;
}

// The first grid, depth first, with these column and row rules.
inline std::shared_ptr<g::GridLayout> GridWith(const g::ElementPtr& root, const std::vector<double>& columns,
                                               const std::vector<double>& rows) {
  std::shared_ptr<g::GridLayout> out;
  Walk(root, [&](const g::ElementPtr& e) {
    if (auto grid = std::dynamic_pointer_cast<g::GridLayout>(e);
        grid && !out && grid->Columns == columns && grid->Rows == rows) {
      out = grid;
    }
  });
  return out;
}

// The innermost button whose tree shows `label`.
inline std::shared_ptr<g::Button> ButtonShowing(const g::ElementPtr& root, const std::string& label) {
  std::shared_ptr<g::Button> out;
  Walk(root, [&](const g::ElementPtr& e) {
    if (auto b = std::dynamic_pointer_cast<g::Button>(e); b && HasText(b->Element_, label)) out = b;
  });
  return out;
}

// Whether `element` is in the tree below `root`.
inline bool Contains(const g::ElementPtr& root, const g::ElementPtr& element) {
  bool found = false;
  Walk(root, [&](const g::ElementPtr& e) { found = found || e == element; });
  return found;
}

inline std::vector<std::shared_ptr<g::Button>> ButtonsUnder(const g::ElementPtr& root) {
  std::vector<std::shared_ptr<g::Button>> out;
  Walk(root, [&](const g::ElementPtr& e) {
    if (auto b = std::dynamic_pointer_cast<g::Button>(e)) out.push_back(b);
  });
  return out;
}

// A window's root laid out and drawn at 800 x 480, as the player's content cell shows it.
class WindowTest : public g::testutil::ToolkitTest {
 protected:
  void Show(const g::ElementPtr& root) {
    ASSERT_TRUE(root);
    root->SetPosition({0, 0});
    root->SetSize({800, 480});
    Draw(root);
  }
  // A press and a release at the centre of `target`, delivered through `root`.
  void Tap(const g::ElementPtr& root, const g::ElementPtr& target) {
    ASSERT_TRUE(target);
    const g::Point2D p = target->GetPosition();
    const g::Point2D s = target->GetSize();
    auto press = Event(g::EventPress, p.X + s.X / 2, p.Y + s.Y / 2);
    root->ProcessInputEvent(press);
    auto release = Event(g::EventRelease, p.X + s.X / 2, p.Y + s.Y / 2);
    root->ProcessInputEvent(release);
  }
};

}  // namespace varnod::gui::screens::service_player::testing
