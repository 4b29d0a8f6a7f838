// Reading a crash report: waiting until the crash file is complete, telling a crash of
// the motion host from one of the server, and packing the event code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "server/core/requests/request_error.h"

namespace varnod::crashhandler {

inline constexpr std::uint8_t kCrashEventSource = 80;

struct CrashClass {
  std::uint32_t level = 3;
  std::uint32_t number = 1;
  std::uint32_t origin = 0;
  std::uint32_t specification = 0;
  std::string additional_data;
};

// How long a crash file must stay unchanged to be taken while its server still runs.
// The crash output writes a report's first line at once and its trace after it, and the
// process ends once its reports are written, within seconds; a report is taken once the
// file has been a second unchanged and the server has ended, or after this long while
// it runs on (a server stuck after its report). Longer than any pause between the crash
// output's writes, so a report is never taken before its trace.
inline constexpr std::chrono::seconds kQuietWhileServerRuns{10};

// Reads `path` every 200 ms and gives its text once it is non-empty and has not changed
// for kQuietWhileServerRuns (a server that never ends). Never gives an empty report.
std::string WaitForCrashReport(const std::string& path, common::Clock& clock);
// The same wait, for as long as the server runs: a report is taken once it has not
// changed for more than a second and `server_gone` says the server has ended, or once
// it has not changed for kQuietWhileServerRuns. Once the server has ended, a crash file
// that is still empty or unreadable means it ended without a report (a kill, an end by
// the system), and nothing is given: the crash output writes a report's first line
// before the process ends.
std::optional<std::string> WaitForCrashReportWhileServerRuns(const std::string& path, common::Clock& clock,
                                                             const std::function<bool()>& server_gone);
// Waits, reading `path` every 200 ms, until it can be read and no longer holds
// `report`: a new server has started and truncated it (true). A text that begins with
// `report` still holds it (more of the same crash, written after it was taken). False
// once `stop_waiting` says so first.
bool WaitForReportReplaced(const std::string& path, const std::string& report, common::Clock& clock,
                           const std::function<bool()>& stop_waiting = {});

// A motion-host crash when every "panic: " line is a motion-host error (number 2000 +
// its classified id, or 2000 for ids above 63535); a server crash (number 1) otherwise.
CrashClass ClassifyCrash(std::string_view report);
// The first panic text that is not a motion-host error, or the first fatal error, or
// the first motion-host panic text, or nothing.
std::string ServerPanicSummary(std::string_view report);
// The ZeltorError of a panic text "ZELTOR_ERROR: {...}"; text after the JSON value is
// not read.
common::Result<requests::ZeltorError> ParseZeltorPanic(std::string_view text);
// The JSON of a ZeltorError as the event log keeps it; without the arguments when they
// cannot be written.
std::string ZeltorAdditionalData(const requests::ZeltorError& z);

// Level in bits 30-31, number in 14-29, origin in 8-13, specification in 0-7.
std::uint32_t PackEventCode(std::uint32_t level, std::uint32_t number, std::uint32_t origin, std::uint32_t specification);
CrashClass UnpackEventCode(std::uint32_t code);

}  // namespace varnod::crashhandler
