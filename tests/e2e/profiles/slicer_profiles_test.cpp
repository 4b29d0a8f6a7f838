// The slicer's profile commands against the real printer server, in a world of its own
// on fresh storage roots (the skip-mechanic route): the test speaks the link's binary
// protocol itself (list 32, send 33, fetch 35, rename 37) and reads what the material
// profiles module then holds. A rename from the slicer never loses the profile nor the
// nozzles that use it, and nothing the slicer sends or renames replaces a profile the
// printer holds under that name.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/modules/fs_rw/models/models.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/slicer_link/slicer_client.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;
using e2e::slicer::Bytes;
using e2e::slicer::Guid;
using Json = common::Json;
namespace fs = std::filesystem;
namespace slicer = e2e::slicer;
using namespace std::chrono_literals;

constexpr char kLog[] = "/tmp/dravserver.log";
constexpr char kHost[] = "127.0.0.1";
constexpr int kMaterials = 28724;
const std::string kUser = "/testing/dravserver/materials/";
const std::string kStarter = "/testing/readonly/materials/PLA (DRAVIK)";

constexpr std::uint16_t kList = 32, kSend = 33, kFetch = 35, kRename = 37;
// The profile records this test reads and writes.
constexpr std::uint16_t kTagContainer = 1029, kTagName = 1016, kTagExtruderTemp = 1030;

std::pair<int, std::string> Call(const std::string& method, const std::string& route, const Json& body) {
  httplib::Client cli("127.0.0.1", kMaterials);
  cli.set_read_timeout(60, 0);
  auto r = method == "POST" ? cli.Post(route, body.dump(), "application/json")
                            : cli.Put(route, body.dump(), "application/json");
  if (!r) return {0, "no reply"};
  return {r->status, r->body};
}

void PutU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void PutU32(Bytes& b, std::uint32_t v) {
  PutU16(b, static_cast<std::uint16_t>(v));
  PutU16(b, static_cast<std::uint16_t>(v >> 16));
}

// One command, sent once: renames and sends are not to be repeated, so a slow answer is
// waited for rather than asked again.
std::optional<Bytes> Ask(std::uint16_t command, const Bytes& payload = {}) {
  slicer::Socket s;
  if (!s.ok() || !s.SendTo(kHost, slicer::kCommandPort, slicer::Packet(command, payload))) return std::nullopt;
  for (const auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    auto reply = s.Receive(1s);
    if (reply && slicer::U16(*reply, 2) == command) return reply;
  }
  return std::nullopt;
}

// A profile file as the link carries it: the records of its one profile container.
struct TlvProfile {
  std::vector<std::pair<std::uint16_t, Bytes>> records;

  static std::optional<TlvProfile> Parse(const Bytes& file) {
    if (file.size() < 22 || slicer::U16(file, 18) != kTagContainer) return std::nullopt;
    const std::size_t end = std::min<std::size_t>(file.size(), 22 + slicer::U16(file, 20));
    TlvProfile p;
    for (std::size_t at = 22; at + 4 <= end;) {
      const std::uint16_t tag = slicer::U16(file, at), length = slicer::U16(file, at + 2);
      if (at + 4 + length > end) return std::nullopt;
      p.records.emplace_back(tag, Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                        file.begin() + static_cast<std::ptrdiff_t>(at + 4 + length)));
      at += 4 + length;
    }
    return p;
  }
  Bytes* Find(std::uint16_t tag) {
    for (auto& [t, value] : records) {
      if (t == tag) return &value;
    }
    return nullptr;
  }
  const Bytes* Find(std::uint16_t tag) const { return const_cast<TlvProfile*>(this)->Find(tag); }
  std::string Name() const {
    const Bytes* v = Find(kTagName);
    return v ? std::string(v->begin(), v->end()) : "";
  }
  int ExtruderTemp() const {
    const Bytes* v = Find(kTagExtruderTemp);
    return v ? slicer::U16(*v, 0) : -1;
  }
  void Set(std::uint16_t tag, Bytes value) {
    if (Bytes* v = Find(tag)) *v = std::move(value);
  }
  Bytes File() const {
    Bytes body;
    for (const auto& [tag, value] : records) {
      PutU16(body, tag);
      PutU16(body, static_cast<std::uint16_t>(value.size()));
      body.insert(body.end(), value.begin(), value.end());
    }
    Bytes file;
    PutU32(file, 0xC262262C);
    PutU32(file, 2);
    PutU32(file, 1700000000);
    PutU32(file, static_cast<std::uint32_t>(body.size() + 4));
    PutU16(file, 0);
    PutU16(file, kTagContainer);
    PutU16(file, static_cast<std::uint16_t>(body.size()));
    file.insert(file.end(), body.begin(), body.end());
    return file;
  }
};

class SlicerProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
    std::error_code ec;
    fs::remove_all("/testing", ec);
    ASSERT_GT(e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"}), 0);
    ASSERT_TRUE(WaitFor([] { return ReadFile(kLog).find("Happy printing! 🦊\n") != std::string::npos; })) << ReadFile(kLog);
    // The material module's start-up ends with every tool linked to the starter.
    ASSERT_TRUE(WaitFor([] { return ToolPath(0) == kStarter && ToolPath(1) == kStarter; })) << ReadFile(kLog);
    ASSERT_TRUE(WaitFor([] { return Ask(kList).has_value(); })) << ReadFile(kLog);
  }
  void TearDown() override { e2e::ResetWorld(); }

  static std::string ToolPath(int tool) {
    auto a = Call("PUT", "/get_tool_profile", {{"tool_id", tool}});
    return a.first == 200 ? Json::parse(a.second)["path"].get<std::string>() : "";
  }
  // A user profile of its own GUID, made from the starter.
  static void Store(const std::string& name, int extruder, int guid) {
    Json p = Json::parse(ReadFile(kStarter));
    p["ExtruderTemp"] = extruder;
    p["Flag"] = 0;
    p["GUID"] = std::string(30, '0') + std::to_string(10 + guid);
    auto a = Call("PUT", "/create_profile",
                  {{"name", name}, {"data", varnod::modules::fs_rw::EncodeBase64(p.dump())}});
    ASSERT_EQ(a.first, 200) << a.second;
  }
  static void Assign(const std::string& name, int tool) {
    auto a = Call("PUT", "/set_tool_profile", {{"path", kUser + name}, {"tool_id", tool}});
    ASSERT_EQ(a.first, 200) << a.second;
  }
  // The nozzle temperature of the stored profile of that name, -1 when there is none.
  static int StoredTemp(const std::string& name) {
    if (!fs::exists(kUser + name)) return -1;
    return Json::parse(ReadFile(kUser + name))["ExtruderTemp"].get<int>();
  }

  // Every listed profile with its GUID, as the slicer sees them.
  std::vector<std::pair<Guid, TlvProfile>> Listed() {
    std::vector<std::pair<Guid, TlvProfile>> out;
    const auto list = Ask(kList);
    if (!list) {
      ADD_FAILURE() << "no list";
      return out;
    }
    for (std::size_t i = 0; i < slicer::U16(*list, 12); ++i) {
      const Guid g = slicer::GuidAt(*list, 14 + 16 * i);
      const auto fetched = Ask(kFetch, Bytes(g.begin(), g.end()));
      if (!fetched || fetched->size() <= 12) continue;
      if (auto p = TlvProfile::Parse(Bytes(fetched->begin() + 12, fetched->end()))) out.emplace_back(g, *p);
    }
    return out;
  }
  std::optional<std::pair<Guid, TlvProfile>> Profile(const std::string& name) {
    for (auto& entry : Listed()) {
      if (entry.second.Name() == name) return entry;
    }
    return std::nullopt;
  }
  long long Rename(const Guid& g, const std::string& name) {
    Bytes payload(g.begin(), g.end());
    payload.insert(payload.end(), name.begin(), name.end());
    payload.resize(16 + 40, 0);
    return slicer::ResultCode(Ask(kRename, payload), kRename);
  }
};

TEST_F(SlicerProfiles, ARenameKeepsTheProfileAndTheNozzlesThatUseIt) {
  ASSERT_NO_FATAL_FAILURE(Store("Nylon", 260, 2));
  ASSERT_NO_FATAL_FAILURE(Assign("Nylon", 1));

  // To its own name, as written or with a blank at either end, which the link trims: the
  // new name leads to the old file, which is the profile and stays.
  for (const std::string same : {"My ABS", " My ABS", "My ABS  "}) {
    ASSERT_NO_FATAL_FAILURE(Store("My ABS", 245, 1));
    ASSERT_NO_FATAL_FAILURE(Assign("My ABS", 0));
    const auto abs = Profile("My ABS");
    ASSERT_TRUE(abs) << same;
    EXPECT_EQ(Rename(abs->first, same), 1) << same;
    EXPECT_EQ(StoredTemp("My ABS"), 245) << "renamed to \"" << same << "\"";
    EXPECT_EQ(ToolPath(0), kUser + "My ABS") << "renamed to \"" << same << "\"";
  }

  // A profile two nozzles use: both use it under its new name, never the starter.
  ASSERT_NO_FATAL_FAILURE(Assign("Nylon", 0));
  const auto nylon = Profile("Nylon");
  ASSERT_TRUE(nylon);
  EXPECT_EQ(Rename(nylon->first, "Nylon CF"), 1);
  EXPECT_EQ(StoredTemp("Nylon"), -1) << "the old file goes";
  EXPECT_EQ(StoredTemp("Nylon CF"), 260);
  EXPECT_EQ(ToolPath(0), kUser + "Nylon CF");
  EXPECT_EQ(ToolPath(1), kUser + "Nylon CF");
  const auto renamed = Profile("Nylon CF");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->first, nylon->first) << "the GUID travels with the profile";
  EXPECT_EQ(renamed->second.ExtruderTemp(), 260);
}

TEST_F(SlicerProfiles, NothingTheSlicerSendsOrRenamesReplacesAProfileOfTheName) {
  ASSERT_NO_FATAL_FAILURE(Store("Cold", 200, 1));
  ASSERT_NO_FATAL_FAILURE(Store("Hot", 280, 2));
  ASSERT_NO_FATAL_FAILURE(Store("My PETG", 240, 3));
  ASSERT_NO_FATAL_FAILURE(Assign("Hot", 0));

  // A rename onto another profile's name: that one stays as it was, the renamed one
  // takes the next free name and keeps its nozzle.
  const auto hot = Profile("Hot");
  ASSERT_TRUE(hot);
  EXPECT_EQ(Rename(hot->first, "My PETG"), 1);
  EXPECT_EQ(StoredTemp("My PETG"), 240);
  EXPECT_EQ(StoredTemp("My PETG (1)"), 280);
  EXPECT_EQ(StoredTemp("Hot"), -1);
  EXPECT_EQ(ToolPath(0), kUser + "My PETG (1)");

  // Profiles sent under names the printer holds, a user's and a built-in's: each is
  // stored under the next free name, in one file and one after another alike.
  TlvProfile sent = Profile("Cold")->second;
  const Bytes hotter{24, 1};  // 280 °C
  sent.Set(kTagExtruderTemp, hotter);
  Bytes two = sent.File();
  TlvProfile builtin = sent;
  builtin.Set(kTagName, Bytes{'P', 'L', 'A', ' ', '(', 'D', 'R', 'A', 'V', 'I', 'K', ')'});
  const Bytes second = builtin.File();
  two.insert(two.end(), second.begin() + 18, second.end());
  for (int i = 0; i < 4; ++i) two[12 + i] = static_cast<std::uint8_t>((two.size() - 18) >> (8 * i));
  EXPECT_EQ(slicer::ResultCode(Ask(kSend, two), kSend), 1);
  EXPECT_EQ(slicer::ResultCode(Ask(kSend, sent.File()), kSend), 1);
  EXPECT_EQ(StoredTemp("Cold"), 200) << "the printer's own stays";
  EXPECT_EQ(StoredTemp("Cold (1)"), 280);
  EXPECT_EQ(StoredTemp("Cold (2)"), 280);
  EXPECT_EQ(StoredTemp("PLA (DRAVIK)"), -1) << "no user profile of a built-in's name";
  EXPECT_EQ(StoredTemp("PLA (DRAVIK) (1)"), 280);
  EXPECT_EQ(Json::parse(ReadFile(kStarter))["ExtruderTemp"], 210);
}

}  // namespace
