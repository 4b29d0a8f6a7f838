#include "motionhost/internal/extras/statistics/statistics.h"

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::statistics {

namespace {
const value::Value kNoValue;
}  // namespace

common::Result<std::shared_ptr<PrinterStats>> PrinterStats::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<PrinterStats> stats(new PrinterStats(printer));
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
    if (auto p = std::dynamic_pointer_cast<StatsProvider>(o.obj)) providers_.push_back(std::move(p));
  }
  if (printer_->GetStartArgs().Find("debugoutput") == nullptr) {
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
}

}  // namespace zelto::statistics
