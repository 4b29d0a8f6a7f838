/*
 * Configures an ADS1220 converter chip from its config section and brings it up over SPI. New
 * checks the options and keeps them as register codes, which RegisterBytes later packs into the
 * four register bytes. SetupChip resets the chip, writes those bytes and starts conversions, in
 * that order. Both the reset and the write are confirmed by reading the registers back, so wiring
 * trouble is reported before sampling starts. When the microcontroller's output goes to a file,
 * the comparisons are skipped.
 */
#include "motionhost/internal/extras/ads1220/ads1220.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/hx71x/hx71x.h"

namespace zelto::extras::ads1220 {

namespace {

constexpr std::uint8_t kReset = 0x06;
constexpr std::uint8_t kStartSync = 0x08;
// The read and write commands carry the first register in bits 2 and 3 and the byte count less one
// in bits 0 and 1: reading all four registers from 0 is 0x20 | 0 | 3 = 0x23.
constexpr std::uint8_t kReadReg = 0x20;
constexpr std::uint8_t kWriteReg = 0x40;
constexpr std::uint8_t kContinuous = 0x04;
// What the four registers hold right after a reset.
const std::vector<std::uint8_t> kResetState = {0x00, 0x00, 0x00, 0x00};

// A rate's position in its list is the data rate code written to the chip, so the order must not
// change. Both lists use the same seven codes, and the mode bits tell them apart.
const std::array<const char*, 7> kSpsNormal = {"20", "45", "90", "175", "330", "600", "1000"};
const std::array<const char*, 7> kSpsTurbo = {"40", "90", "180", "350", "660", "1200", "2000"};
const std::map<std::string, std::string> kGainOptions = {{"1", "0"},  {"2", "1"},  {"4", "2"},  {"8", "3"},
                                                         {"16", "4"}, {"32", "5"}, {"64", "6"}, {"128", "7"}};
// The numbers are the codes shifted into the register. New also relies on them: codes above 7 are
// the single-ended inputs, and kRef1Conflicts lists codes from this map.
const std::map<std::string, std::string> kMuxOptions = {
    {"AIN0_AIN1", "0"}, {"AIN0_AIN2", "1"}, {"AIN0_AIN3", "2"}, {"AIN1_AIN2", "3"},
    {"AIN1_AIN3", "4"}, {"AIN2_AIN3", "5"}, {"AIN1_AIN0", "6"}, {"AIN3_AIN2", "7"},
    {"AIN0_AVSS", "8"}, {"AIN1_AVSS", "9"}, {"AIN2_AVSS", "10"}, {"AIN3_AVSS", "11"}};
const std::map<std::string, std::string> kVrefOptions = {
    {"internal", "0"}, {"REF0", "1"}, {"REF1", "2"}, {"analog_supply", "3"}};
// Must equal the code of "REF1" above.
constexpr int kVrefRef1 = 2;
// Inputs on AIN0 or AIN3, the pins REF1 is wired to.
constexpr std::array<int, 9> kRef1Conflicts = {0, 1, 2, 4, 5, 6, 7, 8, 11};

// Returns -1 when the text is not in the list; the match is on the exact text, not the number.
template <std::size_t N>
int PositionOf(const std::array<const char*, N>& order, const std::string& text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == order[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

// Digits are not zero-padded: {0x0e, 0x94} becomes "[0xe, 0x94]", and an empty list "[]".
std::string Hexify(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += common::Sprintf("0x%x", bytes[i]);
  }
  return out + "]";
}

// Mode, input and reference are settled before the bus is set up, because the SPI speed depends on
// the mode. InitCommon comes last, since its command text needs the SPI object and the data ready
// pin from SetupSpi.
common::Result<std::shared_ptr<ADS1220>> ADS1220::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<ADS1220> s(new ADS1220());
  s->printer_ = printer;
  s->name_ = configfile::SectionLastWord(config.GetName());
  s->gain_ = TRY(hx71x::ChoiceInt(config, "gain", kGainOptions, "128"));
  const std::string rate = TRY(config.Get("sample_rate", configfile::Default("660")));
  if (PositionOf(kSpsNormal, rate) < 0 && PositionOf(kSpsTurbo, rate) < 0) {
    return common::Fail(errors::NewConfigError(
        "Choice '%s' for option '%s' in section '%s' is not a valid choice", rate, "sample_rate", config.GetName()));
  }
  // The whole text must be consumed, so trailing characters count as a parse error.
  auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), s->sps_);
  if (ec != std::errc() || end != rate.data() + rate.size()) {
    return common::Fail(
        errors::NewConfigError("Unable to parse option '%s' in section '%s'", "sample_rate", config.GetName()));
  }
  // 90 is in both lists and runs in turbo mode.
  s->is_turbo_ = PositionOf(kSpsTurbo, std::to_string(s->sps_)) >= 0;
  s->mux_ = TRY(hx71x::ChoiceInt(config, "input_mux", kMuxOptions, "AIN0_AIN1"));
  s->pga_bypass_ = TRY(config.GetBoolean("pga_bypass", configfile::Default(false)));
  // The amplifier cannot take single-ended inputs.
  if (s->mux_ > 7) s->pga_bypass_ = true;
  s->vref_ = TRY(hx71x::ChoiceInt(config, "vref", kVrefOptions, "internal"));
  // Only AIN1_AIN2, AIN1_AVSS and AIN2_AVSS leave both REF1 pins free.
  if (s->vref_ == kVrefRef1 &&
      std::find(kRef1Conflicts.begin(), kRef1Conflicts.end(), s->mux_) != kRef1Conflicts.end()) {
    return common::Fail(errors::NewConfigError(
        "ADS1220 config error: AIN0/REFP1 and AIN3/REFN1 cant be used as a voltage reference and an input at the "
        "same time"));
  }
  s->data_ready_pin_ = TRY(s->SetupSpi(config, s->is_turbo_ ? 512000 : 256000, "ADS1220", &s->spi_));
  RETURN_IF_ERROR(s->InitCommon(s->sps_, common::Sprintf("config_ads1220 oid=%d spi_oid=%d data_ready_pin=%s", s->oid_,
                                                          s->spi_->GetOID(), s->data_ready_pin_)));
  return s;
}

// With the defaults (gain 128, rate 660, AIN0_AIN1, internal reference), the gain code is 7 and
// the rate is turbo position 4. Byte 0 is 7 << 1 = 0x0e, byte 1 is 4 << 5 | 2 << 3 | 4 = 0x94, and
// the other two are 0.
std::vector<std::uint8_t> ADS1220::RegisterBytes() const {
  const std::string rate = std::to_string(sps_);
  const int position = is_turbo_ ? PositionOf(kSpsTurbo, rate) : PositionOf(kSpsNormal, rate);
  // Keeps a -1 from PositionOf out of the shift below; rates accepted by New are found in the
  // list.
  const int data_rate = std::max(position, 0);
  const int mode = is_turbo_ ? 2 : 0;
  return {static_cast<std::uint8_t>(mux_ << 4 | gain_ << 1 | (pga_bypass_ ? 1 : 0)),
          static_cast<std::uint8_t>(data_rate << 5 | mode << 3 | kContinuous), static_cast<std::uint8_t>(vref_ << 6),
          0x00};
}

// Reads n registers starting at reg; n must be 1 to 4 to fit the two count bits. SPI receives
// while it sends, so the zero padding clocks the answer out, and the byte received during the
// command itself is dropped.
common::Result<std::vector<std::uint8_t>> ADS1220::ReadReg(int reg, int n) {
  bus::Bytes cmd = {static_cast<std::uint8_t>(kReadReg | reg << 2 | (n - 1))};
  cmd.resize(static_cast<std::size_t>(n) + 1, 0);
  auto answer = spi_->SPITransfer(cmd);
  bus::Bytes response;
  if (answer) {
    auto it = answer->find("response");
    if (it != answer->end() && it->second.IsBytes()) response = it->second.ByteList();
  }
  // A failed transfer, a missing or non-byte "response" and too few bytes all end in this one
  // error. Reading four registers needs five bytes.
  if (!answer || response.size() < static_cast<std::size_t>(n) + 1) {
    return common::Fail(errors::NewCommandError("Unable to read ADS1220 register [0x%x]: short response", reg));
  }
  return std::vector<std::uint8_t>(response.begin() + 1, response.begin() + 1 + n);
}

// Takes 1 to 4 bytes, because the count less one goes into the command. The send itself reports
// nothing here, so success is judged by the read-back.
common::Status ADS1220::WriteReg(int reg, const std::vector<std::uint8_t>& bytes) {
  // Sized once and filled in place: GCC 12 at -O2 takes an insert after a one-byte start
  // for a write past that byte (-Warray-bounds).
  bus::Bytes cmd(bytes.size() + 1);
  cmd[0] = static_cast<std::uint8_t>(kWriteReg | reg << 2 | (static_cast<int>(bytes.size()) - 1));
  std::copy(bytes.begin(), bytes.end(), cmd.begin() + 1);
  spi_->SPISend(cmd);
  const auto got = TRY(ReadReg(reg, static_cast<int>(bytes.size())));
  // With file output the values are not compared, but the read above still runs and can still
  // fail.
  if (!mcu_->IsFileOutput() && got != bytes) {
    return common::Fail(errors::NewCommandError(
        "Failed to set ADS1220 register [0x%x] to %s: got %s. This may be a connection problem (e.g. faulty wiring)",
        reg, Hexify(bytes), Hexify(got)));
  }
  return common::Ok();
}

// All four registers must read zero after the reset, which also shows that the chip answers before
// any setting is written.
common::Status ADS1220::ResetChip() {
  spi_->SPISend({kReset});
  const auto got = TRY(ReadReg(0, 4));
  if (!mcu_->IsFileOutput() && got != kResetState) {
    return common::Fail(errors::NewCommandError(
        "Invalid ads1220 reset state (got %s vs %s).\nThis is generally indicative of connection problems\n(e.g. "
        "faulty wiring) or a faulty ADS1220 chip.",
        Hexify(got), Hexify(kResetState)));
  }
  return common::Ok();
}

common::Status ADS1220::SetupChip() {
  RETURN_IF_ERROR(ResetChip());
  RETURN_IF_ERROR(WriteReg(0, RegisterBytes()));
  // Sent only after the settings have been confirmed; an earlier failure returns without starting
  // conversions.
  spi_->SPISend({kStartSync});
  return common::Ok();
}

std::map<std::string, Constructor> ADS1220SensorTypes() {
  return {{"ads1220", [](const configfile::ConfigWrapper& c) { return ADS1220::New(c); }}};
}

}  // namespace zelto::extras::ads1220
