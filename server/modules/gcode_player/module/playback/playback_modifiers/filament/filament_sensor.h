// The filament sensors of the tools, as the print's filament checks reach them.
//
// FilamentSensor sends every request of a tool's magnetic filament sensor: the state
// with its travel counters (fetch, and pop which then resets them) and the raw sample
// collection (start, flush, end). Requests go over a RequestChannel: the modifiers
// give it a motion-host connection of its own, so their watch tasks never wait behind
// the job's G-code queue; tests give it a scripted fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/helpers/filament_control_helper/fc_helper.h"

namespace varnod::modules::gcode_player::playback::filament {

using filament_control_helper::EncoderData;
using filament_control_helper::kFcHelperError;

inline constexpr char kNoStatusResult[] = "[fch] !fc_section (no result)";
inline constexpr char kCollectionNotStarted[] = "filament sample collection did not start";
inline constexpr char kCollectionNotStopped[] = "filament sample collection did not stop";
inline constexpr char kCannotReadSamples[] = "cannot read filament samples";

// One raw reading of a sensor.
struct EncoderSample {
  double Timestamp = 0;  // seconds on the motion host's clock
  // A wheel angle in degrees, or a length when ValueUnit is "mm". The angles -1 (no
  // filament) and -2 (broken wire) are signals, not readings.
  double Value = 0;
  std::string ValueUnit;
  double ExtruderPosition = 0;  // commanded extruder position at Timestamp, mm
  std::optional<bool> HasFilament;
};
// Keys "timestamp", "value", "value_unit", "extruder_position", "has_filament".
void from_json(const common::Json& j, EncoderSample& s);
void to_json(common::Json& j, const EncoderSample& s);

using EncoderSamples = std::vector<EncoderSample>;

// The raw sample collection of a tool's sensor.
class EncoderSampleSource {
 public:
  virtual ~EncoderSampleSource() = default;
  // Ends the collection, with the samples not yet flushed.
  virtual common::Result<EncoderSamples> EndSampleCollection(int tool) = 0;
  // The samples collected since the last flush.
  virtual common::Result<EncoderSamples> FlushSampleCollection(int tool) = 0;
  virtual common::Status StartSampleCollection(int tool) = 0;
};

// The sensor state of a tool, counters left as they are.
class FilamentDataReader {
 public:
  virtual ~FilamentDataReader() = default;
  virtual common::Result<EncoderData> FetchEncoderData(int tool) = 0;
};

// How the requests reach the motion host. MakeRequest gives the whole reply object
// ("id" and "result", or "error"), or an empty object when no reply came.
class RequestChannel {
 public:
  virtual ~RequestChannel() = default;
  virtual void CloseConnection() = 0;
  virtual common::Json MakeRequest(const common::Json& request) = 0;
};

class FilamentSensor final : public filament_control_helper::FcHelper,
                             public EncoderSampleSource,
                             public FilamentDataReader {
 public:
  FilamentSensor(hwdata::Printer printer, std::unique_ptr<RequestChannel> channel);

  // A tool without a filament-control entry: an all-zero record (not enabled) and no
  // error for fetch and pop; the collection requests fail with
  // "filament sensor for tool %d is not configured".
  common::Result<EncoderData> FetchEncoderData(int tool) override;
  common::Result<EncoderData> PopEncoderData(int tool) override;
  common::Status StartSampleCollection(int tool) override;
  common::Result<EncoderSamples> EndSampleCollection(int tool) override;
  common::Result<EncoderSamples> FlushSampleCollection(int tool) override;
  // Ends the channel.
  void Close() override;

 private:
  common::Result<EncoderData> status(int tool, const char* method);
  common::Result<EncoderSamples> samples(int tool, const char* method, const char* missing);
  // The reply's "result" for the tool's `method`; nothing when the tool has no sensor.
  common::Result<std::optional<common::Json>> request(int tool, const char* method, const char* missing);

  hwdata::Printer printer_;
  std::unique_ptr<RequestChannel> channel_;
};

// A sensor on a motion-host connection of its own at `socket_path`. The dial is tried
// every 100 ms (logging "[fch] unable to connect to zelto") while `keep_trying` says
// so; nothing when it gave up first.
std::shared_ptr<FilamentSensor> CreateFcHelper(const hwdata::Printer& printer, const std::string& socket_path,
                                               const std::function<bool()>& keep_trying);

}  // namespace varnod::modules::gcode_player::playback::filament
