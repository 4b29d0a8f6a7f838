/*
 * Makes the recent history of steppers and motion queues visible in three ways: as batches for API
 * clients, as a live position and velocity in the status, and as a log dump after a shutdown.
 * Steppers are added through RegisterStepper, while the motion queues are collected in
 * HandleConnect, once the tool head and extruders can be looked up. DumpStepper and DumpTrapQ read
 * the history and remember what they last streamed, so successive batches continue from each
 * other. The status and the shutdown dump use the same readers but leave that streaming position
 * alone.
 */
#include "motionhost/internal/extras/motion_report/motion_report.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/kinematics/extruder/printer_extruder.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::motion_report {

namespace bulk = extras::bulk_sensor;

namespace {
// Largest number of entries fetched at once. A block with fewer entries tells the extraction loops
// that the history is used up.
constexpr int kBlock = 128;
constexpr std::uint64_t kMaxClock = std::uint64_t{1} << 63;

// The object owns its batch helper and the helper's callback leads back to the object, so the
// callback holds a weak pointer; a shared one would form a cycle and neither would be freed. If
// the object is gone, a default result is returned.
template <typename T>
bulk::BatchBulkConfig BatchOf(const std::shared_ptr<T>& obj) {
  std::weak_ptr<T> weak = obj;
  bulk::BatchBulkConfig cfg;
  cfg.BatchCallback = [weak](double eventtime) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return common::Result<value::Value>{};
    return self->ProcessBatch(eventtime);
  };
  return cfg;
}

// The dump endpoints need the API object; a printer built without one (the in-process
// harnesses of the motion core) gets the report without its streams.
bool HasApi(printer::Printer* printer) { return printer->LookupObjectDefault("webhooks", nullptr) != nullptr; }

value::Value Triple(const std::array<double, 3>& v) { return value::Value(value::List{v[0], v[1], v[2]}); }
}  // namespace

// The order of the values must match the header that DumpTrapQ::New registers for the endpoint.
value::Value TrapqMove::ToData() const {
  return value::Value(value::List{PrintTime, MoveT, StartV, Accel, Triple(StartPos), Triple(Direction)});
}

// Creation is a separate step because BatchOf needs a shared_ptr that already owns the object. The
// header order of interval, count and add must match the lists built in ProcessBatch.
common::Result<std::shared_ptr<DumpStepper>> DumpStepper::New(printer::Printer* printer,
                                                              std::shared_ptr<stepper::MCUStepper> stepper) {
  auto d = std::make_shared<DumpStepper>();
  d->stepper_ = std::move(stepper);
  d->batch_bulk_ = bulk::BatchBulkHelper::New(printer, BatchOf(d));
  if (!HasApi(printer)) return d;
  RETURN_IF_ERROR(d->batch_bulk_->AddMuxEndpoint("motion_report/dump_stepper", "name", d->stepper_->GetName(),
                                                 value::Map{{"header", value::List{"interval", "count", "add"}}}));
  return d;
}

// DumpSteps returns the newest entries first, so the loop walks back in time and uses the oldest
// clock of a block as the end of the next request. With 300 entries the blocks hold 128, 128 and
// 44, and the short one ends the loop; with exactly 256, a third, empty block does. This relies on
// the end clock excluding an entry that begins on it, or entries at block borders would appear
// twice.
std::vector<chelper::StepHistorySteps> DumpStepper::GetStepQueue(std::uint64_t start_clock,
                                                                 std::uint64_t end_clock) const {
  std::vector<std::vector<chelper::StepHistorySteps>> blocks;
  for (;;) {
    auto block = stepper_->DumpSteps(kBlock, start_clock, end_clock);
    if (block.empty()) break;
    end_clock = block.back().FirstClock;
    // Read before the move below, which leaves `block` without its contents.
    const bool full = block.size() >= kBlock;
    blocks.push_back(std::move(block));
    if (!full) break;
  }
  std::vector<chelper::StepHistorySteps> out;
  // Both the blocks and their contents are newest first, so both are walked backwards to give a
  // list with the oldest entry first.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) out.insert(out.end(), it->rbegin(), it->rend());
  return out;
}

void DumpStepper::LogSteps(const std::vector<chelper::StepHistorySteps>& steps) const {
  if (steps.empty()) return;
  std::string text = common::Sprintf("Dumping stepper '%s' (%s) %d queue_step:", stepper_->GetName(),
                                     stepper_->GetMcu()->GetName(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    text += common::Sprintf("\nqueue_step %d: t=%d p=%d i=%d c=%d a=%d", i, s.FirstClock, s.StartPosition, s.Interval,
                            s.StepCount, s.Add);
  }
  logging::Infof("%s", text);
}

// Sends what was recorded since last_batch_clock_ and moves that mark to the end of the last entry
// sent. An empty value means there is nothing to send, and the mark then stays.
common::Result<value::Value> DumpStepper::ProcessBatch(double) {
  auto steps = GetStepQueue(last_batch_clock_, kMaxClock);
  if (steps.empty()) return value::Value();
  // One batch never spans a resetting of the position.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // An entry without steps marks the reset. It is kept as the last entry of this batch, and
    // later ones wait for the next call: step counts 5, 0, 7 are sent as 5, 0 now and 7
    // afterwards. One start position could not describe the steps on both sides.
    if (steps[i].StepCount == 0) {
      steps.resize(i + 1);
      break;
    }
  }
  const auto& first = steps.front();
  const auto& last = steps.back();
  mcu::MCU* mcu = stepper_->GetMcu();
  last_batch_clock_ = last.LastClock;
  value::List data;
  for (const auto& s : steps) data.push_back(value::Value(value::List{s.Interval, s.StepCount, s.Add}));
  return value::Value(value::Map{
      {"data", value::Value(std::move(data))},
      {"start_position",
       stepper_->McuToCommandedPosition(static_cast<std::int32_t>(first.StartPosition))},
      {"start_mcu_position", first.StartPosition},
      {"step_distance", stepper_->GetStepDist()},
      {"first_clock", first.FirstClock},
      {"first_step_time", mcu->ClockToPrintTime(first.FirstClock)},
      {"last_clock", last.LastClock},
      {"last_step_time", mcu->ClockToPrintTime(last.LastClock)},
  });
}

common::Result<std::shared_ptr<DumpTrapQ>> DumpTrapQ::New(printer::Printer* printer, const std::string& name,
                                                          chelper::Trapq trapq) {
  auto d = std::make_shared<DumpTrapQ>();
  d->printer_ = printer;
  d->name_ = name;
  d->trapq_ = trapq;
  d->batch_bulk_ = bulk::BatchBulkHelper::New(printer, BatchOf(d));
  if (!HasApi(printer)) return d;
  RETURN_IF_ERROR(d->batch_bulk_->AddMuxEndpoint(
      "motion_report/dump_trapq", "name", name,
      value::Map{{"header", value::List{"time", "duration", "start_velocity", "acceleration", "start_position",
                                        "direction"}}}));
  return d;
}

// Walks back block by block in the same way as DumpStepper::GetStepQueue, with the start time of
// the oldest move as the next end time, and returns the moves oldest first.
std::vector<TrapqMove> DumpTrapQ::ExtractTrapq(double start_time, double end_time) const {
  std::vector<std::vector<chelper::PullMove>> blocks;
  for (;;) {
    auto block = chelper::TrapqExtractOld(trapq_, kBlock, start_time, end_time);
    if (block.empty()) break;
    end_time = block.back().PrintTime;
    const bool full = block.size() >= kBlock;
    blocks.push_back(std::move(block));
    if (!full) break;
  }
  std::vector<TrapqMove> out;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    for (auto m = it->rbegin(); m != it->rend(); ++m) {
      out.push_back({m->PrintTime, m->MoveT, m->StartV, m->Accel, {m->StartX, m->StartY, m->StartZ},
                     {m->XR, m->YR, m->ZR}});
    }
  }
  return out;
}

void DumpTrapQ::LogTrapq(const std::vector<TrapqMove>& moves) const {
  if (moves.empty()) return;
  std::string text = common::Sprintf("Dumping trapq '%s' %d moves:", name_, moves.size());
  for (std::size_t i = 0; i < moves.size(); ++i) {
    const auto& m = moves[i];
    text += common::Sprintf("\nmove %d: pt=%.6f mt=%.6f sv=%.6f a=%.6f sp=(%.6f,%.6f,%.6f) ar=(%.6f,%.6f,%.6f)", i,
                            m.PrintTime, m.MoveT, m.StartV, m.Accel, m.StartPos[0], m.StartPos[1], m.StartPos[2],
                            m.Direction[0], m.Direction[1], m.Direction[2]);
  }
  logging::Infof("%s", text);
}

// Asks for a single entry, which is the newest move that began before print_time, and works out
// position and speed within it. For a move from rest with acceleration 100, 0.05 s after its start
// gives a distance of 0.125 and a speed of 5. Without such a move the result is empty.
std::optional<std::pair<std::array<double, 3>, double>> DumpTrapQ::GetTrapqPosition(double print_time) const {
  auto moves = chelper::TrapqExtractOld(trapq_, 1, 0., print_time);
  if (moves.empty()) return std::nullopt;
  const auto& m = moves.front();
  // Limits the time to the move itself, so a print time after its end gives the end position and
  // does not extrapolate.
  const double t = std::max(0., std::min(m.MoveT, print_time - m.PrintTime));
  const double dist = (m.StartV + 0.5 * m.Accel * t) * t;
  return std::make_pair(std::array<double, 3>{m.StartX + m.XR * dist, m.StartY + m.YR * dist, m.StartZ + m.ZR * dist},
                        m.StartV + m.Accel * t);
}

common::Result<value::Value> DumpTrapQ::ProcessBatch(double) {
  // Resumes at most 0.1 s into the last move sent. If that move began at 5.0 and lasts 2.0 s, the
  // query starts at 5.1 and returns the move again, and the comparison further down removes it. A
  // move of 0.05 s is queried from its end at 5.05.
  const double qtime = last_batch_msg_ ? last_batch_msg_->PrintTime + std::min(last_batch_msg_->MoveT, 0.1) : 0.;
  auto moves = ExtractTrapq(qtime, 1e16);
  if (!moves.empty()) {
    if (auto mq = printer_->LookupAs<motion_queuing::PrinterMotionQueuing>("motion_queuing")) {
      // Nothing that ends at or after the start of a drip move in progress is streamed.
      if (auto drip = mq->CheckDripTiming()) {
        while (!moves.empty() && moves.back().PrintTime + moves.back().MoveT >= *drip) moves.pop_back();
      }
    }
  }
  // Comes after the drip trimming, which may have emptied the list; front() on an empty vector
  // would be undefined.
  if (!moves.empty() && last_batch_msg_ && moves.front() == *last_batch_msg_) moves.erase(moves.begin());
  if (moves.empty()) return value::Value();
  // Set just when something is sent. Moves held back for a drip move therefore stay ahead of this
  // point and are picked up by a later batch.
  last_batch_msg_ = moves.back();
  value::List data;
  for (const auto& m : moves) data.push_back(m.ToData());
  return value::Value(value::Map{{"data", value::Value(std::move(data))}});
}

// Fills in the status keys from the start, so a query before the connect event already gets the
// full set with zero values.
PrinterMotionReport::PrinterMotionReport(printer::Printer* printer) : printer_(printer) {
  last_status_ = value::Map{
      {"live_position", value::List{0., 0., 0., 0.}},
      {"live_velocity", 0.},
      {"live_extruder_velocity", 0.},
      {"steppers", value::List{}},
      {"trapq", value::List{}},
  };
}

common::Result<std::shared_ptr<PrinterMotionReport>> PrinterMotionReport::New(
    const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<PrinterMotionReport> mr(new PrinterMotionReport(printer));
  // The handlers stay registered with the printer, so they hold a weak pointer and do not keep the
  // report alive.
  std::weak_ptr<PrinterMotionReport> weak = mr;
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    common::Status st = self ? self->HandleConnect() : common::Ok();
    if (!st) return common::Fail(st.error());
    return common::Result<value::Value>{};
  });
  printer->RegisterEventHandler("zelto:analyze_shutdown",
                                [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
                                  if (auto self = weak.lock()) self->HandleAnalyzeShutdown(args);
                                  return common::Result<value::Value>{};
                                });
  return mr;
}

// A second stepper with the same name replaces the first in the map. HandleConnect copies the
// names into the status, so a stepper must be registered before that event to be listed there.
common::Status PrinterMotionReport::RegisterStepper(const configfile::ConfigWrapper&,
                                                    const std::shared_ptr<stepper::MCUStepper>& stepper) {
  auto d = TRY(DumpStepper::New(printer_, stepper));
  steppers_[stepper->GetName()] = d;
  return common::Ok();
}

std::shared_ptr<stepper::MCUStepper> PrinterMotionReport::LookupStepper(const std::string& name) const {
  auto it = steppers_.find(name);
  return it == steppers_.end() ? nullptr : it->second->Stepper();
}

common::Status PrinterMotionReport::HandleConnect() {
  // A printer without a tool head (a configuration without [printer]) has no queues
  // to report; a wrong object is still a fault.
  auto mq = printer_->LookupObjectDefault("motion_queuing", nullptr);
  auto th_obj = printer_->LookupObjectDefault("toolhead", nullptr);
  if (!mq || !th_obj) return common::Ok();
  if (!std::dynamic_pointer_cast<motion_queuing::PrinterMotionQueuing>(mq)) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %T",
                                               common::FmtArg(std::string(typeid(*mq).name()))));
  }
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(th_obj);
  // Stand-in tool heads of the motion-core tests have no move queue to report.
  if (!th) return common::Ok();
  // Collected in a local map and moved into dtrapqs_ at the very end, so an error on the way
  // leaves the report as it was.
  std::map<std::string, std::shared_ptr<DumpTrapQ>> dtrapqs;
  dtrapqs["toolhead"] = TRY(DumpTrapQ::New(printer_, "toolhead", th->GetTrapq()));
  auto add_owner = [&](const std::string& name, const configfile::ObjectPtr& obj,
                       const char* kind) -> common::Status {
    chelper::Trapq trapq;
    if (auto owner = std::dynamic_pointer_cast<TrapqOwner>(obj)) {
      trapq = owner->GetTrapq();
    } else if (auto ex = std::dynamic_pointer_cast<extruder::PrinterExtruder>(obj)) {
      trapq = ex->GetTrapq();
    } else {
      return common::Fail(errors::NewConfigError("Internal error: %s object has wrong type", kind));
    }
    // The numbered search and the LookupObjects calls can find the same extruder. Without this
    // check its endpoint would be registered twice under one name.
    if (!dtrapqs.contains(name)) dtrapqs[name] = TRY(DumpTrapQ::New(printer_, name, trapq));
    return common::Ok();
  };
  // Tries extruder, extruder1 and so on up to extruder98 and stops at the first missing name, so
  // the numbers must have no gaps to be found by this loop.
  for (int i = 0; i < 99; ++i) {
    const std::string name = i == 0 ? "extruder" : "extruder" + std::to_string(i);
    auto obj = printer_->LookupObjectDefault(name, nullptr);
    if (!obj) break;
    RETURN_IF_ERROR(add_owner(name, obj, "extruder"));
  }
  // Extruders with a section name of their own ("extruder tool_0") are found too.
  for (const auto& o : printer_->LookupObjects("extruder")) RETURN_IF_ERROR(add_owner(o.name, o.obj, "extruder"));
  for (const auto& o : printer_->LookupObjects("manual_stepper")) {
    RETURN_IF_ERROR(add_owner(o.name, o.obj, "manual_stepper"));
  }
  value::List stepper_names, trapq_names;
  for (const auto& [n, _] : steppers_) stepper_names.push_back(n);
  for (const auto& [n, _] : dtrapqs) trapq_names.push_back(n);
  value::Map status = last_status_.AsMap();
  status.Set("steppers", value::Value(std::move(stepper_names)));
  status.Set("trapq", value::Value(std::move(trapq_names)));
  last_status_ = value::Value(std::move(status));
  // From here on dtrapqs_ is not empty, which is what makes GetStatus compute live values in place
  // of returning the stored ones.
  dtrapqs_ = std::move(dtrapqs);
  return common::Ok();
}

value::Value PrinterMotionReport::GetStatus(double eventtime) {
  if (dtrapqs_.empty()) return last_status_;
  return RefreshStatus(eventtime);
}

// Recomputes at most once per 0.25 s: after a refresh at 10.0, calls before 10.25 get the stored
// status. The next time is set before the lookups, so a missing tool head or mcu is not retried
// sooner either.
value::Value PrinterMotionReport::RefreshStatus(double eventtime) {
  if (eventtime < next_status_time_) return last_status_;
  next_status_time_ = eventtime + 0.25;
  auto th = printer_->LookupAs<toolhead::ToolHead>("toolhead");
  auto mcu = printer_->LookupAs<mcu::MCU>("mcu");
  if (!th || !mcu) return last_status_;
  const auto axes = th->GetExtraAxes();
  // At least four entries, because pos[3] is read below even when the tool head has fewer axes.
  std::vector<double> pos(std::max<std::size_t>(axes.size(), 4), 0.);
  const double print_time = mcu->EstimatedPrintTime(eventtime);
  double velocity = 0., e_velocity = 0.;
  if (auto it = dtrapqs_.find("toolhead"); it != dtrapqs_.end()) {
    if (auto p = it->second->GetTrapqPosition(print_time)) {
      std::copy(p->first.begin(), p->first.end(), pos.begin());
      velocity = p->second;
    }
  }
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // Slots may be null; those keep the value already in pos, such as the tool head coordinates
    // copied in above.
    if (!axes[i]) continue;
    auto it = dtrapqs_.find(axes[i]->GetName());
    if (it == dtrapqs_.end()) continue;
    if (auto p = it->second->GetTrapqPosition(print_time)) {
      // The queue of an extra axis carries its motion in the first coordinate. Index 3 is the slot
      // reported as the extruder, so its speed is kept as well.
      pos[i] = p->first[0];
      if (i == 3) e_velocity = p->second;
    }
  }
  value::Map status = last_status_.AsMap();
  status.Set("live_position", value::Value(value::List{pos[0], pos[1], pos[2], pos[3]}));
  status.Set("live_velocity", velocity);
  status.Set("live_extruder_velocity", e_velocity);
  last_status_ = value::Value(std::move(status));
  return last_status_;
}

// Distinguishes two cases: an unknown name is an error, while a known queue without a move before
// print_time gives an empty optional.
common::Result<std::optional<std::array<double, 3>>> PrinterMotionReport::GetTrapqPosition(const std::string& name,
                                                                                           double print_time) const {
  auto it = dtrapqs_.find(name);
  if (it == dtrapqs_.end()) return common::Fail(errors::NewCommandError("Unknown trapq '%s'", name));
  auto p = it->second->GetTrapqPosition(print_time);
  if (!p) return std::optional<std::array<double, 3>>();
  return std::optional<std::array<double, 3>>(p->first);
}

// Logs the history from `duration` before to `duration` after the shutdown. The caller picks the
// steppers, but the motion queues are all dumped, since the planned motion helps to explain the
// steps.
void PrinterMotionReport::DumpShutdown(const std::vector<std::shared_ptr<DumpStepper>>& steppers,
                                       double shutdown_time, double duration) {
  for (const auto& d : steppers) {
    mcu::MCU* mcu = d->Stepper()->GetMcu();
    // Clocks are unsigned, so the start is held at 0. For a shutdown at 0.05 with a duration of
    // 0.1, steps are read from 0 to 0.15.
    const std::uint64_t start = mcu->PrintTimeToClock(std::max(0., shutdown_time - duration));
    const std::uint64_t end = mcu->PrintTimeToClock(shutdown_time + duration);
    d->LogSteps(d->GetStepQueue(start, end));
  }
  for (const auto& [name, q] : dtrapqs_) q->LogTrapq(q->ExtractTrapq(shutdown_time - duration, shutdown_time + duration));
  if (auto it = dtrapqs_.find("toolhead"); it != dtrapqs_.end()) {
    if (auto p = it->second->GetTrapqPosition(shutdown_time)) {
      logging::Infof("Requested toolhead position at shutdown time %.6f: %v", shutdown_time,
                     value::Value(value::List{p->first[0], p->first[1], p->first[2]}));
    }
  }
}

// Expects the message text first and a map of details second, and ignores other events. The text
// is compared exactly, so these strings must stay the same as those used where the shutdown is
// raised.
void PrinterMotionReport::HandleAnalyzeShutdown(std::span<const value::Value> args) {
  if (args.size() < 2 || !args[1].IsMap()) return;
  const std::string msg = args[0].IsText() ? args[0].AsText() : std::string();
  const value::Map& details = args[1].AsMap();
  if (msg == "MCU shutdown") {
    const value::Value* name = details.Find("mcu");
    auto mcu = printer_->LookupAs<mcu::MCU>(name != nullptr && name->IsText() ? name->AsText() : std::string());
    if (!mcu) return;
    const value::Value* clock = details.Find("shutdown_clock");
    // Stays empty if the clock is absent, negative or not a number; without it there is no time to
    // centre the dump on.
    std::optional<std::uint64_t> c;
    if (clock != nullptr && clock->IsInt() && clock->AsInt() >= 0) c = static_cast<std::uint64_t>(clock->AsInt());
    if (clock != nullptr && clock->IsDouble() && clock->AsDouble() >= 0) c = static_cast<std::uint64_t>(clock->AsDouble());
    if (!c) return;
    std::vector<std::shared_ptr<DumpStepper>> steppers;
    for (const auto& [n, d] : steppers_) {
      // Pointer comparison keeps the steppers driven by the mcu that shut down.
      if (d->Stepper()->GetMcu() == mcu.get()) steppers.push_back(d);
    }
    DumpShutdown(steppers, mcu->ClockToPrintTime(*c), 0.1);
  } else if (msg == "Internal error in stepcompress") {
    // Logged before the check for step_gen_time, so the details are recorded even when no dump can
    // follow.
    logging::Infof("stepcompress error info: %v", args[1]);
    const value::Value* t = details.Find("step_gen_time");
    if (t == nullptr || !t->IsNumber()) return;
    std::vector<std::shared_ptr<DumpStepper>> steppers;
    // An absent or unregistered name leaves the stepper list empty, and the motion queues are
    // still logged, here for 1.0 s on either side.
    const value::Value* q = details.Find("queue_name");
    if (q != nullptr && q->IsText()) {
      if (auto it = steppers_.find(q->AsText()); it != steppers_.end()) steppers.push_back(it->second);
    }
    DumpShutdown(steppers, t->AsNumber(), 1.0);
  }
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto mr = TRY(PrinterMotionReport::New(config));
  return configfile::ObjectPtr(mr);
}

void Register() { printer::RegisterModule("motion_report", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::motion_report
