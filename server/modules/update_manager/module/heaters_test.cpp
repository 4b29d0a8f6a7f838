// The heater shutdown before an update, through the real G-code queue of this process
// (on a motion host of the test's own): the line goes out under the update manager's
// ownership, and a queue that a service procedure holds refuses the update before
// anything is switched or sent.
#include "server/modules/update_manager/module/heaters.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/zelto_gcode_queue/module/testing/fake_motion_host.h"
#include "server/modules/zelto_gcode_queue/module/zelto_gcode_queue.h"

namespace varnod::modules::update_manager {
namespace {

constexpr char kQueueName[] = "update-heaters-test";

class CountingTable : public tableHeater {
 public:
  common::Status SetTemperature(double celsius) override {
    targets.push_back(celsius);
    return common::Ok();
  }
  std::vector<double> targets;
};

class HeaterShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::Environment env;
    env.ZeltoSettings.ZeltoSocketPath = host_.path();
    queue_->Start(0, env);
  }
  // The scripts that reached the motion host.
  std::vector<std::string> Scripts() const {
    std::vector<std::string> out;
    for (const auto& frame : host_.Frames()) {
      if (frame.value("method", "") == "gcode/script") out.push_back(frame["params"].value("script", ""));
    }
    return out;
  }

  zelto_gcode_queue::testing::FakeMotionHost host_;
  std::shared_ptr<zelto_gcode_queue::ZeltoGcodeQueue> queue_ =
      std::make_shared<zelto_gcode_queue::ZeltoGcodeQueue>(kQueueName);
  CountingTable table_;
};

TEST_F(HeaterShutdownTest, AFreeQueueIsTakenForTheLineAndHeldUntilGivenBack) {
  MotionHostLineQueue queue(host_.path(), kQueueName);
  ASSERT_TRUE(holdQueue(queue));
  ASSERT_TRUE(turnOffHeaters(queue, table_));
  EXPECT_EQ(table_.targets, std::vector<double>{0});
  EXPECT_EQ(Scripts(), std::vector<std::string>{"TURN_OFF_HEATERS"});
  // Held: a procedure or a print started meanwhile does not get the queue.
  EXPECT_FALSE(queue_->Acquire("services"));
  // Given back (a failed installation): a procedure started after it gets the queue.
  ASSERT_TRUE(queue.ReleaseOwnership());
  EXPECT_TRUE(queue_->Acquire("services"));
}

// A procedure holding the queue could still heat after the shutdown and would be cut
// off by the restart: the update is refused in words the screen shows, and the
// procedure keeps its queue.
TEST_F(HeaterShutdownTest, AQueueHeldByAProcedureRefusesTheUpdate) {
  const auto procedure = queue_->Acquire("services");
  ASSERT_TRUE(procedure);
  MotionHostLineQueue queue(host_.path(), kQueueName);
  const common::Status got = holdQueue(queue);
  ASSERT_FALSE(got);
  // The refusal itself, so that the update is answered with its code.
  const auto* refusal = got.error().As<requests::RequestErrorDetail>();
  ASSERT_NE(refusal, nullptr) << got.error().Message();
  EXPECT_EQ(refusal->value.InitialCode, 409);
  EXPECT_EQ(refusal->value.Message, kQueueBusy);
  EXPECT_TRUE(table_.targets.empty()) << "nothing is switched under a running procedure";
  EXPECT_TRUE(Scripts().empty());
  EXPECT_TRUE(queue_->SendCommand("M400", *procedure)) << "the procedure still holds the queue";
}

// A process without the queue (an update manager beside the server) has no procedure
// that could hold it: the line goes on a motion-host connection of its own.
TEST(HeaterShutdownWithoutQueue, TheLineGoesOnAConnectionOfItsOwn) {
  zelto_gcode_queue::testing::FakeMotionHost host;
  CountingTable table;
  MotionHostLineQueue queue(host.path(), "no-such-queue");
  ASSERT_TRUE(holdQueue(queue));
  ASSERT_TRUE(turnOffHeaters(queue, table));
  EXPECT_EQ(table.targets, std::vector<double>{0});
  bool sent = false;
  for (const auto& frame : host.Frames()) {
    sent = sent || (frame.value("method", "") == "gcode/script" && frame["params"].value("script", "") == "TURN_OFF_HEATERS");
  }
  EXPECT_TRUE(sent);
}

}  // namespace
}  // namespace varnod::modules::update_manager
