// The filament-control helper: the server's one way to the filament sensors of the tools.
//
// Every tool may have a filament-control entry in the hardware model, a magnetic
// filament sensor (an encoder on a measuring wheel and a presence signal) that the
// motion host serves as a section of its own. FcHelper sends that section's requests
// and decodes the answers: the state with its travel counters (fetch, and pop which
// then resets them) and the raw sample collection (start, flush, end), which the
// EncoderDataCollector (encoder_data_collector.h) sums into travels.
//
// Requests go over a RequestChannel: a motion-host connection of the helper's own
// (CreateFcHelper), so a watch task never waits behind a job's G-code queue, or a
// G-code queue the caller already owns (CreateFcHelperWithGCodeQueue), so the requests
// reach the motion host in order with the caller's moves. The tool change reads the
// travel counters of the outgoing and the incoming tool this way to compensate the
// filament after a switch.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::filament_control_helper {

inline constexpr common::ErrorKind kFcHelperError{"filament control"};

// The errors of a reply without a result, one per kind of request.
inline constexpr char kNoStatusResult[] = "[fch] !fc_section (no result)";
inline constexpr char kCollectionNotStarted[] = "filament sample collection did not start";
inline constexpr char kCollectionNotStopped[] = "filament sample collection did not stop";
inline constexpr char kCannotReadSamples[] = "cannot read filament samples";

// One tool's sensor state. Travels are sums since the sensor's last reset, in mm:
// [0] backward (a positive sum), [1] forward.
struct EncoderData {
  double Eventtime = 0;  // seconds on the motion host's clock
  std::array<double, 2> EncoderTravel{};
  double EncoderPosition = 0;
  std::array<double, 2> ExtruderTravel{};
  bool HasFilament = false;
  bool IsBrokenWire = false;
  bool Enabled = false;
  bool operator==(const EncoderData&) const = default;
};
// The keys of the motion host's status object: "eventtime", "encoder_travel", ...
void to_json(common::Json& j, const EncoderData& d);
// A member of the wrong type throws nlohmann's type error; DecodeEncoderData catches it.
void from_json(const common::Json& j, EncoderData& d);
common::Result<EncoderData> DecodeEncoderData(const common::Json& j);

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

// The sensor requests of the tools. A tool without a filament-control entry: an
// all-zero record (no filament, not enabled) and no error for fetch and pop; the
// collection requests fail with "filament sensor for tool %d is not configured".
class FcHelper : public EncoderSampleSource, public FilamentDataReader {
 public:
  // The tool's sensor state, after which the motion host resets its travel counters, so
  // two pops in a row give the travel between them.
  virtual common::Result<EncoderData> PopEncoderData(int tool) = 0;
  // Ends the helper's channel: its own connection, or the queue's ownership when it was
  // made to give that up.
  virtual void Close() = 0;
};

// How the requests reach the motion host. MakeRequest gives the whole reply object
// ("id" and "result", or "error"), or an empty object when no reply came.
class RequestChannel {
 public:
  virtual ~RequestChannel() = default;
  virtual void CloseConnection() = 0;
  virtual common::Json MakeRequest(const common::Json& request) = 0;
};

// A helper whose requests go over `channel`.
std::unique_ptr<FcHelper> CreateFcHelperWithChannel(hwdata::Printer printer, std::unique_ptr<RequestChannel> channel);

// A helper on a motion-host connection of its own at `socket_path`. The dial is tried
// every 100 ms (logging "[fch] unable to connect to zelto") while `keep_trying` says
// so; null when it gave up first.
std::shared_ptr<FcHelper> CreateFcHelper(const hwdata::Printer& printer, const std::string& socket_path,
                                         const std::function<bool()>& keep_trying);

// A helper whose requests go through `queue`, sent after the queue's pending moves; a
// request the queue refuses (the caller does not own it) is a reply without a result.
// `should_close` makes Close release the queue's ownership (every caller passes false
// and keeps the queue).
std::unique_ptr<FcHelper> CreateFcHelperWithGCodeQueue(const hwdata::Printer& printer,
                                                       std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue,
                                                       bool should_close);

}  // namespace varnod::modules::filament_control_helper
