/*
 * Builds both screens in two steps: Create returns a page with a placeholder at once, while a
 * loader task fetches the list, turns it into rows and leaves them in the visit's queue for a
 * later Update. The row rules are plain functions of their arguments, free of drawing and threads.
 * A tap goes through serviceStarter, which runs the start rule and the request on another task.
 * The screens' fields belong to the render thread, so tasks work on copies and on the shared
 * visit, whose stop is fired before the screen lets go of it.
 */
#include "gui/screens/service_menu/service_menu.h"

#include <utility>

#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/service_menu/hidden_services.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/modules/services/api_client/services_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace buttons = widgets::buttons;
namespace svc = modules::services;

namespace {

inline constexpr char kMenuTitle[] = "Сервис";
inline constexpr char kStartFailedTitle[] = "Ошибка";
inline constexpr char kStartFailedSubtitle[] = "Не удалось запустить процедуру";
inline constexpr char kStartFailedDefault[] = "Повторите попытку позже";
inline constexpr char kListFailedDefault[] = "Не удалось получить список процедур";

// Atomic because tasks read the deadlines while a test may set them from its own thread. Each call
// reads its deadline as it begins, so a change affects later calls only.
std::atomic<std::int64_t> g_listDeadlineMs{kMenuListDeadline.count()};
std::atomic<std::int64_t> g_startDeadlineMs{kMenuStartDeadline.count()};
std::chrono::milliseconds ListDeadline() { return std::chrono::milliseconds(g_listDeadlineMs.load()); }
std::chrono::milliseconds StartDeadline() { return std::chrono::milliseconds(g_startDeadlineMs.load()); }

// What a failed call tells the user: the module's refusal in its own words, the time the
// server let pass without an answer, else `fallback`.
std::string FailureText(const common::Error& err, const std::string& fallback) {
  if (err.Is(kNoAnswer)) return err.Message();
  return requestErrorMessage(err, fallback);
}

// The list from the module, or an empty one and the text that says why (and a log line)
// when it cannot be read, or is not read within the deadline.
struct fetchedList {
  svc::ServicesList list;
  std::optional<std::string> failure;
};
fetchedList FetchList(const widgets::tasks::Stop& visit) {
  auto list = CallWithin<svc::ServicesList>(ListDeadline(), visit, "services list", [] {
    svc::ServicesApiClient client;
    client.Resolve();
    return client.ListAllServices();
  });
  if (!list) {
    GUI_LOGF("unable to get services list: %v", list.error());
    // The empty list goes along with the reason, so both loaders can run their row rules without a
    // special case: screen 7 gets no rows, screen 8 finds no group.
    return {{}, FailureText(list.error(), kListFailedDefault)};
  }
  return {std::move(*list), std::nullopt};
}

// The start itself: POST "/start", then the player with the first form, or without one
// when the module answered that the procedure runs but has shown none yet (the player
// waits for it). A start the module does not answer in time is a failed start.
void startService(ScreenManager& sm, const std::string& group, std::int32_t index,
                  const std::optional<InCategoryRequest>& back) {
  // No visit's stop is passed here, unlike in FetchList: a start once sent is not called off
  // because the user left the menu. The lambda copies the group and index, so it depends on
  // nothing of the caller's.
  auto form = CallWithin<svc::FullForm>(StartDeadline(), nullptr, "service start", [group, index] {
    svc::ServicesApiClient client;
    client.Resolve();
    return client.StartService(group, index);
  });
  // The entry, not the form, decides success: a missing form may still mean a running procedure.
  // An empty entry has to imply a failed call, since the branch below reads form.error().
  auto entry = PlayerEntryAfterStart(form, back ? std::optional<std::any>(*back) : std::nullopt);
  if (!entry) {
    GUI_LOGF("unable to start service %s:%d: %v", group, index, form.error());
    sm.QueueNotify({kStartFailedTitle, kStartFailedSubtitle, FailureText(form.error(), kStartFailedDefault), {"Ок"},
                    nullptr});
    return;
  }
  if (!form) GUI_LOGF("service %s:%d runs without a form yet: %v", group, index, form.error());
  sm.RequestScreen(si::kServicePlayerMain, std::move(*entry));
}

// The placeholder shown until the loader's rows arrive.
g::ElementPtr Placeholder(const Theme& theme) { return EmptyListText("...", theme.White, 96); }

// Takes the visit's rows, when they are there, into the list (render thread).
void TakeContent(const std::shared_ptr<serviceMenuVisit>& visit, const std::shared_ptr<g::ScrollElement>& scroll,
                 ScreenManager& sm) {
  // The visit is null before the first Create and after OnScreenExit; Update may then run without
  // effect. TryRecv does not wait, so a frame without news leaves the placeholder alone.
  if (!visit || !scroll) return;
  auto content = visit->content->TryRecv();
  if (!content) return;
  // The loader only raises this flag; the change of screen is requested here, and the partly built
  // rows are dropped with the content.
  if (content->groupMissing) {
    sm.RequestScreen(si::kServicesSelector, {});
    return;
  }
  ReplaceRows(*scroll, std::move(content->rows));
}

// Hands the rows over unless the visit is over; the queue is the visit's own and has
// room for this one list, so the task never waits.
void Deliver(const std::shared_ptr<serviceMenuVisit>& visit, serviceMenuContent content) {
  // The check merely saves work. If the visit ends right after it, the rows land in a queue that
  // no screen reads any more, and they go away with the last reference to the visit.
  if (visit->stop->Fired()) return;
  (void)visit->content->TrySend(std::move(content));
}

}  // namespace

void SetServiceMenuDeadlinesForTesting(std::chrono::milliseconds list, std::chrono::milliseconds start) {
  g_listDeadlineMs = list.count();
  g_startDeadlineMs = start.count();
}

// ---- Rules ----

ServiceGroupTitles serviceGroupTitles(const modules::localization::Localization& record) {
  ServiceGroupTitles out;
  // Converting the record's struct to JSON lets the loop walk its fields by name, so a new group
  // needs no change here. The result needs a name of its own because items() refers to it
  // throughout the loop.
  const common::Json groups = record.Services.Groups;
  for (const auto& [key, value] : groups.items()) {
    out[key] = value.get<modules::localization::HintOrExplanation>();
  }
  return out;
}

std::string getGroupTitle(const ServiceGroupTitles& titles, const std::string& group) {
  auto it = titles.find(group);
  if (it == titles.end() || it->second.Title.empty()) return group;
  return it->second.Title;
}

// For a menu of procedure "Slow" with index 0 and a bare group "g", with "hidden" among the groups
// and showHidden set, the rows carry the indexes 0, none, none. The braces fill serviceMenuRow by
// position, so they must follow its field order.
std::vector<serviceMenuRow> servicesMenuRows(const svc::ServicesList& list, const ServiceGroupTitles& titles,
                                             bool maintenanceDisabled, bool showHidden) {
  std::vector<serviceMenuRow> rows;
  for (const auto& entry : list.menu) {
    if (entry.service) {
      const auto& s = *entry.service;
      rows.push_back({s.name, entry.group, s.index, s.print_availability,
                      maintenanceDisabled && s.print_availability == svc::kUnavailableDuringPrint});
    } else {
      rows.push_back({getGroupTitle(titles, entry.group), entry.group, std::nullopt, 0, false});
    }
  }
  // The group must really be in the list: a row for an absent one would open screen 8 only to be
  // sent straight back.
  if (showHidden && list.groups.contains(kHiddenServicesGroup)) {
    rows.push_back({getGroupTitle(titles, kHiddenServicesGroup), kHiddenServicesGroup, std::nullopt, 0, false});
  }
  return rows;
}

// No value and an empty vector differ: a group missing from the list sends the user back to the
// menu, while a listed group without procedures stays open with no buttons.
std::optional<std::vector<serviceMenuRow>> servicesGroupRows(const svc::ServicesList& list, const std::string& group,
                                                             bool maintenanceDisabled) {
  auto it = list.groups.find(group);
  if (it == list.groups.end()) return std::nullopt;
  std::vector<serviceMenuRow> rows;
  for (const auto& s : it->second) {
    rows.push_back({s.name, group, s.index, s.print_availability,
                    maintenanceDisabled && s.print_availability == svc::kUnavailableDuringPrint});
  }
  return rows;
}

// ---- Starting ----

void serviceStarter::Start(std::string group, std::int32_t index, svc::PrintAvailability availability,
                           std::optional<InCategoryRequest> back) {
  bool idle = false;
  // Test and set are one atomic step, so of two quick taps just one gets past. A failed exchange
  // writes the current value into its first argument, hence the local variable.
  if (!busy_->compare_exchange_strong(idle, true)) return;
  // The task shares ownership of the busy flag and can clear it even if the starter is gone by
  // then. The manager is held by reference and has to outlive the task.
  widgets::tasks::Start("service start", [&sm = sm_, busy = busy_, group = std::move(group), index, availability,
                                          back = std::move(back)] {
    sm.startServiceWhenAllowed(availability, [&sm, group, index, back] { startService(sm, group, index, back); });
    // Cleared after the start rule returns, whether the procedure was refused, failed or started;
    // otherwise every later tap on this screen would be ignored.
    busy->store(false);
  });
}

// ---- Screen 7 ----

g::ElementPtr ServicesSelector::Create(Point2D, const Theme& th, ScreenIndex, ScreenIndex, const std::any&) {
  // The manager may build the screen again while it is showing, for instance when a print starts,
  // so the former visit is ended here too. The new visit needs a fresh stop, as Deliver drops rows
  // once it has fired.
  OnScreenExit();
  SM.SetDashboardActive(true);
  theme = th;
  scroll = NewList();
  scroll->SetElements({Placeholder(theme)});
  updateContentChan = std::make_shared<serviceMenuVisit>();

  // Everything the task reads is copied here, on the render thread.
  widgets::tasks::Start("services menu", [visit = updateContentChan, sm = &SM, theme = theme,
                                          maintenance = SM.maintenanceDisabled, starter = starter_] {
    const auto fetched = FetchList(visit->stop);
    const auto titles = serviceGroupTitles(sm->GetLocale());
    serviceMenuContent content;
    // The maintenance state is the one copied in Create, while the hidden-group flag is read now,
    // after the fetch. Later changes to either show when the screen is next built.
    for (const auto& row : servicesMenuRows(fetched.list, titles, maintenance, ShowHiddenServices())) {
      auto tap = [sm, starter, row](g::Button&) {
        // This tests whether an index is present, not its value: index 0 is a real procedure and
        // must start.
        if (row.index) {
          starter->Start(row.group, *row.index, row.availability, std::nullopt);
        } else {
          sm->RequestScreen(si::kServicesInCategorySelector, InCategoryRequest{row.group});
        }
      };
      auto button = buttons::CreateSelectorButton(row.label, {}, theme, tap, false);
      button->SetSize({100, 72});
      if (row.disabled) widgets::text::TintTexts(button, theme.Disabled);
      content.rows.push_back(button);
      content.rows.push_back(g::NewSeparator({}, {2, 2}));
    }
    // An empty menu says why it is empty.
    if (fetched.failure) content.rows.push_back(EmptyListText(*fetched.failure, theme.White, 96));
    Deliver(visit, std::move(content));
  });

  // The home decision may wait for the server; it runs beside the render thread.
  auto home = HomeButton(theme, [sm = &SM] { widgets::tasks::Start("services home", [sm] { sm->RequestHome(); }); });
  return widgets::windows::CreateBgGreyWithHeader1(kMenuTitle, "", theme, {home}, {scroll});
}

void ServicesSelector::Update(double, Point2D, const g::ElementList&) { TakeContent(updateContentChan, scroll, SM); }

void ServicesSelector::OnScreenExit() {
  // The loader holds its own reference to the visit, so the reset alone would not tell it to stop.
  // Calling this twice, or before any Create, does nothing.
  if (updateContentChan) updateContentChan->stop->Fire();
  updateContentChan.reset();
}

// ---- Screen 8 ----

g::ElementPtr ServicesInCategorySelector::Create(Point2D, const Theme& th, ScreenIndex, ScreenIndex,
                                                 const std::any& data) {
  OnScreenExit();
  SM.SetDashboardActive(false);
  // Data of another type, or none, keeps the previous request, so the screen shows the group it
  // last had; before any request that is an empty id.
  if (const auto* r = DataAs<InCategoryRequest>(data)) req = *r;
  theme = th;
  scroll = NewList();
  scroll->SetElements({Placeholder(theme)});
  updateContentChan = std::make_shared<serviceMenuVisit>();

  widgets::tasks::Start("services group", [visit = updateContentChan, theme = theme, group = req.GroupID,
                                           maintenance = SM.maintenanceDisabled, starter = starter_] {
    // A list that cannot be read has no group: the menu, which shows why, comes back.
    const auto fetched = FetchList(visit->stop);
    serviceMenuContent content;
    content.rows.push_back(g::NewSimpleRect({}, {1, 1}, theme.Basic));
    auto rows = servicesGroupRows(fetched.list, group, maintenance);
    if (!rows) {
      content.groupMissing = true;
      Deliver(visit, std::move(content));
      return;
    }
    for (const auto& row : *rows) {
      auto tap = [starter, row](g::Button&) {
        // Dereferencing is valid because servicesGroupRows gives each row an index. The group
        // travels along so that the player can return to it.
        starter->Start(row.group, *row.index, row.availability, InCategoryRequest{row.group});
      };
      auto button = buttons::CreateDefaultInput(row.label, "", "btn", theme, tap);
      button->SetSize({100, 72});
      if (row.disabled) {
        button->SetOnPressStart(nullptr);
        button->SetOnPressEnd(nullptr);
        widgets::text::TintTexts(button, theme.Disabled);
      }
      // Each procedure adds four elements after the single leading line, so two procedures make 1
      // + 2 * 4 = 9.
      content.rows.push_back(button);
      content.rows.push_back(g::NewSeparator({}, {1, 1}));
      content.rows.push_back(g::NewSimpleRect({}, {1, 1}, theme.Basic));
      content.rows.push_back(g::NewSeparator({}, {1, 1}));
    }
    Deliver(visit, std::move(content));
  });

  // The header does not wait for the loader: it comes from the locale record and the group id
  // alone.
  const auto titles = serviceGroupTitles(SM.GetLocale());
  std::string title = req.GroupID;
  std::string description;
  // Title and description are taken together: a group whose title is empty shows its id and no
  // description, even if the record has one.
  if (auto it = titles.find(req.GroupID); it != titles.end() && !it->second.Title.empty()) {
    title = it->second.Title;
    description = it->second.Description;
  }
  auto back = BackButton(theme, [sm = &SM] { sm->RequestScreen(si::kServicesSelector, {}); });
  return widgets::windows::CreateWhiteWithAntiscroll(title, description, theme, {back}, {scroll});
}

void ServicesInCategorySelector::Update(double, Point2D, const g::ElementList&) {
  TakeContent(updateContentChan, scroll, SM);
}

void ServicesInCategorySelector::OnScreenExit() {
  if (updateContentChan) updateContentChan->stop->Fire();
  updateContentChan.reset();
}

// The table must already be large enough for both slots. Each screen makes its own starter, so a
// start pending on one does not block taps on the other.
void AddServiceMenuScreens(ScreenTable& table, ScreenManager& sm) {
  table[si::kServicesSelector] = std::make_shared<ServicesSelector>(sm);
  table[si::kServicesInCategorySelector] = std::make_shared<ServicesInCategorySelector>(sm);
}

}  // namespace varnod::gui::screens
