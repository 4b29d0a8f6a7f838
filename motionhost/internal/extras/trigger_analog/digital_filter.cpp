#include "motionhost/internal/extras/trigger_analog/digital_filter.h"

#include <bit>
#include <cmath>

namespace zelto::trigger_analog {

const std::map<FilterKey, std::vector<FilterSection>>& GeneratedSOS() {
  static const std::map<FilterKey, std::vector<FilterSection>> table = {
      {FilterKey{"lowpass", 16.0, 4},
       {FilterSection{0.0009334986129548442, 0.0018669972259096883, 0.0009334986129548442, 1, -1.3651172372392975,
                      0.4775922500725171},
        FilterSection{1, 2, 1, 1, -1.6117270964574348, 0.7445208382054344}}},
  };
  return table;
}

DigitalFilter::DigitalFilter(double sps, ConfigErrorFunc cfg_error)
    : sample_frequency_(sps), cfg_error_(std::move(cfg_error)) {}

common::Error DigitalFilter::NoDesign() const {
  if (cfg_error_) return cfg_error_(kNoDesignMessage, {});
  return common::Errorf(kFilterError, "%s", kNoDesignMessage);
}

common::Status DigitalFilter::Butter(const std::string& type, double cutoff, int order) {
  const FilterKey key{type, sample_frequency_ / cutoff, order};
  const auto& table = GeneratedSOS();
  auto it = table.find(key);
  if (it == table.end()) return common::Fail(NoDesign());
  sections_.insert(sections_.end(), it->second.begin(), it->second.end());
  return common::Ok();
}

common::Status DigitalFilter::AddLowpass(double lowpass, int order) { return Butter("lowpass", lowpass, order); }
common::Status DigitalFilter::AddHighpass(double highpass, int order) { return Butter("highpass", highpass, order); }
common::Status DigitalFilter::AddNotch(double, double) { return common::Fail(NoDesign()); }

void DigitalFilter::AddDerivative() { sections_.push_back(FilterSection{1, -1, 0, 1, 0, 0}); }

std::vector<FilterState> DigitalFilter::GetInitialState() const {
  if (initial_state_) return *initial_state_;
  return std::vector<FilterState>(sections_.size(), FilterState{0, 0});
}

common::Result<std::int32_t> AssertIsInt32(std::int64_t value, int frac_bits) {
  if (value < INT32_MIN || value > INT32_MAX) {
    return common::Fail(common::Errorf(kFilterError, "Fixed point Q%d.%d overflow", 31 - frac_bits, frac_bits));
  }
  return static_cast<std::int32_t>(value);
}

common::Result<std::int32_t> ToFixed32(double value, int frac_bits) {
  const double scaled = std::nearbyint(value * std::ldexp(1.0, frac_bits));
  // Beyond the 64-bit range the conversion itself would be undefined.
  if (!(std::fabs(scaled) < 9.2e18)) {
    return common::Fail(common::Errorf(kFilterError, "Fixed point Q%d.%d overflow", 31 - frac_bits, frac_bits));
  }
  return AssertIsInt32(static_cast<std::int64_t>(scaled), frac_bits);
}

int CalcFracBits(std::span<const double> values) {
  bool whole = true;
  double largest = 0;
  for (double v : values) {
    if (v != std::trunc(v)) whole = false;
    largest = std::max(largest, std::fabs(v));
  }
  if (whole) return 0;
  const auto m = static_cast<std::uint64_t>(static_cast<std::int64_t>(largest));
  const int f = std::countl_zero(m) - 33;
  if (f <= 0) return 0;
  for (double v : values) {
    if (!ToFixed32(v, f)) return f - 1;
  }
  return f;
}

}  // namespace zelto::trigger_analog
