#include "server/modules/services/module/services_queue.h"

#include <gtest/gtest.h>

#include "server/core/requests/request_error.h"
#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

namespace varnod::modules::services {
namespace {

using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;

class ServicesQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module = std::make_shared<zelto_gcode_queue::ZeltoGcodeQueue>("services-queue-test");
    env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host.path();
    module->Start(0, env);
    queue = CreateSGQ("services-queue-test");
    ASSERT_TRUE(queue->AcquireOwnership("services"));
  }
  // The motion host refuses every request whose frame mentions `text`.
  void Refuse(std::string text) {
    host.SetAnswer([text](const Frame& f) -> std::optional<Frame> {
      if (f.dump().find(text) == std::string::npos) return std::nullopt;
      return Frame{{"id", f["id"]}, {"error", {{"message", "Must home axis first"}}}};
    });
  }
  static bool Raises(const std::function<void()>& f, std::string* message) {
    try {
      f();
    } catch (const ProcedureFailure& e) {
      *message = e.error().Message();
      return true;
    }
    return false;
  }

  zelto_gcode_queue::testing::FakeMotionHost host;
  std::shared_ptr<zelto_gcode_queue::ZeltoGcodeQueue> module;
  std::shared_ptr<ServicesGCodeQueue> queue;
};

TEST_F(ServicesQueueTest, SuccessPassesThroughAndRefusalsRaise) {
  EXPECT_TRUE(queue->SendLine("G90"));
  auto reply = queue->SendPayload(common::Json{{"method", "objects/query"}, {"params", common::Json::object()}});
  ASSERT_TRUE(reply);
  queue->SetLineNumber(77);  // procedure lines carry none
  zelto_gcode_queue::MotionParams move;
  move.Set('X', 10);
  move.Set('F', 3000);
  queue->ConfigureMovementBatching(std::chrono::milliseconds(700), 300);
  EXPECT_TRUE(queue->SendMovement("G0", move, std::chrono::milliseconds(5)));
  EXPECT_TRUE(queue->FlushMovementBatch());
  queue->DiscardMovementBatch();
  queue->ConfigureMovementBatching(std::chrono::nanoseconds(0), 0);
  queue->Sleep(std::chrono::milliseconds(1));
  for (const auto& f : host.Frames()) EXPECT_EQ(f.dump().find("77"), std::string::npos) << f.dump();

  struct Case {
    const char* refused;
    std::function<void()> call;
  } cases[] = {
      {"G28", [&] { (void)queue->SendLine("G28"); }},
      {"objects/query", [&] { (void)queue->SendPayload(common::Json{{"method", "objects/query"}, {"params", {}}}); }},
      {"gcode", [&] { (void)queue->SendMovement("G0", move, std::chrono::milliseconds(5)); }},
  };
  for (const auto& c : cases) {
    Refuse(c.refused);
    std::string message;
    EXPECT_TRUE(Raises(c.call, &message)) << c.refused;
    EXPECT_NE(message.find("Must home axis first"), std::string::npos) << message;
  }
  host.SetAnswer({});
  EXPECT_TRUE(queue->ReleaseOwnership());
}

}  // namespace
}  // namespace varnod::modules::services
