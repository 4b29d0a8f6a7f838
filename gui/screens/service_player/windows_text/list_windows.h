// Three pages of the service player that show a form's buttons and texts:
//
// - the list page (layout type 1, and every type without a window of its own): button 0
//   as the back arrow beside the title, the other buttons as a choice list (the ids in
//   "selected" drawn in the accent colour), and a right panel with the named values of
//   "fields" and, under them, the button named by "metaBtnId";
// - the notice page (type 9): title, subtitle and description over a row of buttons;
// - the text-input page (type 10): the value being edited, and the keyboard opened at
//   once through the player (title, value and answer prefix from the widget data,
//   button 0 as the cancel).
//
// None keeps user state: every snapshot rebuilds the tree. A tap sends the record of the
// button it was built from. Render thread only.
#pragma once

#include "gui/glimra/element.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

class ServicePlayerList : public Window {
 public:
  ServicePlayerList(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerList() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double, glimra::Point2D) override {}
  void UpdateProgress(double) override {}

 private:
  void build();
  glimra::ElementPtr buildRightPanel(const Button* meta);

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
};

class ServicePlayerNotify : public Window {
 public:
  ServicePlayerNotify(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerNotify() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double, glimra::Point2D) override {}
  void UpdateProgress(double) override {}

 private:
  void build();
  glimra::ElementPtr createButtons();

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
};

class ServicePlayerInputString : public Window {
 public:
  ServicePlayerInputString(Snapshot snapshot, Callbacks callbacks);
  ~ServicePlayerInputString() override;

  void Free() override;
  glimra::ElementPtr Root() override { return root_; }
  // Rebuilds and asks for the editor again (a new form of this type, after the server
  // refused a text, opens the keyboard again).
  void SetSnapshot(Snapshot snapshot) override;
  void Update(double, glimra::Point2D) override {}
  void UpdateProgress(double) override {}

 private:
  void build();
  glimra::ElementPtr createBottomButton();
  void requestInput();

  theme::Theme theme_;
  Callbacks callbacks_;
  Snapshot snapshot_;
  glimra::ElementPtr root_;
};

WindowPtr NewServicePlayerList(Snapshot snapshot, Callbacks callbacks);
WindowPtr NewServicePlayerNotify(Snapshot snapshot, Callbacks callbacks);
WindowPtr NewServicePlayerInputString(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player
