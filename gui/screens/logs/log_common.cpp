/*
 * Turns a session's start text and nanosecond counts into the instants and texts the log screens
 * show, and runs the log export. An instant is the parsed start plus an offset, which the
 * local-time functions then split into calendar fields. Both duration texts go through one
 * rounding to whole seconds, so they agree with each other. A start that does not parse counts as
 * the epoch, and hasNoWallClock tells that case apart.
 */
#include "gui/screens/logs/log_common.h"

#include <cctype>
#include <cstdlib>

#include "common/civiltime.h"
#include "common/format.h"
#include "gui/screens/panic.h"
#include "gui/screens/system/screen_calls.h"
#include "gui/widgets/text/text.h"
#include "server/modules/logger/api_client/logger_api_client.h"

namespace varnod::gui::screens {

namespace g = glimra;

namespace {

// Reads `n` digits at `pos`.
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Takes the rounded seconds, not the raw nanoseconds: -0.4 s rounds to 0 and gets no minus.
std::string Sign(std::int64_t ns) { return ns < 0 ? "-" : ""; }

}  // namespace

std::optional<SysTime> parseSessionTime(std::string_view s) {
  // 2024-12-31T23:59:58[.123]Z
  auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2), h = Digits(s, 11, 2), mi = Digits(s, 14, 2),
       sec = Digits(s, 17, 2);
  // The digit checks must come first: once the seconds at 17 and 18 were read, the text has at
  // least 19 characters and each separator index here is in range.
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                         std::chrono::day(static_cast<unsigned>(*d))};
  // ok() refuses days such as 2024-02-30. Second 60 is accepted and carries over in the sum below:
  // 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Worth of the first fraction digit in nanoseconds, so ".5" gives 500000000. After nine digits
    // the scale is 0, and further digits are read but add nothing.
    std::int64_t scale = 100000000;
    const std::size_t start = pos;
    for (; pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos) {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_s = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = Digits(s, pos + 1, 2), om = Digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':') return std::nullopt;
    // Subtracted below to reach UTC: 16:07:09+02:00 has an offset of 7200 s and becomes 14:07:09.
    offset_s = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  const auto day_start = std::chrono::sys_days(date);
  return std::chrono::time_point_cast<SysTime::duration>(
      day_start + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(*sec) -
      std::chrono::seconds(offset_s) + std::chrono::nanoseconds(frac_ns));
}

bool hasNoWallClock(const modules::logger::LoggerSession& session) {
  auto t = parseSessionTime(session.timestamp);
  return !t || t->time_since_epoch().count() == 0;
}

SysTime sessionInstant(const modules::logger::LoggerSession& session, std::int64_t ns) {
  const SysTime start = parseSessionTime(session.timestamp).value_or(SysTime{});
  return start + std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns));
}

std::string localDateTime(SysTime t) {
  const auto c = common::LocalCivilTime(t);
  return common::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string localDayMonthYear(SysTime t) {
  const auto c = common::LocalCivilTime(t);
  return common::Sprintf("%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute, c.second);
}

std::string localClock(SysTime t) {
  const auto c = common::LocalCivilTime(t);
  return common::Sprintf("%02d:%02d:%02d", c.hour, c.minute, c.second);
}

std::int64_t roundToSeconds(std::int64_t ns) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Division truncates toward zero, so the rest has the sign of ns: 45.5 s splits into 45 and +0.5
  // and gives 46, -185.5 s into -185 and -0.5 and gives -186. Testing the rest, not adding half a
  // second first, avoids overflow near the limits.
  const std::int64_t whole = ns / kSecond, rest = ns % kSecond;
  if (rest >= kSecond / 2) return whole + 1;
  if (rest <= -kSecond / 2) return whole - 1;
  return whole;
}

std::string formatSinceBoot(std::int64_t ns) {
  const std::int64_t s = roundToSeconds(ns);
  const std::int64_t a = s < 0 ? -s : s;
  // The fields come from the magnitude, so the sign stands once in front, even with zero days:
  // -186 s reads "-0 д 00:03:06".
  return Sign(s) + common::Sprintf("%d д %02d:%02d:%02d", a / 86400, a % 86400 / 3600, a % 3600 / 60, a % 60);
}

std::string durationText(std::int64_t ns) {
  const std::int64_t s = roundToSeconds(ns);
  const std::int64_t a = s < 0 ? -s : s;
  const std::int64_t h = a / 3600, m = a % 3600 / 60, sec = a % 60;
  // Hours do not fold into days: 93784 s reads "26h3m4s".
  if (h > 0) return Sign(s) + common::Sprintf("%dh%dm%ds", h, m, sec);
  if (m > 0) return Sign(s) + common::Sprintf("%dm%ds", m, sec);
  return Sign(s) + common::Sprintf("%ds", sec);
}

std::shared_ptr<g::Text> createLogText(const std::string& value, theme::Color color) {
  return widgets::text::NewText(value, widgets::text::LogString(), color, g::AlignLeft, g::AlignMiddle,
                                g::TextFitMarquee);
}

theme::Color compositeOpaque(theme::Color over, theme::Color under) {
  const int a = over.A;
  auto mix = [a](std::uint8_t o, std::uint8_t u) {
    // The weights add up to 255, so the result fits a byte. Division rounds down: 200 over 100 at
    // alpha 128 gives 38300 / 255 = 150.
    return static_cast<std::uint8_t>((o * a + u * (255 - a)) / 255);
  };
  return {mix(over.R, under.R), mix(over.G, under.G), mix(over.B, under.B), 255};
}

std::string exportLogsTo(const std::string& path, std::chrono::nanoseconds limit) {
  // The inner lambda gives RETURN_IF_ERROR a Result to return, so a refused path and a failed
  // export both reach ExportResultText.
  common::Result<std::string> exported = [&]() -> common::Result<std::string> {
    RETURN_IF_ERROR(CheckExportDirectory(path));
    return CallWithin<std::string>(limit, "logs export", [path] {
      return modules::logger::LoggerApiClient{ModulePort("logger"), ""}.Export(path);
    });
  }();
  return ExportResultText(path, exported);
}

}  // namespace varnod::gui::screens
