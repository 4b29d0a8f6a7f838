/*
 * Builds legacy settings files byte by byte, lets the startup hook import them from a scratch
 * directory, and checks what is left behind: stored values, marker, source file, log lines and
 * event. The record helpers nest into one another to form a file, Place puts it in the queue, and
 * OnStart takes it out again, so a further import needs a new Place. The hook tests replace the
 * event sender with one that collects into events_; the last test alone sends an event, to a local
 * HTTP server.
 */
#include "server/hooks/startup/migration/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/testing/log_capture.h"
#include "server/hooks/startup/migration/logger_client.h"

namespace varnod::hooks {
namespace {

namespace fs = std::filesystem;

using modframe::testing::LogCapture;

// Low byte first, whatever the host's byte order: 1151 is 0x047F and becomes the bytes 7F 04.
std::string U16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// The low half goes first, so 0xD262262D becomes 2D 26 62 D2.
std::string U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v & 0xFFFF)) + U16(static_cast<std::uint16_t>(v >> 16));
}
// Copies the bits rather than converting the number, so NaN and infinity reach the importer as
// such.
std::string F32(float f) { return U32(std::bit_cast<std::uint32_t>(f)); }
// Tag, length, value; the length counts the value alone. Rec(1143, U16(1)) is the six bytes 77 04
// 02 00 01 00. A value may itself be a run of records, but must stay below 65536 bytes to fit the
// 16-bit length.
std::string Rec(std::uint16_t tag, const std::string& value) {
  return U16(tag) + U16(static_cast<std::uint16_t>(value.size())) + value;
}
// The 4-byte leading word and 84 zeros make up the 88 header bytes that the parser asks for at
// least. All the records then sit inside one outer record with tag 11.
std::string LegacyFile(const std::string& records) {
  return U32(0xD262262D) + std::string(84, '\0') + Rec(11, records);
}
// The entry for one tool. Callers wrap entries in another record with the same tag 1151, so that
// tag occurs on two levels. The last two fields are fixed and come back from the store as the
// cleaner offset (1.5, -2.5).
std::string Alignment(int id, float ox, float oy, float oz) {
  return Rec(1151, Rec(1143, U16(static_cast<std::uint16_t>(id))) + Rec(1088, F32(ox)) + Rec(1089, F32(oy)) +
                       Rec(1090, F32(oz)) + Rec(1092, F32(1.5f)) + Rec(1093, F32(-2.5f)));
}

struct Event {
  std::uint32_t code;
  std::string text;
};

// GoogleTest builds a new fixture for each test, so the directory, store_ and events_ start fresh.
// Tests that run the hook for several cases have to clear events_ themselves before they count
// events.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/migration-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env_ = env::DefaultEnv();
    env_.Storage.PersistantPath = dir_;
    // ImportsTheCalibrationValues needs a model with at least two tools, the second with a default
    // offset other than (0, 0).
    env_.Printer = hwdata::PrinterFactories().at(14)();
    queue_ = dir_ + "/import-queue";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The sender reads send_result_ when it is called, so a test may set it at any time before
  // OnStart. The hook refers to store_ and to the fixture itself and must not outlive them.
  Migration Hook() {
    MigrationOptions o;
    o.store = &store_;
    o.add_event = [this](std::uint32_t code, const std::string& text) {
      events_.push_back({code, text});
      return send_result_;
    };
    return Migration(o);
  }
  void Place(const std::string& content) {
    fs::create_directories(queue_);
    ASSERT_TRUE(common::WriteFileAtomic(queue_ + "/settings_tlv.bin", content));
  }
  void ExpectMarker() {
    struct stat st {};
    ASSERT_EQ(::stat((queue_ + "/imported_settings_ok").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }

  std::string dir_, queue_;
  env::Environment env_;
  storage::Storage store_;
  std::vector<Event> events_;
  common::Status send_result_;
};

// The old marker holds five bytes and ExpectMarker wants none, so the hook has to empty an
// existing marker as well as correct its mode. Without a settings file there is no outcome to
// report, hence no event.
TEST_F(MigrationTest, WithoutALegacyFileOnlyTheMarkerIsWritten) {
  // An older marker that everybody could write is tightened.
  fs::create_directories(queue_);
  { std::ofstream(queue_ + "/imported_settings_ok") << "stale"; }
  ::chmod((queue_ + "/imported_settings_ok").c_str(), 0666);
  Migration hook = Hook();
  EXPECT_TRUE(hook.OnStart(env_));
  ExpectMarker();
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(store_.GetDump().empty());
}

// With the usual mask 022 a directory requested as 0777 would also end up as 0755 and hide a wrong
// mode. A mask of 0 shows the bits the hook really sets. The second run then proves that 0700 on
// an existing queue is left alone.
TEST_F(MigrationTest, MissingQueueIsCreatedAndAnExistingOneKeepsItsPermissions) {
  const mode_t old_mask = ::umask(0);  // the directory's bits must not depend on the mask
  Migration hook = Hook();
  EXPECT_TRUE(hook.OnStart(env_));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(queue_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ExpectMarker();

  // The queue is shared with other importers, which may have set it up their own way.
  ASSERT_EQ(::chmod(queue_.c_str(), 0700), 0);
  EXPECT_TRUE(hook.OnStart(env_));
  ASSERT_EQ(::stat(queue_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(MigrationTest, ImportsTheCalibrationValues) {
  const auto tools = env_.Printer.GetAllTools();
  ASSERT_GE(tools.size(), 2u);
  const auto base = tools[1]->GetDefaultOffset();
  ASSERT_TRUE(base.X != 0 || base.Y != 0) << "a model whose second tool has an offset of its own";
  // Tags 1012 and 1013 carry the nozzle diameters of tools 0 and 1. The alignment of tool 1 is
  // built from the model's own offset, so the expected result does not depend on the model's
  // numbers.
  Place(LegacyFile(Rec(1135, F32(0.25f)) + Rec(1012, Rec(1015, F32(0.40005f))) + Rec(1013, Rec(1015, F32(0.5f))) +
                   Rec(1151, Alignment(1, -base.X + 0.5f, -base.Y - 0.25f, 0.125f) + Alignment(0, 0.25f, 0, 0))));
  LogCapture log;
  Migration hook = Hook();
  EXPECT_TRUE(hook.OnStart(env_));

  EXPECT_DOUBLE_EQ(store_.GetZOffset(), 0.25);
  // The store keeps the difference from the tool's default offset, with the legacy sign
  // turned round.
  auto [x1, y1] = store_.GetXYOffset(1);
  // The stored value is minus the legacy value minus the default offset. For X that is -(-base.X +
  // 0.5) - base.X = -0.5, and for Y -(-base.Y - 0.25) - base.Y = 0.25. The tolerance covers the
  // rounding to float in the file.
  EXPECT_NEAR(x1, -0.5, 1e-5);
  EXPECT_NEAR(y1, 0.25, 1e-5);
  EXPECT_DOUBLE_EQ(store_.GetToolZOffset(1), 0.125);
  EXPECT_EQ(store_.GetCleanerXYOffset(1), std::make_pair(1.5, -2.5));
  // 0.40005 is the 0.4 nozzle.
  EXPECT_EQ(store_.GetMeridanNozzleType(0)->value, 3);
  EXPECT_EQ(store_.GetMeridanNozzleType(1)->value, 2);
  EXPECT_TRUE(log.Has("[Migration] Настройки импортированы: ZOffset=0.250, XY tools=2, Z tools=2, Cleaners=2, "
                      "NozzleDiameters=2"));

  EXPECT_FALSE(fs::exists(queue_ + "/settings_tlv.bin"));
  ExpectMarker();
  ASSERT_EQ(events_.size(), 1u);
  // Level 0 and number 4, the code of a complete import.
  EXPECT_EQ(events_[0].code, 4u << 14);
  // The entry's title says it was imported; the data is what.
  EXPECT_EQ(events_[0].text, "ZOffset=0.250, XY tools=2, Z tools=2, Cleaners=2, NozzleDiameters=2");
}

// What the import took is worded as what happened: all of it (message 4), part of it
// (warning 10, naming what was left out), none of it (warning 9), or a file that held
// nothing to take (warning 11).
TEST_F(MigrationTest, ValuesThatMakeNoSenseAreSkippedAndNamed) {
  const int tools = static_cast<int>(env_.Printer.GetAllTools().size());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::uint32_t kAll = 4u << 14;
  struct Case {
    const char* what;
    std::string records;
    std::uint32_t code;
    std::string text;  // the event's data; unchecked for a full import
  };
  // The code depends on what is left over: a skipped value alone gives kImportFailedEvent, a
  // skipped value beside a taken one kImportedInPartEvent. A record that is merely absent is not a
  // skip, so the file without a Z offset still counts as a full import. The unknown tag 4242 is
  // not named either and leads to kNothingToImportEvent with empty text. Tool 65535 is skipped
  // once for each of its three kinds of value, joined by "; ".
  const Case cases[] = {
      {"Z offset deep in the bed", Rec(1135, F32(-35)), kImportFailedEvent, "Skipped: z_offset -35 (outside ±10 mm)"},
      {"Z offset not a number", Rec(1135, F32(nan)), kImportFailedEvent, "Skipped: z_offset NaN (not a number)"},
      {"Z offset infinite", Rec(1135, F32(inf)), kImportFailedEvent, "Skipped: z_offset +Inf (not a number)"},
      {"Z offset huge", Rec(1135, F32(1e30f)), kImportFailedEvent,
       "Skipped: z_offset 1.0000000150474662e+30 (outside ±10 mm)"},
      {"no Z offset record", Rec(1013, Rec(1015, F32(0.4f))), kAll, ""},
      {"alignment with only X and Y", Rec(1151, Rec(1151, Rec(1143, U16(1)) + Rec(1088, F32(9.8f)) + Rec(1089, F32(0)))),
       kAll, ""},
      {"tool Z offset not a number", Rec(1151, Rec(1151, Rec(1143, U16(1)) + Rec(1090, F32(nan)))), kImportFailedEvent,
       "Skipped: Z offset of tool 1 NaN (not a number)"},
      {"tool the printer lacks", Rec(1151, Alignment(65535, 0, 0, 0)), kImportFailedEvent,
       common::Sprintf("Skipped: XY alignment of tool 65535 (the printer has %d tools); Z offset of tool 65535 (the "
                       "printer has %d tools); cleaner offset of tool 65535 (the printer has %d tools)",
                       tools, tools, tools)},
      {"nozzle diameter of no known nozzle", Rec(1012, Rec(1015, F32(0.6f))), kImportFailedEvent,
       "Skipped: nozzle diameter 0.600000 of tool 0 (no such nozzle type)"},
      {"one value taken, one left out", Rec(1012, Rec(1015, F32(0.6f))) + Rec(1013, Rec(1015, F32(0.4f))),
       kImportedInPartEvent, "Skipped: nozzle diameter 0.600000 of tool 0 (no such nozzle type)"},
      {"nothing the import knows", Rec(4242, "zz"), kNothingToImportEvent, ""},
  };
  for (const auto& c : cases) {
    events_.clear();
    storage::Storage store;
    // Values other than zero, so that a missing or refused record wrongly stored as 0 would be
    // noticed below.
    ASSERT_TRUE(store.SaveZOffset(-0.15));
    ASSERT_TRUE(store.SaveToolZOffset(1, 0.05));
    ASSERT_TRUE(store.SaveCleanerXYOffset(1, 0.5, 0.75));
    Place(LegacyFile(c.records));
    MigrationOptions options;
    options.store = &store;
    options.add_event = [this](std::uint32_t code, const std::string& text) {
      events_.push_back({code, text});
      return common::Status();
    };
    EXPECT_TRUE(Migration(options).OnStart(env_));

    // What the file lacks or holds beyond reason keeps its stored value.
    EXPECT_DOUBLE_EQ(store.GetZOffset(), -0.15) << c.what;
    EXPECT_DOUBLE_EQ(store.GetToolZOffset(1), 0.05) << c.what;
    EXPECT_EQ(store.GetCleanerXYOffset(1), std::make_pair(0.5, 0.75)) << c.what;
    // No key may be created for the tool that the printer lacks, not even one with a default
    // value.
    for (const auto& [key, _] : store.GetDump()) EXPECT_EQ(key.find("65535"), std::string::npos) << c.what << ": " << key;
    ASSERT_EQ(events_.size(), 1u) << c.what;
    EXPECT_EQ(events_[0].code, c.code) << c.what;
    if (c.code != kAll) {
      EXPECT_EQ(events_[0].text, c.text) << c.what;
    }
  }
}

// A record that does not say whose it is, or two that disagree about one nozzle, leave
// the nozzles' stored alignment as it is and are named; the rest is imported.
TEST_F(MigrationTest, ARecordWithoutAReadableHeaterIdIsNotTakenAsNozzleOnes) {
  // Takes the id as a ready-made record, so a case can pass a damaged one or an empty string for
  // none at all.
  auto record = [](const std::string& id, float ox, float oy, float oz) {
    return Rec(1151, id + Rec(1088, F32(ox)) + Rec(1089, F32(oy)) + Rec(1090, F32(oz)));
  };
  // Were an unreadable id taken as 0, the second record's 7, 8 and 0.9 would land on tool 0, whose
  // own record holds -0.5, -0.25 and 0.03.
  const struct {
    const char* what;
    std::string second;  // after nozzle 1's own record (heater id 0)
    std::string skipped;
  } cases[] = {
      {"a one-byte heater id", record(Rec(1143, "\x01"), 7, 8, 0.9f),
       "Skipped: an alignment record with a damaged heater id (X 7.000000, Y 8.000000, Z 0.900000)"},
      {"no heater id", record("", 7, 8, 0.9f),
       "Skipped: an alignment record with no heater id (X 7.000000, Y 8.000000, Z 0.900000)"},
  };
  const auto [bx, by] = baseOffsetForTool(env_, 0);
  for (const auto& c : cases) {
    events_.clear();
    storage::Storage store;
    Place(LegacyFile(Rec(1135, F32(0.25f)) + Rec(1151, record(Rec(1143, U16(0)), -0.5f, -0.25f, 0.03f) + c.second)));
    MigrationOptions options;
    options.store = &store;
    options.add_event = [this](std::uint32_t code, const std::string& text) {
      events_.push_back({code, text});
      return common::Status();
    };
    EXPECT_TRUE(Migration(options).OnStart(env_));
    const auto [x, y] = store.GetXYOffset(0);
    // The legacy -0.5 changes sign and loses the default offset, which gives 0.5 - bx.
    EXPECT_NEAR(x, 0.5 - bx, 1e-6) << c.what;
    EXPECT_NEAR(y, 0.25 - by, 1e-6) << c.what;
    EXPECT_NEAR(store.GetToolZOffset(0), 0.03, 1e-6) << c.what;
    ASSERT_EQ(events_.size(), 1u) << c.what;
    EXPECT_EQ(events_[0].code, kImportedInPartEvent) << c.what;
    EXPECT_EQ(events_[0].text, c.skipped) << c.what;
  }

  // Two records of nozzle 1 that disagree: neither is taken.
  events_.clear();
  storage::Storage store;
  // Only the Z offset is stored beforehand; XY is expected to stay at the (0, 0) of a new store.
  ASSERT_TRUE(store.SaveToolZOffset(0, 0.07));
  Place(LegacyFile(Rec(1135, F32(0.25f)) + Rec(1151, record(Rec(1143, U16(0)), -0.5f, -0.25f, 0.03f) +
                                                        record(Rec(1143, U16(0)), 7, 8, 0.9f))));
  MigrationOptions options;
  options.store = &store;
  options.add_event = [this](std::uint32_t code, const std::string& text) {
    events_.push_back({code, text});
    return common::Status();
  };
  EXPECT_TRUE(Migration(options).OnStart(env_));
  EXPECT_DOUBLE_EQ(store.GetToolZOffset(0), 0.07);
  EXPECT_EQ(store.GetXYOffset(0), std::make_pair(0.0, 0.0));
  ASSERT_EQ(events_.size(), 1u);
  // The global Z offset of 0.25 was still taken, which makes this a partial import and not a
  // failed one.
  EXPECT_EQ(events_[0].code, kImportedInPartEvent);
  EXPECT_EQ(events_[0].text, "Skipped: 2 differing alignment records for tool 0");
}

TEST_F(MigrationTest, UnparsableFileIsKeptAndReported) {
  // One byte short of the 88-byte header, so parsing stops at the length check.
  const std::string bad = std::string(87, 'x');
  // The second round finds the first kept copy in place and has to move on to the suffix ".1"
  // instead of overwriting it.
  for (const char* kept : {"settings_tlv.bin.failed", "settings_tlv.bin.failed.1"}) {
    Place(bad);
    events_.clear();
    Migration hook = Hook();
    EXPECT_TRUE(hook.OnStart(env_));
    EXPECT_FALSE(fs::exists(queue_ + "/settings_tlv.bin"));
    EXPECT_EQ(*common::ReadFileText(queue_ + "/" + std::string(kept)), bad);
    ExpectMarker();
    ASSERT_EQ(events_.size(), 1u);
    // The parse step's own warning, whose texts say what failed; the data is why.
    EXPECT_EQ(events_[0].code, 1u << 30 | 3u << 14);
    EXPECT_EQ(events_[0].text, "TLV config data is too short to contain a valid header (got 87 bytes, need at least 88)");
  }
  EXPECT_TRUE(store_.GetDump().empty());
}

// The values are in the store and the start succeeds even though the sender returns an error; the
// only trace is the log line.
TEST_F(MigrationTest, AFailedEventIsOnlyLogged) {
  Place(LegacyFile(Rec(1135, F32(1))));
  send_result_ = common::Fail(common::ErrorKind{"test"}, "connection refused");
  LogCapture log;
  Migration hook = Hook();
  EXPECT_TRUE(hook.OnStart(env_));
  EXPECT_TRUE(log.Has("[Migration] failed to write import result: connection refused"));
  EXPECT_DOUBLE_EQ(store_.GetZOffset(), 1);
}

TEST_F(MigrationTest, QueueThatCannotBeCreatedSkipsEverything) {
  // A regular file with the queue's name makes creating the directory fail. The hook then gives up
  // before looking for settings, so no event is sent, yet OnStart still succeeds.
  ASSERT_TRUE(common::WriteFileAtomic(dir_ + "/import-queue", "a file in the way"));
  LogCapture log;
  Migration hook = Hook();
  EXPECT_TRUE(hook.OnStart(env_));
  EXPECT_TRUE(log.Has("[Migration] Не удалось создать import-queue: "));
  EXPECT_TRUE(events_.empty());
}

TEST(NamedLoggerApiClient, PutsTheEventToTheLogger) {
  httplib::Server server;
  common::Json received;
  server.Put("/add_event", [&](const httplib::Request& req, httplib::Response& res) {
    received = common::Json::parse(req.body);
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop() is called, so it needs its own thread, and stop() has to
  // come before join().
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  EXPECT_TRUE(NamedLoggerApiClient(port, 77).AddEvent(EventCode(1, 9), "text"));
  // Level 1 and number 9 give 1 << 30 | 9 << 14 = 1073741824 + 147456 = 1073889280.
  EXPECT_EQ(received, (common::Json{{"source", 77}, {"code", 1073889280u}, {"additional_data", "text"}}));
  // No logger found: port 0.
  EXPECT_FALSE(NamedLoggerApiClient(0, 77).AddEvent(EventCode(0, 4), ""));
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace varnod::hooks
