/*
 * Rebuilds the history of prints from the event log and answers two requests: a list of prints,
 * and one page of a single print's timeline. A print is not stored as such; findOperationPrint
 * derives its end, state and session from the id of its start event. The timeline merges logged
 * events with temperature samples, which readOperationSamples takes from a text log, reading it
 * backwards from the end. Event times count nanoseconds from the session's start, so the session's
 * uptime is subtracted from a sample's time before the two are compared. Both lists run newest
 * first, and a cursor naming the last row sent leads to the next page.
 */
#include "server/modules/logger/module/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "server/core/requests/request_error.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/logger/module/logger.h"

namespace varnod::modules::logger {

namespace {

// Stands for "no bound" in ids and times; it is also the largest id SQLite can store.
constexpr std::int64_t kMax = INT64_MAX;
// The queries below spell out LIMIT 101, one row more than this, to learn whether another page
// exists. The two have to change together.
constexpr std::size_t kPage = 100;
constexpr std::size_t kChunk = 65536;

void Reply(webengine::Context& c, int code, std::string message) {
  c.Error(requests::RequestError{code, std::move(message), {}, nullptr}.ToError());
}

// Runs of white space count as one separator, so no field is ever empty and callers may use back()
// on each. The views point into line and are valid only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// strtod needs a terminated text, hence the copy. The whole text must be used up, so "12x" is
// refused, and so are "nan" and "inf", which strtod itself accepts.
std::optional<double> Finite(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string s(text);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Adds what is needed to match a print with the sample log; only the print member goes into a
// response.
struct PrintWithBoot {
  OperationPrint print;
  std::string boot_id;
  std::int64_t session_uptime = 0;
};

// RFC 3339 in the one form the query writes ("2024-12-31T23:59:58Z").
bool ValidTime(const std::string& t) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  // All seven conversions must succeed, so a text that ends before the Z is refused. Second 60
  // leaves room for a leap second.
  return std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) == 7 && z == 'Z' && mo >= 1 &&
         mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 60;
}

// Begins with an open-ended print and narrows its end in steps, each working on the EndID left by
// the one before, so their order matters. Take a start at id 10: the next start at 50 gives EndID
// 49, a session that began after id 30 lowers it to 30, and a finish event at 25 settles it at 25,
// "finished". With none of these the print is still "printing" and End stays empty.
common::Result<PrintWithBoot> findOperationPrint(Database* database, std::uint64_t id) {
  if (database == nullptr) return common::Fail(kNoRows, "sql: no rows in result set");
  PrintWithBoot out;
  OperationPrint& p = out.print;
  p.ID = id;
  p.State = "printing";
  p.EndID = static_cast<std::uint64_t>(kMax);
  RETURN_IF_ERROR(database->With([&](Connection& c) -> common::Status {
    {
      // The id must belong to a print start; the id of any other event gives the no-rows error.
      auto st = TRY(c.Prepare("SELECT timestamp,additional_data FROM logs WHERE id=? AND source=? AND code IN (?,?)"));
      st.BindAll(id, kSourcePlayback, kPrintStartMrdq, kPrintStartOther);
      if (!TRY(st.Step())) return common::Fail(kNoRows, "sql: no rows in result set");
      p.Start = st.Int(0);
      p.Name = st.Text(1);
    }
    {
      // last_log_id is the last id before a session, so the print belongs to the newest session
      // whose value is below its id. With sessions at 0 and 2, id 3 falls into the second and id 2
      // into the first.
      auto st = TRY(c.Prepare(
          "SELECT id,last_log_id,strftime('%Y-%m-%dT%H:%M:%SZ',timestamp),uptime,boot_id FROM sessions "
          "WHERE last_log_id < ? ORDER BY id DESC LIMIT 1"));
      st.BindAll(id);
      if (!TRY(st.Step())) return common::Fail(kNoRows, "sql: no rows in result set");
      p.Session.id = static_cast<std::uint64_t>(st.Int(0));
      p.Session.last_log_id = static_cast<std::uint64_t>(st.Int(1));
      p.Session.timestamp = st.Text(2);
      p.Session.uptime = st.Int(3);
      out.session_uptime = st.Int(3);
      out.boot_id = st.Text(4);
      if (!ValidTime(p.Session.timestamp)) {
        return common::Fail(common::Errorf(kEventLogError, "parsing time %q", p.Session.timestamp));
      }
    }
    {
      auto st = TRY(c.Prepare("SELECT id,timestamp FROM logs WHERE id>? AND source=? AND code IN (?,?) ORDER BY id LIMIT 1"));
      st.BindAll(id, kSourcePlayback, kPrintStartMrdq, kPrintStartOther);
      if (TRY(st.Step())) {
        p.EndID = static_cast<std::uint64_t>(st.Int(0) - 1);
        p.End = st.Int(1);
        p.State = "interrupted";
      }
    }
    {
      auto st = TRY(c.Prepare("SELECT last_log_id FROM sessions WHERE id>? ORDER BY id LIMIT 1"));
      st.BindAll(p.Session.id);
      // A later session ends the print only if it began before the end found so far. When the next
      // start lies in the same session, the value is larger than EndID and nothing changes.
      if (TRY(st.Step()) && static_cast<std::uint64_t>(st.Int(0)) <= p.EndID) {
        p.EndID = static_cast<std::uint64_t>(st.Int(0));
        // The end time comes from the last event of the print's own session, because times in the
        // later session count from another start. The range includes the start event, so a print
        // with nothing after it ends at its own time.
        auto last = TRY(c.Prepare("SELECT timestamp FROM logs WHERE id>=? AND id<=? ORDER BY id DESC LIMIT 1"));
        last.BindAll(id, p.EndID);
        if (!TRY(last.Step())) return common::Fail(kNoRows, "sql: no rows in result set");
        p.End = last.Int(0);
        p.State = "interrupted";
      }
    }
    {
      auto st = TRY(c.Prepare(
          "SELECT id,timestamp,code FROM logs WHERE id>? AND id<=? AND source=? AND (code IN (?,?,?) OR (code & ?) = ?) "
          "ORDER BY id LIMIT 1"));
      // The pair of equal masks matches codes with both top bits set, the fatal errors: one of
      // them ends a print just as a finish, failure or stop does.
      st.BindAll(id, p.EndID, kSourcePlayback, kPrintFinished, kPrintFailed, kPrintStopped, 0xC0000000u, 0xC0000000u);
      if (TRY(st.Step())) {
        p.EndID = static_cast<std::uint64_t>(st.Int(0));
        p.End = st.Int(1);
        const EventCode code = ParseEventCode(static_cast<std::uint32_t>(st.Int(2)));
        if (code.level == LogLevel::kFatalError) {
          p.State = "failed";
        } else {
          // Besides fatal errors the query lets through only three codes, so what is neither 40
          // nor 41 here is the stop.
          p.State = code.number == 40 ? "finished" : code.number == 41 ? "failed" : "stopped";
        }
      }
    }
    return common::Ok();
  }));
  return out;
}

// available tells "no sample log for this print" apart from a log that merely has no samples in
// the range asked for; more is set when a further sample was found after the page was full.
struct Samples {
  std::vector<OperationSample> samples;
  bool more = false;
  bool available = false;
};

common::Result<Samples> readOperationSamples(const std::string& log_path, const PrintWithBoot& p,
                                             const std::string& current_boot, std::int64_t cursor_ts,
                                             std::uint64_t cursor_id) {
  Samples out;
  // The times in the log can be placed only within the boot that wrote them, so a print from
  // another boot gets no samples.
  if (p.boot_id != current_boot) return out;
  const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return common::Fail(common::Errorf(kEventLogError, "open %s: %s", log_path, std::string(std::strerror(errno))));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return common::Fail(common::Errorf(kEventLogError, "stat %s: %s", log_path, std::string(std::strerror(errno))));
  }
  out.available = true;
  // Brings the print's bounds to the time scale of the log: a session begun at 20 s and a print
  // started 30 s into it give 50 s.
  const std::int64_t low = p.session_uptime + p.print.Start;
  const std::int64_t high = p.print.End ? p.session_uptime + *p.print.End : kMax;
  std::optional<std::int64_t> last_second;
  std::string carried;
  std::int64_t pos = st.st_size;
  const std::int64_t file_end = st.st_size;
  std::string chunk;
  while (pos > 0) {
    // Walks back in pieces of 64 KiB. A file of 150000 bytes is read from 84464, then from 18928,
    // then from 0.
    const std::int64_t start = std::max<std::int64_t>(0, pos - static_cast<std::int64_t>(kChunk));
    chunk.resize(static_cast<std::size_t>(pos - start));
    std::size_t got = 0;
    // pread may return fewer bytes than asked for, and returns 0 if the file has become shorter
    // since fstat.
    while (got < chunk.size()) {
      const ssize_t n = ::pread(fd, chunk.data() + got, chunk.size() - got, start + static_cast<std::int64_t>(got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::Fail(common::Errorf(kEventLogError, "read %s: %s", log_path, std::string(std::strerror(errno))));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    chunk.resize(got);
    std::string text = chunk + carried;
    std::vector<std::string_view> lines;
    std::string_view rest(text);
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      lines.push_back(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
    // The piece after the last line feed: a line still being written at the file's end,
    // or the text carried from the later chunk completing a line.
    if (pos != file_end) lines.push_back(rest);
    std::size_t first = 0;
    if (start > 0) {
      // The first line of a piece may begin in the piece before it, so it is kept for the next
      // round and skipped here. It is copied because the views point into text, which ends with
      // this round.
      carried = lines.empty() ? std::string() : std::string(lines.front());
      first = 1;
    } else {
      carried.clear();
    }
    for (std::size_t i = lines.size(); i > first; --i) {
      auto sample = parseOperationSample(lines[i - 1]);
      if (!sample) continue;
      const std::int64_t t = sample->timestamp;
      // Lines are visited newest first, so everything still unread is older than the print.
      if (t < low) return out;
      if (t >= high) continue;
      const std::int64_t rel = t - p.session_uptime;
      // A sample has no id and sorts as id 0, after the events of the same time. At exactly the
      // cursor's time it is still due if the last row sent was an event, and already sent if that
      // row was a sample.
      if (!(rel < cursor_ts || (rel == cursor_ts && cursor_id != 0))) continue;
      const std::int64_t second = t / 1'000'000'000;
      // Keeps one sample for each second, the latest: of 50.9 and 50.1 only 50.9 stays.
      if (last_second && *last_second == second) continue;
      if (out.samples.size() >= kPage) {
        out.more = true;
        return out;
      }
      last_second = second;
      sample->timestamp = rel;
      out.samples.push_back(*sample);
    }
    pos = start;
  }
  return out;
}

// "%d:%d": a non-negative signed 64-bit timestamp and an id below 2^63.
std::optional<std::pair<std::int64_t, std::uint64_t>> ParseCursor(const std::string& cursor) {
  const auto colon = cursor.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // from_chars skips no spaces and the whole text must be used, so "12:" and "1:2:3" are refused.
  // It does accept a minus sign, hence the check for negative values.
  auto number = [](std::string_view s) -> std::optional<std::int64_t> {
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
    return v;
  };
  auto ts = number(std::string_view(cursor).substr(0, colon));
  auto id = number(std::string_view(cursor).substr(colon + 1));
  if (!ts || !id) return std::nullopt;
  return std::pair{*ts, static_cast<std::uint64_t>(*id)};
}

}  // namespace

// Reads one line such as "Stats 50.25: heater_bed: target=60 temp=59.8 tool_0: temp=210.1" into
// timestamp 50250000000, bed 59.8 and t1 210.1. A word ending in a colon names the section for the
// values after it.
std::optional<OperationSample> parseOperationSample(std::string_view line) {
  if (line.rfind("Stats ", 0) != 0) return std::nullopt;
  const auto fields = Fields(line);
  if (fields.size() < 3) return std::nullopt;
  std::string_view time = fields[1];
  if (!time.empty() && time.back() == ':') time.remove_suffix(1);
  auto seconds = Finite(time);
  // From this many seconds on, the product with 1e9 would no longer fit into 64 signed bits.
  if (!seconds || *seconds < 0 || *seconds >= 9223372036.854776) return std::nullopt;
  OperationSample s;
  s.timestamp = static_cast<std::int64_t>(*seconds * 1e9);
  std::string_view section;
  std::optional<double> tool1_target;
  for (std::size_t i = 2; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.back() == ':') {
      section = f.substr(0, f.size() - 1);
      continue;
    }
    const auto eq = f.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = f.substr(0, eq);
    auto value = Finite(f.substr(eq + 1));
    // A value that is no number is passed over without giving up the rest of the line.
    if (!value) continue;
    if (key == "temp") {
      if (section == "tool_0") s.t1 = value;
      else if (section == "tool_1") s.t2 = value;
      else if (section == "heater_bed") s.bed = value;
      else if (section == "chamber") s.chamber = value;
    } else if (key == "target" && section == "tool_1") {
      tool1_target = value;
    }
  }
  // The second tool counts only while it has a target above zero; a missing target counts as zero.
  // Decided after the loop, since target may stand before or after temp.
  if (!(tool1_target.value_or(0) > 0)) s.t2.reset();
  if (!s.t1 && !s.t2 && !s.bed && !s.chamber) return std::nullopt;
  return s;
}

void Logger::operationPrints(webengine::Context& c) {
  auto request = DecodeRecord<OperationPrintsRequest>(c.Body());
  if (!request) return Reply(c, 400, "Invalid operation prints request");
  // Zero asks for the newest prints; the id of the last print received asks for the page after it.
  const std::uint64_t bound = request->before == 0 ? static_cast<std::uint64_t>(kMax) : request->before;
  auto starts = queryEvents(
      "SELECT id,timestamp,source,code,additional_data FROM logs WHERE source=? AND code IN (?,?) AND id < ? "
      "ORDER BY id DESC LIMIT 101",
      kSourcePlayback, kPrintStartMrdq, kPrintStartOther, bound);
  if (!starts) return Reply(c, 500, starts.error().Message());
  OperationPrintsResponse out;
  auto database = db();
  for (std::size_t i = 0; i < std::min(starts->size(), kPage); ++i) {
    auto p = findOperationPrint(database.get(), (*starts)[i].id);
    if (!p) return Reply(c, 500, p.error().Message());
    out.prints.push_back(std::move(p->print));
  }
  out.more = starts->size() > kPage;
  c.JSON(200, out);
}

void Logger::operationSamples(webengine::Context& c) {
  auto request = DecodeRecord<OperationSamplesRequest>(c.Body());
  if (!request) return Reply(c, 400, "Invalid operation samples request");
  auto database = db();
  auto p = findOperationPrint(database.get(), request->print_id);
  if (!p) return Reply(c, 404, "Print not found");
  // Without a cursor both bounds are at their maximum, so the page begins with the newest row.
  std::int64_t cursor_ts = kMax;
  std::uint64_t cursor_id = static_cast<std::uint64_t>(kMax);
  if (!request->cursor.empty()) {
    auto parsed = ParseCursor(request->cursor);
    if (!parsed) return Reply(c, 400, "Invalid operation cursor");
    std::tie(cursor_ts, cursor_id) = *parsed;
  }
  // The cursor condition is the strict form of the sort order below, so rows with equal times are
  // split by id and none is sent twice.
  auto events = queryEvents(
      "SELECT id,timestamp,source,code,additional_data FROM logs WHERE id>=? AND id<=? AND timestamp>=? AND source IN (?,?) "
      "AND (timestamp<? OR (timestamp=? AND id<?)) ORDER BY timestamp DESC,id DESC LIMIT 101",
      p->print.ID, p->print.EndID, p->print.Start, kSourcePlayback, kSourceServices, cursor_ts, cursor_ts, cursor_id);
  if (!events) return Reply(c, 500, events.error().Message());
  auto samples = readOperationSamples(env_.ZeltoSettings.ZeltoLogPath, *p, bootID_, cursor_ts, cursor_id);
  if (!samples) return Reply(c, 500, samples.error().Message());

  std::vector<OperationRow> rows;
  for (auto& e : *events) rows.push_back(OperationRow{e.timestamp, std::nullopt, e});
  for (auto& s : samples->samples) rows.push_back(OperationRow{s.timestamp, s, std::nullopt});
  auto id_of = [](const OperationRow& r) { return r.event ? r.event->id : 0; };
  std::stable_sort(rows.begin(), rows.end(), [&](const OperationRow& a, const OperationRow& b) {
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return id_of(a) > id_of(b);
  });
  OperationSamplesResponse out;
  out.more = samples->more;
  // Each source brings up to a full page: 60 events and 70 samples make 130 rows, of which the 30
  // oldest are cut and found again through the cursor. A 101st event also lands here and sets
  // more.
  if (rows.size() > kPage) {
    out.more = true;
    rows.resize(kPage);
  }
  // Taken after the cut, so it names the last row really sent: "5000000000:42" for event 42,
  // "5000000000:0" for a sample. An empty page leaves it empty.
  if (!rows.empty()) out.cursor = common::Sprintf("%d:%d", rows.back().timestamp, id_of(rows.back()));
  out.print = std::move(p->print);
  out.rows = std::move(rows);
  out.available = samples->available;
  c.JSON(200, out);
}

}  // namespace varnod::modules::logger
