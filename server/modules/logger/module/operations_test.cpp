/*
 * Checks the operations view from the parser of one statistics line up to the HTTP replies for
 * prints and time lines. The fixture starts a real Logger on a temporary directory, then writes
 * sessions and events into its log.db through a second connection, so the replies come from rows
 * whose ids, times and codes are known. The time-line test adds a mechanic.log beside the
 * database. The expected ids, ends and row counts below all follow from those seeded rows.
 */
#include "server/modules/logger/module/operations.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/module/logger.h"
#include "server/modules/logger/module/logger_test_util.h"

namespace varnod::modules::logger {
namespace {

using namespace testing;

// The line gives its time in seconds and the sample holds nanoseconds, so 10.5 becomes
// 10500000000. The chamber has no target at all and its temperature is still read.
TEST(OperationSample, StatisticsLines) {
  auto s = parseOperationSample(
      "Stats 10.5: tool_0: target=200 temp=150.0 pwm=1.000 tool_1: target=0 temp=30.0 heater_bed: target=60 temp=55.5 "
      "chamber: temp=25.0 mcu: awake=0.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->timestamp, 10'500'000'000);
  EXPECT_EQ(s->t1, 150.0);
  EXPECT_FALSE(s->t2) << "the second tool's temperature counts only while it has a target";
  EXPECT_EQ(s->bed, 55.5);
  EXPECT_EQ(s->chamber, 25.0);
  EXPECT_FALSE(s->speed);
  EXPECT_EQ(parseOperationSample("Stats 1: tool_1: target=100 temp=31.0")->t2, 31.0);
  // A line is refused when it has no heater reading, or when its time is negative, not a number or
  // too large: 1e20 s would be 1e29 ns, far above the 9.2e18 of a signed 64-bit count.
  for (const char* not_sample : {"Stats 1: mcu: awake=1", "Stats -1: tool_0: temp=1", "Stats nan: tool_0: temp=1",
                                 "Stats 1:", "Stats 1e20: tool_0: temp=1", "Status 1: tool_0: temp=1",
                                 "Stats 1: tool_0: temp=inf"}) {
    EXPECT_FALSE(parseOperationSample(not_sample)) << not_sample;
  }
}

class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start comes first, as the client needs its port and the rows below build on the session it
    // records. Code 344064 is kPrintStartOther, 327680 kPrintStartMrdq and 655360 kPrintFinished.
    // The source 83 rows must neither start nor end a print.
    logger_ = std::make_unique<Logger>(TestHooks("boot-1"));
    logger_->Start(0, TestEnv(dir_));
    client_ = LoggerApiClient{logger_->Port(), {}};
    RawDb raw(dir_ / "log.db");
    // Session 1 is this start (boot-1, event 1 its start-up event).
    raw.Exec("UPDATE sessions SET uptime = 1000000000;"
             "INSERT INTO logs(id, timestamp, source, code, additional_data) VALUES"
             " (2, 1000, 80, 344064, 'a.gcode'),"           // start, cut by the next start
             " (3, 2000, 80, 344064, 'b.gcode'),"           // start, finished
             " (4, 2500, 83, 16384, 'probe'),"
             " (5, 3000, 80, 655360, '1h'),"
             " (6, 4000, 80, 327680, 'c.mrdq'),"            // start, failed by its fatal event
             " (7, 4500, 83, 3221225472, 'not the playback'),"
             " (8, 5000, 80, 3221241856, 'fatal'),"
             " (9, 6000, 80, 344064, 'd.gcode');"            // start, cut by a new session
             "INSERT INTO sessions(last_log_id, timestamp, boot_id, uptime) VALUES (9, '2025-03-01 12:00:00', 'boot-1', 10000000000);"
             "INSERT INTO logs(id, timestamp, source, code, additional_data) VALUES (10, 100, 80, 344064, 'e.gcode');");
  }

  // Declared before logger_, so the directory is destroyed after the Logger that works in it.
  TempDir dir_;
  std::unique_ptr<Logger> logger_;
  LoggerApiClient client_;
};

TEST_F(Operations, PrintsAreRebuiltFromTheirEvents) {
  auto [page, st] = client_.GetOperationPrints(0);
  ASSERT_TRUE(st);
  struct Want {
    std::uint64_t id;
    const char* state;
    std::optional<std::int64_t> end;
    const char* name;
  };
  // Newest first. Print 2 ends at 2000, when print 3 starts. Print 6 ends at 5000 by event 8 and
  // not at 4500, because event 7 has another source. Print 9 is the last event of session 1 and
  // ends at its own time, 6000, while print 10 is in the newest session and stays open.
  const Want want[] = {{10, "printing", std::nullopt, "e.gcode"},
                       {9, "interrupted", 6000, "d.gcode"},
                       {6, "failed", 5000, "c.mrdq"},
                       {3, "finished", 3000, "b.gcode"},
                       {2, "interrupted", 2000, "a.gcode"}};
  ASSERT_EQ(page.prints.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(page.prints[i].ID, want[i].id);
    EXPECT_EQ(page.prints[i].State, want[i].state) << want[i].id;
    EXPECT_EQ(page.prints[i].End, want[i].end) << want[i].id;
    EXPECT_EQ(page.prints[i].Name, want[i].name);
  }
  EXPECT_EQ(page.prints[0].Session.id, 2u);
  EXPECT_EQ(page.prints[0].Session.timestamp, "2025-03-01T12:00:00Z");
  EXPECT_EQ(page.prints[1].Session.timestamp, "1970-01-01T00:00:00Z");
  EXPECT_FALSE(page.more);
  // The argument is an exclusive upper id, and 0 asks for the newest page: below 6 just prints 3
  // and 2 remain.
  EXPECT_EQ(client_.GetOperationPrints(6).first.prints.size(), 2u);
  // Read as raw JSON, since an empty optional in the client cannot tell a null end from a missing
  // key.
  auto reply = Call(logger_->Port(), "POST", "/operation_prints", "{}");
  EXPECT_TRUE(reply.body["prints"][0]["end"].is_null());
  EXPECT_FALSE(reply.body["prints"][0].contains("EndID"));
}

TEST_F(Operations, APageOfPrintsHoldsAHundred) {
  RawDb raw(dir_ / "log.db");
  // These 101 starts and the 5 of the fixture make 106, so the page is cut at 100 and more is set.
  raw.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 101) "
           "INSERT INTO logs(timestamp, source, code, additional_data) SELECT 1000 + i, 80, 344064, 'p' || i FROM n;");
  auto [page, st] = client_.GetOperationPrints(0);
  ASSERT_TRUE(st);
  EXPECT_EQ(page.prints.size(), 100u);
  EXPECT_TRUE(page.more);
}

TEST_F(Operations, ATimeLineMixesEventsAndSamples) {
  {
    // The inner scope closes the stream, so the lines are in the file before the service is asked.
    std::ofstream log(dir_ / "mechanic.log");
    // Row times count from the session's uptime of 10 s: 10.0 becomes 0, before the start at 100
    // ns, 10.75 becomes 750000000 and 12.5 becomes 2500000000.
    log << "Stats 10.0: tool_0: target=0 temp=20.0\n"                  // before the print
        << "Stats 10.25: tool_0: target=200 temp=150.0\n"
        << "Stats 10.75: tool_0: target=200 temp=151.0 tool_1: target=100 temp=31.0\n"  // same second: newest wins
        << std::string(70000, 'x') << "\n"                               // a long line across a chunk border
        << "Stats 12.5: heater_bed: temp=56.0\n"
        << "Stats 13.0: mcu: awake=1\n"
        << "Stats 14.5: tool_0: temp=16";                                // still being written
  }
  auto [line, st] = client_.GetOperationSamples(10, "");
  ASSERT_TRUE(st);
  EXPECT_TRUE(line.available);
  EXPECT_FALSE(line.more);
  ASSERT_EQ(line.rows.size(), 3u);
  ASSERT_TRUE(line.rows[0].sample);
  EXPECT_EQ(line.rows[0].timestamp, 2'500'000'000);
  EXPECT_EQ(line.rows[0].sample->bed, 56.0);
  ASSERT_TRUE(line.rows[1].sample);
  EXPECT_EQ(line.rows[1].timestamp, 750'000'000);
  EXPECT_EQ(line.rows[1].sample->t2, 31.0);
  ASSERT_TRUE(line.rows[2].event);
  EXPECT_EQ(line.rows[2].event->id, 10u);
  // The cursor is the time and event id of the last, oldest row. A sample has id 0, so the cursor
  // below stands at the first row and returns the two older ones.
  EXPECT_EQ(line.cursor, "100:10");

  auto next = client_.GetOperationSamples(10, "2500000000:0").first;
  ASSERT_EQ(next.rows.size(), 2u);
  EXPECT_EQ(next.rows[0].timestamp, 750'000'000);

  // A print of the first session: its own events, the playback's and the services'.
  auto earlier = client_.GetOperationSamples(6, "").first;
  ASSERT_EQ(earlier.rows.size(), 3u);
  EXPECT_EQ(earlier.rows[0].event->id, 8u);
  EXPECT_EQ(earlier.rows[1].event->id, 7u);
  EXPECT_EQ(earlier.print.State, "failed");

  // A print of an earlier boot has no samples.
  RawDb(dir_ / "log.db").Exec("UPDATE sessions SET boot_id = 'boot-0' WHERE id = 1");
  // Print 9 belongs to session 1, which now has another boot than the running one, so just its
  // start event is left although mechanic.log still exists.
  auto old = client_.GetOperationSamples(9, "").first;
  EXPECT_FALSE(old.available);
  ASSERT_EQ(old.rows.size(), 1u);
}

TEST_F(Operations, BadRequests) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* message;
  };
  // Event 4 exists but starts no print, and 99 does not exist; both get the same answer. The
  // cursors fail by a missing colon, a negative time, a non-numeric time and a non-numeric id.
  const Case cases[] = {
      {"/operation_samples", R"({"print_id":4})", 404, "Print not found"},
      {"/operation_samples", R"({"print_id":99})", 404, "Print not found"},
      {"/operation_samples", R"({"print_id":10,"cursor":"123"})", 400, "Invalid operation cursor"},
      {"/operation_samples", R"({"print_id":10,"cursor":"-1:0"})", 400, "Invalid operation cursor"},
      {"/operation_samples", R"({"print_id":10,"cursor":"x:0"})", 400, "Invalid operation cursor"},
      {"/operation_samples", R"({"print_id":10,"cursor":"1:y"})", 400, "Invalid operation cursor"},
      {"/operation_samples", R"({"print_id":"x"})", 400, "Invalid operation samples request"},
      {"/operation_prints", "[", 400, "Invalid operation prints request"},
  };
  for (const auto& c : cases) {
    auto reply = Call(logger_->Port(), "POST", c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body["message"], c.message) << c.body;
  }
  // No motion-host log: events only.
  auto line = client_.GetOperationSamples(10, "").first;
  EXPECT_FALSE(line.available);
  EXPECT_EQ(line.rows.size(), 1u);
}

}  // namespace
}  // namespace varnod::modules::logger
