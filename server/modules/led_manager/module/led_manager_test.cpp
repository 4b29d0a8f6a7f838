/*
 * Drives the LED manager from both sides: HTTP requests go in at its port, and a scripted motion
 * host on a local socket reads the frames that come out and answers them. The fixture takes the
 * two frames sent at connection, so its tests start with an idle connection. A request that
 * reaches the motion host blocks until its frame is answered, so it runs on a thread of its own
 * while the test body plays the host. The restart test instead uses a host that answers by itself
 * and records what it was sent.
 */
#include "server/modules/led_manager/module/led_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "server/core/modframe/testing/log_capture.h"
#include "server/core/storage/storage.h"
#include "server/core/zeltoconn/scripted_peer.h"
#include "server/modules/led_manager/api_client/led_manager_api_client.h"

namespace varnod::modules::led_manager {
namespace {

using zeltoconn::testing::ScriptedPeer;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  common::Json body;
};

Reply Call(int port, const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client cli("127.0.0.1", port);
  // Longer than the manager's 3 s wait for the motion host (kZeltorReplyTimeout), so a silent host
  // shows as the manager's error and not as this client's own timeout.
  cli.set_read_timeout(10, 0);
  auto r = method == "PUT"     ? cli.Put(path, body, "application/json")
           : method == "PATCH" ? cli.Patch(path, body, "application/json")
                               : cli.Post(path, body, "application/json");
  if (!r) return {};
  // Parsing without exceptions: an empty or malformed body gives a discarded value, so the
  // caller's check of the status still runs.
  return {r->status, common::Json::parse(r->body, nullptr, false)};
}

common::Json Frame(ScriptedPeer& peer) {
  auto f = peer.ReadFrame();
  EXPECT_TRUE(f);
  return f ? common::Json::parse(*f) : common::Json();
}

void Answer(ScriptedPeer& peer, const common::Json& request, const common::Json& result = common::Json::object()) {
  peer.WriteFrame(common::Json{{"id", request["id"]}, {"result", result}}.dump());
}

env::Environment Env(const std::string& socket) {
  env::Environment e = env::TestingEnv();
  e.ZeltoSettings.ZeltoSocketPath = socket;
  return e;
}

// A valid effect at the lower limits: the manager's own rules refuse neither a transition of 0 nor
// a start position of 0.
const char* kRed = R"({"fx":"solid","fx_data":{"solid_color":[1,0,0]},"fx_transition_duration":0,"fx_start_pos":0})";

TEST(LedManager, ValidatesEffectsBeforeTheMotionHostIsReached) {
  LedManager led;
  // Nothing listens at this path, so the manager stays unconnected for the whole test. Port 0 lets
  // the system pick a port, read back through Port().
  led.Start(0, Env("/nonexistent/zelto.sock"));
  httplib::Client cli("127.0.0.1", led.Port());
  EXPECT_EQ(common::Json::parse(cli.Get("/")->body), (common::Json{{"status", 0}, {"message", "led-manager"}}));
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* message;
  };
  // The valid effect gets as far as the missing connection and gives 503, while faulty ones give
  // 400, so the rules run before the connection is looked at. Where a body breaks two rules, the
  // message shows which is tested first: with a colour of 1.2 and a start position of 1.5 the
  // position is reported. The last row passes the id and delay rules and fails on the lookup,
  // hence 404.
  const Case cases[] = {
      {"/effect", kRed, 503, "LED manager is not connected to Zeltor"},
      {"/effect", "[1]", 400, "invalid effect payload"},
      {"/effect", R"({"fx":"breathing","fx_data":{"breathe_start":[0,0,0],"breathe_end":[1,1,1],"breathe_time":9}})", 400,
       "breathe_time must be at least 10 ms"},
      {"/effect", R"({"fx":"breathing","fx_data":{"breathe_start":[0,0,0]},"breathe_time":50})", 400,
       "breathe_end is required for the breathing effect"},
      {"/effect", R"({"fx":"solid","fx_data":{"solid_color":[1.2,0,0]}})", 400, "color values must be between 0 and 1"},
      {"/effect", R"({"fx":"solid","fx_data":{"solid_color":[1.2,0,0]},"fx_start_pos":1.5})", 400,
       "fx_start_pos must be between 0 and 1"},
      {"/effect", R"({"fx":"Solid","fx_data":{"solid_color":[1,0,0]}})", 400, "fx must be solid or breathing"},
      {"/effect", R"({"fx":"solid"})", 400, "solid_color is required for the solid effect"},
      {"/map", R"({"mapping":"rgb"})", 400, "mapping must be a permutation of RGB"},
      {"/map", R"({"mapping":5})", 400, "invalid map payload"},
      {"/effect/deferred", R"({"effect":)" + std::string(kRed) + R"(,"delay_ms":0})", 400,
       "effect and a positive delay_ms are required"},
      {"/effect/deferred", R"({"delay_ms":10})", 400, "effect and a positive delay_ms are required"},
      {"/effect/deferred/not-a-uuid", R"({"delay_ms":10})", 400, "invalid deferred effect UUID"},
      {"/effect/deferred/0b6c5e1e-6a4e-4a4a-9a56-3a0a1f0e2d11", R"({})", 400, "a positive delay_ms is required"},
      {"/effect/deferred/0b6c5e1e-6a4e-4a4a-9a56-3a0a1f0e2d11", R"({"delay_ms":5})", 404,
       "deferred effect is no longer pending or does not exist"},
  };
  for (const auto& c : cases) {
    // rfind from position 0 tests for a prefix. Its closing slash keeps "/effect/deferred" itself,
    // a POST, apart from the paths that carry an id, which take PATCH.
    const bool patch = std::string(c.path).rfind("/effect/deferred/", 0) == 0;
    const std::string method = patch ? "PATCH" : std::string(c.path) == "/effect/deferred" ? "POST" : "PUT";
    auto r = Call(led.Port(), method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body["message"], c.message) << c.body;
  }
}

class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::filesystem::temp_directory_path() / ("led-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(store_);
    ASSERT_TRUE(storage::Initialize(store_));
    // Set before Start, and different from the manager's initial "RGB", so the mapping frame below
    // proves that the stored order is read.
    ASSERT_TRUE(storage::SharedStorage().SetRGBMapping("GRB"));
    led_.Start(0, Env(peer_.path()));
    ASSERT_TRUE(peer_.Accept());
    // At connection: white through the effect sending, then the stored mapping.
    auto white = Frame(peer_);
    EXPECT_EQ(white["method"], "dravled/set_fx");
    EXPECT_EQ(white["params"], common::Json::parse(
                                   R"({"fx":"solid","fx_data":{"solid_color":[1,1,1]},"fx_start_pos":0,"fx_transition_duration":500})"));
    Answer(peer_, white);
    auto mapping = Frame(peer_);
    EXPECT_EQ(mapping["method"], "dravled/set_mapping");
    EXPECT_EQ(mapping["params"]["mapping"], "GRB");
    Answer(peer_, mapping);
  }
  void TearDown() override {
    (void)storage::SharedStorage().Close();
    std::filesystem::remove_all(store_);
  }

  // Sends a request from a client task and answers the frame it causes.
  Reply Exchange(const std::string& method, const std::string& path, const std::string& body, common::Json* seen,
                 const std::optional<common::Json>& error = std::nullopt) {
    // The call has to run on another thread: it returns once its frame is answered, and this
    // thread gives that answer.
    Reply reply;
    std::thread client([&] { reply = Call(led_.Port(), method, path, body); });
    auto frame = Frame(peer_);
    if (seen) *seen = frame;
    if (error) {
      peer_.WriteFrame(common::Json{{"id", frame["id"]}, {"error", *error}}.dump());
    } else {
      Answer(peer_, frame);
    }
    client.join();
    return reply;
  }

  std::filesystem::path store_;
  ScriptedPeer peer_;
  LedManager led_{std::chrono::milliseconds(0)};  // every frame scripted here
};

TEST_F(Connected, EffectsMappingsAndRefusals) {
  LedManagerApiClient client{led_.Port()};
  ASSERT_TRUE(client.GetStatus());
  EXPECT_EQ(client.GetStatus()->Status, 1);

  common::Json seen;
  // A breathe_time of 10 is the lowest accepted value; the validation table has 9 refused.
  EXPECT_EQ(Exchange("PUT", "/effect", R"({"fx":"breathing","fx_data":{"breathe_start":[0,0,0],"breathe_end":[1,1,1],"breathe_time":10},"fx_transition_duration":7})", &seen).status, 200);
  EXPECT_EQ(seen["params"]["fx_data"], common::Json::parse(R"({"breathe_end":[1,1,1],"breathe_start":[0,0,0],"breathe_time":10})"));
  EXPECT_EQ(seen["params"]["fx_transition_duration"], 7);

  EXPECT_EQ(Exchange("PUT", "/map", R"({"mapping":"BGR"})", &seen).status, 200);
  EXPECT_EQ(seen["params"], (common::Json{{"mapping", "BGR"}}));

  // The manager accepts a transition of 0 and the motion host refuses it here. That refusal comes
  // back as 400, with the error object's fields written as map[key:value key:value].
  auto refused = Exchange("PUT", "/effect", kRed, &seen,
                          common::Json{{"error", "WebRequestError"}, {"message", "fx_transition_duration must be between 10 and 4294967295"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["message"],
            "Zeltor rejected the request: map[error:WebRequestError message:fx_transition_duration must be between 10 and "
            "4294967295]");
}

TEST_F(Connected, NightModeDarkensAndRefreshBringsTheEffectBack) {
  ASSERT_TRUE(storage::SharedStorage().SetNightModeState(true));
  ASSERT_TRUE(storage::SharedStorage().SetNightModeLightState(false));
  common::Json seen;
  ASSERT_EQ(Exchange("PUT", "/effect", kRed, &seen).status, 200);
  // The dark frame does not keep the request's timing: kRed asks for a transition of 0, and 500 is
  // sent.
  EXPECT_EQ(seen["params"]["fx_data"]["solid_color"], common::Json::parse("[0.0,0.0,0.0]"));
  EXPECT_EQ(seen["params"]["fx_transition_duration"], 500);
  ASSERT_TRUE(storage::SharedStorage().SetNightModeState(false));
  // The refresh has no body, so the red has to come from the remembered effect: what is remembered
  // is the effect asked for, not the dark one that was sent.
  ASSERT_EQ(Exchange("PUT", "/effect/refresh", "", &seen).status, 200);
  EXPECT_EQ(seen["params"]["fx_data"]["solid_color"], common::Json::parse("[1.0,0.0,0.0]"));
}

TEST_F(Connected, ADeferredEffectFollowsOnceItsLeaseIsNoLongerRenewed) {
  LedManagerApiClient client{led_.Port()};
  auto scheduled = client.ScheduleEffect(ScheduleEffectRequest{SolidEffect({0, 0, 1}, 0), 400});
  ASSERT_TRUE(scheduled) << scheduled.error().Message();
  EXPECT_EQ(scheduled->id.size(), 36u);
  EXPECT_EQ(scheduled->execute_at.back(), 'Z');
  std::string upper = scheduled->id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Five quiet waits of 100 ms add up to more than the first delay of 400 ms, so an effect whose
  // timer the renewals did not move would fire inside the loop. Even rounds send the id in braces,
  // odd ones in capitals; the reply gives it in its original form each time.
  for (int i = 0; i < 5; ++i) {
    // Renewed well within its delay, in any accepted spelling of its id.
    auto renewed = client.RescheduleEffect(i % 2 ? upper : "{" + scheduled->id + "}", 400);
    ASSERT_TRUE(renewed) << renewed.error().Message();
    EXPECT_EQ(renewed->id, scheduled->id);
    EXPECT_TRUE(peer_.Quiet(100ms)) << "fired while renewed";
  }
  auto frame = Frame(peer_);
  EXPECT_EQ(frame["params"]["fx_data"]["solid_color"], common::Json::parse("[0.0,0.0,1.0]"));
  Answer(peer_, frame);
  auto gone = client.RescheduleEffect(scheduled->id, 100);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("deferred effect is no longer pending"), std::string::npos);
  EXPECT_FALSE(client.RescheduleEffect("nope", 100));
}

TEST_F(Connected, ASilentMotionHostTimesOut) {
  modframe::testing::LogCapture log;
  LedManagerApiClient client{led_.Port()};
  auto scheduled = client.ScheduleEffect(ScheduleEffectRequest{SolidEffect({0, 1, 0}, 0), 10});
  ASSERT_TRUE(scheduled);
  ASSERT_TRUE(peer_.ReadFrame());  // never answered
  std::thread effect([&] {
    auto st = client.SetEffect(SolidEffect({1, 0, 0}, 0));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("Zeltor request timed out"), std::string::npos) << st.error().Message();
  });
  effect.join();
  // No caller waits for the deferred effect's result, so its failure is looked for in the log, for
  // up to 100 x 50 ms = 5 s.
  for (int i = 0; i < 100 && log.Text().find("deferred effect") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(log.Text().find("[LED_MANAGER] deferred effect " + scheduled->id + " failed: "), std::string::npos) << log.Text();
}

// A motion host that went away: the request that meets the broken connection is sent
// once more on the redialled one instead of failing "Broken pipe".
TEST_F(Connected, ARequestMeetingABrokenConnectionIsSentAgainOnAFreshOne) {
  peer_.Drop();
  Reply reply;
  std::thread client([&] { reply = Call(led_.Port(), "PUT", "/effect", kRed); });
  ASSERT_TRUE(peer_.Accept());
  // The first frame on the fresh connection is the request itself; neither the white effect nor
  // the mapping is sent ahead of it.
  auto frame = Frame(peer_);
  EXPECT_EQ(frame["method"], "dravled/set_fx");
  EXPECT_EQ(frame["params"]["fx_data"]["solid_color"], common::Json::parse("[1.0,0.0,0.0]"));
  Answer(peer_, frame);
  client.join();
  EXPECT_EQ(reply.status, 200) << reply.body.dump();
}

// The motion host's end that answers every request, keeps all but "info", and reports the
// state it is given; Restart drops the connection as a restarting motion host does.
class AnsweringHost {
 public:
  AnsweringHost() {
    // One thread accepts, reads and answers. Waiting for a connection (100 ms) and for a frame (20
    // ms) is bounded, so stop_ and restart_ are looked at again soon.
    serving_ = std::thread([this] {
      while (!stop_) {
        if (!connected_) {
          connected_ = peer_.Accept(100ms);
          continue;
        }
        // exchange clears the flag as it reads it, so one Restart drops one connection.
        if (restart_.exchange(false)) {
          peer_.Drop();
          connected_ = false;
          continue;
        }
        if (peer_.Quiet(20ms)) continue;
        auto frame = peer_.ReadFrame();
        if (!frame) {
          peer_.Drop();
          connected_ = false;
          continue;
        }
        const common::Json request = common::Json::parse(*frame);
        common::Json result = common::Json::object();
        // Answered but not recorded, so the watch's polling does not count in Taken().
        if (request["method"] == "info") {
          std::lock_guard lock(mu_);
          result["state"] = state_;
        } else {
          std::lock_guard lock(mu_);
          taken_.push_back(request["method"].get<std::string>() + " " + request["params"].dump());
        }
        peer_.WriteFrame(common::Json{{"id", request["id"]}, {"result", result}}.dump());
      }
    });
  }
  ~AnsweringHost() {
    stop_ = true;
    serving_.join();
  }
  const std::string& path() const { return peer_.path(); }
  void Restart(const std::string& state) {
    {
      // State and list change before the flag is raised, so the first "info" after the
      // reconnection already reports the new state.
      std::lock_guard lock(mu_);
      state_ = state;
      taken_.clear();
    }
    restart_ = true;
  }
  void SetState(const std::string& state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  std::vector<std::string> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  ScriptedPeer peer_;
  std::mutex mu_;
  std::string state_ = "ready";
  std::vector<std::string> taken_;
  std::atomic<bool> stop_{false}, restart_{false}, connected_{false};
  std::thread serving_;
};

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// After a restart of the motion host (or of its board) the light has lost its order and
// effect: once the motion host is ready again both are sent again, the last ones asked
// for, and nothing while it is still starting.
TEST(LedManagerWatch, TheOrderAndEffectFollowAMotionHostRestart) {
  const auto store = std::filesystem::temp_directory_path() / ("led-watch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(store);
  ASSERT_TRUE(storage::Initialize(store));
  ASSERT_TRUE(storage::SharedStorage().SetRGBMapping("GRB"));
  {
    // The inner scope destroys the client, the manager and the host, in that order, before the
    // store is closed and removed.
    AnsweringHost host;
    LedManager led(100ms);
    led.Start(0, Env(host.path()));
    // Compared as text: dump writes object keys in sorted order, and a 1.0 on the wire would not
    // equal the 1 here.
    const std::string white =
        R"(dravled/set_fx {"fx":"solid","fx_data":{"solid_color":[1,1,1]},"fx_start_pos":0,"fx_transition_duration":500})";
    ASSERT_TRUE(Eventually([&] { return host.Taken().size() == 2; }));
    EXPECT_EQ(host.Taken(), (std::vector<std::string>{white, R"(dravled/set_mapping {"mapping":"GRB"})"}));
    LedManagerApiClient client{led.Port()};
    // Both differ from what was sent at connection, so the frames after the restart show whether
    // the last requests or the first ones are repeated.
    ASSERT_TRUE(client.SetMap("BGR"));
    ASSERT_TRUE(client.SetEffect(SolidEffect({1, 0, 0}, 0)));

    host.Restart("startup");
    std::this_thread::sleep_for(500ms);  // the watch meets the restart and the start-up
    EXPECT_TRUE(host.Taken().empty()) << "sent to a motion host still starting";
    // Nothing but the reported state changes here, and that has to release the sending that was
    // held back.
    host.SetState("ready");
    ASSERT_TRUE(Eventually([&] { return host.Taken().size() >= 2; })) << "nothing sent again after the restart";
    // The mapping goes first this time, the reverse of the order at connection.
    const std::vector<std::string> again = host.Taken();
    EXPECT_EQ(again[0], R"(dravled/set_mapping {"mapping":"BGR"})");
    EXPECT_EQ(again[1],
              R"(dravled/set_fx {"fx":"solid","fx_data":{"solid_color":[1,0,0]},"fx_start_pos":0,"fx_transition_duration":0})");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(host.Taken().size(), 2u) << "sent again while nothing was lost";
  }
  (void)storage::SharedStorage().Close();
  std::filesystem::remove_all(store);
}

}  // namespace
}  // namespace varnod::modules::led_manager
