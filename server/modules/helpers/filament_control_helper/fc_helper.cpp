#include "server/modules/helpers/filament_control_helper/fc_helper.h"

#include <exception>
#include <string>

#include "common/format.h"

namespace varnod::modules::filament_control_helper {
namespace {

inline constexpr char kNoResult[] = "[fch] !fc_section (no result)";

// The requests of one helper go through a queue its caller owns. A failed request
// (the queue's error, or a caller that does not own it) gives no reply at all, which
// the operations report as their missing-result error.
class QueueFcHelper final : public FcHelper {
 public:
  QueueFcHelper(const hwdata::Printer& printer, std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue,
                bool should_close)
      : printer_(printer), queue_(std::move(queue)), shouldClose_(should_close) {}

  common::Result<EncoderData> PopEncoderData(int tool) override {
    const auto [section, found] = printer_.GetFilamentControlSectionForTool(tool);
    if (!found) return EncoderData{};
    const common::Json reply = MakeRequest(common::Json{{"method", section + "/pop"}});
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return common::Fail(kFcHelperError, kNoResult);
    return DecodeEncoderData(*result);
  }

  void Close() override {
    if (shouldClose_ && queue_) (void)queue_->ReleaseOwnership();
  }

 private:
  common::Json MakeRequest(const common::Json& request) {
    if (!queue_) return common::Json::object();
    auto reply = queue_->SendPayload(request);
    if (!reply || !reply->is_object()) return common::Json::object();
    return *reply;
  }

  hwdata::Printer printer_;
  std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue_;
  bool shouldClose_;
};

}  // namespace

void to_json(common::Json& j, const EncoderData& d) {
  j = common::Json{{"eventtime", d.Eventtime},         {"encoder_travel", d.EncoderTravel},
                   {"encoder_position", d.EncoderPosition}, {"extruder_travel", d.ExtruderTravel},
                   {"has_filament", d.HasFilament},     {"is_broken_wire", d.IsBrokenWire},
                   {"enabled", d.Enabled}};
}

void from_json(const common::Json& j, EncoderData& d) {
  using common::json_detail::ReadMember;
  ReadMember(j, "eventtime", d.Eventtime);
  ReadMember(j, "encoder_travel", d.EncoderTravel);
  ReadMember(j, "encoder_position", d.EncoderPosition);
  ReadMember(j, "extruder_travel", d.ExtruderTravel);
  ReadMember(j, "has_filament", d.HasFilament);
  ReadMember(j, "is_broken_wire", d.IsBrokenWire);
  ReadMember(j, "enabled", d.Enabled);
}

common::Result<EncoderData> DecodeEncoderData(const common::Json& j) {
  EncoderData d;
  try {
    j.get_to(d);
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(kFcHelperError, "cannot decode encoder data: %s", e.what()));
  }
  return d;
}

std::unique_ptr<FcHelper> CreateFcHelperWithGCodeQueue(const hwdata::Printer& printer,
                                                       std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue,
                                                       bool should_close) {
  return std::make_unique<QueueFcHelper>(printer, std::move(queue), should_close);
}

}  // namespace varnod::modules::filament_control_helper
