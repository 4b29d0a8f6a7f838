#include "server/modules/hw_interaction/module/hw_interaction.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <future>
#include <thread>

#include "server/core/requests/request_error.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/hw_interaction/testing/motion_host_stand_in.h"
#include "server/modules/hw_interaction/testing/wait.h"

namespace varnod::modules::hw_interaction {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;
using common::Json;
using testing::MotionHostStandIn;

// One tool head with one tool and one with two, a heated bed.
hwdata::Printer TwoHeads() {
  // The second head's tools are renamed so that all three sections differ and follow the running
  // ids: tool_0 on head 0, tool_1 and tool_2 on head 1.
  hwdata::Printer p;
  p.Toolheads.push_back(hwdata::CreateSingleToolToolhead(nullptr, false));
  auto second = hwdata::CreateJetSwitchToolhead(nullptr, false);
  second->Tools[0].SetName("tool_1");
  second->Tools[1].SetName("tool_2");
  p.Toolheads.push_back(second);
  p.HeaterBed = hwdata::HeaterBed{};
  return p;
}

env::Environment Env(const std::string& socket, const hwdata::Printer& printer) {
  env::Environment e = env::TestingEnv();
  // Start only looks at whether this path is empty; any text selects the route with a motion host.
  e.ZeltoSettings.ZeltoPath = "/usr/lib/dravik/zelto/zelto";
  e.ZeltoSettings.ZeltoSocketPath = socket;
  e.Printer = printer;
  return e;
}

// The envelope's code and message of a failed client call.
std::pair<int, std::string> Refusal(const common::Error& err) {
  // Code 0 marks an error that carries no request detail, so a plain failure cannot pass for an
  // expected 502.
  const auto* detail = err.As<requests::RequestErrorDetail>();
  return detail ? std::pair(detail->value.InitialCode, detail->value.Message) : std::pair(0, err.Message());
}

class HwInteraction : public ::testing::Test {
 protected:
  void StartModule(common::Clock& clock = common::SystemClock(), bool skip_mechanic = false) {
    // The 2 s is given explicitly, and the waiting loops below count on it.
    module_ = std::make_unique<HwInteractionModule>(clock, 2s);
    env::Environment e = Env(host_.path(), TwoHeads());
    if (skip_mechanic) e.ZeltoSettings.ZeltoPath.clear();
    module_->Start(0, e);
    // The port is known only after Start, as port 0 lets the system choose one.
    client_ = HwInteractionApiClient(module_->Port());
  }

  MotionHostStandIn host_;
  common::FakeClock clock_;
  std::unique_ptr<HwInteractionModule> module_;
  HwInteractionApiClient client_;
};

TEST_F(HwInteraction, ServesTheModelTheToolsTheHeatersAndObjectQueries) {
  // Three objects have a status, but toolhead is no heater, so the cache is expected to hold two
  // entries.
  host_.SetStatus("extruder tool_0", {{"temperature", 25.5}, {"target", 0}, {"power", 0}});
  host_.SetStatus("heater_bed", {{"temperature", 24}, {"target", 60}});
  host_.SetStatus("toolhead", {{"homed_axes", "xz"}, {"position", {1, 2, 3, 4}}, {"max_velocity", 500}});
  StartModule();

  // The raw HTTP client covers what the client class does not offer: the status route and a
  // malformed body.
  httplib::Client http("127.0.0.1", module_->Port());
  EXPECT_EQ(Json::parse(http.Get("/")->body), (Json{{"status", 0}, {"message", nullptr}}));
  EXPECT_EQ(*client_.GetPrinterStaticData(), hwdata::ToJson(TwoHeads()));
  EXPECT_EQ(*client_.GetTools(), (std::vector<PrinterToolResponse>{
                                     {0, "extruder tool_0", 0}, {1, "extruder tool_1", 1}, {2, "extruder tool_2", 1}}));

  // Only heaters whose state arrived; the others are not known.
  ASSERT_TRUE(WaitFor([&] { return client_.GetHeatersState()->Heaters.size() == 2; }));
  // Compared only after the wait above, since the states arrive some time after Start returns.
  EXPECT_EQ(client_.GetHeatersState()->Heaters,
            (std::map<std::string, HeaterData>{{"extruder tool_0", {25.5, 0}}, {"heater_bed", {24, 60}}}));
  // The push carries the temperature alone; the expected {30, 60} shows that an update is merged
  // and the earlier target is kept.
  host_.Push("heater_bed", {{"temperature", 30}});
  EXPECT_TRUE(WaitFor([&] { return client_.GetHeatersState()->Heaters["heater_bed"] == HeaterData{30, 60}; }));

  // Object queries ask for every field of the objects and answer the motion host's
  // result as it is.
  const Json toolhead = *client_.GetObjects({"toolhead"});
  EXPECT_EQ(toolhead["status"]["toolhead"]["homed_axes"], "xz");
  EXPECT_EQ(host_.Requests("objects/query").back()["params"]["objects"], (Json{{"toolhead", nullptr}}));
  // The letters in "xz" become flags in axis order, so x and z are true, and y and the two
  // remaining flags are false.
  EXPECT_EQ(*client_.GetHomedAxes(), (std::array<bool, 5>{true, false, true, false, false}));
  // The reported position has four values, of which the first three make the point.
  EXPECT_EQ(*client_.GetThPosition(), (geometry::Point3D{1, 2, 3}));
  EXPECT_EQ(client_.GetVelocityParams()->MaxVel, 500);
  const Json listed = *client_.GetObjectsList();
  EXPECT_EQ(listed["objects"], (Json{"extruder tool_0", "heater_bed", "toolhead"}));
  const auto everything = client_.GetImmediateZeltoState();
  ASSERT_TRUE(everything);
  EXPECT_EQ((*everything)["heater_bed"]["target"], 60);

  // A body that does not bind asks for no objects.
  auto raw = http.Put("/objects", "not json", "application/json");
  // A malformed body is not refused: it becomes an empty query that still reaches the motion host,
  // as the last expectation shows.
  ASSERT_EQ(raw->status, 200);
  EXPECT_EQ(Json::parse(raw->body)["status"], Json::object());
  EXPECT_EQ(host_.Requests("objects/query").back()["params"]["objects"], Json::object());
}

TEST_F(HwInteraction, MotionHostErrorsAndSilenceAnswer502AndTheCacheForgetsALostMotionHost) {
  // Time on this clock moves only through Advance, so the 2 s limits run out when the test decides
  // and not by real waiting.
  common::FakeClock& clock = clock_;
  host_.SetStatus("heater_bed", {{"temperature", 24}, {"target", 0}});
  StartModule(clock);
  ASSERT_TRUE(WaitFor([&] { return !client_.GetHeatersState()->Heaters.empty(); }));

  // Both object methods get a reply with "error" and no "result", which the module turns into a
  // 502 with a different message for each route.
  host_.SetAnswer([](const std::string& method, const Json&) -> std::optional<Json> {
    if (method == "objects/query" || method == "objects/list") return Json{{"error", {{"message", "boom"}}}};
    return std::nullopt;
  });
  EXPECT_EQ(Refusal(client_.GetObjects({"toolhead"}).error()), std::pair(502, std::string(kMechanicWrongResults)));
  EXPECT_EQ(Refusal(client_.GetObjectsList().error()), std::pair(502, std::string(kCoreWrongResults)));
  EXPECT_FALSE(client_.GetImmediateZeltoState());
  host_.SetAnswer(nullptr);

  // A motion host that stops answering: each query fails once its 2 s are over.
  host_.Hang(true);
  // The query blocks until its timeout, so it runs on another thread while this one moves the
  // clock. Each round waits 10 ms of real time and adds 500 ms, so four steps after the query has
  // begun cover its 2 s. Looping until the future is ready avoids having to know when it began.
  auto pending = std::async(std::launch::async, [&] { return client_.GetObjects({"webhooks"}); });
  while (pending.wait_for(10ms) != std::future_status::ready) clock.Advance(500ms);
  EXPECT_EQ(Refusal(pending.get().error()), std::pair(502, std::string(kMechanicWrongResults)));
  host_.Hang(false);
  // A query that timed out must not spoil the ones after it.
  EXPECT_TRUE(client_.GetObjects({"webhooks"}));

  // The motion host goes away: its heaters are unknown until it is back.
  host_.GoAway();
  // Losing the connection empties the cache, so old temperatures are not served as current ones.
  EXPECT_TRUE(WaitFor([&] { return client_.GetHeatersState()->Heaters.empty(); }));
  // A query waits for the socket until its 2 s are over.
  auto away = std::async(std::launch::async, [&] { return client_.GetObjects({"webhooks"}); });
  while (away.wait_for(10ms) != std::future_status::ready) clock.Advance(100ms);
  EXPECT_EQ(Refusal(away.get().error()), std::pair(502, std::string(kMechanicWrongResults)));
  host_.Resume();
  // Keeps the fake clock moving while the main thread waits for the heater to return. It stops
  // once the cache has an entry, or after 200 steps of 100 ms, which is 20 s of fake time.
  std::thread ticker([&] {
    for (int i = 0; i < 200 && client_.GetHeatersState()->Heaters.empty(); ++i) {
      clock.Advance(100ms);
      std::this_thread::sleep_for(10ms);
    }
  });
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
  // ends the whole program.
  EXPECT_TRUE(WaitFor([&] { return client_.GetHeatersState()->Heaters.size() == 1; }));
  ticker.join();
  EXPECT_TRUE(client_.GetObjects({"webhooks"}));
}

TEST_F(HwInteraction, OnTheSkipMechanicRouteNothingReachesForAMotionHost) {
  StartModule(common::SystemClock(), /*skip_mechanic=*/true);
  EXPECT_EQ(Refusal(client_.GetObjects({"webhooks"}).error()), std::pair(502, std::string(kMechanicWrongResults)));
  EXPECT_TRUE(client_.GetHeatersState()->Heaters.empty());
  EXPECT_EQ(client_.GetTools()->size(), 3u);
  EXPECT_TRUE(host_.Requests().empty());
}

TEST(HwInteractionApiClient, ReplacementsAndTheVelocityLimits) {
  HwInteractionApiClient unresolved;
  EXPECT_FALSE(unresolved.IsAvailable());
  EXPECT_EQ(unresolved.GetHeatersState().error().Message(), "port never got resolved");
  EXPECT_FALSE(unresolved.GetImmediateZeltoState());

  HwInteractionApiClient bound;
  // The port of `bound` stays 0, so an answer can come only from the replacement.
  bound.heaters = [] { return common::Result<HeatersData>(HeatersData{{{"heater_bed", {50, 60}}}}); };
  EXPECT_EQ(bound.GetHeatersState()->Heaters.at("heater_bed"), (HeaterData{50, 60}));
  // `want` is compared only when the call succeeds; for failing cases it is a filler.
  struct Case {
    Json reply;
    VelocityData want;
    bool fails;
  };
  // Wraps the fields as an objects query result, so toolhead(7) gives {"status": {"toolhead": 7}},
  // a tool head that is not an object.
  const auto toolhead = [](Json fields) { return Json{{"status", {{"toolhead", std::move(fields)}}}}; };
  const Case cases[] = {
      {toolhead({{"max_velocity", 300}, {"max_accel", 5000}, {"minimum_cruise_ratio", 0.5}, {"square_corner_velocity", 5}}),
       VelocityData{300, 5000, 0.5, 5}, false},
      // Missing fields read 0, as a missing tool head does.
      {toolhead({{"max_accel", 100}}), VelocityData{0, 100, 0, 0}, false},
      {Json{{"status", Json::object()}}, VelocityData{}, false},
      {toolhead({{"max_velocity", "fast"}}), VelocityData{}, true},
      {toolhead(7), VelocityData{}, true},
  };
  for (const Case& c : cases) {
    // Rebound for each case. It holds a reference to `c`, which refers to an element of `cases`
    // and so outlives the call.
    bound.queryObjects = [&c](const std::vector<std::string>& names) -> common::Result<Json> {
      EXPECT_EQ(names, std::vector<std::string>{"toolhead"});
      return c.reply;
    };
    const auto got = bound.GetVelocityParams();
    EXPECT_EQ(!got, c.fails) << c.reply.dump();
    if (got) {
      EXPECT_EQ(*got, c.want) << c.reply.dump();
    }
  }
}

}  // namespace
}  // namespace varnod::modules::hw_interaction
