/*
 * Runs a whole Logger in every test, started over a temporary directory, and checks it through its
 * HTTP routes, through the API client, or by opening log.db directly. The directory outlives a
 * logger, so starting another one in the same test shows what a restart finds; sessions, deletion
 * of old events and rebuilds are tested this way. A start stores one event of its own, which is
 * why expected totals exceed the number of events a test adds. The damage tests write broken bytes
 * while no logger has that file open, then start one on it. Where notifications matter, Peers is
 * built before the logger, which finds them through the resolver.
 */
#include "server/modules/logger/module/logger.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/format.h"
#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/event_localization/event_localization.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/logger/module/logger_test_util.h"

namespace varnod::modules::logger {
namespace {

using namespace testing;

// Leaves the last two fields zero; a test that needs them, like the one expecting the title E20N1,
// builds the EventCode itself.
std::uint32_t Code(LogLevel level, std::uint16_t number) { return EventCode{level, number, 0, 0}.Pack(); }

// Polls every 20 ms on the steady clock, so a change of the wall clock neither cuts the wait short
// nor stretches it.
bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look after the deadline, so a condition that came true during the last sleep still
  // counts.
  return cond();
}

// Each test gets a fresh fixture and with it an empty directory. Loggers are locals of the test
// body, so they are gone before dir_ removes the files.
class LoggerModule : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, to be read back with Port(). The default hooks report
  // a clock that is not synchronized, so sessions stay dated 1970 unless a test replaces that
  // hook.
  std::unique_ptr<Logger> Boot(LoggerHooks hooks = TestHooks()) {
    auto logger = std::make_unique<Logger>(std::move(hooks));
    logger->Start(0, TestEnv(dir_));
    return logger;
  }
  TempDir dir_;
};

TEST_F(LoggerModule, StoresListsAndPagesEvents) {
  auto logger = Boot();
  const int port = logger->Port();
  EXPECT_EQ(Call(port, "GET", "/").body, (common::Json{{"status", 1}, {"message", "logger"}}));

  auto first = Call(port, "PUT", "/get_events", "{}");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body["events"].size(), 1u);
  EXPECT_EQ(first.body["events"][0]["source"], kSourceLogger);
  EXPECT_EQ(first.body["events"][0]["code"], 0);

  LoggerApiClient client{port, {}};
  // With the event stored by the start itself, these 14 make 15, with ids 1 to 15; the sizes
  // expected below follow from that.
  for (int i = 1; i <= 14; ++i) ASSERT_TRUE(client.AddEvent(kSourcePlayback, Code(LogLevel::kMessage, 32), std::to_string(i)));
  // A limit of 0 and empty order texts ask for the defaults: ten events, newest first, so "14"
  // leads the page.
  auto page = client.GetEvents(0, 0, "", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 15);
  EXPECT_EQ(page->limit, 10u);
  ASSERT_EQ(page->events.size(), 10u);
  EXPECT_EQ(page->events[0].additional_data, "14");
  EXPECT_GT(page->events[0].id, page->events[1].id);
  // Ascending order puts the start's own event at index 0, so the first added event is at index 1.
  auto oldest = client.GetEvents(2, 0, "timestamp", "asc");
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->events[1].additional_data, "1");
  // Five are asked for, but skipping 13 of the 15 leaves two.
  EXPECT_EQ(client.GetEvents(5, 13, "id", "asc")->events.size(), 2u);
  // The given id is included: events 14 and 15 come back.
  EXPECT_EQ(client.GetEventsFromID(14)->events.size(), 2u);

  struct Refusal {
    const char* path;
    const char* body;
    int status;
    const char* message;
  };
  // Order words must match in case, so "ID" and "DESC" are refused. 4294967296 is 2^32, one more
  // than a 32-bit code can hold; it must be refused and not wrapped to 0.
  const Refusal refusals[] = {
      {"/get_events", R"({"order_by":"ID"})", 400, "Invalid 'order_by' parameter. Valid values: 'timestamp', 'id'."},
      {"/get_events", R"({"order_dir":"DESC"})", 400, "Invalid 'order_dir' parameter. Valid values: 'asc', 'desc'."},
      {"/get_events", R"({"limit":"x"})", 400, "Failed to parse request as GetEventsRequest model"},
      {"/add_event", R"({"source":300,"code":1})", 400, "Failed to parse request as CreateEventRequest model"},
      {"/add_event", R"({"source":1,"code":4294967296})", 400, "Failed to parse request as CreateEventRequest model"},
      {"/add_event", "[", 400, "Failed to parse request as CreateEventRequest model"},
      {"/get_session", R"({"id":9})", 404, "Logger session 9 does not exist"},
      {"/get_session_events", R"({"session_id":9})", 404, "Logger session 9 does not exist"},
  };
  for (const auto& r : refusals) {
    auto reply = Call(port, "PUT", r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.path << " " << r.body;
    EXPECT_EQ(reply.body["message"], r.message) << r.path << " " << r.body;
  }
}

TEST_F(LoggerModule, EachStartIsASessionOfItsOwn) {
  {
    // The inner block ends the first logger before the second one starts on the same directory.
    auto logger = Boot();
    LoggerApiClient client{logger->Port(), {}};
    ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "first boot"));
  }
  auto logger = Boot();
  LoggerApiClient client{logger->Port(), {}};
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "second boot"));
  auto sessions = client.GetSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->sessions.size(), 2u);
  // last_log_id is the last event id from before the session. The first boot stored ids 1 and 2,
  // so the sessions carry 0 and 2, and the second one owns ids 3 and 4.
  EXPECT_EQ(sessions->sessions[0].last_log_id, 0u);
  EXPECT_EQ(sessions->sessions[1].last_log_id, 2u);
  EXPECT_EQ(sessions->sessions[1].timestamp, "1970-01-01T00:00:00Z");

  auto older = client.GetSessionEvents(1);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->events.size(), 2u);
  // Without paging a session's events come oldest first: the start's own event, then the added
  // one.
  EXPECT_EQ(older->events[1].additional_data, "first boot");
  auto newest = client.GetSessionEvents(2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->events.size(), 2u);
  EXPECT_EQ(newest->events[0].source, kSourceLogger);
  EXPECT_EQ(newest->total, 2);
  // No limit was asked for, so the reply reports the number of events returned.
  EXPECT_EQ(newest->limit, 2u);
  // Paging turns the order round: a page of one from offset 0 holds the newest event, not the
  // start's own.
  auto paged = client.GetSessionEventsPage(2, 1, 0);
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->events.size(), 1u);
  EXPECT_EQ(paged->events[0].additional_data, "second boot");
  EXPECT_EQ(client.GetSession(2)->uptime, sessions->sessions[1].uptime);
}

TEST_F(LoggerModule, AClockSetLaterFillsInThisBootsStart) {
  // Atomic because the hook may be called from a thread of the logger, and declared before the
  // logger because the hook refers to it until the logger is gone.
  std::atomic<bool> synced{false};
  LoggerHooks hooks = TestHooks();
  hooks.clock_synchronized = [&] { return synced.load(); };
  auto logger = Boot(hooks);
  LoggerApiClient client{logger->Port(), {}};
  EXPECT_EQ(client.GetSessions()->sessions[0].timestamp, "1970-01-01T00:00:00Z");
  synced = true;
  // Called directly, so the test doesn't have to wait for the logger to look at the clock by
  // itself.
  logger->updateSessionStarts();
  // rfind with position 0 only tries the start of the text, so a result other than 0 means the
  // date no longer begins with 1970.
  EXPECT_NE(client.GetSessions()->sessions[0].timestamp.rfind("1970", 0), 0u);
}

TEST_F(LoggerModule, TheOldestSessionsGoWholeOnceTheLogIsFull) {
  LoggerHooks hooks = TestHooks();
  // Each boot below stores three events, its own and two added, so the second boot already takes
  // the log past this bound.
  hooks.max_events = 4;
  for (const char* boot : {"first", "second"}) {
    auto logger = Boot(hooks);
    LoggerApiClient client{logger->Port(), {}};
    ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, std::string(boot) + " a"));
    ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, std::string(boot) + " b"));
  }
  // Six events: the third start deletes the first session with its three.
  auto logger = Boot(hooks);
  LoggerApiClient client{logger->Port(), {}};
  auto sessions = client.GetSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->sessions.size(), 2u);
  // Session ids are not renumbered after a deletion: the oldest one left is still 2.
  EXPECT_EQ(sessions->sessions[0].id, 2u);
  auto second = client.GetSessionEvents(2);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->events.size(), 3u);
  EXPECT_EQ(second->events[0].source, kSourceLogger);
  EXPECT_EQ(second->events[2].additional_data, "second b");
  EXPECT_EQ(client.GetSessionEvents(3)->events.size(), 1u);
  // Three events of session 2 and the one this start stored.
  EXPECT_EQ(client.GetEvents(0, 0, "", "")->total, 4);

  // The last run is never deleted whole: when it alone holds more than the bound (an
  // event storm before a crash), its oldest events go, and never its crash.
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "storm 0"));
  // Sets the top two bits of the code, which marks a fatal error; this is what exempts the event
  // from the deletion below.
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 3u << 30, "the crash"));
  for (int i = 1; i < 6; ++i) ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "storm " + std::to_string(i)));
  // Assigning directly would build the new logger while the old one still had the log open, so the
  // old one goes first.
  logger.reset();
  logger = Boot(hooks);
  sessions = LoggerApiClient{logger->Port(), {}}.GetSessions();
  ASSERT_EQ(sessions->sessions.size(), 2u);
  EXPECT_EQ(sessions->sessions[0].id, 3u);
  auto last_run = LoggerApiClient(logger->Port(), {}).GetSessionEvents(3);
  std::vector<std::string> kept;
  for (const auto& e : last_run->events) kept.push_back(e.additional_data);
  // Session 3 held eight events: its start, storm 0, the crash and storm 1 to 5. Cutting to four
  // keeps the crash and the three newest others, and even the session's own start event goes.
  EXPECT_EQ(kept, (std::vector<std::string>{"the crash", "storm 3", "storm 4", "storm 5"}));
  auto only = LoggerApiClient(logger->Port(), {}).GetSessionEvents(4);
  ASSERT_EQ(only->events.size(), 1u);
  EXPECT_EQ(only->events[0].source, kSourceLogger);
}

TEST_F(LoggerModule, ASlewedClockStillDatesTheBoot) {
  // The time service corrects the clock without a step: only looking again tells.
  std::atomic<bool> synced{false};
  LoggerHooks hooks = TestHooks();
  hooks.clock_synchronized = [&] { return synced.load(); };
  // Short enough for several looks at the clock within the ten seconds WaitFor allows.
  hooks.clock_recheck = std::chrono::milliseconds(20);
  auto logger = Boot(hooks);
  LoggerApiClient client{logger->Port(), {}};
  EXPECT_EQ(client.GetSessions()->sessions[0].timestamp, "1970-01-01T00:00:00Z");
  synced = true;
  // Nothing calls updateSessionStarts here; the logger has to notice the change by itself.
  EXPECT_TRUE(WaitFor([&] { return client.GetSessions()->sessions[0].timestamp.rfind("1970", 0) != 0; }));
}

TEST_F(LoggerModule, DropNeedsThePrivateTokenAndLeavesAWorkingLog) {
  auto logger = Boot();
  LoggerApiClient client{logger->Port(), {}};
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "before"));
  // The client was made without a token, so this call must fail and, as the total below shows,
  // delete nothing.
  auto refused = client.Drop();
  ASSERT_FALSE(refused);
  EXPECT_EQ(Call(logger->Port(), "PUT", "/drop", "").status, 403);
  EXPECT_EQ(client.GetEvents(0, 0, "", "")->total, 2);

  client.Token = "secret-token";
  ASSERT_TRUE(client.Drop());
  ASSERT_TRUE(client.Drop()) << "dropping twice succeeds";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "log.db").c_str(), &st), 0);
  // The log is created anew by the drop and must again be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Stored again at once, in a session of this start.
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "after"));
  auto events = client.GetEvents(0, 0, "", "");
  ASSERT_TRUE(events);
  // The drop also takes the event stored at the start and puts none in its place, so only the new
  // one is there.
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].additional_data, "after");
  auto sessions = client.GetSessions();
  ASSERT_EQ(sessions->sessions.size(), 1u);
  EXPECT_EQ(client.GetSessionEvents(sessions->sessions[0].id)->events.size(), 1u);
}

// The notification manager and the localization module, as the event log sees them.
class Peers {
 public:
  // Both engines serve on port 0, so their real ports are known only after Serve and go into the
  // resolver's table last.
  Peers() {
    localization_ = std::make_shared<webengine::Engine>();
    localization_->Routes().GET("/locale", [](webengine::Context& c) { c.JSON(200, *localization::EN()); });
    EXPECT_TRUE(localization_->Serve("127.0.0.1:0"));
    manager_ = std::make_shared<webengine::Engine>();
    manager_->Routes().POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      // A refused post is not recorded, so whatever shows up in posted_ was delivered while
      // accepting, if need be by a repeated attempt.
      if (!accepting_) return c.Status(503);
      posted_.push_back(common::Json::parse(c.Body()));
      c.Status(200);
    });
    EXPECT_TRUE(manager_->Serve("127.0.0.1:0"));
    resolver_.Set("localization", localization_->Port());
    resolver_.Set("notification-manager", manager_->Port());
  }
  // The manager's handler uses mu_ and posted_, which are destroyed before manager_ because they
  // are declared after it. The engines are therefore closed here, while those members still exist.
  ~Peers() {
    localization_->Close();
    manager_->Close();
  }
  void Accept(bool on) {
    std::lock_guard lock(mu_);
    accepting_ = on;
  }
  // Returns a copy taken under the lock, since the handler may append from a server thread while a
  // test looks at the result.
  std::vector<common::Json> Posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  FakeResolver resolver_;
  std::shared_ptr<webengine::Engine> localization_, manager_;
  std::mutex mu_;
  bool accepting_ = true;
  std::vector<common::Json> posted_;
};

TEST_F(LoggerModule, ErrorsAndFatalErrorsBecomeNotificationsInOrder) {
  Peers peers;
  // Refusing from the start makes the notifications wait, so the test can see both that storing
  // doesn't depend on delivery and that the order survives the wait.
  peers.Accept(false);
  auto logger = Boot();
  LoggerApiClient client{logger->Port(), {}};
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, Code(LogLevel::kWarning, 20), ""));
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, EventCode{LogLevel::kError, 20, 1, 0}.Pack(), ""));
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, Code(LogLevel::kMessage, 40), "1h"));
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, Code(LogLevel::kFatalError, 1), R"({"PanicSummary":"boom"})"));
  // Stored at once while the manager refuses.
  EXPECT_EQ(client.GetEvents(0, 0, "", "")->total, 5);
  EXPECT_TRUE(peers.Posted().empty());
  peers.Accept(true);
  // Of the four added events only the error and the fatal error are announced; the warning and the
  // message are just stored.
  ASSERT_TRUE(WaitFor([&] { return peers.Posted().size() == 2; }));
  const auto posted = peers.Posted();
  EXPECT_EQ(posted[0]["title"], "E20N1");
  EXPECT_EQ(posted[0]["sub_title"], "End-of-Filament triggered (Nozzle 1)");
  EXPECT_EQ(posted[1]["title"], "FE1");
  EXPECT_EQ(posted[1]["description"], "The server stopped: boom. " + localization::EN()->Logger.FE1.Description);
  // The fatal error's crash-log export found no USB drive and is done.
  EXPECT_TRUE(WaitFor([&] { return !logger->crashExportRunning(); }));
}

TEST_F(LoggerModule, AnEventThatCannotBeStoredStillRaisesItsNotification) {
  Peers peers;
  auto logger = Boot();
  // Removing the table behind the running logger's back makes its next insert fail.
  RawDb(dir_ / "log.db").Exec("DROP TABLE logs");
  // Sent as a plain request to see the status itself: the caller is told of the failure with 500,
  // and the notification goes out all the same.
  auto reply = Call(logger->Port(), "PUT", "/add_event",
                    common::Json{{"source", kSourcePlayback}, {"code", EventCode{LogLevel::kError, 20, 1, 0}.Pack()},
                                 {"additional_data", ""}}
                        .dump());
  EXPECT_EQ(reply.status, 500);
  ASSERT_TRUE(WaitFor([&] { return peers.Posted().size() == 1; }));
  EXPECT_EQ(peers.Posted()[0]["title"], "E20N1");
}

// The files in the persistent directory whose name starts with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Compares at position 0 only, so the prefix must begin the name; an empty prefix matches
    // every file.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  // The directory iterator gives no fixed order. Sorted, a log comes before its "-shm" and "-wal"
  // companions, which the journal test relies on.
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller goes on to start a logger.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A start on the damaged log stores and reads back a new event, in a session of its own.
void ExpectWorkingLog(Logger& logger, const std::string& what) {
  // A failed ASSERT leaves only this function, not the test that called it; a caller that loops
  // has to check HasFatalFailure itself.
  LoggerApiClient client{logger.Port(), {}};
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "after damage")) << what;
  auto events = client.GetEvents(1, 0, "id", "desc");
  ASSERT_TRUE(events) << what;
  ASSERT_EQ(events->events.size(), 1u) << what;
  EXPECT_EQ(events->events[0].additional_data, "after damage") << what;
  auto sessions = client.GetSessions();
  ASSERT_TRUE(sessions) << what;
  ASSERT_FALSE(sessions->sessions.empty()) << what;
  // Sessions are listed oldest first, so the last one belongs to the start under test.
  auto newest = client.GetSessionEvents(sessions->sessions.back().id);
  ASSERT_TRUE(newest) << what;
  ASSERT_FALSE(newest->events.empty()) << what;
  EXPECT_EQ(newest->events[0].source, kSourceLogger) << what;
  EXPECT_EQ(newest->events.back().additional_data, "after damage") << what;
}

TEST_F(LoggerModule, ALogThatIsNoDatabaseIsSetAsideAndStartedAfresh) {
  const std::string text = "these are not the pages of a database\n";
  WriteAll(dir_ / "log.db", text);
  auto logger = Boot();
  ExpectWorkingLog(*logger, "text file");

  const auto aside = FilesStartingWith(dir_.path(), "log.db.damaged-");
  ASSERT_EQ(aside.size(), 1u) << ::testing::PrintToString(FilesStartingWith(dir_.path(), ""));
  EXPECT_THAT(aside[0], ::testing::MatchesRegex("log\\.db\\.damaged-[0-9]{8}T[0-9]{6}Z"));
  EXPECT_EQ(ReadAll(dir_ / aside[0]), text);

  LoggerApiClient client{logger->Port(), {}};
  auto events = client.GetEvents(10, 0, "id", "asc");
  // The new log holds the start's own event, the one reporting the rebuild, and the one added by
  // ExpectWorkingLog, in this order.
  ASSERT_EQ(events->events.size(), 3u);
  EXPECT_EQ(events->events[0].code, 0u);
  EXPECT_EQ(events->events[1].source, kSourceLogger);
  EXPECT_EQ(events->events[1].code, kLogRebuiltCode);
  // Both values are texts, the count too, so "0" and not 0 is expected.
  EXPECT_EQ(common::Json::parse(events->events[1].additional_data), (common::Json{{"events", "0"}, {"file", aside[0]}}));
  // Told in the language of the screen.
  const auto en = LocalizeEvent(events->events[1].additional_data, ParseEventCode(kLogRebuiltCode), *localization::EN());
  EXPECT_EQ(en.Title, "Event log rebuilt");
  EXPECT_THAT(en.Description, ::testing::HasSubstr("Events carried over: 0. The damaged log is kept as " + aside[0]));
  const auto ru = LocalizeEvent(events->events[1].additional_data, ParseEventCode(kLogRebuiltCode), *localization::RU());
  EXPECT_EQ(ru.Title, "Журнал событий создан заново");
  EXPECT_THAT(ru.Description, ::testing::HasSubstr("Перенесено событий: 0."));
  logger.reset();

  // The rebuilt log is sound: the next start neither sets it aside nor loses it.
  logger = Boot();
  EXPECT_EQ(FilesStartingWith(dir_.path(), "log.db.damaged-").size(), 1u);
  // The three events from before and the one of this start.
  EXPECT_EQ(LoggerApiClient(logger->Port(), {}).GetEvents(0, 0, "", "")->total, 4);
}

TEST_F(LoggerModule, AnOverwrittenPageNeverStopsTheStart) {
  constexpr int kEvents = 1500;
  {
    auto logger = Boot();
    RawDb raw(dir_ / "log.db");
    // One transaction for all 1500 rows, which spares a commit for each.
    raw.Exec("BEGIN");
    for (int i = 0; i < kEvents; ++i) {
      // Source 90 sets these rows apart from the logger's own. The timestamp repeats the number in
      // the text, so each row can later be checked against itself.
      raw.Exec(common::Sprintf("INSERT INTO logs(timestamp, source, code, additional_data) VALUES (%d, 90, 0, "
                               "'event %d of the long history of this printer')",
                               i, i));
    }
    raw.Exec("COMMIT");
  }
  // Both connections are closed by now, and SQLite folds the journal into the database when the
  // last one closes, so this single file holds the whole history.
  const std::string pristine = ReadAll(dir_ / "log.db");
  ASSERT_EQ(pristine.size() % 4096, 0u);
  const std::size_t pages = pristine.size() / 4096;
  ASSERT_GT(pages, 20u);
  std::string middle_leaf;
  {
    RawDb raw(dir_ / "log.db");
    // dbstat tells which pages hold rows of logs. It counts pages from 1 while the loop below
    // counts from 0, hence the page + 1 in the comparison.
    auto leaves = raw.Rows("SELECT pageno FROM dbstat WHERE name = 'logs' AND pagetype = 'leaf' ORDER BY pageno");
    ASSERT_GT(leaves.size(), 4u);
    middle_leaf = leaves[leaves.size() / 2][0];
  }

  for (std::size_t page = 0; page < pages; ++page) {
    const std::string what = "page " + std::to_string(page + 1);
    // The prefix also covers the journal and the logs set aside in the round before, so every
    // round starts from just the one damaged file.
    for (const auto& name : FilesStartingWith(dir_.path(), "log.db")) std::filesystem::remove(dir_ / name);
    std::string damaged = pristine;
    // Overwrites one whole page: index 3 covers bytes 12288 to 16383. Index 0 takes the database
    // header with it.
    std::fill_n(damaged.begin() + static_cast<std::ptrdiff_t>(page * 4096), 4096, '\xA5');
    WriteAll(dir_ / "log.db", damaged);

    auto logger = Boot();
    ExpectWorkingLog(*logger, what);
    if (HasFatalFailure()) return;
    // Whatever was carried over is what the old log held.
    RawDb raw(dir_ / "log.db");
    // Rows may be missing after the damage, but none may come back altered: a row whose text
    // doesn't match its timestamp fails the test.
    EXPECT_EQ(raw.One("SELECT count(*) FROM logs WHERE source = 90 AND additional_data <> "
                      "'event ' || timestamp || ' of the long history of this printer'"),
              "0")
        << what;
    if (std::to_string(page + 1) == middle_leaf) {
      // One damaged leaf costs only its own rows: both sides of it are kept.
      const int kept = std::stoi(raw.One("SELECT count(*) FROM logs WHERE source = 90"));
      // Each text here is about 45 characters long, so a page of 4096 bytes holds fewer than 100
      // such rows, and losing one leaf can't cost more.
      EXPECT_GT(kept, kEvents - 100) << what;
      EXPECT_LT(kept, kEvents) << what;
      // The last row lies beyond the damaged leaf, so finding it shows that the copy went on after
      // the gap.
      EXPECT_EQ(raw.One("SELECT max(timestamp) FROM logs WHERE source = 90"), std::to_string(kEvents - 1)) << what;
    }
  }
}

// A rebuild cut short by a power cut is done again, or finished, at the next start: the
// history is never left empty with nothing said.
TEST_F(LoggerModule, ARebuildCutShortIsDoneAtTheNextStart) {
  // Cut while the new log was being made: the damaged one is still in place.
  WriteAll(dir_ / "log.db", "not a database");
  // With log.db still in place this leftover is only a half-made copy, to be thrown away and not
  // adopted.
  WriteAll(dir_ / "log.db.rebuild", "half a new log");
  {
    auto logger = Boot();
    ExpectWorkingLog(*logger, "rebuilt again");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log.db.rebuild"));
  ASSERT_EQ(FilesStartingWith(dir_.path(), "log.db.damaged-").size(), 1u);

  // Cut after the damaged log went aside and before the new one took its place.
  std::filesystem::rename(dir_ / "log.db", dir_ / "log.db.rebuild");
  auto logger = Boot();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log.db.rebuild"));
  // Still one: finishing the move sets nothing aside a second time.
  EXPECT_EQ(FilesStartingWith(dir_.path(), "log.db.damaged-").size(), 1u);
  auto events = LoggerApiClient(logger->Port(), {}).GetEvents(100, 0, "id", "asc");
  ASSERT_TRUE(events);
  EXPECT_EQ(std::count_if(events->events.begin(), events->events.end(),
                          [](const auto& e) { return e.code == kLogRebuiltCode; }),
            1)
      << "the event that says so came with the new log";
  EXPECT_TRUE(std::any_of(events->events.begin(), events->events.end(),
                          [](const auto& e) { return e.additional_data == "after damage"; }));
}

// One frame of the journal that does not check out hides every transaction after it;
// the rebuild keeps what can be read and says the rest is lost, and the journal stays
// with the damaged log as it was.
TEST_F(LoggerModule, ADamagedJournalFrameIsToldInTheRebuild) {
  // The copy gets a directory of its own, because closing the logger would fold the journal in
  // dir_ into its database and leave nothing to damage.
  TempDir crashed;
  {
    auto logger = Boot();
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(LoggerApiClient(logger->Port(), {}).AddEvent(kSourcePlayback, 1, "event " + std::to_string(i)));
    }
    // What a power cut leaves: the file and its journal, not checkpointed.
    for (const char* name : {"log.db", "log.db-wal"}) std::filesystem::copy_file(dir_ / name, crashed / name);
  }
  std::string wal = ReadAll(crashed / "log.db-wal");
  // An SQLite journal of this kind has a header of 32 bytes, then frames of a 24-byte header and
  // one page.
  const std::size_t frame = 24 + 4096, frames = (wal.size() - 32) / frame;
  ASSERT_GT(frames, 20u);
  // Changes one byte of page data in the middle frame, so its checksum no longer fits. With 40
  // frames that is byte 32 + 20 * 4120 + 24 + 100 = 82556. XOR with a nonzero value is sure to
  // change it.
  wal[32 + frames / 2 * frame + 24 + 100] ^= 0x55;
  WriteAll(crashed / "log.db-wal", wal);

  Logger logger(TestHooks());
  logger.Start(0, TestEnv(crashed));
  auto aside = FilesStartingWith(crashed.path(), "log.db.damaged-");
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 3u) << "the file, its journal and the journal's index";
  EXPECT_EQ(aside[1], aside[0] + "-shm");
  EXPECT_EQ(ReadAll(crashed / (aside[0] + "-wal")), wal) << "the journal is kept as it was";
  auto events = LoggerApiClient(logger.Port(), {}).GetEvents(200, 0, "id", "asc");
  ASSERT_TRUE(events);
  const auto rebuilt = std::find_if(events->events.begin(), events->events.end(),
                                    [](const auto& e) { return e.code == kLogRebuiltJournalLostCode; });
  ASSERT_NE(rebuilt, events->events.end());
  const int carried = std::stoi(common::Json::parse(rebuilt->additional_data)["events"].get<std::string>());
  EXPECT_GT(carried, 5);
  // The start's event and the 40 added make 41, so a smaller count shows a loss, and the bound
  // above shows that the part before the damage was kept.
  EXPECT_LT(carried, 41) << "what lay past the damaged frame is lost";
  const auto en = LocalizeEvent(rebuilt->additional_data, ParseEventCode(rebuilt->code), *localization::EN());
  EXPECT_THAT(en.Description, ::testing::HasSubstr("The events written after a damaged part of its journal are lost."));
}

TEST_F(LoggerModule, ConcurrentEventsAreAllStored) {
  auto logger = Boot();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Writer 2 stores 200 to 224, so no two writers share a text and the 100 distinct values
      // counted below mean that no event was lost.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(logger->_addEvent(kSourceServices, 1, std::to_string(w * 100 + i)));
    });
  }
  for (auto& t : writers) t.join();
  RawDb raw(dir_ / "log.db");
  EXPECT_EQ(raw.One("SELECT count(DISTINCT additional_data) FROM logs WHERE source = 83"), "100");
}

}  // namespace
}  // namespace varnod::modules::logger
