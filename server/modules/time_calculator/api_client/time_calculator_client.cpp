/*
 * Starts print-time calculations over HTTP, polls them to their end and turns what they report
 * into a status. The calculation calls go through one helper that posts a JSON body and hands back
 * a session id; that id is then the key for reading, waiting on or cancelling the session. Waiting
 * only tells whether a final state was seen, so the two status functions at the end are what
 * separate a usable result from a cancelled or failed one. The time functions convert between
 * wall-clock values and UTC text with their own calendar arithmetic, independent of the process
 * time zone.
 */
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

#include <cstdio>
#include <thread>

#include "common/format.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::time_calculator {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and shifts no later
  // month. 1970-01-01 becomes year 1969, day 306, and the sum below comes to 719468 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1, which keeps `yoe` within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The days before a month counted from March: April has index 1, and (153 + 2) / 5 = 31, the
  // length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Exact inverse of DaysFromCivil, using the same March-based years; day 0 gives 1970-01-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096, the final
  // term makes it 145999 / 365 = 399; without it the result would be 400, a year outside the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// An empty `cache_key` leaves the query parameter out altogether. A request error is passed on,
// while a reply that is not a JSON string yields a successful result with an empty id.
common::Result<std::string> SessionID(int port, std::string endpoint, const std::string& cache_key,
                                      const common::Json& body) {
  if (!cache_key.empty()) endpoint += "?cache_key=" + requests::QueryEscape(cache_key);
  common::Json id;
  RETURN_IF_ERROR(requests::GenericRequest(port, endpoint, "POST", std::optional<common::Json>(body), nullptr, &id));
  return id.is_string() ? id.get<std::string>() : std::string();
}

}  // namespace

// No time is written as kZeroTime. The fraction appears only when non-zero.
std::string FormatTime(std::optional<common::Clock::WallTime> t) {
  if (!t) return kZeroTime;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Remainders of negative times are negative, so one unit is borrowed here and again for the
  // days. One nanosecond before 1970 ends as 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  std::string out = common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", y, static_cast<int>(m), static_cast<int>(d),
                                    rem / 3600, rem % 3600 / 60, rem % 60);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 1000000 ns becomes "001000000", then ".001"
    // after trimming. The trimming loop stops because `frac` is not zero.
    std::string f = common::Sprintf("%09d", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// Three outcomes: an error for malformed or out-of-range text, an empty optional for the zero
// time, otherwise the instant in UTC.
common::Result<std::optional<common::Clock::WallTime>> ParseTime(std::string_view s) {
  auto bad = [&] { return common::Fail(common::Errorf(kTimeCalculationError, "bad time %q", std::string(s))); };
  auto digits = [&](std::size_t pos, std::size_t n, std::int64_t& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  std::int64_t Y, M, D, h, mi, sec;
  // The length test comes before the direct indexing, which relies on it; `digits` checks its own
  // bounds.
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' || !digits(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec) || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || sec > 60) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so longer fractions are truncated rather
      // than rejected.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
    // Scales short fractions to nanoseconds: ".5" reads as 5 and becomes 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    std::int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || !digits(pos + 4, 2, om)) return bad();
    // The offset is subtracted below, so 12:00+03:00 is 09:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  const std::int64_t secs = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 + h * 3600 +
                            mi * 60 + sec - offset;
  // This has to precede the range check: the start of year 1 lies about 62 billion seconds before
  // 1970 and would otherwise be refused as a bad time.
  if (secs == DaysFromCivil(1, 1, 1) * 86400 && nanos == 0) return std::optional<common::Clock::WallTime>();
  // The nanosecond clock reaches about 292 years either side of 1970.
  if (secs > 9'000'000'000LL || secs < -9'000'000'000LL) return bad();
  return std::optional<common::Clock::WallTime>(common::Clock::WallTime(
      std::chrono::duration_cast<common::Clock::WallTime::duration>(std::chrono::nanoseconds(secs * 1000000000 + nanos))));
}

common::Result<std::string> TimeCalculatorApiClient::CalculatePrintTimeOfReading(const std::string& reading) const {
  return CalculatePrintTimeOfReadingWithCacheKey(reading, "");
}
common::Result<std::string> TimeCalculatorApiClient::CalculatePrintTimeOfReadingWithCacheKey(
    const std::string& reading, const std::string& cache_key) const {
  return SessionID(port, "/calculate_duration_readingId", cache_key, common::Json(reading));
}
common::Result<std::string> TimeCalculatorApiClient::CalculatePrintTimeBeyondReadingID(const std::string& reading) const {
  return CalculatePrintTimeBeyondReadingIDWithCacheKey(reading, "");
}
common::Result<std::string> TimeCalculatorApiClient::CalculatePrintTimeBeyondReadingIDWithCacheKey(
    const std::string& reading, const std::string& cache_key) const {
  return SessionID(port, "/calculate_duration_beyond_readingId", cache_key, common::Json(reading));
}
common::Result<std::string> TimeCalculatorApiClient::CalculatePrintTimeOfFile(const std::string& path) const {
  return CalculatePrintTimeOfFileWithCacheKey(path, "");
}
common::Result<std::string> TimeCalculatorApiClient::CalculatePrintTimeOfFileWithCacheKey(
    const std::string& path, const std::string& cache_key) const {
  return SessionID(port, "/calculate_duraton_file", cache_key, common::Json(path));
}

// The request carries the current time and a copy of the whole shared storage dump, so its body
// depends on the moment of the call.
common::Result<std::string> TimeCalculatorApiClient::CalculateTillHitCommand(
    const std::string& command, const std::string& reading, const std::vector<std::string>& before_start) const {
  CommandReachRequest req;
  req.ReadingID = reading;
  req.ReqStartTime = FormatTime(common::SystemClock().WallNow());
  req.Command = command;
  for (const auto& [key, value] : storage::SharedStorage().GetDump()) req.StorageDump[key] = value;
  req.BeforeStartCommands = before_start;
  return SessionID(port, "/calculate_till_hit", "", common::Json(req));
}

common::Result<TimeCalculationSessionData> TimeCalculatorApiClient::GetTimeCalculationSessionData(
    const std::string& id) const {
  TimeCalculationSessionData data;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/get_time_calculation_session_data", "POST",
                                           std::optional<common::Json>(common::Json(id)), nullptr, &data));
  return data;
}

common::Status TimeCalculatorApiClient::CancelTimeCalculationSessionData(const std::string& id) const {
  return requests::GenericRequest(port, "/cancel_time_calculation_session_data", "POST",
                                  std::optional<common::Json>(common::Json(id)));
}

// Blocks the calling thread, and runs `update` on it after each successful read, the final one
// included. True means the session finished or was cancelled; false means `stop` fired or the
// session stayed unknown.
std::pair<TimeCalculationSessionData, bool> TimeCalculatorApiClient::WaitForTimeCalcEnd(
    const std::string& id, const common::Signal* stop,
    const std::function<void(const TimeCalculationSessionData&)>& update) const {
  constexpr auto kPeriod = std::chrono::milliseconds(100);
  constexpr int kNotFoundLimit = 30;
  int not_found = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (stop != nullptr && stop->Fired()) return {{}, false};
    auto read = GetTimeCalculationSessionData(id);
    if (!read) {
      const auto* detail = read.error().As<requests::RequestErrorDetail>();
      // Only 404 replies count toward giving up, and a successful read resets the count. Thirty of
      // them at 100 ms apart take about 2.9 seconds; other errors are simply retried.
      if (detail != nullptr && detail->value.InitialCode == 404 && ++not_found >= kNotFoundLimit) return {{}, false};
    } else {
      if (update) update(*read);
      if (read->Progress >= 100 || read->Cancelled) return {*read, true};
      not_found = 0;
    }
    // Advancing from the previous deadline absorbs the read time: after a 30 ms read the wait is
    // 70 ms.
    next += kPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // a slow read does not make the next ones come in a burst
    if (stop != nullptr) {
      if (stop->WaitUntil(next)) return {{}, false};
    } else {
      std::this_thread::sleep_until(next);
    }
  }
}

// Errors alone do not fail a session: with a positive PrintTime the result still counts.
// Cancellation is tested first and fails regardless of the time reached.
common::Status SessionResultError(const TimeCalculationSessionData& s) {
  if (s.Cancelled) return common::Fail(kTimeCalculationError, "time calculation cancelled");
  if (!s.Errors.empty() && s.PrintTime <= 0) {
    std::string joined;
    for (std::size_t i = 0; i < s.Errors.size(); ++i) joined += (i ? "; " : "") + s.Errors[i];
    return common::Fail(common::Errorf(kTimeCalculationError, "time calculation failed: %s", joined));
  }
  return common::Ok();
}

// Stricter than SessionResultError: a session with a positive time still fails if StopLine is
// non-zero. The message quotes the first error belonging to that line, or just the line number if
// none does.
common::Status PrintToEndError(const TimeCalculationSessionData& s) {
  RETURN_IF_ERROR(SessionResultError(s));
  if (s.StopLine == 0) return common::Ok();
  for (const std::string& e : s.Errors) {
    if (ErrorLine(e) == s.StopLine) {
      return common::Fail(common::Errorf(kTimeCalculationError, "the print stops at %s", e));
    }
  }
  return common::Fail(common::Errorf(kTimeCalculationError, "the print stops at line %d", s.StopLine));
}

}  // namespace varnod::modules::time_calculator
