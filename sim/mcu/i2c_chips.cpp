/*
 * Answers I2C transfers with the bytes each kind of chip would return, worked out from the
 * temperature and humidity set on it. I2cChips owns the chips by address, applies injected
 * failures, logs the write and then hands the transfer to the chip. Control creates chips through
 * MakeChip and changes the values they read from. Some chips answer from a register pointer kept
 * between transfers, others from the command bytes of the current or an earlier write.
 */
#include "sim/mcu/i2c_chips.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim::mcu {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Works from the top bit down with polynomial 0x31. The caller gives the start value, which
// differs by chip: 0 for Htu21d, 0xFF for Sht3x. The single byte 0x01 from 0 shifts up to 0x80 and
// ends as 0x31.
std::uint8_t Crc8(const Bytes& data, std::uint8_t crc) {
  for (std::uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x31 : crc << 1);
  }
  return crc;
}

// Clamping comes before rounding so that the cast can't wrap: -3 gives 0 and 70000 gives 65535.
std::uint16_t Clamp16(double v) { return static_cast<std::uint16_t>(std::lround(std::fmin(std::fmax(v, 0.), 65535.))); }

// A chip of byte registers behind an address pointer that each access moves on.
class RegisterChip : public I2cChip {
 public:
  // The first written byte sets the pointer and the rest are stored from there. Writing 10 01 02
  // fills 0x10 and 0x11 and leaves the pointer at 0x12, where a read without a write carries on.
  // After 0xFF the 8-bit pointer wraps to 0, so it stays inside regs_.
  Bytes Transfer(const Bytes& write, std::size_t read_len) override {
    if (!write.empty()) {
      pointer_ = write[0];
      for (std::size_t i = 1; i < write.size(); ++i) Store(pointer_++, write[i]);
    }
    Bytes out;
    for (std::size_t i = 0; i < read_len; ++i) out.push_back(Load(pointer_++));
    return out;
  }

 protected:
  virtual void Store(std::uint8_t reg, std::uint8_t value) { regs_[reg] = value; }
  virtual std::uint8_t Load(std::uint8_t reg) { return regs_[reg]; }
  std::uint8_t regs_[256] = {};
  std::uint8_t pointer_ = 0;
};

class Lm75 final : public RegisterChip {
 protected:
  std::uint8_t Load(std::uint8_t reg) override {
    const double whole = std::floor(temp);
    // Rounding down lets the half-degree bit always add: 21.5 reads as 21 and 0x80, and -0.5 as
    // 0xFF (-1) and 0x80.
    if (reg == 0) return static_cast<std::uint8_t>(static_cast<std::int8_t>(whole));
    if (reg == 1) return temp - whole >= 0.5 ? 0x80 : 0x00;
    if (reg == 7) return 0xA1;
    return regs_[reg];
  }
};

// A BME280 or BMP280 with the calibration of the BMP280 data sheet's example.
class Bme280 final : public RegisterChip {
 public:
  explicit Bme280(std::uint8_t id) {
    static const std::uint8_t kCal[26] = {0x70, 0x6B, 0x43, 0x67, 0x18, 0xFC, 0x7D, 0x8E, 0x43, 0xD6, 0xD0, 0x0B, 0x27,
                                          0x0B, 0x8C, 0x00, 0xF9, 0xFF, 0x8C, 0x3C, 0xF8, 0xC6, 0x70, 0x17, 0x00, 0x4B};
    for (int i = 0; i < 26; ++i) regs_[0x88 + i] = kCal[i];
    regs_[0xD0] = id;
  }

 protected:
  std::uint8_t Load(std::uint8_t reg) override {
    if (reg >= 0xF7 && reg <= 0xFE) {
      const std::uint32_t p = 415148, t = RawTemperature();
      // Each 20-bit reading spans three bytes, with its low four bits at the top of the third:
      // 415148 is 0x655AC and reads 65 5A C0. Temperature is computed on access, so a changed
      // `temp` shows in the next read.
      const std::uint8_t data[8] = {static_cast<std::uint8_t>(p >> 12), static_cast<std::uint8_t>(p >> 4),
                                    static_cast<std::uint8_t>((p & 0xF) << 4), static_cast<std::uint8_t>(t >> 12),
                                    static_cast<std::uint8_t>(t >> 4), static_cast<std::uint8_t>((t & 0xF) << 4),
                                    0x80, 0x00};
      return data[reg - 0xF7];
    }
    if (reg == 0xF3) return 0;  // never busy
    return regs_[reg];
  }

 private:
  // The raw reading whose compensated temperature is `temp`.
  std::uint32_t RawTemperature() const {
    const double t1 = 27504, t2 = 26435, t3 = -1000;
    auto celsius = [&](double raw) {
      const double x = raw / 131072. - t1 / 8192.;
      return ((raw / 16384. - t1 / 1024.) * t2 + x * x * t3) / 5120.;
    };
    // Bisection works because celsius rises with raw over this whole range. Forty halvings of
    // about 2^20 leave an interval far below one count, so rounding settles the result. A
    // temperature beyond the range ends at 0 or 1048575.
    double lo = 0, hi = 1048575;
    for (int i = 0; i < 40; ++i) {
      const double mid = (lo + hi) / 2;
      (celsius(mid) < temp ? lo : hi) = mid;
    }
    return static_cast<std::uint32_t>(std::lround(lo));
  }
};

class Aht final : public I2cChip {
 public:
  Bytes Transfer(const Bytes& write, std::size_t read_len) override {
    (void)write;
    // A short read returns zeros and uses up none of the busy count.
    if (read_len < 6) return Bytes(read_len, 0);
    std::uint8_t status = 0x1C;
    // Each full read takes one off the count. With busy at 2, two reads report status 0x9C and the
    // third 0x1C.
    if (busy > 0) {
      --busy;
      status |= 0x80;
    }
    // Two 20-bit values share the fourth byte, humidity in its high half and temperature in its
    // low half. At 50 % and 25 °C they are 0x80000 and 0x60000, sent as 80 00 06 00 00 after the
    // status.
    const auto h = static_cast<std::uint32_t>(humidity / 100. * 1048576.) & 0xFFFFF;
    const auto t = static_cast<std::uint32_t>((temp + 50.) / 200. * 1048576.) & 0xFFFFF;
    return {status,
            static_cast<std::uint8_t>(h >> 12),
            static_cast<std::uint8_t>(h >> 4),
            static_cast<std::uint8_t>((h & 0xF) << 4 | t >> 16),
            static_cast<std::uint8_t>(t >> 8),
            static_cast<std::uint8_t>(t)};
  }
};

// A measuring command latches its result in pending_, so a later read without a write still
// returns it, even if the temperature has changed since.
class Htu21d final : public I2cChip {
 public:
  explicit Htu21d(std::uint8_t id) : id_(id) {}
  Bytes Transfer(const Bytes& write, std::size_t read_len) override {
    if (!write.empty()) {
      const std::uint8_t cmd = write[0];
      if (cmd == 0xFC) return Word(static_cast<std::uint16_t>(id_ << 8), read_len);
      if (cmd == 0xE7) return Bytes(read_len, user_reg_);
      if (cmd == 0xE6 && write.size() > 1) user_reg_ = write[1];
      // The two low bits are not part of the measurement: they stay 0 for a temperature, and
      // humidity sets bit 1. At 25 °C the word is 26800, or 0x68B0.
      if (cmd == 0xE3 || cmd == 0xF3) pending_ = Clamp16((temp + 46.85) / 0.002681) & 0xFFFC;
      if (cmd == 0xE5 || cmd == 0xF5) pending_ = static_cast<std::uint16_t>((Clamp16((humidity + 6.) / 0.001907) & 0xFFFC) ^ 0x0002);
    }
    return Word(pending_, read_len);
  }

 private:
  static Bytes Word(std::uint16_t w, std::size_t read_len) {
    Bytes b = {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
    // The checksum covers the two data bytes, so it is computed before being appended. The resize
    // then cuts or pads to the requested length; a two-byte read gets no checksum.
    b.push_back(Crc8(b, 0));
    b.resize(read_len, 0);
    return b;
  }
  std::uint8_t id_;
  std::uint8_t user_reg_ = 0x3A;
  std::uint16_t pending_ = 0;
};

class Sht3x final : public I2cChip {
 public:
  // Nothing is kept between transfers: the command and its read must come in the same one, or the
  // reply is all zeros.
  Bytes Transfer(const Bytes& write, std::size_t read_len) override {
    Bytes out;
    auto word = [&](std::uint16_t w) {
      Bytes b = {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
      out.insert(out.end(), b.begin(), b.end());
      out.push_back(Crc8(b, 0xFF));
    };
    if (write.size() >= 2 && write[0] == 0xF3 && write[1] == 0x2D) word(0x8010);
    if (write.size() >= 2 && write[0] == 0xE0 && write[1] == 0x00) {
      // Temperature comes before humidity, each word followed by its checksum, six bytes in all.
      // 25 °C gives 26214, or 0x6666.
      word(Clamp16((temp + 45.) * 65535. / 175.));
      word(Clamp16(humidity * 65535. / 100.));
    }
    out.resize(read_len, 0);
    return out;
  }
};

class Recorder final : public RegisterChip {};

// The LDC1612's 16-bit registers, high byte first, behind a register pointer; the
// identifiers read as the chip's. Its conversions come from the board (eddy_sensor.cpp).
class Ldc1612 final : public I2cChip {
 public:
  Ldc1612() {
    regs_[0x7E] = 0x5449;
    regs_[0x7F] = 0x3055;
  }
  Bytes Transfer(const Bytes& write, std::size_t read_len) override {
    if (!write.empty()) {
      pointer_ = write[0];
      // A register changes only when both its bytes arrive, and from 0x7E up writes are ignored,
      // which protects the identifiers. A one-byte write just selects.
      if (write.size() >= 3 && pointer_ < 0x7E) regs_[pointer_] = static_cast<std::uint16_t>(write[1] << 8 | write[2]);
    }
    Bytes out;
    for (std::size_t i = 0; i < read_len; ++i) {
      // Reading doesn't move pointer_: four bytes from 0x14 return registers 0x14 and 0x15, and
      // the next read starts at 0x14 again.
      const std::uint16_t v = regs_[static_cast<std::uint8_t>(pointer_ + i / 2)];
      out.push_back(static_cast<std::uint8_t>(i % 2 == 0 ? v >> 8 : v & 0xFF));
    }
    return out;
  }

 private:
  std::uint16_t regs_[256] = {};
  std::uint8_t pointer_ = 0;
};

// Related kinds share a class and differ only in the identifier passed in. An unknown kind gives
// null, which Control turns into an error.
std::unique_ptr<I2cChip> MakeChip(const std::string& kind) {
  if (kind == "lm75") return std::make_unique<Lm75>();
  if (kind == "bme280") return std::make_unique<Bme280>(0x60);
  if (kind == "bmp280") return std::make_unique<Bme280>(0x58);
  if (kind == "aht10" || kind == "aht20") return std::make_unique<Aht>();
  if (kind == "htu21d") return std::make_unique<Htu21d>(0x32);
  if (kind == "si7021") return std::make_unique<Htu21d>(0x15);
  if (kind == "sht3x") return std::make_unique<Sht3x>();
  if (kind == "sx1509" || kind == "recorder") return std::make_unique<Recorder>();
  if (kind == "ldc1612") return std::make_unique<Ldc1612>();
  return nullptr;
}

// Base 0 takes decimal, hex and octal, so 42 and 0x2A name the same address. Trailing text is
// refused.
bool Number(const std::string& s, long long* out) {
  char* end = nullptr;
  *out = std::strtoll(s.c_str(), &end, 0);
  return !s.empty() && end != nullptr && *end == '\0';
}

}  // namespace

std::optional<std::vector<std::uint8_t>> I2cChips::Transfer(int address, const std::vector<std::uint8_t>& write,
                                                            std::size_t read_len) {
  auto it = chips_.find(address);
  if (it == chips_.end()) return std::nullopt;
  // An injected failure uses up one count and returns before the chip or its log sees the write,
  // so a NACKed write changes no register.
  if (auto f = failures_.find(address); f != failures_.end() && f->second > 0) {
    --f->second;
    return std::nullopt;
  }
  // Logged before the chip acts, and whether or not it accepts the bytes. Pure reads leave no
  // entry.
  if (!write.empty()) it->second->writes.push_back(write);
  return it->second->Transfer(write, read_len);
}

// The chip stays owned by the map; the pointer is valid until an add at the same address replaces
// it.
const I2cChip* I2cChips::Find(int address) const {
  auto it = chips_.find(address);
  return it != chips_.end() ? it->second.get() : nullptr;
}

std::string I2cChips::Control(const std::vector<std::string>& words) {
  const std::string usage =
      "error: usage: i2c add ADDR KIND | i2c temp|humidity ADDR VALUE | i2c fail|busy ADDR N | i2c writes ADDR";
  long long addr = 0;
  if (words.size() < 2 || !Number(words[1], &addr)) return usage;
  const int a = static_cast<int>(addr);
  if (words[0] == "add" && words.size() == 3) {
    auto chip = MakeChip(words[2]);
    if (!chip) return "error: unknown i2c chip " + words[2];
    // Adding over an existing chip discards its registers, settings and write log, but failures
    // still pending for the address remain.
    chips_[a] = std::move(chip);
    return "ok";
  }
  auto it = chips_.find(a);
  if (it == chips_.end()) return "error: no i2c chip at " + words[1];
  I2cChip& chip = *it->second;
  // One group of hex per write, oldest first: writes of 14 20 01 and 7E print as "i2c writes
  // 142001 7e".
  if (words[0] == "writes" && words.size() == 2) {
    std::string out = "i2c writes";
    char hex[4];
    for (const auto& w : chip.writes) {
      out += " ";
      for (std::uint8_t b : w) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
      }
    }
    return out;
  }
  if (words.size() != 3) return usage;
  if (words[0] == "temp" || words[0] == "humidity") {
    char* end = nullptr;
    const double v = std::strtod(words[2].c_str(), &end);
    if (end == words[2].c_str() || *end != '\0' || !std::isfinite(v)) return usage;
    (words[0] == "temp" ? chip.temp : chip.humidity) = v;
    return "ok";
  }
  long long n = 0;
  if (!Number(words[2], &n) || n < 0) return usage;
  if (words[0] == "fail") {
    // Sets the count instead of adding to it, so 0 cancels pending failures.
    failures_[a] = static_cast<int>(n);
  } else if (words[0] == "busy") {
    // Accepted for every kind, though only Aht looks at it.
    chip.busy = static_cast<int>(n);
  } else {
    return usage;
  }
  return "ok";
}

}  // namespace sim::mcu
