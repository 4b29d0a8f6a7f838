// The real server started on a damaged, hostile or full storage, and started again:
// every start comes up, says what was lost, and the next start is clean.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/core/storage/storage.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/support/module_http.h"

namespace {

namespace fs = std::filesystem;
using e2e::ReadFile;
using e2e::WaitFor;
using Json = common::Json;
using namespace std::chrono_literals;

constexpr char kDir[] = "/storage/dravserver";
// Where the modules keep their files on the route without the mechanic.
constexpr char kModuleDir[] = "/testing/dravserver";
constexpr char kStore[] = "/storage/dravserver/storage.db";
constexpr char kLegacy[] = "/storage/dravserver/storage.json";
constexpr int kLogger = 28711;
constexpr int kServices = 28720;
constexpr int kMaterialProfiles = 28724;
constexpr int kSpeedProfiles = 28725;
constexpr int kPrintLists = 28729;
constexpr int kStorageAccess = 28733;
constexpr int kNotifications = 28738;
constexpr std::uint8_t kStorageSource = 68;
constexpr std::size_t kPage = 4096;

std::uint32_t Code(unsigned level, unsigned number) { return level << 30 | number << 14; }

// A module's reply, null unless it answered 200.
Json Call(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  const auto [status, reply] = e2e::Call(port, method, path, body);
  return status == 200 ? reply : Json();
}

// Starts the server without the mechanic (no board here) and waits until its start is
// over; the log of each start is its own.
void StartServer() {
  fs::remove(e2e::kServerLog);
  ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"}), 0);
  ASSERT_TRUE(e2e::LogShows("Happy printing! 🦊", 120)) << e2e::LogTail(e2e::kServerLog);
}

// Every program of the printer ends at once, as at a power cut.
void PowerCut() { e2e::KillAllBut({}); }

// The events of this start's session.
std::vector<Json> SessionEvents() {
  const Json sessions = Call(kLogger, "GET", "/get_sessions");
  if (!sessions.is_object() || sessions["sessions"].empty()) return {};
  const auto id = sessions["sessions"].back()["id"].get<std::uint64_t>();
  const Json events = Call(kLogger, "PUT", "/get_session_events", Json{{"session_id", id}});
  if (!events.is_object()) return {};
  return events["events"].get<std::vector<Json>>();
}

std::vector<Json> StorageEvents() {
  std::vector<Json> out;
  for (const auto& e : SessionEvents()) {
    if (e["source"] == kStorageSource) out.push_back(e);
  }
  return out;
}

Json Dump() { return Call(kStorageAccess, "GET", "/"); }

std::vector<std::string> Matching(const std::string& prefix, const std::string& dir = kDir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  }
  return out;
}

// A settings file of a printer in use: the Z offset and enough other values for many
// pages, written compactly so that every page past the two heads is in use.
void SeedStore() {
  fs::create_directories(kDir);
  const std::string scratch = "/storage/seed";
  fs::create_directories(scratch);
  {
    varnod::storage::Storage s;
    ASSERT_TRUE(s.Open(scratch));
    ASSERT_TRUE(s.SaveZOffset(0.25));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(s.SetModelSurfaceDeviation("m" + std::to_string(i), i + 0.5));
    ASSERT_TRUE(s.SetMerconnName(std::string(3000, 'n')));
    ASSERT_TRUE(s.Backup(kStore));
  }
  fs::remove_all(scratch);
}

void Overwrite(std::size_t at, std::size_t size, char fill) {
  std::string data = ReadFile(kStore);
  ASSERT_LE(at + size, data.size());
  data.replace(at, size, std::string(size, fill));
  ASSERT_TRUE(common::WriteFileAtomic(kStore, data, 0600));
}

// Every page that holds `text`: the pages in use among them (the older copies of a page
// lie in free ones), whatever the server's writes made of the file's layout.
void OverwritePagesHolding(const std::string& text, char fill) {
  std::string data = ReadFile(kStore);
  int pages = 0;
  for (std::size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + 1)) {
    const std::size_t page = at / kPage * kPage;
    if (page < 2 * kPage) continue;
    data.replace(page, kPage, std::string(kPage, fill));
    ++pages;
  }
  ASSERT_GT(pages, 0);
  ASSERT_TRUE(common::WriteFileAtomic(kStore, data, 0600));
}

class DamagedStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
  }
  void TearDown() override {
    e2e::KillAllBut({});
    ::umount2(kDir, MNT_DETACH);
    e2e::ResetWorld();
  }

  // The start after `damage`: it comes up and says what was lost in one event of the
  // given code, which the touchscreen is notified of; the next start is clean.
  void StartsAfter(const std::function<void()>& damage, std::uint32_t code) {
    damage();
    StartServer();
    std::vector<Json> events;
    ASSERT_TRUE(WaitFor([&] { return !(events = StorageEvents()).empty(); }, 30s)) << e2e::LogTail(e2e::kServerLog);
    ASSERT_EQ(events.size(), 1u) << Json(events).dump();
    EXPECT_EQ(events[0]["code"], code) << events[0].dump();
    const Json data = Json::parse(events[0]["additional_data"].get<std::string>());
    const auto kept = Matching("storage.db.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(data["file"], kept[0]);
    Json notes;
    EXPECT_TRUE(WaitFor([&] {
      notes = Call(kNotifications, "GET", "/");
      for (const auto& n : notes) {
        if (n["sub_title"] == "Файл настроек повреждён") return true;
      }
      return false;
    }, 30s)) << notes.dump();
    EXPECT_TRUE(Dump().is_object()) << "the settings are served";

    PowerCut();
    StartServer();
    EXPECT_TRUE(WaitFor([] { return !SessionEvents().empty(); }, 30s));
    EXPECT_TRUE(StorageEvents().empty()) << Json(StorageEvents()).dump();
    EXPECT_EQ(Matching("storage.db.damaged-").size(), 1u);
  }
};

TEST_F(DamagedStorage, EachDamageOfTheSettingsFileCostsItsDataNotTheStart) {
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"zeroed", [] { ASSERT_TRUE(common::WriteFileAtomic(kStore, std::string(ReadFile(kStore).size(), '\0'), 0600)); }},
      {"text", [] { ASSERT_TRUE(common::WriteFileAtomic(kStore, std::string(20000, 'x'), 0600)); }},
      {"cut in half", [] { ASSERT_EQ(::truncate(kStore, static_cast<off_t>(ReadFile(kStore).size() / 2)), 0); }},
      {"emptied", [] { ASSERT_TRUE(common::WriteFileAtomic(kStore, "", 0600)); }},
      {"first page overwritten", [] { Overwrite(0, kPage, '\x5a'); }},
      {"the pages of the values overwritten", [] { OverwritePagesHolding("model_surface_deviation_m1", '\xff'); }},
      {"the pages of the values zeroed", [] { OverwritePagesHolding("model_surface_deviation_m1", '\0'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ResetWorld();
    SeedStore();
    // A sound start keeps its copy, which the start after the damage takes.
    StartServer();
    EXPECT_EQ(Dump()["z_offset"], 0.25);
    EXPECT_TRUE(fs::exists("/storage/dravserver/storage.db.backup"));
    PowerCut();
    StartsAfter(c.damage, Code(2, 121));
    EXPECT_EQ(Dump()["z_offset"], 0.25) << "the values came back from the copy";
    EXPECT_EQ(Dump()["model_surface_deviation_m59"], 59.5);
    if (HasFatalFailure()) return;
  }
}

TEST_F(DamagedStorage, ADamagedFileWithoutACopyStartsOnTheDefaults) {
  SeedStore();
  StartsAfter([] { Overwrite(0, 2 * kPage, '\0'); }, Code(2, 122));
  EXPECT_FALSE(Dump().contains("z_offset"));
}

// An old settings file that cannot be imported leaves the settings as they were and is
// kept aside; only its members that the store can load again are taken.
TEST_F(DamagedStorage, AnOldSettingsFileThatCannotBeImportedIsKeptAside) {
  const struct {
    const char* name;
    std::string legacy;
    std::uint32_t code;
    double z_offset;
  } cases[] = {
      {"cut short", "{\"z_offset\": 0.5, \"chamber_temper", Code(1, 125), 0.25},
      {"an array", "[{\"z_offset\": 0.5}]", Code(1, 125), 0.25},
      {"NaN", "{\"z_offset\": NaN}", Code(1, 125), 0.25},
      {"nested deep", "{\"z_offset\": " + std::string(50000, '[') + std::string(50000, ']') + "}", Code(1, 125), 0.25},
      {"zeros", std::string(2048, '\0'), Code(1, 125), 0.25},
      {"a number beyond a double", "{\"chamber_temperature\": 1e400, \"z_offset\": 0.5}", Code(1, 126), 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ResetWorld();
    SeedStore();
    e2e::WriteFile(kLegacy, c.legacy);
    StartServer();
    std::vector<Json> events;
    ASSERT_TRUE(WaitFor([&] { return !(events = StorageEvents()).empty(); }, 30s)) << e2e::LogTail(e2e::kServerLog);
    ASSERT_EQ(events.size(), 1u) << Json(events).dump();
    EXPECT_EQ(events[0]["code"], c.code) << events[0].dump();
    const Json data = Json::parse(events[0]["additional_data"].get<std::string>());
    EXPECT_EQ(data["file"], "storage.json.failed");
    EXPECT_EQ(ReadFile("/storage/dravserver/storage.json.failed"), c.legacy) << "kept as it was";
    EXPECT_FALSE(fs::exists(kLegacy));
    EXPECT_EQ(Dump()["z_offset"], c.z_offset);
    EXPECT_FALSE(Dump().contains("chamber_temperature"));

    PowerCut();
    StartServer();
    EXPECT_TRUE(WaitFor([] { return !SessionEvents().empty(); }, 30s));
    EXPECT_TRUE(StorageEvents().empty()) << Json(StorageEvents()).dump();
    EXPECT_EQ(Dump()["z_offset"], c.z_offset);
    if (HasFatalFailure()) return;
  }
}

// A full storage costs the events of the start that found it full, never the history:
// once there is room again, the events stored before are all there.
TEST_F(DamagedStorage, AFullStorageKeepsTheEventHistory) {
  fs::create_directories(kDir);
  ASSERT_EQ(::mount("none", kDir, "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  StartServer();
  for (int i = 0; i < 30; ++i) {
    const Json event = {{"source", 83}, {"code", 1u << 14}, {"additional_data", "kept-" + std::to_string(i)}};
    ASSERT_EQ(e2e::Call(kLogger, "PUT", "/add_event", event).first, 200);
  }
  PowerCut();

  // Fill the storage to the last byte.
  {
    std::ofstream fill("/storage/dravserver/filler", std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  {
    std::ofstream fill("/storage/dravserver/filler2", std::ios::binary);
    while (fill.put('f')) {
    }
  }
  StartServer();
  EXPECT_TRUE(e2e::LogShows("[LOGGER] events are not stored until the next start", 30)) << e2e::LogTail(e2e::kServerLog);
  EXPECT_TRUE(Matching("log.db.damaged-").empty()) << "the log is not set aside";
  PowerCut();

  fs::remove("/storage/dravserver/filler");
  fs::remove("/storage/dravserver/filler2");
  StartServer();
  const Json all = Call(kLogger, "PUT", "/get_events", Json{{"limit", 1000}});
  ASSERT_TRUE(all.is_object());
  int kept = 0;
  for (const auto& e : all["events"]) kept += e["additional_data"].get<std::string>().starts_with("kept-");
  EXPECT_EQ(kept, 30) << all.dump();
  EXPECT_TRUE(Matching("log.db.damaged-").empty());
}

// The stores of the modules, damaged as a failing disk or a power cut leaves them: each
// of these ended the start or left its module failing at every start; now the damage
// costs its own data, and the next start is clean.
TEST_F(DamagedStorage, EachDamageOfAModuleStoreCostsItsDataNotTheStart) {
  const std::string links = std::string(kModuleDir) + "/speeds_links";
  const std::string material_links = std::string(kModuleDir) + "/temp_material_profiles";
  const std::string index = std::string(kModuleDir) + "/printlist.json";
  const std::string shelf = R"({"name":"Shelf","id":"L1","tasks":[{"uid":"t1","name":"a","task_path":"/nowhere/a.gcode",)"
                            R"("print_qty":3}]})";
  auto speed_profile = [] {
    const Json p = Call(kSpeedProfiles, "POST", "/get_tool_profile_short", Json{{"tool_id", 0}});
    return p.is_object() ? p.value("path", "") : "";
  };
  auto material_profile = [] {
    const Json p = Call(kMaterialProfiles, "PUT", "/get_tool_profile", Json{{"tool_id", 0}});
    return p.is_object() ? p.value("path", "") : "";
  };
  auto lists = [] {
    std::vector<std::string> ids;
    for (const Json& l : Call(kPrintLists, "GET", "/get_all_printlists")) ids.push_back(l.value("id", "?"));
    return ids;
  };
  const struct {
    const char* name;
    std::function<void()> damage;
    // Holds once the module serves what is left; with the event the start sent (or null).
    std::function<bool(const Json& event)> serves;
  } cases[] = {
      {"a switched-off option's tool beyond an int", [] {
         e2e::WriteFile(std::string(kModuleDir) + "/services_print_options_off.json",
                        R"({"switched_off":[{"key":"hotswap","tool":123456789012345678901234567890}]})");
       }, [](const Json&) { return Call(kServices, "GET", "/").is_object(); }},
      {"the print-list index overwritten", [&] { e2e::WriteFile(index, std::string(4096, '\0')); },
       [&](const Json& event) {
         return lists().empty() && event.is_object() && event["code"] == Code(2, 127) &&
                Matching("printlist.json.damaged-", kModuleDir).size() == 1;
       }},
      {"a task's number beyond an int", [&] {
         e2e::WriteFile(index, "[" + shelf + R"(,{"name":"B","id":"L2","tasks":[{"uid":"t2","print_qty":1e40}]}])");
       }, [&](const Json& event) {
         return lists() == std::vector<std::string>{"L1", "L2"} && event.is_object() &&
                event["code"] == Code(1, 128) &&
                Json::parse(event["additional_data"].get<std::string>())["lost"] == R"(task #1 of print list "B")";
       }},
      {"a tool's speed link replaced by a file", [&] {
         fs::remove(links + "/tool0-profile-link");
         e2e::WriteFile(links + "/tool0-profile-link", "not a profile");
       }, [&](const Json&) {
         return speed_profile().ends_with("/Стандарт") && Matching("tool0-profile-link.damaged-", links).size() == 1;
       }},
      {"a tool's speed link replaced by a folder", [&] {
         fs::remove(links + "/tool0-profile-link");
         e2e::WriteFile(links + "/tool0-profile-link/inner", "x");
       }, [&](const Json&) { return speed_profile().ends_with("/Стандарт"); }},
      {"the speed links' folder replaced by a file", [&] {
         fs::remove_all(links);
         e2e::WriteFile(links, "x");
       }, [&](const Json&) { return speed_profile().ends_with("/Стандарт"); }},
      {"a tool's material link replaced by a folder", [&] {
         fs::remove(material_links + "/tool0-profile-link");
         e2e::WriteFile(material_links + "/tool0-profile-link/inner", "x");
       }, [&](const Json&) { return !material_profile().empty(); }},
      {"the material links' folder replaced by a file", [&] {
         fs::remove_all(material_links);
         e2e::WriteFile(material_links, "x");
       }, [&](const Json&) { return !material_profile().empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::ResetWorld();
    fs::remove_all("/testing");
    StartServer();
    ASSERT_TRUE(WaitFor([&] { return !speed_profile().empty() && !material_profile().empty(); }, 60s));
    PowerCut();
    c.damage();
    StartServer();
    Json event;
    EXPECT_TRUE(WaitFor([&] {
      const auto events = StorageEvents();
      event = events.empty() ? Json() : events.back();
      return c.serves(event);
    }, 60s)) << event.dump() << "\n" << e2e::LogTail(e2e::kServerLog);
    EXPECT_LE(StorageEvents().size(), 1u) << Json(StorageEvents()).dump();

    PowerCut();
    StartServer();
    EXPECT_TRUE(WaitFor([&] { return !speed_profile().empty() && !material_profile().empty(); }, 60s));
    EXPECT_TRUE(Call(kPrintLists, "GET", "/get_all_printlists").is_array());
    EXPECT_TRUE(StorageEvents().empty()) << Json(StorageEvents()).dump();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
