/*
 * Turns a probe's height and a plant's temperature into raw conversion counts and streams them to
 * the host. The control line stores a model per I2C address, while the firmware commands configure
 * and start an object that names its chip through an I2C oid. Each sample joins the two by
 * resolving that oid to an address, so either side can be set up first. The scale of the counts
 * depends on the divider found in the chip's write log, which ties the samples to what the host
 * wrote over I2C.
 */
#include "sim/mcu/eddy_sensor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/format.h"
#include "sim/mcu/peripherals_internal.h"
#include "sim/mcu/thermal.h"

namespace sim::mcu {

using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

constexpr int kRecordSize = 4;
constexpr int kRecordsPerMessage = 12;
constexpr int kDefaultAddress = 0x2A;
constexpr std::uint8_t kClockDividersReg = 0x14;

// The FIN divider the host wrote into CLOCK_DIVIDERS (bits 15..12); 1 before any write.
int SensorDivider(const I2cChip* chip) {
  // Searches from the newest write back, so the latest setting wins. Only three-byte writes count,
  // which passes over bare register selections. A write of 14 20 01 gives 0x20 >> 4 = 2.
  if (chip == nullptr) return 1;
  for (auto it = chip->writes.rbegin(); it != chip->writes.rend(); ++it) {
    if (it->size() == 3 && (*it)[0] == kClockDividersReg) {
      const int div = (*it)[1] >> 4;
      // A zero divider would make the count's scale zero, and the sample divides by it.
      return div > 0 ? div : 1;
    }
  }
  return 1;
}

}  // namespace

// Returns false only for a name it doesn't handle; a known command whose object is missing still
// returns true.
bool SimMcu::HandleLdc1612Command(const std::string& name, const Params& p, Object* obj, std::uint64_t now) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_ldc1612" || name == "config_ldc1612_with_intb") {
    Ldc1612Obj l;
    l.i2c_oid = static_cast<int>(ParamInt(p, "i2c_oid"));
    obj->v = std::move(l);
  } else if (name == "query_ldc1612") {
    if (auto* l = Need<Ldc1612Obj>(obj, now)) {
      // The host polls at twice the chip's conversion rate; the chip converts at the
      // rate itself, so a record comes every second poll.
      l->rest_ticks = ParamU32(p, "rest_ticks") * 2;
      // A repeated query restarts the stream: unsent records are dropped and numbering begins at 0
      // again.
      l->next_clock = now + l->rest_ticks;
      l->buffer.clear();
      l->sequence = 0;
    }
  } else if (name == "query_status_ldc1612") {
    if (auto* l = Need<Ldc1612Obj>(obj, now)) {
      // The buffered value counts bytes, so three waiting records show as 12.
      Respond("sensor_bulk_status oid=%c clock=%u query_ticks=%u next_sequence=%hu buffered=%u possible_overflows=%hu",
              {Value(oid), Value(static_cast<std::uint32_t>(now)), Value(std::uint32_t{20}), Value(l->sequence),
               Value(static_cast<std::uint32_t>(l->buffer.size())), Value(std::uint16_t{0})});
    }
  } else if (name == "ldc1612_attach_trigger_analog") {
    if (auto* l = Need<Ldc1612Obj>(obj, now)) l->trigger_oid = static_cast<int>(ParamInt(p, "trigger_analog_oid"));
  } else {
    return false;
  }
  return true;
}

void SimMcu::SampleLdc1612(int oid, Ldc1612Obj& l, std::uint64_t clock) {
  l.next_clock = clock + l.rest_ticks;
  const int address = bus_.I2cAddress(l.i2c_oid);
  std::uint32_t raw = 0;  // no coil: a reading under the valid range
  if (auto m = eddy_sensors_.find(address); m != eddy_sensors_.end()) {
    const EddyModel& model = *m->second;
    // Without a probe on the pin the coil counts as infinitely far away: the exponential vanishes
    // and only base and drift remain.
    double height = 1e9;
    if (auto in = inputs_.find(model.probe_pin); in != inputs_.end() && in->second->probe) {
      const auto tip = ProbeTip(*in->second->probe, clock);
      // Height is measured to the bed surface under the tip, so an uneven bed shifts the reading.
      height = tip[2] - in->second->probe->bed.HeightAt(tip[0], tip[1]);
    }
    double temp = model.ref_temp;
    if (!model.temp_pin.empty()) {
      if (auto plant = plants_.find(model.temp_pin); plant != plants_.end()) {
        (void)ThermalSample(model.temp_pin, clock);
        temp = plant->second->Temperature();
      }
    }
    // Hz per count, with 268435456 = 2^28. At divider 1 and a 12 MHz reference, 3 MHz reads
    // 67108864; divider 2 halves that. The clamp below keeps the result within 28 bits.
    const double conv = SensorDivider(bus_.I2cChips().Find(address)) * model.ref_clock / 268435456.0;
    raw = static_cast<std::uint32_t>(std::clamp(std::round(model.Frequency(height, temp) / conv), 0.0, 268435455.0));
  }
  // High byte first: 67108864 goes out as 04 00 00 00.
  for (int i = 3; i >= 0; --i) l.buffer.push_back(static_cast<std::uint8_t>(raw >> (8 * i)));
  // Twelve records of 4 bytes fill a message at 48 bytes; fewer wait in the buffer. The sequence
  // is 16 bits wide and wraps to 0 after 65535.
  if (l.buffer.size() >= static_cast<std::size_t>(kRecordsPerMessage * kRecordSize)) {
    Respond("sensor_bulk_data oid=%c sequence=%hu data=%*s", {Value(oid), Value(l.sequence), Value(l.buffer)});
    l.buffer.clear();
    l.sequence++;
  }
  // The trigger sees every sample at once, without waiting for a full message. A 28-bit count
  // can't turn negative in this cast.
  FeedTriggerAnalog(l.trigger_oid, static_cast<std::int32_t>(raw), clock);
}

// ldc1612 PROBE_PIN [addr N] [base HZ] [span HZ] [decay MM] [drift HZ_PER_C] [ref_temp C]
//   [ref_clock HZ] [temp SENSOR_PIN]
std::string SimMcu::Ldc1612Control(const std::vector<std::string>& words) {
  const char* usage =
      "error: usage: ldc1612 PROBE_PIN [addr N] [base HZ] [span HZ] [decay MM] [drift HZ_PER_C] [ref_temp C] "
      "[ref_clock HZ] [temp SENSOR_PIN]";
  // The pin plus key and value pairs make an odd number of words.
  if (words.empty() || words.size() % 2 != 1) return usage;
  EddyModel model;
  model.probe_pin = words[0];
  int address = kDefaultAddress;
  for (std::size_t i = 1; i + 1 < words.size(); i += 2) {
    const std::string& key = words[i];
    if (key == "temp") {
      model.temp_pin = words[i + 1];
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(words[i + 1].c_str(), &end);
    if (errno != 0 || end == words[i + 1].c_str() || *end != '\0' || !std::isfinite(v)) return usage;
    // A known key with a value out of range falls through to the usage error, as an unknown key
    // does.
    if (key == "addr" && v >= 0 && v < 128 && v == std::floor(v)) {
      address = static_cast<int>(v);
    } else if (key == "base" && v > 0) {
      model.base = v;
    } else if (key == "span" && v >= 0) {
      model.span = v;
    } else if (key == "decay" && v > 0) {
      model.decay = v;
    } else if (key == "drift") {
      model.drift = v;
    } else if (key == "ref_temp") {
      model.ref_temp = v;
    } else if (key == "ref_clock" && v > 0) {
      model.ref_clock = v;
    } else {
      return usage;
    }
  }
  std::lock_guard<std::mutex> lk(mu_);
  // A chip already at the address is kept with its registers and write log; only an empty address
  // gets a new one.
  if (bus_.I2cChips().Find(address) == nullptr) {
    const std::string added = bus_.I2cChips().Control({"add", std::to_string(address), "ldc1612"});
    if (added != "ok") return added;
  }
  // The whole model is replaced, so options left out return to their defaults.
  eddy_sensors_[address] = std::make_shared<EddyModel>(std::move(model));
  return "ok";
}

}  // namespace sim::mcu
