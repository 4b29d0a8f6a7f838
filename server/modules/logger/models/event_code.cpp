/*
 * Converts event codes between the packed 32-bit number and its fields, and builds their text
 * forms. The display code and the localized component both come from Component, whose flag
 * switches the two spellings that differ: nozzles ("N1" or "1") and axis pair 4 ("XY" or "X&Y").
 * The lookup key is built apart from it, from the origin alone. Nothing here keeps state.
 */
#include "server/modules/logger/models/event_code.h"

#include "common/format.h"

namespace varnod::modules::logger {

namespace {

// Null means the axis has no name; Component then writes the number, so specification 7 gives
// "AX7".
const char* AxisName(ComponentSpecification s, bool for_localization) {
  switch (s) {
    case 0: return "X";
    case 1: return "Y";
    case 2: return "Z";
    case 3: return "E";
    case 4: return for_localization ? "X&Y" : "XY";
    default: return nullptr;
  }
}

const char* ModuleName(ComponentSpecification s) {
  switch (s) {
    case 0: return "R";
    case 1: return "CH";
    case 2: return "LC";
    case 3: return "PH";
    default: return nullptr;
  }
}

std::string Component(const EventCode& code, bool for_localization) {
  const unsigned spec = code.specification;
  switch (code.origin) {
    case kOriginNone:
      return "";
    case kOriginNozzle: {
      // The increment wraps in 8 bits: specification 255 shows as nozzle 0.
      const unsigned n = static_cast<std::uint8_t>(code.specification + 1);
      return for_localization ? common::Sprintf("%d", n) : common::Sprintf("N%d", n);
    }
    case kOriginAxis:
      if (const char* a = AxisName(code.specification, for_localization)) return a;
      return common::Sprintf("AX%d", spec);
    case kOriginModule:
      if (const char* m = ModuleName(code.specification)) return m;
      return common::Sprintf("M%d", spec);
    default:
      return common::Sprintf("C%d.%d", static_cast<unsigned>(code.origin), spec);
  }
}

}  // namespace

// The casts come before the shifts because a small integer would be promoted to signed int, where
// level 2 moved up by 30 bits does not fit. Number and specification fill their fields exactly and
// need no mask.
std::uint32_t EventCode::Pack() const {
  return (static_cast<std::uint32_t>(level) & 0x3u) << 30 | static_cast<std::uint32_t>(number) << 14 |
         (static_cast<std::uint32_t>(origin) & 0x3Fu) << 8 | specification;
}

EventCode ParseEventCode(std::uint32_t code) {
  return EventCode{static_cast<LogLevel>(code >> 30), static_cast<std::uint16_t>((code >> 14) & 0xFFFFu),
                   static_cast<ComponentOrigin>((code >> 8) & 0x3Fu), static_cast<ComponentSpecification>(code & 0xFFu)};
}

// A negative id turns into a huge unsigned one and so falls back to 2000. The limit keeps the sum
// within 16 bits: 63535 gives 65535, while 63536 would wrap to 0.
std::uint16_t ZeltorEventCode(std::int64_t classified_error) {
  const auto id = static_cast<std::uint64_t>(classified_error);
  return id < 63536 ? static_cast<std::uint16_t>(id + kZeltorEventBase) : kZeltorEventBase;
}

bool isZeltorEvent(const EventCode& code) {
  return (code.level == LogLevel::kError || code.level == LogLevel::kFatalError) && code.number >= kZeltorEventBase;
}

const char* LevelLetters(LogLevel level) {
  switch (level) {
    case LogLevel::kMessage: return "M";
    case LogLevel::kWarning: return "W";
    case LogLevel::kError: return "E";
    case LogLevel::kFatalError: return "FE";
  }
  // Reached only by a level outside the enum, which ParseEventCode cannot produce from two bits.
  return "";
}

std::string CodeToBaseString(const EventCode& code) {
  return common::Sprintf("%s%d", LevelLetters(code.level), static_cast<unsigned>(code.number));
}

std::string ComponentPostfix(const EventCode& code) { return Component(code, false); }

std::string CodeToString(const EventCode& code) { return CodeToBaseString(code) + ComponentPostfix(code); }

std::string ComponentUsableInLocalization(const EventCode& code) { return Component(code, true); }

// "E16LC" and "E16M9" share the key "E16M"; origins from 4 up share the letter "O".
std::string CodeToLocalizationMatchingString(const EventCode& code) {
  const char* letter = "";
  switch (code.origin) {
    case kOriginNone: letter = ""; break;
    case kOriginNozzle: letter = "N"; break;
    case kOriginAxis: letter = "AX"; break;
    case kOriginModule: letter = "M"; break;
    default: letter = "O"; break;
  }
  return common::Sprintf("%s%d%s", LevelLetters(code.level), static_cast<unsigned>(code.number), letter);
}

}  // namespace varnod::modules::logger
