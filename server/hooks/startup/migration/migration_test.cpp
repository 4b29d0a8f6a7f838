#include "server/hooks/startup/migration/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <bit>
#include <filesystem>
#include <fstream>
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

std::string U16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(std::uint32_t v) {
  return U16(static_cast<std::uint16_t>(v & 0xFFFF)) + U16(static_cast<std::uint16_t>(v >> 16));
}
std::string F32(float f) { return U32(std::bit_cast<std::uint32_t>(f)); }
std::string Rec(std::uint16_t tag, const std::string& value) {
  return U16(tag) + U16(static_cast<std::uint16_t>(value.size())) + value;
}
std::string LegacyFile(const std::string& records) {
  return U32(0xD262262D) + std::string(84, '\0') + Rec(11, records);
}
std::string Alignment(int id, float ox, float oy, float oz) {
  return Rec(1151, Rec(1143, U16(static_cast<std::uint16_t>(id))) + Rec(1088, F32(ox)) + Rec(1089, F32(oy)) +
                       Rec(1090, F32(oz)) + Rec(1092, F32(1.5f)) + Rec(1093, F32(-2.5f)));
}

struct Event {
  std::uint32_t code;
  std::string text;
};

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/migration-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    env_ = env::DefaultEnv();
    env_.Storage.PersistantPath = dir_;
    env_.Printer = hwdata::PrinterFactories().at(14)();
    queue_ = dir_ + "/import-queue";
  }
  void TearDown() override { fs::remove_all(dir_); }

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
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }

  std::string dir_, queue_;
  env::Environment env_;
  storage::Storage store_;
  std::vector<Event> events_;
  common::Status send_result_;
};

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
  const int beyond = static_cast<int>(tools.size()) + 1;
  Place(LegacyFile(Rec(1135, F32(0.25f)) + Rec(1012, Rec(1015, F32(0.40005f))) + Rec(1013, Rec(1015, F32(0.6f))) +
                   Rec(1151, Alignment(1, 0.5f, -0.25f, 0.125f) + Alignment(beyond, 1, 2, 0))));
  LogCapture log;
  Migration hook = Hook();
  EXPECT_TRUE(hook.OnStart(env_));

  EXPECT_DOUBLE_EQ(store_.GetZOffset(), 0.25);
  // The store keeps the difference from the tool's default offset, with the legacy sign
  // turned round.
  auto [x1, y1] = store_.GetXYOffset(1);
  EXPECT_DOUBLE_EQ(x1, -0.5 - base.X);
  EXPECT_DOUBLE_EQ(y1, 0.25 - base.Y);
  EXPECT_DOUBLE_EQ(store_.GetToolZOffset(1), 0.125);
  EXPECT_EQ(store_.GetCleanerXYOffset(1), std::make_pair(1.5, -2.5));
  // A tool the model does not have gets a zero base.
  EXPECT_EQ(store_.GetXYOffset(beyond), std::make_pair(-1.0, -2.0));
  EXPECT_TRUE(log.Has(common::Sprintf(
      "[Migration] printer not constructed yet (tools=%d), base offset for tool %d is zero", tools.size(), beyond)));
  // 0.40005 is the 0.4 nozzle; 0.6 is no slicer type and reads back as the default.
  EXPECT_EQ(store_.GetMeridanNozzleType(0)->value, 3);
  EXPECT_EQ(store_.GetMeridanNozzleType(1)->value, 2);
  EXPECT_TRUE(log.Has("[Migration] nozzle diameter not in meridan enum, skipped: nozzle=1 diameter=0.600000"));
  EXPECT_TRUE(log.Has("[Migration] Настройки импортированы: ZOffset=0.250, XY tools=2, Z tools=2, Cleaners=2, "
                      "NozzleDiameters=2"));

  EXPECT_FALSE(fs::exists(queue_ + "/settings_tlv.bin"));
  ExpectMarker();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].code, 4u << 14);
  EXPECT_EQ(events_[0].text, "Настройки успешно импортированы: ");
}

TEST_F(MigrationTest, UnparsableFileIsKeptAndReported) {
  const std::string bad = std::string(87, 'x');
  for (const char* kept : {"settings_tlv.bin.failed", "settings_tlv.bin.failed.1"}) {
    Place(bad);
    events_.clear();
    Migration hook = Hook();
    EXPECT_TRUE(hook.OnStart(env_));
    EXPECT_FALSE(fs::exists(queue_ + "/settings_tlv.bin"));
    EXPECT_EQ(*common::ReadFileText(queue_ + "/" + std::string(kept)), bad);
    ExpectMarker();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].code, 1u << 30 | 9u << 14);
    EXPECT_EQ(events_[0].text,
              "Импорт настроек не выполнен: Не удалось разобрать settings_tlv.bin: TLV config data is too short to "
              "contain a valid header (got 87 bytes, need at least 88)");
  }
  EXPECT_TRUE(store_.GetDump().empty());
}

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
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  EXPECT_TRUE(NamedLoggerApiClient(port, 77).AddEvent(EventCode(1, 9), "text"));
  EXPECT_EQ(received, (common::Json{{"source", 77}, {"code", 1073889280u}, {"additional_data", "text"}}));
  // No logger found: port 0.
  EXPECT_FALSE(NamedLoggerApiClient(0, 77).AddEvent(EventCode(0, 4), ""));
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace varnod::hooks
