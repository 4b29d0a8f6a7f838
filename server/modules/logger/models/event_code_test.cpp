/*
 * Pins the bit layout of the packed code, the three text forms built from a code, and the limits
 * of the motion-host number range. Stored codes and text lookups depend on these exact values, so
 * a failure here means a changed format.
 */
#include "server/modules/logger/models/event_code.h"

#include <gtest/gtest.h>

namespace varnod::modules::logger {
namespace {

EventCode Code(LogLevel l, std::uint16_t n, ComponentOrigin o = 0, ComponentSpecification s = 0) {
  return EventCode{l, n, o, s};
}

TEST(EventCode, PackAndParseAreInverse) {
  const EventCode c = Code(LogLevel::kError, 20, 1, 0);
  EXPECT_EQ(c.Pack(), (2u << 30) | (20u << 14) | (1u << 8));
  EXPECT_EQ(ParseEventCode(c.Pack()), c);
  EXPECT_EQ(ParseEventCode(0), EventCode{});
  // All bits set puts each field at its maximum, which shows that no field picks up bits from its
  // neighbour.
  EXPECT_EQ(ParseEventCode(0xFFFFFFFFu), Code(LogLevel::kFatalError, 0xFFFF, 0x3F, 0xFF));
  // Level and origin keep only their widths.
  EXPECT_EQ((EventCode{static_cast<LogLevel>(7), 1, 0x45, 3}).Pack(), (3u << 30) | (1u << 14) | (0x05u << 8) | 3u);
}

TEST(EventCode, TextForms) {
  struct Case {
    EventCode code;
    const char* display;
    const char* key;
    const char* component;
  };
  // Each row gives the display code, the lookup key and the localized component. Specifications 9
  // and 7 have no name and show the numbered fallback, while the key stays the same as for named
  // ones.
  const Case cases[] = {
      {Code(LogLevel::kMessage, 0), "M0", "M0", ""},
      {Code(LogLevel::kFatalError, 1), "FE1", "FE1", ""},
      {Code(LogLevel::kError, 2017), "E2017", "E2017", ""},
      {Code(LogLevel::kError, 20, 1, 0), "E20N1", "E20N", "1"},
      {Code(LogLevel::kError, 20, 1, 255), "E20N0", "E20N", "0"},  // the increment wraps in 8 bits
      {Code(LogLevel::kWarning, 14, 3, 0), "W14R", "W14M", "R"},
      {Code(LogLevel::kError, 16, 3, 2), "E16LC", "E16M", "LC"},
      {Code(LogLevel::kError, 16, 3, 9), "E16M9", "E16M", "M9"},
      {Code(LogLevel::kError, 5, 2, 2), "E5Z", "E5AX", "Z"},
      {Code(LogLevel::kError, 5, 2, 4), "E5XY", "E5AX", "X&Y"},
      {Code(LogLevel::kError, 5, 2, 7), "E5AX7", "E5AX", "AX7"},
      {Code(LogLevel::kWarning, 9, 5, 7), "W9C5.7", "W9O", "C5.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeToString(c.code), c.display);
    EXPECT_EQ(CodeToLocalizationMatchingString(c.code), c.key) << c.display;
    EXPECT_EQ(ComponentUsableInLocalization(c.code), c.component) << c.display;
  }
}

TEST(EventCode, MotionHostErrors) {
  EXPECT_EQ(ZeltorEventCode(17), 2017);
  // The last id that fits: 63535 + 2000 is the largest 16-bit number.
  EXPECT_EQ(ZeltorEventCode(63535), 65535);
  EXPECT_EQ(ZeltorEventCode(63536), 2000);
  EXPECT_EQ(ZeltorEventCode(-1), 2000);
  EXPECT_TRUE(isZeltorEvent(Code(LogLevel::kFatalError, 2017)));
  EXPECT_TRUE(isZeltorEvent(Code(LogLevel::kError, 2000)));
  // One below the base, then a fitting number at the wrong level: both conditions must hold.
  EXPECT_FALSE(isZeltorEvent(Code(LogLevel::kError, 1999)));
  EXPECT_FALSE(isZeltorEvent(Code(LogLevel::kWarning, 2017)));
}

}  // namespace
}  // namespace varnod::modules::logger
