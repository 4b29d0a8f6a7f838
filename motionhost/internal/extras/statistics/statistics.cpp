#include "motionhost/internal/extras/statistics/statistics.h"

#include "common/format.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/statistics/system_stats.h"
#include "motionhost/internal/gcode/gcodeio.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/util/util.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::statistics {

namespace {
const value::Value kNoValue;

// Reporters of the lower layers, which know nothing of this module: the
// microcontrollers, the G-code input, motion queuing and the API server.
template <typename T>
class StatsAdapter final : public StatsProvider {
 public:
  explicit StatsAdapter(std::shared_ptr<T> obj) : obj_(std::move(obj)) {}
  std::pair<bool, std::string> Stats(double eventtime) override { return obj_->Stats(eventtime); }

 private:
  std::shared_ptr<T> obj_;
};

template <typename T>
std::shared_ptr<StatsProvider> Adapt(const configfile::ObjectPtr& obj) {
  if (auto t = std::dynamic_pointer_cast<T>(obj)) return std::make_shared<StatsAdapter<T>>(std::move(t));
  return nullptr;
}

std::shared_ptr<StatsProvider> AsStatsProvider(const configfile::ObjectPtr& obj) {
  if (auto p = std::dynamic_pointer_cast<StatsProvider>(obj)) return p;
  if (auto p = Adapt<mcu::MCU>(obj)) return p;
  if (auto p = Adapt<gcode::GCodeIO>(obj)) return p;
  if (auto p = Adapt<motion_queuing::PrinterMotionQueuing>(obj)) return p;
  if (auto p = Adapt<webhooks::WebHooks>(obj)) return p;
  return nullptr;
}

}  // namespace

common::Result<std::shared_ptr<PrinterStats>> PrinterStats::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterStats> stats(new PrinterStats(printer));
  RETURN_IF_ERROR(printer->AddObject("system_stats", std::make_shared<PrinterSysStats>()));
  PrinterStats* raw = stats.get();
  stats->timer_ = printer->GetReactor()->RegisterTimer([raw](double eventtime) {
    raw->GenerateStats(eventtime);
    return eventtime + 1.;
  });
  printer->RegisterEventHandler("zelto:ready", [raw](std::span<const value::Value>) -> common::Result<value::Value> {
    raw->HandleReady();
    return kNoValue;
  });
  return stats;
}

void PrinterStats::HandleReady() {
  providers_.clear();
  for (const configfile::Object& o : printer_->LookupObjects("")) {
    if (auto p = AsStatsProvider(o.obj)) providers_.push_back(std::move(p));
  }
  // Without hardware there is nothing to report. A print-time calculator would also
  // log a line for every second of its virtual clock: thousands of lines per job.
  const value::Value* calc = printer_->GetStartArgs().Find("time_calculator");
  const bool calculator = calc != nullptr && util::Truthy(*calc);
  if (printer_->GetStartArgs().Find("debugoutput") == nullptr && !calculator) {
    printer_->GetReactor()->UpdateTimer(timer_, reactor::kNow);
  }
}

std::string PrinterStats::GenerateStats(double eventtime) {
  std::string texts;
  bool active = false;
  {
    // The texts describe one instant: no other reactor work runs between them.
    reactor::PreventPause guard = printer_->GetReactor()->AssertNoPause();
    for (const auto& p : providers_) {
      auto [busy, text] = p->Stats(eventtime);
      active = active || busy;
      if (text.empty()) continue;
      if (!texts.empty()) texts += " ";
      texts += text;
    }
  }
  if (!active) return {};
  std::string line = common::Sprintf("Stats %.1f: %s", eventtime, texts);
  logging::Infof("%s", line);
  return line;
}

void Register() {
  printer::RegisterModule("statistics",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(PrinterStats::New(config));
                                          },
                                          nullptr});
  RegisterGarbageCollection();
}

}  // namespace zelto::statistics
