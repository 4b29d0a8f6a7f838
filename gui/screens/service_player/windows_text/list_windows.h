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
#include "gui/screens/service_player/core/rebuilt_window.h"
#include "gui/screens/service_player/core/window.h"

namespace varnod::gui::screens::service_player {

class ServicePlayerList : public RebuiltWindow {
 public:
  ServicePlayerList(Snapshot snapshot, Callbacks callbacks);

 private:
  void build() override;
  glimra::ElementPtr buildRightPanel(const Button* meta);
};

class ServicePlayerNotify : public RebuiltWindow {
 public:
  ServicePlayerNotify(Snapshot snapshot, Callbacks callbacks);

 private:
  void build() override;
  glimra::ElementPtr createButtons();
};

class ServicePlayerInputString : public RebuiltWindow {
 public:
  ServicePlayerInputString(Snapshot snapshot, Callbacks callbacks);

  // Rebuilds and asks for the editor again (a new form of this type, after the server
  // refused a text, opens the keyboard again).
  void SetSnapshot(Snapshot snapshot) override;

 private:
  void build() override;
  glimra::ElementPtr createBottomButton();
  void requestInput();
};

WindowPtr NewServicePlayerList(Snapshot snapshot, Callbacks callbacks);
WindowPtr NewServicePlayerNotify(Snapshot snapshot, Callbacks callbacks);
WindowPtr NewServicePlayerInputString(Snapshot snapshot, Callbacks callbacks);

}  // namespace varnod::gui::screens::service_player
