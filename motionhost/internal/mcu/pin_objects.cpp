#include "motionhost/internal/mcu/pin_objects.h"

#include <algorithm>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::mcu {

namespace {

constexpr const char* kDigitalOutCmd = "queue_digital_out oid=%c clock=%u on_ticks=%u";
constexpr const char* kPwmOutCmd = "queue_pwm_out oid=%c clock=%u value=%hu";
constexpr const char* kQueryAnalogInSingle =
    "query_analog_in oid=%c clock=%u sample_ticks=%u sample_count=%c rest_ticks=%u min_value=%hu max_value=%hu "
    "range_check_count=%c";
constexpr const char* kAnalogInStateSingle = "analog_in_state oid=%c next_clock=%u value=%hu";
constexpr const char* kAnalogInStateBatch = "analog_in_state oid=%c next_clock=%u values=%*s";

double Clamp01(double v) { return std::clamp(v, 0., 1.); }

std::uint64_t Trunc(double v) { return static_cast<std::uint64_t>(v); }

}  // namespace


// ---- MCUDigitalOut -------------------------------------------------------------

MCUDigitalOut::MCUDigitalOut(MCU& mcu, const pins::PinParams& params)
    : mcu(&mcu), pin(params.Pin), invert(params.Invert), startValue(params.Invert), shutdownValue(params.Invert) {}

std::shared_ptr<MCUDigitalOut> MCUDigitalOut::New(MCU& mcu, const pins::PinParams& params) {
  std::shared_ptr<MCUDigitalOut> obj(new MCUDigitalOut(mcu, params));
  // The builder keeps the object alive: a module may drop a pin it only configures.
  mcu.RegisterConfigCallback([self = obj]() { return self->BuildConfig(); });
  return obj;
}

void MCUDigitalOut::SetupStartValue(bool start, bool shutdown) {
  startValue = (start ? 1 : 0) ^ invert;
  shutdownValue = (shutdown ? 1 : 0) ^ invert;
}

common::Status MCUDigitalOut::BuildConfig() {
  if (maxDuration != 0. && startValue != shutdownValue) {
    return common::Fail(pins::NewPinError("Pin with max duration must have start value equal to shutdown value"));
  }
  const std::uint64_t mdurTicks = mcu->SecondsToClock(maxDuration);
  if (mdurTicks > maxScheduleTicks) {
    return common::Fail(pins::NewPinError("Digital pin max duration too large"));
  }
  mcu->RequestMoveQueueSlot();
  oid = mcu->CreateOid();
  hasOid = true;
  mcu->AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=%s value=%d default_value=%d max_duration=%d",
                                    oid, pin, startValue, shutdownValue, mdurTicks));
  mcu->AddConfigCmd(common::Sprintf("update_digital_out oid=%d value=%d", oid, startValue), false, true);
  auto cmd = mcu->LookupCommand(kDigitalOutCmd, mcu->AllocCommandQueue());
  if (!cmd) {
    return std::unexpected(cmd.error());
  }
  setCmd = *cmd;
  return {};
}

void MCUDigitalOut::SetDigital(double printTime, bool value) {
  const std::uint64_t clock = mcu->ClampLateClock(mcu->PrintTimeToClock(printTime), lastClock);
  if (setCmd) {
    setCmd->Send({oid, clock, static_cast<std::uint32_t>((value ? 1 : 0) ^ invert)}, lastClock, clock);
  }
  lastClock = clock;
}

// ---- MCUPWM ----------------------------------------------------------------------

MCUPWM::MCUPWM(MCU& mcu, const pins::PinParams& params)
    : mcu(&mcu),
      pin(params.Pin),
      invert(params.Invert),
      startValue(params.Invert ? 1. : 0.),
      shutdownValue(params.Invert ? 1. : 0.),
      lastValue(params.Invert ? 1. : 0.) {}

std::shared_ptr<MCUPWM> MCUPWM::New(MCU& mcu, const pins::PinParams& params) {
  std::shared_ptr<MCUPWM> obj(new MCUPWM(mcu, params));
  mcu.RegisterConfigCallback([self = obj]() { return self->BuildConfig(); });
  return obj;
}

void MCUPWM::SetupCycleTime(double cycleTime, bool hardwarePWM) {
  this->cycleTime = cycleTime;
  this->hardwarePWM = hardwarePWM;
}

void MCUPWM::SetupStartValue(double start, double shutdown) {
  if (invert) {
    start = 1. - start;
    shutdown = 1. - shutdown;
  }
  startValue = Clamp01(start);
  shutdownValue = Clamp01(shutdown);
  lastValue = startValue;
}

common::Status MCUPWM::BuildConfig() {
  if (maxDuration != 0. && startValue != shutdownValue) {
    return common::Fail(pins::NewPinError("Pin with max duration must have start value equal to shutdown value"));
  }
  auto cmdQueue = mcu->AllocCommandQueue();
  reactor::Reactor* reactor = mcu->GetPrinter()->GetReactor();
  lastClock = mcu->PrintTimeToClock(mcu->EstimatedPrintTime(reactor->Monotonic()) + 0.2);
  const std::uint64_t cycleTicks = mcu->SecondsToClock(cycleTime);
  const std::uint64_t mdurTicks = mcu->SecondsToClock(maxDuration);
  if (mdurTicks > maxScheduleTicks) {
    return common::Fail(pins::NewPinError("PWM pin max duration too large"));
  }
  const char* setFormat = nullptr;
  if (hardwarePWM) {
    pwmMax = mcu->GetConstantFloat("PWM_MAX");
    mcu->RequestMoveQueueSlot();
    oid = mcu->CreateOid();
    hasOid = true;
    mcu->AddConfigCmd(
        common::Sprintf("config_pwm_out oid=%d pin=%s cycle_ticks=%d value=%d default_value=%d max_duration=%d", oid,
                        pin, cycleTicks, Trunc(pwmMax * startValue), Trunc(pwmMax * shutdownValue), mdurTicks));
    mcu->AddConfigCmd(
        common::Sprintf("queue_pwm_out oid=%d clock=%d value=%d", oid, lastClock, Trunc(0.5 + pwmMax * startValue)),
        false, true);
    setFormat = kPwmOutCmd;
  } else {
    if (shutdownValue != 0. && shutdownValue != 1.) {
      return common::Fail(pins::NewPinError("shutdown value must be 0.0 or 1.0 on soft pwm"));
    }
    if (cycleTicks > maxScheduleTicks) {
      return common::Fail(pins::NewPinError("PWM pin cycle time too large"));
    }
    mcu->RequestMoveQueueSlot();
    oid = mcu->CreateOid();
    hasOid = true;
    mcu->AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=%s value=%d default_value=%d max_duration=%d",
                                      oid, pin, startValue >= 1. ? 1 : 0, shutdownValue >= 0.5 ? 1 : 0, mdurTicks));
    mcu->AddConfigCmd(common::Sprintf("set_digital_out_pwm_cycle oid=%d cycle_ticks=%d", oid, cycleTicks));
    pwmMax = static_cast<double>(cycleTicks);
    mcu->AddConfigCmd(common::Sprintf("queue_digital_out oid=%d clock=%d on_ticks=%d", oid, lastClock,
                                      Trunc(static_cast<double>(cycleTicks) * startValue + 0.5)),
                      true);
    setFormat = kDigitalOutCmd;
  }
  auto cmd = mcu->LookupCommand(setFormat, cmdQueue);
  if (!cmd) {
    return std::unexpected(cmd.error());
  }
  setCmd = *cmd;
  return {};
}

void MCUPWM::SetPWM(double printTime, double value) {
  if (invert) {
    value = 1. - value;
  }
  const double v = Clamp01(value);
  const std::uint64_t clock = mcu->ClampLateClock(mcu->PrintTimeToClock(printTime), lastClock);
  if (setCmd) {
    setCmd->Send({oid, clock, static_cast<std::uint32_t>(Trunc(0.5 + pwmMax * v))}, lastClock, clock);
  }
  lastClock = clock;
  lastValue = value;
}

double MCUPWM::NextAlignedPrintTime(double printTime, double allowEarly) const {
  if (hardwarePWM || lastValue == 0. || lastValue == 1.) {
    return printTime;
  }
  const std::uint64_t cycle = mcu->SecondsToClock(cycleTime);
  if (cycle == 0) {
    return printTime;
  }
  const double t = printTime - std::min(allowEarly, cycleTime / 2.);
  const std::uint64_t req = mcu->PrintTimeToClock(t);
  // A request before the last change would wrap the unsigned count; the cycle grid
  // only runs from the last change, so that change is the earliest boundary.
  if (req <= lastClock) {
    return mcu->ClockToPrintTime(lastClock);
  }
  const std::uint64_t n = (req - lastClock + cycle - 1) / cycle;
  return mcu->ClockToPrintTime(lastClock + n * cycle);
}

// ---- MCUADC ----------------------------------------------------------------------

MCUADC::MCUADC(MCU& mcu, const pins::PinParams& params) : mcu(&mcu), pin(params.Pin) {}

std::shared_ptr<MCUADC> MCUADC::New(MCU& mcu, const pins::PinParams& params) {
  std::shared_ptr<MCUADC> obj(new MCUADC(mcu, params));
  mcu.RegisterConfigCallback([self = obj]() { return self->BuildConfig(); });
  return obj;
}

void MCUADC::SetupADCSample(double reportTime, double sampleTime, int sampleCount, int batchNum, double minval,
                            double maxval, int rangeCheckCount) {
  this->reportTime = reportTime;
  this->sampleTime = sampleTime;
  this->sampleCount = sampleCount;
  this->batchNum = std::clamp(batchNum, 1, 24);
  this->minSample = minval;
  this->maxSample = maxval;
  this->rangeCheckCount = rangeCheckCount;
}

void MCUADC::SetupADCCallback(ADCCallback cb) {
  std::lock_guard<std::mutex> lk(stateMu);
  callback = std::move(cb);
}

ADCSample MCUADC::GetLastValue() const {
  std::lock_guard<std::mutex> lk(stateMu);
  return lastState;
}

common::Status MCUADC::BuildConfig() {
  if (sampleCount == 0) {
    return {};
  }
  oid = mcu->CreateOid();
  mcu->RegisterADC(oid, shared_from_this());
  mcu->AddConfigCmd(common::Sprintf("config_analog_in oid=%d pin=%s", oid, pin));
  const std::uint64_t clock = mcu->GetQuerySlot(oid);
  const std::uint64_t sampleTicks = mcu->SecondsToClock(sampleTime);
  const double maxADC = sampleCount * mcu->GetConstantFloat("ADC_MAX");
  if (maxADC >= 65536.) {
    return common::Fail(errors::NewConfigError("ADC sample_count=%d too large for MCU", sampleCount));
  }
  invMaxADC = 1. / maxADC;
  reportClock = mcu->SecondsToClock(reportTime);
  const auto minValue = static_cast<std::int64_t>(std::clamp(std::trunc(maxADC * minSample), 0., 65535.));
  const auto maxValue = static_cast<std::int64_t>(std::clamp(std::ceil(maxSample * maxADC), 0., 65535.));
  std::weak_ptr<MCUADC> weak = weak_from_this();
  if (batchNum == 1 && mcu->TryLookupCommand(kQueryAnalogInSingle) != nullptr) {
    mcu->AddConfigCmd(common::Sprintf("query_analog_in oid=%d clock=%d sample_ticks=%d sample_count=%d "
                                      "rest_ticks=%d min_value=%d max_value=%d range_check_count=%d",
                                      oid, clock, sampleTicks, sampleCount, reportClock, minValue, maxValue,
                                      rangeCheckCount),
                      true);
    mcu->RegisterSerialResponse(
        [weak](const msgproto::Params& p) {
          if (auto self = weak.lock()) self->HandleAnalogInState(p);
        },
        kAnalogInStateSingle, oid);
  } else {
    mcu->AddConfigCmd(common::Sprintf("query_analog_in oid=%d clock=%d sample_ticks=%d sample_count=%d "
                                      "rest_ticks=%d bytes_per_report=%d min_value=%d max_value=%d "
                                      "range_check_count=%d",
                                      oid, clock, sampleTicks, sampleCount, reportClock, 2 * batchNum, minValue,
                                      maxValue, rangeCheckCount),
                      true);
    mcu->RegisterSerialResponse(
        [weak](const msgproto::Params& p) {
          if (auto self = weak.lock()) self->HandleAnalogInStateBatch(p);
        },
        kAnalogInStateBatch, oid);
  }
  return {};
}

void MCUADC::Deliver(const std::vector<ADCSample>& samples) {
  ADCCallback cb;
  {
    std::lock_guard<std::mutex> lk(stateMu);
    if (!samples.empty()) {
      lastState = samples.back();
    }
    cb = callback;
  }
  if (cb) {
    cb(samples);
  }
}

void MCUADC::HandleAnalogInState(const msgproto::Params& params) {
  const auto value = static_cast<double>(msgproto::ParamInt(params, "value"));
  const std::uint64_t next = mcu->Clock32ToClock64(static_cast<std::uint32_t>(msgproto::ParamInt(params, "next_clock")));
  Deliver({ADCSample{mcu->ClockToPrintTime(next - reportClock), value * invMaxADC}});
}

void MCUADC::HandleAnalogInStateBatch(const msgproto::Params& params) {
  msgproto::Bytes values;
  if (auto it = params.find("values"); it != params.end() && it->second.IsBytes()) {
    values = it->second.ByteList();
  }
  const std::uint64_t next = mcu->Clock32ToClock64(static_cast<std::uint32_t>(msgproto::ParamInt(params, "next_clock")));
  const std::size_t n = values.size() / 2;
  std::vector<ADCSample> samples;
  samples.reserve(n);
  for (std::size_t i = 0; i < n; i++) {
    const unsigned raw = static_cast<unsigned>(values[2 * i]) | (static_cast<unsigned>(values[2 * i + 1]) << 8);
    samples.push_back(
        ADCSample{mcu->ClockToPrintTime(next - reportClock * (n - i)), static_cast<double>(raw) * invMaxADC});
  }
  Deliver(samples);
}

}  // namespace zelto::mcu
