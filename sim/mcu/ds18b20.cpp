// The board's one-wire thermometers: configuration, the periodic ds18b20_result
// reports with their range check, and the temperatures and faults a test sets.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

// A config command replaces whatever obj held with a fresh thermometer, inactive and with zeroed
// limits. A query then fills in the schedule and limits of that same object, and is dropped when
// Need finds no thermometer there.
void SimMcu::HandleDs18b20Command(const std::string& name, const Params& p, Object* obj, std::uint64_t now) {
  if (name == "config_ds18b20") {
    Ds18b20Obj d;
    if (auto it = p.find("serial"); it != p.end() && it->second.IsBytes()) {
      // These bytes become the lookup key for the sensor map, so they have to match the SERIAL
      // word of the control line exactly.
      for (std::uint8_t b : it->second.ByteList()) d.serial.push_back(static_cast<char>(b));
    }
    d.max_error_count = ParamU32(p, "max_error_count");
    obj->v = std::move(d);
    return;
  }
  auto* d = Need<Ds18b20Obj>(obj, now);
  if (d == nullptr) return;
  d->report_clock = Extend32(ParamU32(p, "clock"));
  d->rest_ticks = ParamU32(p, "rest_ticks");
  d->min_value = static_cast<std::int32_t>(ParamInt(p, "min_value"));
  d->max_value = static_cast<std::int32_t>(ParamInt(p, "max_value"));
  // A new query starts a new run, so bad readings from an earlier one don't count towards the
  // limit.
  d->errors = 0;
  // Without a period the sensor stays quiet.
  d->active = d->rest_ticks != 0;
}

// Returns false once the board is shut down, with no response sent and report_clock left as it
// was.
bool SimMcu::ReportDs18b20(int oid, Ds18b20Obj& d, std::uint64_t clock) {
  // operator[] adds a default sensor for an unknown serial, so this lookup can't fail.
  const Ds18b20Sensor sensor = ds18b20_sensors_[d.serial];
  const bool in_range = sensor.millidegrees >= d.min_value && sensor.millidegrees <= d.max_value;
  if (sensor.fault != 0 || !in_range) {
    d.errors++;
    // With max_error_count 3, two bad readings in a row are still reported and the third shuts
    // down; a good one between them restarts the count.
    if (d.max_error_count != 0 && d.errors >= d.max_error_count) {
      EnterShutdown(sensor.fault != 0 ? "DS18B20 read error" : "DS18B20 out of range", clock);
      return false;
    }
  } else {
    d.errors = 0;
  }
  // Counting from the reading's own clock keeps the period free of drift.
  const std::uint64_t next = clock + d.rest_ticks;
  Respond("ds18b20_result oid=%c next_clock=%u value=%i fault=%u",
          {Value(oid), Value(static_cast<std::uint32_t>(next)), Value(sensor.millidegrees), Value(sensor.fault)});
  d.report_clock = next;
  return true;
}

std::string SimMcu::Ds18b20Control(const std::vector<std::string>& words) {
  const std::string usage = "error: usage: ds18b20 SERIAL TEMP, or ds18b20 SERIAL fault CODE";
  if (words.size() == 2) {
    char* end = nullptr;
    errno = 0;
    const double temp = std::strtod(words[1].c_str(), &end);
    // The 2e6 bound keeps the product below within 32 bits: 2e9 is under 2147483647.
    if (errno != 0 || end == words[1].c_str() || *end != '\0' || !std::isfinite(temp) || std::fabs(temp) > 2e6) {
      return usage;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // 21.5 is stored as 21500. A fault set earlier stays in force.
    ds18b20_sensors_[words[0]].millidegrees = static_cast<std::int32_t>(std::lround(temp * 1000.));
    return "ok";
  }
  if (words.size() == 3 && words[1] == "fault") {
    char* end = nullptr;
    errno = 0;
    const long long code = std::strtoll(words[2].c_str(), &end, 0);
    if (errno != 0 || end == words[2].c_str() || *end != '\0' || code < 0 || code > 0xffffffffLL) return usage;
    std::lock_guard<std::mutex> lk(mu_);
    // Code 0 clears the fault.
    ds18b20_sensors_[words[0]].fault = static_cast<std::uint32_t>(code);
    return "ok";
  }
  return usage;
}

}  // namespace sim::mcu
