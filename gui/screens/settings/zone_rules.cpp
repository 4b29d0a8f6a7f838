/*
 * Turns the bytes of a TZif zone file into a sorted table of transitions with an optional yearly
 * rule, and answers from them the offset from UTC at an instant. ReadFile bounds the size and
 * hands the bytes to Parse, which takes the sections strictly in file order through Reader, while
 * RuleText reads the footer. Parse checks counts, order and type indices once, and
 * ZoneRules::OffsetAt relies on that to index its tables unchecked. Within the table's span the
 * transitions decide; after the last one the footer's rule takes over, if there is one.
 */
#include "gui/screens/settings/zone_rules.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>

namespace varnod::gui::screens {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr std::int64_t kDay = 86400;

auto Bad(const std::string& what) { return common::Fail(kZoneFileError, what); }

// Rounds down where plain division rounds toward zero: -1 / 86400 is 0, but here -1, so the second
// before the epoch falls on the day before it.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A big-endian reader over the file's bytes that fails instead of reading past the end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Take(std::size_t n, std::string_view* out = nullptr) {
    // pos_ never passes the size, so this subtraction cannot wrap, as pos_ + n could for a huge n.
    // A failed take leaves the position where it was.
    if (bytes_.size() - pos_ < n) return false;
    if (out) *out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool U32(std::uint32_t& v) {
    std::string_view b;
    if (!Take(4, &b)) return false;
    v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return true;
  }
  bool I64(std::int64_t& v, std::size_t width) {
    std::string_view b;
    if (!Take(width, &b)) return false;
    std::uint64_t u = 0;
    for (unsigned char c : b) u = (u << 8) | c;
    if (width == 4) {
      // Going through 32 bits extends the sign: FF FF FF FF becomes -1, not 4294967295.
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    } else {
      v = static_cast<std::int64_t>(u);
    }
    return true;
  }
  std::string_view Rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Entry counts in the order the header stores them, which ReadHeader must keep.
struct Counts {
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// Consumes 44 bytes: 4 of magic, 1 of version, 15 reserved and six 4-byte counts. The version is a
// character, so it is compared with '2', not 2.
bool ReadHeader(Reader& r, char& version, Counts& c) {
  std::string_view magic, ver;
  if (!r.Take(4, &magic) || magic != "TZif" || !r.Take(1, &ver) || !r.Take(15)) return false;
  version = ver[0];
  return r.U32(c.isut) && r.U32(c.isstd) && r.U32(c.leap) && r.U32(c.time) && r.U32(c.type) && r.U32(c.chars);
}

// --- The footer's rule text ---

class RuleText {
 public:
  explicit RuleText(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  // A zone abbreviation: three or more letters, or "<...>" of letters, digits and signs.
  bool Name() {
    if (Eat('<')) {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] != '>') {
        const char c = s_[pos_];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return false;
        ++pos_;
      }
      // The brackets do not count toward the three characters: "<+03>" passes, "<+3>" does not.
      return pos_ - from >= 3 && Eat('>');
    }
    const std::size_t from = pos_;
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return pos_ - from >= 3;
  }
  bool Number(int max, int& v) {
    const std::size_t from = pos_;
    v = 0;
    // Stopping after three digits keeps v from overflowing; a fourth digit is left for the caller,
    // whose next expected character then does not match.
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])) && pos_ - from < 3) {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    return pos_ > from && v <= max;
  }
  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  bool Clock(int max_hours, std::int64_t& seconds) {
    int sign = 1;
    if (Eat('-')) {
      sign = -1;
    } else {
      (void)Eat('+');
    }
    int h = 0, m = 0, sec = 0;
    if (!Number(max_hours, h)) return false;
    if (Eat(':') && (!Number(59, m) || (Eat(':') && !Number(59, sec)))) return false;
    // The sign covers the whole value: "-3:30" is -(10800 + 1800) = -12600.
    seconds = sign * (std::int64_t{h} * 3600 + m * 60 + sec);
    return true;
  }
  bool Date(posixZoneRule::date& d) {
    using D = posixZoneRule::date;
    if (Eat('J')) {
      d.kind = D::kJulian;
      if (!Number(365, d.n) || d.n < 1) return false;
    } else if (Eat('M')) {
      d.kind = D::kMonthWeekDay;
      if (!Number(12, d.month) || d.month < 1 || !Eat('.') || !Number(5, d.week) || d.week < 1 || !Eat('.') ||
          !Number(6, d.weekday)) {
        return false;
      }
    } else {
      d.kind = D::kZeroBased;
      if (!Number(365, d.n)) return false;
    }
    // A date without "/time" means 02:00. Otherwise the time may be negative or reach 167 hours,
    // which moves the change to another day than the one named.
    d.time = 7200;
    return !Eat('/') || Clock(167, d.time);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Midnight UTC of the rule's date in `year`, in days since the epoch.
std::int64_t DayOf(const posixZoneRule::date& d, int year) {
  using D = posixZoneRule::date;
  const std::chrono::year y{year};
  const sys_days jan1{y / std::chrono::January / 1};
  switch (d.kind) {
    case D::kJulian: {
      int n = d.n - 1;
      // This form never counts 29 February: day 60 is 1 March in every year, so leap years need
      // one more day from there on.
      if (y.is_leap() && d.n >= 60) ++n;
      return (jan1 + days{n}).time_since_epoch().count();
    }
    // This form does count 29 February: 59 is that day in a leap year and 1 March in others.
    case D::kZeroBased:
      return (jan1 + days{d.n}).time_since_epoch().count();
    case D::kMonthWeekDay: {
      const std::chrono::month m{static_cast<unsigned>(d.month)};
      const std::chrono::weekday wd{static_cast<unsigned>(d.weekday)};
      // Week 5 stands for the last such weekday, as a month may have only four of them.
      if (d.week == 5) return sys_days{y / m / wd[std::chrono::last]}.time_since_epoch().count();
      return sys_days{y / m / wd[static_cast<unsigned>(d.week)]}.time_since_epoch().count();
    }
  }
  return jan1.time_since_epoch().count();
}

}  // namespace

// The text counts hours west of UTC as positive, so signs are flipped:
// "CET-1CEST,M3.5.0,M10.5.0/3" gives stdOffset 3600 and, with no second offset written, dstOffset
// 7200. Text left over after the rule makes it invalid.
std::optional<posixZoneRule> parsePosixZoneRule(std::string_view text) {
  RuleText t(text);
  posixZoneRule r;
  std::int64_t west = 0;
  if (!t.Name() || !t.Clock(24, west)) return std::nullopt;
  r.stdOffset = -west;
  if (t.Done()) return r;
  if (!t.Name()) return std::nullopt;
  r.hasDst = true;
  r.dstOffset = r.stdOffset + 3600;
  if (!t.Done() && !t.Peek(',')) {
    if (!t.Clock(24, west)) return std::nullopt;
    r.dstOffset = -west;
  }
  // A daylight time without its dates has no rule to follow here: standard time stands.
  if (t.Done()) {
    r.hasDst = false;
    return r;
  }
  if (!t.Eat(',') || !t.Date(r.start) || !t.Eat(',') || !t.Date(r.end) || !t.Done()) return std::nullopt;
  return r;
}

std::int64_t posixZoneRule::OffsetAt(std::int64_t utc) const {
  if (!hasDst) return stdOffset;
  // The rule repeats every year; instants tens of thousands of years away are taken at the
  // edge of a range the calendar arithmetic holds.
  constexpr std::int64_t kFar = std::int64_t{1} << 37;
  utc = std::clamp(utc, -kFar, kFar);
  // The year is that of local standard time: at +3600, 23:30 UTC on 31 December already belongs to
  // the next year.
  const std::int64_t local_day = FloorDiv(utc + stdOffset, kDay);
  const int year = static_cast<int>(std::chrono::year_month_day{sys_days{days{local_day}}}.year());
  // Daylight time begins at the start date's time in standard time and ends at the end
  // date's time in daylight time; in the southern hemisphere the end comes first.
  const std::int64_t begins = DayOf(start, year) * kDay + start.time - stdOffset;
  const std::int64_t ends = DayOf(end, year) * kDay + end.time - dstOffset;
  // Both spans are half-open: daylight time holds at `begins` and no longer at `ends`. With
  // offsets 3600 and 7200, a start at 02:00 and an end at 03:00 both fall at 01:00 UTC.
  const bool dst = begins < ends ? (utc >= begins && utc < ends) : !(utc >= ends && utc < begins);
  return dst ? dstOffset : stdOffset;
}

common::Result<ZoneRules> ZoneRules::Parse(std::string_view bytes) {
  Reader r(bytes);
  char version = 0;
  Counts c;
  if (!ReadHeader(r, version, c)) return Bad("not a zone file");
  std::size_t width = 4;
  if (version >= '2') {
    // The first block is the 32-bit form of the same data; the 64-bit one follows it.
    const std::size_t skip = std::size_t{c.time} * 5 + std::size_t{c.type} * 6 + c.chars + std::size_t{c.leap} * 8 +
                             c.isstd + c.isut;
    // A transition takes 5 bytes here, a 4-byte time and a 1-byte type index. The second header
    // overwrites `c`, so the counts below are those of the 64-bit block.
    if (!r.Take(skip) || !ReadHeader(r, version, c)) return Bad("truncated zone file");
    width = 8;
  }
  // Type indices are single bytes, hence 256 at most; at least one type must exist because
  // OffsetAt falls back on offsets_.front().
  if (c.type == 0 || c.type > 256 || c.chars == 0) return Bad("zone file without local time types");
  // Checked before the resize, so a header that claims billions of transitions fails without the
  // memory being allocated.
  if (std::size_t{c.time} * (width + 1) > r.Rest().size()) return Bad("truncated transitions");
  ZoneRules z;
  z.transitions_.resize(c.time);
  for (auto& t : z.transitions_) {
    if (!r.I64(t, width)) return Bad("truncated transitions");
  }
  if (!std::is_sorted(z.transitions_.begin(), z.transitions_.end())) return Bad("transitions out of order");
  std::string_view indices;
  if (!r.Take(c.time, &indices)) return Bad("truncated transition types");
  z.types_.assign(indices.begin(), indices.end());
  for (auto i : z.types_) {
    if (i >= c.type) return Bad("transition to an unknown type");
  }
  for (std::uint32_t i = 0; i < c.type; ++i) {
    std::int64_t offset = 0;
    // Of each 6-byte record only the offset is kept; the daylight flag and abbreviation index are
    // passed over.
    if (!r.I64(offset, 4) || !r.Take(2)) return Bad("truncated local time types");
    if (offset <= -25 * 3600 || offset >= 26 * 3600) return Bad("local time type out of range");
    z.offsets_.push_back(offset);
  }
  // Nothing here is kept, but it must be consumed for Rest to begin at the footer. A leap record
  // is a time of `width` bytes plus a 4-byte correction.
  if (!r.Take(c.chars) || !r.Take(std::size_t{c.leap} * (width + 4)) || !r.Take(c.isstd) || !r.Take(c.isut)) {
    return Bad("truncated zone file");
  }
  if (width == 8) {
    const std::string_view rest = r.Rest();
    if (rest.size() >= 2 && rest.front() == '\n') {
      const auto close = rest.find('\n', 1);
      if (close == std::string_view::npos) return Bad("unterminated footer");
      // For "\nUTC0\n" `close` is 5, and the four characters from 1 are "UTC0". An empty rule
      // leaves footer_ unset, and the last transition's type then holds on.
      const std::string_view rule = rest.substr(1, close - 1);
      if (!rule.empty()) {
        z.footer_ = parsePosixZoneRule(rule);
        if (!z.footer_) return Bad("footer is no zone rule");
      }
    }
  }
  return z;
}

common::Result<ZoneRules> ZoneRules::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(kZoneFileError, "cannot open " + path);
  std::string bytes;
  // One byte over the limit is asked for, so a file of exactly the limit passes and a longer one
  // shows itself without being read whole.
  bytes.resize(kMaxZoneFileSize + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxZoneFileSize) return common::Fail(kZoneFileError, path + " is too large for a zone file");
  return Parse(bytes);
}

std::int64_t ZoneRules::OffsetAt(std::int64_t utc) const {
  if (transitions_.empty() || utc < transitions_.front()) {
    if (transitions_.empty() && footer_) return footer_->OffsetAt(utc);
    // Before the first transition the first local time type applies.
    return offsets_.front();
  }
  // With transitions at 100 and 200, 150 finds the second and steps back to index 0. A transition
  // counts from its own second, and of equal times the last wins.
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
  if (after == transitions_.end() && footer_) return footer_->OffsetAt(utc);
  return offsets_[types_[static_cast<std::size_t>(after - transitions_.begin() - 1)]];
}

}  // namespace varnod::gui::screens
