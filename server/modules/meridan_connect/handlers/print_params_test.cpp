#include <gtest/gtest.h>

#include "server/modules/meridan_connect/handlers/testing/link_bench.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::meridan_connect {
namespace {

using protocol::Command;
using namespace testing;

// The link with stand-in profile modules that list a few profiles and record every
// selection and custom-profile write.
struct ParamsBench {
  modules::testing::FakeModules fakes;
  std::unique_ptr<LinkBench> b;

  ParamsBench() {
    auto materials = fakes.Add("material-profiles");
    materials.GET("/list", [](webengine::Context& c) {
      c.JSON(200, common::Json::array({
                      {{"name", "sub"}, {"path", "/m/sub"}, {"is_dir", true}},
                      {{"name", "PLA.json"}, {"path", "/m/PLA.json"}, {"is_file", true}},
                      {{"name", "ghost"}, {"path", ""}, {"is_file", true}},
                      {{"name", "PETG.json"}, {"path", "/m/PETG.json"}, {"is_file", true}},
                  }));
    });
    materials.PUT("/set_tool_profile", [](webengine::Context& c) { c.JSON(200, common::Json::object()); });
    auto speeds = fakes.Add("speed-profiles");
    speeds.GET("/list", [](webengine::Context& c) {
      c.JSON(200, common::Json::array({
                      {{"name", "Стандарт.json"}, {"path", "/user/Стандарт.json"}, {"read_only", false}},
                      {{"name", "Стандарт.json"}, {"path", "/ro/speeds/Стандарт.json"}, {"read_only", true}},
                  }));
    });
    speeds.PUT("/set_tool_profile", [](webengine::Context& c) { c.JSON(200, common::Json::object()); });
    speeds.POST("/create_profile_from_short", [](webengine::Context& c) { c.JSON(200, common::Json::object()); });
    b = std::make_unique<LinkBench>(false);
    b->ports["material-profiles"] = fakes.Port("material-profiles");
    b->ports["speed-profiles"] = fakes.Port("speed-profiles");
    b->link->env.Storage.ReadOnly = "/ro";
  }

  // The bodies of the calls to `route`, in order.
  std::vector<common::Json> BodiesOf(const std::string& route) {
    std::vector<common::Json> out;
    const auto calls = fakes.Calls();
    const auto bodies = fakes.Bodies();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == route) out.push_back(common::JsonParseOrDiscarded(bodies[i]));
      if (calls[i] == route && out.back().is_discarded()) ADD_FAILURE() << route << " body: " << bodies[i];
    }
    return out;
  }
  void Send(std::uint32_t flags, std::uint8_t f1, std::uint8_t f2, std::uint8_t s1, std::uint8_t s2,
            const Bytes& blocks) {
    const Bytes r = b->Ok(Command::kSetPrintParameters, Cat({U32(flags), Bytes{f1, f2, s1, s2}, blocks}));
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(ReplyU32(r, 0), 1u);
  }
};

common::Json Selection(const std::string& path, int tool) { return common::Json{{"path", path}, {"tool_id", tool}}; }

TEST(PrintParams, CustomSpeedsOfBothLayouts) {
  for (const bool wide : {true, false}) {
    ParamsBench p;
    Bytes blocks;
    if (wide) {
      blocks = Bytes(12, 0xee);  // not read
      for (std::uint16_t v : {101, 102, 103, 104, 105, 106, 201, 202, 203, 204, 205, 206}) blocks = Cat({blocks, U16(v)});
    } else {
      blocks = {11, 12, 13, 14, 15, 16, 21, 22, 23, 24, 25, 26};
    }
    p.Send(0x0F, 1, 0, 5, 5, blocks);
    const std::string dir = p.b->env.Storage.PersistantPath + "/speeds/";
    const auto written = p.BodiesOf("speed-profiles POST /create_profile_from_short");
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["path"], dir + "Ручной 1");
    EXPECT_EQ(written[1]["path"], dir + "Ручной 2");
    const int base = wide ? 101 : 11;
    const common::Json data = common::Json::parse(FromBase64(written[0]["data"].get<std::string>()));
    EXPECT_EQ(data["perimeter"], base);
    EXPECT_EQ(data["loop"], base + 1);
    EXPECT_EQ(data["support"], base + 2);
    EXPECT_EQ(data["infill"], base + 4);
    EXPECT_EQ(data["travel"], base + 5);
    EXPECT_EQ(p.BodiesOf("speed-profiles PUT /set_tool_profile"),
              (std::vector<common::Json>{Selection(dir + "Ручной 1", 0), Selection(dir + "Ручной 2", 1)}));
    // Material indexes count only files with a path: 1 is PETG, 0 would be PLA.
    EXPECT_EQ(p.BodiesOf("material-profiles PUT /set_tool_profile"),
              (std::vector<common::Json>{Selection("/m/PETG.json", 0), Selection("/m/PLA.json", 1)}));
  }
}

TEST(PrintParams, PresetsAndRefusals) {
  ParamsBench p;
  const Bytes blocks(12, 1);
  p.Send(0x04, 0, 0, 2, 0, blocks);  // "Стандарт": the built-in one of the list
  p.Send(0x04, 0, 0, 4, 0, blocks);  // "Черновик", not listed: the read-only folder
  p.Send(0x04, 0, 0, 6, 0, blocks);
  p.Send(0x04, 0, 0, 2, 0, {});      // no custom blocks: nothing is selected
  p.Send(0x01, 9, 0, 0, 0, blocks);  // beyond the material list
  EXPECT_EQ(p.BodiesOf("speed-profiles PUT /set_tool_profile"),
            (std::vector<common::Json>{Selection("/ro/speeds/Стандарт.json", 0), Selection("/ro/speeds/Черновик", 0)}));
  EXPECT_TRUE(p.b->Logged("meridan_connect: unsupported speed preset index 6 for tool 0"));
  EXPECT_TRUE(p.b->Logged("meridan_connect: invalid custom speed blocks"));
  EXPECT_TRUE(p.b->Logged("meridan_connect: unsupported material profile index 9 for tool 0"));
  EXPECT_TRUE(p.BodiesOf("material-profiles PUT /set_tool_profile").empty());
}

TEST(PrintParams, OneToolPrinterSelectsForToolZeroOnly) {
  ParamsBench p;
  p.b->link->env.Printer.Toolheads.push_back(hwdata::CreateSingleToolToolhead(nullptr, false));
  p.Send(0x0F, 0, 1, 2, 2, Bytes(12, 1));
  EXPECT_EQ(p.BodiesOf("material-profiles PUT /set_tool_profile"),
            (std::vector<common::Json>{Selection("/m/PLA.json", 0)}));
  EXPECT_EQ(p.BodiesOf("speed-profiles PUT /set_tool_profile").size(), 1u);
  // A 5-byte payload: flags and the first index only.
  p.fakes.ClearCalls();
  const Bytes r = p.b->Ok(Command::kSetPrintParameters, Cat({U32(0x01), Bytes{1}}));
  EXPECT_EQ(ReplyU32(r, 0), 1u);
  EXPECT_EQ(p.BodiesOf("material-profiles PUT /set_tool_profile"),
            (std::vector<common::Json>{Selection("/m/PETG.json", 0)}));
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
