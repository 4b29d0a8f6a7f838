/*
 * Checks web requests for a light effect or a channel mapping, converts them to integer command
 * fields and sends them to the microcontroller that drives the three outputs. New resolves the
 * pins and registers both the configuration callback and the endpoints; BuildConfig later looks up
 * the two commands, and until then requests are refused. Each handler parses first, then obtains
 * its command through Taking, sends it, and only then records the new text that GetStatus reports.
 * The commands and texts are shared between threads under one mutex, which is not held while a
 * command or a reply is sent.
 */
#include "motionhost/internal/extras/dravled/dravled.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/mcu/connect_helper.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::dravled {

namespace {

// HandleSetFx passes its values by position, so its list must keep exactly this field order.
constexpr const char* kSetEffectFormat =
    "dravled_set_effect oid=%c effect=%c transition_steps=%u start_pos=%hu c0=%hu c1=%hu c2=%hu c3=%hu c4=%hu "
    "c5=%hu duration_steps=%u";
constexpr const char* kSetMappingFormat = "dravled_set_mapping oid=%c map_r=%c map_g=%c map_b=%c";
// The largest 32-bit value, applied to milliseconds before the division by ten. The step count
// therefore peaks at 429496730 and the cast in DurationSteps cannot overflow.
constexpr double kMaxSteps = 4294967295.;
constexpr const char* kMappings[] = {"RGB", "RBG", "GRB", "GBR", "BRG", "BGR"};

using webhooks::WebRequestErrorf;

// A JSON number within [min, max]; the bounds print in their shortest form (0, 1, 10,
// 4.294967295e+09).
common::Result<double> Number(const value::Value& v, const std::string& name, double min, double max) {
  if (!v.IsNumber()) return common::Fail(WebRequestErrorf("%s must be a number", name));
  const double x = v.AsNumber();
  // NaN compares false with both bounds and would slip through without the isfinite test. The
  // bounds themselves are accepted.
  if (!std::isfinite(x) || x < min || x > max) {
    return common::Fail(
        WebRequestErrorf("%s must be between %s and %s", name, common::Sprintf("%v", min), common::Sprintf("%v", max)));
  }
  return x;
}

// Milliseconds as 10 ms effect steps, rounded, at least one unless exactly 0.
common::Result<std::uint32_t> DurationSteps(const value::Value& v, const std::string& name, bool zero_allowed) {
  // Without zero_allowed the lower bound is 10 ms, so zero is refused here and never reaches the
  // shortcut below.
  const double ms = TRY(Number(v, name, zero_allowed ? 0. : 10., kMaxSteps));
  if (ms == 0.) return 0u;
  // 14 ms gives 1.9 and truncates to 1 step, while 15 ms gives 2. A transition of 4 ms truncates
  // to 0 and is raised to 1 below, so that it is not mistaken for no transition.
  const auto steps = static_cast<std::uint32_t>(std::trunc(ms / 10. + 0.5));
  return steps < 1 ? 1u : steps;
}

// Three components 0 to 1 as 16-bit values, rounded half up.
common::Result<std::array<std::uint32_t, 3>> Color(const value::Value& fx_data, const std::string& key) {
  const value::Value* v = fx_data.Find(key);
  if (v == nullptr || !v->IsList() || v->AsList().size() != 3) {
    return common::Fail(WebRequestErrorf("%s must contain three RGB values", key));
  }
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    const double c = TRY(Number(v->AsList()[i], key, 0., 1.));
    // 0.5 becomes 32768, and 1 becomes 65535 because the added half is truncated away, so the
    // result fits 16 bits.
    out[i] = static_cast<std::uint32_t>(std::trunc(c * 65535. + 0.5));
  }
  return out;
}

}  // namespace

// Nothing is sent from here, so a refused request leaves the light as it was. A solid effect keeps
// the defaults of Effect for id and duration_steps.
common::Result<Effect> ParseEffect(const webhooks::WebRequest& req) {
  const std::string fx = TRY(req.GetStr("fx"));
  if (fx != "breathing" && fx != "solid") return common::Fail(WebRequestErrorf("fx must be 'breathing' or 'solid'"));
  const value::Value fx_data = TRY(req.GetDict("fx_data"));
  Effect e;
  e.transition_steps = TRY(DurationSteps(TRY(req.Get("fx_transition_duration")), "fx_transition_duration", true));
  const double start = TRY(Number(TRY(req.Get("fx_start_pos", value::Value(0))), "fx_start_pos", 0., 1.));
  // The scale is 65536, unlike the colours' 65535: 0.5 becomes 32768, but 1 would become 65536 and
  // overflow the 16-bit field, hence the clamp.
  e.start_pos = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::trunc(start * 65536.)), 65535);
  std::array<std::uint32_t, 3> from{}, to{};
  if (fx == "solid") {
    from = to = TRY(Color(fx_data, "solid_color"));
  } else {
    from = TRY(Color(fx_data, "breathe_start"));
    // breathe_finish is an alternative key that counts only when breathe_end is absent. With
    // neither present, the error names breathe_end.
    const bool finish = fx_data.Find("breathe_end") == nullptr && fx_data.Find("breathe_finish") != nullptr;
    to = TRY(Color(fx_data, finish ? "breathe_finish" : "breathe_end"));
    const value::Value* time = fx_data.Find("breathe_time");
    if (time == nullptr) return common::Fail(WebRequestErrorf("Missing Argument [%s]", "breathe_time"));
    e.duration_steps = TRY(DurationSteps(*time, "breathe_time", false));
    e.id = 1;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    e.colors[i] = from[i];
    e.colors[3 + i] = to[i];
  }
  return e;
}

// Entry i is the colour index of the letter at place i, not the place of colour i: "GBR" gives 1,
// 2, 0.
common::Result<std::array<int, 3>> ParseMapping(const std::string& mapping) {
  const std::string upper = gcode::ToUpper(mapping);
  for (const char* m : kMappings) {
    // Comparing the whole string refuses repeated letters and wrong lengths, so the find below
    // always succeeds.
    if (upper != m) continue;
    std::array<int, 3> pos{};
    for (std::size_t i = 0; i < 3; ++i) pos[i] = static_cast<int>(std::string_view("RGB").find(upper[i]));
    return pos;
  }
  return common::Fail(WebRequestErrorf("mapping must be a permutation of RGB"));
}

common::Result<std::shared_ptr<DravLed>> DravLed::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<DravLed> led(new DravLed());
  led->printer_ = config.GetPrinter();
  pins::PrinterPins* pins = TRY(output_common::LookupPins(*led->printer_));
  const char* options[] = {"R", "G", "B"};
  for (std::size_t i = 0; i < 3; ++i) {
    const pins::PinParamsPtr pin = TRY(pins->LookupPin(TRY(config.Get(options[i])), false, false));
    mcu::MCU* m = output_common::McuOfChip(*pin);
    // The first pin sets mcu_ and the later ones must match it, since a single oid and
    // configuration command cover all three.
    if (m == nullptr || (led->mcu_ != nullptr && m != led->mcu_)) {
      return common::Fail(led->printer_->ConfigError("dravled pins must use the same MCU"));
    }
    led->mcu_ = m;
    led->pins_[i] = pin->Pin;
  }
  led->oid_ = led->mcu_->CreateOid();
  output_common::RegisterConfigCallback(*led->mcu_, led, &DravLed::BuildConfig);
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(led->printer_->LookupObject("webhooks")));
  if (!wh) return common::Fail(led->printer_->ConfigError("Internal error: webhooks object has wrong type"));
  // The endpoints hold only a weak reference, so they do not keep the object alive. Once it is
  // gone, a request returns Ok without a reply being sent from here.
  std::weak_ptr<DravLed> weak = led;
  auto endpoint = [weak](common::Status (DravLed::*handler)(webhooks::WebRequest&)) {
    return [weak, handler](webhooks::WebRequest& req) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*handler)(req) : common::Ok();
    };
  };
  RETURN_IF_ERROR(wh->RegisterEndpoint("dravled/set_fx", endpoint(&DravLed::HandleSetFx)));
  RETURN_IF_ERROR(wh->RegisterEndpoint("dravled/set_mapping", endpoint(&DravLed::HandleSetMapping)));
  return led;
}

common::Status DravLed::BuildConfig() {
  // The 0.01 s update period is the 10 ms step in which DurationSteps counts. Changing one without
  // the other would alter the speed of every effect.
  mcu_->AddConfigCmd(common::Sprintf(
      "config_dravled oid=%d r_pin=%s g_pin=%s b_pin=%s cycle_ticks=%d update_ticks=%d pwm_max=%d", oid_, pins_[0],
      pins_[1], pins_[2], mcu_->SecondsToClock(0.0001), mcu_->SecondsToClock(0.01),
      static_cast<std::int64_t>(mcu_->GetConstantFloat("PWM_MAX"))));
  auto queue = mcu_->AllocCommandQueue();
  auto effect = TRY(mcu_->LookupCommand(kSetEffectFormat, queue));
  auto mapping = TRY(mcu_->LookupCommand(kSetMappingFormat, queue));
  // Both lookups have succeeded by now, so a failure never leaves just one command replaced.
  std::lock_guard lock(mu_);
  set_effect_cmd_ = std::move(effect);
  set_mapping_cmd_ = std::move(mapping);
  return common::Ok();
}

value::Value DravLed::GetStatus(double /*eventtime*/) {
  std::lock_guard lock(mu_);
  return value::Map{{"fx", effect_}, {"mapping", mapping_}};
}

// The member pointer selects which command to fetch. It is read only under the lock, because
// BuildConfig may be storing it on another thread.
common::Result<std::shared_ptr<serialhdl::CommandWrapper>> DravLed::Taking(
    const std::shared_ptr<serialhdl::CommandWrapper> DravLed::*command) const {
  const mcu::MCUConnectHelper* link = mcu_->GetConnHelper();
  if (printer_->IsShutdown() || (link != nullptr && link->IsShutdown())) {
    return common::Fail(WebRequestErrorf("dravled: the printer is shut down"));
  }
  std::lock_guard lock(mu_);
  if (!(this->*command)) return common::Fail(WebRequestErrorf("dravled: the microcontroller is not configured yet"));
  // Returns a shared copy, so the caller can send after the lock is released even if BuildConfig
  // replaces the member meanwhile.
  return this->*command;
}

common::Status DravLed::HandleSetFx(webhooks::WebRequest& req) {
  const Effect e = TRY(ParseEffect(req));
  const std::string fx = TRY(req.GetStr("fx"));
  const auto command = TRY(Taking(&DravLed::set_effect_cmd_));
  command->Send({oid_, e.id, e.transition_steps, e.start_pos, e.colors[0], e.colors[1], e.colors[2], e.colors[3],
                 e.colors[4], e.colors[5], e.duration_steps});
  {
    // Reached only after parsing and Taking have succeeded, so a refused request leaves the
    // reported effect unchanged.
    std::lock_guard lock(mu_);
    effect_ = fx;
  }
  return req.Send(value::Map{{"fx", fx}});
}

common::Status DravLed::HandleSetMapping(webhooks::WebRequest& req) {
  // Upper case is kept for the status and the reply too: a request for "grb" is reported as "GRB".
  const std::string mapping = gcode::ToUpper(TRY(req.GetStr("mapping")));
  const std::array<int, 3> pos = TRY(ParseMapping(mapping));
  const auto command = TRY(Taking(&DravLed::set_mapping_cmd_));
  command->Send({oid_, pos[0], pos[1], pos[2]});
  {
    std::lock_guard lock(mu_);
    mapping_ = mapping;
  }
  return req.Send(value::Map{{"mapping", mapping}});
}

void Register() {
  printer::RegisterModule("dravled", printer::Module{output_common::Loader([](const configfile::ConfigWrapper& c) {
                                                       return DravLed::New(c);
                                                     }),
                                                     nullptr});
}

}  // namespace zelto::extras::dravled
