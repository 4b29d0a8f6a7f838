#include "tools/playbackrun/runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace playbackrun {
namespace {

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    char tmpl[] = "/tmp/playbackrun-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~RunnerTest() override { std::filesystem::remove_all(dir_); }

  std::string Run(const std::string& job, Requests requests = {}, int* code = nullptr) {
    const std::string path = dir_ + "/job.gcode";
    std::ofstream(path, std::ios::trunc) << job;
    auto setup = gcodeplay::SetupFromJson(common::Json::object());
    EXPECT_TRUE(setup);
    std::ostringstream out;
    const int c = RunJob(path, *setup, requests, out);
    if (code != nullptr) *code = c;
    return out.str();
  }
  std::string dir_;
};

TEST_F(RunnerTest, PrintsTheWireTranscriptAndTheExitCode) {
  int code = -1;
  const std::string out = Run("G90\nG1 X10 F3000\n", {}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_LT(out.find("0 line: EXCLUDE_OBJECT_DEFINE RESET=1\n"), out.find("1 line: G90\n2 move: G1 X10.000000 F3000.000000\n"))
      << out;
  EXPECT_TRUE(out.ends_with("release\nexit code: 0\n")) << out;
}

TEST_F(RunnerTest, APauseIsResumedAndACancelEndsWithOne) {
  const std::string paused = Run("G90\nG91\nG90\n", {.pause_at = 2});
  // Requested while line 2 plays, the pause acts right after its action: the queue is
  // given free and taken back before line 3.
  const auto pause = paused.find("event: 0x80000");
  ASSERT_NE(pause, std::string::npos) << paused;
  EXPECT_LT(paused.find("2 line: G91"), pause);
  EXPECT_LT(paused.find("release\n"), paused.find("event: 0x8c000"));
  EXPECT_LT(paused.find("event: 0x8c000"), paused.find("3 line: G90"));
  EXPECT_TRUE(paused.ends_with("exit code: 0\n")) << paused;

  const std::string cancelled = Run("G90\nG91\nG90\n", {.cancel_at = 2});
  EXPECT_EQ(cancelled.find("3 line"), std::string::npos) << cancelled;
  EXPECT_NE(cancelled.find("0 line: TURN_OFF_HEATERS"), std::string::npos) << cancelled;
  EXPECT_TRUE(cancelled.ends_with("exit code: 1\n")) << cancelled;
}

// A slicer job plays in its own dialect, whose start needs the tool's material profile;
// the harness loads none, so the start fails and says why.
TEST_F(RunnerTest, AnMrdqJobWithoutMaterialProfilesFailsAtItsStart) {
  int code = -1;
  const std::string out = Run(";MERIDANX2\n;MERIDAN_ACTIVE_SOPLO=3\nM82\nG1 X1\n", {}, &code);
  EXPECT_EQ(code, 500);
  EXPECT_NE(out.find("no cached profile for tool 0"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("exit code: 500\n")) << out;
}

}  // namespace
}  // namespace playbackrun
