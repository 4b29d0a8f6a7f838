/*
 * Follows example events from code and additional data to localized texts and to the finished
 * notification, and tests the helpers on that path on their own. Expected texts are written out
 * where the filling of placeholders matters; the rest of a description is often read from the EN
 * record, so those checks survive a rewording there. The tests share no changing state, so their
 * order does not matter.
 */
#include "server/modules/logger/event_localization/event_localization.h"

#include <gtest/gtest.h>

#include "server/modules/localization/localizations/localizations.h"

namespace varnod::modules::logger {
namespace {

using localization::EN;
using localization::RU;

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
common::RawJson Raw(const char* text) { return *common::ParseRawJson(text); }

EventCode Code(LogLevel l, std::uint16_t n, ComponentOrigin o = 0, ComponentSpecification s = 0) {
  return EventCode{l, n, o, s};
}

TEST(EventLocalization, FixedEntriesAndFallbacks) {
  auto start = LocalizeEvent("", Code(LogLevel::kMessage, 0), *EN());
  EXPECT_EQ(start.Title, "Printer starting");
  EXPECT_EQ(start.Description, "");
  EXPECT_EQ(start.Cause, "");

  EXPECT_EQ(LocalizeEvent("", Code(LogLevel::kWarning, 13), *EN()).Title, "Unknown warning");

  // Origin 1 with specification 0 selects the "E20N" texts and fills their component with "1",
  // counted from one. Additional data that is not JSON does not get in the way.
  auto eof = LocalizeEvent("not json", Code(LogLevel::kError, 20, 1, 0), *EN());
  EXPECT_EQ(eof.Title, "End-of-Filament triggered (Nozzle 1)");
  EXPECT_EQ(eof.Description, "Load new material into nozzle 1 and resume the print.");

  auto lost = LocalizeEvent(R"({"file":"a.gcode"})", Code(LogLevel::kError, 30), *EN());
  EXPECT_EQ(lost.Description, "File: a.gcode. " + EN()->Logger.E30.Description);

  // A cause whose member is missing is dropped whole.
  EXPECT_EQ(LocalizeEvent(R"({"other":"x"})", Code(LogLevel::kError, 30), *EN()).Description, EN()->Logger.E30.Description);

  // "{unparsed}" is kept for an object of texts and filled otherwise.
  EXPECT_EQ(LocalizeEvent(R"({"a":"b"})", Code(LogLevel::kMessage, 1), *EN()).Title, "{unparsed}");
  EXPECT_EQ(LocalizeEvent("1h 2m", Code(LogLevel::kMessage, 40), *EN()).Description, "Print time: 1h 2m");
  EXPECT_EQ(LocalizeEvent("1h 2m", Code(LogLevel::kMessage, 40), *RU()).Title, "Завершение печати");
}

TEST(EventLocalization, MotionHostErrors) {
  const std::string data =
      ZeltorAdditionalData(17, Raw(R"(["Move out of range", 1.23456, 2, 3.5, -4])"), "Move out of range", "");
  // The exact comparison pins the member order, the untouched digits of 1.23456 and the absence of
  // "state" when it is empty.
  EXPECT_EQ(data,
            R"({"classified_error":17,"arguments":["Move out of range",1.23456,2,3.5,-4],"message":"Move out of range"})");
  // Number 2017 leads to catalogue entry 17. The first argument is put in as text and the four
  // numbers are rounded to three decimals, so 1.23456 becomes 1.235 and -4 becomes -4.000.
  auto filled = LocalizeEvent(data, Code(LogLevel::kFatalError, 2017), *EN());
  EXPECT_EQ(filled.Title, "Movement error");
  EXPECT_EQ(filled.Description, "Movement rejected (Move out of range): X=1.235, Y=2.000, Z=3.500, E=-4.000. " +
                                    EN()->Logger.Zeltor.at(17).Description);

  // One argument short: the cause cannot be filled and is dropped.
  const std::string short_args = ZeltorAdditionalData(17, Raw(R"(["m", 1, 2, 3])"), "m", "");
  EXPECT_EQ(LocalizeEvent(short_args, Code(LogLevel::kFatalError, 2017), *EN()).Description,
            EN()->Logger.Zeltor.at(17).Description);

  // Id 0 always takes the unknown-error path, its cause filled from the first line.
  auto unknown = LocalizeEvent(R"({"classified_error":0,"arguments":null,"message":"boom\r\nmore"})",
                               Code(LogLevel::kError, 2000), *EN());
  // In the raw literal, \r\n are JSON escapes; once decoded they end the first line, so only
  // "boom" gets into the cause.
  EXPECT_EQ(unknown.Title, "Mechanics module error");
  EXPECT_EQ(unknown.Description, "The mechanics module reported an error: boom. " + EN()->Logger.Zeltor.at(0).Description);

  // A title that cannot be filled gives the unknown-error texts too.
  localization::Localization locale = *EN();
  // The locale is a copy, so spoiling entry 5 leaves the EN record as it was. The event carries no
  // arguments, so "{7}" has nothing to take.
  locale.Logger.Zeltor[5] = {"Broken {7}", "c", "d"};
  auto broken = LocalizeEvent(R"({"message":"it broke"})", Code(LogLevel::kError, 2005), locale);
  EXPECT_EQ(broken.Title, "Mechanics module error");
  // With catalogue entry 0 and the general error texts both gone, the last resort is a fixed
  // Russian title, even in a locale copied from EN.
  locale.Logger.Zeltor.erase(0);
  locale.Logger.EErr = {};
  EXPECT_EQ(LocalizeEvent("x", Code(LogLevel::kError, 2000), locale).Title, "Неизвестная ошибка");

  // The message comes from the playback's description when the motion host gave none.
  auto play = LocalizeEvent(R"({"AvailableErrDescription":"heater off"})", Code(LogLevel::kError, 2000), *EN());
  EXPECT_EQ(play.Description, "The mechanics module reported an error: heater off. " + EN()->Logger.Zeltor.at(0).Description);
}

TEST(EventLocalization, DescribeErrorCause) {
  // A sentence end inside the cause becomes a comma, its final mark is dropped, and the
  // description is trimmed before the two are joined.
  EXPECT_EQ(describeErrorCause("First one.  Second one!", " Desc. "), "First one, Second one. Desc.");
  EXPECT_EQ(describeErrorCause("", "Desc"), "Desc");
  // A cause of nothing but marks and spaces counts as empty, and the description then comes back
  // untouched, outer spaces included.
  EXPECT_EQ(describeErrorCause(" .!? ", " Desc "), " Desc ");
  // The dot in "v1.5" has no space after it, so it does not end a sentence.
  EXPECT_EQ(describeErrorCause("v1.5 ok", "D"), "v1.5 ok. D");
}

TEST(EventLocalization, FormatArgument) {
  struct Case {
    const char* value;
    const char* format;
    const char* want;
  };
  // The less obvious rows: 2.5 with "%.0f" gives 2, because a tie goes to the even digit; a text
  // under "%x" gives the hex of its bytes; 1e400 is too large for a double and the 23-digit
  // integer for 64 bits, so both stay as written; map keys come out sorted, "a" before "b".
  const Case cases[] = {
      {"255", "%x", "ff"},     {"1.5", "%d", "1.5"},      {"2.5", "%.0f", "2"},       {"true", "%d", "1"},
      {R"("hi")", "%d", "hi"}, {R"("hi")", "%x", "6869"}, {R"("hi")", "%r", R"("hi")"}, {"65", "%c", "A"},
      {"7", "%i", "7"},        {"3", "%.2f", "3.00"},     {"1e400", "%f", "1e400"},     {"null", "", "<nil>"},
      {R"({"b":1,"a":[1,"x"]})", "%s", "map[a:[1 x] b:1]"}, {"12345678901234567890123", "%d", "12345678901234567890123"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatZeltorArgument(Raw(c.value), c.format), c.want) << c.value << " " << c.format;
}

TEST(EventLocalization, DecodeArguments) {
  auto both = decodeZeltorArguments(R"({"args":[1],"kwargs":{"a":2}})");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->positional.size(), 1u);
  EXPECT_EQ(both->positional[0].text, "1");
  EXPECT_TRUE(both->named.contains("a"));
  // An object with neither "args" nor "kwargs" is itself the set of named values.
  auto named = decodeZeltorArguments(R"({"a":"x"})");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->positional.empty());
  EXPECT_EQ(named->named.at("a").text, "x");
  // A lone value that is not a container becomes the only positional argument.
  auto single = decodeZeltorArguments(R"("text")");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->positional.size(), 1u);
  EXPECT_FALSE(decodeZeltorArguments("null"));
  EXPECT_FALSE(decodeZeltorArguments(""));
  // "args" must be a list; a number there refuses the whole input instead of giving an empty set.
  EXPECT_FALSE(decodeZeltorArguments(R"({"args":5})"));
  // Only the first value is read.
  auto first = decodeZeltorArguments(R"([1,2] trailing)");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->positional.size(), 2u);
}

TEST(EventLocalization, Notifications) {
  LoggerEvent e;
  e.code = Code(LogLevel::kError, 20, 1, 0).Pack();
  e.additional_data = "x";
  auto n = CreateEventNotification(e, *EN());
  EXPECT_EQ(n.Id.size(), 36u);
  EXPECT_EQ(n.Title, "E20N1");
  EXPECT_EQ(n.SubTitle, "End-of-Filament triggered (Nozzle 1)");
  ASSERT_TRUE(n.ResolveOptions);
  // The order counts as well: the dismiss button comes first, then the event's own action.
  EXPECT_EQ(*n.ResolveOptions, (std::vector<notification_manager::ResolveOption>{
                                   {"Закрыть", "dismiss"}, {"Загрузить материал", "services:load_material"}}));
  EXPECT_EQ(n.LedFX.FX, "breathing");
  EXPECT_EQ(n.LedFX.FXData.BreatheTime, 3000u);
  EXPECT_EQ(n.LedFX.FXTransitionDuration, 300u);
  // The same event gives a different id on each of the two calls.
  EXPECT_NE(CreateEventNotification(e, *EN()).Id, n.Id);

  e.code = Code(LogLevel::kError, 30).Pack();
  EXPECT_EQ(CreateEventNotification(e, *RU()).ResolveOptions->at(0).Action, "file_lost:cancel");
  e.code = Code(LogLevel::kFatalError, 1).Pack();
  auto fatal = CreateEventNotification(e, *RU());
  // The colour goes by level: {1, 0, 0} for this fatal error, {1, 1, 1} for the warning below.
  EXPECT_EQ(fatal.LedFX.FXData.SolidColor, (led_manager::Color{1, 0, 0}));
  EXPECT_EQ(fatal.ResolveOptions->size(), 1u);
  e.code = Code(LogLevel::kWarning, 3).Pack();
  EXPECT_EQ(CreateEventNotification(e, *RU()).LedFX.FXData.SolidColor, (led_manager::Color{1, 1, 1}));
}

}  // namespace
}  // namespace varnod::modules::logger
