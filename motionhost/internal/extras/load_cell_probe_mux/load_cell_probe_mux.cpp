/*
 * Builds the multiplexer when the config is loaded and handles the command that switches its
 * selected probe. New splits the listed names, resolves each to an object, adapts it to the common
 * member interface and then publishes the result as "probe". The name list keeps the configured
 * order for the first choice and for messages, while the map holds the members that forwarding
 * looks up. The selection only takes names that are keys of that map, so the lookup in Current()
 * finds a member.
 */
#include "motionhost/internal/extras/load_cell_probe_mux/load_cell_probe_mux.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/time_calculator/simulated.h"

namespace zelto::load_cell_probe_mux {

namespace {

// The probe of a load_cell_probe section in calculator mode, as a member.
class SimulatedMember final : public MuxProbe {
 public:
  // Shares ownership of the simulated probe, so it lives at least as long as this adapter; the
  // methods forward without adding state.
  explicit SimulatedMember(std::shared_ptr<time_calculator::SimulatedProbe> p) : probe_(std::move(p)) {}
  std::string DeferredUnavailableReason() override { return probe_->DeferredUnavailableReason(); }
  deferred_probe::ContextPtr GetDeferredContext() override { return probe_->GetDeferredContext(); }
  std::array<double, 3> GetOffsets(gcode::GCodeCommand* gcmd) override { return probe_->GetOffsets(gcmd); }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    return probe_->GetProbeParams(gcmd);
  }
  value::Value GetStatus(double eventtime) override { return probe_->GetStatus(eventtime); }
  common::Result<probe::ProbeSessionPtr> StartHostProbeSession(gcode::GCodeCommand& gcmd) override {
    return probe_->StartHostProbeSession(gcmd);
  }

 private:
  std::shared_ptr<time_calculator::SimulatedProbe> probe_;
};

// A LoadCellPrinterProbe already implements MuxProbe and is used directly, while a SimulatedProbe
// needs the wrapper. An object of another type gives null, which New turns into a config error.
std::shared_ptr<MuxProbe> AsMember(const configfile::ObjectPtr& obj) {
  if (auto p = std::dynamic_pointer_cast<load_cell_probe::LoadCellPrinterProbe>(obj)) return p;
  if (auto s = std::dynamic_pointer_cast<time_calculator::SimulatedProbe>(obj)) return std::make_shared<SimulatedMember>(s);
  return nullptr;
}

}  // namespace

common::Result<std::shared_ptr<LoadCellPrinterProbeMux>> LoadCellPrinterProbeMux::New(
    const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<LoadCellPrinterProbeMux> mux(new LoadCellPrinterProbeMux());
  mux->printer_ = printer;
  // Names are separated by a comma and exactly one blank; nothing else is trimmed.
  const std::string text = TRY(config.Get("probes"));
  // For "lc1, lc2" the separator is found at 3, "lc1" is stored and the search goes on at 5, where
  // "lc2" is the rest. The rest is stored even when it is empty, so the list has at least one
  // entry and front() below is valid.
  for (std::size_t start = 0;;) {
    const std::size_t sep = text.find(", ", start);
    mux->lcp_names_.push_back(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 2;
  }
  for (const auto& name : mux->lcp_names_) {
    auto obj = TRY(printer->LookupObject("load_cell_probe " + name));
    auto member = AsMember(obj);
    if (!member) return common::Fail(errors::NewConfigError("Internal error: load_cell_probe object has wrong type"));
    // A name listed twice overwrites its own entry, so the map may be smaller than the name list.
    mux->probes_[name] = std::move(member);
  }
  mux->current_ = mux->lcp_names_.front();
  RETURN_IF_ERROR(printer->AddObject("probe", mux));
  auto gobj = TRY(printer->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handler holds a plain pointer, because AddObject has already handed the printer a shared
  // one; the multiplexer must outlive the command.
  LoadCellPrinterProbeMux* self = mux.get();
  RETURN_IF_ERROR(gcode->RegisterCommand("CHANGE_PROBE", [self](gcode::GCodeCommand& g) { return self->CmdChangeProbe(g); }));
  return mux;
}

common::Status LoadCellPrinterProbeMux::CmdChangeProbe(gcode::GCodeCommand& gcmd) {
  const std::string name = TRY(gcmd.Get("PROBE"));
  if (probes_.contains(name)) {
    current_ = name;
    return common::Ok();
  }
  std::string list;
  for (const auto& n : lcp_names_) list += (list.empty() ? "" : ",") + n;
  // An unknown name is answered with a message and an Ok status, so it is not a command error and
  // the selection stays as it was.
  gcmd.RespondInfo("No such probe found!\nAvailable probes: " + list, true);
  return common::Ok();
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(LoadCellPrinterProbeMux::New(config)));
}

void Register() { printer::RegisterModule("load_cell_probe_mux", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::load_cell_probe_mux
