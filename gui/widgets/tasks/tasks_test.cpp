#include "gui/widgets/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "gui/glimra/element.h"
#include "gui/testing/wait.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::widgets::tasks {
namespace {

using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& done) { return testkit::Eventually(done, 10s, 1ms); }

// A call that runs past several periods is followed by one call a period later, not by
// a burst that makes up for the periods it missed.
TEST(RunEveryTest, PeriodsMissedByALateCallAreSkipped) {
  common::FakeClock clock;
  glimra::SetToolkitClock(&clock);
  std::atomic<int> calls{0};
  common::Signal release;
  auto stop = NewStop();
  Start("every", [&] {
    RunEvery(50ms, stop, [&] {
      if (calls.fetch_add(1) == 0) (void)release.WaitFor(10s);
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  clock.Advance(175ms);  // the first call ends three and a half periods late
  release.Fire();
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(49ms);
  ASSERT_TRUE(WaitUntil([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(calls.load(), 1);
  clock.Advance(1ms);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  stop->Fire();
  EXPECT_TRUE(WaitIdle(10s));
  glimra::SetToolkitClock(nullptr);
}

// A module "probe" with a state, a refusal and an internal failure, on a farm of its own;
// the resolver the process asks is the farm's.
class KeptPortTest : public ::testing::Test {
 protected:
  static std::unique_ptr<sim::module_farm::ModuleFarm> StartFarm(int value) {
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(common::Sprintf(R"({"modules": {"probe": {"routes": [
        {"method": "GET", "path": "/state", "body": {"value": %d}},
        {"method": "GET", "path": "/refused", "status": 410, "body": {"initial_code": 410, "message": "gone"}},
        {"method": "GET", "path": "/broken", "status": 500, "body": {"initial_code": 500, "message": "inside"}}]}}})",
                                                                                        value)));
    EXPECT_TRUE(farm);
    if (!farm) return nullptr;
    modframe::SetResolverPortForTesting((*farm)->ResolverPort());
    return std::move(*farm);
  }
  void SetUp() override { farm_ = StartFarm(1); }
  void TearDown() override { modframe::SetResolverPortForTesting(modframe::kResolverPort); }

  static common::Result<int> Read(KeptPort& port, const std::string& path) {
    return port.ReadState([&path](int p) -> common::Result<int> {
      common::Json j;
      if (auto st = requests::GenericRequest(p, path, "GET", std::nullopt, nullptr, &j); !st) return common::Fail(st.error());
      return j.value("value", -1);
    });
  }
  static std::size_t LookUps(const sim::module_farm::ModuleFarm& farm) { return farm.Requests("resolver", "POST", "/").size(); }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
};

TEST_F(KeptPortTest, ReadsGoToTheKeptPortWithoutAskingTheResolverAgain) {
  KeptPort port("probe");
  for (int i = 0; i < 3; ++i) {
    auto got = Read(port, "/state");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, 1);
  }
  EXPECT_EQ(LookUps(*farm_), 1u);
  EXPECT_EQ(port.Known(), farm_->PortOf("probe"));
}

// The server came back with every module at another port: the read that meets the old,
// closed port finds the new one and is answered there, within the same call.
TEST_F(KeptPortTest, AModuleThatMovedIsLookedUpAgainAndReadOnceMore) {
  KeptPort port("probe");
  ASSERT_TRUE(Read(port, "/state"));
  farm_->Stop();
  auto moved = StartFarm(2);
  ASSERT_TRUE(moved);
  ASSERT_NE(moved->PortOf("probe"), farm_->PortOf("probe"));
  auto got = Read(port, "/state");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(LookUps(*moved), 1u);
  EXPECT_EQ(moved->Requests("probe", "GET", "/state").size(), 1u);
  EXPECT_EQ(port.Known(), moved->PortOf("probe"));
}

// A module that answered keeps its port, and nothing is sent to it twice; a failure on
// the way is looked up again, but sent once more only to a port that changed.
TEST_F(KeptPortTest, FailuresAtTheSamePortAreNotSentTwice) {
  struct Case {
    const char* path;
    std::size_t lookUpsAfter;  // the first read's look-up included
    bool portKept;
  };
  for (const Case& c : {Case{"/refused", 1, true}, Case{"/broken", 2, true}}) {
    SCOPED_TRACE(c.path);
    farm_->ClearRequests();
    KeptPort port("probe");
    ASSERT_TRUE(Read(port, "/state"));
    EXPECT_FALSE(Read(port, c.path));
    EXPECT_EQ(farm_->Requests("probe", "GET", c.path).size(), 1u);
    EXPECT_EQ(LookUps(*farm_), c.lookUpsAfter);
    EXPECT_EQ(port.Known() != 0, c.portKept);
  }
}

// Without a server nothing is kept, and the first read after its return finds it.
TEST_F(KeptPortTest, AReadWithoutTheServerKeepsNoPortAndTheNextReadFindsIt) {
  farm_->Stop();
  KeptPort port("probe");
  EXPECT_FALSE(Read(port, "/state"));
  EXPECT_EQ(port.Known(), 0);
  auto back = StartFarm(3);
  ASSERT_TRUE(back);
  auto got = Read(port, "/state");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(LookUps(*back), 1u);
}

}  // namespace
}  // namespace varnod::gui::widgets::tasks
