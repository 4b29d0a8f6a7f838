/*
 * Holds the values set by G-code until motion queuing flushes past their print time, then hands
 * them to the output's callback. A value passes from QueueGCodeRequest through the tool head's
 * look-ahead callback, which supplies the time, into rqueue_, and leaves it in FlushNotification.
 * Asynchronous values go round rqueue_ and reach the callback from IssueAsync at once. Both ways
 * read and raise next_min_flush_time_, and this shared time is what keeps their actions apart.
 */
#include "motionhost/internal/extras/output_pin/request_queue.h"

#include <algorithm>
#include <utility>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/stepper/typename.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::output_pin {

namespace {

// Wraps a real tool head for the queue and shares its ownership, so the tool head lives at least
// as long as the view.
class ToolheadView final : public LookaheadToolhead {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  void RegisterLookaheadCallback(std::function<void(double)> callback) override {
    th_->RegisterLookaheadCallback(std::move(callback));
  }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

common::Result<std::shared_ptr<LookaheadToolhead>> AsLookaheadToolhead(const configfile::ObjectPtr& obj) {
  // The interface is tried first, so any object that offers it can stand as the tool head. A null
  // object fails both casts and ends in the error below.
  if (auto view = std::dynamic_pointer_cast<LookaheadToolhead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<LookaheadToolhead>(std::make_shared<ToolheadView>(th));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

common::Result<std::shared_ptr<LookaheadToolhead>> LookupLookaheadToolhead(configfile::Printer& printer) {
  return AsLookaheadToolhead(TRY(printer.LookupObject("toolhead")));
}

// Reads the spacing from mcu at once, so mcu must not be null; New checks that before it comes
// here.
GCodeRequestQueue::GCodeRequestQueue(configfile::Printer* printer, mcu::MCU* mcu, RequestCallback callback,
                                     std::shared_ptr<motion_queuing::MotionQueuing> motion_queuing)
    : printer_(printer),
      mcu_(mcu),
      callback_(std::move(callback)),
      motion_queuing_(std::move(motion_queuing)),
      spacing_(mcu->MinScheduleTime()) {}

common::Result<std::shared_ptr<GCodeRequestQueue>> GCodeRequestQueue::New(const configfile::ConfigWrapper& config,
                                                                          mcu::MCU* mcu, RequestCallback callback) {
  configfile::Printer* printer = config.GetPrinter();
  auto mq_obj = TRY(printer->LoadObject(config, "motion_queuing"));
  auto mq = std::dynamic_pointer_cast<motion_queuing::MotionQueuing>(mq_obj);
  if (!mq) {
    return common::Fail(errors::NewConfigError("Internal error: motion_queuing object has wrong type: %T",
                                               stepper::GoTypeName(mq_obj.get())));
  }
  // Outputs time their changes by their microcontroller; a pin that names none cannot
  // be driven.
  if (mcu == nullptr) {
    return common::Fail(
        errors::NewConfigError("Section '%s': its pin names no microcontroller to time changes by", config.GetName()));
  }
  // The shared pointer has to exist before anything calls weak_from_this, and the private
  // constructor is out of reach for make_shared.
  std::shared_ptr<GCodeRequestQueue> q(new GCodeRequestQueue(printer, mcu, std::move(callback), mq));
  // The callbacks registered below outlive this call. A weak pointer keeps them from holding the
  // queue alive, and makes them do nothing once it is gone.
  std::weak_ptr<GCodeRequestQueue> weak = q;
  mq->RegisterFlushFunc(
      [weak](double flush_time, double step_gen_time) {
        if (auto self = weak.lock()) self->FlushNotification(flush_time, step_gen_time);
      },
      false);
  printer->RegisterEventHandler("zelto:connect", [weak](std::span<const value::Value>) {
    auto self = weak.lock();
    return stepper::EventResult(self ? self->HandleConnect() : common::Ok());
  });
  return q;
}

common::Status GCodeRequestQueue::HandleConnect() {
  toolhead_ = TRY(LookupLookaheadToolhead(*printer_));
  return common::Ok();
}

common::Status GCodeRequestQueue::QueueGCodeRequest(double value) {
  if (!toolhead_) return common::Fail(errors::NewConfigError("Internal error: toolhead is not available"));
  std::weak_ptr<GCodeRequestQueue> weak = weak_from_this();
  // The value is fixed now, but the print time is known only when the callback runs, so rqueue_
  // gets its entry then.
  toolhead_->RegisterLookaheadCallback([weak, value](double print_time) {
    if (auto self = weak.lock()) self->AddRequest(print_time, value);
  });
  return common::Ok();
}

void GCodeRequestQueue::AddRequest(double print_time, double value) {
  // The entry goes in first: noting the activity may flush at once, and that flush has to find it.
  rqueue_.push_back(Entry{print_time, value});
  motion_queuing_->NoteMcuMovequeueActivity(print_time, false);
}

// Works from the front of the queue. A request is due at its own time or at next_min_flush_time_,
// whichever is later: after an action at 1.0 with a spacing of 0.1, a request for 1.05 is due at
// 1.1.
void GCodeRequestQueue::FlushNotification(double flush_time, double /*step_gen_time*/) {
  while (!rqueue_.empty()) {
    const double due = std::max(rqueue_.front().print_time, next_min_flush_time_);
    if (due > flush_time) return;
    // Requests that fall due together collapse into the last of them.
    std::size_t last = 0;
    while (last + 1 < rqueue_.size() && rqueue_[last + 1].print_time <= due) ++last;
    const RequestAction action = callback_(due, rqueue_[last].value);
    // A time that comes with the empty word is ignored; with any other word, even an unknown one,
    // it can hold back the next action.
    if (!action.word.empty()) next_min_flush_time_ = std::max(next_min_flush_time_, action.time);
    if (action.word == kDiscard) {
      rqueue_.erase(rqueue_.begin(), rqueue_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      continue;
    }
    // With these two words the chosen request stays at the front for its next turn, and only the
    // older ones it replaced are removed.
    const bool keep = action.word == kReschedule || action.word == kRepeat;
    rqueue_.erase(rqueue_.begin(), rqueue_.begin() + static_cast<std::ptrdiff_t>(keep ? last : last + 1));
    // Nothing was applied, so no spacing is added; the loop looks at the same request again under
    // the raised time.
    if (action.word == kReschedule) continue;
    next_min_flush_time_ = std::max(next_min_flush_time_, due + spacing_);
    // Noting the activity may flush again at once (calculator mode); the queue is
    // consistent by now.
    motion_queuing_->NoteMcuMovequeueActivity(next_min_flush_time_, false);
  }
}

// Aims one spacing ahead of the present, which leaves that much time for the change to reach the
// microcontroller.
void GCodeRequestQueue::SendAsyncRequest(double value) {
  const double now = printer_->GetReactor()->Monotonic();
  IssueAsync(mcu_->EstimatedPrintTime(now + spacing_), value);
}

void GCodeRequestQueue::SendAsyncRequestAt(double value, double print_time) { IssueAsync(print_time, value); }

void GCodeRequestQueue::IssueAsync(double print_time, double value) {
  while (true) {
    const double due = std::max(print_time, next_min_flush_time_);
    const RequestAction action = callback_(due, value);
    if (!action.word.empty()) next_min_flush_time_ = std::max(next_min_flush_time_, action.time);
    if (action.word == kDiscard) return;
    if (action.word == kReschedule) continue;
    next_min_flush_time_ = std::max(next_min_flush_time_, due + spacing_);
    if (action.word != kRepeat) return;
  }
}

}  // namespace zelto::extras::output_pin
