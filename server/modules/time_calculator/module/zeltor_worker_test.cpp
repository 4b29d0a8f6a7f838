#include "server/modules/time_calculator/module/zeltor_worker.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "server/core/zeltoconn/scripted_peer.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"

namespace varnod::modules::time_calculator {
namespace {

using zeltoconn::testing::ScriptedPeer;

TEST(RewriteIncludesTest, RelativeIncludesFollowTheConfigurationFile) {
  const std::string text =
      "[printer]\n"
      "  [include printer_extra.cfg]  \n"
      "[include /etc/abs.cfg]\n"
      "[include ../up/x.cfg]\n"
      "#[include commented.cfg]\n"
      "[include]\n"
      "tail";
  EXPECT_EQ(RewriteIncludes(text, "/tmp/.c"),
            "[printer]\n"
            "[include /tmp/printer_extra.cfg]\n"
            "[include /etc/abs.cfg]\n"
            "[include /up/x.cfg]\n"
            "#[include commented.cfg]\n"
            "[include]\n"
            "tail");
}

// What a server finds at its start in a temporary directory that others share: only the
// directories of workers whose server is gone go.
TEST(RemoveAbandonedWorkerDirsTest, OnlyUnheldWorkerDirectoriesGo) {
  char tmpl[] = "/tmp/tcalc-sweep-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string outside = root + "-outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  env::Environment env;
  env.Storage.TempPath = root;
  struct Case {
    std::string name;
    bool held;  // a live worker holds it (another server's or ours)
    bool link;  // a link named like a worker directory
    bool kept;
  };
  const std::vector<Case> cases{
      {"drav-tcalc-crashed", false, false, false},
      {"drav-tcalc-live", true, false, true},
      {"drav-tcalc-link", false, true, true},
      {"other-dir", false, false, true},
  };
  std::vector<int> locks;
  for (const Case& c : cases) {
    const std::string path = root + "/" + c.name;
    if (c.link) {
      std::filesystem::create_directory_symlink(outside, path);
      continue;
    }
    std::filesystem::create_directories(path);
    std::ofstream(path + "/worker.log") << "log";
    std::filesystem::create_symlink(outside + "/keep", path + "/printer.tty");
    if (c.held) {
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      locks.push_back(fd);
    }
  }
  EXPECT_EQ(RemoveAbandonedWorkerDirs(env), 1);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(root + "/" + c.name)), c.kept) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  for (int fd : locks) ::close(fd);
  // Once its holder is gone, the last one goes too.
  EXPECT_EQ(RemoveAbandonedWorkerDirs(env), 1);
  EXPECT_FALSE(std::filesystem::exists(root + "/drav-tcalc-live"));
  std::filesystem::remove_all(root);
  std::filesystem::remove_all(outside);
}

// A worker on a scripted peer; every request is answered by the test.
struct Wire {
  ScriptedPeer peer;
  std::shared_ptr<ZeltorWorker> worker;
  explicit Wire(std::size_t batch = 4) {
    auto w = ZeltorWorker::ConnectForTesting(peer.path(), batch);
    EXPECT_TRUE(w.has_value());
    worker = *w;
    EXPECT_TRUE(peer.Accept());
  }
  // The next request, parsed.
  common::Json Next() {
    auto frame = peer.ReadFrame();
    EXPECT_TRUE(frame.has_value());
    return frame ? common::Json::parse(*frame) : common::Json();
  }
  void Reply(const common::Json& request, const common::Json& result) {
    peer.WriteFrame(common::Json{{"id", request["id"]}, {"result", result}}.dump());
  }
};

TEST(ZeltorWorkerTest, LinesTravelInBatchesWithTheirLineNumbers) {
  Wire w(4);
  w.worker->SetLineNumber(7);
  // Two lines and a trailing newline queue three lines, all of line 7.
  ASSERT_TRUE(w.worker->SendLine("G1 X1\nG1 X2\n"));
  EXPECT_TRUE(w.peer.Quiet(std::chrono::milliseconds(50)));
  w.worker->SetLineNumber(8);
  // The fourth line reaches the limit: the batch leaves before SendLine returns.
  auto sent = std::async(std::launch::async, [&] { return w.worker->SendLine("G1 X3"); });
  const common::Json req = w.Next();
  EXPECT_EQ(req["method"], "time_calculator/execute");
  EXPECT_EQ(req["id"], 1);
  EXPECT_EQ(req["params"]["script"], "G1 X1\nG1 X2\n\nG1 X3");
  EXPECT_EQ(req["params"]["source_line_numbers"], (common::Json{7, 7, 7, 8}));
  EXPECT_EQ(req["params"]["include_heaters"], true);
  w.Reply(req, {{"print_time", 2.5}, {"errors", {"line 8: oops"}}, {"heaters", {{"heater_bed", {{"temperature", 41.7}, {"target", 60}}}}}});
  ASSERT_TRUE(sent.get());
  // The batch's own reply gives the time and the heaters: no further request.
  EXPECT_EQ(w.worker->Time(), 2.5);
  auto heaters = w.worker->Heaters();
  ASSERT_TRUE(heaters);
  EXPECT_EQ(heaters->Heaters.at("heater_bed").Target, 60);
  EXPECT_TRUE(w.peer.Quiet(std::chrono::milliseconds(50)));
  EXPECT_EQ(w.worker->LastSnapshot().Errors, std::vector<std::string>{"line 8: oops"});
}

// The library's fire-and-forget lines reach the child marked, by their place in the
// batch; the mark goes with the batch.
TEST(ZeltorWorkerTest, LinesWhoseAnswerNobodyReadsAreMarkedInTheirBatch) {
  Wire w(4);
  gcode_handling::ActionsLib lib;
  w.worker->Bind(lib);
  ASSERT_TRUE(lib.SendAction("G28")());
  ASSERT_TRUE(lib.SendIgnoringAction("SET_TMC_FIELD STEPPER=stepper_x FIELD=tpwmthrs VELOCITY=0")());
  ASSERT_TRUE(lib.SendAction("G1 X1")());
  auto flushed = std::async(std::launch::async, [&] { return lib.SendIgnoringAction("M106 S0")(); });
  const common::Json req = w.Next();
  EXPECT_EQ(req["params"]["unchecked_lines"], (common::Json{1, 3}));
  w.Reply(req, {{"print_time", 1.0}});
  ASSERT_TRUE(flushed.get());
  ASSERT_TRUE(w.worker->SendLine("G1 X2"));
  auto next = std::async(std::launch::async, [&] { return w.worker->Flush(); });
  const common::Json plain = w.Next();
  EXPECT_FALSE(plain["params"].contains("unchecked_lines"));
  w.Reply(plain, {{"print_time", 2.0}});
  ASSERT_TRUE(next.get());
}

TEST(ZeltorWorkerTest, StaleRepliesAreSkippedAndANullErrorIsSuccess) {
  Wire w;
  auto mark = std::async(std::launch::async, [&] { return w.worker->Mark("start"); });
  const common::Json req = w.Next();
  // Nothing queued: the checkpoint still goes out, with an empty script.
  EXPECT_EQ(req["params"]["script"], "");
  EXPECT_EQ(req["params"]["checkpoint"], "start");
  EXPECT_FALSE(req["params"].contains("source_line_numbers"));
  w.peer.WriteFrame(R"({"id": 99, "result": {"print_time": 50}})");
  w.peer.WriteFrame(common::Json{{"id", req["id"]}, {"result", {{"print_time", 1.0}}}, {"error", nullptr}}.dump());
  ASSERT_TRUE(mark.get());
  EXPECT_EQ(w.worker->LastTime(), 1.0);
}

TEST(ZeltorWorkerTest, AFailedBatchIsFatalAndARefusedPayloadIsNot) {
  Wire w;
  ASSERT_TRUE(w.worker->SendLine("G1 X1"));
  w.worker->SetLineNumber(3);
  auto payload = std::async(std::launch::async, [&] {
    return w.worker->SendPayload(common::Json{{"method", "gcode/script"}, {"params", {{"script", "M400"}}}});
  });
  // The queued line goes first, then the payload.
  w.Reply(w.Next(), {{"print_time", 4.0}});
  const common::Json p = w.Next();
  EXPECT_EQ(p["method"], "gcode/script");
  w.peer.WriteFrame(common::Json{{"id", p["id"]}, {"error", {{"message", "bad"}}}}.dump());
  auto refused = payload.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(w.worker->RequestErrors(),
            std::vector<std::string>{"line 3: gcode/script: {\"message\":\"bad\"}"});
  EXPECT_FALSE(w.worker->Failure());

  // A refused batch is fatal: later sends return it without queueing, Time the last time.
  ASSERT_TRUE(w.worker->SendLine("G1 X2"));
  auto flushed = std::async(std::launch::async, [&] { return w.worker->Flush(); });
  const common::Json b = w.Next();
  w.peer.WriteFrame(common::Json{{"id", b["id"]}, {"error", "time_calculator is not ready"}}.dump());
  ASSERT_FALSE(flushed.get());
  ASSERT_TRUE(w.worker->Failure());
  auto again = w.worker->SendLine("G1 X3");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "time_calculator/execute: \"time_calculator is not ready\"");
  EXPECT_EQ(w.worker->Time(), 4.0);
  EXPECT_TRUE(w.peer.Quiet(std::chrono::milliseconds(50)));
}

TEST(ZeltorWorkerTest, HeatersBeforeAnyBatchAskOnceAndDwellsAreLines) {
  Wire w(100);
  w.worker->Sleep(std::chrono::milliseconds(250));
  // Lines are queued: the heater query carries them.
  auto heaters = std::async(std::launch::async, [&] { return w.worker->Heaters(); });
  const common::Json req = w.Next();
  EXPECT_EQ(req["params"]["script"], "G4 P250.000000");
  w.Reply(req, {{"print_time", 0.25}, {"heaters", {{"heater_bed", {{"temperature", 41.7}, {"target", 60}}}}}});
  ASSERT_TRUE(heaters.get());

  // The bed hook answers from the map: target 60, visual 41, done; its setter is a line.
  gcode_handling::ActionsLib lib;
  w.worker->Bind(lib);
  EXPECT_TRUE(lib.TimeCalculator);
  auto bed = lib.TableHeatManager->GetState();
  ASSERT_TRUE(bed);
  EXPECT_EQ(bed->UserRequestedTarget, 60);
  EXPECT_EQ(bed->VisualTemperature, 41);
  EXPECT_EQ(bed->Status, services::kTableTargetReached);
  ASSERT_TRUE(lib.TableHeatManager->SetTemperature(0));
  auto flushed = std::async(std::launch::async, [&] { return w.worker->Flush(); });
  const common::Json set = w.Next();
  EXPECT_EQ(set["params"]["script"], "SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=0");
  w.Reply(set, {{"print_time", 0.25}, {"heaters", {{"heater_bed", {{"temperature", 30}, {"target", 0}}}}}});
  ASSERT_TRUE(flushed.get());
  EXPECT_EQ(lib.TableHeatManager->GetState()->Status, services::kTableIdle);
}

}  // namespace
}  // namespace varnod::modules::time_calculator
