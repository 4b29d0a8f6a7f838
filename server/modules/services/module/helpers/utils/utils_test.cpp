/*
 * Checks the helpers against a real queue module on a fake motion host, small stub services and a
 * simulated module farm. The queue tests share a fixture whose fake clock lets the five-second
 * wait pass without real waiting. The list-entry test needs no modules, while the playback test
 * changes the farm's reply step by step and asks again after each change.
 */
#include "server/modules/services/module/helpers/utils/utils.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/zelto_gcode_queue/api_client/api_client.h"
#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"
#include "sim/module_farm/farm.h"

namespace varnod::modules::services::utils {
namespace {

// Starts a queue module for each test, under the name the tests then give their API client. The
// host is declared before the module, so it is destroyed after it and outlives the module that
// uses its socket.
class TakeBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = std::make_shared<zelto_gcode_queue::ZeltoGcodeQueue>("services-utils-queue");
    env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host.path();
    module->Start(0, env);
  }
  zelto_gcode_queue::testing::FakeMotionHost host;
  std::shared_ptr<zelto_gcode_queue::ZeltoGcodeQueue> module;
  // The retry loop ends only when this clock reaches the deadline, and no other thread here moves
  // it, so sleeping has to advance it.
  common::FakeClock clock{common::FakeClock::WallTime{}, /*auto_advance=*/true};
};

TEST_F(TakeBackTest, FreeOrAlreadyOursSucceedsAtOnce) {
  zelto_gcode_queue::ZeltoGcodeQueueApi queue("services-utils-queue", clock);
  const auto start = clock.Now();
  ASSERT_TRUE(TakeQueueBack(queue, clock));
  ASSERT_TRUE(TakeQueueBack(queue, clock)) << "the 400 of an owner asking again counts as success";
  // Unchanged time shows that neither call slept: the first was granted and the second ended on
  // its 400.
  EXPECT_EQ(clock.Now(), start);
}

TEST_F(TakeBackTest, AnotherOwnerIsAskedEvery200msForFiveSeconds) {
  // Taken directly on the module under another owner's name and never released, so every try below
  // is refused.
  ASSERT_TRUE(module->Acquire("gcode-player"));
  zelto_gcode_queue::ZeltoGcodeQueueApi queue("services-utils-queue", clock);
  const auto start = clock.Now();
  auto st = TakeQueueBack(queue, clock);
  ASSERT_FALSE(st);
  EXPECT_GE(clock.Now() - start, kTakeBackDeadline);
  // With 200 ms steps the 25th sleep lands on 5.0 s and the next refusal ends the loop; the bound
  // of 5.4 s leaves room for one step more.
  EXPECT_LT(clock.Now() - start, kTakeBackDeadline + kTakeBackRetry * 2);
  EXPECT_EQ(st.error().Message().rfind("take the gcode queue back after the template print: ", 0), 0u)
      << st.error().Message();
  // The request detail must still be reachable through the wrapping error, since callers may need
  // the code of the last refusal.
  const auto* re = st.error().As<requests::RequestErrorDetail>();
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->value.InitialCode, 403);
  // The deadline is counted anew on each call, so this goes through a second full wait on the fake
  // clock.
  TakeQueueBackErrorless(queue, clock);  // only logged
}

// A service whose two answers are set by the test. It implements the pause interface, so the cast
// in GetServiceDescription succeeds and the flag alone decides between 1 and 0.
class Probe : public IService, public IServiceAvailableDuringPause {
 public:
  Probe(bool queue, bool pause) : queue_(queue), pause_(pause) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return nullptr; }
  std::string GetTitle(const localization::Localization& loc) override { return loc.Services.Preheat.ServiceName; }
  bool IsGCodeQueueRequired() override { return queue_; }
  void Start(services_base::Library*) override {}
  bool IsAvailableDuringPause() override { return pause_; }

 private:
  bool queue_, pause_;
};

// Lacks the pause interface, so the cast gives null and a service that needs the queue ends at 0.
class Plain : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return nullptr; }
  std::string GetTitle(const localization::Localization&) override { return "Plain"; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(services_base::Library*) override {}
};

TEST(ServiceDescription, PrintAvailabilityAndTitle) {
  // The first one also allows pauses, which proves that needing no queue wins: it expects 2, not
  // 1.
  Probe no_queue(false, true), pause(true, true), no_pause(true, false);
  Plain plain;
  struct Case {
    IService* service;
    PrintAvailability want;
  } cases[] = {{&no_queue, 2}, {&pause, 1}, {&no_pause, 0}, {&plain, 0}};
  for (const auto& c : cases) {
    const ServiceDescription d = GetServiceDescription(*c.service, *localization::EN());
    EXPECT_EQ(d.print_availability, c.want) << c.service->GetTitle(*localization::EN());
    EXPECT_EQ(d.index, 0);
  }
  EXPECT_EQ(GetServiceDescription(pause, *localization::RU()).name, "Преднагрев");
  EXPECT_EQ(GetServiceDescription(pause, *localization::EN()).name, "Preheat");
}

sim::module_farm::Reply Reply(int status, common::Json body) {
  sim::module_farm::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(IsRunningDuringPause, FollowsThePlaybackAndIsFalseWhenItCannotBeAsked) {
  // The first reply is both playing and paused, so a paused print must still count as active.
  auto farm = sim::module_farm::ModuleFarm::Start(*common::JsonParse(R"({"modules":{"gcode-player":{"port":0,
      "routes":[{"method":"POST","path":"/","body":{"is_playing":true,"is_paused":true}}]}}})"));
  ASSERT_TRUE(farm) << farm.error().Message();
  // Has to come before the first check: IsRunningDuringPause builds its own client on each call
  // and takes none from the test.
  modframe::SetResolverPortForTesting((*farm)->ResolverPort());
  EXPECT_TRUE(IsRunningDuringPause());
  (*farm)->SetReply("gcode-player", "POST", "/", Reply(200, common::Json{{"is_playing", false}}));
  EXPECT_FALSE(IsRunningDuringPause());
  (*farm)->SetReply("gcode-player", "POST", "/", Reply(500, common::Json{{"initial_code", 500}, {"message", "x"}}));
  EXPECT_FALSE(IsRunningDuringPause());
  (*farm)->Stop();
  // With the farm stopped the request itself fails, unlike the 500 above, where an answer came
  // back; both must read as no print.
  EXPECT_FALSE(IsRunningDuringPause());
}

}  // namespace
}  // namespace varnod::modules::services::utils
