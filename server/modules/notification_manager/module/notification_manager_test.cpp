#include "server/modules/notification_manager/module/notification_manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"

namespace varnod::modules::notification_manager {
namespace {

using led_manager::SetEffectRequest;

class RecordingLed : public LedEffectSetter {
 public:
  common::Status SetEffect(const SetEffectRequest& effect) override {
    std::lock_guard lock(mu_);
    if (effect.FX.empty()) return common::Fail(common::kGenericError, "[400 invalid effect payload]");
    applied.push_back(effect);
    return common::Ok();
  }
  std::mutex mu_;
  std::vector<SetEffectRequest> applied;
};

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

TEST_F(Manager, RefusalsLeaveTheQueueAsItWas) {
  SetEffectRequest empty;
  auto refused = Note("x", empty);
  httplib::Client cli("127.0.0.1", manager_->Port());
  auto r = cli.Post("/", common::Json(refused).dump(), "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(common::Json::parse(r->body)["message"], "set notification LED effect: [400 invalid effect payload]");
  EXPECT_TRUE(client_.GetNotifyList()->empty());
  EXPECT_EQ(cli.Post("/", "{\"id\": 5}", "application/json")->status, 400);
  EXPECT_EQ(cli.Post("/", "nonsense", "application/json")->status, 400);

  // Behind another one it is accepted, and the front can then not be resolved.
  ASSERT_TRUE(client_.QueueNotify(Note("front", Breathing())));
  ASSERT_TRUE(client_.QueueNotify(refused));
  auto stuck = cli.Delete("/front");
  EXPECT_EQ(stuck->status, 500);
  EXPECT_EQ(client_.GetNotifyList()->size(), 2u);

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

TEST(NotificationManagerWithoutLed, RefusesWhatWouldChangeTheLed) {
  NotificationManager manager(nullptr);
  EXPECT_EQ(manager.QueueNotify(Note("a", Breathing())).error().Message(), "LED manager is not configured");
}

}  // namespace
}  // namespace varnod::modules::notification_manager
