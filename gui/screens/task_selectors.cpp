/*
 * Shows the print lists, and the tasks of one list, as scrolling pages that refresh themselves.
 * Create stores what the request needs and calls begin, which sets up a fresh list, stop signal
 * and one-slot channel; a background task then builds rows through requestContent, and Update
 * moves them from the channel into the list. Leaving the page fires the stop signal, and the
 * destructor waits for tasks still running. Tapping a row leads from the lists to one list, and
 * from there to the task preview.
 */
#include "gui/screens/task_selectors.h"

#include <thread>

#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/paths/paths.h"
#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/screen_requests/screen_requests.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;

constexpr char kPrintlistModule[] = "printlist";

// The last row is followed by a 16 px gap instead of the 2 px one.
void EndRows(g::ElementList& rows) {
  // Swaps out the separator that ends the last row; back() on an empty vector would be undefined,
  // hence the check.
  if (!rows.empty()) rows.back() = g::NewSeparator({}, {16, 16});
}

}  // namespace

std::string TaskLabel(const modules::printlist::Task& task) {
  return task.name.empty() ? paths::Base(task.task_path) : task.name;
}

// A task blocked on the full channel sees the stop within 100 ms, but one inside a request must
// finish that call first, so this can block for as long as the call takes.
listScreen::~listScreen() {
  if (stop_) stop_->Fire();
  while (inflight_->load() > 0) std::this_thread::sleep_for(5ms);
}

void listScreen::begin(ScreenIndex previous, ScreenIndex id) {
  SM.SetDashboardActive(true);
  // Coming from a lower index starts at the top; coming back from a higher one, such as from a
  // list opened out of this page, keeps the stored position.
  if (previous < id) currentScrollPos_ = 0;
  needsScrollPosRestore_ = true;
  printlistApi_.port = modframe::ResolveModule(kPrintlistModule);
  scroll_ = NewList();
  // A task of the previous visit keeps its own copies of the old signal and channel, so its late
  // rows cannot land in the new list.
  if (stop_) stop_->Fire();
  stop_ = std::make_shared<common::Signal>();
  updateContentChan_ = std::make_shared<common::Channel<g::ElementList>>(1);
  nextRefresh_ = std::chrono::steady_clock::now() + RefreshPeriod;
  startRequest();
}

void listScreen::startRequest() {
  // The task holds the screen only while it is shown: leaving fires `stop` and the screen
  // object lives as long as its table.
  ++*inflight_;
  // The shared pointers are captured by value because begin replaces the members while a task may
  // still run.
  widgets::tasks::Start("list content", [this, out = updateContentChan_, stop = stop_, inflight = inflight_] {
    if (!stop->Fired()) {
      // An empty optional sends nothing, which leaves the rows on screen as they are.
      auto list = requestContent();
      while (list && !stop->Fired() && !out->SendFor(*list, 100ms)) {
      }
    }
    // Must stay the last step: once the count is zero the destructor may return, and only the
    // captured counter is sure to exist.
    --*inflight;
  });
}

// Row handlers call this before they request the next screen, since begin replaces scroll_ on the
// way back.
void listScreen::keepScrollPosition() {
  if (scroll_) currentScrollPos_ = scroll_->GetScrollPositionNormalized();
}

void listScreen::updateContent(g::ElementList list) {
  if (!scroll_) return;
  for (const auto& e : scroll_->Elements) {
    if (e) e->Free();
  }
  scroll_->SetElements(std::move(list));
  // The position can be restored only once there are rows, so it waits for the first content after
  // begin; later refreshes leave the user's scrolling alone.
  if (needsScrollPosRestore_) {
    scroll_->SetScrollPositionNormalized(currentScrollPos_);
    needsScrollPosRestore_ = false;
  }
}

// Does nothing before the first begin. A frame that takes rows leaves the refresh check to the
// next one.
void listScreen::Update(double, Point2D, const g::ElementList&) {
  if (!updateContentChan_) return;
  if (auto list = updateContentChan_->TryRecv()) {
    updateContent(std::move(*list));
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now >= nextRefresh_) {
    // The period runs from the start of a request, not its end, so a slow one can overlap the
    // next; inflight_ therefore counts tasks.
    nextRefresh_ = now + RefreshPeriod;
    startRequest();
  }
}

void listScreen::OnScreenExit() {
  if (stop_) stop_->Fire();
}

g::ElementPtr TaskSelectorPrintlists::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                             const std::any&) {
  // Set before begin, whose task reads it while building rows; scroll_ in turn exists only after
  // begin.
  theme_ = theme;
  begin(previous, id);
  auto usb = widgets::buttons::CreateDarkDefaultSmallButton("USB", theme,
                                                            [this](g::Button&) { SM.RequestScreen(si::kTaskSelectorUSB, {}); });
  return widgets::windows::CreateBgGreyWithHeader1("Принтлисты", "", theme,
                                                   {HomeButton(theme, [this] { SM.RequestHome(); }), usb}, {scroll_});
}

// Runs on the background task. A failed read is logged and then treated as no lists, so this page
// always gets content.
std::optional<g::ElementList> TaskSelectorPrintlists::requestContent() {
  auto lists = printlistApi_.GetAllPrintLists();
  if (!lists) log::Line(lists.error().Message());
  g::ElementList rows;
  for (const auto& pl : lists ? *lists : std::vector<modules::printlist::PrintList>{}) {
    AppendSelectorRow(rows, pl.name, artwork::Icon::SlicerJob, theme_, [this, id = pl.id] {
      keepScrollPosition();
      SM.RequestScreen(si::kTaskSelectorPrintlist, id);
    });
  }
  if (rows.empty()) return g::ElementList{EmptyListText("Нет принтлистов", theme_.Disabled)};
  EndRows(rows);
  return rows;
}

g::ElementPtr TaskSelectorPrintlist::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                            const std::any& data) {
  theme_ = theme;
  // Without an id in the data, the page keeps the list it showed before.
  if (const auto* list_id = DataAs<std::string>(data)) printlistID_ = *list_id;
  begin(previous, id);
  auto usb = widgets::buttons::CreateDarkDefaultSmallButton("USB", theme,
                                                            [this](g::Button&) { SM.RequestScreen(si::kTaskSelectorUSB, {}); });
  return widgets::windows::CreateBgGreyWithHeader1(
      "Задания", "", theme, {BackButton(theme, [this] { SM.RequestScreen(si::kTaskSelectorPrintlists, {}); }), usb},
      {scroll_});
}

std::optional<g::ElementList> TaskSelectorPrintlist::requestContent() {
  auto list = printlistApi_.GetPrintList(printlistID_);
  // Unlike a list without tasks, which shows its own text, a failed read leaves the current rows
  // in place.
  if (!list) {
    log::Line(list.error().Message());
    return std::nullopt;
  }
  g::ElementList rows;
  for (const auto& task : list->tasks) {
    const std::string label = TaskLabel(task);
    AppendSelectorRow(rows, label, task.taskType == 0 ? artwork::Icon::GcodeFile : artwork::Icon::SlicerJob, theme_,
                      [this, label, path = task.task_path, id = printlistID_] {
                        keepScrollPosition();
                        screen_requests::TaskPreviewRequest preview;
                        // The preview gets the label from the row, so a task without a name
                        // arrives under its file's name.
                        preview.File.Name = label;
                        preview.File.Path = path;
                        preview.PrintlistID = id;
                        SM.RequestScreen(si::kTaskPreview, preview);
                      });
  }
  if (rows.empty()) return g::ElementList{EmptyListText("Нет заданий", theme_.Disabled)};
  EndRows(rows);
  return rows;
}

}  // namespace varnod::gui::screens
