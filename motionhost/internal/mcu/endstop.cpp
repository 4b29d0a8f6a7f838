/*
 * Turns an endstop pin into microcontroller commands that sample the pin and report a hit to a
 * trigger group. Creation reserves the oid and queues a configuration callback, which later
 * declares the pin and looks up the home and query commands. A homing move arms the group and then
 * the pin, waits for the group to end, disarms the pin and works out when the hit happened. The
 * rest interval computed while arming is kept for that last step, so HomeWait has to follow the
 * HomeStart it belongs to.
 */
#include "motionhost/internal/mcu/endstop.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/mcu/pin_objects.h"

namespace zelto::mcu {

namespace {
constexpr const char* kEndstopHomeFormat =
    "endstop_home oid=%c clock=%u sample_ticks=%u sample_count=%c rest_ticks=%u pin_value=%c trsync_oid=%c "
    "trigger_reason=%c";
constexpr const char* kEndstopQueryFormat = "endstop_query_state oid=%c";
constexpr const char* kEndstopStateFormat = "endstop_state oid=%c homing=%c next_clock=%u pin_value=%c";
}  // namespace

MCUEndstop::MCUEndstop(MCU& m, const pins::PinParams& params)
    : mcu(&m), pin(params.Pin), pullup(params.Pullup), invert(params.Invert) {}

std::shared_ptr<MCUEndstop> MCUEndstop::New(MCU& m, const pins::PinParams& params) {
  std::shared_ptr<MCUEndstop> e(new MCUEndstop(m, params));
  // The endstop's oid and builder come before its group's first trsync.
  e->oid = m.CreateOid();
  // The callback owns a reference, so the endstop lives at least as long as the callback is held.
  // It must not run before New has set dispatch, because BuildConfig takes its command queue from
  // there.
  m.RegisterConfigCallback([self = e]() { return self->BuildConfig(); });
  e->dispatch = std::make_unique<TriggerDispatch>(m);
  return e;
}

common::Status MCUEndstop::BuildConfig() {
  mcu->AddConfigCmd(common::Sprintf("config_endstop oid=%d pin=%s pull_up=%d", oid, pin, pullup));
  // Uses the same zero arguments that HomeWait sends after a move, registered with on_restart set
  // instead of as an init command.
  mcu->AddConfigCmd(common::Sprintf("endstop_home oid=%d clock=0 sample_ticks=0 sample_count=0 rest_ticks=0 "
                                    "pin_value=0 trsync_oid=0 trigger_reason=0",
                                    oid),
                    false, true);
  auto home = mcu->LookupCommand(kEndstopHomeFormat, GetCommandQueue());
  if (!home) return std::unexpected(home.error());
  auto query = mcu->LookupQueryCommand(kEndstopQueryFormat, kEndstopStateFormat, oid, GetCommandQueue(), false);
  if (!query) return std::unexpected(query.error());
  // Stored only once both lookups have succeeded, so a failed lookup leaves both members null.
  homeCmd = *home;
  queryCmd = *query;
  return {};
}

reactor::CompletionPtr MCUEndstop::HomeStart(double printTime, double sampleTime, int sampleCount, double restTime,
                                             bool triggered) {
  const std::uint64_t clock = mcu->PrintTimeToClock(printTime);
  // A difference of two converted clocks, not a bare duration: 0.001 s on a 16 MHz clock gives
  // about 16000 ticks. HomeWait subtracts it again.
  restTicks = mcu->PrintTimeToClock(printTime + restTime) - clock;
  // The group starts before endstop_home is sent, since that command names the trsync the hit is
  // reported to.
  reactor::CompletionPtr completion = dispatch->Start(printTime);
  const std::uint64_t sampleTicks = mcu->SecondsToClock(sampleTime);
  if (homeCmd) {
    // Converts the wanted logical state to the raw pin level: waiting for "triggered" on an
    // inverted pin gives 1 ^ 1 = 0, a low level.
    const int pinValue = (triggered ? 1 : 0) ^ (invert != 0 ? 1 : 0);
    homeCmd->Send({oid, clock, sampleTicks, sampleCount, restTicks, pinValue, GetTrsyncOid(), ReasonEndstopHit}, 0,
                  clock);
  }
  return completion;
}

double MCUEndstop::HomeWait(double homeEndTime) {
  dispatch->WaitEnd(homeEndTime);
  if (homeCmd) {
    // Disarms the pin before the group is stopped and its reason read.
    homeCmd->Send({oid, 0, 0, 0, 0, 0, 0, 0});
  }
  const int reason = dispatch->Stop();
  if (reason >= ReasonCommsTimeout) {
    common::Raise(errors::NewCommandError("Communication timeout during homing"));
  }
  if (reason != ReasonEndstopHit) {
    return 0.;
  }
  // File output has no microcontroller to answer a query, so the planned end of the move stands in
  // for the trigger time.
  if (mcu->IsFileOutput()) {
    return homeEndTime;
  }
  if (!queryCmd) {
    return 0.;
  }
  auto params = queryCmd->Send({oid});
  if (!params) {
    return 0.;
  }
  const std::uint64_t next = mcu->Clock32ToClock64(static_cast<std::uint32_t>(msgproto::ParamInt(*params, "next_clock")));
  // The reported clock lies one rest interval after the sample that hit. With next_clock 1016000
  // and 16000 rest ticks, the trigger was at clock 1000000.
  return mcu->ClockToPrintTime(next - restTicks);
}

int MCUEndstop::QueryEndstop(double printTime) {
  const std::uint64_t clock = mcu->PrintTimeToClock(printTime);
  if (mcu->IsFileOutput() || !queryCmd) {
    return 0;
  }
  auto params = queryCmd->Send({oid}, clock);
  if (!params) {
    return 0;
  }
  // Undoes the pin inversion: a raw level of 1 on an inverted pin reads as 0.
  return static_cast<int>(msgproto::ParamInt(*params, "pin_value")) ^ invert;
}

}  // namespace zelto::mcu
