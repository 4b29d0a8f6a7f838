// The power-loss detector and its FRAM chip. The detector samples the supply on an
// analog pin (its reference reading at the reference clock), follows the executing job
// line (set now, or queued for a clock), and when the supply fails writes a 19-byte dump
// into the FRAM at 0x7A00 and sets its disable pins. The FRAM (32 KiB at I2C address
// 0x50, two address bytes, high first) keeps its content through resets and power cuts
// and answers I2C transfers like the chip.
#include <algorithm>

#include "motionhost/internal/chelper/msgblock.h"
#include "sim/mcu/maker_devices.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Bytes;
using zelto::msgproto::ParamInt;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

// Stored low byte first, so an intact dump starts with the bytes 07 B0. The dump's validity flag
// and the sequence count below rest on these two bytes.
constexpr std::uint16_t kDumpMagic = 0xB007;
constexpr std::uint8_t kDumpVersion = 3;

// A 32-bit clock from the wire as the 64-bit clock nearest to `now`.
std::uint64_t Extend(std::uint64_t now, std::uint32_t clock32) {
  // The unsigned subtraction wraps, and the signed cast turns it into a distance of at most 2^31
  // either way. With now = 0x100000010 and clock32 = 0xFFFFFFF0 the delta is -32, which gives
  // 0xFFFFFFF0, just before the wrap.
  const auto delta = static_cast<std::int32_t>(clock32 - static_cast<std::uint32_t>(now));
  // A clock that would fall before zero becomes 0. The delta is widened before it is negated
  // because the most negative 32-bit value has no positive counterpart.
  if (delta < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(delta)) > now) return 0;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(now) + delta);
}

// Appends the low `bytes` bytes of v, lowest first, and drops the rest.
void PutLE(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads what PutLE wrote. The caller must make sure that at + bytes lies within the vector, since
// nothing is checked here.
std::uint32_t GetLE(const std::vector<std::uint8_t>& in, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
  return v;
}

}  // namespace

// The length is narrowed to 8 bits, so at most 255 bytes can be covered; a dump passes 17.
std::uint16_t DumpCrc(const std::uint8_t* data, std::size_t len) {
  return zelto::chelper::msgblock_crc16_ccitt(data, static_cast<std::uint8_t>(len));
}

// The chip counts as present when the last bus setup HandleFram saw for this oid named the FRAM's
// address. An oid without a bus setup has no FRAM.
bool MakerDevices::FramPresent(int i2c_oid) const {
  auto it = i2c_address_.find(i2c_oid);
  return it != i2c_address_.end() && it->second == kFramI2cAddress;
}

// Without a sampling callback on the board the supply reads 0.
std::uint16_t MakerDevices::SupplyReading(const Powerloss& d, std::uint64_t clock) const {
  return static_cast<std::uint16_t>(board_.adc_sample ? board_.adc_sample(d.pin, clock) : 0);
}

// Brings each started detector up to `now`. Time passes for a detector only through these calls,
// so whoever reads or changes its state calls this first. A second call with the same clock
// changes nothing.
void MakerDevices::AdvancePowerloss(std::uint64_t now) {
  for (auto& [oid, d] : powerloss_) {
    if (!d.started) continue;
    if (!d.reference_valid && d.reference_clock <= now) {
      // Sampled for the reference clock rather than for `now`, so a late call still asks for the
      // reading of the requested moment.
      d.normal_adc = SupplyReading(d, d.reference_clock);
      d.reference_valid = true;
    }
    while (!d.line_queue.empty() && d.line_queue.front().first <= now) {
      d.current_line = d.line_queue.front().second;
      d.line_queue.pop_front();
    }
  }
}

// Returns nullopt for a name it does not handle and an empty list for a command that was handled
// but has no answer.
std::optional<MakerDevices::Replies> MakerDevices::HandlePowerloss(const std::string& name, const Params& p,
                                                                   std::uint64_t now, std::string* shutdown) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "config_powerloss") {
    Powerloss d;
    d.pin = ParamText(p, "pin");
    d.fram_oid = static_cast<int>(ParamInt(p, "fram_oid"));
    // Configuring an oid again replaces the whole detector, including its disable pins and queued
    // lines.
    powerloss_[oid] = std::move(d);
    return Replies{};
  }
  if (!name.starts_with("powerloss_") && name != "start_powerloss") return std::nullopt;
  auto it = powerloss_.find(oid);
  if (it == powerloss_.end()) {
    *shutdown = "Invalid oid type";
    return Replies{};
  }
  Powerloss& d = it->second;
  // Lines already due are applied before the command acts; otherwise an older queued line could
  // later overwrite the one that powerloss_set_line sets now.
  AdvancePowerloss(now);
  if (name == "powerloss_add_disable_pin") {
    d.disable_pins.emplace_back(ParamText(p, "pin"), ParamInt(p, "value") != 0 ? 1 : 0);
  } else if (name == "start_powerloss") {
    d.started = true;
    d.sample_count = std::max<std::uint32_t>(static_cast<std::uint32_t>(ParamInt(p, "sample_count")), 1);
    d.reference_clock = Extend(now, static_cast<std::uint32_t>(ParamInt(p, "reference_clock")));
    // A restart discards the old reference and flags but keeps the disable pins, the current line
    // and the queue. The advance below takes the new reference at once if its clock has been
    // reached, and applies lines queued before the start.
    d.reference_valid = false;
    d.detected = false;
    d.write_error = false;
    AdvancePowerloss(now);
  } else if (name == "powerloss_set_line") {
    // The queue is left alone, so a queued line still replaces this one when its clock comes.
    d.current_line = static_cast<std::uint32_t>(ParamInt(p, "line_number"));
  } else if (name == "powerloss_queue_line") {
    const std::uint64_t clock = Extend(now, static_cast<std::uint32_t>(ParamInt(p, "clock")));
    const auto line = static_cast<std::uint32_t>(ParamInt(p, "line_number"));
    auto at = std::upper_bound(d.line_queue.begin(), d.line_queue.end(), clock,
                               [](std::uint64_t c, const auto& e) { return c < e.first; });
    d.line_queue.insert(at, {clock, line});
    AdvancePowerloss(now);
  } else if (name == "powerloss_get_dump") {
    Bytes data;
    bool valid = false;
    // Without a FRAM the answer carries no data and valid=0. With one, the bytes are sent even if
    // the magic does not match.
    if (FramPresent(d.fram_oid)) {
      data = ReadFram(kFramDumpAddress, kDumpSize);
      valid = GetLE(data, 0, 2) == kDumpMagic;
    }
    return Replies{Reply{"powerloss_dump oid=%c valid=%c data=%*s", {Value(oid), Value(valid ? 1 : 0), Value(data)}}};
  } else if (name == "powerloss_query_status") {
    const bool fram = FramPresent(d.fram_oid);
    const bool dump_valid = fram && GetLE(ReadFram(kFramDumpAddress, 2), 0, 2) == kDumpMagic;
    // A live reading for this query, not the value stored by PowerCut; it is 0 until the detector
    // is started.
    const std::uint16_t current = d.started ? SupplyReading(d, now) : 0;
    return Replies{Reply{"powerloss_status oid=%c normal_valid=%c detected=%c dump_valid=%c fram_ready=%c "
                         "write_error=%c normal_adc=%hu current_adc=%hu current_line=%u",
                         {Value(oid), Value(d.reference_valid ? 1 : 0), Value(d.detected ? 1 : 0),
                          Value(dump_valid ? 1 : 0), Value(fram ? 1 : 0), Value(d.write_error ? 1 : 0),
                          Value(d.reference_valid ? d.normal_adc : std::uint16_t{0}), Value(current),
                          Value(d.current_line)}}};
  } else {
    return std::nullopt;
  }
  return Replies{};
}

std::optional<MakerDevices::Replies> MakerDevices::HandleFram(const std::string& name, const Params& p) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "i2c_set_bus" || name == "i2c_set_sw_bus" || name == "i2c_set_software_bus") {
    // Only observed: the bus devices keep the device itself.
    i2c_address_[oid] = static_cast<int>(ParamInt(p, "address"));
    return std::nullopt;
  }
  // Transfers to any other device are declined with nullopt.
  if (name != "i2c_transfer" || !FramPresent(oid)) return std::nullopt;
  const Bytes write = ParamBytes(p, "write");
  const auto read_len = static_cast<std::size_t>(ParamInt(p, "read_len"));
  Bytes response;
  if (write.size() >= 2) {
    // Addresses beyond the chip wrap: the bytes FA 00 give 0xFA00, which modulo 32 KiB is 0x7A00.
    const std::size_t addr = (static_cast<std::size_t>(write[0]) << 8 | write[1]) % kFramSize;
    WriteFram(addr, Bytes(write.begin() + 2, write.end()));
    // Reading continues behind the last byte written. Two address bytes alone write nothing and
    // read from that address; 7A 00 plus one data byte reads from 0x7A01.
    response = ReadFram(addr + write.size() - 2, read_len);
  }
  return Replies{
      Reply{"i2c_response oid=%c i2c_bus_status=%c response=%*s", {Value(oid), Value("SUCCESS"), Value(response)}}};
}

// Returns exactly len bytes, going on at address 0 after the end of the chip.
std::vector<std::uint8_t> MakerDevices::ReadFram(std::size_t address, std::size_t len) const {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < len; ++i) out.push_back(fram_[(address + i) % kFramSize]);
  return out;
}

void MakerDevices::WriteFram(std::size_t address, const std::vector<std::uint8_t>& data) {
  for (std::size_t i = 0; i < data.size(); ++i) fram_[(address + i) % kFramSize] = data[i];
}

// Returns the number of dumps written. Detectors that were not started neither write nor touch
// their pins.
int MakerDevices::PowerCut(std::uint64_t now, std::optional<std::uint32_t> current_adc) {
  AdvancePowerloss(now);
  int written = 0;
  for (auto& [oid, d] : powerloss_) {
    if (!d.started) continue;
    d.detected = true;
    d.current_adc = current_adc ? static_cast<std::uint16_t>(*current_adc) : SupplyReading(d, now);
    // The pins are set before the FRAM is checked, so they switch even when no dump can be
    // written.
    for (const auto& [pin, level] : d.disable_pins) {
      if (board_.set_output) board_.set_output(pin, level, now);
    }
    if (!FramPresent(d.fram_oid)) {
      d.write_error = true;
      continue;
    }
    const std::vector<std::uint8_t> old = ReadFram(kFramDumpAddress, kDumpSize);
    // Bytes 3 to 6 of the old dump, behind magic and version, hold its sequence, so it must be
    // read before the overwrite. After 7 comes 8; without a previous dump it starts at 1.
    const std::uint32_t sequence = GetLE(old, 0, 2) == kDumpMagic ? GetLE(old, 3, 4) + 1 : 1;
    std::vector<std::uint8_t> dump;
    PutLE(dump, kDumpMagic, 2);
    dump.push_back(kDumpVersion);
    PutLE(dump, sequence, 4);
    PutLE(dump, static_cast<std::uint32_t>(now), 4);
    PutLE(dump, d.current_line & 0xFFFF, 2);
    PutLE(dump, d.reference_valid ? d.normal_adc : 0, 2);
    PutLE(dump, d.current_adc, 2);
    // Must come last, as it covers the 17 bytes before it and completes the 19.
    PutLE(dump, DumpCrc(dump.data(), dump.size()), 2);
    WriteFram(kFramDumpAddress, dump);
    ++written;
  }
  return written;
}

// ---- The board's side ----------------------------------------------------------------

// "power cut [ADC]": the supply fails, the detectors write their dumps and the board
// stops (silent, every object gone); "power on": it boots again, unconfigured, and
// expects a new link.
std::string SimMcu::PowerControl(const std::vector<std::string>& words) {
  std::lock_guard<std::mutex> lk(mu_);
  if (words.size() >= 1 && words[0] == "cut" && words.size() <= 2) {
    std::optional<std::uint32_t> adc;
    if (words.size() == 2) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(words[1].c_str(), &end, 0);
      // Checked before anything changes, so a bad value leaves the board running. Base 0 also
      // accepts hexadecimal such as 0x1F4.
      if (words[1].empty() || end == nullptr || *end != '\0' || v > 65535) return "error: usage: power cut [ADC]";
      adc = static_cast<std::uint32_t>(v);
    }
    const std::uint64_t now = NowClock();
    pending_.clear();
    AdvanceTo(now);
    pending_.clear();
    // Runs once the board has caught up with `now` and before ResetBoard drops the detectors whose
    // state goes into the dumps.
    const int dumps = maker_.PowerCut(now, adc);
    ResetBoard();
    silent_ = true;
    return "ok dumps=" + std::to_string(dumps);
  }
  if (words.size() == 1 && words[0] == "on") {
    ResetBoard();
    silent_ = false;
    // Numbering and input start afresh so that nothing of the old link reaches the new one.
    next_seq_ = 1;
    input_.clear();
    need_sync_ = 0;
    return "ok";
  }
  return "error: usage: power cut [ADC] | power on";
}

}  // namespace sim::mcu
