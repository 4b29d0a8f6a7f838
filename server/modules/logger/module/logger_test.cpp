#include "server/modules/logger/module/logger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/logger/module/logger_test_util.h"

namespace varnod::modules::logger {
namespace {

using namespace testing;

std::uint32_t Code(LogLevel level, std::uint16_t number) { return EventCode{level, number, 0, 0}.Pack(); }

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class LoggerModule : public ::testing::Test {
 protected:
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
  for (int i = 1; i <= 14; ++i) ASSERT_TRUE(client.AddEvent(kSourcePlayback, Code(LogLevel::kMessage, 32), std::to_string(i)));
  auto page = client.GetEvents(0, 0, "", "");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 15);
  EXPECT_EQ(page->limit, 10u);
  ASSERT_EQ(page->events.size(), 10u);
  EXPECT_EQ(page->events[0].additional_data, "14");
  EXPECT_GT(page->events[0].id, page->events[1].id);
  auto oldest = client.GetEvents(2, 0, "timestamp", "asc");
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->events[1].additional_data, "1");
  EXPECT_EQ(client.GetEvents(5, 13, "id", "asc")->events.size(), 2u);
  EXPECT_EQ(client.GetEventsFromID(14)->events.size(), 2u);

  struct Refusal {
    const char* path;
    const char* body;
    int status;
    const char* message;
  };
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
  EXPECT_EQ(sessions->sessions[0].last_log_id, 0u);
  EXPECT_EQ(sessions->sessions[1].last_log_id, 2u);
  EXPECT_EQ(sessions->sessions[1].timestamp, "1970-01-01T00:00:00Z");

  auto older = client.GetSessionEvents(1);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->events.size(), 2u);
  EXPECT_EQ(older->events[1].additional_data, "first boot");
  auto newest = client.GetSessionEvents(2);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->events.size(), 2u);
  EXPECT_EQ(newest->events[0].source, kSourceLogger);
  EXPECT_EQ(newest->total, 2);
  EXPECT_EQ(newest->limit, 2u);
  auto paged = client.GetSessionEventsPage(2, 1, 0);
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->events.size(), 1u);
  EXPECT_EQ(paged->events[0].additional_data, "second boot");
  EXPECT_EQ(client.GetSession(2)->uptime, sessions->sessions[1].uptime);
}

TEST_F(LoggerModule, AClockSetLaterFillsInThisBootsStart) {
  std::atomic<bool> synced{false};
  LoggerHooks hooks = TestHooks();
  hooks.clock_synchronized = [&] { return synced.load(); };
  auto logger = Boot(hooks);
  LoggerApiClient client{logger->Port(), {}};
  EXPECT_EQ(client.GetSessions()->sessions[0].timestamp, "1970-01-01T00:00:00Z");
  synced = true;
  logger->updateSessionStarts();
  EXPECT_NE(client.GetSessions()->sessions[0].timestamp.rfind("1970", 0), 0u);
}

TEST_F(LoggerModule, DropNeedsThePrivateTokenAndLeavesAWorkingLog) {
  auto logger = Boot();
  LoggerApiClient client{logger->Port(), {}};
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "before"));
  auto refused = client.Drop();
  ASSERT_FALSE(refused);
  EXPECT_EQ(Call(logger->Port(), "PUT", "/drop", "").status, 403);
  EXPECT_EQ(client.GetEvents(0, 0, "", "")->total, 2);

  client.Token = "secret-token";
  ASSERT_TRUE(client.Drop());
  ASSERT_TRUE(client.Drop()) << "dropping twice succeeds";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "log.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Stored again at once, in a session of this start.
  ASSERT_TRUE(client.AddEvent(kSourcePlayback, 1, "after"));
  auto events = client.GetEvents(0, 0, "", "");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->events.size(), 1u);
  EXPECT_EQ(events->events[0].additional_data, "after");
  auto sessions = client.GetSessions();
  ASSERT_EQ(sessions->sessions.size(), 1u);
  EXPECT_EQ(client.GetSessionEvents(sessions->sessions[0].id)->events.size(), 1u);
}

// The notification manager and the localization module, as the event log sees them.
class Peers {
 public:
  Peers() {
    localization_ = std::make_shared<webengine::Engine>();
    localization_->Routes().GET("/locale", [](webengine::Context& c) { c.JSON(200, *localization::EN()); });
    EXPECT_TRUE(localization_->Serve("127.0.0.1:0"));
    manager_ = std::make_shared<webengine::Engine>();
    manager_->Routes().POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu_);
      if (!accepting_) return c.Status(503);
      posted_.push_back(common::Json::parse(c.Body()));
      c.Status(200);
    });
    EXPECT_TRUE(manager_->Serve("127.0.0.1:0"));
    resolver_.Set("localization", localization_->Port());
    resolver_.Set("notification-manager", manager_->Port());
  }
  ~Peers() {
    localization_->Close();
    manager_->Close();
  }
  void Accept(bool on) {
    std::lock_guard lock(mu_);
    accepting_ = on;
  }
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
  ASSERT_TRUE(WaitFor([&] { return peers.Posted().size() == 2; }));
  const auto posted = peers.Posted();
  EXPECT_EQ(posted[0]["title"], "E20N1");
  EXPECT_EQ(posted[0]["sub_title"], "End-of-Filament triggered (Nozzle 1)");
  EXPECT_EQ(posted[1]["title"], "FE1");
  EXPECT_EQ(posted[1]["description"], "The server stopped: boom. " + localization::EN()->Logger.FE1.Description);
  // The fatal error's crash-log export found no USB drive and is done.
  EXPECT_TRUE(WaitFor([&] { return !logger->crashExportRunning(); }));
}

TEST_F(LoggerModule, ConcurrentEventsAreAllStored) {
  auto logger = Boot();
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(logger->_addEvent(kSourceServices, 1, std::to_string(w * 100 + i)));
    });
  }
  for (auto& t : writers) t.join();
  RawDb raw(dir_ / "log.db");
  EXPECT_EQ(raw.One("SELECT count(DISTINCT additional_data) FROM logs WHERE source = 83"), "100");
}

}  // namespace
}  // namespace varnod::modules::logger
