/*
 * Turns the angle samples of a filament wheel into backward and forward travel and sets them
 * beside the travel of an extruder. The constructor functions wire the sensor to its sample
 * source, commands and endpoints; the ready handler then finds a position function for the
 * extruder and starts a timer. On each tick UpdateAllData drains its collector, GetFilamentDeltas
 * converts the batch, and the totals grow under state_mu_, where status, commands and endpoints
 * read or reset them. Test and calibration switch that update off and sample the same source
 * through a temporary collector. The sample collection for the API is a separate path with its own
 * client, buffer and mutex, collection_mu_.
 */
#include "motionhost/internal/extras/dravik_magnetic_filament_sensor/sensor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/bulk_sensor/bulk_sensor.h"
#include "motionhost/internal/extras/extruder_stepper/extruder_stepper.h"
#include "motionhost/internal/extras/filament_switch_sensor/extruder_position.h"
#include "motionhost/internal/extras/motion_report/motion_report.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dravik_magnetic_filament_sensor {

namespace {

using bulk_sensor::FormatFloat;
using bulk_sensor::FormatFloatList;

// The number an entry holds at `i`, or 0.
double EntryNumber(const value::Value& entry, std::size_t i) {
  // A malformed or short entry reads as 0 instead of failing, so callers can index entries without
  // checking them first.
  if (!entry.IsList() || entry.AsList().size() <= i) return 0.;
  const value::Value& v = entry.AsList()[i];
  return v.IsNumber() ? v.AsNumber() : 0.;
}

// Both totals only grow: a step of -2 adds 2 to element 0, a step of 3 adds 3 to element 1, and a
// step of 0 changes neither.
void AddTravel(Travel& travel, double step) {
  if (step < 0) travel[0] += -step;
  if (step > 0) travel[1] += step;
}

// Adapts the concrete motion report to the interface the sensor uses, so that a motion_report
// object which implements TrapqPositionProvider itself can be used directly in its place.
class MotionReportView final : public TrapqPositionProvider {
 public:
  explicit MotionReportView(std::shared_ptr<motion_report::PrinterMotionReport> mr) : mr_(std::move(mr)) {}
  common::Result<std::optional<std::array<double, 3>>> GetTrapqPosition(const std::string& name,
                                                                        double print_time) const override {
    return mr_->GetTrapqPosition(name, print_time);
  }

 private:
  std::shared_ptr<motion_report::PrinterMotionReport> mr_;
};

// The past-position function of an object with a motor of its own.
std::optional<std::function<double(double)>> PositionFunction(const configfile::ObjectPtr& obj) {
  // An object without past positions and one that has them but no stepper both give nullopt;
  // ResolveExtruderPositionSource treats the two alike and goes on searching.
  auto p = filament_switch_sensor::PastPositionOf(obj);
  if (!p || !p->has_stepper) return std::nullopt;
  return p->position;
}

// Puts a sensor's state back the way the command found it unless the command finished;
// a running temporary collector is stopped either way.
class CommandScope {
 public:
  // The collector is passed as a pointer to the command's own shared_ptr because that is still
  // empty when the scope is made and gets filled later. The shared_ptr must be declared before the
  // scope, so that it is still alive when the destructor reads it.
  CommandScope(std::function<void()> restore, std::shared_ptr<DravikMagneticFilamentSensorDataCollector>* collector)
      : restore_(std::move(restore)), collector_(collector) {}
  ~CommandScope() {
    // The null check covers a scope that ends before the command has made its collector.
    if (*collector_ && (*collector_)->IsStarted()) (void)(*collector_)->StopCollecting();
    if (!done_) restore_();
  }
  void Done() { done_ = true; }

 private:
  std::function<void()> restore_;
  std::shared_ptr<DravikMagneticFilamentSensorDataCollector>* collector_;
  bool done_ = false;
};

}  // namespace

// One such entry is enough to reject a whole batch. Taken as an angle, -1 would create false
// travel: a step from 90 to -1 is -91 degrees, about 6.35 mm forward at multiplier 1. Entries that
// are no list or have no second element are passed over, not reported.
bool HasEncoderError(const std::vector<value::Value>& samples) {
  for (const value::Value& s : samples) {
    if (!s.IsList() || s.AsList().size() < 2) continue;
    const value::Value& angle = s.AsList()[1];
    if (angle.IsNumber() && angle.AsNumber() == -1.) return true;
  }
  return false;
}

// N samples give N - 1 steps, so an empty batch or a single sample returns all zeros. Wheel and
// extruder are compared over the same pairs of samples, which keeps the two travels comparable
// even when a batch covers an uneven stretch of time.
FilamentDeltas GetFilamentDeltas(const std::vector<value::Value>& samples, double multiplier,
                                 const std::function<double(double)>& extruder_position) {
  FilamentDeltas out;
  std::vector<double> positions;
  positions.reserve(samples.size());
  for (const value::Value& s : samples) {
    // Positions are looked up once per sample, since each inner sample serves two steps. Without a
    // position function they are all 0 and the extruder shows no travel.
    positions.push_back(extruder_position ? extruder_position(EntryNumber(s, 0)) : 0.);
  }
  // Written as i + 1 < size because size() - 1 would wrap around to a huge number for an empty
  // batch.
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    double step = EntryNumber(samples[i + 1], 1) - EntryNumber(samples[i], 1);
    // Takes the shorter way round the circle: from 5 to 355 the raw step is 350, which becomes
    // -10. This holds only while the wheel turns less than half a turn between two samples; a
    // larger turn would count in the opposite direction.
    if (step > 180.) step -= 360.;
    if (step < -180.) step += 360.;
    // The minus sign makes a falling angle forward travel. A step of -10 degrees at multiplier 1
    // gives 10 / 360 * 25.13 = 0.698 mm.
    const double filament = multiplier * (step / 360.) * (-(std::numbers::pi * kEncoderRadius));
    AddTravel(out.encoder, filament);
    AddTravel(out.extruder, positions[i + 1] - positions[i]);
    // The signed net movement, equal to the forward minus the backward part of out.encoder.
    out.encoder_delta += filament;
  }
  return out;
}

common::Result<std::shared_ptr<DravikMagneticFilamentSensor>> DravikMagneticFilamentSensor::New(
    const configfile::ConfigWrapper& config) {
  return NewWithSource(config, nullptr);
}

common::Result<std::shared_ptr<DravikMagneticFilamentSensor>> DravikMagneticFilamentSensor::NewWithSource(
    const configfile::ConfigWrapper& config, std::shared_ptr<SampleSource> source) {
  // The constructor is private, so std::make_shared cannot reach it. The object must be owned by a
  // shared_ptr before RegisterEndpoints runs, as that calls weak_from_this().
  std::shared_ptr<DravikMagneticFilamentSensor> s(new DravikMagneticFilamentSensor());
  s->printer_ = config.GetPrinter();
  s->reactor_ = s->printer_->GetReactor();
  s->name_ = configfile::SectionLastWord(config.GetName());
  s->extruder_name_ = TRY(config.Get("extruder"));
  // Shown by the debug dump until the ready handler has found the object that really supplies the
  // positions.
  s->extruder_position_source_ = s->extruder_name_;
  s->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(s->printer_->LookupObject("gcode")));
  if (!s->gcode_) return common::Fail(s->printer_->ConfigError("Internal error: gcode object has wrong type"));
  if (!source) source = TRY(DravikMagneticFilamentBulkDataReciever::New(config));
  s->reciever_ = std::move(source);
  const configfile::ObjectPtr mr = TRY(s->printer_->LoadObject(config, "motion_report"));
  // An object of neither type leaves motion_report_ null; ToolheadXY then gives no position and
  // the sensor works otherwise unchanged.
  if (auto view = std::dynamic_pointer_cast<TrapqPositionProvider>(mr)) {
    s->motion_report_ = view;
  } else if (auto report = std::dynamic_pointer_cast<motion_report::PrinterMotionReport>(mr)) {
    s->motion_report_ = std::make_shared<MotionReportView>(report);
  }
  s->normal_sps_ = s->reciever_->SPS();
  // Gives UpdateAllData a collector to ask even before the ready handler has run, because it
  // dereferences the pointer without a check.
  s->main_task_collector_ = DravikMagneticFilamentSensorDataCollector::New(s->reciever_);

  using Self = DravikMagneticFilamentSensor;
  const std::pair<const char*, common::Status (Self::*)(gcode::GCodeCommand&)> commands[] = {
      {"DRAVIK_ENC_TEST", &Self::CmdTest},
      {"DRAVIK_ENC_CALIBRATE", &Self::CmdCalibrate},
      {"DRAVIK_ENC_TOGGLE", &Self::CmdToggle},
      {"DRAVIK_ENC_DEBUG_DUMP", &Self::CmdDebugDump},
      {"DRAVIK_ENC_DEBUG_CLEAR", &Self::CmdDebugClear},
  };
  for (const auto& [cmd, handler] : commands) {
    // The commands are told apart by the ENCODER parameter, so several sensors can register the
    // same command names under their own section names.
    RETURN_IF_ERROR(output_common::RegisterMux(*s->gcode_, cmd, "ENCODER", s->name_, s, handler, ""));
  }
  // The handler holds only a weak pointer, so its registration does not keep the sensor alive.
  std::weak_ptr<Self> weak = s;
  s->printer_->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (self) RETURN_IF_ERROR(self->HandleReady());
    return value::Value();
  });
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(s->printer_->LookupObject("webhooks")));
  if (!wh) return common::Fail(s->printer_->ConfigError("Internal error: webhooks object has wrong type"));
  // Must be set by the time a request arrives, as the endpoints that hop to the reactor
  // dereference it.
  s->registry_ = &wh->GetPrinter();
  RETURN_IF_ERROR(s->RegisterEndpoints(*wh));
  return s;
}

common::Status DravikMagneticFilamentSensor::RegisterEndpoints(webhooks::WebHooks& wh) {
  std::weak_ptr<DravikMagneticFilamentSensor> weak = weak_from_this();
  const std::string prefix = "dravik_magnetic_filament_sensor " + name_ + "/";
  // The work of an endpoint that needs the reactor (its clock, the collection).
  auto on_reactor = [this, weak](webhooks::WebRequest& req,
                                 std::function<common::Result<value::Value>(DravikMagneticFilamentSensor&)> work)
      -> common::Status {
    // Runs the work on the reactor and sends the reply from the calling side afterwards. An error
    // from the work or the hop leaves through TRY before anything is sent; a sensor that is gone
    // by then yields a null value.
    auto reply = TRY(webhooks::CallOnReactor(*registry_, req.GetClientConnection(),
                                             [weak, work]() -> common::Result<value::Value> {
                                               auto self = weak.lock();
                                               if (!self) return value::Value();
                                               return work(*self);
                                             }));
    return req.Send(std::move(reply));
  };
  using Handler = std::function<common::Status(DravikMagneticFilamentSensor&, webhooks::WebRequest&)>;
  // Handlers that touch only the state under state_mu_ (clear, set_mult) run directly on the
  // caller's thread. The others read the reactor's clock or work on the sample collection and go
  // through on_reactor.
  const std::pair<const char*, Handler> endpoints[] = {
      {"clear",
       [](DravikMagneticFilamentSensor& self, webhooks::WebRequest& req) {
         {
           // The inner block releases the lock before the reply is sent, so a slow send cannot
           // hold up the update timer.
           std::lock_guard lock(self.state_mu_);
           self.ClearLocked();
         }
         return req.Send(value::Value("ok"));
       }},
      {"set_mult",
       [](DravikMagneticFilamentSensor& self, webhooks::WebRequest& req) -> common::Status {
         const value::Value mult = TRY(req.Get("mult", value::Value()));
         // A missing or null mult is accepted and changes nothing.
         if (mult.IsNull()) return req.Send(value::Map{});
         if (!mult.IsNumber()) return common::Fail(webhooks::WebRequestErrorf("%s must be a number", "mult"));
         // A multiplier of 0 or below would make every wheel turn look like no filament
         // movement at all.
         if (!std::isfinite(mult.AsNumber()) || mult.AsNumber() <= 0.) {
           return common::Fail(webhooks::WebRequestErrorf("mult must be a number above 0"));
         }
         {
           std::lock_guard lock(self.state_mu_);
           // Applies from the next update on, which reads the multiplier once at its start. Travel
           // already added up is not rescaled.
           self.encoder_rotation_multiplier_ = mult.AsNumber();
         }
         return req.Send(value::Map{});
       }},
      {"fetch",
       [on_reactor](DravikMagneticFilamentSensor&, webhooks::WebRequest& req) {
         return on_reactor(req, [](DravikMagneticFilamentSensor& self) -> common::Result<value::Value> {
           std::lock_guard lock(self.state_mu_);
           return self.StatusLocked(self.reactor_->Monotonic());
         });
       }},
      {"pop",
       [on_reactor](DravikMagneticFilamentSensor&, webhooks::WebRequest& req) {
         return on_reactor(req, [](DravikMagneticFilamentSensor& self) -> common::Result<value::Value> {
           // Taken and cleared in one hold: travel measured in between is not lost.
           std::lock_guard lock(self.state_mu_);
           value::Value status = self.StatusLocked(self.reactor_->Monotonic());
           self.ClearLocked();
           return status;
         });
       }},
      {"start_sample_collection",
       [on_reactor](DravikMagneticFilamentSensor&, webhooks::WebRequest& req) {
         return on_reactor(req, [](DravikMagneticFilamentSensor& self) -> common::Result<value::Value> {
           RETURN_IF_ERROR(self.StartSampleCollection(false));
           return value::Value("ok");
         });
       }},
      {"hispeed_collection",
       [on_reactor](DravikMagneticFilamentSensor&, webhooks::WebRequest& req) {
         return on_reactor(req, [](DravikMagneticFilamentSensor& self) -> common::Result<value::Value> {
           RETURN_IF_ERROR(self.StartSampleCollection(true));
           return value::Value("ok");
         });
       }},
      {"end_sample_collection",
       [on_reactor](DravikMagneticFilamentSensor&, webhooks::WebRequest& req) {
         return on_reactor(req, [](DravikMagneticFilamentSensor& self) -> common::Result<value::Value> {
           return self.EndSampleCollection();
         });
       }},
      {"flush_sample_collection",
       [on_reactor](DravikMagneticFilamentSensor&, webhooks::WebRequest& req) {
         return on_reactor(req, [](DravikMagneticFilamentSensor& self) -> common::Result<value::Value> {
           return self.FlushSampleCollection();
         });
       }},
  };
  for (const auto& [op, handler] : endpoints) {
    // Each endpoint keeps its own copy of the handler, since the table ends with this function.
    RETURN_IF_ERROR(wh.RegisterEndpoint(prefix + op, [weak, handler](webhooks::WebRequest& req) -> common::Status {
      auto self = weak.lock();
      return self ? handler(*self, req) : common::Ok();
    }));
  }
  return common::Ok();
}

common::Status DravikMagneticFilamentSensor::HandleReady() {
  // A failure here returns before the timer is registered: no updates run, extruder_ stays null,
  // and StartSampleCollection answers that the sensor is not ready.
  RETURN_IF_ERROR(ResolveExtruderPositionSource());
  std::weak_ptr<DravikMagneticFilamentSensor> weak = weak_from_this();
  timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        // kNever keeps the timer from firing again once the sensor is gone.
        return self ? self->UpdateAllData(eventtime) : reactor::kNever;
      },
      reactor_->Monotonic() + 1.);
  main_task_collector_ = DravikMagneticFilamentSensorDataCollector::New(reciever_);
  return common::Ok();
}

common::Status DravikMagneticFilamentSensor::ResolveExtruderPositionSource() {
  const configfile::ObjectPtr obj = TRY(printer_->LookupObject(extruder_name_));
  std::string source = extruder_name_;
  auto fn = PositionFunction(obj);
  configfile::ObjectPtr chosen = obj;
  if (!fn) {
    // An extruder without a motor of its own: an extra motor that follows it.
    for (const configfile::Object& o : printer_->LookupObjects("extruder_stepper")) {
      auto motor = std::dynamic_pointer_cast<extruder_stepper::PrinterExtruderStepper>(o.obj);
      if (!motor || motor->GetExtruderName() != extruder_name_) continue;
      fn = PositionFunction(o.obj);
      // A matching motor without a usable position function does not end the search; a later one
      // may have it.
      if (!fn) continue;
      chosen = o.obj;
      source = o.name;
      logging::Infof("Dravik magnetic filament sensor '%s' using '%s' ", name_, o.name);
      break;
    }
  }
  if (!fn) {
    logging::Warningf("Dravik magnetic filament sensor '%s' configured with '%s', but that extruder has no stepper",
                      name_, extruder_name_);
    // A constant 0 instead of an empty function keeps UpdateAllData measuring the wheel, which it
    // skips without a position function. The extruder travel then stays 0 and a calibration is
    // refused.
    fn = [](double) { return 0.; };
  }
  extruder_ = chosen;
  extruder_position_ = std::move(*fn);
  // Only the name is shared state under this mutex; extruder_ and extruder_position_ are used on
  // the reactor alone.
  std::lock_guard lock(state_mu_);
  extruder_position_source_ = source;
  return common::Ok();
}

// The caller must hold state_mu_. The mutex is not recursive, so this cannot lock it itself, and
// pop needs the read and the clearing in a single hold.
value::Value DravikMagneticFilamentSensor::StatusLocked(double eventtime) const {
  return value::Map{{"eventtime", eventtime},
                    {"encoder_travel", value::List{encoder_travel_[0], encoder_travel_[1]}},
                    {"encoder_position", encoder_position_},
                    {"extruder_travel", value::List{extruder_travel_[0], extruder_travel_[1]}},
                    {"has_filament", has_filament_},
                    {"enabled", enabled_}};
}

// The caller must hold state_mu_. The multiplier, the enabled flag, has_filament_ and the count of
// update cycles are left as they are.
void DravikMagneticFilamentSensor::ClearLocked() {
  encoder_travel_ = {};
  encoder_position_ = 0;
  extruder_travel_ = {};
}

value::Value DravikMagneticFilamentSensor::GetStatus(double eventtime) {
  std::lock_guard lock(state_mu_);
  return StatusLocked(eventtime);
}

// Each call does one of three things: stops the collector when the sensor is disabled or has no
// position function, starts it when it is not running, or drains it and adds up the travel.
// Measuring therefore begins one cycle after the collector starts.
double DravikMagneticFilamentSensor::UpdateAllData(double eventtime) {
  bool enabled = false;
  double multiplier = 1.;
  {
    // Copies both settings so that the lock is not held while samples are fetched and converted. A
    // change made meanwhile counts from the next cycle.
    std::lock_guard lock(state_mu_);
    enabled = enabled_;
    multiplier = encoder_rotation_multiplier_;
  }
  if (!extruder_position_ || !enabled) {
    // The samples still held are dropped, so movement while the sensor is disabled does not appear
    // in the totals later.
    if (main_task_collector_->IsStarted()) (void)main_task_collector_->StopCollecting();
    return eventtime + 0.5;
  }
  if (main_task_collector_->IsStarted()) {
    // Each batch stands alone: the step from its last sample to the first of the next batch is not
    // counted, for the wheel and the extruder alike. At 120 samples a second a 0.2 s batch of 24
    // samples yields 23 steps.
    const std::vector<value::Value> samples = main_task_collector_->FlushSamples();
    if (HasEncoderError(samples)) {
      std::lock_guard lock(state_mu_);
      // The totals stay as they were; only the filament flag changes. An empty batch, by contrast,
      // changes nothing at all.
      has_filament_ = false;
    } else if (!samples.empty()) {
      const FilamentDeltas d = GetFilamentDeltas(samples, multiplier, extruder_position_);
      std::lock_guard lock(state_mu_);
      has_filament_ = true;
      ++debug_update_cycles_made_;
      for (int i = 0; i < 2; ++i) {
        encoder_travel_[i] += d.encoder[i];
        extruder_travel_[i] += d.extruder[i];
      }
      encoder_position_ += d.encoder_delta;
    }
  } else if (auto st = main_task_collector_->StartCollecting(); !st) {
    logging::Errorf("Dravik magnetic filament sensor collector error: %s", st.error().Message());
  }
  // Counted from the end of the work, not from eventtime, so a slow cycle delays the next one
  // instead of making it due at once.
  return reactor_->Monotonic() + kSampleCollectionTime;
}

common::Status DravikMagneticFilamentSensor::StartSampleCollection(bool hispeed) {
  if (!extruder_) return common::Fail(printer_->CommandError("Magnetic filament sensor is not ready"));
  bool add_client = false;
  {
    std::lock_guard lock(collection_mu_);
    if (is_collecting_samples_) return common::Fail(printer_->CommandError("Sample collection is already active"));
    hispeed_collection_ = hispeed;
    // Samples from before this moment may still arrive in the next batch; SampleCollectionClient
    // drops them by comparing with this print time.
    collection_start_print_time_ = reciever_->EstimatedPrintTime(reactor_->Monotonic());
    if (hispeed) {
      // The rate is saved just before it is raised, so that ending the collection or failing to
      // start it returns to the rate in use at that time.
      normal_sps_ = reciever_->SPS();
      reciever_->SetSPS(kHighSpeedSps);
    }
    sample_collection_.clear();
    is_collecting_samples_ = true;
    // A client from an earlier collection stays registered until its next batch arrives. If a new
    // collection starts before that, the old client carries on; a second one would record each
    // sample twice.
    add_client = !sample_client_active_;
    sample_client_active_ = true;
  }
  if (!add_client) return common::Ok();
  std::weak_ptr<DravikMagneticFilamentSensor> weak = weak_from_this();
  // Called without collection_mu_, because the callback takes that mutex itself.
  auto st = reciever_->AddClient([weak](const value::Value& msg) {
    auto self = weak.lock();
    return self && self->SampleCollectionClient(msg);
  });
  if (!st) {
    // Nothing collects: the collection did not start.
    std::lock_guard lock(collection_mu_);
    sample_client_active_ = false;
    is_collecting_samples_ = false;
    if (hispeed_collection_) reciever_->SetSPS(normal_sps_);
    hispeed_collection_ = false;
  }
  return st;
}

bool DravikMagneticFilamentSensor::SampleCollectionClient(const value::Value& msg) {
  std::lock_guard lock(collection_mu_);
  if (!is_collecting_samples_) {
    // The flag is cleared in the same hold in which the client decides to leave, so a collection
    // starting right afterwards knows it has to add a new client.
    sample_client_active_ = false;
    return false;
  }
  const double now = reactor_->Monotonic();
  const double print_now = reciever_->EstimatedPrintTime(now);
  const value::Value* data = msg.Find("data");
  // A batch without a data list is ignored, but the client stays registered.
  if (data == nullptr || !data->IsList()) return true;
  for (const value::Value& entry : data->AsList()) {
    if (!entry.IsList() || entry.AsList().size() < 2 || !entry.AsList()[0].IsNumber()) continue;
    const double t = entry.AsList()[0].AsNumber();
    if (t < collection_start_print_time_) continue;
    // Shifts the print time onto the reactor's clock. With now at 50 and a print time of 150, a
    // sample taken at 149.5 gets the timestamp 49.5.
    value::Map sample{{"timestamp", now + t - print_now},
                      {"value", entry.AsList()[1]},
                      {"extruder_position", extruder_position_ ? extruder_position_(t) : 0.}};
    // In a high speed collection the key is present in each sample, with null where no position is
    // known.
    if (hispeed_collection_) sample.Set("toolhead_position", ToolheadXY(t).value_or(value::Value()));
    sample_collection_.push_back(std::move(sample));
  }
  return true;
}

// Gives nullopt without a motion report, on a failed lookup and when the report has no position
// for that time; only the failed lookup is logged.
std::optional<value::Value> DravikMagneticFilamentSensor::ToolheadXY(double print_time) const {
  if (!motion_report_) return std::nullopt;
  auto pos = motion_report_->GetTrapqPosition("toolhead", print_time);
  if (!pos) {
    logging::Errorf("motion_report position lookup error: %s", pos.error().Message());
    return std::nullopt;
  }
  if (!*pos) return std::nullopt;
  return value::Value(value::List{(**pos)[0], (**pos)[1]});
}

// Does not remove the client: that leaves by itself at its next batch, when it finds the
// collection inactive. Calling this with no collection running is harmless and returns whatever is
// still buffered, or null.
value::Value DravikMagneticFilamentSensor::EndSampleCollection() {
  {
    // Released before FlushSampleCollection, which locks the same non-recursive mutex.
    std::lock_guard lock(collection_mu_);
    is_collecting_samples_ = false;
    if (hispeed_collection_) {
      reciever_->SetSPS(normal_sps_);
      hispeed_collection_ = false;
    }
  }
  return FlushSampleCollection();
}

value::Value DravikMagneticFilamentSensor::FlushSampleCollection() {
  std::lock_guard lock(collection_mu_);
  if (sample_collection_.empty()) return value::Value();
  // Hands over the buffer and leaves an empty one, so a running collection continues and no sample
  // is returned twice.
  return value::Value(value::List(std::exchange(sample_collection_, {})));
}

common::Status DravikMagneticFilamentSensor::CmdTest(gcode::GCodeCommand& gcmd) {
  bool prior = true;
  {
    std::lock_guard lock(state_mu_);
    prior = enabled_;
    // Makes the next UpdateAllData stop the sensor's own collector; the pause of one second below
    // lets that timer run before measuring starts.
    enabled_ = false;
  }
  std::shared_ptr<DravikMagneticFilamentSensorDataCollector> collector;
  CommandScope scope(
      [this, prior] {
        std::lock_guard lock(state_mu_);
        enabled_ = prior;
      },
      &collector);
  gcmd.RespondInfo("Preparing...");
  reactor_->Pause(reactor_->Monotonic() + 1.);
  gcmd.RespondInfo("Measuring for 10 seconds...");
  collector = DravikMagneticFilamentSensorDataCollector::New(reciever_);
  RETURN_IF_ERROR(collector->StartCollecting());
  reactor_->Pause(reactor_->Monotonic() + 10.);
  const std::vector<value::Value> samples = collector->StopCollecting();
  const std::size_t n = samples.size();
  gcmd.RespondInfo(common::Sprintf("Samples Collected: %d", n));
  if (n < 3) {
    gcmd.RespondInfo("No samples recieved!");
  } else {
    const double span = EntryNumber(samples.back(), 0) - EntryNumber(samples.front(), 0);
    // Divides the number of samples by the time from first to last: 1200 samples at 120 a second
    // span 1199 / 120 = 9.99 s and show as 120.1.
    gcmd.RespondInfo(common::Sprintf("Measured samples per second: %.1f, configured: %.1f",
                                     static_cast<double>(n) / span, static_cast<double>(reciever_->SPS())));
    double max = -1e300, min = 1e300, sum = 0;
    for (const value::Value& s : samples) {
      const double a = EntryNumber(s, 1);
      max = std::max(max, a);
      min = std::min(min, a);
      sum += a;
    }
    gcmd.RespondInfo(common::Sprintf("Maximum: %f, Minimum: %f, Average %f", max, min, sum / static_cast<double>(n)));
  }
  {
    std::lock_guard lock(state_mu_);
    // A finished test leaves the sensor on even if it was off before; the earlier setting returns
    // only when the command ends early.
    enabled_ = true;
  }
  scope.Done();
  return common::Ok();
}

// Pushes 50 mm of filament with the regular update switched off, measures wheel and extruder over
// the same samples and stores their ratio as the multiplier. It blocks its caller for about 27 s,
// while the reactor goes on serving timers during the pauses.
common::Status DravikMagneticFilamentSensor::CmdCalibrate(gcode::GCodeCommand& gcmd) {
  bool prior_enabled = true;
  double prior_multiplier = 1.;
  {
    std::lock_guard lock(state_mu_);
    prior_enabled = enabled_;
    prior_multiplier = encoder_rotation_multiplier_;
    enabled_ = false;
    encoder_rotation_multiplier_ = 1.;
  }
  std::shared_ptr<DravikMagneticFilamentSensorDataCollector> collector;
  // A calibration that does not finish keeps the multiplier the sensor had.
  CommandScope scope(
      [this, prior_enabled, prior_multiplier] {
        std::lock_guard lock(state_mu_);
        enabled_ = prior_enabled;
        encoder_rotation_multiplier_ = prior_multiplier;
      },
      &collector);
  gcmd.RespondInfo("Preparing...");
  reactor_->Pause(reactor_->Monotonic() + 1.);
  collector = DravikMagneticFilamentSensorDataCollector::New(reciever_);
  RETURN_IF_ERROR(collector->StartCollecting());
  gcmd.RespondInfo("Calibrating...");
  // Sets the extruder coordinate to zero so that E50 in the next command means 50 mm with absolute
  // extrusion too.
  RETURN_IF_ERROR(gcode_->RunScriptFromCommand("G92 E0"));
  RETURN_IF_ERROR(gcode_->RunScriptFromCommand(common::Sprintf("G1 E%d F%d", 50, 120)));
  // 50 mm at 2 mm/s, and a second more.
  reactor_->Pause(reactor_->Monotonic() + 26.);
  // Converted with multiplier 1, so the result is the plain wheel travel and an earlier
  // calibration does not enter the new ratio. Only the forward parts are used below.
  const FilamentDeltas d = GetFilamentDeltas(collector->StopCollecting(), 1., extruder_position_);
  const double e = d.encoder[1], x = d.extruder[1];
  if (x == 0.) {
    // Without extruder travel the ratio means nothing; storing it would blind the
    // jam detection.
    return common::Fail(printer_->CommandError(
        "Dravik magnetic filament sensor '%s': extruder did not move, calibration refused", name_));
  }
  double multiplier = 1.;
  // Avoids a division by zero: the multiplier stays at 1 and the command still completes.
  if (e == 0.) {
    logging::Warningf("Dravik magnetic filament sensor '%s': encoder did not move", name_);
  } else {
    // For example, 50 mm of extruder travel against 40 mm at the wheel gives 1.25, which scales
    // later wheel travel up to match the extruder.
    multiplier = x / e;
  }
  {
    std::lock_guard lock(state_mu_);
    encoder_rotation_multiplier_ = multiplier;
    enabled_ = true;
  }
  scope.Done();
  gcmd.RespondInfo(common::Sprintf("Encoder moved %s while extruder was requested to move %s", FormatFloat(e),
                                   FormatFloat(x)));
  gcmd.RespondInfo(common::Sprintf("New encoder rotation multiplier: %s", FormatFloat(multiplier)));
  return common::Ok();
}

common::Status DravikMagneticFilamentSensor::CmdToggle(gcode::GCodeCommand& gcmd) {
  const std::optional<std::string> state = gcmd.GetOptional("STATE");
  std::lock_guard lock(state_mu_);
  // Without STATE the setting flips. The words are compared exactly, so any other value, such as a
  // lower case "on", changes nothing and raises no error.
  if (!state || state->empty()) {
    enabled_ = !enabled_;
  } else if (*state == "ON") {
    enabled_ = true;
  } else if (*state == "OFF") {
    enabled_ = false;
  }
  return common::Ok();
}

common::Status DravikMagneticFilamentSensor::CmdDebugDump(gcode::GCodeCommand& gcmd) {
  std::string text;
  {
    std::lock_guard lock(state_mu_);
    // The text is built under the lock, so its values belong together, and sent after the lock is
    // released.
    text = common::Sprintf(
        "Filament delta: %s\nExtruder delta: %s\nExtruder position source: %s\nHas filament: %s\nUpdate cycles made: "
        "%d\n",
        FormatFloatList({encoder_travel_[0], encoder_travel_[1]}),
        FormatFloatList({extruder_travel_[0], extruder_travel_[1]}), extruder_position_source_,
        has_filament_ ? "True" : "False", debug_update_cycles_made_);
  }
  gcmd.RespondInfo(text);
  return common::Ok();
}

common::Status DravikMagneticFilamentSensor::CmdDebugClear(gcode::GCodeCommand& gcmd) {
  {
    std::lock_guard lock(state_mu_);
    // Narrower than ClearLocked on the travel side, as encoder_position_ keeps its value, but this
    // also resets the count of update cycles.
    encoder_travel_ = {};
    extruder_travel_ = {};
    debug_update_cycles_made_ = 0;
  }
  gcmd.RespondInfo("Cleared!");
  return common::Ok();
}

void Register() {
  printer::RegisterModule("dravik_magnetic_filament_sensor",
                          printer::Module{nullptr, output_common::Loader([](const configfile::ConfigWrapper& c) {
                                            return DravikMagneticFilamentSensor::New(c);
                                          })});
}

}  // namespace zelto::extras::dravik_magnetic_filament_sensor
