#include "server/core/requests/blocking_calls.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/core/requests/generic_request.h"

namespace varnod::requests {
namespace {

class BlockingCallsTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = SetBlockingCallHandler([this](std::string_view call, const std::string& stack) {
      calls_.emplace_back(call);
      stacks_.push_back(stack);
    });
  }
  void TearDown() override { SetBlockingCallHandler(previous_); }

  BlockingCallHandler previous_;
  std::vector<std::string> calls_;
  std::vector<std::string> stacks_;
};

// A module call on a marked thread is reported with what it was, even when its port is
// still unknown (it would wait once the port is); unmarked threads and allowed calls
// are left alone.
TEST_F(BlockingCallsTest, ModuleCallsOnAMarkedThreadAreReported) {
  (void)GenericRequest(0, "/status", "GET");
  EXPECT_TRUE(calls_.empty());
  {
    const NoBlockingCallsHere mark;
    EXPECT_TRUE(BlockingCallsForbiddenHere());
    (void)GenericRequest(0, "/status", "GET");
    {
      const AllowedBlockingCall allowed("the test's own wait");
      EXPECT_FALSE(BlockingCallsForbiddenHere());
      (void)GenericRequest(0, "/allowed", "GET");
    }
    std::thread([] { (void)GenericRequest(0, "/elsewhere", "GET"); }).join();
    {
      const NoBlockingCallsHere nested;
    }
    EXPECT_TRUE(BlockingCallsForbiddenHere()) << "a nested mark leaves the outer one in force";
    CheckBlockingCall("system manager exchange");
  }
  EXPECT_FALSE(BlockingCallsForbiddenHere());
  (void)GenericRequest(0, "/after", "GET");
  EXPECT_EQ(calls_, (std::vector<std::string>{"module call GET /status on port 0", "system manager exchange"}));
  ASSERT_EQ(stacks_.size(), 2u);
  EXPECT_FALSE(stacks_[0].empty());
}

}  // namespace
}  // namespace varnod::requests
