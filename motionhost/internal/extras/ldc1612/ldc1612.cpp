/*
 * Sets the chip up, runs its sample stream and turns the words into batches for clients.
 * Construction derives the divider and the frequency factor, queues the board's configuration
 * commands and registers BuildConfig, which must run before streaming because it looks up the
 * query command. After that the batch helper is in control: it calls StartMeasurements for the
 * first client, ProcessBatch at each interval and FinishMeasurements at the end. The drive current
 * calibration joins this same stream as a temporary client. The divider written to the chip and
 * the factor used for conversion come from the same fields and have to stay in step.
 */
#include "motionhost/internal/extras/ldc1612/ldc1612.h"

#include <cmath>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::ldc1612 {

namespace {

using configfile::Default;
using configfile::Max;
using configfile::Min;

constexpr const char* kQueryFormat = "query_ldc1612 oid=%c rest_ticks=%u";
constexpr const char* kStatusFormat = "query_status_ldc1612 oid=%c";
constexpr const char* kEndpoint = "ldc1612/dump_ldc1612";
constexpr const char* kCalibrateHelp = "Calibrate LDC1612 DRIVE_CURRENT register";
constexpr double kBatchInterval = 0.1;

// The reply may carry its payload as bytes or as text. A missing or otherwise typed entry gives an
// empty list, which ReadReg then reports as a short response.
msgproto::Bytes ResponseBytes(const bus::Params& reply) {
  auto it = reply.find("response");
  if (it == reply.end()) return {};
  if (it->second.IsBytes()) return it->second.ByteList();
  if (it->second.IsText()) return msgproto::Bytes(it->second.Text().begin(), it->second.Text().end());
  return {};
}

// The messages of one batch by first appearance, each with its count.
class ErrorTally {
 public:
  void Note(const std::string& message) {
    // A linear search through a vector keeps the order of first appearance, which a sorted map
    // would lose.
    for (auto& [m, n] : counts_) {
      if (m == message) {
        ++n;
        return;
      }
    }
    counts_.emplace_back(message, 1);
  }
  void Log(const std::string& name) const {
    for (const auto& [m, n] : counts_) logging::Errorf("%s: %s (%d)", name, m, n);
  }

 private:
  std::vector<std::pair<std::string, int>> counts_;
};

}  // namespace

// Scales, rounds and scales back; nearbyint follows the current floating-point rounding mode,
// whose default sends halves to even. With 3 digits, 2.0625 becomes 2062.5, then 2062, then 2.062.
double RoundHalfEven(double x, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::nearbyint(x * scale) / scale;
}

// The count is added to and never reset here, so a caller that passes the same variable again gets
// a running total. The tally lasts for one call, which is why log lines show the numbers of one
// batch.
value::List ConvertSamples(const std::vector<bulk_sensor::Sample>& samples, double freq_conv,
                           const SensorErrors& errors, const std::string& name, int* error_count) {
  value::List out;
  out.reserve(samples.size());
  ErrorTally tally;
  for (const auto& s : samples) {
    // A sample without values is skipped before it can be counted as an error.
    if (s.Values.empty()) continue;
    const auto raw = static_cast<std::uint32_t>(bulk_sensor::SampleNumber(s.Values[0]));
    // The low 28 bits are the count and the top four are flags: 0x40000123 splits into count 0x123
    // and flags 4.
    const std::uint32_t counts = raw & 0x0FFFFFFF;
    // One comparison catches both kinds of bad word, since a single flag bit already makes the
    // word at least 0x10000000, above the largest valid count. Zero needs its own test because it
    // is below that limit.
    if (raw > kMaxValidCount || raw == 0) {
      ++*error_count;
      // The board's own reports have all upper 16 bits set and the code in the lower 16, so
      // 0xFFFF0001 is code 1. They must be sorted out before the flags are read, as all four flag
      // bits would look set. They hold no frequency, hence the continue.
      if ((raw >> 16) == 0xFFFF) {
        auto it = errors.find(static_cast<int>(raw & 0xFFFF));
        tally.Note(it != errors.end() ? it->second : "Unknown ldc1612 error");
        continue;
      }
      // The flags are tested independently, so one word can add several messages while it counts
      // as one error: 0x30000123 notes both the watchdog and the amplitude message.
      const std::uint32_t flags = raw >> 28;
      if ((flags & 8) != 0 || counts == 0) tally.Note("Frequency under valid range");
      // The flag decides the wording: with it set the range is "hard" even if the count is too
      // large as well; a large count alone is "soft".
      if ((flags & 4) != 0 || counts > kMaxValidCount) {
        tally.Note(common::Sprintf("Frequency over valid %s range", (flags & 4) != 0 ? "hard" : "soft"));
      }
      if ((flags & 2) != 0) tally.Note("Conversion Watchdog timeout");
      if ((flags & 1) != 0) tally.Note("Amplitude Low/High warning");
    }
    // Words with flags or an invalid count still reach this point and yield a row, with the flags
    // masked off. A consumer learns of them through the error count, not through a gap in the
    // data.
    out.push_back(value::Value(value::List{value::Value(RoundHalfEven(s.Time, 6)),
                                           value::Value(RoundHalfEven(counts * freq_conv, 3)),
                                           value::Value(kNoHeight)}));
  }
  tally.Log(name);
  return out;
}

// ---- Drive current calibration --------------------------------------------------------

common::Result<std::unique_ptr<DriveCurrentCalibrate>> DriveCurrentCalibrate::New(
    const configfile::ConfigWrapper& config, std::weak_ptr<LDC1612> sensor) {
  std::unique_ptr<DriveCurrentCalibrate> d(new DriveCurrentCalibrate());
  d->printer_ = config.GetPrinter();
  d->sensor_ = std::move(sensor);
  d->name_ = config.GetName();
  // Five bits' worth of range: StartMeasurements multiplies this by 2048, so 31 becomes 0xF800,
  // the top five bits of a 16-bit register.
  d->drive_cur_ = TRY(config.GetInt("reg_drive_current", Default(15), Min(0), Max(31)));
  auto gobj = TRY(d->printer_->LookupObject("gcode"));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
  if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // The handler keeps a plain pointer, so this object has to live as long as the command stays
  // registered. CHIP is matched against the last word of the section name, while name_ keeps the
  // full name for saving.
  DriveCurrentCalibrate* raw = d.get();
  RETURN_IF_ERROR(gcode->RegisterMuxCommand("LDC_CALIBRATE_DRIVE_CURRENT", "CHIP", configfile::SectionLastWord(d->name_),
                                            [raw](gcode::GCodeCommand& g) { return raw->CmdCalibrate(g); },
                                            kCalibrateHelp));
  return d;
}

// Gets the streaming going, writes a temporary configuration, waits, reads the drive current
// register and puts the old configuration back. The result is reported and staged for the config
// file only; drive_cur_ doesn't change, so the running sensor keeps its configured current until
// the restart.
common::Status DriveCurrentCalibrate::CmdCalibrate(gcode::GCodeCommand& gcmd) {
  // The sensor owns this object, so the link back is weak; a shared one would keep both alive
  // forever.
  auto sensor = sensor_.lock();
  if (!sensor) return common::Fail(errors::NewCommandError("Internal error: sensor object has wrong type"));
  // The client stays attached while the flag is set; every way out clears it, so a
  // failed calibration never leaves the chip streaming for nobody.
  auto in_progress = std::make_shared<bool>(true);
  struct ClearFlag {
    std::shared_ptr<bool> flag;
    ~ClearFlag() { *flag = false; }
  } clear{in_progress};
  // Joining as a client is what starts the stream, and with it the programming of the chip. The
  // flag is shared because the callback may be asked again after this method has returned; it then
  // answers false and is dropped.
  RETURN_IF_ERROR(sensor->AddClient([in_progress](const value::Value&) { return *in_progress; }));
  auto toolhead = TRY(adxl345::LookupAccelToolhead(*printer_));
  // The stream may start only at a later reactor turn, so the command waits before it reads the
  // configuration. Otherwise the value saved for restoring could predate the one StartMeasurements
  // writes.
  RETURN_IF_ERROR(toolhead->Dwell(0.1));
  toolhead->WaitMoves();
  const int old_config = TRY(sensor->ReadReg(kConfigReg));
  RETURN_IF_ERROR(sensor->SetReg(kConfigReg, 0x0201));
  toolhead->WaitMoves();
  RETURN_IF_ERROR(toolhead->Dwell(0.1));
  toolhead->WaitMoves();
  const int reg_drive_current = TRY(sensor->ReadReg(kDriveCurrentReg));
  RETURN_IF_ERROR(sensor->SetReg(kConfigReg, old_config));
  *in_progress = false;
  // The reading sits in bits 6 to 10, apart from the configured value in bits 11 to 15: 0x0180
  // shifted by 6 gives 6, and 0x07C0 gives 31.
  const int drive_cur = (reg_drive_current >> 6) & 0x1F;
  gcmd.RespondInfo(common::Sprintf(
      "%s: reg_drive_current: %d\nThe SAVE_CONFIG command will update the printer config file\nwith the above and "
      "restart the printer.",
      name_, drive_cur));
  auto cobj = TRY(printer_->LookupObject("configfile"));
  auto* configfile = dynamic_cast<configfile::PrinterConfig*>(cobj.get());
  if (configfile == nullptr) {
    return common::Fail(errors::NewConfigError("Internal error: configfile object has wrong type"));
  }
  configfile->Set(name_, "reg_drive_current", value::Value(std::to_string(drive_cur)));
  return common::Ok();
}

// ---- The sensor -----------------------------------------------------------------------

common::Result<std::shared_ptr<LDC1612>> LDC1612::New(const configfile::ConfigWrapper& config,
                                                      std::shared_ptr<Calibration> calibration) {
  auto i2c = TRY(bus::NewMCUI2CFromConfig(config, {bus::I2CDefaultAddr(kDefaultI2CAddress),
                                                   bus::I2CDefaultSpeed(400000)}));
  // Fetched first, because i2c is moved into its adapter below.
  mcu::MCU* m = i2c->GetMcu();
  if (m == nullptr) return common::Fail(errors::NewConfigError("Internal error: mcu object has wrong type"));
  return NewWithDevices(config, std::move(calibration), adxl345::AsI2CDevice(std::move(i2c)),
                        adxl345::AdaptSensorMcu(*m), m);
}

// The order matters: the object id is created before the commands that quote it, and the reader
// and batch helper come after the devices they are built on. A failing step returns early and
// drops the half-built sensor.
common::Result<std::shared_ptr<LDC1612>> LDC1612::NewWithDevices(const configfile::ConfigWrapper& config,
                                                                 std::shared_ptr<Calibration> calibration,
                                                                 std::shared_ptr<adxl345::I2CDevice> i2c,
                                                                 std::shared_ptr<adxl345::SensorMCU> sensor_mcu,
                                                                 mcu::MCU* m) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<LDC1612> s(new LDC1612());
  s->printer_ = printer;
  s->name_ = configfile::SectionLastWord(config.GetName());
  s->calibration_ = std::move(calibration);
  s->i2c_ = std::move(i2c);
  s->sensor_mcu_ = std::move(sensor_mcu);
  s->mcu_ = m;
  s->dccal_ = TRY(DriveCurrentCalibrate::New(config, s));
  s->oid_ = s->sensor_mcu_->CreateOid();
  s->clock_freq_ = TRY(config.GetInt("frequency", Default(12000000), Min(2000000), Max(40000000)));
  const double max_sensor_hz = TRY(config.GetFloat("max_sensor_hz", Default(5000000.0), Min(3000000.0),
                                                   Max(20000000.0)));
  // Rounds up by negating around floor. At a 12 MHz clock, 5 MHz gives 20/12 = 1.67 and so 2,
  // while 6000001 Hz just passes 2 and gives 3. The divided sensor frequency therefore stays
  // within a quarter of the clock.
  s->sensor_div_ = static_cast<int>(-std::floor(-(4.0 * max_sensor_hz / s->clock_freq_)));
  // Hertz per count; the 2^-28 matches the 28-bit count. With divider 2 and 12 MHz this is
  // 24000000 / 268435456, about 0.0894.
  s->freq_conv_ = s->sensor_div_ * static_cast<double>(s->clock_freq_) * std::ldexp(1.0, -28);
  if (s->calibration_) {
    const auto [freqs, heights] = s->calibration_->GetCalibration();
    // max_element may only be dereferenced for a non-empty table. A calibrated frequency above the
    // limit leads to a warning; the divider stays as configured.
    if (!freqs.empty()) {
      const double highest = *std::max_element(freqs.begin(), freqs.end());
      if (highest > max_sensor_hz) {
        auto cobj = TRY(printer->LookupObject("configfile"));
        if (auto* pc = dynamic_cast<configfile::PrinterConfig*>(cobj.get())) {
          pc->RuntimeWarning(common::Sprintf("ldc1612 %s: Should set 'max_sensor_hz' to at least %d", s->name_,
                                             static_cast<std::int64_t>(std::ceil(highest))));
        }
      }
    }
  }
  adxl345::SensorMCU& mcu = *s->sensor_mcu_;
  if (!config.GetFileConfig().HasOption(config.GetName(), "intb_pin")) {
    mcu.AddConfigCmd(common::Sprintf("config_ldc1612 oid=%d i2c_oid=%d", s->oid_, s->i2c_->GetOID()));
  } else {
    const std::string desc = TRY(config.Get("intb_pin"));
    auto pobj = TRY(printer->LookupObject("pins"));
    auto* ppins = dynamic_cast<pins::PrinterPins*>(pobj.get());
    if (ppins == nullptr) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
    auto pin = TRY(ppins->LookupPin(desc, false, false));
    // The chips are compared by address, so the pin has to belong to the very board object that
    // serves the bus. With a null board every intb_pin is refused.
    if (m == nullptr || pin->Chip != static_cast<pins::Chip*>(m)) {
      return common::Fail(errors::NewConfigError("ldc1612 intb_pin must be on same mcu"));
    }
    mcu.AddConfigCmd(common::Sprintf("config_ldc1612_with_intb oid=%d i2c_oid=%d intb_pin=%s", s->oid_,
                                     s->i2c_->GetOID(), pin->Pin));
  }
  // Marked as a restart command by the last argument. Zero rest ticks is the stop request that
  // FinishMeasurements sends as well.
  mcu.AddConfigCmd(common::Sprintf("query_ldc1612 oid=%d rest_ticks=0", s->oid_), false, true);
  // The callbacks hold the sensor weakly because the sensor itself keeps the batch helper that
  // stores them; shared pointers would form a cycle. Once the sensor is gone they do nothing and
  // report success.
  std::weak_ptr<LDC1612> weak = s;
  mcu.RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  // 2 * 0.1 * 400 = 80, the samples of two batch intervals. The format is one big-endian 32-bit
  // word per sample, which is why ConvertSamples looks at the first value only.
  s->ffreader_ = TRY(bulk_sensor::FixedFreqReader::New(s->sensor_mcu_, 2 * kBatchInterval * s->data_rate_, ">I"));
  bulk_sensor::BatchBulkConfig cfg;
  cfg.BatchCallback = [weak](double) -> common::Result<value::Value> {
    auto self = weak.lock();
    return self ? self->ProcessBatch() : common::Result<value::Value>(value::Value());
  };
  cfg.StartCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->StartMeasurements() : common::Ok();
  };
  cfg.StopCallback = [weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->FinishMeasurements() : common::Ok();
  };
  cfg.BatchInterval = kBatchInterval;
  s->batch_bulk_ = bulk_sensor::BatchBulkHelper::New(printer, std::move(cfg));
  value::Map start_reply;
  // The column names must match the order of the rows that ConvertSamples builds.
  start_reply.Set("header", value::Value(std::vector<std::string>{"time", "frequency", "z"}));
  RETURN_IF_ERROR(s->batch_bulk_->AddMuxEndpoint(kEndpoint, "sensor", s->name_, std::move(start_reply)));
  return s;
}

// Runs as a configuration callback. Until it has succeeded query_cmd_ is null and SendQuery
// refuses to work.
common::Status LDC1612::BuildConfig() {
  query_cmd_ = TRY(sensor_mcu_->LookupCommand(kQueryFormat, i2c_->GetCommandQueue()));
  RETURN_IF_ERROR(ffreader_->SetupQueryCommand(kStatusFormat, oid_, i2c_->GetCommandQueue()));
  SensorErrors errors;
  if (mcu_ != nullptr) {
    const auto enums = mcu_->GetEnumerations();
    // The board lists codes by name; the table is turned round for lookup by code. Without a board
    // or this enumeration it stays empty, and each code then reads as unknown.
    if (auto it = enums.find("ldc1612_error:"); it != enums.end() && it->second) {
      for (const auto& [name, code] : *it->second) errors[code] = name;
    }
  }
  sensor_error_ = std::move(errors);
  return common::Ok();
}

std::string LDC1612::LookupSensorError(int code) {
  auto it = sensor_error_.find(code);
  return it != sensor_error_.end() ? it->second : "Unknown ldc1612 error";
}

// Queued as an init command, unlike the config command that sets up oid_, which it refers to.
void LDC1612::SetupTriggerAnalog(int trigger_oid) {
  sensor_mcu_->AddConfigCmd(
      common::Sprintf("ldc1612_attach_trigger_analog oid=%d trigger_analog_oid=%d", oid_, trigger_oid), true);
}

// Adding 0.5 before the cast rounds to the nearest count; plain truncation would lose one whenever
// the division lands just below a whole number. The frequency must not be negative, and the result
// has to fit 32 bits.
std::uint32_t LDC1612::ConvertFrequencyToRaw(double freq) const {
  return static_cast<std::uint32_t>(freq / freq_conv_ + 0.5);
}

common::Status LDC1612::AddClient(bulk_sensor::ClientCallback cb) {
  TRY(batch_bulk_->AddClient(std::move(cb)));
  return common::Ok();
}

common::Result<int> LDC1612::ReadReg(int reg) {
  // With file output no chip answers, so a fixed 0 stands for each register.
  if (sensor_mcu_->IsFileOutput()) return 0;
  const msgproto::Bytes response =
      ResponseBytes(TRY(i2c_->I2CRead({static_cast<std::uint8_t>(reg)}, 2, true)));
  if (response.size() < 2) {
    return common::Fail(errors::NewCommandError("Unable to read LDC1612 register [0x%x]: short response", reg));
  }
  // High byte first: 0x30 and 0x55 give 0x3055.
  return response[0] * 256 + response[1];
}

// Sends the register number, then the value high byte first, so 0x1601 for register 0x1A goes out
// as 1A 16 01. Bits above the lower 16 are cut off.
common::Status LDC1612::SetReg(int reg, int value) {
  return i2c_->I2CWrite({static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>((value >> 8) & 0xFF),
                         static_cast<std::uint8_t>(value & 0xFF)},
                        0, 0, true);
}

common::Status LDC1612::SendQuery(std::uint32_t rest_ticks, bool wait_ack) {
  if (!query_cmd_) {
    return common::Fail(errors::NewCommandError("Internal error: query_ldc1612 command is not configured"));
  }
  const bus::Args args{msgproto::Value(oid_), msgproto::Value(rest_ticks)};
  if (wait_ack) {
    query_cmd_->SendWaitAck(args);
  } else {
    query_cmd_->Send(args);
  }
  return common::Ok();
}

// The ids are checked before the first write, so a wrong or badly wired chip is not programmed.
// Polling begins only when all registers are set, and the reader is told last; an error on the way
// returns before that.
common::Status LDC1612::StartMeasurements() {
  const int manuf = TRY(ReadReg(kManufacturerIdReg));
  const int dev = TRY(ReadReg(kDeviceIdReg));
  // File output reads both ids as 0, so the check has to be waived there.
  if ((manuf != kManufacturerId || dev != kDeviceId) && !sensor_mcu_->IsFileOutput()) {
    return common::Fail(errors::NewCommandError(
        "Invalid ldc1612 id (got %x,%x vs %x,%x).\nThis is generally indicative of connection problems\n(e.g. faulty "
        "wiring) or a faulty ldc1612 chip.",
        manuf, dev, kManufacturerId, kDeviceId));
  }
  // Written in array order. At 12 MHz and 400 samples per second the first entry is 12000000 /
  // 6400 = 1875 and the third 3750; divider 2 gives 0x2001, and drive current 15 gives 0x7800.
  const std::pair<int, int> writes[] = {
      {0x08, static_cast<int>(clock_freq_ / (16.0 * data_rate_) + 0.5)},
      {0x0C, 0},
      {0x10, static_cast<int>(clock_freq_ * 0.005 * 0.0625 + 0.5)},
      {0x14, sensor_div_ * 4096 + 1},
      {0x19, 0xF801},
      {0x1B, 0x020D},
      {0x1A, 0x1601},
      {kDriveCurrentReg, DriveCurrent() * 2048},
  };
  for (auto [reg, value] : writes) RETURN_IF_ERROR(SetReg(reg, value));
  // Half a sample period, 1.25 ms, so the board looks twice for each conversion.
  RETURN_IF_ERROR(SendQuery(static_cast<std::uint32_t>(sensor_mcu_->SecondsToClock(0.5 / data_rate_)), false));
  logging::Infof("LDC1612 starting '%s' measurements", name_);
  ffreader_->NoteStart();
  // Cleared at each start, which makes "errors" in the batches a total since then.
  last_error_count_ = 0;
  return common::Ok();
}

// Asks for an acknowledgement, unlike the start, before the reader is told that the stream has
// ended.
common::Status LDC1612::FinishMeasurements() {
  RETURN_IF_ERROR(SendQuery(0, true));
  ffreader_->NoteEnd();
  logging::Infof("LDC1612 finished '%s' measurements", name_);
  return common::Ok();
}

common::Result<value::Value> LDC1612::ProcessBatch() {
  const auto samples = TRY(ffreader_->PullSamples());
  value::List data = ConvertSamples(samples, freq_conv_, sensor_error_, name_, &last_error_count_);
  // A null value means there is nothing to send to clients. The test is on the pulled samples, not
  // the rows: a batch holding nothing but board reports still goes out, with empty data and a
  // higher error count.
  if (samples.empty()) return value::Value();
  // Without a calibration the rows keep the placeholder height.
  if (calibration_) calibration_->ApplyCalibration(data);
  value::Map msg;
  msg.Set("data", value::Value(std::move(data)));
  msg.Set("errors", value::Value(last_error_count_));
  msg.Set("overflows", value::Value(ffreader_->GetLastOverflows()));
  return value::Value(std::move(msg));
}

}  // namespace zelto::extras::ldc1612
