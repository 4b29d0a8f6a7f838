// The operations view: prints rebuilt from the playback's start and end events, and a
// print's time line of events and heater temperatures read back from the motion
// host's statistics lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/modules/logger/models/logger_models.h"

namespace varnod::modules::logger {

inline constexpr std::uint32_t kPrintStartMrdq = 0x00050000;   // message 20
inline constexpr std::uint32_t kPrintStartOther = 0x00054000;  // message 21
inline constexpr std::uint32_t kPrintFinished = 0x000A0000;    // message 40
inline constexpr std::uint32_t kPrintFailed = 0x000A4000;      // message 41
inline constexpr std::uint32_t kPrintStopped = 0x000A8000;     // message 42

// One statistics line of the motion host as a sample at nanoseconds since boot.
std::optional<OperationSample> parseOperationSample(std::string_view line);

}  // namespace varnod::modules::logger
