// The simulated board's load-cell converter chips. Once asked to stream (`query_*`
// with rest_ticks ≠ 0, the board's poll interval: ten polls a sample) a chip takes a
// sample every ten polls from the force model of its pin (`loadcell PIN`, the nozzle
// pressing into the bed against a spring; 0 without a model), clamped to its 24-bit
// range, and streams it as a signed 32-bit little-endian record, 12 to a
// `sensor_bulk_data` message; each sample also feeds the attached analog trigger.
//
// The SPI chips answer their own protocol on their SPI device:
// - ADS1220: RESET (0x06) zeroes the four registers and stops conversions, START/SYNC
//   (0x08) starts them, RREG/WREG (0x20/0x40 | reg << 2 | n - 1) read and write.
// - ADS131M02/M04: frames of 24-bit words, the command first; each frame is answered
//   with the word the previous command asked for (a register's value, a write's
//   acknowledgement, the reset acknowledgement 0xFF20 | channel count, or STATUS).
//   ID reads (0x20 | channel count) << 8.
// A stream that no ADS1220 START/SYNC enabled sends nothing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sim/mcu/adc_chips_internal.h"
#include "sim/mcu/peripherals_internal.h"

namespace sim::mcu {

using zelto::msgproto::Bytes;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {

constexpr int kRecordsPerMessage = 12;
constexpr int kPollsPerSample = 10;
constexpr double kRangeMin = -8388608, kRangeMax = 8388607;
// What the board streams for a failed HX read.
constexpr std::int32_t kHxErrorMark = INT32_MIN;
// The board's error code in the top byte of an ADS131M0x reading (SPI_TIMEOUT).
constexpr std::int32_t kAds131ErrorMark = 1 << 24;

constexpr std::uint16_t kRegId = 0, kRegStatus = 1, kRegMode = 2;

void ResetAds131(AdcChip& c) {
  c.regs16.clear();
  c.regs16[kRegId] = static_cast<std::uint16_t>((0x20 | c.channels) << 8);
  // MODE's reset flag (bit 10) stays until MODE is written.
  c.regs16[kRegMode] = 0x0510;
  c.regs16[3] = 0x0F0E;
  c.pending = static_cast<std::uint16_t>(0xFF20 | c.channels);
}

std::uint16_t Ads131Status(const AdcChip& c) {
  auto mode = c.regs16.find(kRegMode);
  const std::uint16_t reset_flag = mode != c.regs16.end() ? (mode->second & 0x0400) : 0;
  // 24-bit words; the data-ready flags of the first two channels.
  return static_cast<std::uint16_t>(reset_flag | 0x0100 | 0x0003);
}

// An absent chip leaves the data line high: every byte reads 0xFF.
Bytes Ads1220Transfer(AdcChip& c, const Bytes& data) {
  Bytes response(data.size(), c.absent ? 0xFF : 0);
  if (data.empty() || c.absent) return response;
  const std::uint8_t cmd = data[0];
  if (cmd == 0x06) {
    c.regs8 = {};
    c.converting = false;
  } else if (cmd == 0x08) {
    c.converting = true;
  } else if ((cmd & 0xF0) == 0x20 || (cmd & 0xF0) == 0x40) {
    const int reg = (cmd >> 2) & 3;
    const int n = (cmd & 3) + 1;
    for (int i = 0; i < n && reg + i < 4; ++i) {
      auto& r = c.regs8[static_cast<std::size_t>(reg + i)];
      if ((cmd & 0xF0) == 0x20) {
        if (static_cast<std::size_t>(i + 1) < response.size()) response[static_cast<std::size_t>(i + 1)] = r;
      } else if (static_cast<std::size_t>(i + 1) < data.size()) {
        auto st = c.stuck.find(reg + i);
        const std::uint16_t mask = st != c.stuck.end() ? st->second : 0;
        r = static_cast<std::uint8_t>(data[static_cast<std::size_t>(i + 1)] & ~mask);
      }
    }
  }
  return response;
}

Bytes Ads131Transfer(AdcChip& c, const Bytes& data) {
  Bytes response(data.size(), c.absent ? 0xFF : 0);
  if (c.absent) return response;
  auto word = [&](std::size_t i) -> std::uint16_t {
    return 3 * i + 1 < data.size() ? static_cast<std::uint16_t>(data[3 * i] << 8 | data[3 * i + 1]) : 0;
  };
  if (response.size() >= 2) {
    response[0] = static_cast<std::uint8_t>(c.pending >> 8);
    response[1] = static_cast<std::uint8_t>(c.pending & 0xFF);
  }
  const std::uint16_t cmd = word(0);
  if (cmd == 0x0011) {
    ResetAds131(c);
  } else if ((cmd & 0xE000) == 0xA000) {
    const int reg = (cmd >> 7) & 0x3F;
    auto it = c.regs16.find(reg);
    c.pending = reg == kRegStatus ? Ads131Status(c) : it != c.regs16.end() ? it->second : 0;
  } else if ((cmd & 0xE000) == 0x6000) {
    const int reg = (cmd >> 7) & 0x3F;
    auto st = c.stuck.find(reg);
    const std::uint16_t mask = st != c.stuck.end() ? st->second : 0;
    if (reg != kRegId && reg != kRegStatus) c.regs16[reg] = static_cast<std::uint16_t>(word(1) & ~mask);
    c.pending = static_cast<std::uint16_t>(0x4000 | (cmd & 0x1FFF));
  } else {
    c.pending = Ads131Status(c);
  }
  return response;
}

}  // namespace

bool SimMcu::HandleAdcChipCommand(const std::string& name, const Params& p, Object* obj, std::uint64_t now) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  if (name == "spi_send" || name == "spi_transfer") {
    // Only the SPI devices an ADS chip sits on; the others are the bus's.
    for (auto& o : objects_) {
      auto* c = std::get_if<AdcChipObj>(&o->v);
      if (c == nullptr || c->spi_oid != oid) continue;
      const Bytes data = ParamBytes(p, "data");
      Bytes response = c->kind == AdcChip::Kind::kAds1220 ? Ads1220Transfer(*c, data) : Ads131Transfer(*c, data);
      if (name == "spi_transfer") {
        Respond("spi_transfer_response oid=%c response=%*s", {Value(oid), Value(std::move(response))});
      }
      return true;
    }
    return false;
  }
  if (name == "config_hx71x" || name == "config_ads1220" || name == "config_ads131m0x") {
    AdcChipObj c;
    if (name == "config_hx71x") {
      c.kind = AdcChip::Kind::kHx71x;
      c.pin = ParamText(p, "dout_pin");
      c.gain_channel = static_cast<int>(ParamInt(p, "gain_channel"));
    } else {
      c.kind = name == "config_ads1220" ? AdcChip::Kind::kAds1220 : AdcChip::Kind::kAds131m0x;
      c.pin = ParamText(p, "data_ready_pin");
      c.spi_oid = static_cast<int>(ParamInt(p, "spi_oid"));
      c.channel = static_cast<int>(ParamInt(p, "channel"));
      c.channels = static_cast<int>(ParamInt(p, "num_channels"));
      if (c.kind == AdcChip::Kind::kAds131m0x) ResetAds131(c);
    }
    obj->v = std::move(c);
    return true;
  }
  const bool query = name == "query_hx71x" || name == "query_ads1220" || name == "query_ads131m0x";
  const bool status =
      name == "query_hx71x_status" || name == "query_ads1220_status" || name == "query_ads131m0x_status";
  const bool attach = name == "hx71x_attach_trigger_analog" || name == "ads1220_attach_trigger_analog" ||
                      name == "ads131m0x_attach_trigger_analog";
  if (!query && !status && !attach) return false;
  auto* c = Need<AdcChipObj>(obj, now);
  if (c == nullptr) return true;
  if (query) {
    // A start or a stop: the stream begins afresh.
    c->rest_ticks = ParamU32(p, "rest_ticks");
    c->next_clock = now + static_cast<std::uint64_t>(c->rest_ticks) * kPollsPerSample;
    c->buffer.clear();
    c->sequence = 0;
    c->overflows = 0;
  } else if (status) {
    Respond("sensor_bulk_status oid=%c clock=%u query_ticks=%u next_sequence=%hu buffered=%u possible_overflows=%hu",
            {Value(oid), Value(static_cast<std::uint32_t>(now)), Value(std::uint32_t{20}), Value(c->sequence),
             Value(static_cast<std::uint32_t>(c->buffer.size())), Value(c->overflows)});
  } else {
    c->trigger_oid = static_cast<int>(ParamInt(p, "trigger_analog_oid"));
  }
  return true;
}

void SimMcu::SampleAdcChip(int oid, AdcChipObj& c, std::uint64_t clock) {
  c.next_clock = clock + static_cast<std::uint64_t>(c.rest_ticks) * kPollsPerSample;
  if (c.kind == AdcChip::Kind::kAds1220 && (!c.converting || c.absent)) return;
  double reading = 0;
  if (auto m = load_cells_.find(c.pin); m != load_cells_.end()) {
    reading = m->second->base;
    auto in = inputs_.find(c.pin);
    if (in != inputs_.end() && in->second->probe) {
      const auto tip = ProbeTip(*in->second->probe, clock);
      const double depth = in->second->probe->bed.HeightAt(tip[0], tip[1]) - tip[2];
      if (depth > 0) reading += depth * m->second->counts_per_mm;
    }
    reading += MeltCounts(*m->second, clock);
  }
  auto raw = static_cast<std::int32_t>(std::clamp(std::round(reading), kRangeMin, kRangeMax));
  const bool error = c.error_readings > 0 && c.kind != AdcChip::Kind::kAds1220;
  if (error) --c.error_readings;
  const std::int32_t record = !error ? raw : c.kind == AdcChip::Kind::kHx71x ? kHxErrorMark : kAds131ErrorMark;
  const auto u = static_cast<std::uint32_t>(record);
  for (int i = 0; i < 4; ++i) c.buffer.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  if (c.buffer.size() >= static_cast<std::size_t>(kRecordsPerMessage * 4)) {
    Respond("sensor_bulk_data oid=%c sequence=%hu data=%*s", {Value(oid), Value(c.sequence), Value(c.buffer)});
    c.buffer.clear();
    c.sequence++;
  }
  if (!error) FeedTriggerAnalog(c.trigger_oid, raw, clock);
}

// adcchip PIN error N | overflows N | stuck REG BITS | absent 0|1 | state
std::string SimMcu::AdcChipControl(const std::vector<std::string>& words) {
  const char* usage = "error: usage: adcchip PIN error N | overflows N | stuck REG BITS | absent 0|1 | state";
  if (words.size() == 2 && words[1] == "state") {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& o : objects_) {
      auto* c = std::get_if<AdcChipObj>(&o->v);
      if (c == nullptr || c->pin != words[0]) continue;
      std::string out = "adcchip";
      char buf[64];
      if (c->kind == AdcChip::Kind::kHx71x) {
        std::snprintf(buf, sizeof buf, " gain_channel=%d", c->gain_channel);
        out += buf;
      } else if (c->kind == AdcChip::Kind::kAds1220) {
        std::snprintf(buf, sizeof buf, " regs=%02x,%02x,%02x,%02x converting=%d", c->regs8[0], c->regs8[1],
                      c->regs8[2], c->regs8[3], c->converting ? 1 : 0);
        out += buf;
      } else {
        for (const auto& [reg, v] : c->regs16) {
          std::snprintf(buf, sizeof buf, " r%d=%04x", reg, v);
          out += buf;
        }
      }
      std::snprintf(buf, sizeof buf, " rest_ticks=%u", c->rest_ticks);
      return out + buf;
    }
    return "error: no converter chip on " + words[0];
  }
  auto num = [](const std::string& s, long* out) {
    char* end = nullptr;
    *out = std::strtol(s.c_str(), &end, 0);
    return !s.empty() && *end == '\0' && *out >= 0;
  };
  long a = 0, b = 0;
  if (words.size() < 3 || !num(words[2], &a)) return usage;
  if (words[1] == "stuck" && (words.size() != 4 || !num(words[3], &b))) return usage;
  if (words[1] != "stuck" && words.size() != 3) return usage;
  std::lock_guard<std::mutex> lk(mu_);
  bool found = false;
  for (auto& o : objects_) {
    auto* c = std::get_if<AdcChipObj>(&o->v);
    if (c == nullptr || c->pin != words[0]) continue;
    found = true;
    if (words[1] == "error") {
      c->error_readings = static_cast<std::uint32_t>(a);
    } else if (words[1] == "overflows") {
      c->overflows = static_cast<std::uint16_t>(c->overflows + a);
    } else if (words[1] == "stuck") {
      c->stuck[static_cast<int>(a)] = static_cast<std::uint16_t>(b);
    } else if (words[1] == "absent") {
      c->absent = a != 0;
    } else {
      return usage;
    }
  }
  return found ? "ok" : "error: no converter chip on " + words[0];
}

}  // namespace sim::mcu
