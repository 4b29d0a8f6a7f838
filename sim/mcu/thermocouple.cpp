// The board's SPI temperature readers: configuration, the periodic thermocouple_result
// reports with their raw words and range check, and the temperatures and faults a test
// sets by chip select.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

// A field that is missing or is not text gives an empty string.
std::string Text(const Params& p, const char* name) {
  auto it = p.find(name);
  return it != p.end() && it->second.IsText() ? it->second.Text() : std::string();
}

// The chip's raw word for a temperature.
std::uint32_t RawWord(const std::string& type, double temp) {
  // Masking the signed step count keeps its two's complement bits, so negative temperatures fit
  // the field. For a MAX31855, 25 °C is 100 quarter degrees and gives 100 << 18; -1 °C is -4,
  // which masks to 0x3FFC and gives 0xFFF00000.
  const auto scaled = [&](double factor) { return static_cast<std::int64_t>(std::lround(temp * factor)); };
  if (type == "MAX6675") return static_cast<std::uint32_t>(scaled(4) & 0x3FFF) << 3;
  if (type == "MAX31855") return static_cast<std::uint32_t>(scaled(4) & 0x3FFF) << 18;
  if (type == "MAX31856") return static_cast<std::uint32_t>(scaled(128) & 0x7FFFF) << 5;
  // MAX31865 with a 100 ohm platinum sensor and a 430 ohm reference.
  const double ratio = 1. + 3.9083e-3 * temp - 5.775e-7 * temp * temp;
  // Every type not matched above ends here. At 0 °C the ratio is 1, so 32768 * 100 / 430 rounds to
  // 7620 and the shift gives 15240.
  return static_cast<std::uint32_t>(std::lround(ratio * 32768. * 100. / 430.) & 0x7FFF) << 1;
}

}  // namespace

// Configuration stores an inactive reader; a later query sets its clock, period and limits.
void SimMcu::HandleThermocoupleCommand(const std::string& name, const Params& p, Object* obj, std::uint64_t now) {
  if (name == "config_thermocouple") {
    ThermocoupleObj t;
    t.spi_oid = static_cast<int>(ParamInt(p, "spi_oid"));
    t.type = Text(p, "thermocouple_type");
    obj->v = std::move(t);
    return;
  }
  auto* t = Need<ThermocoupleObj>(obj, now);
  if (t == nullptr) return;
  t->report_clock = Extend32(ParamU32(p, "clock"));
  t->rest_ticks = ParamU32(p, "rest_ticks");
  t->min_value = ParamU32(p, "min_value");
  t->max_value = ParamU32(p, "max_value");
  t->max_invalid = ParamU32(p, "max_invalid_count");
  // A new query forgets the invalid readings counted under the previous one.
  t->invalid = 0;
  // A query with rest_ticks 0 stops the reader.
  t->active = t->rest_ticks != 0;
}

// Returns false when the reading shut the board down; then no result is sent and report_clock
// stays as it was.
bool SimMcu::ReportThermocouple(int oid, ThermocoupleObj& t, std::uint64_t clock) {
  const ThermocoupleSensor sensor = thermocouple_sensors_[bus_.SpiChipSelect(t.spi_oid)];
  const std::uint32_t value = RawWord(t.type, sensor.temp);
  if (sensor.fault != 0 || value < t.min_value || value > t.max_value) {
    // The count goes up before the limit is tested: with a limit of 3, two invalid readings in a
    // row are still reported and the third shuts down. A limit of 0 never does.
    if (++t.invalid >= t.max_invalid && t.max_invalid != 0) {
      EnterShutdown("Thermocouple reader fault", clock);
      return false;
    }
  } else {
    t.invalid = 0;
  }
  // The sum stays 64 bits wide for report_clock; the message carries its low 32 bits.
  const std::uint64_t next = clock + t.rest_ticks;
  Respond("thermocouple_result oid=%c next_clock=%u value=%u fault=%c",
          {Value(oid), Value(static_cast<std::uint32_t>(next)), Value(value),
           Value(static_cast<std::uint8_t>(sensor.fault))});
  t.report_clock = next;
  return true;
}

// "thermocouple CS TEMP", "thermocouple CS fault CODE".
std::string SimMcu::ThermocoupleControl(const std::vector<std::string>& words) {
  const std::string usage = "error: usage: thermocouple CS TEMP, or thermocouple CS fault CODE";
  if (words.size() == 2) {
    char* end = nullptr;
    errno = 0;
    const double temp = std::strtod(words[1].c_str(), &end);
    // errno catches values out of double's range, the end pointer catches empty or trailing text,
    // and isfinite the "nan" and "inf" that strtod accepts.
    if (errno != 0 || end == words[1].c_str() || *end != '\0' || !std::isfinite(temp) || std::fabs(temp) > 5000.) {
      return usage;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Only the temperature changes; a fault set earlier stays until code 0 is set.
    thermocouple_sensors_[words[0]].temp = temp;
    return "ok";
  }
  if (words.size() == 3 && words[1] == "fault") {
    char* end = nullptr;
    const long long code = std::strtoll(words[2].c_str(), &end, 0);
    // Base 0 also takes hex, so 0x10 is 16. The upper bound keeps the code within the report's one
    // byte.
    if (end == words[2].c_str() || *end != '\0' || code < 0 || code > 255) return usage;
    std::lock_guard<std::mutex> lk(mu_);
    thermocouple_sensors_[words[0]].fault = static_cast<std::uint32_t>(code);
    return "ok";
  }
  return usage;
}

}  // namespace sim::mcu
