/*
 * Turns a board's periodic task-time counters into load figures, and warns when its clock runs off
 * the declared rate. The identify event has to come first: it loads the clock frequency and
 * scaling constant from the message parser, then subscribes to the reports. Each report is reduced
 * to a TickStats and stored under a mutex. The statistics call later copies that out, joins it
 * with the serial and clock-sync text, and parses the joined line back into typed fields for the
 * status.
 */
#include "motionhost/internal/mcu/stats_helper.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/mcu/internal.h"

namespace zelto::mcu {

// The sumsq field arrives divided by sumsq_base, so it is scaled back up before use. With 1 MHz,
// base 1, count 4, sum 400 and sumsq 40400, avg is 100 us; the root of 4 * 40400 - 400^2 = 1600 is
// 40, and 40 / 4e6 gives a stddev of 10 us.
TickStats ComputeTickStats(double mcu_freq, double sumsq_base, std::uint32_t count, std::uint32_t sum,
                           std::uint32_t sumsq) {
  TickStats t;
  // A report of an empty period, or one before the clock frequency is known, has no
  // figures; dividing would put inf/NaN into the statistics log and the status.
  if (count == 0 || !(mcu_freq > 0.)) return t;
  const double c = static_cast<double>(count);
  const double s = static_cast<double>(sum);
  const double inv = 1. / (mcu_freq * c);
  t.avg = s * inv;
  // Rounding can make the variance term slightly negative.
  t.stddev = inv * std::sqrt(std::max(0., sumsq_base * static_cast<double>(sumsq) * c - s * s));
  t.awake = s / mcu_freq;
  return t;
}

value::Map ParseStatsLine(const std::string& line) {
  value::Map out;
  std::istringstream in(line);
  std::string field;
  while (in >> field) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = field.substr(0, eq);
    const std::string val = field.substr(eq + 1);
    if (val.find('.') == std::string::npos) {
      std::int64_t n = 0;
      auto [ptr, ec] = std::from_chars(val.data(), val.data() + val.size(), n);
      // The whole value must be consumed: "12abc" parses as 12 without an error, and only the
      // pointer check turns it into 0.
      if (ec != std::errc() || ptr != val.data() + val.size()) n = 0;
      out.Set(key, value::Value(n));
    } else {
      char* end = nullptr;
      double d = std::strtod(val.c_str(), &end);
      if (val.empty() || end != val.c_str() + val.size()) d = 0.;
      out.Set(key, value::Value(d));
    }
  }
  return out;
}

std::string FrequencyWarning(const std::string& name, double mcu_freq, double measured) {
  // Written as a negated comparison so that a NaN measurement gives no warning.
  if (!(std::fabs(mcu_freq - measured) > 0.01 * mcu_freq)) return "";
  const int configured = static_cast<int>(mcu_freq / 1000000. + 0.5);
  const int running = static_cast<int>(measured / 1000000. + 0.5);
  // A deviation above 1 % can still round to the same figure: 16 MHz against 16.2 MHz would print
  // 16 twice.
  if (configured == running) return "";
  return common::Sprintf("MCU '%s' configured for %dMhz but running at %dMhz!", name, configured, running);
}

MCUStatsHelper::MCUStatsHelper(MCU& mcu) : mcu_(mcu) {
  configfile::Printer* printer = mcu.GetPrinter();
  printer->RegisterEventHandler("zelto:ready", detail::Bind(mcu, [](MCU& m) {
                                  m.GetStatsHelper()->CheckFrequency();
                                  return common::Ok();
                                }));
  printer->RegisterEventHandler("zelto:mcu_identify", detail::Bind(mcu, [](MCU& m) {
                                  m.GetStatsHelper()->Identify();
                                  return common::Ok();
                                }));
}

void MCUStatsHelper::Identify() {
  const msgproto::MessageParser& parser = mcu_.GetSerial()->GetMsgParser();
  mcu_freq_ = parser.GetConstantFloatDefault("CLOCK_FREQ", 0.).value_or(0.);
  stats_sumsq_base_ = parser.GetConstantFloatDefault("STATS_SUMSQ_BASE", 0.).value_or(0.);
  auto [version, build] = parser.GetVersionInfo();
  status_info_.Set("mcu_version", version);
  status_info_.Set("mcu_build_versions", build);
  value::Map constants;
  for (const auto& [k, v] : parser.GetConstants()) constants.Set(k, detail::ToDynamic(v));
  status_info_.Set("mcu_constants", value::Value(std::move(constants)));
  // Subscribed last, so the handler finds the frequency and base already set. It captures a bare
  // this, so the helper must outlive the registration.
  mcu_.GetSerial()->RegisterResponse([this](const msgproto::Params& p) { HandleStats(p); }, "stats");
}

void MCUStatsHelper::HandleStats(const msgproto::Params& params) {
  auto u32 = [&](const char* key) { return static_cast<std::uint32_t>(msgproto::ParamInt(params, key)); };
  TickStats t = ComputeTickStats(mcu_freq_, stats_sumsq_base_, u32("count"), u32("sum"), u32("sumsq"));
  std::lock_guard lock(tick_mu_);
  ticks_ = t;
}

TickStats MCUStatsHelper::Ticks() const {
  // Copying under the lock keeps the three figures from one and the same report.
  std::lock_guard lock(tick_mu_);
  return ticks_;
}

value::Value MCUStatsHelper::GetStatus(double /*eventtime*/) const { return value::Value(status_info_); }

std::pair<bool, std::string> MCUStatsHelper::Stats(double eventtime) {
  const TickStats t = Ticks();
  const std::string part1 =
      common::Sprintf("mcu_awake=%.03f mcu_task_avg=%.06f mcu_task_stddev=%.06f", t.awake, t.avg, t.stddev);
  serialhdl::SerialReader* serial = mcu_.GetSerial();
  // When this part is empty the line has two spaces in a row, which the whitespace-splitting
  // parser skips.
  const std::string part2 = serial->HasSerialQueue() ? serial->Stats(eventtime) : "";
  const std::string part3 = mcu_.GetClockSync()->Stats(eventtime);
  const std::string line = part1 + " " + part2 + " " + part3;
  status_info_.Set("last_stats", value::Value(ParseStatsLine(line)));
  return {false, common::Sprintf("%s: %s", mcu_.GetName(), line)};
}

void MCUStatsHelper::CheckFrequency() {
  if (mcu_.fileoutput) return;
  reactor::Reactor* r = mcu_.GetPrinter()->GetReactor();
  const double now = r->Monotonic();
  clocksync::ClockSync* cs = mcu_.GetClockSync();
  // Clock estimates one second apart differ by the ticks per second, which is the frequency in Hz.
  const double measured = static_cast<double>(cs->GetClock(now + 1.)) - static_cast<double>(cs->GetClock(now));
  const std::string warning = FrequencyWarning(mcu_.GetName(), mcu_freq_, measured);
  if (warning.empty()) return;
  if (auto pc = mcu_.GetPrinter()->LookupAs<configfile::PrinterConfig>("configfile")) pc->RuntimeWarning(warning);
}

}  // namespace zelto::mcu
