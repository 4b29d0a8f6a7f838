/*
 * Turns a tool number and an operation into a request such as {"method": "<section>/pop"}, and the
 * reply's "result" into sensor data or an error. ChannelFcHelper finds the section in its printer
 * model, sends through the one channel it owns and decodes what comes back with the JSON functions
 * further down. Both channels reduce their own failures to an empty object, so a reply needs a
 * single test for failure: whether it has a "result". The factories at the end differ in the
 * channel they put under that same helper.
 */
#include "server/modules/helpers/filament_control_helper/fc_helper.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::modules::filament_control_helper {
namespace {

// The helper's own motion-host connection. A failed send or an unreadable reply comes
// back as a reply without a result.
class ZeltoChannel final : public RequestChannel {
 public:
  explicit ZeltoChannel(std::unique_ptr<zeltoconn::ZeltoConnection> conn) : conn_(std::move(conn)) {}
  void CloseConnection() override { conn_->CloseConnection(); }
  // Content of any other type, null included, becomes {}, which keeps the channel's promise of an
  // object and ends as the missing-result error of the operation.
  common::Json MakeRequest(const common::Json& request) override {
    common::Json content = conn_->MakeRequest(request).Content;
    return content.is_object() ? content : common::Json::object();
  }

 private:
  std::unique_ptr<zeltoconn::ZeltoConnection> conn_;
};

// A G-code queue the caller owns. Any error of the queue (the caller is not the owner,
// the queue's own failure) gives no reply at all.
class GCodeQueueWrapper final : public RequestChannel {
 public:
  GCodeQueueWrapper(std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue, bool should_close)
      : gcodeQueueApi_(std::move(queue)), shouldClose_(should_close) {}
  void CloseConnection() override {
    // The status is dropped because CloseConnection has no way to report it. Without shouldClose_
    // the caller goes on owning the queue after Close.
    if (shouldClose_ && gcodeQueueApi_) (void)gcodeQueueApi_->ReleaseOwnership();
  }
  common::Json MakeRequest(const common::Json& request) override {
    if (!gcodeQueueApi_) return common::Json::object();
    auto reply = gcodeQueueApi_->SendPayload(request);
    // The queue's own error text ends here; the helper's caller sees only the missing-result
    // message of its operation.
    if (!reply || !reply->is_object()) return common::Json::object();
    return *reply;
  }

 private:
  std::shared_ptr<zelto_gcode_queue::GCodeQueue> gcodeQueueApi_;
  bool shouldClose_;
};

common::Error NotConfigured(int tool) {
  return common::Errorf(kFcHelperError, "filament sensor for tool %d is not configured", tool);
}

class ChannelFcHelper final : public FcHelper {
 public:
  ChannelFcHelper(hwdata::Printer printer, std::unique_ptr<RequestChannel> channel)
      : printer_(std::move(printer)), zconn_(std::move(channel)) {}

  common::Result<EncoderData> FetchEncoderData(int tool) override { return status(tool, "fetch"); }
  common::Result<EncoderData> PopEncoderData(int tool) override { return status(tool, "pop"); }

  // Only the presence of a result counts, not its content: {"result": "ok"} and {"result": null}
  // both mean started.
  common::Status StartSampleCollection(int tool) override {
    auto result = request(tool, "start_sample_collection", kCollectionNotStarted);
    if (!result) return common::Fail(result.error());
    if (!*result) return common::Fail(NotConfigured(tool));
    return common::Ok();
  }
  common::Result<EncoderSamples> EndSampleCollection(int tool) override {
    return samples(tool, "end_sample_collection", kCollectionNotStopped);
  }
  common::Result<EncoderSamples> FlushSampleCollection(int tool) override {
    return samples(tool, "flush_sample_collection", kCannotReadSamples);
  }

  void Close() override { zconn_->CloseConnection(); }

 private:
  // The reply's "result" for the tool's `method`; nothing when the tool has no sensor.
  common::Result<std::optional<common::Json>> request(int tool, const char* method, const char* missing) {
    // There are three outcomes: an error, an empty optional for a tool without a section, or the
    // result. The lookup comes before the send, so a tool without a section causes no traffic.
    const auto [section, found] = printer_.GetFilamentControlSectionForTool(tool);
    if (!found) return std::optional<common::Json>{};
    // The reply needs a name of its own because the iterator below points into it; the result is
    // copied out before it goes away.
    const common::Json reply = zconn_->MakeRequest(common::Json{{"method", section + "/" + method}});
    const auto result = reply.find("result");
    // An {"error": ...} reply also ends here, and its text is not passed on. A null result counts
    // as present and is left to the caller to judge.
    if (result == reply.end()) return common::Fail(kFcHelperError, missing);
    return std::optional<common::Json>{*result};
  }

  common::Result<EncoderData> status(int tool, const char* method) {
    auto result = request(tool, method, kNoStatusResult);
    if (!result) return common::Fail(result.error());
    if (!*result) return EncoderData{};
    // Without this test a result such as "ok" or [] would go on to the decoder; here it gets the
    // same message as a missing one.
    if (!(*result)->is_object()) return common::Fail(kFcHelperError, kNoStatusResult);
    return DecodeEncoderData(**result);
  }

  common::Result<EncoderSamples> samples(int tool, const char* method, const char* missing) {
    auto result = request(tool, method, missing);
    if (!result) return common::Fail(result.error());
    if (!*result) return common::Fail(NotConfigured(tool));
    EncoderSamples out;
    // A collection that holds nothing may answer null.
    if ((*result)->is_null()) return out;
    // One undecodable sample fails the whole list: the samples already read into `out` are not
    // returned.
    try {
      (*result)->get_to(out);
    } catch (const std::exception& e) {
      return common::Fail(common::Errorf(kFcHelperError, "cannot decode filament samples: %s", e.what()));
    }
    return out;
  }

  hwdata::Printer printer_;
  // Destroying the helper does not call CloseConnection, so a queue's ownership is given up only
  // through Close.
  std::unique_ptr<RequestChannel> zconn_;
};

}  // namespace

void to_json(common::Json& j, const EncoderData& d) {
  j = common::Json{{"eventtime", d.Eventtime},         {"encoder_travel", d.EncoderTravel},
                   {"encoder_position", d.EncoderPosition}, {"extruder_travel", d.ExtruderTravel},
                   {"has_filament", d.HasFilament},     {"is_broken_wire", d.IsBrokenWire},
                   {"enabled", d.Enabled}};
}

// These keys must stay the same as those in to_json above. Other members of the status are
// ignored, as they are not looked up.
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

void from_json(const common::Json& j, EncoderSample& s) {
  using common::json_detail::ReadMember;
  ReadMember(j, "timestamp", s.Timestamp);
  ReadMember(j, "value", s.Value);
  ReadMember(j, "value_unit", s.ValueUnit);
  ReadMember(j, "extruder_position", s.ExtruderPosition);
  auto it = j.find("has_filament");
  // An absent or null key leaves HasFilament unset, which keeps "not reported" apart from false;
  // to_json omits the key in that case, so the difference survives a round trip.
  if (it != j.end() && !it->is_null()) s.HasFilament = it->get<bool>();
}

void to_json(common::Json& j, const EncoderSample& s) {
  j = common::Json{{"timestamp", s.Timestamp},
                   {"value", s.Value},
                   {"value_unit", s.ValueUnit},
                   {"extruder_position", s.ExtruderPosition}};
  if (s.HasFilament) j["has_filament"] = *s.HasFilament;
}

// `channel` must not be null: requests and Close use it without a test.
std::unique_ptr<FcHelper> CreateFcHelperWithChannel(hwdata::Printer printer, std::unique_ptr<RequestChannel> channel) {
  return std::make_unique<ChannelFcHelper>(std::move(printer), std::move(channel));
}

std::shared_ptr<FcHelper> CreateFcHelper(const hwdata::Printer& printer, const std::string& socket_path,
                                         const std::function<bool()>& keep_trying) {
  // keep_trying is asked before the first dial too, so a false at once gives null without an
  // attempt. The calling thread is blocked meanwhile, and a change of mind during the pause is
  // noticed only after it.
  while (keep_trying()) {
    // Each attempt gets a fresh connection; one that failed to start is destroyed at the end of
    // its round.
    auto conn = std::make_unique<zeltoconn::ZeltoConnection>();
    if (conn->Start(socket_path)) {
      return CreateFcHelperWithChannel(printer, std::make_unique<ZeltoChannel>(std::move(conn)));
    }
    modframe::LogLine("[fch] unable to connect to zelto");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

std::unique_ptr<FcHelper> CreateFcHelperWithGCodeQueue(const hwdata::Printer& printer,
                                                       std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue,
                                                       bool should_close) {
  return CreateFcHelperWithChannel(printer, std::make_unique<GCodeQueueWrapper>(std::move(queue), should_close));
}

}  // namespace varnod::modules::filament_control_helper
