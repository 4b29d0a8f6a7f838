// The event-log command against a stand-in event-log module.
#include <gtest/gtest.h>

#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/meridan_connect/module/test_bench.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::meridan_connect {

// Declared by hand in the module's namespace. Inside the unnamed namespace below they would be
// different, undefined functions.
std::uint32_t eventLogTimestamp(const std::optional<std::int64_t>& sessionStart, std::int64_t eventOffsetNs);
std::optional<std::int64_t> parseSessionStart(const std::string& text);

namespace {

using protocol::Bytes;
using testing::Bench;
using testing::Header;
using testing::U32At;

// Builds a 16-byte request: 8 bytes of header, a 32-bit offset, a 16-bit limit and two zero bytes.
// The 9 in the header is there to show that the reply does not echo it.
Bytes Request(std::uint32_t offset, std::uint16_t limit) {
  Bytes b = Header(2, 38, 9, 16);
  protocol::appendU32(b, offset);
  protocol::appendU16(b, limit);
  protocol::appendU16(b, 0);
  return b;
}

// The route reads `sessions` when a request arrives, so a test can change the list after the bench
// has started. It captures `this`, so the struct must not be copied or moved. The fakes are
// declared before the bench and so are destroyed after it.
struct EventLog {
  modules::testing::FakeModules fakes;
  std::unique_ptr<Bench> bench;
  common::Json sessions = common::Json::array();

  EventLog() {
    auto routes = fakes.Add("logger");
    routes.GET("/get_sessions", [this](webengine::Context& c) { c.JSON(200, common::Json{{"sessions", sessions}}); });
    routes.PUT("/get_session_events", [](webengine::Context& c) {
      const common::Json body = common::Json::parse(c.Body());
      // Offset and limit are echoed from the request, while the total of 123 is larger than the
      // two events sent, so the test can tell the total from the page's count.
      c.JSON(200, common::Json{{"events",
                                {{{"id", 7}, {"timestamp", 90'000'000'000LL}, {"source", 1}, {"code", 3001}, {"additional_data", "x"}},
                                 {{"id", 8}, {"timestamp", -20'000'000'000LL}, {"source", 1}, {"code", 3002}, {"additional_data", ""}}}},
                               {"total", 123},
                               {"offset", body["offset"]},
                               {"limit", body["limit"]}});
    });
    Options o = testing::Quiet();
    o.resolve = [this](const std::string& name) { return fakes.Port(name); };
    bench = std::make_unique<Bench>(o);
    bench->Start();
  }
};

TEST(EventLogTest, PageOfTheLastSession) {
  EventLog log;
  // The last entry of the list is the one that counts: session 5, which started 10 s after the
  // epoch.
  log.sessions = {{{"id", 1}, {"last_log_id", 0}, {"timestamp", "2024-01-01T00:00:00Z"}, {"uptime", 0}},
                  {{"id", 5}, {"last_log_id", 0}, {"timestamp", "1970-01-01T00:00:10Z"}, {"uptime", 0}}};
  auto reply = log.bench->module->handleGetEventLog(Request(4, 0));
  ASSERT_TRUE(reply);
  // 8 bytes of header, 16 bytes that describe the page, then 16 bytes for each of the two events.
  ASSERT_EQ(reply->size(), 8u + 16 + 32);
  EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 8), Header(2, 38, 0, 56));
  EXPECT_EQ(U32At(*reply, 8), 1u);
  EXPECT_EQ(U32At(*reply, 12), 123u);
  EXPECT_EQ(U32At(*reply, 16), 4u);
  // The number of events in this page, not the total at offset 12.
  EXPECT_EQ(protocol::readU16(*reply, 20), 2);
  EXPECT_EQ(protocol::readU32(*reply, 24), 7u);
  EXPECT_EQ(U32At(*reply, 32), 100u) << "10 s session start + 90 s";
  EXPECT_EQ(U32At(*reply, 36), 3001u);
  // The second event starts at 40 and its time is 8 bytes in. 10 s - 20 s is -10 s, which an
  // unsigned field cannot hold, so it becomes 0.
  EXPECT_EQ(U32At(*reply, 48), 0u) << "before 1970";
  const auto bodies = log.fakes.Bodies();
  ASSERT_FALSE(bodies.empty());
  const common::Json asked = common::Json::parse(bodies.back());
  EXPECT_EQ(asked["session_id"], 5);
  EXPECT_EQ(asked["limit"], 50) << "limit 0 asks for 50";
  EXPECT_EQ(asked["offset"], 4);
}

TEST(EventLogTest, FailuresBecomeResultCodes) {
  EventLog log;
  struct Case {
    const char* what;
    Bytes request;
    bool sessions;
    bool dead;
    std::uint32_t code;
  };
  // Bad arguments give 16, an empty session list gives 20 and a failed call gives 27. The second
  // offset is the largest 32-bit value, well over 2147483647.
  const Case cases[] = {
      {"limit 101", Request(0, 101), true, false, 16},
      {"offset beyond 31 bits", Request(4294967295U, 10), true, false, 16},
      {"no session", Request(0, 10), false, false, 20},
      {"module unreachable", Request(0, 10), true, true, 27},
  };
  for (const Case& c : cases) {
    log.sessions = c.sessions ? common::Json{{{"id", 1}, {"last_log_id", 0}, {"timestamp", ""}, {"uptime", 0}}}
                              : common::Json::array();
    // Set again for each case so that a dead port does not carry over to the next one. Port 1
    // stands for a module that does not answer.
    log.bench->module->loggerClient.setPort(c.dead ? 1 : log.fakes.Port("logger"));
    auto reply = log.bench->module->handleGetEventLog(c.request);
    ASSERT_TRUE(reply) << c.what;
    // A failure keeps the header and the 16 bytes after it but carries no events, so the slicer
    // can still read the code at offset 8.
    ASSERT_EQ(reply->size(), 24u) << c.what;
    EXPECT_EQ(U32At(*reply, 8), c.code) << c.what;
    EXPECT_EQ(U32At(*reply, 12), 0u) << c.what;
    EXPECT_EQ(U32At(*reply, 16), 0u) << c.what;
  }
  // One byte short of a full request gives no reply at all, not a result code.
  Bytes fifteen = Request(0, 10);
  fifteen.pop_back();
  EXPECT_FALSE(log.bench->module->handleGetEventLog(fifteen));
}

TEST(EventLogTest, EventTimes) {
  // Without a session start there is nothing to add the offset to, so the result is 0 even for a
  // positive offset.
  EXPECT_EQ(eventLogTimestamp(std::nullopt, 5'000'000'000LL), 0u);
  EXPECT_EQ(eventLogTimestamp(10, 90'000'000'000LL), 100u);
  // 10 s - 10.5 s is -0.5 s, still before the epoch.
  EXPECT_EQ(eventLogTimestamp(10, -10'500'000'000LL), 0u);
  // One second past the largest 32-bit value stays at that value and does not wrap round to 0.
  EXPECT_EQ(eventLogTimestamp(4294967295LL, 1'000'000'000LL), 4294967295u);
  EXPECT_EQ(parseSessionStart("1970-01-01T00:00:10Z"), 10);
  // 03:00:10.25 at +03:00 is 00:00:10.25 UTC, and the fraction is dropped.
  EXPECT_EQ(parseSessionStart("1970-01-01T03:00:10.25+03:00"), 10);
  EXPECT_EQ(parseSessionStart("0001-01-01T00:00:00Z"), std::nullopt) << "the zero time";
  EXPECT_EQ(parseSessionStart(""), std::nullopt);
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
