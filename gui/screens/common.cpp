/*
 * Builds the small widgets that screens share and carries work from waiting tasks back to the
 * thread that draws. Taps reach callers through callbacks wrapped so that an empty one does
 * nothing. AskThen waits for its answer on a task and leaves the follow-up in a RenderQueue, where
 * it stays until the owner calls Run or drops it with Clear. ServeEditor is meant to be called at
 * the start of a screen's frame, and its result decides whether the rest of that frame happens.
 */
#include "gui/screens/common.h"

#include "gui/glimra/separator.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace buttons = widgets::buttons;

std::shared_ptr<g::Button> IconButton(artwork::Icon icon, const theme::Theme& theme, std::function<void()> tap) {
  return buttons::CreatePrimaryIconButton(artwork::IconBytes(icon), 10, theme, [tap = std::move(tap)](g::Button&) {
    // Calling an empty std::function throws std::bad_function_call, so a button made without an
    // action must be checked here.
    if (tap) tap();
  });
}

std::shared_ptr<g::Button> HomeButton(const theme::Theme& theme, std::function<void()> tap) {
  return IconButton(artwork::Icon::Home, theme, std::move(tap));
}

void RequestHomeOnTask(ScreenManager& sm) {
  widgets::tasks::Start("home", [sm = &sm] { sm->RequestHome(); });
}

std::shared_ptr<g::Button> BackButton(const theme::Theme& theme, std::function<void()> tap) {
  return IconButton(artwork::Icon::Back, theme, std::move(tap));
}

std::shared_ptr<g::ScrollElement> NewList() {
  auto list = std::make_shared<g::ScrollElement>();
  list->ScrollDeceleration = 2000;
  return list;
}

void AppendSelectorRow(g::ElementList& list, const std::string& label, artwork::Icon icon, const theme::Theme& theme,
                       std::function<void()> tap) {
  auto row = buttons::CreateSelectorButton(label, artwork::IconBytes(icon), theme,
                                           [tap = std::move(tap)](g::Button&) {
                                             if (tap) tap();
                                           },
                                           false);
  row->SetSize({100, 72});
  list.push_back(row);
  list.push_back(g::NewSeparator({}, {2, 2}));
}

void ReplaceRows(g::ScrollElement& list, g::ElementList rows) {
  for (const auto& e : list.Elements) {
    // The old rows are freed before they are replaced, so `rows` must not contain any of them.
    // Null entries are allowed.
    if (e) e->Free();
  }
  list.SetElements(std::move(rows));
}

void NotifyOk(ScreenManager& sm, const std::string& title, const std::string& subtitle, const std::string& description) {
  sm.QueueNotify({title, subtitle, description, {"Ок"}, nullptr});
}

g::ElementPtr EmptyListText(const std::string& text, theme::Color color, double height) {
  auto t = widgets::text::NewText(text, widgets::text::List3(), color, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  t->SetSize({100, height});
  return t;
}

bool ServeEditor(widgets::input::Input* editor, ScreenManager& sm, double dt, g::Point2D size,
                 const g::ElementList& children, const theme::Theme& theme) {
  if (!editor || !editor->ShouldServeRequest()) return false;
  editor->Update(dt, size, children);
  if (editor->HasStarted()) return true;
  // Asked again because Update may have ended the request. The editor is started over children[1],
  // so a root with fewer than two children leaves it waiting.
  if (editor->ShouldServeRequest() && children.size() > 1) {
    editor->Start(children[1], sm.Glimra, theme);
    return true;
  }
  return false;
}

void RenderQueue::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  pending_.push_back(std::move(fn));
}

void RenderQueue::Run() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock and running outside it lets a job call Post without deadlocking on
    // the mutex. What it posts waits for the next Run.
    run.swap(pending_);
  }
  for (auto& fn : run) fn();
}

void RenderQueue::Clear() {
  std::lock_guard lock(mu_);
  // A batch that Run has already swapped out is not reached from here.
  pending_.clear();
}

void AskThen(ScreenManager& sm, notifications::Notification question, const std::shared_ptr<common::Signal>& stop,
             const std::shared_ptr<RenderQueue>& later, std::function<void(int)> then) {
  auto answer = std::make_shared<common::Channel<int>>(1);
  question.PressedCallbackChan = answer;
  sm.QueueNotify(std::move(question));
  // `stop` fires when the screen is left: the card goes with the visit, and what is
  // posted after that is never run. A question another notice took away is no answer.
  widgets::tasks::Start("question", [layer = &sm.notify, answer, stop, later, then = std::move(then)] {
    const auto pressed = notifications::AwaitAnswer(*layer, answer, stop).Pressed();
    // Guards the moment of posting only. Work already in the queue goes away through Clear.
    if (pressed && !stop->Fired()) later->Post([then, p = *pressed] { then(p); });
  });
}

const modules::settings::SettingsEntry* FindSetting(const modules::settings::SettingsList& list,
                                                    const std::string& id) {
  for (const auto& group : list) {
    for (const auto& entry : group) {
      // The result points into `list`, so it is valid only while the list lives unchanged.
      if (entry.ID == id) return &entry;
    }
  }
  return nullptr;
}

}  // namespace varnod::gui::screens
