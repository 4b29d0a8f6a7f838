/*
 * Builds an ADS131M0X sensor from its config section and brings the chip into its working state
 * over SPI. New reads the options, lets ChooseSampleRate pick the oversampling ratio and announces
 * the sensor to the board through SetupSpi and InitCommon. The register values are computed from
 * the fields New fills, so they mean nothing before it has finished. On a start SetupChip calls
 * ResetChip and then ProgramChip, and both talk through ReadReg, WriteReg and SendCommand16, where
 * an answer arrives one frame after its command. When the output goes to a file the same frames
 * are sent but the answers are not checked.
 */
#include "motionhost/internal/extras/ads131m0x/ads131m0x.h"

#include <cmath>
#include <sstream>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::ads131m0x {

namespace {

constexpr std::uint16_t kCmdNull = 0x0000;
constexpr std::uint16_t kCmdReset = 0x0011;
// The register number is ORed into this word and the next one from bit 7 upwards: writing register
// 3 is 0x6000 | 3 << 7 = 0x6180. The low seven bits stay 0, which asks for a single register.
constexpr std::uint16_t kCmdReadReg = 0xA000;
constexpr std::uint16_t kCmdWriteReg = 0x6000;
constexpr int kRegId = 0, kRegStatus = 1, kRegMode = 2, kRegClock = 3, kRegGain1 = 4, kRegCfg = 6;
// 24-bit words, CRC off, data-ready active low.
constexpr std::uint16_t kModeValue = 0x0100;
// The channel enable bits start at bit 8; high-resolution power mode.
constexpr std::uint16_t kClockPowerHighRes = 0x2;
constexpr std::uint16_t kGlobalChopEnable = 0x0100;
// STATUS after a reset in 24-bit mode, bits that vary (data-ready, reset flag) masked.
constexpr std::uint16_t kStatusMask = 0xBFFC;
constexpr std::uint16_t kStatusExpected = 0x0100;
// The first command after a reset may follow it only once the chip is back.
constexpr double kResetSettle = 0.000005;

// Pairs of ratio and register code. The ratios must stay in rising order, because ChooseSampleRate
// settles ties by keeping the earlier entry. The codes do not follow that order: 64 has code 8 and
// 128 has code 0.
const std::vector<std::pair<int, int>> kOsrOrder = {{64, 8},    {128, 0},  {256, 1},   {512, 2},  {1024, 3},
                                                    {2048, 4},  {4096, 5}, {8192, 6},  {16384, 7}};
// The keys are also the list of gains the configuration accepts. The code is the power of two, so
// gain 32 is code 5.
const std::map<int, int> kGainToReg = {{1, 0}, {2, 1}, {4, 2}, {8, 3}, {16, 4}, {32, 5}, {64, 6}, {128, 7}};

// Maps the delays 2, 4, 8 up to 65536 to the codes 0 to 15; the default delay of 16 is code 3.
std::map<int, int> GcDlyToReg() {
  std::map<int, int> out;
  for (int k = 0; k < 16; ++k) out[1 << (k + 1)] = k;
  return out;
}

int OsrCode(int osr) {
  for (const auto& [o, code] : kOsrOrder) {
    if (o == osr) return code;
  }
  // Not reached for a ratio that ChooseSampleRate returned, since both use the same table. Note
  // that 0 is also the code of ratio 128.
  return 0;
}

common::Result<int> GetIntChoice(const configfile::ConfigWrapper& config, const std::string& option,
                                 const std::map<int, int>& table, int def) {
  // The default goes through the table check as well, so it has to be one of the keys.
  const int v = TRY(config.GetInt(option, configfile::Default(def)));
  if (!table.contains(v)) {
    return common::Fail(errors::NewConfigError("Choice '%s' for option '%s' in section '%s' is not a valid choice",
                                               std::to_string(v), option, config.GetName()));
  }
  return v;
}

bool HasOption(const configfile::ConfigWrapper& config, const std::string& option) {
  // The lookup is by prefix and can also return longer names that begin with this one, hence the
  // exact comparison.
  for (const auto& o : config.GetPrefixOptions(option)) {
    if (o == option) return true;
  }
  return false;
}

}  // namespace

common::Result<RateChoice> ChooseSampleRate(double clock_freq, double requested, bool global_chop, int gc_delay) {
  auto rate = [&](int osr) {
    // Half the clock drives the modulator. With global chop one reading costs the delay plus three
    // conversions: 8192000 / (2 * (16 + 3 * 128)) = 10240.
    return global_chop ? clock_freq / (2.0 * (gc_delay + 3.0 * osr)) : clock_freq / (2.0 * osr);
  };
  RateChoice best{kOsrOrder.front().first, rate(kOsrOrder.front().first)};
  for (const auto& [osr, code] : kOsrOrder) {
    const double r = rate(osr);
    // Ties keep the smaller ratio.
    if (std::fabs(r - requested) < std::fabs(best.sps - requested)) best = {osr, r};
  }
  // Refuses a request that is half its own size or more away from the best rate. At 8192000 Hz the
  // fastest rate is 64000: a request for 100000 is off by 36000 and passes, one for 200000 is off
  // by 136000 and fails.
  if (std::fabs(best.sps - requested) >= 0.5 * requested) {
    return common::Fail(errors::NewConfigError(
        "Requested sample rate %.1f Hz is not available with the configured parameters", requested));
  }
  return best;
}

std::vector<std::uint8_t> ConvertToSPIFrame(const std::vector<std::uint16_t>& words) {
  std::vector<std::uint16_t> padded = words;
  // Short lists are filled up with zero words and longer ones are kept whole, so one word gives 12
  // bytes and five give 15.
  if (padded.size() < 4) padded.resize(4, 0);
  std::vector<std::uint8_t> out;
  out.reserve(padded.size() * 3);
  for (std::uint16_t w : padded) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
    out.push_back(0);
  }
  return out;
}

common::Result<std::shared_ptr<ADS131M0X>> ADS131M0X::NewADS131M02(const configfile::ConfigWrapper& config) {
  return New(config, "ADS131M02", 2);
}

common::Result<std::shared_ptr<ADS131M0X>> ADS131M0X::NewADS131M04(const configfile::ConfigWrapper& config) {
  return New(config, "ADS131M04", 4);
}

common::Result<std::shared_ptr<ADS131M0X>> ADS131M0X::New(const configfile::ConfigWrapper& config,
                                                          const std::string& type, int channels) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<ADS131M0X> s(new ADS131M0X(type, channels));
  s->printer_ = printer;
  s->name_ = configfile::SectionLastWord(config.GetName());
  // The ID the chip must report in the high byte of its ID register: 0x22 for two channels, 0x24
  // for four.
  s->sensor_id_ = 0x20 | channels;
  s->channel_ = TRY(config.GetInt("adc_channel", configfile::Default(0), configfile::Min(0),
                                  configfile::Max(channels - 1)));
  if (HasOption(config, "pwm_clock")) {
    // The words of the value joined by single blanks name the clock's section.
    const std::string value = TRY(config.Get("pwm_clock"));
    // Reading word by word folds runs of blanks, so "my   clock" looks up the section "my clock".
    // The error below still quotes the value as it was written.
    std::istringstream words(value);
    std::string word, section;
    while (words >> word) section += (section.empty() ? "" : " ") + word;
    const configfile::ConfigWrapper clock = config.GetSection(section);
    if (!config.HasSection(section) || !HasOption(clock, "frequency")) {
      return common::Fail(errors::NewConfigError("pwm_clock '%s' must support and specify a 'frequency' parameter",
                                                 value));
    }
    s->clock_freq_ = TRY(clock.GetFloat("frequency", configfile::Min(300000), configfile::Max(8400000),
                                        configfile::NoteValid(false)));
  } else {
    // There is no default here, so a section without pwm_clock must give clock_freq.
    s->clock_freq_ = TRY(config.GetInt("clock_freq", configfile::Min(300000), configfile::Max(8400000)));
  }
  s->gain_ = TRY(GetIntChoice(config, "gain", kGainToReg, 128));
  s->enable_global_chop_ = TRY(config.GetBoolean("enable_global_chop", configfile::Default(false)));
  // The delay is read just when global chop is on. Without it a global_chop_delay line stays
  // unread and is reported as an invalid option.
  if (s->enable_global_chop_) s->gc_dly_ = TRY(GetIntChoice(config, "global_chop_delay", GcDlyToReg(), 16));
  const double requested = TRY(config.GetFloat("sample_rate", configfile::Default(500.0), configfile::Above(0.0)));
  // Needs the clock, the chop setting and the delay, so it comes after all three have been read.
  const RateChoice choice = TRY(ChooseSampleRate(s->clock_freq_, requested, s->enable_global_chop_, s->gc_dly_));
  logging::Infof("%s '%s' configured sample_rate = %.1f SPS", type, s->name_, choice.sps);
  s->osr_ = choice.osr;
  s->sps_ = choice.sps;
  // Must run before InitCommon, whose command text contains the SPI oid and the data-ready pin.
  // The 4000000 is the speed used when the section sets none.
  s->data_ready_pin_ = TRY(s->SetupSpi(config, 4000000, type, &s->spi_));
  RETURN_IF_ERROR(s->InitCommon(
      s->sps_, common::Sprintf("config_ads131m0x oid=%d spi_oid=%d channel=%d num_channels=%d data_ready_pin=%s",
                               s->oid_, s->spi_->GetOID(), s->channel_, channels, s->data_ready_pin_)));
  return s;
}

// Turns the board's table of error names and codes round, so that CheckReading can look up a name
// by code. If the board offers no such enumeration the map is empty and every code gets the
// "Unknown" text.
common::Status ADS131M0X::BuildConfigExtra() {
  std::map<int, std::string> errors;
  const auto enums = mcu_->GetEnumerations();
  if (auto it = enums.find("ads131m0x_error:"); it != enums.end() && it->second) {
    for (const auto& [name, code] : *it->second) errors[code] = name;
  }
  sensor_error_ = std::move(errors);
  return common::Ok();
}

std::string ADS131M0X::LookupSensorError(int code) const {
  if (auto it = sensor_error_.find(code); it != sensor_error_.end()) return it->second;
  return common::Sprintf("Unknown %s error", sensor_type_);
}

ADS131M0X::Reading ADS131M0X::CheckReading(std::int64_t reading) {
  // A good 24-bit reading, sign-extended, has 0x00 or 0xFF on top: -8388608 is 0xFF800000. Another
  // top byte is an error code, as in 0x02000000, which is code 2. The cast to unsigned makes the
  // shift well defined for negative readings.
  const int top = static_cast<int>((static_cast<std::uint64_t>(reading) >> 24) & 0xFF);
  if (top == 0x00 || top == 0xFF) return Reading::kKeep;
  ++last_error_count_;
  logging::Errorf("'%s' sample error: %s", name_, LookupSensorError(top));
  return Reading::kSkip;
}

std::uint16_t ADS131M0X::ClockRegister() const {
  // Enables the one channel in use. Channel 2 with ratio 8192 (code 6) gives 0x0400 | 6 << 2 | 0x2
  // = 0x041A.
  return static_cast<std::uint16_t>(1 << (8 + channel_) | OsrCode(osr_) << 2 | kClockPowerHighRes);
}

std::uint16_t ADS131M0X::Gain1Register() const {
  std::uint16_t v = 0;
  // Four bits per channel, with the same gain for all: gain 32 gives 0x0055 on two channels and
  // 0x5555 on four.
  for (int i = 0; i < num_channels_; ++i) v = static_cast<std::uint16_t>(v | kGainToReg.at(gain_) << (4 * i));
  return v;
}

std::uint16_t ADS131M0X::CfgRegister() const {
  if (!enable_global_chop_) return 0;
  // The delay code sits above the enable bit: delay 16 gives 3 << 9 | 0x0100 = 0x0700.
  return static_cast<std::uint16_t>(GcDlyToReg().at(gc_dly_) << 9 | kGlobalChopEnable);
}

common::Result<std::uint16_t> ADS131M0X::SendCommand16(std::uint16_t cmd, std::uint64_t clock) {
  const auto answer = TRY(spi_->SPITransfer(ConvertToSPIFrame({cmd}), clock));
  auto it = answer.find("response");
  // An absent or too short response becomes the value 0 and not an error; a transfer that fails
  // goes up through TRY.
  if (it == answer.end() || !it->second.IsBytes() || it->second.ByteList().size() < 2) return std::uint16_t{0};
  const auto& r = it->second.ByteList();
  return static_cast<std::uint16_t>(r[0] << 8 | r[1]);
}

common::Result<std::uint16_t> ADS131M0X::ReadReg(int reg) {
  spi_->SPISend(ConvertToSPIFrame({static_cast<std::uint16_t>(kCmdReadReg | reg << 7)}));
  // The answer to a command comes with the next frame.
  return SendCommand16(kCmdNull, 0);
}

// Sends without looking at any answer, so ProgramChip reads each register back after it.
void ADS131M0X::WriteReg(int reg, std::uint16_t value) {
  spi_->SPISend(ConvertToSPIFrame({static_cast<std::uint16_t>(kCmdWriteReg | reg << 7), value}));
}

common::Status ADS131M0X::ResetChip(bool file_out) {
  const std::uint16_t id = TRY(ReadReg(kRegId));
  // Compares the high byte alone, while the message prints the whole word: an absent chip shows as
  // 0xffff vs 0x22.
  if (!file_out && (id >> 8) != sensor_id_) {
    return common::Fail(errors::NewCommandError(
        "Invalid %s ID register (got 0x%x vs 0x%x).\nThis is generally indicative of connection problems\n(e.g. "
        "faulty wiring) or a faulty chip.",
        sensor_type_, id, sensor_id_));
  }
  // The answer in this frame belongs to the command before it and is dropped. The acknowledgement
  // comes with the null command below.
  TRY(SendCommand16(kCmdReset, 0));
  // The board clock for that null command is taken from the present time plus the settle time, so
  // that it does not come too early.
  const double t = mcu_->EstimatedPrintTime(printer_->GetReactor()->Monotonic()) + kResetSettle;
  const std::uint16_t answer = TRY(SendCommand16(kCmdNull, mcu_->PrintTimeToClock(t)));
  // The chip acknowledges a reset with 0xFF2n, n its channel count (0xFF22 or 0xFF24).
  if (!file_out && answer != ResetAcknowledgement()) {
    return common::Fail(errors::NewCommandError(
        "Failed to reset %s (got 0x%x vs 0x%x).\nThis is generally indicative of connection problems\n(e.g. faulty "
        "wiring) or a faulty chip.",
        sensor_type_, answer, ResetAcknowledgement()));
  }
  return common::Ok();
}

common::Status ADS131M0X::ProgramChip(bool file_out) {
  const struct {
    int reg;
    const char* name;
    std::uint16_t value;
  } writes[] = {{kRegMode, "MODE", kModeValue},
                {kRegClock, "CLOCK", ClockRegister()},
                {kRegGain1, "GAIN1", Gain1Register()},
                {kRegCfg, "CFG", CfgRegister()}};
  // One register at a time is written and read back, and the first mismatch ends the set-up with
  // that register's name.
  for (const auto& w : writes) {
    WriteReg(w.reg, w.value);
    const std::uint16_t got = TRY(ReadReg(w.reg));
    if (!file_out && got != w.value) {
      return common::Fail(
          errors::NewCommandError("Failed to set %s register to %x, got %x", w.name, w.value, got));
    }
  }
  const std::uint16_t status = TRY(ReadReg(kRegStatus));
  if (!file_out && (status & kStatusMask) != kStatusExpected) {
    return common::Fail(errors::NewCommandError("Invalid STATUS register value %x", status));
  }
  return common::Ok();
}

common::Status ADS131M0X::SetupChip() {
  // A running stream stops before the chip is reset under it.
  if (query_cmd_) query_cmd_->SendWaitAck({oid_, 0u});
  const bool file_out = mcu_->IsFileOutput();
  // The reset has to come first, as it would wipe registers that were already programmed.
  RETURN_IF_ERROR(ResetChip(file_out));
  return ProgramChip(file_out);
}

// Maps the lower-case sensor names to the factories, which fix the channel count.
std::map<std::string, Constructor> ADS131M0XSensorTypes() {
  return {{"ads131m02", [](const configfile::ConfigWrapper& c) { return ADS131M0X::NewADS131M02(c); }},
          {"ads131m04", [](const configfile::ConfigWrapper& c) { return ADS131M0X::NewADS131M04(c); }}};
}

}  // namespace zelto::extras::ads131m0x
