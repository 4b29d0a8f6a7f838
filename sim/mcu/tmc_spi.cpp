/*
 * Answers SPI messages as chains of TMC drivers would, from a register map kept for each chip.
 * Transfer picks the datagram format by message length, finds each driver through Chip, and goes
 * through its Read, Write and Status, or through Datagram2660 for three bytes. In the five-byte
 * format a reply carries what the previous message selected, held in `pending`, so the reply is
 * built before the new datagram is carried out. The `stalled` flag is set from outside and shows
 * in the status byte, DRV_STATUS, the 2660 reply and the diagnostic level. Control lets a test
 * inspect a chip or make it misbehave.
 */
#include "sim/mcu/tmc_spi.h"

#include <cstdio>
#include <cstdlib>

namespace sim::mcu {

namespace {
constexpr std::uint32_t kTmc2130Version = 0x11;
constexpr std::uint8_t kGconf = 0x00, kGstat = 0x01, kIoin = 0x04, kIholdIrun = 0x10, kDrvStatus = 0x6F;
// Bits of GCONF: the first two route a stall to an output, the others choose push-pull over open
// drain.
constexpr std::uint32_t kDiag0Stall = 1u << 7, kDiag1Stall = 1u << 8, kDiag0PushPull = 1u << 12,
                        kDiag1PushPull = 1u << 13;
// TMC2660 register selectors (datagram bits 19-17) as the host's addresses.
constexpr std::uint8_t kDrvCtrl2660 = 0x00, kSgcsConf2660 = 0x0C, kDrvConf2660 = 0x0E;

bool Number(const std::string& s, long long* out) {
  char* end = nullptr;
  *out = std::strtoll(s.c_str(), &end, 0);
  // An empty string also leaves `end` at a terminator, so it needs its own test.
  return !s.empty() && end != nullptr && *end == '\0';
}
}  // namespace

// Stored values are overlaid with what the chip itself reports. Reading changes nothing here; the
// clearing of GSTAT on a read is done in Transfer.
std::uint32_t TmcSpiChip::Read(std::uint8_t reg) const {
  auto it = regs.find(reg);
  std::uint32_t v = it != regs.end() ? it->second : 0;
  // The flag lasts only while GSTAT has no entry in the map; the first accepted write or clearing
  // read creates one.
  if (reg == kGstat && it == regs.end()) v = 1;  // reset since power-up
  if (reg == kIoin) v = (v & 0x00FFFFFF) | version << 24;
  if (reg == kDrvStatus) {
    auto ii = regs.find(kIholdIrun);
    const std::uint32_t irun = ii != regs.end() ? (ii->second >> 8) & 0x1F : 0;
    // The stored DRV_STATUS is replaced entirely. With a run current of 31 and no fault bits, a
    // free motor reads 0x001F00C8 (load 200) and a stalled one 0x011F0000.
    v = irun << 16 | (stalled ? 1u << 24 : 200u) | drv_status_fault;
  }
  return v;
}

void TmcSpiChip::Write(std::uint8_t reg, std::uint32_t value) {
  // Returns before counting, so `writes` holds only the writes the chip took.
  if (ignores_writes) return;
  ++writes;
  // GSTAT is cleared by writing ones.
  if (reg == kGstat) {
    regs[reg] = Read(kGstat) & ~value;
    return;
  }
  regs[reg] = value;
}

std::uint8_t TmcSpiChip::Status() const {
  // The standstill bit is always set: a chip fresh from power-up gives 0x09, or 0x0D when stalled.
  return static_cast<std::uint8_t>((Read(kGstat) & 1) | (stalled ? 0x04 : 0) | 0x08);
}

int TmcSpiChip::DiagLevel(int diag, int pull_up) const {
  const std::uint32_t gconf = Read(kGconf);
  const bool routed = (gconf & (diag == 0 ? kDiag0Stall : kDiag1Stall)) != 0;
  const bool push_pull = (gconf & (diag == 0 ? kDiag0PushPull : kDiag1PushPull)) != 0;
  const bool asserted = stalled && routed;
  // Open drain pulls the line low when asserted; push-pull drives it high.
  if (push_pull) return asserted ? 1 : 0;
  // An idle open-drain output leaves the line to its pull-up; without one (pull_up below 0) it
  // reads 0 either way.
  return asserted ? 0 : (pull_up >= 0 ? 1 : 0);
}

std::uint32_t TmcSpiChip::Datagram2660(std::uint32_t word) {
  word &= 0xFFFFF;
  std::uint8_t reg = kDrvCtrl2660;
  // With bit 19 set, bits 19-17 doubled are the address: 0b110 becomes 0x0C and 0b111 becomes
  // 0x0E. With it clear, the word goes to DRVCTRL.
  if (word & 0x80000) reg = static_cast<std::uint8_t>(((word >> 17) & 0x7) << 1);
  Write(reg, word & 0x1FFFF);
  // Read after the write, so a datagram that changes rdsel already shapes its own reply.
  const std::uint32_t drvconf = Read(kDrvConf2660);
  const std::uint32_t rdsel = (drvconf >> 4) & 0x3;
  const std::uint32_t cs = Read(kSgcsConf2660) & 0x1F;
  const std::uint32_t sg_result = stalled ? 0 : 200;
  std::uint32_t status = (stalled ? 1u : 0u) | (drv_status_fault & 0xFF);
  // rdsel 0 reports the microstep position, which stays 0 here.
  if (rdsel == 1) {
    status |= (sg_result & 0x3FF) << 10;
  } else if (rdsel >= 2) {
    status |= ((sg_result >> 5) & 0x1F) << 15 | cs << 10;
  }
  // The 20 bits sit at the top of the three reply bytes. With rdsel 1, no stall and no fault, 200
  // << 10 is 0x32000 and the reply 0x320000.
  return status << 4;
}

TmcSpiChip& TmcSpiChains::Chip(const std::string& cs_pin, int position) {
  auto& chain = chains_[cs_pin];
  // Positions start at 1; a 0 would index out of the vector. The chain grows on demand and never
  // shrinks, and growing may move the chips, so a reference from an earlier call must not be kept
  // across one with a higher position.
  if (chain.size() < static_cast<std::size_t>(position)) chain.resize(static_cast<std::size_t>(position));
  return chain[static_cast<std::size_t>(position - 1)];
}

std::optional<std::vector<std::uint8_t>> TmcSpiChains::Transfer(const std::string& cs_pin,
                                                                const std::vector<std::uint8_t>& data) {
  if (data.size() == 3) {
    TmcSpiChip& chip = Chip(cs_pin, 1);
    const std::uint32_t reply = chip.Datagram2660(static_cast<std::uint32_t>(data[0]) << 16 | data[1] << 8 | data[2]);
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(reply >> 16), static_cast<std::uint8_t>(reply >> 8),
                                     static_cast<std::uint8_t>(reply)};
  }
  // Zero is a multiple of five too, so an empty message needs its own test.
  if (data.empty() || data.size() % 5 != 0) return std::nullopt;
  const int len = static_cast<int>(data.size() / 5);
  std::vector<std::uint8_t> reply(data.size(), 0);
  for (int p = 1; p <= len; ++p) {
    TmcSpiChip& chip = Chip(cs_pin, p);
    // The bytes sent first travel furthest: in a ten-byte message driver 1 owns bytes 5-9 and
    // driver 2 bytes 0-4.
    const std::size_t at = static_cast<std::size_t>((len - p) * 5);
    reply[at] = chip.Status();
    for (int i = 0; i < 4; ++i) reply[at + 1 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(chip.pending >> (24 - 8 * i));
    const auto addr = static_cast<std::uint8_t>(data[at] & 0x7F);
    const std::uint32_t value = static_cast<std::uint32_t>(data[at + 1]) << 24 | data[at + 2] << 16 |
                                data[at + 3] << 8 | data[at + 4];
    // After a write the next reply echoes the value written (a chip that missed the
    // write shows the register as it is); after a read, the register.
    const bool write = (data[at] & 0x80) != 0;
    if (write) chip.Write(addr, value);
    // Must come before the clearing below, or a GSTAT read would return the flags already cleared.
    chip.pending = write && !chip.ignores_writes ? value : chip.Read(addr);
    // A TMC2130 clears its status flags when they are read; the later chips clear
    // them when ones are written.
    if (addr == kGstat && !write && chip.version == kTmc2130Version) chip.regs[kGstat] = 0;
  }
  return reply;
}

std::string TmcSpiChains::Control(const std::vector<std::string>& words) {
  const std::string usage = "error: usage: tmcspi query|fault|deaf|version CS POS VALUE";
  long long pos = 0, arg = 0;
  // The limit on POS also bounds how far Chip can lengthen a chain.
  if (words.size() != 4 || !Number(words[2], &pos) || pos < 1 || pos > 64 || !Number(words[3], &arg)) return usage;
  TmcSpiChip& chip = Chip(words[1], static_cast<int>(pos));
  if (words[0] == "query") {
    char buf[96];
    // Goes through Read and not Transfer, so a query leaves `pending` and the GSTAT flags alone.
    std::snprintf(buf, sizeof buf, "tmcspi reg=0x%02llx value=0x%08x writes=%d", arg,
                  chip.Read(static_cast<std::uint8_t>(arg)), chip.writes);
    return buf;
  }
  if (words[0] == "fault") {
    chip.drv_status_fault = static_cast<std::uint32_t>(arg);
  } else if (words[0] == "deaf") {
    chip.ignores_writes = arg != 0;
  } else if (words[0] == "version") {
    chip.version = static_cast<std::uint32_t>(arg & 0xFF);
  } else {
    return usage;
  }
  return "ok";
}

}  // namespace sim::mcu
