// The filament-control helper: the server's way to the filament sensors of the tools.
//
// Every tool may have a filament-control entry in the hardware model, a sensor that
// the motion host serves as a section of its own; the helper sends that section's
// requests and decodes the answers. The tool change reads the travel counters of the
// outgoing and the incoming tool through it to compensate the filament after a switch.
//
// FcHelper is the interface the action library holds. The form built here sends its
// requests through a G-code queue the caller already owns, so they reach the motion
// host in order with the caller's moves.
#pragma once

#include <array>
#include <memory>

#include "common/error.h"
#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::filament_control_helper {

inline constexpr common::ErrorKind kFcHelperError{"filament control"};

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

class FcHelper {
 public:
  virtual ~FcHelper() = default;
  // The tool's sensor state, after which the motion host resets its travel counters, so
  // two pops in a row give the travel between them. A tool without a filament-control
  // entry gives an all-zero record and no error.
  virtual common::Result<EncoderData> PopEncoderData(int tool) = 0;
  // Gives up what the helper holds: the queue's ownership when it was made to.
  virtual void Close() = 0;
};

// A helper whose requests go through `queue`; `should_close` makes Close release the
// queue's ownership (every caller passes false and keeps the queue).
std::unique_ptr<FcHelper> CreateFcHelperWithGCodeQueue(const hwdata::Printer& printer,
                                                       std::shared_ptr<zelto_gcode_queue::GCodeQueue> queue,
                                                       bool should_close);

}  // namespace varnod::modules::filament_control_helper
