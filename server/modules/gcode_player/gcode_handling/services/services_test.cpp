/*
 * Checks how the motion-host client decodes homed axes and tool-head position, and how the HTTP
 * clients talk to a server. The first two tests put canned replies behind GetObjects, so only the
 * decoding and its error texts are exercised, without a network. The last test serves routes on
 * the loopback address, points the clients at its port and compares part of the recorded requests
 * with the expected method, path and body.
 */
#include "server/modules/gcode_player/gcode_handling/services/services.h"

#include <gtest/gtest.h>

#include "server/core/webengine/engine.h"
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"

namespace varnod::modules::gcode_handling::services {
namespace {

using common::Json;

// Answers every objects query with one fixed reply.
class FixedObjects final : public HwInteractionApiClient {
 public:
  explicit FixedObjects(Json reply) : reply_(std::move(reply)) {}
  common::Result<HeatersData> GetHeatersState() override { return HeatersData{}; }
  common::Result<Json> GetObjects(const std::vector<std::string>& names) override {
    // Overwritten by each query, so a test sees the names of the latest one only.
    asked = names;
    return reply_;
  }
  std::vector<std::string> asked;

 private:
  Json reply_;
};

// Wraps the fields in the envelope of an objects reply. The argument need not be a map:
// Toolhead(5) builds the reply whose tool-head section has the wrong type.
Json Toolhead(Json fields) { return Json{{"eventtime", 1.5}, {"status", {{"toolhead", std::move(fields)}}}}; }

TEST(GetHomedAxes, ReadsTheLettersOfTheToolHead) {
  struct Case {
    const char* name;
    Json reply;
    // Compared only when `error` is empty; the failing cases leave it at its default.
    std::array<bool, 5> want;
    std::string error;
  };
  // Slots follow the order x, y, z, a, b, so "xz" sets 0 and 2. One unknown letter fails the whole
  // read: "xyze" gives an error, not the three axes before the e.
  const Case cases[] = {
      {"x and z", Toolhead({{"homed_axes", "xz"}}), {true, false, true, false, false}, ""},
      {"capitals", Toolhead({{"homed_axes", "XYZ"}}), {true, true, true, false, false}, ""},
      {"none", Toolhead({{"homed_axes", ""}}), {}, ""},
      {"unknown letter", Toolhead({{"homed_axes", "xyze"}}), {}, "[GETHA] Coord e is not in coord_to_slice_pos"},
      {"not a text", Toolhead({{"homed_axes", 3}}), {}, "[GETHA] Homed axes slice is not ok"},
      {"no tool head", Json{{"status", Json::object()}}, {}, "[GETHA] There is no data in the toolhead section"},
      {"tool head no map", Toolhead(5), {}, "[GETHA] Toolhead data is not map actually"},
  };
  for (const Case& c : cases) {
    FixedObjects client(c.reply);
    const auto got = client.GetHomedAxes();
    EXPECT_EQ(client.asked, std::vector<std::string>{"toolhead"}) << c.name;
    // The ASSERT checks come first because the value may be read only on success and the error
    // only on failure. A failed one leaves the test, so later cases do not run.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(GetThPosition, TakesTheFirstThreeNumbers) {
  // The fourth number, 99, must be dropped without an error.
  FixedObjects good(Toolhead({{"position", {10, 20.5, 3, 99}}}));
  ASSERT_TRUE(good.GetThPosition());
  EXPECT_EQ(*good.GetThPosition(), (geometry::Point3D{10, 20.5, 3}));
  // A position that is too short gives the same error as one with a wrong type: {1, 2} fails at Z
  // just as a text there would.
  const std::pair<Json, const char*> bad[] = {
      {Toolhead(Json::object()), "[GETTH] Position is not ok"},
      {Toolhead({{"position", "x"}}), "[GETTH] Position slice is not ok"},
      {Toolhead({{"position", {1, "y", 3}}}), "[GETTH] ypos is not f64"},
      {Toolhead({{"position", {1, 2}}}), "[GETTH] Zpos is not f64"},
  };
  for (const auto& [reply, error] : bad) {
    FixedObjects client(reply);
    const auto got = client.GetThPosition();
    ASSERT_FALSE(got) << error;
    EXPECT_EQ(got.error().Message(), error);
  }
}

// The HTTP forms against a server that answers like the modules do.
TEST(HttpClients, SpeakTheModulesRoutes) {
  webengine::Engine engine;
  // Filled by three of the handlers; the other three only answer, so their requests do not appear
  // in the final comparison.
  std::vector<std::string> seen;
  auto r = engine.Routes();
  r.GET("/heaters", [&](webengine::Context& c) {
    seen.push_back("GET /heaters");
    c.JSON(200, Json{{"heaters", {{"heater_bed", {{"temperature", 59.5}, {"target", 60}}}}}});
  });
  r.PUT("/objects", [&](webengine::Context& c) {
    seen.push_back("PUT /objects " + c.Body());
    c.JSON(200, Toolhead({{"position", {1, 2, 3, 4}}}));
  });
  r.GET("/", [&](webengine::Context& c) {
    // The 5 is the number on the wire that must equal kTableTargetReached for the Status check
    // below to hold.
    c.JSON(200, Json{{"UserRequestedTarget", 90}, {"Status", 5}, {"VisualTemperature", 88}, {"ManagerRequestedTemperature", 95}});
  });
  r.POST("/set_target", [&](webengine::Context& c) {
    seen.push_back("POST /set_target " + c.Body());
    c.Status(200);
  });
  // The answer is a bare JSON number, not an object with a field.
  r.POST("/set_target_immediately", [&](webengine::Context& c) { c.JSON(200, Json(67.43)); });
  r.GET("/state", [&](webengine::Context& c) { c.JSON(200, Json{{"extruder tool_0", "PT500"}}); });
  // Port 0 lets the system pick a free port, so the real number can be read only after Serve has
  // succeeded.
  ASSERT_TRUE(engine.Serve("127.0.0.1:0"));
  const int port = engine.Port();

  HttpHwInteractionApiClient hw(port);
  auto heaters = hw.GetHeatersState();
  ASSERT_TRUE(heaters) << heaters.error().Message();
  EXPECT_EQ(heaters->Heaters.at("heater_bed"), (HeaterData{59.5, 60}));
  // Goes through the base class's decoding on top of the HTTP GetObjects, which is why a PUT to
  // /objects is recorded here.
  auto position = hw.GetThPosition();
  ASSERT_TRUE(position) << position.error().Message();
  EXPECT_EQ(*position, (geometry::Point3D{1, 2, 3}));

  HttpTableHeatManagerApiClient bed(port);
  auto state = bed.GetState();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->UserRequestedTarget, 90);
  EXPECT_EQ(state->Status, kTableTargetReached);
  ASSERT_TRUE(bed.SetTemperature(60));
  EXPECT_EQ(*bed.SetTemperatureImmediately(60), 67.43);

  HttpHeaterSensorWatchDogClient wd(port);
  auto types = wd.GetHeatersState();
  ASSERT_TRUE(types);
  EXPECT_EQ(types->at("extruder tool_0"), hwdata::kHeaterPT500);

  // Fixes the order of the calls and the exact bodies: the object names travel in an "objects"
  // list, the bed target as the plain number 60.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /heaters", R"(PUT /objects {"objects":["toolhead"]})",
                                            "POST /set_target 60"}));
  engine.Close();

  // Nothing can be reached on port 0, so the client has to report the failed connection as an
  // error result.
  EXPECT_FALSE(HttpHwInteractionApiClient(0).GetHeatersState());
}

}  // namespace
}  // namespace varnod::modules::gcode_handling::services
