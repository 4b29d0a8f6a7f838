// The event code: one unsigned 32-bit number per event that says how severe it is,
// which event it is and which part of the printer it concerns. Bits 30-31 level,
// 14-29 number, 8-13 component origin, 0-7 component specification. The database,
// the event-log API and every producer of events carry the packed form; the texts
// below are what the touchscreen, the crash notification, the CSV export and the
// localization lookup show or use.
#pragma once

#include <cstdint>
#include <string>

namespace varnod::modules::logger {

enum class LogLevel : std::uint8_t { kMessage = 0, kWarning = 1, kError = 2, kFatalError = 3 };
using ComponentOrigin = std::uint8_t;
using ComponentSpecification = std::uint8_t;

// Origins with a meaning of their own; 4 to 63 are any other component.
inline constexpr ComponentOrigin kOriginNone = 0;
inline constexpr ComponentOrigin kOriginNozzle = 1;
inline constexpr ComponentOrigin kOriginAxis = 2;
inline constexpr ComponentOrigin kOriginModule = 3;

// Numbers from here up are motion-host errors: 2000 + the catalogue id.
inline constexpr std::uint16_t kZeltorEventBase = 2000;

struct EventCode {
  LogLevel level = LogLevel::kMessage;
  std::uint16_t number = 0;
  ComponentOrigin origin = kOriginNone;
  ComponentSpecification specification = 0;

  // Level and origin are cut to their widths (2 and 6 bits).
  std::uint32_t Pack() const;
  bool operator==(const EventCode&) const = default;
};

EventCode ParseEventCode(std::uint32_t code);
inline LogLevel LevelOf(std::uint32_t code) { return static_cast<LogLevel>(code >> 30); }

// The event number of a classified motion-host error: 2000 + id while the id (taken as
// unsigned) is below 63536, else 2000.
std::uint16_t ZeltorEventCode(std::int64_t classified_error);
bool isZeltorEvent(const EventCode& code);

// "M", "W", "E" or "FE".
const char* LevelLetters(LogLevel level);
// Level letters and number: "E2017".
std::string CodeToBaseString(const EventCode& code);
// What the display code shows of the component: "N1", "Z", "LC", "C5.7", or nothing.
std::string ComponentPostfix(const EventCode& code);
// The display code: "E20N1", "W14R", "M32".
std::string CodeToString(const EventCode& code);
// What replaces "{Component}" in the event's texts: "1" for the first nozzle, "X&Y".
std::string ComponentUsableInLocalization(const EventCode& code);
// The key of the event's texts: level letters, number and the origin's letter ("E20N");
// the component's detail never takes part, so one text serves every nozzle or axis.
std::string CodeToLocalizationMatchingString(const EventCode& code);

}  // namespace varnod::modules::logger
