#include "server/modules/notification_manager/module/notification_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"

namespace varnod::modules::notification_manager {
namespace {

using led_manager::SetEffectRequest;

using namespace std::chrono_literals;

// The LED manager's end: refuses an effect without fx, as its validation does, and
// every effect while `down` (a motion host that restarts or does not answer).
class RecordingLed : public LedEffectSetter {
 public:
  common::Status SetEffect(const SetEffectRequest& effect) override {
    std::lock_guard lock(mu_);
    ++calls;
    if (down) return common::Fail(common::kGenericError, "[500 Zeltor request timed out]");
    if (effect.FX.empty()) return common::Fail(common::kGenericError, "[400 invalid effect payload]");
    applied.push_back(effect);
    return common::Ok();
  }
  std::optional<SetEffectRequest> Last() {
    std::lock_guard lock(mu_);
    if (applied.empty()) return std::nullopt;
    return applied.back();
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return applied.size();
  }
  std::mutex mu_;
  std::vector<SetEffectRequest> applied;
  std::atomic<bool> down{false};
  int calls = 0;
};

template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Notify Note(std::string id, SetEffectRequest fx, std::optional<std::vector<ResolveOption>> options = std::vector<ResolveOption>{{"Закрыть", "dismiss"}}) {
  Notify n;
  n.Id = std::move(id);
  n.Title = "E20N1";
  n.LedFX = std::move(fx);
  n.ResolveOptions = std::move(options);
  return n;
}

SetEffectRequest Breathing() {
  SetEffectRequest e;
  e.FX = "breathing";
  e.FXData.BreatheStart = led_manager::Color{1, 0.5, 0};
  e.FXData.BreatheEnd = led_manager::Color{0.3, 0.1, 0};
  e.FXData.BreatheTime = 3000;
  e.FXTransitionDuration = 300;
  e.FXStartPos = 0.25;
  return e;
}

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    led_ = std::make_shared<RecordingLed>();
    manager_ = std::make_unique<NotificationManager>(led_);
    manager_->Start(0, env::TestingEnv());
    client_.Port = manager_->Port();
  }
  std::shared_ptr<RecordingLed> led_;
  std::unique_ptr<NotificationManager> manager_;
  NotificationManagerApiClient client_;
};

TEST_F(Manager, TheLedFollowsTheFrontOfTheQueue) {
  const auto red = led_manager::SolidEffect({1, 0, 0}, 300);
  ASSERT_TRUE(client_.QueueNotify(Note("a", red)));
  ASSERT_EQ(led_->applied.size(), 1u);
  EXPECT_EQ(led_->applied[0], red);
  ASSERT_TRUE(client_.QueueNotify(Note("b", Breathing())));
  ASSERT_TRUE(client_.QueueNotify(Note("c", red, std::vector<ResolveOption>{})));
  EXPECT_EQ(led_->applied.size(), 1u) << "queueing behind the front leaves the LED";

  auto list = client_.GetNotifyList();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Id, "a");
  EXPECT_FALSE((*list)[2].ResolveOptions) << "an empty option list is listed as null";

  // The middle one goes without touching the LED; the front one hands over its effect.
  ASSERT_TRUE(client_.ResolveNotify("b"));
  EXPECT_EQ(led_->applied.size(), 1u);
  ASSERT_TRUE(client_.QueueNotify(Note("b", Breathing())));
  ASSERT_TRUE(client_.ResolveNotify("a"));
  ASSERT_TRUE(client_.ResolveNotify("c"));
  EXPECT_EQ(led_->applied.back(), Breathing()) << "the next effect exactly as posted";
  ASSERT_TRUE(client_.ResolveNotify("b"));
  EXPECT_EQ(led_->applied.back(), led_manager::SolidEffect({1, 1, 1}, 500));
  EXPECT_TRUE(client_.GetNotifyList()->empty());
  httplib::Client cli("127.0.0.1", manager_->Port());
  EXPECT_EQ(cli.Get("/")->body, "[]");
}

TEST_F(Manager, AnEffectTheLedRefusesNeitherBlocksNorDecidesTheQueue) {
  SetEffectRequest empty;
  auto refused = Note("x", empty);
  httplib::Client cli("127.0.0.1", manager_->Port());
  auto r = cli.Post("/", common::Json(refused).dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(client_.GetNotifyList()->size(), 1u);
  EXPECT_TRUE(manager_->LedBehind());
  EXPECT_EQ(cli.Post("/", "{\"id\": 5}", "application/json")->status, 400);
  EXPECT_EQ(cli.Post("/", "nonsense", "application/json")->status, 400);
  ASSERT_TRUE(client_.ResolveNotify("x"));
  EXPECT_EQ(led_->Last(), led_manager::SolidEffect({1, 1, 1}, 500));
  EXPECT_FALSE(manager_->LedBehind());

  // A front whose successor the LED refuses is still resolved.
  ASSERT_TRUE(client_.QueueNotify(Note("front", Breathing())));
  ASSERT_TRUE(client_.QueueNotify(refused));
  EXPECT_EQ(cli.Delete("/front")->status, 200);
  ASSERT_EQ(client_.GetNotifyList()->size(), 1u);
  ASSERT_TRUE(client_.ResolveNotify("x"));

  // Duplicate ids: nearest the front first, then 404.
  ASSERT_TRUE(client_.QueueNotify(Note("dup", Breathing())));
  ASSERT_TRUE(client_.QueueNotify(Note("dup", Breathing())));
  ASSERT_TRUE(client_.ResolveNotify("dup"));
  ASSERT_TRUE(client_.ResolveNotify("dup"));
  auto gone = cli.Delete("/dup");
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(common::Json::parse(gone->body)["message"], "notification not found");
  // Ids travel as one path segment, escaped.
  ASSERT_TRUE(client_.QueueNotify(Note("a b?c#d", Breathing())));
  EXPECT_TRUE(client_.ResolveNotify("a b?c#d"));
}

// A motion host that restarts or does not answer makes the LED manager fail: posts and
// resolves go through, and once the LED answers again it shows the front's effect.
TEST_F(Manager, WhileTheLedIsDownTheQueueMovesAndTheLedCatchesUp) {
  const auto red = led_manager::SolidEffect({1, 0, 0}, 300);
  httplib::Client cli("127.0.0.1", manager_->Port());

  led_->down = true;
  auto posted = cli.Post("/", common::Json(Note("a", red)).dump(), "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;
  ASSERT_TRUE(client_.QueueNotify(Note("b", Breathing())));
  ASSERT_EQ(client_.GetNotifyList()->size(), 2u);
  led_->down = false;
  ASSERT_TRUE(Eventually([&] { return led_->Last() == red; })) << "the front's effect never reached the LED";
  EXPECT_TRUE(Eventually([&] { return !manager_->LedBehind(); }));

  led_->down = true;
  auto resolved = cli.Delete("/a");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->status, 200) << resolved->body;
  ASSERT_EQ(client_.GetNotifyList()->size(), 1u);
  EXPECT_EQ(client_.GetNotifyList()->front().Id, "b");
  // The list stays readable while the retries fail.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client_.GetNotifyList());
  led_->down = false;
  ASSERT_TRUE(Eventually([&] { return led_->Last() == Breathing(); }));

  // Emptied while down, the LED ends white; then it is left alone.
  led_->down = true;
  ASSERT_TRUE(client_.ResolveNotify("b"));
  led_->down = false;
  ASSERT_TRUE(Eventually([&] { return led_->Last() == led_manager::SolidEffect({1, 1, 1}, 500); }));
  ASSERT_TRUE(Eventually([&] { return !manager_->LedBehind(); }));
  const std::size_t settled = led_->Count();
  std::this_thread::sleep_for(kLedRetryInterval * 2);
  EXPECT_EQ(led_->Count(), settled) << "an effect the LED took is not sent again";
}

TEST(NotificationManagerWithoutLed, QueuesAndResolvesWithoutTheLed) {
  NotificationManager manager(nullptr);
  EXPECT_TRUE(manager.QueueNotify(Note("a", Breathing())));
  EXPECT_EQ(manager.GetNotifyList().size(), 1u);
  EXPECT_TRUE(manager.LedBehind());
  EXPECT_TRUE(manager.ResolveNotify("a"));
  EXPECT_TRUE(manager.GetNotifyList().empty());
}

}  // namespace
}  // namespace varnod::modules::notification_manager
