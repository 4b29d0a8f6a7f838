/*
 * Draws two linked touchscreen lists, the boot sessions and the events of one session, from data
 * that background tasks fetch. Create makes a fresh queue and stop signal and starts a load; the
 * task puts its result in the queue, and Update takes it out, then fills the list or starts a
 * retry countdown. Events first become a plan of rows, then lazily made elements, and a tap on a
 * group only marks the list for a rebuild. The screens reach each other through RequestScreen and
 * keep their scroll positions for the way back.
 */
#include "gui/screens/logs/event_log.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/image.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/image_utils/image.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/logs/lazy_row.h"
#include "gui/screens/logs/log_common.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/event_localization/event_localization.h"
#include "server/modules/logger/models/event_code.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace lg = modules::logger;
namespace buttons = widgets::buttons;

namespace {

constexpr char kTitle[] = "Журнал событий";
constexpr char kSessionsTitle[] = "Журнал включений";
constexpr char kPickDrive[] = "Выбор накопителя";

// The colours of the four levels: the code text and the background of highlighted rows.
struct levelColors {
  theme::Color code, highlight;
};
// Warnings and errors have fixed colours, while ordinary messages follow the theme. The highlight
// alpha of 25 out of 255 is about a tenth, so the row text stays readable over it.
levelColors ColorsOf(std::uint32_t code, const Theme& theme) {
  switch (lg::LevelOf(code)) {
    case lg::LogLevel::kWarning:
      return {{255, 140, 95, 255}, {197, 123, 49, 25}};
    case lg::LogLevel::kError:
      return {{255, 100, 95, 255}, {197, 49, 49, 25}};
    case lg::LogLevel::kFatalError:
      return {{233, 8, 0, 255}, {255, 100, 95, 25}};
    case lg::LogLevel::kMessage:
      break;
  }
  return {theme.Accent, theme.Log};
}

// The chevron picture: the icon painted in `color` with its own alpha, then turned.
std::vector<std::uint8_t> MakeChevron(bool expanded, theme::Color color) {
  namespace iu = image_utils;
  auto decoded = iu::DecodeWebP(artwork::IconBytes(artwork::Icon::ListChevron));
  if (!decoded) {
    GUI_LOGF("unable to decode chevron icon: %v", decoded.error());
    return {};
  }
  const iu::NRGBA& src = *decoded;
  const int w = src.width, h = src.height;
  // A quarter turn swaps width and height, a half turn keeps them. For a 3x2 icon the source pixel
  // (2,0) lands at (0,0) of a 2x3 picture when expanded, and at (0,1) of a 3x2 one when collapsed.
  iu::NRGBA out = expanded ? iu::NRGBA(h, w) : iu::NRGBA(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // 180°: (w-1-x, h-1-y); 90° counter-clockwise: (y, w-1-x).
      std::uint8_t* d = expanded ? out.At(y, w - 1 - x) : out.At(w - 1 - x, h - 1 - y);
      d[0] = color.R;
      d[1] = color.G;
      d[2] = color.B;
      d[3] = src.At(x, y)[3];
    }
  }
  auto png = iu::EncodePNG(out);
  if (!png) {
    GUI_LOGF("unable to encode chevron icon: %v", png.error());
    return {};
  }
  return std::move(*png);
}

std::shared_ptr<g::Text> HintOf(const g::ElementList& children) {
  return std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "hint"));
}

// Looks the port up anew for each request. It is called only inside the request lambdas of tasks,
// so the render thread does not wait for it.
lg::LoggerApiClient Logger() { return lg::LoggerApiClient{ModulePort("logger"), ""}; }

}  // namespace

// ---- Rules ----

std::vector<eventRowPlan> planEventRows(const std::vector<LoggerEvent>& events, const std::map<int, bool>& expanded) {
  std::vector<eventRowPlan> rows;
  rows.reserve(events.size());
  int group = 0;
  // Walks from the newest event back, one group per pass. With events A, A, B (oldest first) and
  // group 1 expanded, the rows are B (event 2, group 0), the head of A (event 1, size 2), then its
  // children, events 1 and 0.
  for (std::size_t end = events.size(); end > 0; ++group) {
    // The group runs from `end - 1` (its newest event) down to `begin`.
    std::size_t begin = end - 1;
    while (begin > 0 && events[begin - 1].code == events[end - 1].code &&
           events[begin - 1].additional_data == events[end - 1].additional_data) {
      --begin;
    }
    const std::size_t size = end - begin;
    const auto it = expanded.find(group);
    // A group of one never opens, even if its number is marked in the map, so a single event gets
    // no child row repeating it.
    const bool open = size > 1 && it != expanded.end() && it->second;
    rows.push_back({end - 1, size, group, open, false, rows.size() % 2 == 0});
    if (open) {
      // The head's newest event appears again as the first child, since the head gives up its time
      // column while open. The row count taken before each push is the new row's position, which
      // keeps the stripes alternating.
      for (std::size_t i = end; i-- > begin;) rows.push_back({i, 1, group, false, true, rows.size() % 2 == 0});
    }
    end = begin;
  }
  return rows;
}

double scrollRange(std::size_t rows, double visible) {
  // With 310 px visible, 20 rows give 620 - 310 = 310, while 5 rows give 155 - 310, raised to 0
  // because the list fits.
  return std::max(0.0, static_cast<double>(rows) * kEventRowHeight - visible);
}

std::string sessionHint(const LoggerSession& session) {
  const std::string suffix =
      hasNoWallClock(session) ? ", время от включения принтера" : " от " + localDateTime(sessionInstant(session, 0));
  return common::Sprintf("Все события, произошедшие при запуске №%d%s", session.id, suffix);
}

std::string sessionRowLabel(const LoggerSession& session) {
  const std::string suffix = hasNoWallClock(session) ? "" : " от " + localDateTime(sessionInstant(session, 0));
  return common::Sprintf("Запуск %d%s", session.id, suffix);
}

std::string formatTimestamp(const LoggerSession& session, const LoggerEvent& event) {
  // Event timestamps count from the start of the session, so the session's uptime is added to get
  // the time since boot.
  if (hasNoWallClock(session)) return formatSinceBoot(session.uptime + event.timestamp);
  return localDateTime(sessionInstant(session, event.timestamp));
}

theme::Color levelCodeColor(std::uint32_t code, const Theme& theme) { return ColorsOf(code, theme).code; }
theme::Color levelHighlightColor(std::uint32_t code, const Theme& theme) { return ColorsOf(code, theme).highlight; }

const std::vector<std::uint8_t>& chevronBytes(bool expanded, theme::Color color) {
  // A rebuild makes one chevron per group: decoding and encoding the icon each time would
  // cost more than the rest of the row.
  static std::mutex mu;
  static std::map<std::array<std::uint8_t, 5>, std::vector<std::uint8_t>> cache;
  std::lock_guard lock(mu);
  const std::array<std::uint8_t, 5> key{static_cast<std::uint8_t>(expanded), color.R, color.G, color.B, color.A};
  auto it = cache.find(key);
  // A failed icon is stored as an empty picture too, so it is logged once per key and not tried
  // again. Entries are never erased and map nodes do not move, so the returned reference stays
  // valid after the lock is released.
  if (it == cache.end()) it = cache.emplace(key, MakeChevron(expanded, color)).first;
  return it->second;
}

// ---- Screen 26 ----

LoggerScreen::~LoggerScreen() {
  // Repeats what OnScreenExit does, for a screen destroyed without being left first; the same
  // signal may therefore be fired twice.
  if (stop_) stop_->Fire();
}

void LoggerScreen::OnScreenExit() {
  if (stop_) stop_->Fire();
}

g::ElementPtr LoggerScreen::Create(Point2D, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                                   const std::any& data) {
  theme_ = theme;
  scroll_ = NewList();
  // The previous visit's task holds its own stop signal, which must be fired before the member is
  // replaced. The new signal and queue must both exist before startLoad, which copies them into
  // its task.
  if (stop_) stop_->Fire();
  stop_ = widgets::tasks::NewStop();
  fetchContentC_ = std::make_shared<common::Channel<updateLoggerEvent>>(1);
  g::ElementList header;
  retryIn_ = -1;
  if (const auto* req = DataAs<LoggerRequestData>(data)) {
    restoredScroll_ = 0;
    startLoad(req->SessionId);
    header.push_back(BackButton(theme, [this] { SM.RequestScreen(si::kLoggerSessionSelector, {}); }));
  } else {
    // Only the way back from the session list returns to where the user was.
    if (id >= previous) lastScroll_ = 0;
    restoredScroll_ = lastScroll_;
    startLoad(std::nullopt);
    header.push_back(BackButton(theme, [this] { SM.RequestScreen(si::kSettings, {}); }));
    header.push_back(buttons::CreateOptionButton("История", theme, [this](g::Button&) {
      lastScroll_ = scrollOffset();
      SM.RequestScreen(si::kLoggerSessionSelector, {});
    }));
  }
  // Clearing after startLoad loses no data: however fast the task is, its answer waits in the
  // queue until Update takes it.
  expandedGroups_.clear();
  plan_.clear();
  events_ = std::make_shared<std::vector<LoggerEvent>>();
  session_ = {};
  isRebuildNeeded_ = false;
  // The old text elements belong to the previous window. Update finds the new ones by their ids
  // among the children it is given.
  titleEl_.reset();
  hintEl_.reset();
  SM.SetDashboardActive(true);
  auto content = g::NewMarginLayout({scroll_}, {0, 0, 40, 0});
  return widgets::windows::CreateWhiteWithAntiscroll(kTitle, "", theme, std::move(header), {content});
}

void LoggerScreen::startLoad(std::optional<std::uint64_t> session) {
  // Kept so that a retry asks for the same thing: a chosen session again, or whichever session is
  // the latest by then.
  shownSession_ = session;
  // The task holds only its queue and stop signal: the screen may be entered again (a
  // new queue) or its table replaced while the module answers.
  widgets::tasks::Start("event log", [session, out = fetchContentC_, stop = stop_, limit = timings.readLimit] {
    updateLoggerEvent update;
    // Moves `update` into the queue, so the task must return right after calling this, as each
    // caller does. A set `failure` is what tells Update that the other fields hold no data.
    const auto nothing = [&](std::string shown) {
      update.failure = std::move(shown);
      if (!stop->Fired()) OfferNewest(*out, std::move(update));
    };
    const auto failed = [&](const char* what, const common::Error& err, std::string shown) {
      GUI_LOGF(what, err);
      nothing(std::move(shown));
    };
    if (session) {
      auto found = CallWithin<LoggerSession>(limit, "event session", [id = *session] { return Logger().GetSession(id); });
      if (!found) {
        return failed("unable to fetch given session: %v", found.error(), common::Sprintf(kSessionUnreadable, *session));
      }
      update.session = *found;
    } else {
      auto sessions = CallWithin<lg::GetSessionsResponse>(limit, "event sessions", [] { return Logger().GetSessions(); });
      if (!sessions) return failed("unable to fetch sessions list: %v", sessions.error(), kEventsUnreadable);
      // A log without a session yet (new, or just reset) gets its first one at the
      // server's next start; the screen says so and asks again meanwhile.
      if (sessions->sessions.empty()) return nothing(kNoSessions);
      // The list comes oldest first, so its last element is the latest session; the selector
      // reverses the same list for display.
      update.session = sessions->sessions.back();
    }
    auto events = CallWithin<lg::GetEventsResponse>(limit, "event list",
                                                    [id = update.session.id] { return Logger().GetSessionEvents(id); });
    if (!events) {
      return failed(session ? "unable to fetch given session content: %v" : "unable to fetch current session content: %v",
                    events.error(), kEventsUnreadable);
    }
    update.events = std::move(events->events);
    if (!stop->Fired()) OfferNewest(*out, std::move(update));
  });
}

void LoggerScreen::Update(double dt, Point2D, const g::ElementList& children) {
  if (!hintEl_) hintEl_ = HintOf(children);
  if (!titleEl_) titleEl_ = std::dynamic_pointer_cast<g::Text>(g::PickElementByID(children, "title"));
  if (auto update = fetchContentC_ ? fetchContentC_->TryRecv() : std::nullopt) {
    if (update->failure) {
      if (hintEl_) hintEl_->SetText(*update->failure);
      // The countdown begins in this same call, in the block below. A negative value means that no
      // retry is due.
      retryIn_ = timings.retryEvery;
    } else {
      events_ = std::make_shared<const std::vector<LoggerEvent>>(std::move(update->events));
      session_ = update->session;
      isRebuildNeeded_ = true;
      if (hintEl_) hintEl_->SetText(sessionHint(session_));
    }
  }
  if (retryIn_ >= 0) {
    // A negative `dt` counts as zero, so it cannot lengthen the wait. Once the value drops below
    // zero the load starts a single time, and the countdown rests until another failure sets it.
    retryIn_ -= std::max(0.0, dt);
    if (retryIn_ < 0) startLoad(shownSession_);
  }
  if (isRebuildNeeded_) {
    isRebuildNeeded_ = false;
    setEntriesKeepingScroll(createEntries());
  }
}

void LoggerScreen::toggleGroup(int group) {
  // A number not yet in the map is inserted as false and flipped, so the first tap opens the
  // group.
  expandedGroups_[group] = !expandedGroups_[group];
  // The rebuild waits for Update: the tapped row is not replaced inside its own click handler, and
  // several taps before it cost one rebuild.
  isRebuildNeeded_ = true;
}

double LoggerScreen::scrollOffset() {
  if (!scroll_) return 0;
  // Turns the 0 to 1 position into pixels. This relies on every list element being one row of
  // kEventRowHeight, which createEntries ensures.
  return scroll_->GetScrollPositionNormalized() * scrollRange(scroll_->Elements.size(), scroll_->GetSize().Y);
}

g::ElementList LoggerScreen::createEntries() {
  plan_ = planEventRows(*events_, expandedGroups_);
  // Rows are made when first drawn, perhaps long after this build, so they share a snapshot.
  // Reading `plan_` directly would make index `i` point at another row once the plan changes.
  auto source = std::make_shared<eventRowsSource>(eventRowsSource{events_, session_, SM.GetLocale(), theme_, plan_});
  g::ElementList rows;
  rows.reserve(plan_.size());
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    rows.push_back(std::make_shared<LazyRow>(kEventRowHeight, [this, source, i] { return createEntry(source, i); }));
  }
  return rows;
}

g::ElementPtr LoggerScreen::createEntry(const std::shared_ptr<const eventRowsSource>& source, std::size_t index) {
  const eventRowPlan& row = source->plan[index];
  const LoggerEvent& event = (*source->events)[row.event];
  const Theme& theme = source->theme;
  const auto code = lg::ParseEventCode(event.code);
  const auto colors = ColorsOf(event.code, theme);
  // Only the head of a repeated group folds; single events and child rows open the details
  // instead.
  const bool foldable = row.groupSize > 1 && !row.child;

  g::ElementPtr chevron;
  if (foldable) {
    const auto& bytes = chevronBytes(row.expanded, colors.code);
    if (!bytes.empty()) chevron = g::NewCenterLayout({g::newImage(bytes, true, 0, false)});
  }
  // An open head leaves the time and the count to its children, and its count column shrinks to
  // zero width. A single event or a child shows ×1.
  const std::string time = row.expanded ? "" : formatTimestamp(source->session, event);
  auto grid = g::NewGridLayout(
      {chevron, createLogText(lg::CodeToString(code), colors.code), nullptr,
       createLogText(lg::LocalizeEvent(event.additional_data, code, source->locale).Title, theme.Dark), nullptr,
       createLogText(row.expanded ? "" : common::Sprintf("×%d", row.groupSize), theme.Accent), nullptr,
       createLogText(time, theme.Basic)},
      {row.child ? 44.0 : 24.0, 58, 16, -1, 8, row.expanded ? 0.0 : 44.0, 15, 151}, {-1});

  auto b = std::make_shared<g::Button>();
  b->Element_ = grid;
  b->CornerRadius = 0;
  b->Color_ = row.highlighted ? colors.highlight : theme::Color{0, 0, 0, 0};
  b->Size = {100, kEventRowHeight};
  if (foldable) {
    b->OnClickEvent = [this, group = row.group](g::Button&) { toggleGroup(group); };
  } else {
    // The event is copied, so the handler does not depend on the snapshot. The details use the
    // locale at the time of the tap, while the row's title keeps the one from the build.
    b->OnClickEvent = [this, event](g::Button&) {
      const auto n = lg::CreateEventNotification(event, SM.GetLocale());
      SM.QueueNotify({n.Title, n.SubTitle, n.Description, {"Закрыть"}, nullptr});
    };
  }
  return b;
}

void LoggerScreen::setEntriesKeepingScroll(g::ElementList rows) {
  // Must be read before the rows are replaced, because the normalized position means something
  // only against the old row count. An empty list has no position yet, so the offset saved on
  // entry is used.
  const double offset = scroll_->Elements.empty() ? restoredScroll_ : scrollOffset();
  const std::size_t count = rows.size();
  ReplaceRows(*scroll_, std::move(rows));
  const double range = scrollRange(count, scroll_->GetSize().Y);
  // With 310 px visible, growing from 30 to 50 rows moves the range from 620 to 1240, so an offset
  // of 310 goes from 0.5 to 0.25. Collapsing can leave the offset beyond the new range, hence the
  // cap at 1; a zero range is skipped to avoid dividing by it.
  if (range > 0) scroll_->SetScrollPositionNormalized(std::min(1.0, offset / range));
}

// ---- Screen 27 ----

LoggerSessionSelector::~LoggerSessionSelector() {
  if (stop_) stop_->Fire();
}

void LoggerSessionSelector::OnScreenExit() {
  if (stop_) stop_->Fire();
}

g::ElementPtr LoggerSessionSelector::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  theme_ = theme;
  scroll_ = NewList();
  // A single placeholder until the first answer; Update counts a list of one element as empty.
  scroll_->SetElements({EmptyListText("...", theme.Dark, 96)});
  if (stop_) stop_->Fire();
  stop_ = widgets::tasks::NewStop();
  updateContentChan_ = std::make_shared<common::Channel<updateLoggerSessions>>(1);
  retryIn_ = -1;
  selector_ = std::make_unique<widgets::partition_selector::PartitionSelector>();
  selector_->OnPartitionSelectedCallback([this](const std::string& path) { exportLogs(path); });
  exportResultChan_ = std::make_shared<common::Channel<std::string>>(1);
  auto back = BackButton(theme, [this] {
    // Going back to the latest events forgets the position, whereas opening a session saves it, so
    // returning from that session lands on the same place.
    lastScroll_ = 0;
    SM.RequestScreen(si::kLogger, {});
  });
  export_ = buttons::CreateOptionButton("На USB", theme, [this](g::Button&) {
    if (selector_) selector_->Request(kPickDrive);
  });
  requestContent();
  return widgets::windows::CreateWhiteWithAntiscroll(kSessionsTitle, "", theme, {back, export_}, {scroll_});
}

void LoggerSessionSelector::requestContent() {
  widgets::tasks::Start("event sessions", [out = updateContentChan_, stop = stop_, limit = timings.readLimit] {
    updateLoggerSessions update;
    auto sessions = CallWithin<lg::GetSessionsResponse>(limit, "event sessions", [] { return Logger().GetSessions(); });
    if (sessions) {
      update.newestFirst = std::move(sessions->sessions);
      std::reverse(update.newestFirst.begin(), update.newestFirst.end());
    } else {
      GUI_LOGF("unable to fetch sessions list: %v", sessions.error());
      update.err = sessions.error();
    }
    // A failure is queued as well, since Update needs it to start the retry.
    if (!stop->Fired()) OfferNewest(*out, std::move(update));
  });
}

g::ElementList LoggerSessionSelector::addEntry(g::ElementList rows, const LoggerSession& session) {
  auto b = buttons::CreateDefaultInput(sessionRowLabel(session), "", "btn", theme_, [this, id = session.id](g::Button&) {
    if (scroll_) lastScroll_ = scroll_->GetScrollPositionNormalized();
    SM.RequestScreen(si::kLogger, LoggerRequestData{id});
  });
  b->SetSize({100, 72});
  // Each session adds four elements: the button, then a line between two separators.
  rows.push_back(b);
  rows.push_back(g::NewSeparator({}, {1, 1}));
  rows.push_back(g::NewSimpleRect({}, {1, 1}, theme_.Basic));
  rows.push_back(g::NewSeparator({}, {1, 1}));
  return rows;
}

void LoggerSessionSelector::updateContent(const std::vector<LoggerSession>& newest_first) {
  // The top line is there even without sessions, so no sessions give 1 element and one session
  // gives 5.
  g::ElementList rows{g::NewSimpleRect({}, {1, 1}, theme_.Basic)};
  for (const auto& s : newest_first) rows = addEntry(std::move(rows), s);
  ReplaceRows(*scroll_, std::move(rows));
  // Unlike the event list, this one stores the normalized position itself, so no conversion to
  // pixels is needed.
  scroll_->SetScrollPositionNormalized(lastScroll_);
}

void LoggerSessionSelector::Update(double dt, Point2D size, const g::ElementList& children) {
  // While this returns early, the retry countdown stands still and finished results wait in their
  // queues.
  if (selector_ && ServeEditor(selector_.get(), SM, dt, size, children, theme_)) return;
  if (retryIn_ >= 0) {
    retryIn_ -= std::max(0.0, dt);
    if (retryIn_ < 0) requestContent();
  }
  if (auto sessions = updateContentChan_ ? updateContentChan_->TryRecv() : std::nullopt) {
    if (sessions->err) {
      // The rows shown stay; an empty list says why it is empty.
      if (scroll_->Elements.size() <= 1) ReplaceRows(*scroll_, {EmptyListText(kSessionsUnreadable, theme_.Dark, 96)});
      retryIn_ = timings.retryEvery;
    } else {
      updateContent(sessions->newestFirst);
    }
  } else if (auto text = exportResultChan_ ? exportResultChan_->TryRecv() : std::nullopt) {
    if (export_) export_->SetDisabled(false);
    NotifyOk(SM, "Уведомление", kTitle, *text);
  }
}

void LoggerSessionSelector::exportLogs(const std::string& path) {
  // Stays disabled until Update receives the result, so a second tap cannot start a parallel
  // export meanwhile.
  if (export_) export_->SetDisabled(true);
  // The task does not look at `stop_`, so leaving the screen does not cancel the export. It holds
  // its own queue, and after a new Create its result goes to the old queue and is not shown.
  widgets::tasks::Start("export logs", [path, out = exportResultChan_, limit = timings.exportLimit] {
    OfferNewest(*out, exportLogsTo(path, limit));
  });
}

}  // namespace varnod::gui::screens
