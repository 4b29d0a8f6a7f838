/*
 * Builds HX711 and HX717 sensors from their config sections and decides when a running stream must
 * be restarted. The two public factories differ only in their tables of rates and gains; New does
 * the rest and ends in InitCommon of the base class. While streaming, ProcessBatch compares the
 * error and overflow counts from before and after a pull, and restarts the sensor on a new error
 * or a long enough streak of overflows.
 */
#include "motionhost/internal/extras/hx71x/hx71x.h"

#include <charconv>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::hx71x {

namespace {
// Batches in a row with new overflows that are still borne; the next one restarts.
constexpr int kMaxConsecutiveFails = 4;
}  // namespace

// The table turns the user's text into the text of a number, so "B-32" in the HX711 gain table
// gives "2" and the result is 2. Text that is not a key is refused; case and spaces are not
// adjusted here.
common::Result<int> ChoiceInt(const configfile::ConfigWrapper& config, const std::string& option,
                              const std::map<std::string, std::string>& table, const std::string& def) {
  const std::string text = TRY(config.Get(option, configfile::Default(def)));
  auto it = table.find(text);
  if (it == table.end()) {
    return common::Fail(errors::NewConfigError("Choice '%s' for option '%s' in section '%s' is not a valid choice",
                                               text, option, config.GetName()));
  }
  int v = 0;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: from_chars stops at the first character that does not fit, so a value
  // such as "80x" would parse as 80 without the check on the end.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return common::Fail(
        errors::NewConfigError("Unable to parse option '%s' in section '%s'", option, config.GetName()));
  }
  return v;
}

common::Result<std::shared_ptr<HX71x>> HX71x::NewHX711(const configfile::ConfigWrapper& config) {
  static const Table rates = {{"80", "80"}, {"10", "10"}};
  // The values are the gain_channel codes sent to the board, not gains: "A-64" is sent as 3.
  static const Table gains = {{"A-128", "1"}, {"B-32", "2"}, {"A-64", "3"}};
  return New(config, "hx711", rates, "80", gains);
}

common::Result<std::shared_ptr<HX71x>> HX71x::NewHX717(const configfile::ConfigWrapper& config) {
  static const Table rates = {{"320", "320"}, {"80", "80"}, {"20", "20"}, {"10", "10"}};
  static const Table gains = {{"A-128", "1"}, {"B-64", "2"}, {"A-64", "3"}, {"B-8", "4"}};
  return New(config, "hx717", rates, "320", gains);
}

common::Result<std::shared_ptr<HX71x>> HX71x::New(const configfile::ConfigWrapper& config, const std::string& type,
                                                  const Table& rates, const std::string& default_rate,
                                                  const Table& gains) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
  // InitCommon, which takes a weak pointer to the sensor.
  std::shared_ptr<HX71x> s(new HX71x(type));
  s->printer_ = printer;
  s->name_ = configfile::SectionLastWord(config.GetName());
  const std::string dout_text = TRY(config.Get("dout_pin"));
  const std::string sclk_text = TRY(config.Get("sclk_pin"));
  auto pins = printer->LookupAs<pins::PrinterPins>("pins");
  if (!pins) return common::Fail(errors::NewConfigError("Internal error: pins object has wrong type"));
  auto dout = TRY(pins->LookupPin(dout_text, false, false));
  auto* m = dynamic_cast<mcu::MCU*>(dout->Chip);
  if (m == nullptr) return common::Fail(errors::NewConfigError("Internal error: pin chip does not support hx71x"));
  s->mcu_ = m;
  s->oid_ = m->CreateOid();
  auto sclk = TRY(pins->LookupPin(sclk_text, false, false));
  // One oid on one board drives both pins, so a clock pin on another MCU cannot be used.
  if (sclk->Chip != dout->Chip) {
    return common::Fail(
        errors::NewConfigError("%s config error: All pins must be connected to the same MCU", s->name_));
  }
  s->dout_pin_ = dout->Pin;
  s->sclk_pin_ = sclk->Pin;
  s->sps_ = TRY(ChoiceInt(config, "sample_rate", rates, default_rate));
  s->gain_channel_ = TRY(ChoiceInt(config, "gain", gains, "A-128"));
  // This comes last because the command text needs the oid, the pins and the gain code, and the
  // reader is sized from the sample rate.
  RETURN_IF_ERROR(s->InitCommon(s->sps_, common::Sprintf("config_hx71x oid=%d gain_channel=%d dout_pin=%s sclk_pin=%s",
                                                          s->oid_, s->gain_channel_, s->dout_pin_, s->sclk_pin_)));
  return s;
}

std::string HX71x::LookupSensorError(int code) const { return common::Sprintf("Unknown hx71x error %d", code); }

// Runs at every start, and so within a restart too: the error count and the overflow streak both
// begin again at zero.
void HX71x::ResetCounters() {
  last_error_count_ = 0;
  consecutive_fail_ = 0;
}

// Both marks lie far outside the 24-bit range of -8388608 to 8388607, so no reading within that
// range can be taken for one.
HX71x::Reading HX71x::CheckReading(std::int64_t reading) {
  if (reading == kErrorReadingLow || reading == kErrorReadingHigh) {
    ++last_error_count_;
    return Reading::kStopBatch;
  }
  return Reading::kKeep;
}

common::Result<value::Value> HX71x::ProcessBatch() {
  // Both counts are noted before the pull, because only what this batch adds matters; the totals
  // keep growing as long as the stream runs.
  const std::int64_t prev_overflows = ffreader_->GetLastOverflows();
  const std::int64_t prev_errors = last_error_count_.load();
  const auto samples = TRY(ffreader_->PullSamples());
  value::List data = ConvertSamples(samples);
  // Errors are looked at first, so a batch with both an error and new overflows causes one
  // restart, not two.
  if (last_error_count_.load() > prev_errors) {
    logging::Errorf("%s: Forced sensor restart due to error", name_);
    RETURN_IF_ERROR(Restart());
  } else if (ffreader_->GetLastOverflows() <= prev_overflows) {
    // A single batch without new overflows ends the streak, however long it was.
    consecutive_fail_ = 0;
  } else if (++consecutive_fail_ > kMaxConsecutiveFails) {
    // The streak counts batches, not overflows. Four in a row bring it to 4, which is borne; the
    // fifth makes it 5 and restarts the sensor.
    logging::Errorf("%s: Forced sensor restart due to overflows", name_);
    RETURN_IF_ERROR(Restart());
  }
  // The rows read before a restart are still delivered, but the message is built after it, so it
  // carries the counts as the restart left them. If the restart fails, its error is returned
  // instead and the rows are dropped.
  return BatchMessage(std::move(data));
}

std::map<std::string, Constructor> HX71XSensorTypes() {
  return {{"hx711", [](const configfile::ConfigWrapper& c) { return HX71x::NewHX711(c); }},
          {"hx717", [](const configfile::ConfigWrapper& c) { return HX71x::NewHX717(c); }}};
}

}  // namespace zelto::extras::hx71x
