/*
 * Turns the frequency stream of an eddy current sensor into probed bed heights. Callers queue
 * windows of print time with a gatherer, which stores the sensor's batches until the stream passes
 * a window's end, then hands that window's samples to a callback that averages them into a height.
 * Two kinds of session build on it: one descends until the trigger stops the move and measures
 * just after, the other measures at the height where the toolhead already is, standing or passing.
 * A session is started, run for each point, pulled for its results and ended; results come back in
 * the order their windows were queued.
 */
#include "motionhost/internal/extras/probe_eddy_current/sessions.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/homing/homing.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/probe_eddy_current/toolhead_view.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::probe_eddy_current {

namespace {

using configfile::Above;

// How long a stream may lag behind the end of a window before the probe gives up.
constexpr double kOutageDelay = 1.0;
// A point whose window was lost on the line is measured again standing over it, for
// this long (at least), after travelling there at this speed at the scan height.
constexpr double kRemeasureWindow = 0.1;
constexpr double kRemeasureSpeed = 50.0;
// Without a pending request, batches older than this are of no use to the next one:
// every window starts at most a fraction of a second before its request is queued.
constexpr double kIdleHistory = 5.0;

// Forwards each call to the sensor, so that the gatherer depends on SampleSource alone. The shared
// pointer keeps the sensor alive as long as the source is.
class LdcSampleSource final : public SampleSource {
 public:
  explicit LdcSampleSource(std::shared_ptr<ldc1612::LDC1612> s) : sensor_(std::move(s)) {}
  common::Status AddClient(bulk_sensor::ClientCallback cb) override { return sensor_->AddClient(std::move(cb)); }
  double EstimatedPrintTime(double eventtime) override { return sensor_->EstimatedPrintTime(eventtime); }
  bool IsFileOutput() override { return sensor_->IsFileOutput(); }

 private:
  std::shared_ptr<ldc1612::LDC1612> sensor_;
};

// Order and count are kept, so a result's index means the same before and after wrapping.
std::vector<probe::ProbeResultPtr> AsResultValues(const std::vector<ProbeResult>& results) {
  std::vector<probe::ProbeResultPtr> out;
  out.reserve(results.size());
  for (const auto& r : results) out.push_back(probe::ResultValue(r));
  return out;
}

}  // namespace

// A command error goes through unchanged; other errors are rebuilt from their message. The message
// is an argument to "%s" and not the format itself, so a percent sign in it stays plain text. The
// pull methods dereference their result right after calling this, so it must not return.
void RaiseAsCommandError(const common::Error& err) {
  if (err.Is(errors::kCommandError)) common::Raise(err);
  common::Raise(errors::NewCommandError("%s", err.Message()));
}

// There are two ways to fail: a failed lookup passes on its own error, while an object that is
// found but does not implement StreamOwner makes the cast null and gives the config error.
common::Result<std::shared_ptr<StreamOwner>> LookupStreamOwner(configfile::Printer& printer,
                                                              const std::string& section) {
  auto obj = TRY(printer.LookupObject(section));
  auto owner = std::dynamic_pointer_cast<StreamOwner>(obj);
  if (!owner) return common::Fail(errors::NewConfigError("Internal error: sensor object has wrong type"));
  return owner;
}

std::shared_ptr<SampleSource> LdcSource(std::shared_ptr<ldc1612::LDC1612> sensor) {
  return std::make_shared<LdcSampleSource>(std::move(sensor));
}

// Malformed input is dropped, not reported: a message without a "data" list gives an empty batch,
// and a row counts only if its first three entries are numbers. Further columns are ignored.
// Callers must therefore expect empty batches and check before reading front() or back().
std::vector<EddySample> MessageSamples(const value::Value& msg) {
  std::vector<EddySample> out;
  const value::Value* data = msg.Find("data");
  if (data == nullptr || !data->IsList()) return out;
  out.reserve(data->AsList().size());
  for (const auto& row : data->AsList()) {
    if (!row.IsList()) continue;
    const auto& l = row.AsList();
    if (l.size() < 3 || !l[0].IsNumber() || !l[1].IsNumber() || !l[2].IsNumber()) continue;
    out.push_back({l[0].AsNumber(), l[1].AsNumber(), l[2].AsNumber()});
  }
  return out;
}

// ---- Gatherer -------------------------------------------------------------------------

common::Result<std::shared_ptr<EddyGatherSamples>> EddyGatherSamples::New(configfile::Printer* printer,
                                                                         std::shared_ptr<SampleSource> source) {
  std::shared_ptr<EddyGatherSamples> g(new EddyGatherSamples());
  g->printer_ = printer;
  g->source_ = std::move(source);
  // The sensor's callback holds only a weak pointer, so it does not keep the gatherer alive after
  // its session lets go; from then on it answers false, as a stopped gatherer does.
  std::weak_ptr<EddyGatherSamples> weak = g;
  RETURN_IF_ERROR(g->source_->AddClient([weak](const value::Value& msg) {
    auto self = weak.lock();
    return self ? self->AddSensorMessage(msg) : false;
  }));
  return g;
}

bool EddyGatherSamples::AddSensorMessage(const value::Value& msg) {
  if (need_stop_) {
    messages_.clear();
    return false;
  }
  messages_.push_back(MessageSamples(msg));
  // Old batches are trimmed here only while no request waits, as a waiting window may still need
  // them. A hold can lengthen the history but not shorten it: with the newest sample at 100 s the
  // limit is 95 s, a hold at 90 s moves it to 90 s, and a hold at 97 s leaves it at 95 s. The
  // newest batch is kept in any case.
  if (requests_.empty()) {
    const double newest = messages_.back().empty() ? 0 : messages_.back().back().time;
    const double keep_from = hold_from_ ? std::min(*hold_from_, newest - kIdleHistory) : newest - kIdleHistory;
    while (messages_.size() > 1 && (messages_.front().empty() || messages_.front().back().time < keep_from)) {
      messages_.pop_front();
    }
  }
  CheckSensorMessages();
  return true;
}

// The hold can go because a pending request itself stops the trimming. The check follows at once
// since the stream may already have passed the end of the window, in which case the answer is
// ready without waiting for another batch.
void EddyGatherSamples::AddProbeRequest(AnalysisFn cb, double start, double end) {
  hold_from_.reset();
  requests_.push_back({std::move(cb), start, end});
  CheckSensorMessages();
}

void EddyGatherSamples::CheckSensorMessages() {
  // A callback may lead back here, through a new batch or a new request. The inner call then
  // returns at once, and the outer loop picks up what was added on its next pass, so callbacks do
  // not nest and results keep the order of the requests.
  if (checking_) return;
  checking_ = true;
  while (!messages_.empty() && !requests_.empty()) {
    const auto& newest = messages_.back();
    // The newest sample must have reached the window's end, or the average would miss its tail: a
    // window ending at 12.10 waits while the stream stands at 12.08 and is answered at 12.11. Only
    // the front request is looked at, so a later one waits behind it even if its own data is
    // there.
    if (newest.empty() || newest.back().time < requests_.front().end) break;
    // The request is moved out before its callback runs, so changes to the queue meanwhile cannot
    // touch it. This also means the queue can be empty while an answer is still being worked out,
    // which checking_ tells PullProbed.
    Request req = std::move(requests_.front());
    requests_.pop_front();
    const std::vector<EddySample> samples = PullMeasurements(req.start, req.end);
    auto res = req.cb(samples);
    // A failure takes its place in the list like a result does, and is reported when the results
    // are pulled.
    results_.push_back(res ? Analysis{*res, std::nullopt} : Analysis{ProbeResult(), res.error()});
  }
  checking_ = false;
}

// Collects the samples from start to end, both included, and drops the batches that end before
// start. For 10.0 to 10.1, a batch over 9.8 to 9.9 is dropped, while one over 9.95 to 10.05 gives
// its samples from 10.0 on and stays stored, since the next window may overlap it. Windows should
// thus be queued with rising start times: a later request that starts earlier finds the dropped
// batches gone. Times must rise within and across batches.
std::vector<EddySample> EddyGatherSamples::PullMeasurements(double start, double end) {
  std::vector<EddySample> out;
  std::size_t discard = 0;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    const auto& msg = messages_[i];
    if (msg.empty()) continue;
    if (msg.front().time > end) break;
    if (msg.back().time < start) {
      discard = i + 1;
      continue;
    }
    for (const auto& s : msg) {
      if (s.time > end) break;
      if (s.time >= start) out.push_back(s);
    }
  }
  messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(discard));
  return out;
}

// Waits until each queued window has its answer, then hands over the results and leaves the list
// empty. The batches arrive through AddSensorMessage while this method pauses, so the pauses are
// what lets the wait end.
common::Result<std::vector<ProbeResult>> EddyGatherSamples::PullProbed() {
  reactor::Reactor* reactor = printer_->GetReactor();
  while (!requests_.empty() || checking_) {
    const double now = reactor->Monotonic();
    if (requests_.empty()) {
      reactor->Pause(now + 0.01);
      continue;
    }
    // Taken anew on each pass: during a pause the request may be answered and removed, so the
    // reference must not be used after it.
    const Request& req = requests_.front();
    const double est = source_->EstimatedPrintTime(now);
    // A window ending at 20.0 is given up once the estimated print time is past 21.0. The other
    // requests and the finished results go too, so nothing of this pull leaks into the next one.
    if (est > req.end + kOutageDelay) {
      requests_.clear();
      results_.clear();
      return common::Fail(errors::NewCommandError("probe_eddy_current sensor outage"));
    }
    // With file output no samples are waited for: each request gets an empty result, which keeps
    // the count of results right.
    if (source_->IsFileOutput()) {
      results_.push_back({ProbeResult(), std::nullopt});
      requests_.pop_front();
      continue;
    }
    reactor->Pause(now + 0.01);
  }
  // The list is taken before it is read: an error must outlive the list it came in.
  const std::vector<Analysis> results = std::exchange(results_, {});
  std::vector<ProbeResult> out;
  // The first error in queue order ends the pull, and the good results beside it are dropped.
  for (const auto& r : results) {
    if (r.error) {
      // As raised, so that the error catalogue knows it by its format.
      if (r.error->Is(errors::kCommandError)) return common::Fail(*r.error);
      return common::Fail(errors::NewCommandError("%s", r.error->Message()));
    }
    out.push_back(r.res);
  }
  return out;
}

// Averages the frequencies first and converts the mean to a height once. The empty check also
// guards the division by the sample count.
common::Result<ProbeResult> ProbeResultsFromAvg(const std::vector<EddySample>& samples, const std::vector<double>& pos,
                                                const EddyCalibration& calibration,
                                                const std::array<double, 3>& offsets) {
  if (samples.empty()) {
    return common::Fail(errors::NewCommandError("Unable to obtain probe_eddy_current sensor readings"));
  }
  double sum = 0;
  for (const auto& s : samples) sum += s.freq;
  const double freq = sum / static_cast<double>(samples.size());
  // The height comes from the drift-corrected frequency, as the trigger's threshold and
  // the stream's heights do: the bed height must not carry the probe's drift.
  const double height = calibration.CorrectedHeight(freq);
  // Both limits are excluded: a height exactly at kTooClose or kTooFar is refused as well.
  if (height <= kTooClose || height >= kTooFar) {
    return common::Fail(errors::NewCommandError("probe_eddy_current sensor not in valid range"));
  }
  return manual_probe::CreateProbeResult(pos, offsets[0], offsets[1], height);
}

// ---- Parameters ---------------------------------------------------------------------

std::string MethodOf(const gcode::GCodeCommand* gcmd) {
  // No command counts as "automatic". Lower-casing lets METHOD=Rapid_Scan match "rapid_scan"; the
  // unsigned char parameter matters because tolower is undefined for negative values other than
  // EOF.
  std::string method = gcmd != nullptr ? gcmd->GetDefault("METHOD", "automatic") : std::string("automatic");
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
  return method;
}

// The scan, rapid_scan and tap methods read their parameters from the command with fixed defaults,
// bypassing the helper. Speeds must be above zero and at least one sample is needed, while a
// tolerance of zero is accepted. Any other method, or no command, goes to the helper.
common::Result<probe::ProbeParams> EddyParameterHelper::GetProbeParams(gcode::GCodeCommand* gcmd) const {
  const std::string method = MethodOf(gcmd);
  if (gcmd == nullptr || (method != "scan" && method != "rapid_scan" && method != "tap")) {
    return helper_->GetProbeParams(gcmd);
  }
  probe::ProbeParams p;
  p.ProbeSpeed = TRY(gcmd->GetFloatDefault("PROBE_SPEED", 5.0, {gcode::Above(0.)}));
  p.LiftSpeed = TRY(gcmd->GetFloatDefault("LIFT_SPEED", 5.0, {gcode::Above(0.)}));
  p.Samples = static_cast<int>(TRY(gcmd->GetIntOpts("SAMPLES", 1, true, {gcode::Min(1)})));
  p.SampleRetractDist = 0;
  p.SamplesTolerance = TRY(gcmd->GetFloatDefault("SAMPLES_TOLERANCE", 0.1, {gcode::Min(0.)}));
  p.SamplesToleranceRetries =
      static_cast<int>(TRY(gcmd->GetIntOpts("SAMPLES_TOLERANCE_RETRIES", 0, true, {gcode::Min(0)})));
  p.SamplesResult = gcmd->GetDefault("SAMPLES_RESULT", "average");
  return p;
}

// ---- Descend ------------------------------------------------------------------------

common::Result<std::shared_ptr<EddyDescend>> EddyDescend::New(const configfile::ConfigWrapper& config,
                                                              std::shared_ptr<ldc1612::LDC1612> sensor,
                                                              std::shared_ptr<EddyCalibration> calibration,
                                                              std::array<double, 3> offsets,
                                                              std::shared_ptr<EddyParameterHelper> params,
                                                              std::shared_ptr<trigger_analog::MCUTriggerAnalog> trigger) {
  std::shared_ptr<EddyDescend> d(new EddyDescend());
  d->printer_ = config.GetPrinter();
  d->sensor_ = std::move(sensor);
  d->calibration_ = std::move(calibration);
  d->offsets_ = offsets;
  d->params_ = std::move(params);
  d->trigger_ = std::move(trigger);
  const auto& fc = config.GetFileConfig();
  // The old z_offset is read as the descend height only if descend_z is absent. With both set,
  // descend_z is the one used here.
  if (!fc.HasOption(config.GetName(), "descend_z") && fc.HasOption(config.GetName(), "z_offset")) {
    config.Deprecate("z_offset");
    d->descend_z_ = TRY(config.GetFloat("z_offset", Above(0.0)));
  } else {
    d->descend_z_ = TRY(config.GetFloat("descend_z", Above(0.0)));
  }
  d->z_min_position_ = TRY(probe::LookupMinimumZ(config));
  // The endstop helper takes descend_z_ as an argument, so the height must have been read by now.
  d->virtual_endstop_ = TRY(probe::HomingViaProbeHelper::New(config, d->descend_z_, nullptr));
  return d;
}

// Sets the trigger to trip at descend_z_. The filter is first reset to no design, offset 0 and
// scale 1, so that the threshold can be given in the sensor's raw counts; the height is turned
// into a frequency and that into a count. "gt" fits a count that rises as the probe nears the bed.
common::Status EddyDescend::PrepTriggerAnalog() {
  auto filter = trigger_->GetSosFilter();
  if (filter) {
    filter->SetFilterDesign(nullptr);
    filter->SetOffsetScale(0, 1, false);
  }
  trigger_->SetRawRange(0, ldc1612::kMaxValidCount);
  const double freq = TRY(calibration_->HeightToFreq(descend_z_));
  trigger_->SetTrigger("gt", static_cast<double>(sensor_->ConvertFrequencyToRaw(freq)));
  return common::Ok();
}

// The session is this object itself, so there is one gatherer at a time. The calibration is
// checked first because the trigger's threshold is worked out from it. shared_from_this needs an
// owning shared pointer, which New provides.
common::Result<probe::HardwareProbeSessionPtr> EddyDescend::StartProbeSession(gcode::GCodeCommand&) {
  RETURN_IF_ERROR(calibration_->VerifyCalibrated());
  RETURN_IF_ERROR(PrepTriggerAnalog());
  gather_ = TRY(EddyGatherSamples::New(printer_, LdcSource(sensor_)));
  return probe::HardwareProbeSessionPtr(shared_from_this());
}

common::Status EddyDescend::RunProbe(gcode::GCodeCommand& gcmd) {
  auto toolhead = TRY(LookupEddyToolhead(*printer_));
  std::vector<double> target = toolhead->GetPosition();
  if (target.size() < 3) target.resize(3, 0.0);
  // The move aims for the lowest allowed Z; the trigger is expected to stop it before that.
  target[2] = z_min_position_;
  const probe::ProbeParams params = TRY(params_->GetProbeParams(&gcmd));
  auto hobj = TRY(printer_->LookupObject("homing"));
  auto* homing = dynamic_cast<homing::PrinterHoming*>(hobj.get());
  if (homing == nullptr) return common::Fail(errors::NewConfigError("Internal error: homing object has wrong type"));
  const bool check_movement = !homing::PrinterHoming::CheckProbeFirstHome(gcmd);
  // No request is pending during the descent, so the gatherer would trim its history as usual. The
  // window can only be queued once the move has returned, and the hold keeps the batches it will
  // need until then.
  if (gather_) gather_->HoldFrom(toolhead->GetLastMoveTime());
  auto moved = homing->ProbingMove(trigger_, target, params.ProbeSpeed, check_movement);
  if (!moved) {
    // No request follows a failed move, so the hold that AddProbeRequest would have cleared is
    // released here; otherwise the history would keep growing.
    if (gather_) gather_->ReleaseHold();
    return common::Fail(moved.error());
  }
  const double trigger_time = trigger_->GetLastTriggerTime();
  if (!gather_) return common::Ok();
  const std::vector<double> pos = toolhead->GetPosition();
  auto calibration = calibration_;
  // Only the X and Y offsets enter the result, since its height comes from the measured frequency.
  const std::array<double, 3> offsets{offsets_[0], offsets_[1], 0};
  // The callback may run long after this method has returned, so it captures copies and shares the
  // calibration. A trigger at 50.00 gives the window 50.05 to 50.15, which leaves out the samples
  // taken around the trigger itself.
  gather_->AddProbeRequest(
      [pos, calibration, offsets](const std::vector<EddySample>& samples) {
        return ProbeResultsFromAvg(samples, pos, *calibration, offsets);
      },
      trigger_time + 0.05, trigger_time + 0.15);
  return common::Ok();
}

// The return type has no room for an error, so a failed pull is raised. Without an open session
// the list is empty.
std::vector<homing::ProbeResultPtr> EddyDescend::PullProbedResults() {
  if (!gather_) return {};
  auto results = gather_->PullProbed();
  if (!results) RaiseAsCommandError(results.error());
  return AsResultValues(*results);
}

common::Status EddyDescend::EndProbeSession() {
  if (gather_) gather_->Finish();
  gather_.reset();
  return common::Ok();
}

// ---- Scanning -----------------------------------------------------------------------

std::shared_ptr<EddyScanningProbe> EddyScanningProbe::New(configfile::Printer* printer,
                                                          std::shared_ptr<SampleSource> source,
                                                          std::shared_ptr<EddyCalibration> calibration,
                                                          std::array<double, 3> offsets) {
  std::shared_ptr<EddyScanningProbe> s(new EddyScanningProbe());
  s->printer_ = printer;
  s->source_ = std::move(source);
  s->calibration_ = std::move(calibration);
  s->offsets_ = {offsets[0], offsets[1], 0};
  // The printer keeps this handler, so it holds the probe weakly. It closes the session when a
  // command fails, which means gather_ can become null between two calls of a session.
  std::weak_ptr<EddyScanningProbe> weak = s;
  printer->RegisterEventHandler("gcode:command_error", [weak](std::span<const value::Value>) {
    if (auto self = weak.lock()) {
      if (self->gather_) self->gather_->Finish();
      self->gather_.reset();
    }
    return common::Result<value::Value>(std::in_place);
  });
  return s;
}

common::Result<probe::HardwareProbeSessionPtr> EddyScanningProbe::StartProbeSession(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(calibration_->VerifyCalibrated());
  const double sample_time = TRY(gcmd.GetFloatDefault("SAMPLE_TIME", 0.1, {gcode::Above(0.)}));
  // The default here is "scan", unlike in MethodOf. Any method other than "rapid_scan" is run as a
  // standing scan.
  std::string method = gcmd.GetDefault("METHOD", "scan");
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
  gather_ = TRY(EddyGatherSamples::New(printer_, source_));
  // A session whose pull failed left its count and its lost windows behind: the next
  // session's windows must count from 0, or a lost one lands on no result and its empty
  // placeholder is taken for a measured point.
  queued_ = 0;
  lost_.clear();
  sample_time_ = sample_time;
  is_rapid_ = method == "rapid_scan";
  return probe::HardwareProbeSessionPtr(shared_from_this());
}

// The index is the place this window's result will have in the pulled list, which holds because
// the gatherer answers in queue order. pos_time is when the toolhead's position is looked up, and
// may differ from the window's start.
void EddyScanningProbe::QueueWindow(double start, double length, double pos_time, bool again) {
  if (!gather_) return;
  std::weak_ptr<EddyScanningProbe> weak = shared_from_this();
  const std::size_t index = queued_++;
  gather_->AddProbeRequest(
      [weak, pos_time, index, again](const std::vector<EddySample>& samples) -> common::Result<ProbeResult> {
        auto self = weak.lock();
        if (!self) return common::Fail(errors::NewCommandError("probe_eddy_current sensor outage"));
        // The gatherer answers a window only once the stream has passed its end, so an
        // empty one lies in a gap: batches lost on the line.
        if (samples.empty() && !again) {
          self->lost_.push_back({index, pos_time});
          return ProbeResult();
        }
        return self->AnalyzeScan(samples, pos_time);
      },
      start, start + length);
}

// Replaces the placeholders in results by new measurements, one point at a time. It must run right
// after the pull that gave these results, since the stored indices refer to that list. The count
// restarts at 0 because the pull has emptied the gatherer.
common::Status EddyScanningProbe::MeasureLostPointsAgain(std::vector<ProbeResult>& results) {
  queued_ = 0;
  if (lost_.empty()) return common::Ok();
  const std::vector<LostWindow> lost = std::exchange(lost_, {});
  auto toolhead = TRY(LookupEddyToolhead(*printer_));
  // A short SAMPLE_TIME of 0.02 is raised to 0.1 here, while 0.3 stays 0.3.
  const double window = std::max(sample_time_, kRemeasureWindow);
  for (const LostWindow& l : lost) {
    if (l.index >= results.size()) continue;
    // The toolhead has moved on since, so the place is found from the time of the lost window.
    const std::vector<double> pos = TRY(toolhead->PositionAt(l.pos_time));
    if (pos.size() < 3) return common::Fail(errors::NewCommandError("Invalid toolhead position"));
    logging::Warningf("probe_eddy_current: the readings at (%.3f, %.3f) were lost on the line; measuring there again",
                      pos[0], pos[1]);
    RETURN_IF_ERROR(toolhead->ManualMove({pos[0], pos[1], pos[2]}, kRemeasureSpeed));
    const double t0 = toolhead->GetLastMoveTime();
    // The dwell covers both the delay and the window, so the toolhead stands still while the
    // samples are taken. With a delay of 0.05, a window of 0.1 and t0 at 100.0, the window runs
    // from 100.05 to 100.15.
    RETURN_IF_ERROR(toolhead->Dwell(sample_time_delay_ + window));
    QueueWindow(t0 + sample_time_delay_, window, t0 + sample_time_delay_, true);
    const std::vector<ProbeResult> again = TRY(gather_->PullProbed());
    queued_ = 0;
    // One window was queued, so exactly one result must come back.
    if (again.size() != 1) {
      return common::Fail(errors::NewCommandError("Unable to obtain probe_eddy_current sensor readings"));
    }
    results[l.index] = again.front();
  }
  return common::Ok();
}

// A rapid scan does not stop: the window is queued from a lookahead callback, once the time at
// which the toolhead reaches this point is known, and is centred on it. A print time of 30.0 with
// a sample time of 0.1 gives 29.95 to 30.05. Otherwise the toolhead dwells, and the window starts
// after the delay.
common::Status EddyScanningProbe::RunProbe(gcode::GCodeCommand&) {
  auto toolhead = TRY(LookupEddyToolhead(*printer_));
  if (is_rapid_) {
    std::weak_ptr<EddyScanningProbe> weak = shared_from_this();
    toolhead->RegisterLookaheadCallback([weak](double print_time) {
      auto self = weak.lock();
      if (!self) return;
      self->QueueWindow(print_time - self->sample_time_ / 2, self->sample_time_, print_time);
    });
    return common::Ok();
  }
  const double t0 = toolhead->GetLastMoveTime();
  RETURN_IF_ERROR(toolhead->Dwell(sample_time_delay_ + sample_time_));
  QueueWindow(t0 + sample_time_delay_, sample_time_, t0 + sample_time_delay_);
  return common::Ok();
}

// Runs when the window is answered, not when it is queued, and so looks the position up by time.
// The whole window is credited to that one position, even if the toolhead was moving through it.
common::Result<ProbeResult> EddyScanningProbe::AnalyzeScan(const std::vector<EddySample>& samples, double print_time) {
  auto toolhead = TRY(LookupEddyToolhead(*printer_));
  const std::vector<double> pos = TRY(toolhead->PositionAt(print_time));
  return ProbeResultsFromAvg(samples, pos, *calibration_, offsets_);
}

std::vector<homing::ProbeResultPtr> EddyScanningProbe::PullProbedResults() {
  // Asking for the last move time flushes the lookahead queue, so that callbacks still waiting
  // there queue their windows. Without it the pull could return before the last points were even
  // requested. The time itself is not needed.
  if (is_rapid_) {
    auto toolhead = LookupEddyToolhead(*printer_);
    if (!toolhead) RaiseAsCommandError(toolhead.error());
    (void)(*toolhead)->GetLastMoveTime();
  }
  if (!gather_) return {};
  auto results = gather_->PullProbed();
  if (!results) RaiseAsCommandError(results.error());
  // Must come before the results are wrapped and announced, or the event's handlers would be given
  // the empty placeholders.
  if (auto st = MeasureLostPointsAgain(*results); !st) RaiseAsCommandError(st.error());
  auto arg = std::make_shared<probe::UpdateResults>();
  arg->results = AsResultValues(*results);
  const value::Value args[] = {value::Value::Object(arg)};
  printer_->SendEvent("probe:update_results", args);
  // The list is read from the shared object after the event, so changes its handlers make there
  // reach the caller.
  return arg->results;
}

common::Status EddyScanningProbe::EndProbeSession() {
  if (gather_) gather_->Finish();
  gather_.reset();
  return common::Ok();
}

}  // namespace zelto::extras::probe_eddy_current
