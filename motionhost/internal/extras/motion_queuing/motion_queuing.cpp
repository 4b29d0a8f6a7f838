/*
 * Turns queued motion into steps and sent messages by moving two marks, the flush time and the
 * step-generation time, which change together in AdvanceFlushTime. Motion sources report work
 * through NoteMcuMovequeueActivity, which raises the needed times and wakes the background timer;
 * FlushHandler or FlushHandlerDebug then chooses how far to advance. FlushAllSteps and
 * DripUpdateTime advance the marks directly from the caller's side. Setup has to succeed before
 * any of this, because it selects the primary clock and the timer's handler. Synchronisers are
 * created on the first lookup for a microcontroller, and their time base is refreshed by Stats.
 */
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"

#include <algorithm>
#include <cmath>

#include "motionhost/internal/chelper/list.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/serialhdl/serialhdl.h"

namespace zelto::motion_queuing {

namespace {

constexpr std::string_view kStepcompressError = "Internal error in stepcompress";
const value::Value kNull;

// The step synchroniser's sink on a microcontroller link: a flush's messages for one
// command queue go to the link's engine as they are, in one call, in the batch's order.
class SerialReaderSink final : public chelper::MessageSink {
 public:
  explicit SerialReaderSink(serialhdl::SerialReader* serial) : serial_(serial) {}

  // The raw pointer handed out is the key under which the owning pointer is kept, so the queue
  // lives until free_commandqueue or the sink's end. Without a link a standalone queue is made, so
  // the caller still gets a usable handle.
  chelper::command_queue* alloc_commandqueue() override {
    auto q = serial_ != nullptr ? serial_->AllocCommandQueue() : std::make_shared<chelper::CommandQueue>();
    chelper::command_queue* raw = q->raw();
    queues_[raw] = std::move(q);
    return raw;
  }
  void free_commandqueue(chelper::command_queue* cq) override { queues_.erase(cq); }
  void send_batch(chelper::command_queue* cq, chelper::list_head* msgs) override {
    auto it = queues_.find(cq);
    // The list's messages belong to this call. With no link or an unknown queue nobody else would
    // take them, so they are released here.
    if (serial_ == nullptr || it == queues_.end()) {
      chelper::message_queue_free(msgs);
      return;
    }
    serial_->RawSendBatch(msgs, *it->second);
  }

 private:
  serialhdl::SerialReader* serial_;
  std::map<chelper::command_queue*, std::shared_ptr<chelper::CommandQueue>> queues_;
};

// A missing argument and one of another type both count as false: an integer 1 does not switch the
// option on.
bool StartArgTrue(const configfile::Printer& printer, std::string_view key) {
  const value::Value* v = printer.GetStartArgs().Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

// Accepts objects that are McuClocks themselves (the stand-ins of tests and tools).
std::shared_ptr<McuClock> DirectResolver(configfile::PrinterObject& obj) {
  auto* clock = dynamic_cast<McuClock*>(&obj);
  if (clock == nullptr) return nullptr;
  return std::shared_ptr<McuClock>(std::shared_ptr<void>(), clock);
}

}  // namespace

// For example, "extruder_stepper my_long_extruder_name" becomes "my_long_extrude". A name without
// a blank is used whole, and one that ends in a blank gives an empty string.
std::string EmitterThreadName(const std::string& name) {
  const std::size_t blank = name.rfind(' ');
  std::string base = blank == std::string::npos ? name : name.substr(blank + 1);
  // Linux takes thread names of at most 15 bytes plus the terminator.
  if (base.size() > 15) base.resize(15);
  return base;
}

// The initialisers depend on the declaration order in the class: printer_ comes first because
// reactor_ and is_time_calculator_ are read through it. An empty resolver is replaced by
// DirectResolver.
PrinterMotionQueuing::PrinterMotionQueuing(const configfile::ConfigWrapper& config, McuResolver resolver)
    : printer_(config.GetPrinter()),
      reactor_(printer_->GetReactor()),
      resolver_(resolver ? std::move(resolver) : McuResolver(DirectResolver)),
      is_time_calculator_(StartArgTrue(*printer_, "time_calculator")),
      steppersyncmgr_(chelper::StepperSyncMgr::Alloc()) {}

PrinterMotionQueuing::~PrinterMotionQueuing() {
  // Joins the emitter threads and releases the command queues through the sinks, which
  // are released after this body.
  steppersyncmgr_.Free();
  // Freed after the manager, so no emitter thread is still running when the moves go away.
  for (chelper::Trapq& tq : trapqs_) chelper::TrapqFree(tq);
}

common::Status PrinterMotionQueuing::Setup() {
  for (const configfile::Object& o : printer_->LookupObjects("mcu")) {
    if (o.obj == nullptr) continue;
    std::shared_ptr<McuClock> clock = resolver_(*o.obj);
    if (clock == nullptr) continue;
    all_mcus_.emplace_back(o.obj.get(), std::move(clock));
  }
  // The primary has to be the first entry, since mcu_ is taken from the front. The lookup below
  // reports a missing "mcu" with its own error; the ConfigError covers one that exists but was not
  // resolved to a clock or is not first.
  if (all_mcus_.empty() || printer_->LookupObjectDefault("mcu", nullptr).get() != all_mcus_.front().first) {
    // The primary microcontroller is required by every configuration.
    TRY(printer_->LookupObject("mcu"));
    return common::Fail(printer_->ConfigError("motion_queuing: object 'mcu' is not a microcontroller"));
  }
  mcu_ = all_mcus_.front().second;
  can_pause_ = !mcu_->IsFileOutput();
  if (can_pause_) {
    flush_timer_ = reactor_->RegisterTimer([this](double eventtime) { return FlushHandler(eventtime); },
                                           reactor::kNever);
  } else {
    flush_timer_ = reactor_->RegisterTimer([this](double eventtime) { return FlushHandlerDebug(eventtime); },
                                           reactor::kNever);
  }
  do_kick_flush_timer_ = true;
  // Clearing can_pause_ ends the waiting loops in AwaitFlushTime and DripUpdateTime after a
  // shutdown. It also makes AdvanceFlushTime derive the history limit from the step-generation
  // time instead of the value kept by Stats.
  printer_->RegisterEventHandler("zelto:shutdown", [this](std::span<const value::Value>) -> common::Result<value::Value> {
    can_pause_ = false;
    return kNull;
  });
  return common::Ok();
}

common::Result<std::shared_ptr<PrinterMotionQueuing>> New(const configfile::ConfigWrapper& config,
                                                          McuResolver resolver) {
  auto mq = std::make_shared<PrinterMotionQueuing>(config, std::move(resolver));
  RETURN_IF_ERROR(mq->Setup());
  return mq;
}

double PrinterMotionQueuing::EstimatedPrintTime(double eventtime) const {
  return mcu_->EstimatedPrintTime(eventtime);
}

// ---- queues, synchronisers and emitters ----------------------------------------------

chelper::Trapq PrinterMotionQueuing::AllocateTrapq() {
  chelper::Trapq tq = chelper::TrapqAlloc();
  if (tq) trapqs_.push_back(tq);
  return tq;
}

void PrinterMotionQueuing::WipeTrapq(chelper::Trapq tq) { chelper::TrapqFinalizeMoves(tq, reactor::kNever, 0); }

// Finds the entry by object address or appends a new one. The reference points into a vector, so a
// later lookup that appends can invalidate it; do not keep it across such a call.
PrinterMotionQueuing::SteppersyncEntry& PrinterMotionQueuing::LookupSteppersync(configfile::PrinterObject& mcu) {
  for (SteppersyncEntry& e : steppersyncs_) {
    if (e.mcu == &mcu) return e;
  }
  std::shared_ptr<McuClock> clock;
  for (const auto& [obj, c] : all_mcus_) {
    if (obj == &mcu) clock = c;
  }
  // Covers an object that Setup did not collect. The result may still be null, which is why users
  // of the entry's clock test it first.
  if (clock == nullptr) clock = resolver_(mcu);
  steppersyncs_.push_back(
      SteppersyncEntry{&mcu, std::move(clock), steppersyncmgr_.AllocStepperSync(), nullptr, std::nullopt});
  return steppersyncs_.back();
}

void PrinterMotionQueuing::SetupMcuMoveQueue(mcu::MCU& mcu, serialhdl::SerialReader* serial, int move_count) {
  SetupMoveQueue(mcu, std::make_unique<SerialReaderSink>(serial), move_count);
}

void PrinterMotionQueuing::SetupMoveQueue(configfile::PrinterObject& mcu, std::unique_ptr<chelper::MessageSink> sink,
                                          int move_count) {
  SteppersyncEntry& e = LookupSteppersync(mcu);
  // The previous sink releases its command queue inside SetupMoveQueue.
  std::unique_ptr<chelper::MessageSink> old = std::move(e.sink);
  e.sink = std::move(sink);
  e.ss.SetupMoveQueue(e.sink.get(), move_count);
  // A starting time base: offset 0 with the nominal frequency in whole hertz, or 1 MHz when the
  // clock is absent or simulated. Stats later replaces it with calibrated values where there is a
  // clock.
  double freq = 1000000.0;
  if (e.clock != nullptr && !e.clock->IsSimulated()) freq = std::trunc(e.clock->McuFreq());
  SetTime(e, 0.0, freq);
}

void PrinterMotionQueuing::SetTime(SteppersyncEntry& e, double offset, double freq) {
  e.ss.SetTime(offset, freq);
  e.time = std::make_pair(offset, freq);
}

chelper::SyncEmitter PrinterMotionQueuing::AllocateSyncEmitter(configfile::PrinterObject& mcu,
                                                              const std::string& name) {
  SteppersyncEntry& e = LookupSteppersync(mcu);
  chelper::SyncEmitter se = e.ss.AllocSyncEmitter(EmitterThreadName(name), !is_time_calculator_);
  if (se) {
    // The synchroniser's time base reaches only the compressors that exist when it is
    // set; a later emitter must not run on no time base at all.
    chelper::StepCompress sc = se.GetStepCompress();
    // If no time base has been set yet, nothing is lost: SetupMoveQueue sets one later, and by
    // then this compressor exists.
    if (sc && e.time) sc.SetTime(e.time->first, e.time->second);
    syncemitters_.push_back(se);
    sync_emitter_to_name_[se.se] = name;
  }
  return se;
}

std::string PrinterMotionQueuing::SyncEmitterName(chelper::SyncEmitter se) const {
  auto it = sync_emitter_to_name_.find(se.se);
  return it == sync_emitter_to_name_.end() ? std::string() : it->second;
}

// ---- flush callbacks -------------------------------------------------------------------

void PrinterMotionQueuing::AddFlushEntry(FlushEntry entry) {
  // Callbacks that add to a trapezoid queue run first, so that what they add is
  // generated in the same pass.
  if (entry.can_add_trapq) {
    // Inserting at the front reverses the order among callbacks of this kind, while the others
    // keep their registration order. Registering A (true), B (false) and C (true) gives C, A, B.
    flush_callbacks_.insert(flush_callbacks_.begin(), std::move(entry));
  } else {
    flush_callbacks_.push_back(std::move(entry));
  }
}

void PrinterMotionQueuing::RegisterFlushCallback(std::shared_ptr<StepFlushCallback> cb, bool can_add_trapq) {
  AddFlushEntry(FlushEntry{std::move(cb), 0, nullptr, can_add_trapq});
}

void PrinterMotionQueuing::UnregisterFlushCallback(const std::shared_ptr<StepFlushCallback>& cb) {
  auto it = std::find_if(flush_callbacks_.begin(), flush_callbacks_.end(),
                         [&](const FlushEntry& e) { return e.cb != nullptr && e.cb == cb; });
  if (it != flush_callbacks_.end()) flush_callbacks_.erase(it);
}

FlushFuncId PrinterMotionQueuing::RegisterFlushFunc(FlushFunc fn, bool can_add_trapq) {
  // Numbers start at 1, so 0 is left for entries that hold a callback object.
  const FlushFuncId id = ++next_flush_func_id_;
  AddFlushEntry(FlushEntry{nullptr, id, std::move(fn), can_add_trapq});
  return id;
}

void PrinterMotionQueuing::UnregisterFlushFunc(FlushFuncId id) {
  auto it = std::find_if(flush_callbacks_.begin(), flush_callbacks_.end(),
                         [&](const FlushEntry& e) { return e.cb == nullptr && e.id == id; });
  if (it != flush_callbacks_.end()) flush_callbacks_.erase(it);
}

// ---- flushing --------------------------------------------------------------------------

void PrinterMotionQueuing::CheckStepGenerationScanWindows() {
  // Starts again from the minimum instead of the current value, so the delay can also shrink.
  // Windows of 0.020 before and 0.035 after give 0.035. Run it again whenever an emitter's
  // kinematics or windows change.
  double delay = kMinKinFlushDelay;
  for (chelper::SyncEmitter se : syncemitters_) {
    chelper::StepperKinematics sk = se.GetStepperKinematics();
    if (!sk) continue;
    delay = std::max({delay, chelper::ItersolveGetGenStepsPreActive(sk), chelper::ItersolveGetGenStepsPostActive(sk)});
  }
  kin_flush_delay_ = delay;
}

double PrinterMotionQueuing::CalcStepGenRestart(double est_print_time) {
  // New motion starts at least 0.1 s after the machine's time and not before steps already
  // generated, plus the scan window. With a delay of 0.001, machine time 10.0 and last generation
  // 10.5 give 10.501; last generation 9.0 gives 10.101.
  return std::max(est_print_time + 0.1, last_step_gen_time_) + kin_flush_delay_;
}

common::Status PrinterMotionQueuing::AdvanceFlushTime(double want_flush_time, double want_step_gen_time) {
  // Taking the maximum with the last marks keeps both from going back, so a caller passes 0 for
  // the one it does not care about. Wanting steps to 5.0 alone flushes to at least 4.95; wanting a
  // flush to 5.2 alone also generates steps to at least 5.2.
  const double flush_time =
      std::max({want_flush_time, last_flush_time_, want_step_gen_time - kStepCompressFlushTime});
  const double step_gen_time = std::max({want_step_gen_time, last_step_gen_time_, flush_time});
  {
    // Callbacks must not pause the reactor: other work could then run in the middle of a flush,
    // while the marks still hold their old values.
    reactor::PreventPause no_pause = reactor_->AssertNoPause();
    // A callback may unregister itself (or others) while it runs.
    const std::vector<FlushEntry> callbacks = flush_callbacks_;
    for (const FlushEntry& e : callbacks) {
      if (e.cb != nullptr) {
        e.cb->FlushCallback(flush_time, step_gen_time);
      } else if (e.fn) {
        e.fn(flush_time, step_gen_time);
      }
    }
  }
  // Later steps can still depend on moves up to the scan window back, so finalising stays that far
  // behind generation.
  const double trapq_free_time = step_gen_time - kin_flush_delay_;
  // Without real-time pacing the machine's clock says nothing useful about age, so history is kept
  // for 30 s behind the generated motion. Freeing at 100.0 gives a limit of 70.0, and early times
  // are held at 0.
  const double clear_history_time = (!can_pause_ || is_time_calculator_)
                                        ? std::max(0.0, trapq_free_time - kMoveHistoryExpire)
                                        : clear_history_time_;
  // Calculator mode has no step compressors, so it just moves each kinematics' position to the new
  // time.
  if (is_time_calculator_) {
    for (chelper::SyncEmitter se : syncemitters_) {
      chelper::StepperKinematics sk = se.GetStepperKinematics();
      if (sk) chelper::ItersolveUpdatePosition(sk, step_gen_time);
    }
  } else {
    chelper::SyncEmitter failed = steppersyncmgr_.GenSteps(flush_time, step_gen_time, clear_history_time);
    // A non-empty handle names the emitter that failed. The return below leaves both marks at the
    // last successful flush, and the details report the attempted and previous times.
    if (failed) {
      value::Map details{{"queue_name", value::Value(SyncEmitterName(failed))},
                         {"flush_time", value::Value(flush_time)},
                         {"step_gen_time", value::Value(step_gen_time)},
                         {"last_flush_time", value::Value(last_flush_time_)},
                         {"last_step_gen_time", value::Value(last_step_gen_time_)},
                         {"clear_history_time", value::Value(clear_history_time)}};
      printer_->InvokeShutdown(std::string(kStepcompressError), value::Value(std::move(details)));
      return common::Fail(errors::NewMCUError(kStepcompressError));
    }
  }
  last_flush_time_ = flush_time;
  last_step_gen_time_ = step_gen_time;
  // Comes after generation, which still reads these moves.
  for (chelper::Trapq tq : trapqs_) chelper::TrapqFinalizeMoves(tq, trapq_free_time, clear_history_time);
  return common::Ok();
}

// Only waits; the caller does the flushing. The loop ends when the background timer has already
// flushed far enough, when the machine is within 0.4 s of the wanted time, or when pausing is no
// longer allowed.
common::Status PrinterMotionQueuing::AwaitFlushTime(double want_flush_time) {
  if (is_time_calculator_) return common::Ok();
  while (want_flush_time > last_flush_time_ && can_pause_) {
    const double now = reactor_->Monotonic();
    const double est = EstimatedPrintTime(now);
    // Wanting 12.0 at machine time 11.0 waits 0.6 s. Wanting 15.0 at 10.0 would need 4.6 s, but
    // each pause is cut to 1 s so that the conditions and the clock estimate are checked again.
    const double wait = want_flush_time - kBgFlushHighTime - est;
    // A wait too small to move the clock counts as none (a virtual clock would spin).
    const double until = now + std::min(1.0, wait);
    if (wait <= 0.0 || until <= now) break;
    reactor_->Pause(until);
  }
  return common::Ok();
}

void PrinterMotionQueuing::NoteMcuMovequeueActivity(double mq_time, bool is_step_gen) {
  if (is_step_gen) {
    // Kinematics look past the end of a move, so generation has to run on by the scan window. The
    // shift comes before both maxima: activity to 8.0 with a delay of 0.02 raises both needs to at
    // least 8.02.
    mq_time += kin_flush_delay_;
    need_step_gen_time_ = std::max(need_step_gen_time_, mq_time);
  }
  need_flush_time_ = std::max(need_flush_time_, mq_time);
  if (is_time_calculator_) {
    // No steps are generated in calculator mode, so this cannot fail.
    (void)AdvanceFlushTime(mq_time, 0.0);
  } else if (do_kick_flush_timer_) {
    // One kick is enough until a handler sets the flag again, so frequent calls do not keep
    // rescheduling the timer.
    do_kick_flush_timer_ = false;
    reactor_->UpdateTimer(flush_timer_, reactor::kNow);
  }
}

common::Status PrinterMotionQueuing::FlushAllSteps() {
  // Read once before waiting, because other work may raise the need during a pause and would
  // otherwise move the target.
  const double want = need_step_gen_time_;
  RETURN_IF_ERROR(AwaitFlushTime(want));
  return AdvanceFlushTime(want, 0.0);
}

double PrinterMotionQueuing::FlushHandler(double eventtime) {
  common::Status status = common::Ok();
  double next = reactor::kNever;
  try {
    const double est = EstimatedPrintTime(eventtime);
    // The need already includes one scan window, so this stops one window before the noted end of
    // motion. The remainder is generated by the other branch, where the flush time pulls step
    // generation along.
    const double aggr_sg_time = need_step_gen_time_ - 2.0 * kin_flush_delay_;
    if (last_step_gen_time_ < aggr_sg_time) {
      // Steppers are moving: generate in whole batches from the last one, at most
      // kBgFlushSgHighTime ahead of the machine.
      double want_sg_time = est + kBgFlushSgHighTime;
      double next_batch_time = last_step_gen_time_ + kBgFlushBatchTime;
      // With the last batch at 10.00, machine time 9.60 allows 10.30, so the batch to 10.25 is
      // made. At 9.50 the limit is 10.20, so the target falls back to 10.00 and nothing is
      // generated. If even the next batch would end in the machine's past, one larger advance goes
      // straight to the limit.
      if (next_batch_time > est) {
        if (next_batch_time > want_sg_time + 0.005) next_batch_time = last_step_gen_time_;
        want_sg_time = next_batch_time;
      }
      want_sg_time = std::min(want_sg_time, aggr_sg_time);
      if (want_sg_time > last_step_gen_time_) status = AdvanceFlushTime(0.0, want_sg_time);
    } else {
      // Only output or step remnants pending.
      const double want_flush_time = std::min(est + kBgFlushHighTime, need_flush_time_ + kBgFlushExtraTime);
      // The target runs 0.25 s past the noted need, so that remnants go out too, but stays within
      // 0.4 s of the machine.
      if (want_flush_time > last_flush_time_) status = AdvanceFlushTime(want_flush_time, 0.0);
    }
    if (status) {
      // Tested again with the new marks, and with needs that callbacks may have raised. The
      // wake-up comes when the lead has fallen to 0.45 s, where one more 0.25 s batch just reaches
      // the 0.7 s limit: steps to 10.25 at machine time 9.60 give a wait of 0.2 s.
      if (last_step_gen_time_ < need_step_gen_time_ - 2.0 * kin_flush_delay_) {
        next = eventtime + (last_step_gen_time_ - kBgFlushSgLowTime - est);
      } else {
        do_kick_flush_timer_ = true;
        // Sleeps until the next kick once everything noted is flushed with its extra margin.
        // Otherwise it wakes when the lead is down to 0.2 s: flushed to 10.4 at machine time 10.0
        // means 0.2 s from now.
        next = last_flush_time_ >= need_flush_time_ + kBgFlushExtraTime
                   ? reactor::kNever
                   : eventtime + (last_flush_time_ - kBgFlushLowTime - est);
      }
    }
  } catch (const common::Panic&) {
    // A panic is passed on, while other exceptions become a status and share the shutdown path
    // below.
    throw;
  } catch (...) {
    status = common::Fail(common::ErrorFromException(std::current_exception()));
  }
  if (!status) {
    // The host is shut down; the timer sleeps for good.
    logging::Exceptionf("Exception in flush_handler: %v", status.error());
    printer_->InvokeShutdown("Exception in flush_handler");
    return reactor::kNever;
  }
  return next;
}

double PrinterMotionQueuing::FlushHandlerDebug(double eventtime) {
  (void)eventtime;
  common::Status status = common::Ok();
  double next = reactor::kNever;
  try {
    // The newest 1.5 s of noted motion is held back while batches are being made, since more may
    // still be queued behind it.
    const double faux_time = need_flush_time_ - kDebugFlushLag;
    int flush_count = 0;
    while (status && last_step_gen_time_ < faux_time) {
      double target = last_step_gen_time_ + kBgFlushBatchTime;
      // After more than 100 batches in one call, a long gap is crossed in one advance of whole
      // batches. From 30.0 to 40.0 the target is 30.25, plus 39 batches of 0.25, which gives 40.0.
      if (flush_count > kDebugFlushSkipAfter && faux_time > target) {
        target += std::trunc((faux_time - target) * 4.0) * kBgFlushBatchTime;
      }
      status = AdvanceFlushTime(0.0, target);
      ++flush_count;
    }
    if (status) {
      // If any batch was made, the timer runs again at once, which gives other work a turn to
      // queue more. A run that finds nothing to generate flushes the held-back rest and then
      // sleeps until kicked.
      if (flush_count > 0) {
        next = reactor::kNow;
      } else {
        status = AdvanceFlushTime(need_flush_time_ + kBgFlushExtraTime, 0.0);
        do_kick_flush_timer_ = true;
      }
    }
  } catch (const common::Panic&) {
    throw;
  } catch (...) {
    status = common::Fail(common::ErrorFromException(std::current_exception()));
  }
  if (!status) {
    logging::Exceptionf("Exception in flush_handler_debug: %v", status.error());
    printer_->InvokeShutdown("Exception in flush_handler_debug");
    return reactor::kNever;
  }
  return next;
}

// ---- drip moves --------------------------------------------------------------------------

common::Status PrinterMotionQueuing::DripUpdateTime(double start_time, double end_time,
                                                    reactor::DripCompletion& completion) {
  // The start time stays listed for CheckDripTiming until this call returns; Forget removes one
  // equal entry on each way out, errors included.
  drip_start_times_.push_back(start_time);
  struct Forget {
    std::vector<double>& times;
    double t;
    ~Forget() {
      auto it = std::find(times.begin(), times.end(), t);
      if (it != times.end()) times.erase(it);
    }
  } forget{drip_start_times_, start_time};

  RETURN_IF_ERROR(AwaitFlushTime(start_time));
  // The drip loop does its own flushing; the background timer would run ahead.
  reactor_->UpdateTimer(flush_timer_, reactor::kNever);
  // With the flag clear, the NoteMcuMovequeueActivity calls in the loop raise the needs without
  // waking the timer.
  do_kick_flush_timer_ = false;
  RETURN_IF_ERROR(AdvanceFlushTime(start_time - 0.001, start_time));
  double flush_time = start_time;
  while (flush_time < end_time && !completion.Test()) {
    const double now = reactor_->Monotonic();
    const double est = EstimatedPrintTime(now);
    // Each 0.05 s segment waits until the machine is within 0.1 s of the last one. At flush time
    // 5.00 and machine time 4.85 it waits 0.05 s, then generates to 5.05. The short lead limits
    // how much motion is already committed when completion fires.
    const double wait = flush_time - est - kDripTime;
    if (wait > 0.0 && can_pause_ && now + wait > now) {
      // Returns early if completion fires; the loop condition then ends the move before another
      // segment is made.
      completion.Wait(now + wait);
      continue;
    }
    flush_time = std::min(flush_time + kDripSegmentTime, end_time);
    NoteMcuMovequeueActivity(flush_time, true);
    RETURN_IF_ERROR(AdvanceFlushTime(flush_time - 0.001, flush_time));
  }
  reactor_->UpdateTimer(flush_timer_, reactor::kNow);
  // Runs generation on by the scan window so the last segment is finished. After an early stop
  // flush_time is the end of the last segment made, not end_time.
  return AdvanceFlushTime(flush_time + kin_flush_delay_, 0.0);
}

std::optional<double> PrinterMotionQueuing::CheckDripTiming() const {
  if (drip_start_times_.empty()) return std::nullopt;
  return *std::min_element(drip_start_times_.begin(), drip_start_times_.end());
}

std::pair<bool, std::string> PrinterMotionQueuing::Stats(double eventtime) {
  for (SteppersyncEntry& e : steppersyncs_) {
    if (e.clock == nullptr) continue;
    // Calibrated at the time up to which steps exist, so the new time base applies from where
    // generation goes on. SetTime also keeps it for emitters allocated later.
    const auto [offset, freq] = e.clock->CalibrateClock(last_step_gen_time_, eventtime);
    SetTime(e, offset, freq);
  }
  // Follows the machine's clock, so 30 s of executed motion stays available: time 100 gives 70,
  // and time 12 gives 0. AdvanceFlushTime uses this value while pausing is allowed.
  clear_history_time_ = std::max(0.0, EstimatedPrintTime(eventtime) - kMoveHistoryExpire);
  return {false, ""};
}

}  // namespace zelto::motion_queuing
