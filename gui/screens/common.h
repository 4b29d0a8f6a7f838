// Small pieces several screens build the same way: the header's home and back buttons,
// the list rows with their separators, the centred text of an empty list, and the
// owner's step of a modal editor.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/theme/theme.h"
#include "gui/notifications/notifications.h"
#include "gui/widgets/input/input.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/settings/models/common.h"

namespace varnod::gui::screens {

// What the end of a playback that could not prepare its job says when its last error is
// no words of the playback (the request layer's text of a call it made).
inline constexpr char kNotPreparedText[] = "Файл не подготовлен к печати. Повторите попытку.";

class ScreenManager;

// An icon button with a margin of 10 around the icon.
std::shared_ptr<glimra::Button> IconButton(artwork::Icon icon, const theme::Theme& theme,
                                           std::function<void()> tap);
std::shared_ptr<glimra::Button> HomeButton(const theme::Theme& theme, std::function<void()> tap);
// Asks for the home screen from a task of its own: the home decision waits up to 2 s for
// the server, which a tap on the render thread must not.
void RequestHomeOnTask(ScreenManager& sm);
std::shared_ptr<glimra::Button> BackButton(const theme::Theme& theme, std::function<void()> tap);

// A new scroll list with the screens' deceleration of 2000 px/s².
std::shared_ptr<glimra::ScrollElement> NewList();

// One list row of the selectors: a selector button 100 by 72 followed by a 2 px gap.
void AppendSelectorRow(glimra::ElementList& list, const std::string& label, artwork::Icon icon,
                       const theme::Theme& theme, std::function<void()> tap);
// Frees the list's rows and shows `rows` instead.
void ReplaceRows(glimra::ScrollElement& list, glimra::ElementList rows);
// A message with the one button "Ок" and no answer.
void NotifyOk(ScreenManager& sm, const std::string& title, const std::string& subtitle, const std::string& description);
// A centred text 100 px high (preset "List 3") standing for an empty list.
glimra::ElementPtr EmptyListText(const std::string& text, theme::Color color, double height = 100);

// The owner's step of an armed editor (input.h) over the screen's own root, with the
// manager's toolkit root. True while the editor holds the frame (the screen does nothing
// else then).
bool ServeEditor(widgets::input::Input* editor, ScreenManager& sm, double dt, glimra::Point2D size,
                 const glimra::ElementList& children, const theme::Theme& theme);

// The hand-over of work from a screen's tasks to the render thread: a task that waited for
// an answer posts what follows (arming an editor, a save) and the screen's Update runs it.
class RenderQueue {
 public:
  void Post(std::function<void()> fn);
  // Render thread: runs and drops everything posted so far.
  void Run();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> pending_;
};

// Runs `work` on a task and hands its result to `then` on the render thread (through
// `later`, in the screen's next Update); nothing follows when `stop` fires first. For the
// reads and saves a tap starts: the tap comes on the render thread, which must not wait.
template <typename T>
void OnTaskThen(std::string name, const std::shared_ptr<common::Signal>& stop, const std::shared_ptr<RenderQueue>& later,
                std::function<T()> work, std::function<void(T)> then) {
  widgets::tasks::Start(std::move(name), [stop, later, work = std::move(work), then = std::move(then)] {
    auto result = std::make_shared<T>(work());
    if (stop->Fired()) return;
    later->Post([then, result] {
      if (then) then(std::move(*result));
    });
  });
}

// Shows a question and hands the pressed button's index to `then` on the render thread
// (through `later`); nothing follows when `stop` fires first (the card is then taken
// down) or the question is replaced.
void AskThen(ScreenManager& sm, notifications::Notification question, const std::shared_ptr<common::Signal>& stop,
             const std::shared_ptr<RenderQueue>& later, std::function<void(int)> then);

// The first settings entry with the id in any group, or null.
const modules::settings::SettingsEntry* FindSetting(const modules::settings::SettingsList& list,
                                                    const std::string& id);

}  // namespace varnod::gui::screens
