#include "motionhost/internal/extras/trigger_analog/digital_filter.h"

#include <bit>
#include <cmath>
#include <limits>

namespace zelto::trigger_analog {

const std::map<FilterKey, std::vector<FilterSection>>& GeneratedSOS() {
  static const std::map<FilterKey, std::vector<FilterSection>> table = {
      {FilterKey{"lowpass", 16.0, 4},
       {
           {0.0009334986129548442, 0.0018669972259096883, 0.0009334986129548442, 1, -1.3651172372392975,
            0.4775922500725171},
           {1, 2, 1, 1, -1.6117270964574348, 0.7445208382054344},
       }},
  };
  return table;
}

DigitalFilter::DigitalFilter(double sps, ConfigErrorFunc cfg_error)
    : sample_frequency_(sps), cfg_error_(std::move(cfg_error)) {
  if (!cfg_error_) {
    cfg_error_ = [](std::string_view format, std::span<const common::FmtArg> args) {
      return common::ErrorfArgs(kFilterError, format, args);
    };
  }
}

common::Error DigitalFilter::NoDesign() const { return cfg_error_(kNoDesignMessage, {}); }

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

void DigitalFilter::AddDerivative() { sections_.push_back({1, -1, 0, 1, 0, 0}); }

std::vector<FilterState> DigitalFilter::GetInitialState() const {
  if (initial_state_) return *initial_state_;
  return std::vector<FilterState>(sections_.size(), FilterState{0, 0});
}

common::Result<std::int32_t> AssertIsInt32(std::int64_t value, int frac_bits) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return common::Fail(common::Errorf(kFilterError, "Fixed point Q%d.%d overflow", 31 - frac_bits, frac_bits));
  }
  return static_cast<std::int32_t>(value);
}

common::Result<std::int32_t> ToFixed32(double value, int frac_bits) {
  // The default rounding mode rounds ties to the even neighbour.
  const double scaled = std::nearbyint(std::ldexp(value, frac_bits));
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(scaled >= -kLimit && scaled < kLimit)) {
    return AssertIsInt32(std::numeric_limits<std::int64_t>::max(), frac_bits);
  }
  return AssertIsInt32(static_cast<std::int64_t>(scaled), frac_bits);
}

int CalcFracBits(std::span<const double> values) {
  bool all_whole = true;
  double max_abs = 0;
  for (double v : values) {
    if (v != std::trunc(v)) all_whole = false;
    max_abs = std::max(max_abs, std::fabs(v));
  }
  if (all_whole) return 0;
  // Magnitudes beyond 64 bits leave no fraction bits at all.
  if (!(max_abs < 9223372036854775808.0)) return 0;
  const auto m = static_cast<std::uint64_t>(static_cast<std::int64_t>(max_abs));
  const int f = std::countl_zero(m) - 33;
  if (f <= 0) return 0;
  for (double v : values) {
    if (!ToFixed32(v, f)) return f - 1;
  }
  return f;
}

}  // namespace zelto::trigger_analog
