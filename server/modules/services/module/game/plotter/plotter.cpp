#include "server/modules/services/module/game/plotter/plotter.h"

#include <chrono>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/commands/commands.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/services/module/game/task_bounds.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/services_module.h"

namespace varnod::modules::services::battleship {
namespace {

constexpr char kWaitMoves[] = "DRAV_WAIT_MOVES";
constexpr double kParkZ = 5;
constexpr double kParkZFeedrate = 600;
constexpr double kRetract = 0.8;
constexpr double kRetractFeedrate = 1800;
constexpr double kCleanerPush = 10;           // mm
constexpr double kCleanerPushFeedrate = 120;  // mm/min
// How often the wait for shots looks at the stop.
constexpr std::chrono::milliseconds kStopPoll{50};

}  // namespace

std::unique_ptr<Plotter> StartBattleshipPlotter(services_base::Library* lib, std::shared_ptr<MarkChannel> marks) {
  return std::make_unique<BattleshipPlotter>(lib, std::move(marks));
}

BattleshipPlotter::BattleshipPlotter(services_base::Library* lib, std::shared_ptr<MarkChannel> marks)
    : ctx_(lib),
      layout_(BedLayout::ForBed(lib->Lib()->Printer.PrintVolume.MaxX, lib->Lib()->Printer.PrintVolume.MaxY)),
      marks_(std::move(marks)),
      abort_(NewServiceUiTracker()),
      status_(kStatusPreparing) {
  abort_->SetStagesAmount(1);
  // Started on the run's thread: the task's module calls get the run's limits.
  task_ = StartBoundedTask("bs-plotter", [this] { run(); });
}

BattleshipPlotter::~BattleshipPlotter() {
  try {
    Stop();
  } catch (...) {
    SERVER_LOGF("[BATTLESHIP] cannot stop the plotter: %v", common::ErrorFromException(std::current_exception()));
  }
}

std::string BattleshipPlotter::Status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void BattleshipPlotter::setStatus(std::string status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

bool BattleshipPlotter::Idle() const {
  if (done_.Fired()) return true;
  std::lock_guard lock(idle_mu_);
  return idle_ && marks_->Size() == 0;
}

std::optional<Mark> BattleshipPlotter::takeMark() {
  {
    std::lock_guard lock(idle_mu_);
    if (auto mark = marks_->TryRecv()) {
      idle_ = false;
      return mark;
    }
  }
  (void)stop_.WaitFor(kStopPoll);
  return std::nullopt;
}

void BattleshipPlotter::Stop() {
  std::call_once(stopped_, [this] {
    stop_.Fire();
    // Whatever the task waits for on its private page ends: "cancel" where the page has
    // it enabled, else its first enabled button (a page that only reports, ended by its
    // "finish"), and again for every page it sets until the task has ended. No screen
    // shows the page, so nobody else answers it.
    std::int64_t answered = 0;
    do {
      const FullForm page = abort_->GetFullForm();
      if (page.id == answered) continue;
      answered = page.id;
      const Button* end = nullptr;
      for (const Button& b : page.buttons) {
        if (b.disabled) continue;
        if (b.id == "cancel") {
          end = &b;
          break;
        }
        if (end == nullptr) end = &b;
      }
      abort_->SendInteraction(end != nullptr ? end->id : "cancel", page.id);
    } while (!done_.WaitFor(kStopPoll));
    task_.join();
  });
}

void BattleshipPlotter::run() {
  try {
    if (prepare()) {
      setStatus(kStatusPrintingGrid);
      draw(layout_.Grid());
      for (;;) {
        if (marks_->Size() == 0) {
          park();
          setStatus(kStatusReady);
          std::lock_guard lock(idle_mu_);
          idle_ = true;
        }
        std::optional<Mark> mark;
        while (!stop_.Fired() && !mark) mark = takeMark();
        if (stop_.Fired()) break;
        setStatus(kStatusDrawing + mark->cell.String());
        draw(layout_.Mark(mark->cell, mark->Hit));
      }
    }
  } catch (...) {
    const common::Error failure = common::ErrorFromException(std::current_exception());
    SERVER_LOGF("[BATTLESHIP] plotter failed: %v", failure);
    setStatus(kStatusFailed + failure.Message());
    // The game goes on, so the runner records no failure for it; the printer failed all
    // the same (a refused line, a lost motion host), and the event log is where the
    // service staff looks for it: one failure event, as a failed procedure gets.
    (void)logger::CreateNamedLoggerApiClient(kEventSource).AddEvent(kEventServiceFailed, common::Sprintf("%v\n", failure));
  }
  // The game goes on without drawing: nozzle 1 and the bed are not kept hot for it while
  // the players place and fire, but go back to what they were before (the preheat's
  // temperatures when it is on, else off). After a Stop the procedure's closing steps do.
  if (heated_ && !stop_.Fired()) {
    try {
      commands::RestorePreheat(ctx_);
    } catch (...) {
      SERVER_LOGF("[BATTLESHIP] cannot switch the heaters off after the plotter ended: %v",
                  common::ErrorFromException(std::current_exception()));
    }
  }
  done_.Fire();
}

bool BattleshipPlotter::prepare() {
  gcode_handling::ActionsLib* plain = ctx_->Lib();
  const auto profile = ctx_->ToolMaterial(0);
  if (!profile || !*profile) {
    setStatus(kStatusNoMaterial);
    return false;
  }
  if ((*profile)->FlowMultiplier > 0) flow_ = (*profile)->FlowMultiplier / 100;
  // A printing temperature nozzle 1 cannot work at ends the plotter before anything
  // heats, its status naming the nozzle, the profile and the temperature: the game goes
  // on without drawing.
  if (const auto bad = ctx_->UnworkableTemperature(0, **profile, {commands::NozzleTemperature::kPrint})) {
    SERVER_LOGF("[BATTLESHIP] nozzle 1 not heated: %s", bad->Why("игру"));
    setStatus(bad->Why("игру"));
    return false;
  }

  setStatus(kStatusHeating);
  const auto bed = ctx_->GetMrdqTableTemp();
  if (!bed) {
    setStatus(kStatusNoBedTemp + bed.error().Message());
    return false;
  }
  const commands::ProfileMap profiles = {{0, *profile}};
  heated_ = true;
  commands::ClearTargetFromUnusedTools(profiles, ctx_);
  if (commands::HeatUpFromProfiles(profiles, *bed, *abort_, ctx_, false, false)) return false;

  setStatus(kStatusHoming);
  const auto homed = commands::ExecOrCancel(
      ctx_, *abort_, gcode_handling::commands::G28(gcode_handling::CommandToGcode("G28 T0"), plain));
  if (homed.cancelled || homed.error) {
    setStatus(kStatusHomingStopped + (homed.error ? homed.error->Message() : std::string("отменено")));
    return false;
  }

  (void)plain->ToolChange(0, nullptr)();
  (void)plain->PushThroughCleaner(kCleanerPush, kCleanerPushFeedrate)();
  send({"G90", "M83", common::Sprintf("G1 E-%.2f F%.0f", kRetract, kRetractFeedrate)});
  park();
  return !stop_.Fired();
}

void BattleshipPlotter::draw(const Strokes& strokes) {
  send(GCode(strokes, flow_, ctx_->Lib()->Printer.ServicesFeedrate));
  // Even after a stop: the procedure's own moves begin once the drawing has ended.
  sendLine(kWaitMoves);
}

void BattleshipPlotter::park() {
  const Point at = layout_.Park();
  send({common::Sprintf("G1 Z%.2f F%.0f", kParkZ, kParkZFeedrate),
        common::Sprintf("G0 X%.2f Y%.2f F%.0f", at.X, at.Y, ctx_->Lib()->Printer.ServicesFeedrate), kWaitMoves});
}

void BattleshipPlotter::send(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (stop_.Fired()) return;
    sendLine(line);
  }
}

void BattleshipPlotter::sendLine(const std::string& line) {
  // The services queue raises a refused line itself; another queue's error is raised
  // here, so either way the task ends with it.
  if (auto sent = ctx_->Lib()->GCodeQueue->SendLine(line); !sent) {
    common::PanicWith(common::Sprintf("send %q: %v", line, sent.error()));
  }
}

}  // namespace varnod::modules::services::battleship
