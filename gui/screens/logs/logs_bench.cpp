// What one rebuild of the log screens costs on the render thread: the event log of a
// session of 1,000 and of 10,000 events (every rebuild after an expand makes every row
// again), and the operations log of a print with 1,000 rows (a refresh or a loaded page
// makes every row again). The rows are built with the Russian texts of the real
// localization tables, served with the events by the module farm. A frame is 16.7 ms.
// Rows are made as the list first draws them, so each iteration also makes the rows of
// one screenful, as the frame after the rebuild draws them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "common/json.h"
#include "gui/glimra/glimra.h"
#include "gui/screens/logs/event_log.h"
#include "gui/screens/logs/lazy_row.h"
#include "gui/screens/logs/operations_log.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/localization/localizations/localizations.h"
#include "server/modules/logger/models/event_code.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens {
namespace {

namespace lg = modules::logger;
using common::Json;
using namespace std::chrono_literals;

constexpr std::int64_t kSec = 1'000'000'000;

// Makes the rows that a list `height` px high shows at its top.
void MakeVisibleRows(glimra::ScrollElement& list, double row_height, double height) {
  const auto n = std::min(list.Elements.size(), static_cast<std::size_t>(height / row_height) + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto lazy = std::dynamic_pointer_cast<LazyRow>(list.Elements[i])) lazy->Get();
  }
}

// Events of a working printer: mostly single messages, a warning now and then repeated
// a few times, an error here and there.
Json Events(int count) {
  Json events = Json::array();
  const std::uint32_t codes[] = {lg::EventCode{lg::LogLevel::kMessage, 32, 0, 0}.Pack(),
                                 lg::EventCode{lg::LogLevel::kWarning, 14, lg::kOriginModule, 0}.Pack(),
                                 lg::EventCode{lg::LogLevel::kError, 20, lg::kOriginNozzle, 1}.Pack(),
                                 lg::EventCode{lg::LogLevel::kMessage, 20, 0, 0}.Pack()};
  for (int i = 0; i < count; ++i) {
    const int kind = i % 10 < 6 ? 0 : i % 10 < 9 ? 1 : (i % 20 == 9 ? 2 : 3);
    events.push_back({{"id", 100 + i},
                      {"timestamp", static_cast<std::int64_t>(i) * kSec},
                      {"source", 80},
                      {"code", codes[kind]},
                      {"additional_data", kind == 0 ? std::to_string(i / 3) : ""}});
  }
  return {{"events", events}, {"total", count}, {"offset", 0}, {"limit", 0}};
}

struct World {
  std::unique_ptr<sim::module_farm::ModuleFarm> farm;
  glimra::Glimra glim;
  std::unique_ptr<ScreenManager> sm;

  bool Start(int events) {
    const Json script = {
        {"modules",
         {{"logger",
           {{"routes",
             {{{"method", "GET"},
               {"path", "/get_sessions"},
               {"body",
                {{"sessions",
                  {{{"id", 1}, {"last_log_id", 0}, {"timestamp", "2024-03-05T14:07:09Z"}, {"uptime", 60 * kSec}}}}}}},
              {{"method", "PUT"}, {"path", "/get_session_events"}, {"body", Events(events)}}}}}},
          {"localization",
           {{"routes",
             {{{"method", "GET"}, {"path", "/locale/code"}, {"body", "RU"}},
              {{"method", "GET"}, {"path", "/locale"}, {"body", Json(*modules::localization::RU())}}}}}}}}};
    auto started = sim::module_farm::ModuleFarm::Start(script);
    if (!started) return false;
    farm = std::move(*started);
    modframe::SetResolverPortForTesting(farm->ResolverPort());
    sm = std::make_unique<ScreenManager>(&glim);
    sm->locale.UpdateLocalization();
    return sm->locale.Loaded();
  }
  ~World() {
    sm.reset();
    widgets::tasks::WaitIdle(10s);
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    if (farm) farm->Stop();
  }
};

void EventLogRebuild(benchmark::State& state) {
  World w;
  if (!w.Start(static_cast<int>(state.range(0)))) {
    state.SkipWithError("no module farm or localization");
    return;
  }
  LoggerScreen screen(*w.sm);
  auto root = screen.Create({800, 424}, theme::CreateGTheme(), screen_indexes::kSettings, screen_indexes::kLogger, {});
  screen.List()->SetSize({684, 268});
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (screen.List()->Elements.empty() && std::chrono::steady_clock::now() < until) {
    screen.Update(0.016, {800, 424}, {nullptr, root});
    std::this_thread::sleep_for(1ms);
  }
  if (screen.List()->Elements.empty()) {
    state.SkipWithError("no events");
    return;
  }
  // Each iteration is one expand or collapse of the first folded group: the next frame
  // makes every row again.
  int group = -1;
  for (const auto& row : screen.Plan()) {
    if (row.groupSize > 1) {
      group = row.group;
      break;
    }
  }
  for (auto _ : state) {
    screen.toggleGroup(group);
    screen.Update(0.016, {800, 424}, {nullptr, root});
    MakeVisibleRows(*screen.List(), kEventRowHeight, 268);
  }
  state.counters["rows"] = static_cast<double>(screen.List()->Elements.size());
  screen.OnScreenExit();
}
BENCHMARK(EventLogRebuild)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void OperationsLogRebuild(benchmark::State& state) {
  World w;
  if (!w.Start(0)) {
    state.SkipWithError("no module farm or localization");
    return;
  }
  OperationsLogScreen screen(*w.sm);
  auto root = screen.Create({800, 424}, theme::CreateGTheme(), screen_indexes::kOperationsLogPrints,
                            screen_indexes::kOperationsLog, OperationsLogRequest{5});
  screen.List()->SetSize({684, 236});
  lg::OperationSamplesResponse page;
  page.print.ID = 5;
  page.print.Session = {1, 0, "2024-03-05T14:07:09Z", 60 * kSec};
  page.print.Name = "part.gcode";
  page.print.State = "finished";
  page.available = true;
  for (int i = 0; i < state.range(0); ++i) {
    const std::int64_t t = (5000 - i) * kSec;
    OperationRow row{t, std::nullopt, std::nullopt};
    if (i % 10 == 3) {
      row.event = lg::LoggerEvent{static_cast<std::uint64_t>(1000 + i), t, 80,
                                  lg::EventCode{lg::LogLevel::kWarning, 14, lg::kOriginModule, 0}.Pack(), ""};
    } else {
      row.sample = lg::OperationSample{t, 215.5, std::nullopt, 60.2, 35.0, 120.0};
    }
    page.rows.push_back(std::move(row));
  }
  // The newest row first, the others as a page of older rows, so that the limit grows
  // to take all of them.
  auto first = page;
  first.rows.resize(1);
  screen.apply({first, false, std::nullopt});
  page.rows.erase(page.rows.begin());
  screen.apply({page, true, std::nullopt});
  for (auto _ : state) {
    screen.rebuild(false, operationRowCursor(screen.Rows().front()));
    MakeVisibleRows(*screen.List(), kOperationRowHeight, 236);
  }
  state.counters["rows"] = static_cast<double>(screen.Rows().size());
}
BENCHMARK(OperationsLogRebuild)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnod::gui::screens
