#include "motionhost/internal/mcu/trsync.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::mcu {

namespace {

constexpr const char* kTrsyncStartFormat = "trsync_start oid=%c report_clock=%u report_ticks=%u expire_reason=%c";
constexpr const char* kTrsyncSetTimeoutFormat = "trsync_set_timeout oid=%c clock=%u";
constexpr const char* kTrsyncTriggerFormat = "trsync_trigger oid=%c reason=%c";
constexpr const char* kStepperStopFormat = "stepper_stop_on_trigger oid=%c trsync_oid=%c";

bool SameStepper(const StepperPtr& a, const StepperPtr& b) { return a.get() == b.get(); }

// The final stop query: resent this often, given up this long after the first send.
constexpr double kStopQueryResend = 0.5;
constexpr double kStopQueryGiveUp = 5.0;

// How long past a move's end on the board the trigger wait still takes the board's own
// report: several report periods of a single board, and room for a loaded host.
constexpr double kTriggerReportMargin = 0.5;

}  // namespace

chelper::serialqueue* RawSerialQueue(MCU& m) {
  serialhdl::SerialReader* serial = m.GetSerial();
  if (m.IsSimulated() || serial == nullptr) {
    return nullptr;
  }
  return serial->RawSerialQueue();
}

// ---- MCUTrsync -------------------------------------------------------------------

MCUTrsync::MCUTrsync(MCU& m, std::shared_ptr<chelper::Trdispatch> td)
    : mcu(&m), trdispatch(std::move(td)), reactor(m.GetPrinter()->GetReactor()) {}

std::shared_ptr<MCUTrsync> MCUTrsync::New(MCU& m, std::shared_ptr<chelper::Trdispatch> td) {
  std::shared_ptr<MCUTrsync> t(new MCUTrsync(m, std::move(td)));
  t->oid = m.CreateOid();
  t->cmdQueue = m.AllocCommandQueue();
  m.RegisterConfigCallback([self = t]() { return self->BuildConfig(); });
  std::weak_ptr<MCUTrsync> weak = t;
  m.GetPrinter()->RegisterEventHandler(
      "zelto:shutdown", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
        auto self = weak.lock();
        if (!self) return value::Value();
        // No fan-out is wanted once the printer is shut down, and a stopped engine no
        // longer touches the boards' serial queues while the links are torn down.
        if (self->trdispatch) self->trdispatch->Stop();
        if (auto c = self->TakeCompletion()) c->Complete(value::Value(false));
        return value::Value();
      });
  return t;
}

common::Status MCUTrsync::BuildConfig() {
  mcu->AddConfigCmd(common::Sprintf("config_trsync oid=%d", oid));
  mcu->AddConfigCmd(common::Sprintf("trsync_start oid=%d report_clock=0 report_ticks=0 expire_reason=0", oid), false,
                    true);
  // A dictionary without the trsync commands cannot home: fail the connect with the
  // look-up error rather than arm a group that can never stop.
  auto start = mcu->LookupCommand(kTrsyncStartFormat, cmdQueue);
  if (!start) return std::unexpected(start.error());
  auto setTimeout = mcu->LookupCommand(kTrsyncSetTimeoutFormat, cmdQueue);
  if (!setTimeout) return std::unexpected(setTimeout.error());
  auto trigger = mcu->LookupCommand(kTrsyncTriggerFormat, cmdQueue);
  if (!trigger) return std::unexpected(trigger.error());
  auto stepperStop = mcu->LookupCommand(kStepperStopFormat, cmdQueue);
  if (!stepperStop) return std::unexpected(stepperStop.error());
  auto query = mcu->LookupQueryCommand(kTrsyncTriggerFormat, kTrsyncStateFormat, oid, cmdQueue, false);
  if (!query) return std::unexpected(query.error());
  auto state = mcu->LookupCommand(kTrsyncStateFormat);
  if (!state) return std::unexpected(state.error());
  trsyncStartCmd = *start;
  trsyncSetTimeout = *setTimeout;
  trsyncTriggerCmd = *trigger;
  stepperStopCmd = *stepperStop;
  trsyncQueryCmd = *query;
  if (trdispatch && cmdQueue) {
    trdispatchMcu =
        trdispatch->AllocMcu(RawSerialQueue(*mcu), cmdQueue->raw(), static_cast<std::uint32_t>(oid),
                             trsyncSetTimeout->GetCommandTag(), trsyncTriggerCmd->GetCommandTag(), (*state)->GetCommandTag());
  }
  return {};
}

void MCUTrsync::AddStepper(const StepperPtr& s) {
  for (const StepperPtr& have : steppers) {
    if (SameStepper(have, s)) return;
  }
  steppers.push_back(s);
}

reactor::CompletionPtr MCUTrsync::TakeCompletion() {
  std::lock_guard<std::mutex> lk(stateMu);
  return std::exchange(triggerCompletion, nullptr);
}

void MCUTrsync::Start(double printTime, double reportOffset, reactor::CompletionPtr completion,
                      double expireTimeout) {
  {
    std::lock_guard<std::mutex> lk(stateMu);
    triggerCompletion = std::move(completion);
    hasHomeEndClock = false;
  }
  deferredRetract = false;
  const std::uint64_t clock = mcu->PrintTimeToClock(printTime);
  const std::uint64_t expireTicks = mcu->SecondsToClock(expireTimeout);
  const std::uint64_t expireClock = clock + expireTicks;
  const std::uint64_t reportTicks = mcu->SecondsToClock(expireTimeout * 0.3);
  const std::uint64_t reportClock =
      clock + static_cast<std::uint64_t>(static_cast<double>(reportTicks) * reportOffset + 0.5);
  const auto minExtendTicks = static_cast<std::uint64_t>(0.8 * static_cast<double>(reportTicks) + 0.5);
  trdispatchMcu.Setup(clock, expireClock, expireTicks, minExtendTicks);
  std::weak_ptr<MCUTrsync> weak = weak_from_this();
  responseTrsync = mcu->RegisterSerialResponse(
      [weak](const msgproto::Params& p) {
        if (auto self = weak.lock()) self->HandleTrsyncState(p);
      },
      kTrsyncStateFormat, oid);
  if (!trsyncStartCmd) return;  // never configured
  trsyncStartCmd->Send({oid, reportClock, reportTicks, ReasonCommsTimeout}, 0, clock);
  for (const StepperPtr& s : steppers) {
    stepperStopCmd->Send({s->GetOid(), oid});
  }
  trsyncSetTimeout->Send({oid, expireClock}, 0, clock);
}

void MCUTrsync::HandleTrsyncState(const msgproto::Params& params) {
  if (msgproto::ParamInt(params, "can_trigger") == 0) {
    if (auto c = TakeCompletion()) {
      const bool failed = msgproto::ParamInt(params, "trigger_reason") >= ReasonCommsTimeout;
      reactor->AsyncComplete(c, value::Value(failed));
    }
    return;
  }
  bool pastEnd = false;
  {
    std::lock_guard<std::mutex> lk(stateMu);
    if (hasHomeEndClock) {
      const std::uint64_t clock =
          mcu->Clock32ToClock64(static_cast<std::uint32_t>(msgproto::ParamInt(params, "clock")));
      if (clock >= homeEndClock) {
        hasHomeEndClock = false;
        pastEnd = true;
      }
    }
  }
  if (pastEnd && trsyncTriggerCmd) {
    trsyncTriggerCmd->Send({oid, ReasonPastEndTime});
  }
}

void MCUTrsync::SetHomeEndTime(double homeEndTime) {
  const std::uint64_t clock = mcu->PrintTimeToClock(homeEndTime);
  std::lock_guard<std::mutex> lk(stateMu);
  homeEndClock = clock;
  hasHomeEndClock = true;
}

void MCUTrsync::Unregister() {
  if (responseTrsync) {
    responseTrsync->Unregister();
    responseTrsync = nullptr;
  }
  TakeCompletion();
}

int MCUTrsync::Stop() {
  Unregister();
  if (mcu->IsFileOutput()) {
    return ReasonEndstopHit;
  }
  if (!trsyncQueryCmd) {
    return ReasonCommsTimeout;
  }
  auto params = QueryFinalState();
  if (!params) {
    return ReasonCommsTimeout;
  }
  if (!deferredRetract) {
    for (const StepperPtr& s : steppers) {
      s->NoteHomingEnd();
    }
  }
  deferredRetract = false;
  return static_cast<int>(msgproto::ParamInt(*params, "trigger_reason"));
}

// The link's synchronous query first waits for the board to acknowledge it, without a
// time limit: a board that stopped answering would hang the homing move (and the G-code
// lock) until the link is closed. So the trigger is sent as a plain command and the
// answer is taken from the state reports, resent and given up on the way the link's
// asynchronous queries are. Once a trsync has triggered its reason no longer changes,
// so any report with can_trigger 0 is the answer.
std::optional<msgproto::Params> MCUTrsync::QueryFinalState() {
  if (mcu->IsSimulated()) {
    auto params = trsyncQueryCmd->Send({oid, ReasonHostRequest});
    if (!params) return std::nullopt;
    return std::move(*params);
  }
  struct Answer {
    std::mutex mu;
    std::optional<msgproto::Params> params;
  };
  auto answer = std::make_shared<Answer>();
  reactor::CompletionPtr done = reactor->NewCompletion();
  reactor::Reactor* r = reactor;
  auto registration = mcu->RegisterSerialResponse(
      [answer, done, r](const msgproto::Params& p) {
        if (msgproto::ParamInt(p, "can_trigger") != 0) return;
        {
          std::lock_guard<std::mutex> lk(answer->mu);
          if (answer->params) return;
          answer->params = p;
        }
        r->AsyncComplete(done, value::Value(true));
      },
      kTrsyncStateFormat, oid);
  const double giveUp = reactor->Monotonic() + kStopQueryGiveUp;
  do {
    trsyncTriggerCmd->Send({oid, ReasonHostRequest});
    done->Wait(std::min(reactor->Monotonic() + kStopQueryResend, giveUp));
  } while (!done->Test() && reactor->Monotonic() < giveUp);
  if (registration) registration->Unregister();
  std::lock_guard<std::mutex> lk(answer->mu);
  return answer->params;
}

void MCUTrsync::Release() {
  Unregister();
  std::lock_guard<std::mutex> lk(stateMu);
  hasHomeEndClock = false;
  deferredRetract = false;
}

// ---- TriggerDispatch -------------------------------------------------------------

TriggerDispatch::TriggerDispatch(MCU& m)
    : mcu(&m), trdispatch(std::make_shared<chelper::Trdispatch>(chelper::Trdispatch::Alloc())) {
  trsyncs.push_back(MCUTrsync::New(m, trdispatch));
}

TriggerDispatch::~TriggerDispatch() = default;

void TriggerDispatch::SetDeferredRetract(bool enabled) {
  for (const auto& t : trsyncs) t->SetDeferredRetract(enabled);
}

void TriggerDispatch::AddStepper(const StepperPtr& s) {
  std::shared_ptr<MCUTrsync> target;
  for (const auto& t : trsyncs) {
    if (t->GetMcu() == s->GetMcu()) {
      target = t;
      break;
    }
  }
  if (!target) {
    target = MCUTrsync::New(*s->GetMcu(), trdispatch);
    trsyncs.push_back(target);
  }
  target->AddStepper(s);
  const std::string name = s->GetName();
  if (name.size() < 9 || !name.starts_with("stepper_")) {
    return;
  }
  for (const auto& t : trsyncs) {
    if (t == target) continue;
    for (const StepperPtr& other : t->GetSteppers()) {
      const std::string oname = other->GetName();
      if (oname.size() >= 9 && oname.compare(0, 9, name, 0, 9) == 0) {
        common::Raise(errors::NewConfigError("Multi-mcu homing not supported on multi-mcu shared axis"));
      }
    }
  }
}

std::vector<StepperPtr> TriggerDispatch::GetSteppers() const {
  std::vector<StepperPtr> out;
  for (const auto& t : trsyncs) {
    const auto s = t->GetSteppers();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

reactor::CompletionPtr TriggerDispatch::Start(double printTime) {
  triggerCompletion = mcu->GetPrinter()->GetReactor()->NewCompletion();
  const double expireTimeout = trsyncs.size() == 1 ? 0.25 : 0.025;
  const auto n = static_cast<double>(trsyncs.size());
  for (std::size_t i = 0; i < trsyncs.size(); i++) {
    trsyncs[i]->Start(printTime, static_cast<double>(i) / n, triggerCompletion, expireTimeout);
  }
  trdispatch->Start(ReasonHostRequest);
  return triggerCompletion;
}

void TriggerDispatch::WaitEnd(double endTime) {
  trsyncs.front()->SetHomeEndTime(endTime);
  reactor::CompletionPtr c = triggerCompletion;
  if (!c) return;
  // Nothing reports back from a file or from a simulated board: the move simply ends.
  if (mcu->IsFileOutput() || mcu->IsSimulated()) {
    c->Complete(value::Value(true));
  }
  // A board sends its trigger report once, and a lost one would hold the homing move
  // (and the G-code lock) for ever. Past the move's end on the board, plus a margin for
  // the reports in flight, the wait ends: Stop's retried query then reads how each
  // trsync ended, so a lost report costs a query, never the move.
  reactor::Reactor* r = mcu->GetPrinter()->GetReactor();
  while (!c->Test()) {
    const double now = r->Monotonic();
    const double left = endTime + kTriggerReportMargin - mcu->EstimatedPrintTime(now);
    if (left <= 0) {
      logging::Infof("mcu '%s': no trigger report for trsync %d by the end of the move; asking the boards",
                     mcu->GetName(), trsyncs.front()->GetOid());
      return;
    }
    c->Wait(now + left);
  }
}

int TriggerDispatch::Stop() {
  trdispatch->Stop();
  if (trsyncs.empty()) {
    return ReasonCommsTimeout;
  }
  triggerCompletion = nullptr;
  std::vector<int> reasons;
  reasons.reserve(trsyncs.size());
  for (const auto& t : trsyncs) reasons.push_back(t->Stop());
  for (int r : reasons) {
    if (r >= ReasonCommsTimeout) return r;
  }
  return reasons.front();
}

void TriggerDispatch::Release() {
  trdispatch->Stop();
  for (const auto& t : trsyncs) t->Release();
  triggerCompletion = nullptr;
}

}  // namespace zelto::mcu
