#include "motionhost/internal/extras/smart_effector/smart_effector.h"

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::smart_effector {

using configfile::Default;
using configfile::Min;

namespace {

const std::vector<std::uint8_t> kResetCommand = {131, 131};
constexpr std::uint8_t kSensitivityCommand = 105;

class ToolHeadView final : public EffectorToolHead {
 public:
  explicit ToolHeadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  common::Status WaitMoves() override {
    try {
      th_->WaitMoves();
    } catch (const common::RaisedError& e) {
      return common::Fail(e.error());
    }
    return common::Ok();
  }
  double GetLastMoveTime() override { return th_->GetLastMoveTime(); }
  common::Status Dwell(double delay) override { return th_->Dwell(delay); }
  value::Value GetStatus(double eventtime) override { return th_->GetStatus(eventtime); }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

std::vector<int> EncodeCommand(const std::vector<std::uint8_t>& bytes) {
  std::vector<int> bits;
  bits.reserve(bytes.size() * 14);
  for (std::uint8_t b : bytes) {
    auto bit = [b](int n) { return (b >> n) & 1; };
    for (int v : {0, 0, 1, 0, bit(7), bit(6), bit(5), bit(4), bit(4) ^ 1, bit(3), bit(2), bit(1), bit(0), bit(0) ^ 1}) {
      bits.push_back(v);
    }
  }
  return bits;
}

BitTrain PlanBits(double start, const std::vector<int>& bits, int invert) {
  BitTrain train;
  int last = invert;
  double t = start;
  for (int b : bits) {
    const int level = (b != 0 ? 1 : 0) ^ invert;
    if (level != last) train.changes.push_back({t, level});
    last = level;
    t += kBitTime;
  }
  if (last != invert) {
    train.changes.push_back({t, invert});
    t += kBitTime;
  }
  train.end = t;
  return train;
}

common::Result<std::shared_ptr<EffectorToolHead>> AsEffectorToolHead(const configfile::ObjectPtr& obj) {
  if (auto view = std::dynamic_pointer_cast<EffectorToolHead>(obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(obj)) {
    return std::shared_ptr<EffectorToolHead>(std::make_shared<ToolHeadView>(std::move(th)));
  }
  return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
}

// ---- Control pin --------------------------------------------------------------------

std::shared_ptr<ControlPinHelper> ControlPinHelper::New(mcu::MCU* mcu, const pins::PinParams& params) {
  std::shared_ptr<ControlPinHelper> h(new ControlPinHelper());
  h->mcu_ = mcu;
  h->pin_ = params.Pin;
  h->start_value_ = params.Invert;
  h->invert_ = params.Invert;
  mcu->RegisterConfigCallback([self = h]() { return self->BuildConfig(); });
  return h;
}

common::Status ControlPinHelper::BuildConfig() {
  mcu_->RequestMoveQueueSlot();
  oid_ = mcu_->CreateOid();
  mcu_->AddConfigCmd(common::Sprintf("config_digital_out oid=%d pin=%s value=%d default_value=%d max_duration=%d",
                                     oid_, pin_, start_value_, start_value_, 0));
  set_cmd_ = TRY(mcu_->LookupCommand("queue_digital_out oid=%c clock=%u on_ticks=%u", mcu_->AllocCommandQueue()));
  return common::Ok();
}

double ControlPinHelper::WriteBits(double start, const std::vector<int>& bits) {
  const BitTrain train = PlanBits(start, bits, invert_);
  for (const auto& [t, level] : train.changes) {
    const std::uint64_t clock = mcu_->PrintTimeToClock(t);
    if (set_cmd_) set_cmd_->Send({oid_, clock, static_cast<std::uint32_t>(level)}, 0, clock);
  }
  return train.end;
}

// ---- Driver -------------------------------------------------------------------------

common::Result<std::shared_ptr<SmartEffectorProbe>> SmartEffectorProbe::New(
    const configfile::ConfigWrapper& config, const probe::ProbeOffsetsHelper& offsets,
    std::shared_ptr<probe::ProbeParameterHelper> params) {
  std::shared_ptr<SmartEffectorProbe> p(new SmartEffectorProbe());
  p->printer_ = config.GetPrinter();
  p->gcode_ = TRY(output_common::LookupGcode(*p->printer_));
  p->probe_accel_ = TRY(config.GetFloat("probe_accel", Default(0.), Min(0.)));
  p->recovery_time_ = TRY(config.GetFloat("recovery_time", Default(0.4), Min(0.)));
  p->wrapper_ = TRY(probe::ProbeEndstopWrapper::New(config, offsets, std::move(params)));
  const std::string control = TRY(config.Get("control_pin", Default("")));
  if (!control.empty()) {
    pins::PrinterPins* pin_registry = TRY(output_common::LookupPins(*p->printer_));
    pins::PinParamsPtr pin = TRY(pin_registry->LookupPin(control, true, false));
    auto* mcu = dynamic_cast<mcu::MCU*>(pin->Chip);
    if (mcu == nullptr) return common::Fail(errors::NewConfigError("Internal error: control pin chip has wrong type"));
    p->control_pin_ = ControlPinHelper::New(mcu, *pin);
  }
  std::weak_ptr<SmartEffectorProbe> weak = p;
  auto command = [weak](common::Status (SmartEffectorProbe::*handler)(gcode::GCodeCommand&)) {
    return [weak, handler](gcode::GCodeCommand& gcmd) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*handler)(gcmd) : common::Ok();
    };
  };
  if (p->control_pin_) {
    RETURN_IF_ERROR(p->gcode_->RegisterCommand("RESET_SMART_EFFECTOR",
                                               command(&SmartEffectorProbe::CmdResetSmartEffector),
                                               {gcode::Desc("Reset SmartEffector settings (sensitivity)")}));
  }
  RETURN_IF_ERROR(p->gcode_->RegisterCommand("SET_SMART_EFFECTOR", command(&SmartEffectorProbe::CmdSetSmartEffector),
                                             {gcode::Desc("Set SmartEffector parameters")}));
  return p;
}

common::Result<probe::HardwareProbeSessionPtr> SmartEffectorProbe::StartProbeSession(gcode::GCodeCommand& gcmd) {
  probe_session_ = TRY(wrapper_->StartProbeSession(gcmd));
  return probe::HardwareProbeSessionPtr(shared_from_this());
}

common::Status SmartEffectorProbe::PrepareProbe() {
  auto toolhead = TRY(AsEffectorToolHead(TRY(printer_->LookupObject("toolhead"))));
  if (probe_accel_ != 0.) {
    const value::Value status = toolhead->GetStatus(printer_->GetReactor()->Monotonic());
    const value::Value* accel = status.IsMap() ? status.Find("max_accel") : nullptr;
    if (accel == nullptr || !accel->IsDouble()) {
      return common::Fail(errors::NewConfigError("Internal error: max_accel has wrong type"));
    }
    old_max_accel_ = accel->AsDouble();
    RETURN_IF_ERROR(gcode_->RunScriptFromCommand(common::Sprintf("M204 S%.3f", probe_accel_)));
  }
  if (recovery_time_ != 0.) RETURN_IF_ERROR(toolhead->Dwell(recovery_time_));
  return common::Ok();
}

common::Status SmartEffectorProbe::FinishProbe() {
  if (probe_accel_ == 0.) return common::Ok();
  return gcode_->RunScriptFromCommand(common::Sprintf("M204 S%.3f", old_max_accel_));
}

common::Status SmartEffectorProbe::RunProbe(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(PrepareProbe());
  const common::Status probed = probe_session_ ? probe_session_->RunProbe(gcmd) : common::Ok();
  // The acceleration is put back after a failed probe too.
  const common::Status finished = FinishProbe();
  return finished ? probed : finished;
}

std::vector<probe::ProbeResultPtr> SmartEffectorProbe::PullProbedResults() {
  return probe_session_ ? probe_session_->PullProbedResults() : std::vector<probe::ProbeResultPtr>{};
}

common::Status SmartEffectorProbe::EndProbeSession() {
  if (!probe_session_) return common::Ok();
  const common::Status st = probe_session_->EndProbeSession();
  probe_session_.reset();
  return st;
}

common::Status SmartEffectorProbe::SendCommand(const std::vector<std::uint8_t>& bytes) {
  const std::vector<int> bits = EncodeCommand(bytes);
  auto toolhead = TRY(AsEffectorToolHead(TRY(printer_->LookupObject("toolhead"))));
  RETURN_IF_ERROR(toolhead->WaitMoves());
  const double start = toolhead->GetLastMoveTime();
  const double end = control_pin_->WriteBits(start, bits);
  RETURN_IF_ERROR(toolhead->Dwell(end - start));
  return toolhead->WaitMoves();
}

common::Status SmartEffectorProbe::CmdSetSmartEffector(gcode::GCodeCommand& gcmd) {
  std::vector<std::string> lines;
  if (gcmd.GetOptional("SENSITIVITY")) {
    const std::int64_t s = TRY(gcmd.GetIntOpts("SENSITIVITY", 0, false, {gcode::Min(0), gcode::Max(255)}));
    if (!control_pin_) {
      return common::Fail(
          errors::NewCommandError("control_pin must be set in [smart_effector] for sensitivity programming"));
    }
    const auto sensitivity = static_cast<std::uint8_t>(s);
    RETURN_IF_ERROR(SendCommand({kSensitivityCommand, sensitivity, static_cast<std::uint8_t>(255 - sensitivity)}));
    lines.push_back(common::Sprintf("sensitivity: %d", s));
  }
  probe_accel_ = TRY(gcmd.GetFloatDefault("ACCEL", probe_accel_, {gcode::Min(0)}));
  recovery_time_ = TRY(gcmd.GetFloatDefault("RECOVERY_TIME", recovery_time_, {gcode::Min(0)}));
  // "accelartion" as the reply has always read: scripts on the host match it.
  lines.push_back(probe_accel_ != 0. ? common::Sprintf("probing accelartion: %.3f", probe_accel_)
                                     : std::string("probing acceleration control disabled"));
  lines.push_back(recovery_time_ != 0. ? common::Sprintf("probe recovery time: %.3f", recovery_time_)
                                       : std::string("probe recovery time disabled"));
  std::string reply = "SmartEffector:";
  for (const std::string& l : lines) reply += "\n" + l;
  gcmd.RespondInfo(reply);
  return common::Ok();
}

common::Status SmartEffectorProbe::CmdResetSmartEffector(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(SendCommand(kResetCommand));
  gcmd.RespondInfo("SmartEffector sensitivity was reset");
  return common::Ok();
}

void Register() { bltouch::RegisterDriverProbe<SmartEffectorProbe>("smart_effector"); }

}  // namespace zelto::extras::smart_effector
