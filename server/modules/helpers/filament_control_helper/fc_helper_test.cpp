#include "server/modules/helpers/filament_control_helper/fc_helper.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/core/hwdata/printer_factory.h"

namespace varnod::modules::filament_control_helper {
namespace {

// A queue that answers every request with one scripted reply or error.
class ScriptedQueue final : public zelto_gcode_queue::GCodeQueue {
 public:
  common::Status AcquireOwnership(std::string_view) override { return common::Ok(); }
  common::Status ReleaseOwnership() override {
    sent.push_back("release");
    return common::Ok();
  }
  common::Status SendLine(std::string_view line) override {
    sent.emplace_back(line);
    return common::Ok();
  }
  common::Result<common::Json> SendPayload(const common::Json& request) override {
    sent.push_back(request.dump());
    if (failure) return common::Fail(*failure);
    return reply;
  }
  void SetLineNumber(std::uint32_t) override {}
  void Sleep(std::chrono::nanoseconds) override {}

  common::Json reply = common::Json::object();
  std::optional<common::Error> failure;
  std::vector<std::string> sent;
};

class FcHelperTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
  hwdata::Printer printer = hwdata::PrinterFactories().at(12)();  // magnetic encoders on both tools
};

TEST_F(FcHelperTest, APopAsksTheToolsSensorSectionAndDecodesItsStatus) {
  queue->reply = common::Json::parse(
      R"({"id": 7, "result": {"eventtime": 12.5, "encoder_travel": [0.25, 31.5], "encoder_position": 31.25,
          "extruder_travel": [0, 32], "has_filament": true, "enabled": true, "unknown": "ignored"}})");
  auto helper = CreateFcHelperWithGCodeQueue(printer, queue, false);
  auto data = helper->PopEncoderData(1);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, (EncoderData{12.5, {0.25, 31.5}, 31.25, {0, 32}, true, false, true}));
  EXPECT_EQ(queue->sent, std::vector<std::string>{R"({"method":"dravik_magnetic_filament_sensor enc_e1/pop"})"});
}

TEST_F(FcHelperTest, AToolWithoutASensorGivesZerosWithoutARequest) {
  const hwdata::Printer without = hwdata::PrinterFactories().at(13)();
  auto helper = CreateFcHelperWithGCodeQueue(without, queue, false);
  auto data = helper->PopEncoderData(0);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, EncoderData{});
  EXPECT_TRUE(queue->sent.empty());
}

TEST_F(FcHelperTest, AMissingResultIsTheHelpersErrorWhateverTheCause) {
  struct Case {
    const char* name;
    common::Json reply;
    bool queue_fails;
  };
  const Case cases[] = {
      {"error reply", common::Json{{"error", "unknown method"}}, false},
      {"no result", common::Json{{"id", 1}}, false},
      {"result not an object", common::Json{{"result", common::Json::array()}}, false},
      {"queue refuses (not the owner)", common::Json::object(), true},
  };
  for (const Case& c : cases) {
    queue->reply = c.reply;
    queue->failure = c.queue_fails ? std::optional(common::Error("queue is owned by someone else")) : std::nullopt;
    auto data = CreateFcHelperWithGCodeQueue(printer, queue, false)->PopEncoderData(0);
    ASSERT_FALSE(data) << c.name;
    EXPECT_EQ(data.error().Message(), "[fch] !fc_section (no result)") << c.name;
  }
  queue->failure.reset();
  queue->reply = common::Json{{"result", {{"encoder_travel", "far"}}}};
  auto data = CreateFcHelperWithGCodeQueue(printer, queue, false)->PopEncoderData(0);
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().Is(kFcHelperError));
}

TEST_F(FcHelperTest, CloseReleasesTheQueueOnlyWhenMadeTo) {
  CreateFcHelperWithGCodeQueue(printer, queue, false)->Close();
  EXPECT_TRUE(queue->sent.empty());
  CreateFcHelperWithGCodeQueue(printer, queue, true)->Close();
  EXPECT_EQ(queue->sent, std::vector<std::string>{"release"});
}

}  // namespace
}  // namespace varnod::modules::filament_control_helper
