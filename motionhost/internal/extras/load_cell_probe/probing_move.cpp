/*
 * Tares the load cell and then drives Z down until the force trigger stops the move. ProbingMove
 * and ProbingTest both pass through TareAndStartCollector, which waits for standstill, measures
 * the tare on the board or else on the host, and loads filter, offset and trigger level before
 * anything is armed. Sample collectors overlap from tare to probe, so the stream has a listener
 * throughout. ProbingMove hands its collector to the caller still running; ProbingTest stops its
 * own. The outcome of board tares is remembered between probes, and repeated failures switch to
 * host tares.
 */
#include "motionhost/internal/extras/load_cell_probe/probing_move.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::load_cell_probe {

namespace {

constexpr double kSettleTime = 0.1;
constexpr double kFirstSampleWait = 0.3;
constexpr double kSampleWaitStep = 0.01;
constexpr int kMcuTareAttempts = 2;
constexpr double kMcuTareRetryDelay = 0.05;
constexpr int kMaxMcuTareFailures = 2;
constexpr const char* kTriggerType = "abs_ge";

// Runs `fn` with `collector` stopped on every way out.
template <typename F>
auto WithCollector(const CollectorPtr& collector, F&& fn) {
  // A destructor does the stopping, so early returns through TRY and exceptions are covered too.
  // fn's result is complete before stop is destroyed: a collector started inside fn is running
  // before this one ends.
  struct Stop {
    const CollectorPtr& c;
    ~Stop() { c->StopCollecting(); }
  } stop{collector};
  return fn();
}

}  // namespace

double AverageCounts(const value::List& rows) {
  // No rows would mean dividing by zero; 0 is returned instead. Otherwise the third column is
  // averaged: 100 and 110 give 105.
  if (rows.empty()) return 0;
  double sum = 0;
  for (const auto& row : rows) {
    if (row.IsList() && row.AsList().size() >= 3) sum += load_cell::ToDouble(row.AsList()[2]);
  }
  return sum / static_cast<double>(rows.size());
}

common::Status CheckSensorErrors(const load_cell::Collected& collected) {
  if (!collected.errors) return common::Ok();
  return common::Fail(errors::NewCommandError("Load cell sensor reported errors while probing: %d errors, %d overflows",
                                              collected.errors->errors, collected.errors->overflows));
}

common::Result<std::unique_ptr<LoadCellProbingMove>> LoadCellProbingMove::New(
    const configfile::ConfigWrapper& config, load_cell::LoadCell& load_cell,
    std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger, std::shared_ptr<probe::ProbeParameterHelper> params,
    ContinuousTareFilterHelper& filter, LoadCellProbeConfigHelper& config_helper) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  // The load cell, filter and configuration helpers are kept as plain pointers, so whoever passes
  // them in must keep them alive as long as this object.
  std::unique_ptr<LoadCellProbingMove> m(new LoadCellProbingMove());
  m->printer_ = printer;
  m->load_cell_ = &load_cell;
  m->trigger_ = std::move(trigger);
  m->param_helper_ = std::move(params);
  m->filter_helper_ = &filter;
  m->config_helper_ = &config_helper;
  m->z_min_position_ = TRY(probe::LookupMinimumZ(config));
  m->mcu_tare_ = TRY(config.GetBoolean("mcu_tare", configfile::Default(true)));
  m->mcu_ = m->trigger_->GetMcu();
  // A trigger stops every stepper that moves Z.
  std::weak_ptr<trigger_analog::MCUTriggerAnalog> weak = m->trigger_;
  probe::LookupZSteppers(config, [weak](const mcu::StepperPtr& s) {
    if (auto t = weak.lock()) t->GetDispatch().AddStepper(s);
  });
  return m;
}

common::Result<std::shared_ptr<toolhead::ToolHead>> LoadCellProbingMove::Toolhead() const {
  auto obj = TRY(printer_->LookupObject("toolhead"));
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj);
  if (!th) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  return th;
}

common::Result<std::shared_ptr<homing::PrinterHoming>> LoadCellProbingMove::Homing() const {
  auto obj = TRY(printer_->LookupObject("homing"));
  auto h = std::dynamic_pointer_cast<homing::PrinterHoming>(obj);
  if (!h) return common::Fail(errors::NewConfigError("Internal error: homing object has wrong type"));
  return h;
}

CollectorPtr LoadCellProbingMove::StartCollector(toolhead::ToolHead& toolhead) {
  auto c = load_cell_->GetCollector();
  c->StartCollecting(toolhead.GetLastMoveTime());
  return c;
}

bool LoadCellProbingMove::WaitForSamples(const CollectorPtr& collector, double timeout) {
  if (mcu_->IsFileOutput()) return true;
  if (!collector) return false;
  reactor::Reactor* r = printer_->GetReactor();
  const double deadline = r->Monotonic() + timeout;
  for (;;) {
    if (!collector->Pull().rows.empty()) return true;
    const double now = r->Monotonic();
    if (now >= deadline) return false;
    r->Pause(now + kSampleWaitStep);
  }
}

common::Result<std::optional<std::int64_t>> LoadCellProbingMove::RunBoardTare(std::int64_t samples,
                                                                            const CollectorPtr& collector,
                                                                            int attempts) {
  const double rate = SensorSamplesPerSecond(*load_cell_->GetSensor());
  // Half as long again as the samples take, plus 0.5 s, and never under 1 s. 17 samples at 250 a
  // second need 0.068 s, which makes 0.602 and so 1 s; 250 samples take 1 s and get 2 s.
  const double timeout = std::max(1.0, 0.5 + 1.5 * static_cast<double>(samples) / rate);
  if (!collector || !WaitForSamples(collector, kFirstSampleWait)) {
    logging::Infof("load_cell_probe: no host samples yet, asking the MCU to tare anyway");
  }
  return trigger_->RunMCUTare(static_cast<int>(samples), timeout, attempts, kMcuTareRetryDelay);
}

// Never returns an error: nullopt tells MeasureTare to tare on the host instead. The two row
// counts, before and after, serve only to tell in the log a silent sensor from a board that did
// not answer.
std::optional<std::int64_t> LoadCellProbingMove::McuTareCounts(std::int64_t samples, const CollectorPtr& collector) {
  const std::size_t before = collector->Pull().rows.size();
  auto counts = RunBoardTare(samples, collector, kMcuTareAttempts);
  if (counts && counts->has_value()) {
    mcu_tare_failures_ = 0;
    return **counts;
  }
  const auto arrived =
      static_cast<std::int64_t>(collector->Pull().rows.size()) - static_cast<std::int64_t>(before);
  std::string reason = arrived <= 0 ? std::string("the load cell delivered no samples, the MCU tare can never complete")
                                    : common::Sprintf("%d samples arrived on the host but the MCU never reported the "
                                                      "tare result",
                                                      arrived);
  if (!counts) reason = common::Sprintf("%s (%s)", reason, counts.error().Message());
  if (const std::string err = trigger_->LastTareError(); !err.empty()) reason = common::Sprintf("%s (%s)", reason, err);
  if (auto state = trigger_->QueryTareState()) {
    reason = common::Sprintf("%s [mcu tare state: active=%d idx=%d/%d]", reason, msgproto::ParamInt(*state, "active"),
                             msgproto::ParamInt(*state, "idx"), msgproto::ParamInt(*state, "target"));
  }
  logging::Warningf("load_cell_probe: MCU tare did not complete after %d attempts (%s); using a host side tare",
                    kMcuTareAttempts, reason);
  // The third failed tare in a row, 3 > 2, clears mcu_tare_. MeasureTare then goes straight to the
  // host for the rest of this object's life.
  if (++mcu_tare_failures_ > kMaxMcuTareFailures) {
    logging::Warningf("load_cell_probe: disabling mcu_tare for this session (restart zelto to retry)");
    mcu_tare_ = false;
  }
  return std::nullopt;
}

common::Result<double> LoadCellProbingMove::MeasureTare(gcode::GCodeCommand&, std::int64_t samples,
                                                        toolhead::ToolHead& toolhead) {
  auto collector = StartCollector(toolhead);
  return WithCollector(collector, [&]() -> common::Result<double> {
    if (mcu_tare_ && trigger_->MCUTareSupported()) {
      if (auto counts = McuTareCounts(samples, collector)) return static_cast<double>(*counts);
    }
    const auto collected = TRY(collector->CollectMin(samples));
    // Checked before averaging, so that a stream with errors ends the probe instead of yielding a
    // tare.
    RETURN_IF_ERROR(CheckSensorErrors(collected));
    return AverageCounts(collected.rows);
  });
}

common::Status LoadCellProbingMove::PauseAndTare(gcode::GCodeCommand& gcmd) {
  const std::int64_t samples = TRY(config_helper_->GetTareSamples(&gcmd));
  auto toolhead = TRY(Toolhead());
  toolhead->WaitMoves();
  reactor::Reactor* r = printer_->GetReactor();
  if (!mcu_->IsFileOutput()) r->Pause(r->Monotonic() + kSettleTime);
  const double tare = TRY(MeasureTare(gcmd, samples, *toolhead));
  return ApplyTareSettings(gcmd, tare);
}

common::Status LoadCellProbingMove::ApplyTareSettings(gcode::GCodeCommand& gcmd, double tare) {
  // The filter comes first: if its parameters are refused, the load cell keeps its previous tare.
  RETURN_IF_ERROR(filter_helper_->UpdateFromCommand(gcmd));
  load_cell_->Tare(tare);
  const auto [lo, hi] = load_cell_->GetSensor()->GetRange();
  trigger_->SetRawRange(lo, hi);
  // ProbingTest does not check the calibration itself; an uncalibrated cell is refused here.
  const double grams_per_count = TRY(config_helper_->GetGramsPerCount());
  // The offset is the tare, cut to whole counts and negated: 1234.7 becomes -1234, which brings
  // the resting load to about zero. The scale and the trigger level below both carry kForceScale,
  // so they must change together.
  trigger_->GetSosFilter()->SetOffsetScale(static_cast<std::int64_t>(-std::trunc(tare)), kForceScale * grams_per_count,
                                           false);
  const double force = TRY(config_helper_->TriggerForceParam().GetFloat(&gcmd));
  trigger_->SetTrigger(kTriggerType, std::trunc(force * kForceScale));
  // Set last, so the status shows a tare only once every setting was taken.
  tare_counts_ = tare;
  return common::Ok();
}

common::Result<CollectorPtr> LoadCellProbingMove::TareAndStartCollector(gcode::GCodeCommand& gcmd) {
  auto toolhead = TRY(Toolhead());
  // The stream stays subscribed from the tare to the probe, without a break.
  auto keepalive = StartCollector(*toolhead);
  return WithCollector(keepalive, [&]() -> common::Result<CollectorPtr> {
    RETURN_IF_ERROR(PauseAndTare(gcmd));
    // A new collector for the caller, started while keepalive still runs; WithCollector stops
    // keepalive only afterwards.
    return StartCollector(*toolhead);
  });
}

common::Result<std::pair<std::array<double, 3>, CollectorPtr>> LoadCellProbingMove::ProbingMove(
    gcode::GCodeCommand& gcmd) {
  if (!load_cell_->IsCalibrated()) return common::Fail(errors::NewCommandError("Load Cell not calibrated"));
  auto collector = TRY(TareAndStartCollector(gcmd));
  // The lambda gathers every failure of the move in one result, so a single place can stop the
  // collector. On success it is not stopped: the caller receives it running and has to stop it.
  auto moved = [&]() -> common::Result<std::array<double, 3>> {
    auto toolhead = TRY(Toolhead());
    std::vector<double> pos = toolhead->GetPosition();
    if (pos.size() < 3) pos.resize(3, 0.0);
    // X and Y keep their current values; the lowest allowed Z is the end of travel if no trigger
    // comes.
    pos[2] = z_min_position_;
    const probe::ProbeParams params = TRY(param_helper_->GetProbeParams(&gcmd));
    auto homing = TRY(Homing());
    std::vector<double> epos = TRY(homing->ProbingMove(trigger_, pos, params.ProbeSpeed, true,
                                                       params.SampleRetractDist, params.LiftSpeed));
    LastRetract = homing->LastRetractDistance;
    epos.resize(std::max<std::size_t>(epos.size(), 3), 0.0);
    return std::array<double, 3>{epos[0], epos[1], epos[2]};
  }();
  if (!moved) {
    collector->StopCollecting();
    return common::Fail(moved.error());
  }
  return std::make_pair(*moved, collector);
}

// No move is made: the trigger is armed at the last move time and given timeout seconds from
// there.
common::Result<double> LoadCellProbingMove::ProbingTest(gcode::GCodeCommand& gcmd, double timeout) {
  auto collector = TRY(TareAndStartCollector(gcmd));
  return WithCollector(collector, [&]() -> common::Result<double> {
    auto toolhead = TRY(Toolhead());
    const double t = toolhead->GetLastMoveTime();
    // An error raised while arming or waiting becomes a failed result, in line with the other ways
    // out of this function.
    try {
      (void)trigger_->HomeStart(t, 0, 0, 0, true);
      return trigger_->HomeWait(t + timeout);
    } catch (const common::RaisedError& e) {
      return common::Fail(e.error());
    }
  });
}

value::Value LoadCellProbingMove::GetStatus(double) const {
  return value::Map{{"tare_counts", tare_counts_}, {"last_trigger_time", trigger_->GetLastTriggerTime()}};
}

}  // namespace zelto::load_cell_probe
