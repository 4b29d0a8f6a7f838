// The event log on the touchscreen: screen 26 (`LoggerScreen`) lists the events of one
// boot session newest first, consecutive repeats folded into one row that expands on a
// tap, a tap on any other event showing its localized details; screen 27
// (`LoggerSessionSelector`) lists the boot sessions newest first and exports the whole log
// to a USB drive. Every request runs on a task, with a time to answer in, that hands its
// data over a queue with room (the newest replaces a waiting one), so a task whose screen
// was left ends; elements are built and changed on the render thread only. A list the
// event log did not give (the sessions, a chosen session, a session's events), and a log
// without any session, is asked for again every few seconds, and the screen says which
// meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen.h"
#include "gui/widgets/partition_selector/partition_selector.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/logger/models/logger_models.h"

namespace varnod::gui::screens {

using modules::logger::LoggerEvent;
using modules::logger::LoggerSession;

inline constexpr double kEventRowHeight = 31;

// The data of a change to screen 26 that shows one session.
struct LoggerRequestData {
  std::uint64_t SessionId = 0;
};

// One row of the event list as planned before its elements are made.
struct eventRowPlan {
  std::size_t event = 0;      // index into the received events (oldest first)
  std::size_t groupSize = 1;  // events folded into the row's group
  int group = 0;              // the group's number, counted from the newest: its key in expandedGroups
  bool expanded = false;
  bool child = false;         // one event of an expanded group
  bool highlighted = false;   // even row positions
};

// The rows of the events, newest first. Neighbouring events with equal code and equal
// additional data form one group, headed by its newest event; an expanded group (by its
// number in `expanded`) is followed by one child row per event. Row positions count the
// child rows, so the highlight alternates through them. A group keeps its number when
// groups above it expand or collapse, so its state follows it.
std::vector<eventRowPlan> planEventRows(const std::vector<LoggerEvent>& events, const std::map<int, bool>& expanded);

// The largest scroll offset of `rows` rows of 31 px in a list `visible` px high; at least 0.
double scrollRange(std::size_t rows, double visible);

// The hint of screen 26: "Все события, произошедшие при запуске №%d" and the session's
// wall-clock start, or ", время от включения принтера" for a session without one.
std::string sessionHint(const LoggerSession& session);
// The label of a session row of screen 27: "Запуск %d" with " от " and its start, when
// known.
std::string sessionRowLabel(const LoggerSession& session);
// The time column of an event: since boot for a session without a wall-clock start, else
// the local date and time.
std::string formatTimestamp(const LoggerSession& session, const LoggerEvent& event);

// Colours of a level (bits 30-31 of the code).
theme::Color levelCodeColor(std::uint32_t code, const Theme& theme);
theme::Color levelHighlightColor(std::uint32_t code, const Theme& theme);

// The chevron of a group: the list chevron painted in `color`, turned by 180° when
// collapsed or by 90° counter-clockwise when expanded, as PNG bytes; empty (and logged)
// when the icon cannot be decoded or encoded. Made once per colour and state.
const std::vector<std::uint8_t>& chevronBytes(bool expanded, theme::Color color);

// What the rows of one build read when they are made: the events, their session, the
// plan and the texts of the locale at the time of the build.
struct eventRowsSource {
  std::shared_ptr<const std::vector<LoggerEvent>> events;
  LoggerSession session;
  modules::localization::Localization locale;
  Theme theme;
  std::vector<eventRowPlan> plan;
};

struct updateLoggerEvent {
  std::vector<LoggerEvent> events;
  LoggerSession session;
  // Why there is nothing to show (the event log could not be read, or holds no session),
  // as the screen says it; the screen asks again.
  std::optional<std::string> failure;
};

struct updateLoggerSessions {
  std::vector<LoggerSession> newestFirst;
  std::optional<common::Error> err;
};

// How long the event log's requests may go unanswered and how soon a failed read is
// tried again: a session's events come in one reply, which can be long; the export
// writes the whole log to the drive.
struct eventLogTimings {
  std::chrono::nanoseconds readLimit = std::chrono::seconds(30);
  std::chrono::nanoseconds exportLimit = std::chrono::minutes(5);
  double retryEvery = 5;  // seconds
};

// What the screens show while the event log cannot be read, or has no session yet (and
// is asked again).
inline constexpr char kEventsUnreadable[] = "Не удалось загрузить журнал событий. Повторяем запрос";
inline constexpr char kSessionsUnreadable[] = "Не удалось загрузить список запусков. Повторяем запрос";
inline constexpr char kSessionUnreadable[] = "Не удалось загрузить запуск №%d. Повторяем запрос";
inline constexpr char kNoSessions[] = "В журнале событий пока нет ни одного запуска. Повторяем запрос";

class LoggerScreen : public Screen, public ScreenWithExit {
 public:
  explicit LoggerScreen(ScreenManager& sm) : SM(sm) {}
  ~LoggerScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // The current offset in pixels.
  double scrollOffset();
  // The rows of the stored events in the current locale, each made when the list first
  // draws it.
  glimra::ElementList createEntries();
  // Installs `rows`, keeping the pixel offset (or `restoredScroll` when the list was empty).
  void setEntriesKeepingScroll(glimra::ElementList rows);

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  const std::vector<eventRowPlan>& Plan() const { return plan_; }
  double LastScroll() const { return lastScroll_; }
  std::string Hint() const { return hintEl_ ? hintEl_->Value : ""; }
  // The tap of a group's chevron (as the row's tap does).
  void toggleGroup(int group);

  eventLogTimings timings;

 private:
  glimra::ElementPtr createEntry(const std::shared_ptr<const eventRowsSource>& source, std::size_t index);
  void startLoad(std::optional<std::uint64_t> session);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<glimra::Text> titleEl_, hintEl_;
  std::shared_ptr<const std::vector<LoggerEvent>> events_ = std::make_shared<std::vector<LoggerEvent>>();
  LoggerSession session_;
  std::map<int, bool> expandedGroups_;
  std::vector<eventRowPlan> plan_;
  bool isRebuildNeeded_ = false;
  double lastScroll_ = 0;
  double restoredScroll_ = 0;
  std::shared_ptr<common::Channel<updateLoggerEvent>> fetchContentC_;
  widgets::tasks::Stop stop_;
  std::optional<std::uint64_t> shownSession_;  // the session asked for; none: the latest
  double retryIn_ = -1;                        // seconds until a failed read is asked again
};

class LoggerSessionSelector : public Screen, public ScreenWithExit {
 public:
  explicit LoggerSessionSelector(ScreenManager& sm) : SM(sm) {}
  ~LoggerSessionSelector() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // The picker's selection: disables "На USB" and exports on a task.
  void exportLogs(const std::string& path);

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }
  const std::shared_ptr<glimra::Button>& ExportButton() const { return export_; }
  widgets::partition_selector::PartitionSelector* Selector() const { return selector_.get(); }
  double LastScroll() const { return lastScroll_; }

  eventLogTimings timings;

 private:
  void requestContent();
  void updateContent(const std::vector<LoggerSession>& newest_first);
  glimra::ElementList addEntry(glimra::ElementList rows, const LoggerSession& session);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<common::Channel<updateLoggerSessions>> updateContentChan_;
  double lastScroll_ = 0;
  double retryIn_ = -1;
  std::unique_ptr<widgets::partition_selector::PartitionSelector> selector_;
  std::shared_ptr<glimra::Button> export_;
  std::shared_ptr<common::Channel<std::string>> exportResultChan_;
  widgets::tasks::Stop stop_;
};

}  // namespace varnod::gui::screens
