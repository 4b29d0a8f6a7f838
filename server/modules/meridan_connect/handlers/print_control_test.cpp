/*
 * Drives the print-control commands through a link whose neighbour modules are fakes, and checks
 * the numeric result codes. ControlBench registers the fakes, hands their ports to the link and
 * keeps the answers they give; a test changes those answers, sends a command and compares the
 * reply and the call counters. Printer flags live in shared storage rather than in the bench, so a
 * test has to set the ones it depends on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/handlers/testing/link_bench.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::modules::meridan_connect {
namespace {

using protocol::Command;
using namespace testing;

// The link with the real print-list module and stand-ins for the playback, analysis,
// hardware and services modules, whose answers each test sets.
struct ControlBench {
  modules::testing::FakeModules fakes;
  std::unique_ptr<LinkBench> b;
  // The fake handlers take this lock when they build a reply from status, metadata, sensors or
  // bedTarget.
  std::mutex mu;
  common::Json status = common::Json{{"is_playing", false}, {"is_busy", false}, {"is_paused", false}};
  common::Json metadata;  // null: the analysis fails
  common::Json sensors = common::Json::object();
  double bedTarget = 0;
  // The HTTP status of the fake player's start reply; 409 makes the link report a failed
  // operation.
  int startCode = 200;
  int serviceCode = 200;
  // Raised inside the fake handlers and read by the tests, hence atomic. They run on for the whole
  // bench, so a test with several steps compares differences.
  std::atomic<int> starts{0}, services{0}, sensorQueries{0};

  ControlBench() {
    auto player = fakes.Add("gcode-player");
    player.POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      c.JSON(200, status);
    });
    player.PUT("/start", [this](webengine::Context& c) {
      ++starts;
      c.JSON(startCode, common::Json{{"message", "busy"}});
    });
    for (const char* route : {"/pause", "/resume", "/cancel"}) {
      player.PUT(route, [](webengine::Context& c) { c.JSON(200, common::Json::object()); });
    }
    fakes.Add("metadata-analyzer").PUT("/metadata", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      if (metadata.is_null()) {
        c.JSON(500, common::Json{{"message", "cannot analyze"}});
      } else {
        c.JSON(200, metadata);
      }
    });
    auto hw = fakes.Add("hw-interaction-module");
    // The names listed here, the keys built by Sensors() and the sections in FilamentControl have
    // to agree, or the link finds no sensor and takes the tool as loaded.
    hw.GET("/objects", [](webengine::Context& c) { c.JSON(200, common::Json{{"objects", {"fs0", "fs1"}}}); });
    hw.PUT("/objects", [this](webengine::Context& c) {
      ++sensorQueries;
      std::lock_guard lock(mu);
      c.JSON(200, common::Json{{"eventtime", 1.0}, {"status", sensors}});
    });
    hw.GET("/heaters", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      c.JSON(200, common::Json{{"heaters", {{"heater_bed", {{"temperature", 25.0}, {"target", bedTarget}}}}}});
    });
    auto svc = fakes.Add("services");
    svc.POST("/start/by-id", [this](webengine::Context& c) {
      // Counted before the reply is made, so a refused request counts as well.
      ++services;
      c.JSON(serviceCode, common::Json{{"message", "another procedure runs"}});
    });
    // Built after the fakes are added, because their ports are copied into the link's table just
    // below.
    b = std::make_unique<LinkBench>();
    for (const char* name : {"gcode-player", "metadata-analyzer", "hw-interaction-module", "services"}) {
      b->ports[name] = fakes.Port(name);
    }
    // Tool 0 reads fs0 and tool 1 reads fs1.
    b->link->env.Printer.FilamentControl = {{hwdata::kLinkTool, 0, "fs0", {}, "", ""},
                                            {hwdata::kLinkTool, 1, "fs1", {}, "", ""}};
  }

  // A task with a job file in the active list; gives its GUID.
  protocol::GUID AddTask(std::uint8_t seed, bool with_file = true) {
    // The task takes its GUID from seed and its list from seed + 100, so the two ids differ: seed
    // 0x20 gives list 132.
    const protocol::GUID g = G(seed);
    const std::string path = b->uploads + "/" + protocol::guidToID(g) + ".gcode";
    // Without the file the task is still registered with its path, which is how a missing job file
    // is staged.
    if (with_file) b->File(path);
    EXPECT_TRUE(b->lists().CreatePrintList(
        {"L" + std::to_string(seed), protocol::guidToID(G(seed + 100)), {{protocol::guidToID(g), "job", path, 0, 1, 0, false}}}));
    return g;
  }
  std::uint32_t Start(const protocol::GUID& g) { return ReplyU32(b->Ok(Command::kStartTask, B(g)), 0); }
  void Meridan(bool complete, int nozzles) {
    std::lock_guard lock(mu);
    metadata = common::Json{{"lines_total", 10}, {"meridan", {{"is_complete", complete}, {"active_nozzles", nozzles}}}};
  }
  // True means the sensor sees material.
  void Sensors(bool fs0, bool fs1) {
    std::lock_guard lock(mu);
    sensors = common::Json{{"fs0", {{"has_filament", fs0}}}, {"fs1", {{"has_filament", fs1}}}};
  }
};

// Sets all five flags at once so that none is left over from an earlier case. A failed ASSERT here
// ends only this helper, not the test that called it.
void Settings(bool ready, bool hotswap, bool inverted, bool watch0, bool watch1) {
  storage::Storage& s = storage::SharedStorage();
  ASSERT_TRUE(s.SetMerconnReady(ready));
  ASSERT_TRUE(s.SetHotswapState(hotswap));
  ASSERT_TRUE(s.SetToolhead0InvertedState(inverted));
  ASSERT_TRUE(s.SetEncoderUsedInFrsState(0, watch0));
  ASSERT_TRUE(s.SetEncoderUsedInFrsState(1, watch1));
}

// Each step clears one obstacle and expects the code of the next, so a check moved out of its
// order shows up as a wrong number.
TEST(PrintControl, StartChecksInOrder) {
  ControlBench c;
  Settings(false, false, false, false, false);
  EXPECT_EQ(c.Start(G(0x77)), 10u);  // readiness comes before the lookup
  Settings(true, false, false, false, false);
  // Same unknown GUID as before, now with the printer ready, so the lookup is reached and gives
  // not found.
  EXPECT_EQ(c.Start(G(0x77)), 8u);
  EXPECT_EQ(ReplyU32(*c.b->Call(Command::kStartTask, Bytes{1, 2, 3, 4}), 0), 8u);  // a 4-byte GUID

  const protocol::GUID missing = c.AddTask(0x10, false);
  c.b->File(c.b->uploads + "/other.gcode");  // the task's own file stays missing
  // Another file in the same folder must not stand in for the task's own path.
  EXPECT_EQ(c.Start(missing), 46u);

  const protocol::GUID plain = c.AddTask(0x20);
  c.metadata = common::Json{{"lines_total", 10}};  // no slicer block: no further checks
  EXPECT_EQ(c.Start(plain), 1u);
  EXPECT_EQ(c.starts.load(), 1);
  // The link keeps the id of the list, not of the task, hence the + 100.
  EXPECT_EQ(c.b->link->activePrintListID, protocol::guidToID(G(0x20 + 100)));
  EXPECT_EQ(c.b->link->currentPlaybackTaskPath, c.b->uploads + "/" + protocol::guidToID(plain) + ".gcode");

  c.metadata = nullptr;  // the analyzer fails: the start still goes ahead
  EXPECT_EQ(c.Start(plain), 1u);
  EXPECT_TRUE(c.b->Logged("cannot analyze the task file"));

  c.Meridan(false, 1);
  // An incomplete file is refused with the same 46 as a missing one, before the player is asked.
  EXPECT_EQ(c.Start(plain), 46u);

  c.Meridan(true, 1);
  // All checks pass this time and the player itself refuses, which gives 27.
  c.startCode = 409;
  EXPECT_EQ(c.Start(plain), 27u);
}

TEST(PrintControl, FilamentChecks) {
  struct Case {
    const char* what;
    bool hotswap, inverted, watch0, watch1;
    int nozzles;
    bool fs0, fs1;
    std::uint32_t want;
  };
  // In the first case nozzles 4 picks tool 1, inversion turns it into tool 0, and fs0 is empty, so
  // 33. In the third, nozzles 3 picks tool 0, hot swap adds tool 1 as the spare, and its empty
  // sensor gives 43; the fourth drops hot swap and passes with the same sensors.
  const Case cases[] = {
      {"second nozzle only, inverted: tool 0 empty", false, true, true, true, 4, false, true, 33},
      {"both nozzles, tool 1 empty", false, false, true, true, 1, true, false, 34},
      {"hot swap, spare tool 1 empty", true, false, true, true, 3, true, false, 43},
      {"no hot swap, spare not looked at", false, false, true, true, 3, true, false, 1},
      {"unwatched empty tool", false, false, true, false, 1, true, false, 1},
      {"all loaded", true, false, true, true, 1, true, true, 1},
  };
  ControlBench c;
  const protocol::GUID task = c.AddTask(0x30);
  for (const Case& k : cases) {
    Settings(true, k.hotswap, k.inverted, k.watch0, k.watch1);
    c.Meridan(true, k.nozzles);
    c.Sensors(k.fs0, k.fs1);
    EXPECT_EQ(c.Start(task), k.want) << k.what;
  }
  // With no tool watched the motion host is not asked at all.
  Settings(true, true, false, false, false);
  // Hot swap is on here, so both tools are candidates; it is the cleared watch flags that keep the
  // query from being sent.
  const int asked = c.sensorQueries.load();
  EXPECT_EQ(c.Start(task), 1u);
  EXPECT_EQ(c.sensorQueries.load(), asked);
}

// Checks both the code and whether the toggle procedure was really requested, since a needless
// request would reverse the preheat while the reply could still look right.
TEST(PrintControl, PreheatCodes) {
  ControlBench c;
  struct Case {
    const char* what;
    std::uint16_t command;
    bool paused;
    double bed_target;
    bool preheat_flag;  // the preheat procedure's own flag, set while preheating is on
    int service_code;
    std::uint32_t want;
    bool starts_procedure;
  };
  // For the bed heated by hand the flag is off but the target is 60, which still counts as on, so
  // "off" starts the procedure. With the flag on and a target of 0 the flag alone makes it count
  // as on.
  const Case cases[] = {
      {"bad command", 2, false, 0, false, 200, 16, false},
      {"off while paused", 0, true, 60, true, 200, 11, false},
      {"on while the bed already heats", 1, false, 60, true, 200, 1, false},
      {"on", 1, false, 0, false, 200, 1, true},
      {"off", 0, false, 60, true, 200, 1, true},
      // The motion host's report from the moment the preheat's restore had the bed
      // off: the preheat is still on, and an "off" must switch it off.
      {"off while the report shows the restore's zero", 0, false, 0, true, 200, 1, true},
      {"on while the report shows the restore's zero", 1, false, 0, true, 200, 1, false},
      {"off with the bed heated by hand", 0, false, 60, false, 200, 1, true},
      {"on refused by the services module", 1, false, 0, false, 409, 27, true},
  };
  for (const Case& k : cases) {
    {
      std::lock_guard lock(c.mu);
      c.status["is_paused"] = k.paused;
      c.bedTarget = k.bed_target;
    }
    c.serviceCode = k.service_code;
    storage::SharedStorage().SetPreheatState(k.preheat_flag);
    const int before = c.services.load();
    const Bytes r = c.b->Ok(Command::kManagePreheat, {}, k.command);
    ASSERT_EQ(r.size(), 12u) << k.what;
    EXPECT_EQ(ReplyU32(r, 0), k.want) << k.what;
    // The refused case expects 1 too: the request reached the services module, which then turned
    // it down.
    EXPECT_EQ(c.services.load() - before, k.starts_procedure ? 1 : 0) << k.what;
  }
  storage::SharedStorage().DisablePreheat();
  c.fakes.Remove("services");
  c.b->ports.erase("services");
  // Port 0 forces a new lookup, which fails because the fake and its table entry are both gone;
  // the command then answers 18.
  c.b->link->servicesClient.setPort(0);
  EXPECT_EQ(ReplyU32(c.b->Ok(Command::kManagePreheat, {}, 1), 0), 18u);
}

// The subcommand 3 has to come back in the reply, and the packet has to match in full, so an added
// result code would fail the test.
TEST(PrintControl, PauseStopResumeAnswerTheBareHeader) {
  ControlBench c;
  c.b->link->currentPlaybackTaskPath = "/some/job.gcode";
  for (Command cmd : {Command::kPause, Command::kResume, Command::kStop}) {
    const Bytes r = c.b->Ok(cmd, {}, 3);
    EXPECT_EQ(r, Packet(cmd, {}, 3)) << static_cast<int>(cmd);
  }
  EXPECT_TRUE(c.b->link->currentPlaybackTaskPath.empty());  // cleared by the stop

  LinkBench unresolved(false);  // no gcode-player: nothing sent, still answered
  EXPECT_EQ(unresolved.Ok(Command::kPause), Packet(Command::kPause));
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
