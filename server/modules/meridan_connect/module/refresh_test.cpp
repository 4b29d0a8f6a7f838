// One runtime refresh against stand-ins of the modules it reads.
#include <gtest/gtest.h>

#include <optional>

#include "server/modules/fs_streamer/models/models.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/meridan_connect/module/test_bench.h"
#include "server/modules/metadata_analyzer/models/models.h"
#include "server/modules/notification_manager/models/notify.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "server/modules/table_heat_manager/models/models.h"

namespace varnod::modules::meridan_connect {
namespace {

using testing::Bench;

struct Printer {
  modules::testing::FakeModules fakes;
  std::mutex mu;
  gcode_player::Status status;
  std::vector<notification_manager::Notify> notes;
  bool tableUp = true;
  // While set, "services" answers as a module with a running procedure.
  std::optional<bool> serviceRuns;
  std::unique_ptr<Bench> bench;

  Printer() {
    fakes.Add("gcode-player").POST("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      c.JSON(200, common::Json(status));
    });
    auto fs = fakes.Add("fs-streamer");
    fs.POST("/file_path", [](webengine::Context& c) { c.JSON(200, common::Json(fs_streamer::FilePath{"/jobs/cube.gcode/"})); });
    fs.POST("/current_line", [](webengine::Context& c) { c.JSON(200, common::Json(fs_streamer::CurrentLine{25})); });
    fakes.Add("metadata-analyzer").PUT("/metadata", [](webengine::Context& c) {
      metadata_analyzer::GCodeMetadata m;
      m.LinesTotal = 100;
      c.JSON(200, common::Json(m));
    });
    fakes.Add("hw-interaction-module").GET("/heaters", [](webengine::Context& c) {
      c.JSON(200, common::Json{{"heaters",
                                {{"extruder t0", {{"temperature", 215.0}, {"target", 215}}},
                                 {"heater_generic chamber", {{"temperature", 40.0}, {"target", 0}}},
                                 {"heater_bed", {{"temperature", 59.0}, {"target", 60}}}}}});
    });
    fakes.Add("table-heat-manager").GET("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      if (!tableUp) return c.JSON(500, common::Json{{"message", "down"}});
      table_heat_manager::TableHeaterState s;
      s.VisualTemperature = 61;
      c.JSON(200, common::Json(s));
    });
    fakes.Add("notification-manager").GET("/", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      c.JSON(200, common::Json(notes));
    });
    fakes.Add("services").GET("/current_change_id", [this](webengine::Context& c) {
      std::lock_guard lock(mu);
      if (!serviceRuns) return c.Status(404);
      if (!*serviceRuns) return c.JSON(410, common::Json{{"message", "there is no service running currently"}});
      c.JSON(200, common::Json{{"id", 3}});
    });
    Options o = testing::Quiet();
    o.resolve = [this](const std::string& name) { return fakes.Port(name); };
    bench = std::make_unique<Bench>(o);
    env::Environment e;
    auto head = std::make_shared<hwdata::SimpleToolhead>();
    head->Tool.SetName("t0");  // section "extruder t0"
    e.Printer.Toolheads.push_back(head);
    bench->Start(e);
  }
  MeridanConnect& m() { return *bench->module; }
};

TEST(RefreshTest, PlayingJobFillsTheCache) {
  Printer p;
  p.status.is_playing = true;
  p.status.reading_id = "rd-1";
  p.m().refreshRuntimeState();
  p.m().waitEstimateTasks();

  const auto cached = p.m().cachedRuntimeState();
  EXPECT_EQ(cached.runtime.ReadingID, "rd-1");
  EXPECT_EQ(cached.runtime.TaskPath, "/jobs/cube.gcode/");
  EXPECT_EQ(cached.runtime.TaskName, "cube.gcode") << "the path's last element when the player names none";
  EXPECT_EQ(cached.runtime.TotalLines, 100);
  EXPECT_EQ(cached.runtime.CurrentLine, 25u);
  EXPECT_EQ(cached.runtime.Progress, 25.0f);
  EXPECT_EQ(cached.temperatures.T1, 215.0f);
  EXPECT_EQ(cached.temperatures.T2, 0.0f) << "one tool";
  EXPECT_EQ(cached.temperatures.Chamber, 40.0f);
  EXPECT_EQ(cached.temperatures.Bed, 61.0f) << "the bed heat manager's shown temperature";
  EXPECT_TRUE(cached.preheatEnabled);
  EXPECT_FALSE(cached.serviceActive);
  {
    std::shared_lock lock(p.m().stateMu);
    EXPECT_EQ(p.m().currentPlaybackTaskPath, "/jobs/cube.gcode/");
  }

  // The player names the task now: the name follows, the rest is kept.
  {
    std::lock_guard lock(p.mu);
    p.status.displayed_task_name = "Cube";
    p.tableUp = false;
  }
  p.m().refreshRuntimeState();
  p.m().waitEstimateTasks();
  EXPECT_EQ(p.m().cachedRuntimeState().runtime.TaskName, "Cube");
  EXPECT_EQ(p.m().cachedRuntimeState().temperatures.Bed, 59.0f) << "the heater's own reading as fallback";
}

TEST(RefreshTest, IdleWithAPendingOutcomeAndAnUnreachablePlayer) {
  Printer p;
  notification_manager::Notify done;
  done.Title = "Печать завершена";
  p.notes = {done};
  p.m().refreshRuntimeState();
  {
    std::shared_lock lock(p.m().stateMu);
    EXPECT_TRUE(p.m().cachedPrintDone);
  }
  ASSERT_TRUE(storage::SharedStorage().SetMerconnReady(true));
  const auto reply = p.m().handleGetPrinterState(testing::Header(1, 1)).value();
  EXPECT_EQ(testing::U32At(reply, 12), 7u);
  EXPECT_EQ(testing::U32At(reply, 16), 2u) << "ready cleared by the pending outcome; bed preheat on";

  // The player stops answering: its status reads all zero, so the printer reads idle.
  p.fakes.AddDead("gcode-player", 1);
  p.m().gcodePlayerClient.setPort(1);
  {
    std::lock_guard lock(p.mu);
    p.notes.clear();
  }
  p.m().refreshRuntimeState();
  const auto idle = p.m().handleGetPrinterState(testing::Header(1, 1)).value();
  EXPECT_EQ(testing::U32At(idle, 8), 3u);
  EXPECT_EQ(testing::U32At(idle, 12), 4u);
}

TEST(RefreshTest, AProcedureIsActiveWhileTheServicesModuleHasAForm) {
  Printer p;
  const struct {
    std::optional<bool> runs;
    bool active;
  } cases[] = {{true, true}, {false, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(p.mu);
      p.serviceRuns = c.runs;
    }
    p.m().refreshRuntimeState();
    EXPECT_EQ(p.m().cachedRuntimeState().serviceActive, c.active) << (c.runs ? (*c.runs ? "runs" : "410") : "404");
  }
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
