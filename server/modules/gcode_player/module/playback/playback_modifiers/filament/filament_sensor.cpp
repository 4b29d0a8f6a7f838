/*
 * Asks the helper about each tool's filament sensor by JSON request and decodes the answers. The
 * fetch, pop and sample calls share one path: request() looks up the tool's section, sends the
 * method and returns the reply's "result", which status() reads as a single reading and samples()
 * as a list. Failures to decode come back as Result errors, not exceptions, in samples(). The
 * factory at the end keeps trying the socket until it connects or its caller stops it.
 */
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_sensor.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::modules::gcode_player::playback::filament {
namespace {

class ZeltoChannel final : public RequestChannel {
 public:
  explicit ZeltoChannel(std::unique_ptr<zeltoconn::ZeltoConnection> conn) : conn_(std::move(conn)) {}
  void CloseConnection() override { conn_->CloseConnection(); }
  common::Json MakeRequest(const common::Json& request) override {
    // Content that is not an object becomes an empty one, so request() finds no "result" in it and
    // fails with the caller's own message.
    common::Json content = conn_->MakeRequest(request).Content;
    return content.is_object() ? content : common::Json::object();
  }

 private:
  std::unique_ptr<zeltoconn::ZeltoConnection> conn_;
};

}  // namespace

void from_json(const common::Json& j, EncoderSample& s) {
  using common::json_detail::ReadMember;
  ReadMember(j, "timestamp", s.Timestamp);
  ReadMember(j, "value", s.Value);
  ReadMember(j, "value_unit", s.ValueUnit);
  ReadMember(j, "extruder_position", s.ExtruderPosition);
  // An absent or null key leaves HasFilament as it was, which keeps "not reported" apart from "no
  // filament".
  auto it = j.find("has_filament");
  if (it != j.end() && !it->is_null()) s.HasFilament = it->get<bool>();
}

void to_json(common::Json& j, const EncoderSample& s) {
  j = common::Json{{"timestamp", s.Timestamp},
                   {"value", s.Value},
                   {"value_unit", s.ValueUnit},
                   {"extruder_position", s.ExtruderPosition}};
  if (s.HasFilament) j["has_filament"] = *s.HasFilament;
}

FilamentSensor::FilamentSensor(hwdata::Printer printer, std::unique_ptr<RequestChannel> channel)
    : printer_(std::move(printer)), channel_(std::move(channel)) {}

common::Result<std::optional<common::Json>> FilamentSensor::request(int tool, const char* method,
                                                                    const char* missing) {
  // Three outcomes: an empty optional when the tool has no section, an error when the reply lacks
  // "result", otherwise the value, which may itself be JSON null. For section
  // "dravik_magnetic_filament_sensor enc_e0" and "fetch" the method sent is
  // "dravik_magnetic_filament_sensor enc_e0/fetch".
  const auto [section, found] = printer_.GetFilamentControlSectionForTool(tool);
  if (!found) return std::optional<common::Json>{};
  const common::Json reply = channel_->MakeRequest(common::Json{{"method", section + "/" + method}});
  const auto result = reply.find("result");
  if (result == reply.end()) return common::Fail(kFcHelperError, missing);
  return std::optional<common::Json>{*result};
}

common::Result<EncoderData> FilamentSensor::status(int tool, const char* method) {
  auto result = request(tool, method, kNoStatusResult);
  if (!result) return common::Fail(result.error());
  // A tool without a sensor reads as a default EncoderData here, while samples() and
  // StartSampleCollection() report it as an error.
  if (!*result) return EncoderData{};
  if (!(*result)->is_object()) return common::Fail(kFcHelperError, kNoStatusResult);
  return filament_control_helper::DecodeEncoderData(**result);
}

common::Result<EncoderSamples> FilamentSensor::samples(int tool, const char* method, const char* missing) {
  auto result = request(tool, method, missing);
  if (!result) return common::Fail(result.error());
  if (!*result) return common::Fail(common::Errorf(kFcHelperError, "filament sensor for tool %d is not configured", tool));
  EncoderSamples out;
  // A collection that holds nothing may answer null.
  if ((*result)->is_null()) return out;
  // get_to throws when a field has the wrong type; the catch turns that into an error status.
  try {
    (*result)->get_to(out);
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf(kFcHelperError, "cannot decode filament samples: %s", e.what()));
  }
  return out;
}

common::Result<EncoderData> FilamentSensor::FetchEncoderData(int tool) { return status(tool, "fetch"); }
common::Result<EncoderData> FilamentSensor::PopEncoderData(int tool) { return status(tool, "pop"); }

common::Status FilamentSensor::StartSampleCollection(int tool) {
  // Only the presence of "result" counts as a start; its content is not looked at.
  auto result = request(tool, "start_sample_collection", kCollectionNotStarted);
  if (!result) return common::Fail(result.error());
  if (!*result) return common::Fail(common::Errorf(kFcHelperError, "filament sensor for tool %d is not configured", tool));
  return common::Ok();
}

common::Result<EncoderSamples> FilamentSensor::EndSampleCollection(int tool) {
  return samples(tool, "end_sample_collection", kCollectionNotStopped);
}

common::Result<EncoderSamples> FilamentSensor::FlushSampleCollection(int tool) {
  return samples(tool, "flush_sample_collection", kCannotReadSamples);
}

void FilamentSensor::Close() { channel_->CloseConnection(); }

std::shared_ptr<FilamentSensor> CreateFcHelper(const hwdata::Printer& printer, const std::string& socket_path,
                                               const std::function<bool()>& keep_trying) {
  // keep_trying is asked before each attempt, so a stop takes effect after at most one attempt and
  // one 100 ms pause. A null return means the caller gave up. Each round builds a new connection,
  // and a successful one is owned by the channel, which the sensor owns.
  while (keep_trying()) {
    auto conn = std::make_unique<zeltoconn::ZeltoConnection>();
    if (conn->Start(socket_path)) {
      return std::make_shared<FilamentSensor>(printer, std::make_unique<ZeltoChannel>(std::move(conn)));
    }
    modframe::LogLine("[fch] unable to connect to zelto");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

}  // namespace varnod::modules::gcode_player::playback::filament
