// The angle sensor chips: A1333, AS5047D, TLE5012B, MT6816 and MT6826S.
#include <algorithm>
#include <bit>
#include <cmath>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/adxl345/accel_driver.h"
#include "motionhost/internal/extras/angle/angle.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/msgproto/parser.h"

namespace zelto::extras::angle {

namespace {
// The response carries the microcontroller's 32-bit clock beside the data; QueryClock pairs that
// clock with the chip's counter.
constexpr const char* kAngleTransfer = "spi_angle_transfer oid=%c data=%*s";
constexpr const char* kAngleTransferResponse = "spi_angle_transfer_response oid=%c clock=%u response=%*s";
constexpr const char* kDebugReadHelp = "Query low-level angle sensor register";
constexpr const char* kDebugWriteHelp = "Set low-level angle sensor register";

using adxl345::ResponseBytes;

// Keeps the low 8 bits of each value, so callers can pass shifted words unmasked: a command word
// 0xD081 given as cw >> 8 and cw & 0xFF becomes D0 81. Higher bits are dropped without an error.
bus::Bytes B(std::initializer_list<int> bytes) {
  bus::Bytes out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b & 0xFF));
  return out;
}

// The pointer is borrowed: the local handle is released on return, so the dispatcher must be kept
// alive by the printer.
common::Result<gcode::GCodeDispatch*> Gcode(printer::Printer& printer) {
  auto obj = TRY(printer.LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(obj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  return gcode;
}

// A command handler of a helper: the dispatcher keeps it for good, the helper lives
// with its sensor.
template <typename Helper>
gcode::Handler Guarded(std::weak_ptr<Helper> weak, common::Status (Helper::*fn)(gcode::GCodeCommand&)) {
  // Locking keeps the helper alive for the length of the call. Once the helper is gone, the
  // command does nothing and still reports success.
  return [weak, fn](gcode::GCodeCommand& gcmd) -> common::Status {
    auto self = weak.lock();
    return self ? ((*self).*fn)(gcmd) : common::Ok();
  };
}

// The "spi_angle_transfer" query, looked up when the microcontroller is configured.
struct AngleTransfer {
  // Null until the configuration callback has run; SendSpi checks for that before use.
  std::shared_ptr<bus::CommandQuerier> cmd;
};
// Runs inside the helpers' constructors, where no weak pointer to the helper itself can exist yet.
// The query therefore lives in its own shared object, which the callback can watch and the helper
// owns.
std::shared_ptr<AngleTransfer> SetupAngleTransfer(const HelperContext& ctx) {
  auto t = std::make_shared<AngleTransfer>();
  std::weak_ptr<AngleTransfer> weak = t;
  // The microcontroller keeps its callbacks; they must not keep it, nor the helper.
  std::weak_ptr<AngleMCU> weak_mcu = ctx.mcu;
  const int oid = ctx.oid;
  auto queue = ctx.spi->GetCommandQueue();
  ctx.mcu->RegisterConfigCallback([weak, weak_mcu, oid, queue]() -> common::Status {
    auto self = weak.lock();
    auto mcu = weak_mcu.lock();
    // A helper or microcontroller that has gone away is no reason to fail the configuration, so
    // the callback ends quietly.
    if (!self || !mcu) return common::Ok();
    self->cmd = TRY(mcu->LookupQueryCommand(kAngleTransfer, kAngleTransferResponse, oid, queue));
    return common::Ok();
  });
  return t;
}

// A helper with nothing of its own to do between readings.
class StaticHelper : public AngleSensorHelper {
 public:
  // The delay is in seconds: 0.000001 is one microsecond.
  StaticHelper(std::shared_ptr<AngleSpi> spi, double static_delay) : spi_(std::move(spi)), static_delay_(static_delay) {}
  double GetStaticDelay() const override { return static_delay_; }
  std::tuple<double, double, double> GetTcodeParams() const override { return {0., 0., 0.}; }
  std::optional<double> GetTemperature() const override { return std::nullopt; }
  bool IsTcodeAbsolute() const override { return false; }
  void ResetTemperature() override {}
  common::Status Start() override { return common::Ok(); }
  common::Status UpdateClock() override { return common::Ok(); }

 protected:
  // Sends the messages in order and stops at the first failed transfer. The replies are dropped,
  // so success says only that the transfers went through.
  common::Status Transfers(std::initializer_list<bus::Bytes> messages) {
    for (const auto& m : messages) RETURN_IF_ERROR(spi_->SPITransfer(m));
    return common::Ok();
  }
  std::shared_ptr<AngleSpi> spi_;

 private:
  double static_delay_;
};

class HelperA1333 final : public StaticHelper {
 public:
  explicit HelperA1333(std::shared_ptr<AngleSpi> spi) : StaticHelper(std::move(spi), 0.000001) {}
  common::Status Start() override { return Transfers({B({0x32, 0x00})}); }
};

class HelperAS5047D final : public StaticHelper {
 public:
  explicit HelperAS5047D(std::shared_ptr<AngleSpi> spi) : StaticHelper(std::move(spi), 0.0001) {}
  common::Status Start() override { return Transfers({B({0xFF, 0xFC}), B({0x40, 0x01}), B({0xC0, 0x00})}); }
};

// CRC-8 with polynomial `poly` from `init`, most significant bit first.
std::uint8_t Crc8(const bus::Bytes& data, std::uint8_t poly, std::uint8_t init) {
  std::uint8_t crc = init;
  for (std::uint8_t b : data) {
    crc ^= b;
    // A set top bit is shifted out and the polynomial mixed in; the cast drops the ninth bit. With
    // 0x80 and polynomial 0x07, the shift gives 0x100, the XOR 0x107, and 0x07 remains.
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>(crc & 0x80 ? (crc << 1) ^ poly : crc << 1);
  }
  return crc;
}

// Reads the low 16 bits as a two's complement number: 0x7FFF stays 32767, 0x8000 becomes -32768
// and 0xFFFF becomes -1. Wider and negative inputs work too, since only their remainder modulo
// 65536 counts: -65531 gives 5.
std::int64_t Signed16(std::int64_t v) {
  v &= 0xFFFF;
  return v & 0x8000 ? v - 0x10000 : v;
}
}  // namespace

// Starts from all ones and inverts the result, unlike the SMBus kind below, so the two cannot be
// swapped even with the same polynomial.
std::uint8_t Tle5012bCrc(const bus::Bytes& data) { return static_cast<std::uint8_t>(~Crc8(data, 0x1D, 0xFF)); }
std::uint8_t SmbusCrc8(const bus::Bytes& data) { return Crc8(data, 0x07, 0x00); }

// Puts the register number in bits 4 to 9 and marks a read with bit 15; registers 0x05 to 0x11
// also need 0x5000. Reading register 8 builds 0x0081, then 0x8081, then 0xD081. Numbers above 0x3F
// would wrap onto lower registers, so callers must stay below that.
std::uint16_t Tle5012bCommandWord(int reg, bool read) {
  std::uint16_t cw = static_cast<std::uint16_t>(((reg & 0x3F) << 4) | 0x0001);
  if (read) cw |= 0x8000;
  if (reg >= 0x05 && reg <= 0x11) cw |= 0x5000;
  return cw;
}

namespace {
// Registers go through plain SPI transfers, while the frame counter is read through the timed
// query. Start sets up the chip and a first clock pair; each UpdateClock then extends that pair,
// so Start has to come first.
class HelperTLE5012B final : public AngleSensorHelper {
 public:
  explicit HelperTLE5012B(const HelperContext& ctx)
      : spi_(ctx.spi), mcu_(ctx.mcu), oid_(ctx.oid), transfer_(SetupAngleTransfer(ctx)) {}
  // Static because the handlers need a weak pointer, which exists only once the helper is owned by
  // a shared pointer. The CHIP value picks the sensor when several share a command name.
  static common::Status RegisterCommands(const std::shared_ptr<HelperTLE5012B>& self, printer::Printer& printer,
                                         const std::string& chip) {
    auto* gcode = TRY(Gcode(printer));
    std::weak_ptr<HelperTLE5012B> weak = self;
    RETURN_IF_ERROR(gcode->RegisterMuxCommand("ANGLE_DEBUG_READ", "CHIP", chip,
                                              Guarded(weak, &HelperTLE5012B::CmdDebugRead), kDebugReadHelp));
    return gcode->RegisterMuxCommand("ANGLE_DEBUG_WRITE", "CHIP", chip, Guarded(weak, &HelperTLE5012B::CmdDebugWrite),
                                     kDebugWriteHelp);
  }
  common::Status CmdDebugRead(gcode::GCodeCommand& gcmd) {
    // The 0x30 limit lies within the six register bits of the command word, so the number is never
    // cut to another register.
    const auto reg = TRY(GetHexParam(gcmd, "REG", 0x30));
    const int value = TRY(ReadReg(static_cast<int>(reg)));
    gcmd.RespondInfo(common::Sprintf("ANGLE REG[0x%02x] = 0x%04x", reg, value));
    return common::Ok();
  }
  common::Status CmdDebugWrite(gcode::GCodeCommand& gcmd) {
    const auto reg = TRY(GetHexParam(gcmd, "REG", 0x30));
    // WriteReg compares the value with a 16-bit read-back, so anything above 0xffff could never
    // match.
    const auto value = TRY(GetHexParam(gcmd, "VAL", 0xffff));
    return WriteReg(static_cast<int>(reg), static_cast<int>(value));
  }

  double GetStaticDelay() const override { return 0.; }
  // The order is MCU clock, chip clock at that moment, and chip units per MCU tick.
  std::tuple<double, double, double> GetTcodeParams() const override {
    return {last_chip_mcu_clock_, last_chip_clock_, chip_freq_};
  }
  std::optional<double> GetTemperature() const override { return last_temperature_; }
  bool IsTcodeAbsolute() const override { return true; }
  void ResetTemperature() override { last_temperature_.reset(); }

  // The first read's value is not used, but a chip that does not answer fails the start before any
  // register is changed.
  common::Status Start() override {
    (void)TRY(ReadReg(0x00));
    // From a register value of 0xFFFF, clearing 0xC003 leaves 0x3FFC and setting 0x4000 gives
    // 0x7FFC.
    RETURN_IF_ERROR(MaskReg(0x06, 0xC003, 0x4000));
    RETURN_IF_ERROR(MaskReg(0x08, 0x0007, 0x0001));
    RETURN_IF_ERROR(MaskReg(0x0E, 0x0003, 0x0000));
    // This first pair is the base UpdateClock measures from; it must be stored before that call
    // below.
    const auto [mcu_clock, chip_clock] = TRY(QueryClock());
    last_chip_clock_ = chip_clock;
    last_chip_mcu_clock_ = mcu_clock;
    // The frame counter runs 32 units per 1/750000 s.
    const auto ticks = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(mcu_->Frequency() * (1. / 750000.)));
    // Only a nominal rate, good enough for the first prediction; UpdateClock replaces it with a
    // measured one. At 72 MHz a frame nominally lasts 96 ticks, so about a third of a unit per
    // tick. The lower bound of 1 on the ticks rules out a division by zero.
    chip_freq_ = 32. / static_cast<double>(ticks);
    return UpdateClock();
  }

  // Extends the chip's 16-bit counter into a running clock. In 0.1 s the counter advances about
  // 2400000 units, more than 36 turns of 65536, so a reading alone cannot tell how far it went.
  // The last rate predicts the clock and the reading corrects it, which holds while the prediction
  // is off by less than half a turn, 32768 units.
  common::Status UpdateClock() override {
    const auto [mcu_clock, chip_clock] = TRY(QueryClock());
    const double mdiff = mcu_clock - last_chip_mcu_clock_;
    // The chip clock predicted for now, and the 16-bit error of that prediction.
    const auto chip_mclock = static_cast<std::int64_t>(last_chip_clock_) + static_cast<std::int64_t>(mdiff * chip_freq_ + 0.5);
    // With a prediction of 2412345 and a reading of 53056, the difference is -2359289, which is 7
    // modulo 65536. The new clock is then 2412352, whose low 16 bits are the reading.
    const std::int64_t cdiff = Signed16(static_cast<std::int64_t>(chip_clock - static_cast<double>(chip_mclock)));
    const double new_chip_clock = static_cast<double>(chip_mclock + cdiff);
    // Has to run before the last values are overwritten. Two queries with the same MCU clock keep
    // the old rate instead of dividing by zero.
    if (mdiff != 0.) chip_freq_ = (new_chip_clock - last_chip_clock_) / mdiff;
    last_chip_clock_ = new_chip_clock;
    last_chip_mcu_clock_ = mcu_clock;
    return common::Ok();
  }

  // Sends a frame until its reply passes the CRC, at most five times. Only short or corrupt
  // replies are retried; a failed transfer returns its error at once.
  common::Result<bus::Params> SendSpi(const bus::Bytes& msg) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      bus::Params params;
      // Bit 2 of the first byte picks the timed query. QueryClock's 0x84 has it set; the words
      // from Tle5012bCommandWord never do, as their register bits end at bit 9.
      if (msg[0] & 0x04) {
        if (!transfer_->cmd) {
          return common::Fail(errors::NewMCUError("Internal error: spi_angle_transfer command is not configured"));
        }
        params = TRY(transfer_->cmd->Send({msgproto::Value(oid_), msgproto::Value(msg)}, 0, 0, false));
      } else {
        params = TRY(spi_->SPITransfer(msg));
      }
      const bus::Bytes resp = ResponseBytes(params);
      // Below four bytes the range taken next, from the third byte to the third last, would run
      // backwards.
      if (resp.size() < 4) continue;
      // The CRC covers the command as sent and the data words, so the reply's first two bytes are
      // replaced by the message's own and its last two are left out. An 8-byte reply contributes
      // bytes 2 to 5; the last byte holds the CRC.
      bus::Bytes crc_data = {msg[0], msg[1]};
      crc_data.insert(crc_data.end(), resp.begin() + 2, resp.end() - 2);
      if (resp.back() == Tle5012bCrc(crc_data)) return params;
    }
    return common::Fail(common::Error("Unable to query tle5012b chip"));
  }

  // The frame is the command word, two bytes for the value and two for the trailer that ends in
  // the CRC. The value comes back high byte first, in the range 0 to 0xFFFF.
  common::Result<int> ReadReg(int reg) {
    const std::uint16_t cw = Tle5012bCommandWord(reg, true);
    const bus::Bytes resp = ResponseBytes(TRY(SendSpi(B({cw >> 8, cw & 0xFF, 0, 0, 0, 0}))));
    if (resp.size() < 4) return common::Fail(common::Error("Unable to query tle5012b chip"));
    return (resp[2] << 8) | resp[3];
  }

  // Each write is read back, and only an equal value counts as success. A register that does not
  // return exactly what was written therefore fails after five rounds.
  common::Status WriteReg(int reg, int value) {
    const std::uint16_t cw = Tle5012bCommandWord(reg, false);
    const bus::Bytes msg = B({cw >> 8, cw & 0xFF, value >> 8, value & 0xFF, 0, 0});
    for (int attempt = 0; attempt < 5; ++attempt) {
      RETURN_IF_ERROR(SendSpi(msg));
      if (TRY(ReadReg(reg)) == value) return common::Ok();
    }
    return common::Fail(common::Error("Unable to write to tle5012b chip"));
  }

  // Clears the bits of `off` first and then sets those of `on`, so a bit in both ends up set. The
  // other bits keep the value just read.
  common::Status MaskReg(int reg, int off, int on) {
    const int value = TRY(ReadReg(reg));
    return WriteReg(reg, (value & ~off) | on);
  }

  // (MCU clock, chip frame counter) of one transfer; the temperature comes with it.
  common::Result<std::pair<double, double>> QueryClock() {
    const bus::Params params = TRY(SendSpi(B({0x84, 0x42, 0, 0, 0, 0, 0, 0})));
    const bus::Bytes resp = ResponseBytes(params);
    // SendSpi accepts replies from four bytes on, but the counter and temperature reach up to byte
    // 5.
    if (resp.size() < 6) return common::Fail(common::Error("Unable to query tle5012b chip"));
    // A 32-bit clock wraps after about 60 s at 72 MHz; widening it keeps the differences in
    // UpdateClock right across the wrap.
    const auto clock32 = static_cast<std::uint32_t>(msgproto::ParamInt(params, "clock"));
    const double mcu_clock = static_cast<double>(mcu_->Clock32ToClock64(clock32));
    // Six bits of byte 2 become bits 10 to 15 and five bits of byte 4 become bits 5 to 9. The low
    // five bits are always zero, hence steps of 32 units.
    const double chip_clock = static_cast<double>(((resp[2] & 0x7E) << 9) | ((resp[4] & 0x3E) << 4));
    // The temperature is a 9-bit signed number whose sign is the lowest bit of byte 4. With that
    // bit set and byte 5 at 0xF0 it is 240 - 256 = -16, and (-16 + 152) / 2.776 is about 48.99.
    last_temperature_ = (static_cast<double>(resp[5]) - 256. * (resp[4] & 1) + 152.) / 2.776;
    return std::make_pair(mcu_clock, chip_clock);
  }

 private:
  std::shared_ptr<AngleSpi> spi_;
  // A strong reference; the configuration callback points back only weakly, so the two do not keep
  // each other alive.
  std::shared_ptr<AngleMCU> mcu_;
  int oid_;
  std::shared_ptr<AngleTransfer> transfer_;
  // The chip clock here is the extended one, not the 16-bit reading, and belongs to the MCU clock
  // stored beside it. The two must change together.
  double last_chip_mcu_clock_ = 0, last_chip_clock_ = 0, chip_freq_ = 0;
  std::optional<double> last_temperature_;
};

class HelperMT6816 final : public StaticHelper {
 public:
  explicit HelperMT6816(const HelperContext& ctx) : StaticHelper(ctx.spi, 0.000001), transfer_(SetupAngleTransfer(ctx)) {}
  static common::Status RegisterCommands(const std::shared_ptr<HelperMT6816>& self, printer::Printer& printer,
                                         const std::string& chip) {
    auto* gcode = TRY(Gcode(printer));
    return gcode->RegisterMuxCommand("ANGLE_DEBUG_READ", "CHIP", chip,
                                     Guarded(std::weak_ptr<HelperMT6816>(self), &HelperMT6816::CmdDebugRead),
                                     kDebugReadHelp);
  }
  common::Status CmdDebugRead(gcode::GCodeCommand& gcmd) {
    // The angle fills the top 14 bits, bit 1 is the magnet flag and bit 0 the parity of the 15
    // bits above it. For 0x8005 the angle is 8193, about 180.02 degrees. A parity mismatch is
    // printed, not treated as an error.
    const int value = TRY(ReadReg(0x83));
    const int angle = value >> 2;
    gcmd.RespondInfo(common::Sprintf("ANGLE REG[0x%02x] = 0x%04x", 0x83, value));
    gcmd.RespondInfo(common::Sprintf("Angle %d ~ %.2f", angle, 360. * angle / 16384.));
    gcmd.RespondInfo(common::Sprintf("No Mag: %d", (value >> 1) & 1));
    gcmd.RespondInfo(
        common::Sprintf("Parity: %d == %d", std::popcount(static_cast<unsigned>(value >> 1)) % 2, value & 1));
    return common::Ok();
  }
  // The first reply byte arrives while the register number is still being sent, so the value
  // starts at the second.
  common::Result<int> ReadReg(int reg) {
    const bus::Bytes resp = ResponseBytes(TRY(spi_->SPITransfer(B({reg, 0, 0}))));
    if (resp.size() < 3) return common::Fail(common::Error("Unable to query mt6816 chip"));
    return (resp[1] << 8) | resp[2];
  }

 private:
  std::shared_ptr<AngleTransfer> transfer_;
};

// Passes of five rotations after the first 20 while the chip still calibrates: far
// more than a calibration needs, and a bound on a chip that never finishes.
constexpr int kMaxCalibrationPasses = 10;

// Register addresses are 12 bits wide: their top four bits share the first byte with the
// operation, 0x30 to read and 0x60 to write. Besides the readings, this helper can turn the motor
// to run the chip's own calibration.
class HelperMT6826S final : public StaticHelper {
 public:
  HelperMT6826S(const HelperContext& ctx, std::string stepper_name)
      : StaticHelper(ctx.spi, 0.00001),
        printer_(ctx.printer),
        stepper_name_(std::move(stepper_name)),
        transfer_(SetupAngleTransfer(ctx)) {}
  static common::Status RegisterCommands(const std::shared_ptr<HelperMT6826S>& self, printer::Printer& printer,
                                         const std::string& chip) {
    auto* gcode = TRY(Gcode(printer));
    std::weak_ptr<HelperMT6826S> weak = self;
    RETURN_IF_ERROR(gcode->RegisterMuxCommand("ANGLE_DEBUG_READ", "CHIP", chip,
                                              Guarded(weak, &HelperMT6826S::CmdDebugRead), kDebugReadHelp));
    return gcode->RegisterMuxCommand("ANGLE_CHIP_CALIBRATE", "CHIP", chip,
                                     Guarded(weak, &HelperMT6826S::CmdChipCalibrate),
                                     "Run MT6826s calibration sequence");
  }
  common::Status Start() override {
    const int value = TRY(ReadReg(0x00D));
    // Keeps the upper five bits and replaces the lower three: 0xFF would become 0xFD. WriteReg
    // does not read back, so only a failed transfer is noticed here.
    return WriteReg(0x00D, (value & 0xF8) | 5);
  }

  // Register 0x155 is sent as 31 55. An address above 0xFFF would spill into the operation bits.
  common::Result<int> ReadReg(int reg) {
    const bus::Bytes resp = ResponseBytes(TRY(spi_->SPITransfer(B({0x30 | (reg >> 8), reg & 0xFF, 0}))));
    if (resp.size() < 3) return common::Fail(common::Error("Unable to query mt6826s chip"));
    return resp[2];
  }
  common::Status WriteReg(int reg, int data) {
    RETURN_IF_ERROR(spi_->SPITransfer(B({0x60 | (reg >> 8), reg & 0xFF, data})));
    return common::Ok();
  }
  struct AngleRead {
    int angle, status, crc, computed;
  };
  // Reads four bytes in one transfer, so angle, status and CRC belong together. The 15-bit angle
  // takes the first byte and the top seven bits of the second: 0x80 and 0x02 give 16384 + 1 =
  // 16385. A CRC mismatch is left for the caller to judge.
  common::Result<AngleRead> ReadAngle(int reg) {
    const bus::Bytes r = ResponseBytes(TRY(spi_->SPITransfer(B({0x30 | (reg >> 8), reg & 0xFF, 0, 0, 0, 0}))));
    if (r.size() < 6) return common::Fail(common::Error("Unable to query mt6826s chip"));
    return AngleRead{(r[2] << 7) | (r[3] >> 1), r[4], r[5], SmbusCrc8({r[2], r[3], r[4]})};
  }

  static const char* StatusText(int code) {
    switch (code) {
      case 0: return "No Calibration";
      case 1: return "Running Calibration";
      case 2: return "Calibration Failed";
      case 3: return "Calibration Successful";
      default: return "";
    }
  }

  common::Status CmdDebugRead(gcode::GCodeCommand& gcmd) {
    const auto reg = TRY(GetHexParam(gcmd, "REG", 0x155));
    if (reg == 3) {
      const AngleRead a = TRY(ReadAngle(3));
      gcmd.RespondInfo(common::Sprintf("ANGLE REG[0x003] = 0x%02x", a.angle >> 7));
      gcmd.RespondInfo(common::Sprintf("ANGLE REG[0x004] = 0x%02x", (a.angle << 1) & 0xFF));
      gcmd.RespondInfo(common::Sprintf("Angle %d ~ %.2f", a.angle, 360. * a.angle / 32768.));
      gcmd.RespondInfo(common::Sprintf("Weak Mag: %d", (a.status >> 1) & 1));
      gcmd.RespondInfo(common::Sprintf("Under Voltage: %d", (a.status >> 2) & 1));
      gcmd.RespondInfo(common::Sprintf("CRC: 0x%02x == 0x%02x", a.crc, a.computed));
      return common::Ok();
    }
    const int value = TRY(ReadReg(static_cast<int>(reg)));
    if (reg == 0x00E) {
      gcmd.RespondInfo(common::Sprintf("GPIO_DS = %d", value >> 7));
      gcmd.RespondInfo(common::Sprintf("AUTOCAL_FREQ = %d", (value >> 4) & 7));
    } else if (reg == 0x113) {
      gcmd.RespondInfo(common::Sprintf("Status: %s", StatusText(value >> 6)));
    } else {
      gcmd.RespondInfo(common::Sprintf("REG[0x%04x] = 0x%02x", reg, value));
    }
    return common::Ok();
  }

  // Turns the motor, starts the calibration while the command sequence keeps it moving, then polls
  // the status between further moves. The order matters: the chip is triggered only after the
  // first two rotations.
  common::Status CmdChipCalibrate(gcode::GCodeCommand& gcmd) {
    if (stepper_name_.empty()) {
      gcmd.RespondInfo("stepper not defined");
      return common::Ok();
    }
    auto force_move = LookupForceMove(*printer_);
    if (!force_move) {
      // A configuration error is passed on as a plain error with the same message; other errors
      // keep their kind.
      if (force_move.error().Is(errors::kConfigError)) return common::Fail(common::Error(force_move.error().Message()));
      return common::Fail(force_move.error());
    }
    auto stepper = TRY((*force_move)->LookupStepper(stepper_name_));
    gcmd.RespondInfo("MT6826S Run calibration sequence");
    gcmd.RespondInfo("Motor will do 18+ rotations - ensure pulley is disconnected");
    const auto autocal = ReadReg(0x00E);
    // A failed read does not stop the command: the setting falls back to 0, which gives the
    // highest speed.
    const int req = autocal ? (*autocal >> 4) & 7 : 0;
    const auto [microsteps, full_steps] = GetMicrosteps(*printer_, stepper_name_);
    // Distance of one motor turn: a step distance of 0.0125 with 16 microsteps and 200 full steps
    // gives 40 mm.
    const double rotation = stepper->GetStepDist() * microsteps * full_steps;
    // Each step of the setting halves the speed: 0 gives 3201 turns a minute, 2 gives 801 and 7
    // gives 26. At 40 mm a turn, 801 means 534 mm/s.
    const double rpm = static_cast<double>((3200 >> req) + 1);
    const double speed = rpm / 60. * rotation;
    RETURN_IF_ERROR((*force_move)->ManualMove(*stepper, 2. * rotation, speed, 0.));
    RETURN_IF_ERROR(WriteReg(0x155, 0x5E));  // the chip's self-calibration
    RETURN_IF_ERROR((*force_move)->ManualMove(*stepper, 20. * rotation, speed, 0.));
    int code = TRY(ReadReg(0x113)) >> 6;
    gcmd.RespondInfo(common::Sprintf("Status: %s", StatusText(code)));
    // Only code 1, still running, asks for more rotations; any other code ends the loop at once.
    for (int pass = 0; code == 1; ++pass) {
      if (pass == kMaxCalibrationPasses) {
        return common::Fail(errors::NewCommandError("Calibration still running after %d more rotations",
                                                    5 * kMaxCalibrationPasses));
      }
      RETURN_IF_ERROR((*force_move)->ManualMove(*stepper, 5. * rotation, speed, 0.));
      code = TRY(ReadReg(0x113)) >> 6;
      gcmd.RespondInfo(common::Sprintf("Status: %s", StatusText(code)));
    }
    // A failure reported by the chip is only printed and the command still succeeds, unlike the
    // pass limit above, which fails it.
    if (code == 2) gcmd.RespondInfo("Calibration failed");
    if (code == 3) gcmd.RespondInfo("Calibration success, please poweroff sensor");
    return common::Ok();
  }

 private:
  // Borrowed and used on each calibration, so the printer must outlive the helper.
  printer::Printer* printer_;
  std::string stepper_name_;
  std::shared_ptr<AngleTransfer> transfer_;
};

// Registers while the concrete type is still known, as the handlers need its member functions. If
// registration fails the helper is released, and handlers already registered turn into no-ops.
template <typename Helper>
common::Result<std::shared_ptr<AngleSensorHelper>> WithCommands(std::shared_ptr<Helper> h, const HelperContext& ctx) {
  RETURN_IF_ERROR(Helper::RegisterCommands(h, *ctx.printer, ctx.chip));
  return std::shared_ptr<AngleSensorHelper>(std::move(h));
}
}  // namespace

// Maps the sensor type's name to its SPI mode, SPI speed and factory. The table is built once, on
// first use, and the returned reference stays valid for the rest of the program.
const std::map<std::string, SensorDefinition>& SensorTypes() {
  static const std::map<std::string, SensorDefinition> kTypes = {
      {"a1333", {3, 10000000, [](const HelperContext& ctx) -> common::Result<std::shared_ptr<AngleSensorHelper>> {
                   return std::shared_ptr<AngleSensorHelper>(std::make_shared<HelperA1333>(ctx.spi));
                 }}},
      {"as5047d", {1, 2857142, [](const HelperContext& ctx) -> common::Result<std::shared_ptr<AngleSensorHelper>> {
                     return std::shared_ptr<AngleSensorHelper>(std::make_shared<HelperAS5047D>(ctx.spi));
                   }}},
      {"tle5012b", {1, 4000000, [](const HelperContext& ctx) {
                      return WithCommands(std::make_shared<HelperTLE5012B>(ctx), ctx);
                    }}},
      {"mt6816", {3, 10000000, [](const HelperContext& ctx) {
                    return WithCommands(std::make_shared<HelperMT6816>(ctx), ctx);
                  }}},
      {"mt6826s", {3, 10000000, [](const HelperContext& ctx) -> common::Result<std::shared_ptr<AngleSensorHelper>> {
                     // The option may be left out; ANGLE_CHIP_CALIBRATE then only answers that no
                     // stepper is defined.
                     const std::string stepper = TRY(ctx.config->Get("stepper", configfile::Default(value::Value(""))));
                     return WithCommands(std::make_shared<HelperMT6826S>(ctx, stepper), ctx);
                   }}},
  };
  return kTypes;
}

// Accepts decimal as well as 0x-prefixed text, so 8 and 0x12 both work, but bare hex digits such
// as abc do not parse. The limit `max` is inclusive and negative values are refused.
common::Result<std::int64_t> GetHexParam(const gcode::GCodeCommand& gcmd, const std::string& name, std::int64_t max) {
  const auto raw = gcmd.GetOptional(name);
  if (!raw) return common::Fail(errors::NewCommandError("missing %s", name));
  const auto v = msgproto::ParseIntegerText(*raw);
  if (!v) return common::Fail(errors::NewCommandError("unable to parse %s", name));
  if (*v < 0 || *v > max) return common::Fail(errors::NewCommandError("%s out of range", name));
  return *v;
}

}  // namespace zelto::extras::angle
