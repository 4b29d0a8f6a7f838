#include "server/modules/meridan_connect/handlers/material_profiles.h"
#include "server/modules/meridan_connect/handlers/task_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "server/core/tlv/tlv.h"
#include "server/modules/meridan_connect/handlers/testing/link_bench.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::meridan_connect {
namespace {

namespace fs = std::filesystem;
using protocol::Command;
using namespace testing;
using material_profiles::Profile;

TEST(MaterialProfileTLV, ExportBytes) {
  Profile p;
  p.Name = "PLA";
  p.GUID = "00010203-0405-0607-0809-0A0B0C0D0E0F";
  p.ExtruderTemp = 70000;  // sent as its low 16 bits
  p.TableTemp = 60;
  p.FlowMultiplier = 1.25;
  p.Flag = 2;
  p.VendorRfid = "never sent";
  p.AfterDryingTemp = 45;
  const Bytes file = makeMaterialProfileTLV(p, true, 0x11223344);
  // Header: signature, 2, time, length of the container record, 0.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 18),
            Cat({Bytes{0x2C, 0x26, 0x62, 0xC2}, U32(2), U32(0x11223344), U32(static_cast<std::uint32_t>(file.size() - 18)),
                 U16(0)}));
  EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 20), U16(1029));
  EXPECT_EQ(protocol::readU16(file, 20), file.size() - 22);
  // The first records in their fixed order.
  EXPECT_EQ(Bytes(file.begin() + 22, file.begin() + 22 + 8 + 7 + 20 + 6),
            Cat({U16(1001), U16(4), U32(0x11223344), U16(1016), U16(3), Bytes{'P', 'L', 'A'}, U16(1120), U16(16),
                 B(G(0)), U16(1030), U16(2), U16(4464)}));
  // Every record read back, by its field name.
  auto parsed = tlv::ParseTlvFileContent(std::span<const std::uint8_t>(file));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  const tlv::TlvProfile& f = (*parsed)[0];
  EXPECT_EQ(std::get<std::uint16_t>(f.at("Flag")), 3);  // the profile's bit 1 and the built-in bit
  EXPECT_FLOAT_EQ(std::get<float>(f.at("FlowMultiplier")), 1.25f);
  EXPECT_EQ(std::get<std::uint16_t>(f.at("AfterDryingTemp")), 45);
  for (const char* absent : {"PressureAdvance", "FanOuterOnly", "BridgeSpeed", "BridgeFanPrc"}) {
    EXPECT_FALSE(f.contains(absent)) << absent;
  }
  // The last two records: an empty vendor tag, then the after-drying temperature.
  EXPECT_EQ(Bytes(file.end() - 10, file.end()), Cat({U16(1127), U16(0), U16(1128), U16(2), U16(45)}));
}

// A stand-in profile module over a map of path to profile.
struct ProfilesBench {
  modules::testing::FakeModules fakes;
  std::unique_ptr<LinkBench> b;
  std::mutex mu;
  std::vector<std::pair<std::string, Profile>> files;  // listing order
  std::vector<std::string> readOnly;
  std::map<int, std::string> toolPaths;  // the profile of each of the two tools
  std::string readingId;                 // the playback's job, "" when no print runs
  int created = 0;

  ProfilesBench() {
    auto hw = fakes.Add("hw-interaction-module");
    hw.GET("/tools", [](webengine::Context& c) { c.JSON(200, common::Json::parse(R"([{"id": 0}, {"id": 1}])")); });
    auto player = fakes.Add("gcode-player");
    player.POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      c.JSON(200, common::Json{{"reading_id", readingId}});
    });
    auto r = fakes.Add("material-profiles");
    r.PUT("/get_tool_profile", [this](webengine::Context& c) {
      const int tool = common::Json::parse(c.Body())["tool_id"];
      std::lock_guard lock(mu);
      c.JSON(200, common::Json{{"path", toolPaths[tool]}, {"profile", Profile{}}});
    });
    r.PUT("/set_tool_profile", [this](webengine::Context& c) {
      const common::Json body = common::Json::parse(c.Body());
      std::lock_guard lock(mu);
      toolPaths[body["tool_id"].get<int>()] = body["path"];
      c.Status(200);
    });
    r.GET("/list", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      common::Json list = common::Json::array();
      for (const auto& [path, p] : files) {
        const bool ro = std::find(readOnly.begin(), readOnly.end(), path) != readOnly.end();
        list.push_back({{"name", fs::path(path).filename().string()}, {"path", path}, {"is_file", true}, {"read_only", ro}});
      }
      c.JSON(200, list);
    });
    r.POST("/get_profile", [this](webengine::Context& c) {
      const std::string path = common::Json::parse(c.Body())["path"];
      std::lock_guard lock(mu);
      for (const auto& [p, profile] : files) {
        if (p == path) return c.JSON(200, common::Json{{"path", p}, {"profile", profile}});
      }
      c.JSON(404, common::Json{{"message", "no profile"}});
    });
    r.PUT("/create_profile", [this](webengine::Context& c) {
      const common::Json body = common::Json::parse(c.Body());
      std::lock_guard lock(mu);
      Profile p = common::Json::parse(FromBase64(body["data"].get<std::string>())).get<Profile>();
      const std::string path = "/profiles/" + body["name"].get<std::string>() + ".json";
      files.emplace_back(path, p);
      ++created;
      c.JSON(200, common::Json{{"path", path}, {"profile", p}});
    });
    r.PUT("/delete", [this](webengine::Context& c) {
      const std::string path = common::Json::parse(c.Body())["path"];
      std::lock_guard lock(mu);
      std::erase_if(files, [&](const auto& f) { return f.first == path; });
      c.JSON(200, common::Json::object());
    });
    b = std::make_unique<LinkBench>();
    for (const char* module : {"material-profiles", "hw-interaction-module", "gcode-player"}) {
      b->ports[module] = fakes.Port(module);
    }
  }
  void Add(const std::string& path, const std::string& name, const std::string& guid) {
    Profile p;
    p.Name = name;
    p.GUID = guid;
    std::lock_guard lock(mu);
    files.emplace_back(path, p);
  }
  std::vector<protocol::GUID> List() {
    const Bytes r = b->Ok(Command::kGetMaterialProfiles);
    std::vector<protocol::GUID> out;
    for (std::size_t i = 0; i < ReplyU16(r, 4); ++i) out.push_back(protocol::readGUID(r, 8 + 6 + 16 * i));
    return out;
  }
};

TEST(MaterialProfileCommands, GUIDsNamesAndFetch) {
  ProfilesBench p;
  p.Add("/profiles/a.json", "  PLA  ", protocol::guidToID(G(1)));
  p.Add("/profiles/b.json", "Copy", protocol::guidToID(G(1)));  // the same GUID again
  p.Add("/profiles/c.json", "", "not hex");
  p.readOnly = {"/profiles/c.json"};
  const std::vector<protocol::GUID> guids = p.List();
  EXPECT_EQ(guids, (std::vector<protocol::GUID>{G(1), protocol::guidFromID("/profiles/b.json"),
                                                protocol::guidFromID("/profiles/c.json")}));

  // Fetch the second: its GUID record is the digest it is listed under.
  Bytes r = p.b->Ok(Command::kGetMaterialProfile, B(guids[1]));
  ASSERT_GT(r.size(), 12u);
  auto parsed = tlv::ParseTlvFileContent(std::span<const std::uint8_t>(r.begin() + 12, r.end()));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(std::get<std::string>((*parsed)[0].at("Name")), "Copy");
  EXPECT_EQ(std::get<std::string>((*parsed)[0].at("GUID")), GuidHex(guids[1]));

  // A nameless built-in profile shows its file name and the built-in bit.
  r = p.b->Ok(Command::kGetMaterialProfile, B(guids[2]));
  parsed = tlv::ParseTlvFileContent(std::span<const std::uint8_t>(r.begin() + 12, r.end()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<std::string>((*parsed)[0].at("Name")), "c.json");
  EXPECT_EQ(std::get<std::uint16_t>((*parsed)[0].at("Flag")) & 1, 1);

  // An unknown or short GUID: result 1 alone.
  EXPECT_EQ(p.b->Ok(Command::kGetMaterialProfile, Bytes(10, 7)).size(), 12u);
}

TEST(MaterialProfileCommands, ImportDeleteRename) {
  ProfilesBench p;
  Profile a, c;
  a.Name = "First";
  a.GUID = protocol::guidToID(G(0x10));
  c.Name = "a/b";  // cannot name a file: gets the numbered default
  c.GUID = protocol::guidToID(G(0x30));
  const Bytes fa = makeMaterialProfileTLV(a, false, 1), fc = makeMaterialProfileTLV(c, false, 1);
  Profile nameless;
  nameless.GUID = protocol::guidToID(G(0x20));
  Bytes fb = makeMaterialProfileTLV(nameless, false, 1);
  // One file of three containers: the reader takes every profile struct in turn.
  Bytes three(fa.begin(), fa.begin() + 18);
  for (const Bytes* f : {&fa, static_cast<const Bytes*>(&fb), &fc}) three.insert(three.end(), f->begin() + 18, f->end());
  const std::uint32_t rest = static_cast<std::uint32_t>(three.size() - 18);
  for (int i = 0; i < 4; ++i) three[12 + i] = static_cast<std::uint8_t>(rest >> (8 * i));
  EXPECT_EQ(ReplyU32(p.b->Ok(Command::kExportMaterialProfile, three), 0), 1u);
  ASSERT_EQ(p.created, 3);
  EXPECT_EQ(p.files[1].first, "/profiles/imported_material_2.json");
  EXPECT_EQ(p.files[1].second.Name, "imported_material_2");
  EXPECT_EQ(p.files[2].first, "/profiles/imported_material_3.json");
  EXPECT_EQ(p.List().size(), 3u);

  // Rename keeps the GUID; a name of blanks changes nothing.
  p.b->Ok(Command::kRenameMaterialProfile, Cat({B(G(0x10)), Field("   ", 40)}));
  EXPECT_EQ(p.created, 3);
  p.b->Ok(Command::kRenameMaterialProfile, Cat({B(G(0x10)), Field("../../etc/x", 40)}));  // not a file name
  EXPECT_EQ(p.created, 3);
  EXPECT_TRUE(p.b->Logged("refused material profile name"));
  p.b->Ok(Command::kRenameMaterialProfile, Cat({B(G(0x10)), Field(std::string(36, 'r'), 40)}));
  EXPECT_EQ(p.created, 4);
  EXPECT_EQ(p.files.back().first, "/profiles/" + std::string(36, 'r') + ".json");
  EXPECT_EQ(p.List().back(), G(0x10));
  EXPECT_EQ(p.List().size(), 3u);

  EXPECT_EQ(ReplyU32(p.b->Ok(Command::kDeleteMaterialProfile, B(G(0x30))), 0), 1u);
  EXPECT_EQ(p.List().size(), 2u);
  p.b->Ok(Command::kDeleteMaterialProfile, B(G(0x77)));
  EXPECT_TRUE(p.b->Logged("cannot delete unknown material profile guid"));
}

// What the link decides itself before a rename, and tells in its log only, since the
// slicer hears "done" whatever happened: a name another profile holds is not taken from
// it, and a profile a nozzle uses stays where it is while a print may run.
TEST(MaterialProfileCommands, RenameTakesNoOtherProfilesNameAndMovesNothingUnderAPrint) {
  ProfilesBench p;
  p.Add("/profiles/Hot", "Hot", protocol::guidToID(G(0x10)));
  p.Add("/profiles/My PETG", "My PETG", protocol::guidToID(G(0x20)));
  p.toolPaths = {{0, "/profiles/Hot"}, {1, "/builtin/PLA"}};
  ASSERT_EQ(p.List().size(), 2u);

  p.readingId = "job";
  EXPECT_EQ(ReplyU32(p.b->Ok(Command::kRenameMaterialProfile, Cat({B(G(0x10)), Field("Warm", 40)})), 0), 1u);
  EXPECT_EQ(p.created, 0);
  EXPECT_EQ(p.toolPaths[0], "/profiles/Hot");
  EXPECT_TRUE(p.b->Logged("is used by a tool and is not renamed while a print may run"));

  p.readingId = "";
  p.b->Ok(Command::kRenameMaterialProfile, Cat({B(G(0x10)), Field("My PETG", 40)}));
  EXPECT_TRUE(p.b->Logged("material profile \"My PETG\" exists: \"/profiles/Hot\" is renamed to \"My PETG (1)\""));
  ASSERT_EQ(p.created, 1);
  EXPECT_EQ(p.files.back().first, "/profiles/My PETG (1).json");
  EXPECT_EQ(p.toolPaths[0], "/profiles/My PETG (1).json");
  EXPECT_EQ(p.toolPaths[1], "/builtin/PLA");
  EXPECT_EQ(p.List().size(), 2u) << "the old file goes once its tool has moved";
}

// A deletion gives the profile's tools the starter profile: while a print may run, a
// profile a nozzle uses stays (logged only: the slicer hears "done" either way), one no
// nozzle uses goes, and once no print runs the used one goes too.
TEST(MaterialProfileCommands, DeleteLeavesAProfileANozzleUsesWhileAPrintMayRun) {
  ProfilesBench p;
  p.Add("/profiles/Hot", "Hot", protocol::guidToID(G(0x10)));
  p.Add("/profiles/Spare", "Spare", protocol::guidToID(G(0x20)));
  p.toolPaths = {{0, "/profiles/Hot"}, {1, "/builtin/PLA"}};
  ASSERT_EQ(p.List().size(), 2u);

  p.readingId = "job";
  EXPECT_EQ(ReplyU32(p.b->Ok(Command::kDeleteMaterialProfile, B(G(0x10))), 0), 1u);
  EXPECT_TRUE(p.b->Logged("is not deleted while a print may run"));
  p.b->Ok(Command::kDeleteMaterialProfile, B(G(0x20)));
  EXPECT_EQ(p.List(), (std::vector<protocol::GUID>{G(0x10)}));

  p.readingId = "";
  p.b->Ok(Command::kDeleteMaterialProfile, B(G(0x10)));
  EXPECT_TRUE(p.List().empty());
}

TEST(CleanFilesystem, DropsDanglingTasksAndOrphanedJobs) {
  LinkBench b;
  const std::string kept = b.File(b.uploads + "/" + protocol::guidToID(G(1)) + ".gcode");
  const std::string orphan = b.File(b.uploads + "/orphan.MRDQ");
  const std::string gone = b.uploads + "/" + protocol::guidToID(G(2)) + ".gcode";
  ASSERT_TRUE(b.lists().CreatePrintList({"L", protocol::guidToID(G(9)),
                                         {{protocol::guidToID(G(1)), "k", kept, 0, 1, 0, false},
                                          {protocol::guidToID(G(2)), "g", b.File(gone), 0, 1, 0, false}}}));
  fs::remove(gone);  // deleted by hand
  const common::Result<Bytes> r = b.Call(Command::kCleanFilesystem);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(ReplyU32(*r, 0), 1u);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(orphan));
  auto list = b.lists().GetPrintList(protocol::guidToID(G(9)));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->tasks.size(), 1u);
  EXPECT_EQ(list->tasks[0].uid, protocol::guidToID(G(1)));

  LinkBench unreachable(false);
  EXPECT_FALSE(unreachable.Call(Command::kCleanFilesystem).has_value());  // no reply
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
