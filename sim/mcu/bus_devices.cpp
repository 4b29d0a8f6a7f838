/*
 * Answers the host's bus commands from register models of the chips, and streams accelerometer
 * samples as the board's clock advances. HandleBusCommand passes a command to Handle, which finds
 * the object by its oid in a map and returns the responses to send, a shutdown reason, or nothing
 * when the name belongs elsewhere. The config commands must come first, since they create the
 * entries that later commands look up. Streams are driven by time: NextEvent gives the clock of
 * the next message, and AdvanceBus sends those that are due.
 */
#include "sim/mcu/bus_devices.h"

#include "sim/mcu/simmcu.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace sim::mcu {

using zelto::msgproto::Bytes;
using zelto::msgproto::ParamInt;
using zelto::msgproto::Params;
using zelto::msgproto::Value;

namespace {
constexpr std::uint8_t kGstat = 0x01, kIfcnt = 0x02, kIoin = 0x06, kDrvStatus = 0x6F;
constexpr std::uint8_t kWhoAmI = 0x0F, kFifoCtrl = 0x2E;
// A record is three 16-bit axes, 6 bytes, so a message carries 48 bytes of data.
constexpr int kLisRecordsPerMessage = 8;

}  // namespace

// CRC with polynomial 0x07 and initial value 0. Each byte is fed in lowest bit first while the
// remainder shifts out at its top, so a usual table for this polynomial would not match. The
// single byte 0x01 gives 0x89.
std::uint8_t TmcCrc8(const std::vector<std::uint8_t>& data) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : data) {
    for (int i = 0; i < 8; ++i) {
      const bool differ = ((b >> i) & 1) != ((crc >> 7) & 1);
      crc = static_cast<std::uint8_t>(differ ? (crc << 1) ^ 0x07 : crc << 1);
    }
  }
  return crc;
}

std::vector<std::uint8_t> TmcFrame(const std::vector<std::uint8_t>& bytes) {
  // Each byte takes ten bits on the line, rounded up to whole bytes: 4 bytes fill 5, and 8 bytes
  // fill 10. The buffer starts at zero, so put only has to set the ones.
  std::vector<std::uint8_t> out((bytes.size() * 10 + 7) / 8, 0);
  std::size_t bit = 0;
  auto put = [&](int v) {
    if (v) out[bit / 8] |= static_cast<std::uint8_t>(1 << (bit % 8));
    ++bit;
  };
  for (std::uint8_t b : bytes) {
    put(0);
    for (int i = 0; i < 8; ++i) put((b >> i) & 1);
    put(1);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> TmcUnframe(const std::vector<std::uint8_t>& bits, std::size_t count) {
  // This check keeps every index that get uses below within the buffer. Bits beyond count · 10 are
  // ignored.
  if (bits.size() * 8 < count * 10) return std::nullopt;
  auto get = [&](std::size_t k) { return (bits[k / 8] >> (k % 8)) & 1; };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t base = i * 10;
    if (get(base) != 0 || get(base + 9) != 1) return std::nullopt;
    std::uint8_t b = 0;
    for (int j = 0; j < 8; ++j) b |= static_cast<std::uint8_t>(get(base + 1 + j) << j);
    out.push_back(b);
  }
  return out;
}

std::uint32_t TmcChip::Read(std::uint8_t reg) const {
  auto it = regs.find(reg);
  std::uint32_t v = it != regs.end() ? it->second : 0;
  // The default holds only until the first write to GSTAT stores an entry; from then on the stored
  // value counts, even when it is zero.
  if (reg == kGstat && it == regs.end()) v = 1;       // reset since power-up
  if (reg == kIoin && it == regs.end()) v = 0x21000000;  // version 0x21
  // The counter is eight bits wide and replaces any stored value, so after 256 writes it reads 0
  // again.
  if (reg == kIfcnt) v = static_cast<std::uint32_t>(writes & 0xFF);
  if (reg == kDrvStatus) {
    // The actual current scale follows the run current of IHOLD_IRUN.
    auto ii = regs.find(0x10);
    // The run current is the five bits from bit 8: a register value of 0x1000 gives 16, which
    // shows up in DRV_STATUS as 0x100000.
    const std::uint32_t irun = ii != regs.end() ? (ii->second >> 8) & 0x1F : 0;
    v |= irun << 16;
    v |= drv_status_fault;
  }
  return v;
}

void TmcChip::Write(std::uint8_t reg, std::uint32_t value) {
  ++writes;
  // GSTAT is cleared by writing ones.
  if (reg == kGstat) {
    // The right side is evaluated before regs[reg] creates an entry, so the first write still sees
    // the power-up default of 1. Writing 1 then stores 0, while writing 0 keeps the flag.
    regs[reg] = Read(kGstat) & ~value;
    return;
  }
  regs[reg] = value;
}

std::uint8_t LisChip::Read(std::uint8_t reg) const {
  if (reg == kWhoAmI) return lis3dh ? 0x33 : 0x44;
  auto it = regs.find(reg);
  return it != regs.end() ? it->second : 0;
}

// Decodes one framed request, applies it to the addressed driver and builds the response. A
// request with a bad frame, first byte or CRC changes no register and gets an empty read, which is
// also the normal answer to a write.
BusDevices::Reply BusDevices::UartTransfer(const Uart& u, int oid, const std::vector<std::uint8_t>& write, int read) {
  Reply reply{"tmcuart_response oid=%c read=%*s", {Value(oid), Value(Bytes())}};
  // A read request is 4 bytes (5 framed), a write request 8 bytes (10 framed).
  const std::size_t count = read > 0 ? 4 : 8;
  auto bytes = TmcUnframe(write, count);
  if (!bytes || (*bytes)[0] != 0xF5) return reply;
  if (TmcCrc8(std::vector<std::uint8_t>(bytes->begin(), bytes->end() - 1)) != bytes->back()) return reply;
  // The key is the receive pin and the slave address. A driver that was not seen before is created
  // here with its power-up registers, so each address on a line answers.
  TmcChip& chip = tmc_[{u.rx_pin, (*bytes)[1]}];
  // The top bit of the register byte is dropped; whether this is a read or a write follows from
  // the requested read length.
  const std::uint8_t reg = (*bytes)[2] & 0x7F;
  if (read == 0) {
    const std::uint32_t v = static_cast<std::uint32_t>((*bytes)[3]) << 24 | static_cast<std::uint32_t>((*bytes)[4]) << 16 |
                            static_cast<std::uint32_t>((*bytes)[5]) << 8 | (*bytes)[6];
    chip.Write(reg, v);
    return reply;
  }
  const std::uint32_t v = chip.Read(reg);
  std::vector<std::uint8_t> msg = {0x05, 0xFF, reg, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  msg.push_back(TmcCrc8(msg));
  auto framed = TmcFrame(msg);
  // Only a read that passed the checks uses up one of the counted corruptions. Bit 9 of the stream
  // is bit 1 of its second byte, hence the index and mask.
  if (chip.corrupt_replies > 0) {
    --chip.corrupt_replies;
    framed[1] ^= 0x02;  // the first byte's stop bit
  }
  reply.values[1] = Value(Bytes(framed.begin(), framed.end()));
  return reply;
}

std::optional<BusDevices::Replies> BusDevices::Handle(const std::string& name, const Params& p, std::uint64_t now,
                                                      std::string* shutdown) {
  const int oid = static_cast<int>(ParamInt(p, "oid"));
  // Returns an empty list rather than nothing: the command is known, and the caller has to see it
  // as handled to act on the shutdown reason.
  auto invalid = [&]() -> std::optional<Replies> {
    *shutdown = "Invalid oid type";
    return Replies{};
  };
  if (name == "config_tmcuart") {
    uarts_[oid] = Uart{ParamText(p, "rx_pin"), ParamText(p, "tx_pin")};
    return Replies{};
  }
  if (name == "tmcuart_send") {
    auto it = uarts_.find(oid);
    if (it == uarts_.end()) return invalid();
    return Replies{UartTransfer(it->second, oid, ParamBytes(p, "write"), static_cast<int>(ParamInt(p, "read")))};
  }
  if (name == "config_spi") {
    spis_[oid] = Spi{ParamText(p, "pin"), -1};
    return Replies{};
  }
  if (name == "config_spi_without_cs") {
    spis_[oid] = Spi{};
    return Replies{};
  }
  if (name == "spi_set_bus" || name == "spi_set_software_bus" || name == "spi_set_sw_bus") {
    if (!spis_.contains(oid)) return invalid();
    return Replies{};
  }
  if (name == "spi_send" || name == "spi_transfer") {
    auto it = spis_.find(oid);
    if (it == spis_.end()) return invalid();
    const Bytes data = ParamBytes(p, "data");
    // SPI is full duplex, so the response is as long as the data sent and stays zero wherever no
    // chip answers.
    Bytes response(data.size(), 0);
    auto lit = lis_.find(it->second.lis_oid);
    // Without an accelerometer linked to this device, the transfer goes to whatever TMC driver is
    // on the chip select.
    if (lit == lis_.end()) {
      if (auto tmc = tmc_spi_.Transfer(it->second.cs_pin, data)) response = std::move(*tmc);
    } else if (!data.empty()) {
      LisChip& chip = lit->second.chip;
      const std::uint8_t reg = data[0] & 0x3F;
      if (data[0] & 0x80) {
        // The first byte is the address, so register values start at response[1]. Sending 0x8F
        // 0x00 reads register 0x0F and returns 0x00 followed by the chip's identity.
        for (std::size_t i = 1; i < data.size(); ++i) response[i] = chip.Read(static_cast<std::uint8_t>(reg + i - 1));
      } else if (data.size() >= 2) {
        chip.regs[reg] = data[1];
      }
    }
    // The transfer has already taken effect on the chip; spi_send merely drops the answer.
    if (name == "spi_send") return Replies{};
    return Replies{Reply{"spi_transfer_response oid=%c response=%*s", {Value(oid), Value(std::move(response))}}};
  }
  if (name == "config_i2c") {
    i2cs_[oid] = I2c{};
    return Replies{};
  }
  if (name == "i2c_set_bus" || name == "i2c_set_software_bus" || name == "i2c_set_sw_bus") {
    auto it = i2cs_.find(oid);
    if (it == i2cs_.end()) return invalid();
    it->second.address = static_cast<int>(ParamInt(p, "address"));
    return Replies{};
  }
  if (name == "i2c_transfer") {
    auto it = i2cs_.find(oid);
    if (it == i2cs_.end()) return invalid();
    const Bytes write = ParamBytes(p, "write");
    const auto read_len = static_cast<std::size_t>(ParamInt(p, "read_len"));
    auto lit = lis_.find(it->second.lis_oid);
    if (lit == lis_.end()) {
      if (auto r = i2c_chips_.Transfer(it->second.address, write, read_len)) {
        return Replies{Reply{"i2c_response oid=%c i2c_bus_status=%c response=%*s",
                             {Value(oid), Value("SUCCESS"), Value(std::move(*r))}}};
      }
      return Replies{Reply{"i2c_response oid=%c i2c_bus_status=%c response=%*s", {Value(oid), Value("NACK"), Value(Bytes())}}};
    }
    LisChip& chip = lit->second.chip;
    Bytes response;
    if (!write.empty()) {
      // The sub-address's top bit asks for auto-increment; consecutive bytes follow.
      const auto reg = static_cast<std::uint8_t>(write[0] & 0x7F);
      // Writes are applied before the read, and both start at the same register. A lone address
      // byte stores nothing and just selects where the read begins.
      for (std::size_t i = 1; i < write.size(); ++i) chip.regs[static_cast<std::uint8_t>(reg + i - 1)] = write[i];
      for (std::size_t i = 0; i < read_len; ++i) response.push_back(chip.Read(static_cast<std::uint8_t>(reg + i)));
    }
    return Replies{Reply{"i2c_response oid=%c i2c_bus_status=%c response=%*s",
                         {Value(oid), Value("SUCCESS"), Value(std::move(response))}}};
  }
  if (name == "config_lis2dw") {
    Lis l;
    l.bus_oid = static_cast<int>(ParamInt(p, "bus_oid"));
    l.chip.lis3dh = ParamText(p, "lis_chip_type") == "LIS3DH";
    // Takes over the current acceleration, so a value set before the chip was configured is not
    // lost.
    std::copy(std::begin(accel_), std::end(accel_), l.chip.raw);
    lis_[oid] = l;
    // The link is stored on the bus object, where transfers look for it. The bus device must
    // therefore be configured before the accelerometer; otherwise no link is made.
    if (ParamText(p, "bus_oid_type") == "i2c") {
      if (auto iit = i2cs_.find(l.bus_oid); iit != i2cs_.end()) iit->second.lis_oid = oid;
    } else if (auto sit = spis_.find(l.bus_oid); sit != spis_.end()) {
      sit->second.lis_oid = oid;
    }
    return Replies{};
  }
  if (name == "query_lis2dw") {
    auto it = lis_.find(oid);
    if (it == lis_.end()) return invalid();
    Lis& l = it->second;
    // Zero stops the stream and any other value starts it afresh from now. The sequence number is
    // not reset, so it runs on across restarts.
    l.rest_ticks = static_cast<std::uint32_t>(ParamInt(p, "rest_ticks"));
    l.start_clock = now;
    l.samples_sent = 0;
    // The host polls four sample periods at a time; the chip samples at its own rate.
    l.ticks_per_sample = freq_ / (l.chip.lis3dh ? 1344. : 1600.);
    return Replies{};
  }
  if (name == "query_lis2dw_status") {
    auto it = lis_.find(oid);
    if (it == lis_.end()) return invalid();
    const Lis& l = it->second;
    std::uint32_t buffered = 0;
    if (l.rest_ticks != 0 && l.ticks_per_sample > 0) {
      const auto taken = static_cast<std::uint64_t>(static_cast<double>(now - l.start_clock) / l.ticks_per_sample);
      // Samples taken but not yet sent, at 6 bytes each: 25000 ticks into a stream of 10000 per
      // sample, 2 samples or 12 bytes. The comparison keeps the unsigned difference from wrapping.
      buffered = static_cast<std::uint32_t>((taken > l.samples_sent ? taken - l.samples_sent : 0) * 6);
    }
    return Replies{Reply{"sensor_bulk_status oid=%c clock=%u query_ticks=%u next_sequence=%hu buffered=%u "
                         "possible_overflows=%hu",
                         {Value(oid), Value(static_cast<std::uint32_t>(now)), Value(std::uint32_t{20}),
                          Value(l.sequence), Value(buffered), Value(std::uint16_t{0})}}};
  }
  return std::nullopt;
}

// A message is due once its last record has been sampled, so the first comes 80000 ticks after the
// start at 10000 per sample. Counting from the start clock instead of adding up intervals keeps
// rounding errors from accumulating.
std::optional<std::uint64_t> BusDevices::NextMessageClock(const Lis& l) const {
  if (l.rest_ticks == 0 || l.ticks_per_sample <= 0) return std::nullopt;
  const double due = static_cast<double>(l.samples_sent + kLisRecordsPerMessage) * l.ticks_per_sample;
  return l.start_clock + static_cast<std::uint64_t>(due);
}

std::optional<std::uint64_t> BusDevices::NextEvent() const {
  std::optional<std::uint64_t> next;
  for (const auto& [oid, l] : lis_) {
    if (auto c = NextMessageClock(l); c && (!next || *c < *next)) next = c;
  }
  return next;
}

// Sends one message per round, always from the stream with the earliest due clock, so several
// streams interleave correctly even after a long step. On a tie the lower oid goes first, as the
// map is ordered and the comparison strict.
BusDevices::Replies BusDevices::AdvanceTo(std::uint64_t now) {
  Replies out;
  for (;;) {
    int best = -1;
    std::uint64_t best_clock = 0;
    for (const auto& [oid, l] : lis_) {
      auto c = NextMessageClock(l);
      if (c && *c <= now && (best < 0 || *c < best_clock)) {
        best = oid;
        best_clock = *c;
      }
    }
    if (best < 0) break;
    Lis& l = lis_[best];
    Bytes data;
    for (int i = 0; i < kLisRecordsPerMessage; ++i) {
      for (std::int16_t v : l.chip.raw) {
        const auto u = static_cast<std::uint16_t>(v);
        // Low byte first: 2049 is 0x0801 and goes out as 0x01 0x08.
        data.push_back(static_cast<std::uint8_t>(u & 0xFF));
        data.push_back(static_cast<std::uint8_t>(u >> 8));
      }
    }
    out.push_back(Reply{"sensor_bulk_data oid=%c sequence=%hu data=%*s",
                        {Value(best), Value(l.sequence), Value(std::move(data))}});
    // Moves this stream's due clock forward, which is what lets the loop end.
    l.samples_sent += kLisRecordsPerMessage;
    ++l.sequence;
  }
  return out;
}

void BusDevices::Shutdown() {
  for (auto& [oid, l] : lis_) l.rest_ticks = 0;
}

// The acceleration set by a test also survives, and the next config_lis2dw picks it up.
void BusDevices::Reset() {
  uarts_.clear();
  spis_.clear();
  i2cs_.clear();
  lis_.clear();
}

void BusDevices::SetAcceleration(std::int16_t x, std::int16_t y, std::int16_t z) {
  accel_[0] = x;
  accel_[1] = y;
  accel_[2] = z;
  for (auto& [oid, l] : lis_) std::copy(std::begin(accel_), std::end(accel_), l.chip.raw);
}

// "tmc fault PIN ADDR BITS", "tmc corrupt PIN ADDR N", "tmc query PIN ADDR REG",
// "accel X Y Z".
std::string BusDevices::Control(const std::vector<std::string>& words) {
  // Base 0 accepts decimal and 0x notation, and the whole word must be used up, so "12x" is
  // refused.
  auto num = [](const std::string& s, long long* out) {
    char* end = nullptr;
    *out = std::strtoll(s.c_str(), &end, 0);
    return !s.empty() && end != nullptr && *end == '\0';
  };
  if (!words.empty() && words[0] == "accel") {
    long long v[3];
    if (words.size() != 4 || !num(words[1], &v[0]) || !num(words[2], &v[1]) || !num(words[3], &v[2])) {
      return "error: accel X Y Z";
    }
    SetAcceleration(static_cast<std::int16_t>(v[0]), static_cast<std::int16_t>(v[1]), static_cast<std::int16_t>(v[2]));
    return "ok";
  }
  long long addr = 0, arg = 0;
  if (words.size() != 5 || words[0] != "tmc" || !num(words[3], &addr) || !num(words[4], &arg)) {
    return "error: tmc fault|corrupt|query PIN ADDR VALUE";
  }
  // Creates the driver if needed, so a fault can be planted before the host first talks to it.
  TmcChip& chip = Tmc(words[2], static_cast<int>(addr));
  if (words[1] == "fault") {
    // Replaces the earlier fault bits, so a value of 0 clears the fault.
    chip.drv_status_fault = static_cast<std::uint32_t>(arg);
  } else if (words[1] == "corrupt") {
    chip.corrupt_replies = static_cast<int>(arg);
  } else if (words[1] == "query") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "tmc reg=0x%02llx value=0x%08x writes=%d", arg,
                  chip.Read(static_cast<std::uint8_t>(arg)), chip.writes);
    return buf;
  } else {
    return "error: tmc fault|corrupt|query PIN ADDR VALUE";
  }
  return "ok";
}

}  // namespace sim::mcu

// ---- The board's side ----------------------------------------------------------------

namespace sim::mcu {

// Returns false only when neither the accelerometer commands nor the bus devices know the name, so
// the caller can try elsewhere. On a shutdown no response is sent.
bool SimMcu::HandleBusCommand(const std::string& name, const Params& p, std::uint64_t now) {
  if (HandleAccelCommand(name, p, now)) return true;
  std::string shutdown;
  auto replies = bus_.Handle(name, p, now, &shutdown);
  if (!replies) return false;
  if (!shutdown.empty()) {
    EnterShutdown(shutdown, now);
    return true;
  }
  for (auto& r : *replies) Respond(r.format, std::move(r.values));
  return true;
}

void SimMcu::AdvanceBus(std::uint64_t now) {
  for (auto& r : bus_.AdvanceTo(now)) Respond(r.format, std::move(r.values));
}

}  // namespace sim::mcu
