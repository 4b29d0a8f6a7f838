// The event-log and operations-log screens: their rules as tables (grouping and highlight,
// times since boot, the session times, merging by key, anchors), and the screens against a
// scripted event-log module in the module farm, driven frame by frame: the rows shown,
// the scroll kept after an expand and on the way back from the session list, the export
// messages, the row limit and the load buttons, a task that ends when its screen is left,
// an event log that cannot be read or holds no session (each said, and asked again).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/format.h"
#include "gui/screens/logs/event_log.h"
#include "gui/screens/logs/lazy_row.h"
#include "gui/screens/logs/log_common.h"
#include "gui/screens/logs/operations_log.h"
#include "gui/screens/screen_test_util.h"
#include "gui/testing/wait.h"
#include "server/modules/logger/models/event_code.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace lg = modules::logger;
namespace fs = std::filesystem;
using common::Json;
using screentest::ButtonWithText;
using screentest::RowTexts;
using screentest::TextsOf;
using namespace std::chrono_literals;

constexpr std::int64_t kSec = 1'000'000'000;

sim::module_farm::Reply Body(const Json& body, int status = 200, std::chrono::milliseconds delay = 0ms) {
  sim::module_farm::Reply r;
  r.status = status;
  r.body = body;
  r.delay = delay;
  return r;
}
sim::module_farm::Reply Raw(std::string raw, std::chrono::milliseconds delay) {
  sim::module_farm::Reply r;
  r.raw = std::move(raw);
  r.delay = delay;
  return r;
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

LoggerEvent Ev(std::uint64_t id, std::uint32_t code, std::string data = "", std::int64_t t = 0) {
  return LoggerEvent{id, t, 80, code, std::move(data)};
}

// ---- Rules ----

TEST(EventRowsTest, GroupsNeighbouringRepeatsNewestFirstAndHighlightsEvenPositions) {
  // Oldest first, as the event log sends them: A B B B B B A C C.
  const std::vector<LoggerEvent> events = {Ev(1, 10), Ev(2, 20), Ev(3, 20), Ev(4, 20), Ev(5, 20),
                                           Ev(6, 20), Ev(7, 10), Ev(8, 30, "x"), Ev(9, 30, "y")};
  struct Case {
    std::map<int, bool> expanded;
    // Per row: event id, group size, group, expanded, child, highlighted.
    std::vector<std::tuple<std::uint64_t, std::size_t, int, bool, bool, bool>> rows;
  };
  const std::vector<Case> cases = {
      // Equal codes with different data are two groups; the A's apart are two groups.
      {{},
       {{9, 1, 0, false, false, true}, {8, 1, 1, false, false, false}, {7, 1, 2, false, false, true},
        {6, 5, 3, false, false, false}, {1, 1, 4, false, false, true}}},
      // The five B's expanded: the header, then each event newest first; the highlight
      // runs on through the children.
      {{{3, true}},
       {{9, 1, 0, false, false, true}, {8, 1, 1, false, false, false}, {7, 1, 2, false, false, true},
        {6, 5, 3, true, false, false}, {6, 1, 3, false, true, true}, {5, 1, 3, false, true, false},
        {4, 1, 3, false, true, true}, {3, 1, 3, false, true, false}, {2, 1, 3, false, true, true},
        {1, 1, 4, false, false, false}}},
      // A single event never expands.
      {{{0, true}, {3, false}},
       {{9, 1, 0, false, false, true}, {8, 1, 1, false, false, false}, {7, 1, 2, false, false, true},
        {6, 5, 3, false, false, false}, {1, 1, 4, false, false, true}}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto plan = planEventRows(events, cases[c].expanded);
    ASSERT_EQ(plan.size(), cases[c].rows.size()) << "case " << c;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const auto& [id, size, group, expanded, child, lit] = cases[c].rows[i];
      EXPECT_EQ(events[plan[i].event].id, id) << "case " << c << " row " << i;
      EXPECT_EQ(plan[i].groupSize, size) << "case " << c << " row " << i;
      EXPECT_EQ(plan[i].group, group) << "case " << c << " row " << i;
      EXPECT_EQ(plan[i].expanded, expanded) << "case " << c << " row " << i;
      EXPECT_EQ(plan[i].child, child) << "case " << c << " row " << i;
      EXPECT_EQ(plan[i].highlighted, lit) << "case " << c << " row " << i;
    }
  }
  EXPECT_TRUE(planEventRows({}, {}).empty());
}

TEST(EventRowsTest, AGroupKeepsItsStateWhenAGroupAboveItExpands) {
  // Newest first: B B (group 0), C C C (group 1). Group 1 is open; opening group 0 moves
  // its header two rows down, and it stays open.
  const std::vector<LoggerEvent> events = {Ev(1, 30), Ev(2, 30), Ev(3, 30), Ev(4, 20), Ev(5, 20)};
  const auto plan = planEventRows(events, {{0, true}, {1, true}});
  ASSERT_EQ(plan.size(), 7u);
  EXPECT_EQ(plan[3].group, 1);
  EXPECT_TRUE(plan[3].expanded);
  EXPECT_FALSE(plan[3].child);
}

TEST(LogTextsTest, TimesSinceBootAndDurations) {
  struct Case {
    std::int64_t ns;
    std::string sinceBoot, duration;
  };
  const std::vector<Case> cases = {
      {0, "0 д 00:00:00", "0s"},
      {65 * kSec, "0 д 00:01:05", "1m5s"},
      {45 * kSec + kSec / 2, "0 д 00:00:46", "46s"},  // halves away from zero
      {45 * kSec + kSec / 2 - 1, "0 д 00:00:45", "45s"},
      {(86400 + 2 * 3600 + 3 * 60 + 4) * kSec, "1 д 02:03:04", "26h3m4s"},
      {(2 * 3600 + 7) * kSec, "0 д 02:00:07", "2h0m7s"},
      {(3 * 60 + 5) * kSec, "0 д 00:03:05", "3m5s"},
      {-(3 * 60 + 5) * kSec - kSec / 2, "-0 д 00:03:06", "-3m6s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatSinceBoot(c.ns), c.sinceBoot) << c.ns;
    EXPECT_EQ(durationText(c.ns), c.duration) << c.ns;
  }
}

TEST(LogTextsTest, SessionStartsReadFromTheirTextAndEpochMeansSinceBoot) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::string timestamp;
    bool noWallClock;
    std::string hint, label;
  };
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", true, "Все события, произошедшие при запуске №7, время от включения принтера", "Запуск 7"},
      {"2024-03-05T14:07:09Z", false, "Все события, произошедшие при запуске №7 от 2024-03-05 14:07:09",
       "Запуск 7 от 2024-03-05 14:07:09"},
      {"2024-03-05T16:07:09.5+02:00", false, "Все события, произошедшие при запуске №7 от 2024-03-05 14:07:09",
       "Запуск 7 от 2024-03-05 14:07:09"},
      {"not a time", true, "Все события, произошедшие при запуске №7, время от включения принтера", "Запуск 7"},
      {"2024-02-30T00:00:00Z", true, "Все события, произошедшие при запуске №7, время от включения принтера",
       "Запуск 7"},
  };
  for (const auto& c : cases) {
    const LoggerSession s{7, 0, c.timestamp, 0};
    EXPECT_EQ(hasNoWallClock(s), c.noWallClock) << c.timestamp;
    EXPECT_EQ(sessionHint(s), c.hint) << c.timestamp;
    EXPECT_EQ(sessionRowLabel(s), c.label) << c.timestamp;
  }
  // An event's time: the session's uptime plus the event's time since the session start.
  EXPECT_EQ(formatTimestamp({1, 0, "1970-01-01T00:00:00Z", 60 * kSec}, Ev(1, 0, "", 5 * kSec)), "0 д 00:01:05");
  EXPECT_EQ(formatTimestamp({1, 0, "2024-03-05T14:07:09Z", 60 * kSec}, Ev(1, 0, "", 5 * kSec)), "2024-03-05 14:07:14");
}

TEST(LogTextsTest, PrintTimesOnTheOperationsLog) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  OperationPrint boot{};
  boot.Session = {3, 0, "1970-01-01T00:00:00Z", 3600 * kSec};
  boot.Start = 7 * kSec;
  OperationPrint dated{};
  dated.Session = {4, 0, "2024-03-05T14:00:00Z", 3600 * kSec};
  dated.Start = (5 * 60 + 9) * kSec;
  EXPECT_EQ(printStartText(boot), "Запуск №3 · 1h0m7s");
  EXPECT_EQ(printStartText(dated), "05.03.2024 14:05:09");
  EXPECT_EQ(operationTimeText(boot, (2 * 60 + 3) * kSec), "1h2m3s");
  EXPECT_EQ(operationTimeText(dated, (5 * 60 + 9) * kSec), "14:05:09");
  for (const auto& [state, label] : std::vector<std::pair<std::string, std::string>>{
           {"finished", "Завершена"}, {"printing", "Печатается"}, {"stopped", "Остановлена"},
           {"failed", "Ошибка"}, {"", "Прервана"}, {"paused", "Прервана"}}) {
    EXPECT_EQ(printStateLabel(state), label) << state;
  }
  // A missing temperature shows a dash.
  OperationRow row{(5 * 60 + 9) * kSec, lg::OperationSample{0, 210.04, std::nullopt, 60.0, std::nullopt, 150.0}, {}};
  EXPECT_EQ(sampleTexts(dated, row), (std::vector<std::string>{"14:05:09", "210.0", "—", "60.0", "—", "150.0"}));
}

OperationRow Sample(std::int64_t t, double t1) { return {t, lg::OperationSample{t, t1, {}, {}, {}, {}}, {}}; }
OperationRow Event(std::int64_t t, std::uint64_t id) { return {t, std::nullopt, Ev(id, 1, "", t)}; }

TEST(OperationRowsTest, MergeByKeyInRowOrder) {
  // Kept: samples at 5 and 3. Reply: a new sample at 5 (replaces), an event at 5 (stays
  // beside it, first), an event at 3 with id 9 and one with id 2, a sample at 7.
  const auto merged = mergeOperationRows({Sample(5, 1), Sample(3, 1)},
                                         {Sample(5, 2), Event(5, 4), Event(3, 2), Event(3, 9), Sample(7, 1)});
  std::vector<std::string> keys;
  for (const auto& r : merged) keys.push_back(operationRowCursor(r));
  EXPECT_EQ(keys, (std::vector<std::string>{"7:0", "5:4", "5:0", "3:9", "3:2", "3:0"}));
  EXPECT_EQ(merged[2].sample->t1, 2) << "the reply's row replaces the kept one";
  for (std::size_t i = 1; i < merged.size(); ++i) EXPECT_TRUE(operationRowNewer(merged[i - 1], merged[i]));
}

TEST(OperationRowsTest, TheAnchorKeepsTheRowsInView) {
  const std::vector<OperationRow> rows = {Sample(9, 0), Sample(8, 0), Sample(7, 0), Sample(6, 0)};
  struct Case {
    double offset;
    std::string anchor;
    double want;
  };
  for (const auto& c : std::vector<Case>{{100, "7:0", 164}, {100, "9:0", 100}, {0, "7:0", 0}, {100, "", 100},
                                         {100, "1:0", 228}}) {
    EXPECT_EQ(anchoredOffset(c.offset, rows, c.anchor, 32), c.want) << c.anchor << " at " << c.offset;
  }
  std::vector<OperationPrint> prints(4);
  for (std::size_t i = 0; i < prints.size(); ++i) prints[i].ID = 40 - i * 10;  // 40 30 20 10
  EXPECT_EQ(anchoredPrintOffset(50, prints, 20, 80), 210);
  EXPECT_EQ(anchoredPrintOffset(50, prints, 0, 80), 50);
  EXPECT_EQ(anchoredPrintOffset(0, prints, 20, 80), 0);
}

// ---- Screens against the farm ----

std::string Sessions(bool epoch) {
  return Json{{"sessions",
               {{{"id", 1}, {"last_log_id", 0}, {"timestamp", "2024-01-01T00:00:00Z"}, {"uptime", 0}},
                {{"id", 2},
                 {"last_log_id", 10},
                 {"timestamp", epoch ? "1970-01-01T00:00:00Z" : "2024-03-05T14:07:09Z"},
                 {"uptime", 60 * kSec}}}}}
      .dump();
}

// The newest session holds: one start-up message, then five equal warnings, then a
// different one, then 40 more messages so the list scrolls.
Json SessionEvents() {
  Json events = Json::array();
  auto add = [&](std::uint64_t id, std::uint32_t code, const std::string& data, std::int64_t t) {
    events.push_back({{"id", id}, {"timestamp", t}, {"source", 76}, {"code", code}, {"additional_data", data}});
  };
  const std::uint32_t warning = lg::EventCode{lg::LogLevel::kWarning, 14, lg::kOriginModule, 0}.Pack();
  const std::uint32_t message = lg::EventCode{lg::LogLevel::kMessage, 32, lg::kOriginNone, 0}.Pack();
  std::uint64_t id = 11;
  add(id++, message, "", 0);
  for (int i = 0; i < 5; ++i) add(id++, warning, "", (1 + i) * kSec);
  add(id++, message, "other", 5 * kSec);
  for (int i = 0; i < 40; ++i) add(id++, message, std::to_string(i), (6 + i) * kSec);
  return {{"events", events}, {"total", events.size()}, {"offset", 0}, {"limit", 0}};
}

class LogScreensTest : public screentest::ScreenFarmTest {
 protected:
  void Start(bool epoch = true) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const Json script = {
        {"modules",
         {{"logger",
           {{"routes",
             {{{"method", "GET"}, {"path", "/get_sessions"}, {"raw", Sessions(epoch)}},
              {{"method", "PUT"},
               {"path", "/get_session"},
               {"body", {{"session", {{"id", 1}, {"last_log_id", 0}, {"timestamp", "1970-01-01T00:00:00Z"}, {"uptime", 0}}}}}},
              {{"method", "PUT"}, {"path", "/get_session_events"}, {"body", SessionEvents()}}}}}},
          {"gcode-player", {{"routes", {{{"method", "POST"}, {"path", "/"}, {"body", {{"is_playing", false}}}}}}}}}}};
    StartWith(script.dump().c_str(), [this](ScreenManager& sm, ScreenTable& table) {
      logger_ = std::make_shared<LoggerScreen>(sm);
      sessions_ = std::make_shared<LoggerSessionSelector>(sm);
      ops_ = std::make_shared<OperationsLogScreen>(sm);
      prints_ = std::make_shared<OperationsLogPrintsScreen>(sm);
      table[si::kLogger] = logger_;
      table[si::kLoggerSessionSelector] = sessions_;
      table[si::kOperationsLog] = ops_;
      table[si::kOperationsLogPrints] = prints_;
    });
  }
  // Asks for a screen and frames until it is current.
  void Open(ScreenIndex id, std::any data = {}) {
    sm_->RequestScreen(id, std::move(data));
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == id; })) << id;
  }
  // Frames, drawing the tree so the lists have their sizes, until `done` holds. Drawing a
  // list of a hundred rows a frame is slow under the board's emulation: 30 s.
  bool DrawnFramesUntil(const std::function<bool()>& done) {
    return testkit::Eventually(
        [&] {
          Frame();
          Draw(g::ElementList{sm_->FakeRoot()});
          return done();
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5));
  }
  // The event log's row i, made now when the list has not drawn it yet.
  std::shared_ptr<g::Button> Row(std::size_t i) {
    auto lazy = std::dynamic_pointer_cast<LazyRow>(logger_->List()->Elements.at(i));
    return lazy ? std::dynamic_pointer_cast<g::Button>(lazy->Get()) : nullptr;
  }

  std::shared_ptr<LoggerScreen> logger_;
  std::shared_ptr<LoggerSessionSelector> sessions_;
  std::shared_ptr<OperationsLogScreen> ops_;
  std::shared_ptr<OperationsLogPrintsScreen> prints_;
};

TEST_F(LogScreensTest, TheLatestSessionShowsFoldedRepeatsThatExpandOnATap) {
  Start();
  Open(si::kSettings);
  Open(si::kLogger);
  ASSERT_TRUE(DrawnFramesUntil([&] { return !logger_->List()->Elements.empty(); }));
  EXPECT_TRUE(Has(TextsOf(sm_->FakeRoot()), "Все события, произошедшие при запуске №2, время от включения принтера"));
  // Newest first: 40 messages, "other", the folded five, the start-up message.
  ASSERT_EQ(logger_->List()->Elements.size(), 43u);
  auto folded = TextsOf(Row(41));
  EXPECT_TRUE(Has(folded, "×5")) << testing::PrintToString(folded);
  EXPECT_TRUE(Has(folded, "0 д 00:01:05")) << "the newest of the five: uptime 60 s + 5 s";
  EXPECT_TRUE(Has(TextsOf(Row(42)), "0 д 00:01:00"));
  // Highlight: even rows carry the level's colour, odd ones none.
  EXPECT_EQ(Row(42)->Color_, sm_->CurrentTheme().Log);
  EXPECT_EQ(Row(41)->Color_.A, 0);

  // The tap expands: the header without time and count, five children with their times.
  Row(41)->OnClickEvent(*Row(41));
  ASSERT_TRUE(FramesUntil([&] { return logger_->List()->Elements.size() == 48u; }));
  EXPECT_FALSE(Has(TextsOf(Row(41)), "×5"));
  EXPECT_FALSE(Has(TextsOf(Row(41)), "0 д 00:01:05"));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(Has(TextsOf(Row(42 + i)), common::Sprintf("0 д 00:01:0%d", 5 - i))) << i;
  // The highlight alternates through the children: row 42 is even, a warning's colour.
  EXPECT_EQ(Row(42)->Color_, (theme::Color{197, 123, 49, 25}));
  EXPECT_EQ(Row(43)->Color_.A, 0);
  // A second tap folds it again.
  Row(41)->OnClickEvent(*Row(41));
  ASSERT_TRUE(FramesUntil([&] { return logger_->List()->Elements.size() == 43u; }));

  // A single event's tap shows its details with the one button "Закрыть".
  Row(42)->OnClickEvent(*Row(42));
  auto card = CardWith("Закрыть");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "M32"));
}

TEST_F(LogScreensTest, AnExpandKeepsThePixelOffsetAndTheWayBackFromTheSessionListRestoresIt) {
  Start(false);
  Open(si::kSettings);
  Open(si::kLogger);
  ASSERT_TRUE(DrawnFramesUntil([&] { return !logger_->List()->Elements.empty(); }));
  EXPECT_TRUE(Has(TextsOf(Row(0)), "2024-03-05 14:07:54")) << "session start + 45 s";
  auto& list = *logger_->List();
  const double visible = list.GetSize().Y;
  ASSERT_GT(visible, 0);
  list.SetScrollPositionNormalized(0.5);
  const double offset = logger_->scrollOffset();
  EXPECT_NEAR(offset, 0.5 * scrollRange(43, visible), 1e-6);

  // Expanding the five adds rows below the view; the rows in view stay where they were.
  Row(41)->OnClickEvent(*Row(41));
  ASSERT_TRUE(DrawnFramesUntil([&] { return list.Elements.size() == 48u; }));
  EXPECT_NEAR(logger_->scrollOffset(), offset, 1e-6);

  // "История" keeps the offset; the session list's back button brings the user back to it.
  auto history = ButtonWithText(sm_->FakeRoot(), "История");
  ASSERT_TRUE(history);
  history->OnClickEvent(*history);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kLoggerSessionSelector; }));
  EXPECT_NEAR(logger_->LastScroll(), offset, 1e-6);
  ASSERT_TRUE(FramesUntil([&] { return Has(RowTexts(sessions_->List()), "Запуск 2 от 2024-03-05 14:07:09"); }));
  // Newest first.
  const auto labels = RowTexts(sessions_->List());
  EXPECT_LT(std::find(labels.begin(), labels.end(), "Запуск 2 от 2024-03-05 14:07:09"),
            std::find(labels.begin(), labels.end(), "Запуск 1 от 2024-01-01 00:00:00"));
  sm_->RequestScreen(si::kLogger, {});  // what the back button does, from a higher index
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kLogger; }));
  ASSERT_TRUE(DrawnFramesUntil([&] { return logger_->List()->Elements.size() == 43u; }));
  EXPECT_NEAR(logger_->scrollOffset(), offset, 1e-6);

  // From the settings menu it starts at the top.
  Open(si::kSettings);
  Open(si::kLogger);
  ASSERT_TRUE(DrawnFramesUntil([&] { return logger_->List()->Elements.size() == 43u; }));
  EXPECT_EQ(logger_->scrollOffset(), 0);
}

TEST_F(LogScreensTest, OneSessionFromTheListAndItsBackButton) {
  Start();
  Open(si::kLoggerSessionSelector);
  ASSERT_TRUE(FramesUntil([&] { return Has(RowTexts(sessions_->List()), "Запуск 1 от 2024-01-01 00:00:00"); }));
  auto row = ButtonWithText(sessions_->List(), "Запуск 1 от 2024-01-01 00:00:00");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kLogger; }));
  ASSERT_TRUE(FramesUntil([&] { return !logger_->List()->Elements.empty(); }));
  EXPECT_TRUE(farm_->WaitForRequests("logger", "PUT", "/get_session", 1, 1s));
  const auto asked = farm_->Requests("logger", "PUT", "/get_session_events");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(Json::parse(asked.back().body)["session_id"], 1);
  EXPECT_FALSE(ButtonWithText(sm_->FakeRoot(), "История")) << "one session has only the back button";
}

// Both export buttons: the session list's and the prints list's, each with its notice.
TEST_F(LogScreensTest, TheExportMessageNamesTheArchiveOrTheFailure) {
  Start();
  const fs::path drive = fs::temp_directory_path() / ("logs-drive-" + std::to_string(::getpid()));
  fs::create_directories(drive);
  std::ofstream(drive / "dravik-logs-20240305.zip") << "zip";
  struct Case {
    Json reply;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"file", (drive / "dravik-logs-20240305.zip").string()}}, 200, "Логи сохранены в dravik-logs-20240305.zip"},
      {{{"initial_code", 500}, {"message", "Failed to export logs: disk full"}}, 500,
       "Не удалось сохранить логи: "},
      // A file the module says it wrote somewhere else is not reported as saved.
      {{{"file", "/etc/dravik-logs-1.zip"}}, 200, "Не удалось сохранить логи: файл"},
  };
  struct Screen {
    ScreenIndex id;
    std::string subtitle;
    std::function<void(const std::string&)> exportTo;
    std::function<std::shared_ptr<g::Button>()> button;
  };
  const Screen screens[] = {
      {si::kLoggerSessionSelector, "Журнал событий", [&](const std::string& p) { sessions_->exportLogs(p); },
       [&] { return sessions_->ExportButton(); }},
      {si::kOperationsLogPrints, "Логи принтера", [&](const std::string& p) { prints_->exportLogs(p); },
       [&] { return prints_->ExportButton(); }},
  };
  for (const auto& screen : screens) {
    for (const auto& c : cases) {
      SCOPED_TRACE(screen.subtitle + ": " + c.message);
      farm_->SetReply("logger", "POST", "/export", Body(c.reply, c.status));
      Open(screen.id);
      screen.exportTo(drive.string());
      EXPECT_TRUE(screen.button()->Disabled) << "disabled until the message is shown";
      glimra::ElementPtr card;
      ASSERT_TRUE(FramesUntil([&] {
        card = sm_->notify.CurrentCard();
        const auto texts = TextsOf(card);
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(c.message); });
      }));
      EXPECT_TRUE(Has(TextsOf(card), screen.subtitle));
      EXPECT_FALSE(screen.button()->Disabled);
      PressOn(card, "Ок");
      Open(si::kSettings);
    }
  }
  const auto asked = farm_->Requests("logger", "POST", "/export");
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(Json::parse(asked.front().body), (Json{{"path", drive.string()}}));
  // A path that is not a real directory never reaches the module.
  farm_->ClearRequests();
  Open(si::kLoggerSessionSelector);
  sessions_->exportLogs("/nonexistent/usb");
  EXPECT_TRUE(CardWith("Журнал событий"));
  EXPECT_TRUE(farm_->Requests("logger", "POST", "/export").empty());
  fs::remove_all(drive);
}

// An event log that keeps the screens waiting, or fails them: each says so and asks
// again, and shows the log once it answers.
TEST_F(LogScreensTest, AnUnreadableEventLogIsSaidAndAskedAgain) {
  Start();
  for (auto* t : {&logger_->timings, &sessions_->timings}) {
    t->readLimit = 200ms;
    t->retryEvery = 0.3;
  }
  ASSERT_TRUE(farm_->SetReplies("logger", "GET", "/get_sessions", {Raw(Sessions(true), 2000ms), Raw(Sessions(true), 0ms)}));
  Open(si::kSettings);
  Open(si::kLogger);
  ASSERT_TRUE(FramesUntil([&] { return logger_->Hint() == kEventsUnreadable; }));
  EXPECT_TRUE(logger_->List()->Elements.empty());
  ASSERT_TRUE(FramesUntil([&] { return logger_->List()->Elements.size() == 43u; }));
  EXPECT_EQ(logger_->Hint(), "Все события, произошедшие при запуске №2, время от включения принтера");

  ASSERT_TRUE(farm_->SetReplies("logger", "GET", "/get_sessions",
                                {Body({{"initial_code", 503}, {"message", "busy"}}, 503), Raw(Sessions(true), 0ms)}));
  Open(si::kLoggerSessionSelector);
  ASSERT_TRUE(FramesUntil([&] { return RowTexts(sessions_->List()) == std::vector<std::string>{kSessionsUnreadable}; }));
  ASSERT_TRUE(FramesUntil([&] { return Has(RowTexts(sessions_->List()), "Запуск 2"); }))
      << testing::PrintToString(RowTexts(sessions_->List()));
  EXPECT_EQ(farm_->Requests("logger", "GET", "/get_sessions").size(), 4u);
}

// Screen 26's failures, each in its own words in the hint and asked again: the events of
// the latest or of a chosen session cannot be read, the chosen session cannot be read, or
// the log has no session at all. Once the log answers, the session's rows and hint show.
TEST_F(LogScreensTest, EachFailureOfTheEventLogSaysSoAndAsksAgain) {
  Start();
  logger_->timings.readLimit = 2s;
  logger_->timings.retryEvery = 0.3;
  const Json refused = {{"initial_code", 500}, {"message", "database is locked"}};
  const Json session1 = {{"session", {{"id", 1}, {"last_log_id", 0}, {"timestamp", "1970-01-01T00:00:00Z"}, {"uptime", 0}}}};
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    sim::module_farm::Reply failing, good;
    std::any data;
    std::string hint;
  };
  const std::vector<Case> cases = {
      {"the latest session's events", "PUT", "/get_session_events", Body(refused, 500), Body(SessionEvents()), {},
       kEventsUnreadable},
      {"a chosen session", "PUT", "/get_session", Body(refused, 500), Body(session1), LoggerRequestData{1},
       "Не удалось загрузить запуск №1. Повторяем запрос"},
      {"a chosen session's events", "PUT", "/get_session_events", Body(refused, 500), Body(SessionEvents()),
       LoggerRequestData{1}, kEventsUnreadable},
      {"no session at all", "GET", "/get_sessions", Body({{"sessions", Json::array()}}), Raw(Sessions(true), 0ms), {},
       kNoSessions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(farm_->SetReplies("logger", c.method, c.path, {c.failing, c.failing, c.good}));
    Open(si::kSettings);
    Open(si::kLogger, c.data);
    ASSERT_TRUE(FramesUntil([&] { return logger_->Hint() == c.hint; })) << logger_->Hint();
    EXPECT_TRUE(logger_->List()->Elements.empty());
    ASSERT_TRUE(FramesUntil([&] { return logger_->List()->Elements.size() == 43u; })) << "not asked again";
    EXPECT_TRUE(logger_->Hint().starts_with("Все события, произошедшие при запуске №")) << logger_->Hint();
    EXPECT_GE(farm_->Requests("logger", c.method, c.path).size(), 3u);
    farm_->ClearRequests();
  }
}

TEST_F(LogScreensTest, LoadingTasksEndWhenTheirScreenIsLeftBeforeTheyHandOver) {
  Start();
  // The module answers late; the screens are left before.
  farm_->SetReply("logger", "GET", "/get_sessions", Raw(Sessions(true), 300ms));
  Open(si::kLoggerSessionSelector);
  Open(si::kLogger);
  Open(si::kSettings);
  Open(si::kLoggerSessionSelector);
  Open(si::kSettings);
  // No frame of either screen takes what the tasks fetched, and still every task ends
  // (the manager's own pollers are stopped first).
  sm_->Stop();
  EXPECT_TRUE(widgets::tasks::WaitIdle(5s));
}

// ---- Operations log ----

Json OpPrint(std::uint64_t id, const std::string& state = "finished") {
  return {{"id", id},
          {"session", {{"id", 1}, {"last_log_id", 0}, {"timestamp", "1970-01-01T00:00:00Z"}, {"uptime", 0}}},
          {"name", "part-" + std::to_string(id) + ".gcode"},
          {"start", 0},
          {"end", nullptr},
          {"state", state}};
}

Json OpRows(std::int64_t from, int count) {
  Json rows = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::int64_t t = (from - i) * kSec;
    rows.push_back({{"timestamp", t},
                    {"sample", {{"timestamp", t}, {"t1", 200.0}, {"t2", nullptr}, {"bed", 60.0}, {"chamber", nullptr}, {"speed", 100.0}}},
                    {"event", nullptr}});
  }
  return rows;
}

Json OpPage(std::uint64_t print, const std::string& state, std::int64_t from, int count, bool more) {
  const Json rows = OpRows(from, count);
  return {{"print", OpPrint(print, state)},
          {"rows", rows},
          {"available", true},
          {"more", more},
          {"cursor", rows.empty() ? "" : common::Sprintf("%d:0", rows.back()["timestamp"].get<std::int64_t>())}};
}

operationLogUpdate Page(const Json& page, bool older = false) {
  return {page.get<lg::OperationSamplesResponse>(), older, std::nullopt};
}

TEST_F(LogScreensTest, OperationsLogRowLimitAndLoadButton) {
  Start();
  farm_->SetReply("logger", "POST", "/operation_samples", Body(OpPage(5, "finished", 1000, 100, true)),
                  Json{{"cursor", ""}});
  farm_->SetReply("logger", "POST", "/operation_samples", Body(OpPage(5, "finished", 900, 30, false)),
                  Json{{"cursor", "901000000000:0"}});
  Open(si::kOperationsLog, OperationsLogRequest{5});
  ASSERT_TRUE(FramesUntil([&] { return ops_->Rows().size() == 100u; }));
  EXPECT_EQ(ops_->Hint(), "part-5.gcode · Завершена");
  ASSERT_TRUE(ops_->LoadButton());
  EXPECT_TRUE(Has(RowTexts(ops_->List()), "Ещё 100 строк"));
  EXPECT_EQ(ops_->Cursor(), "901000000000:0");
  // The button loads the older page: appended, the limit grown by its size, no more button.
  ops_->LoadButton()->OnClickEvent(*ops_->LoadButton());
  EXPECT_TRUE(ops_->Pending());
  EXPECT_TRUE(ops_->LoadButton()->Disabled);
  ASSERT_TRUE(FramesUntil([&] { return ops_->Rows().size() == 130u; }));
  EXPECT_EQ(ops_->RowLimit(), 130);
  EXPECT_FALSE(ops_->More());
  EXPECT_FALSE(ops_->LoadButton());
  EXPECT_EQ(operationRowCursor(ops_->Rows().back()), "871000000000:0");
  // A finished print is not asked again on its own.
  const auto asked = farm_->Requests("logger", "POST", "/operation_samples").size();
  for (int i = 0; i < 100; ++i) sm_->frame(0.05, {800, 480});
  EXPECT_EQ(farm_->Requests("logger", "POST", "/operation_samples").size(), asked);

  // A refresh past the limit drops the oldest rows and offers the button again.
  ops_->apply(Page(OpPage(5, "finished", 1010, 10, true)));
  EXPECT_EQ(ops_->Rows().size(), 130u);
  EXPECT_EQ(operationRowCursor(ops_->Rows().front()), "1010000000000:0");
  EXPECT_TRUE(ops_->More());
  EXPECT_TRUE(ops_->LoadButton());
}

TEST_F(LogScreensTest, OperationsLogOfARunningPrintRefreshesAndKeepsTheRowsInView) {
  Start();
  farm_->SetReply("logger", "POST", "/operation_samples", Body(OpPage(6, "printing", 100, 40, false)));
  Open(si::kOperationsLog, OperationsLogRequest{6});
  ASSERT_TRUE(DrawnFramesUntil([&] { return ops_->Rows().size() == 40u; }));
  EXPECT_EQ(ops_->Hint(), "part-6.gcode · Печатается");
  auto& list = *ops_->List();
  const double range = 40 * kOperationRowHeight - list.GetSize().Y;
  ASSERT_GT(range, 0);
  list.SetScrollPositionNormalized(100 / range);
  // Every second the newest page: three new rows above; the view moves down by them.
  farm_->SetReply("logger", "POST", "/operation_samples", Body(OpPage(6, "printing", 103, 40, false)));
  ASSERT_TRUE(DrawnFramesUntil([&] {
    sm_->frame(0.1, {800, 480});
    return ops_->Rows().size() == 43u;
  }));
  EXPECT_NEAR(list.GetScrollPositionNormalized() * (43 * kOperationRowHeight - list.GetSize().Y), 100 + 3 * 32, 1e-6);
  // An unavailable page says so; a failed one keeps the rows.
  ops_->apply(Page([] {
    auto p = OpPage(6, "printing", 103, 0, false);
    p["available"] = false;
    return p;
  }()));
  EXPECT_EQ(ops_->Hint(), "part-6.gcode · температуры недоступны");
  ops_->apply({std::nullopt, false, common::Error(common::ErrorKind{"test"}, "down")});
  EXPECT_EQ(ops_->Hint(), "Не удалось загрузить данные. Повторите запрос");
  EXPECT_EQ(ops_->Rows().size(), 43u);
}

TEST_F(LogScreensTest, OperationsLogWithoutRowsSaysSo) {
  Start();
  farm_->SetReply("logger", "POST", "/operation_samples", Body(OpPage(7, "stopped", 0, 0, false)));
  Open(si::kOperationsLog, OperationsLogRequest{7});
  ASSERT_TRUE(FramesUntil([&] { return Has(RowTexts(ops_->List()), "Замеров и операций пока нет"); }));
  EXPECT_FALSE(ops_->LoadButton());
  EXPECT_EQ(ops_->Hint(), "part-7.gcode · Остановлена");
}

Json PrintsPage(std::uint64_t newest, int count, bool more) {
  Json prints = Json::array();
  for (int i = 0; i < count; ++i) prints.push_back(OpPrint(newest - static_cast<std::uint64_t>(i)));
  return {{"prints", prints}, {"more", more}};
}

TEST_F(LogScreensTest, ThePrintsListPagesAndKeepsItsPlaceAcrossAVisitOfAPrint) {
  Start();
  // 150 prints, ids 150 down to 1.
  farm_->SetReply("logger", "POST", "/operation_prints", Body(PrintsPage(150, 100, true)),
                  Json{{"before", 0}});
  farm_->SetReply("logger", "POST", "/operation_prints", Body(PrintsPage(50, 50, false)),
                  Json{{"before", 51}});
  farm_->SetReply("logger", "POST", "/operation_samples", Body(OpPage(120, "finished", 0, 0, false)));
  Open(si::kSettings);
  Open(si::kOperationsLogPrints);
  ASSERT_TRUE(DrawnFramesUntil([&] { return prints_->Prints().size() == 100u; }));
  EXPECT_TRUE(Has(RowTexts(prints_->List()), "Ещё печати"));
  EXPECT_TRUE(Has(RowTexts(prints_->List()), "Запуск №1 · 0s · Завершена"));
  // Scrolled to the end: the older page after at most a second.
  prints_->List()->SetScrollPositionNormalized(1);
  ASSERT_TRUE(DrawnFramesUntil([&] {
    sm_->frame(0.1, {800, 480});
    return prints_->Prints().size() == 150u;
  }));
  EXPECT_EQ(prints_->Limit(), 150);
  EXPECT_FALSE(prints_->More());
  EXPECT_FALSE(Has(RowTexts(prints_->List()), "Ещё печати"));

  // Open print 120 from further down and come back: same rows, same place, at once.
  auto& list = *prints_->List();
  list.SetScrollPositionNormalized(0.25);
  const double offset = list.GetScrollPositionNormalized();
  auto row = ButtonWithText(prints_->List(), "part-120.gcode");
  ASSERT_TRUE(row);
  row->OnClickEvent(*row);
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kOperationsLog; }));
  ASSERT_TRUE(farm_->WaitForRequests("logger", "POST", "/operation_samples", 1, 5s));
  const auto asked = farm_->Requests("logger", "POST", "/operation_samples");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(Json::parse(asked.back().body)["print_id"], 120);
  farm_->SetReply("logger", "POST", "/operation_prints", Body(PrintsPage(150, 100, true), 200, 2000ms),
                  Json{{"before", 0}});
  sm_->RequestScreen(si::kOperationsLogPrints, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kOperationsLogPrints; }));
  EXPECT_EQ(prints_->Prints().size(), 150u) << "the kept list shows before the first reply";
  ASSERT_TRUE(DrawnFramesUntil([&] { return prints_->List()->GetScrollPositionNormalized() > 0; }));
  EXPECT_NEAR(prints_->List()->GetScrollPositionNormalized(), offset, 1e-6);

  // From the settings menu it starts again from the newest page at the top.
  Open(si::kSettings);
  Open(si::kOperationsLogPrints);
  EXPECT_TRUE(prints_->Prints().empty());
  ASSERT_TRUE(DrawnFramesUntil([&] { return prints_->Prints().size() == 100u; }));
  EXPECT_EQ(prints_->List()->GetScrollPositionNormalized(), 0);
}

// A list that is not answered in time, then one that fails: the subtitle says so, the
// next refresh five seconds later asks again, and the list comes once it answers.
TEST_F(LogScreensTest, ThePrintsListSaysWhenItCannotBeReadAndAsksAgain) {
  Start();
  prints_->timings.readLimit = 200ms;
  ASSERT_TRUE(farm_->SetReplies("logger", "POST", "/operation_prints",
                                {Body(PrintsPage(3, 3, false), 200, 2000ms),
                                 Body({{"initial_code", 500}, {"message", "database is locked"}}, 500),
                                 Body(PrintsPage(3, 3, false), 200, 1000ms)}));
  Open(si::kOperationsLogPrints);
  ASSERT_TRUE(FramesUntil([&] { return prints_->Hint() == "Не удалось загрузить печати. Повторяем запрос"; }));
  EXPECT_FALSE(prints_->Pending());
  prints_->timings.readLimit = 30s;  // the later answers have all the time they take
  const auto asked = [&] { return farm_->Requests("logger", "POST", "/operation_prints").size(); };
  // Four seconds later nothing has been asked again.
  for (int i = 0; i < 4; ++i) sm_->frame(1.0, {800, 480});
  EXPECT_EQ(asked(), 1u);
  // The second answer has come once nothing is pending after the second request, or
  // once a third went out: the screen asks only when nothing is pending, and a slow
  // answer on a loaded machine lets the next refresh fall due in the very frame that
  // takes it. The third answer comes a second later, so the failure still shows.
  ASSERT_TRUE(FramesUntil([&] {
    sm_->frame(1.0, {800, 480});
    return asked() >= 3u || (asked() == 2u && !prints_->Pending());
  }));
  EXPECT_EQ(prints_->Hint(), "Не удалось загрузить печати. Повторяем запрос");
  EXPECT_TRUE(prints_->Prints().empty());
  ASSERT_TRUE(FramesUntil([&] {
    sm_->frame(1.0, {800, 480});
    return prints_->Prints().size() == 3u;
  }));
  EXPECT_EQ(prints_->Hint(), "Выберите печать");
}

TEST_F(LogScreensTest, ThePrintsListWithoutPrints) {
  Start();
  farm_->SetReply("logger", "POST", "/operation_prints", Body(PrintsPage(0, 0, false)));
  Open(si::kOperationsLogPrints);
  ASSERT_TRUE(FramesUntil([&] { return Has(RowTexts(prints_->List()), "Печатей пока нет"); }));
  EXPECT_FALSE(prints_->LoadButton());
}

}  // namespace
}  // namespace varnod::gui::screens
