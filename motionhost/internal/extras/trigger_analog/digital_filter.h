// Filter designs for the boards' filter chains: a design is an ordered list of
// second-order sections (b0, b1, b2, a0, a1, a2) in double precision, taken from a
// fixed table of designs (the host computes no filter itself), and the fixed-point
// helpers that turn coefficients and values into signed 32-bit integers with a chosen
// number of fraction bits for the board.
//
// Designs are built and read on the reactor; the table is immutable and may be read
// from anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace zelto::trigger_analog {

// Errors of designs and of their fixed-point conversion, unless the designer chose
// another kind through its error function.
inline constexpr common::ErrorKind kFilterError{"FilterError"};

inline constexpr const char* kNoDesignMessage = "DigitalFilter require the SciPy module";

// b0, b1, b2, a0, a1, a2 of one biquad; a0 is 1.
using FilterSection = std::array<double, 6>;
using FilterState = std::array<double, 2>;

// Builds the error a failed design step returns, from a format and its arguments.
using ConfigErrorFunc = std::function<common::Error(std::string_view format, std::span<const common::FmtArg> args)>;

// What the board's filter chain reads of a design.
class FilterDesign {
 public:
  virtual ~FilterDesign() = default;
  virtual const std::vector<FilterSection>& GetFilterSections() const = 0;
  // One state pair per section.
  virtual std::vector<FilterState> GetInitialState() const = 0;
};

struct FilterKey {
  std::string Type;  // "lowpass" or "highpass"
  double Ratio = 0;  // sample rate / cutoff
  int Order = 0;
  auto operator<=>(const FilterKey&) const = default;
};

// The table of designs: the 4th-order Butterworth low-pass at a sixteenth of the sample
// rate, and nothing else.
const std::map<FilterKey, std::vector<FilterSection>>& GeneratedSOS();

class DigitalFilter final : public FilterDesign {
 public:
  // Without an error function, failures are plain errors of kFilterError.
  DigitalFilter(double sps, ConfigErrorFunc cfg_error = nullptr);

  // Append the table's sections for the cutoff (Hz) and order; a combination the
  // table lacks fails with kNoDesignMessage and leaves the design as it was.
  common::Status AddLowpass(double lowpass, int order);
  common::Status AddHighpass(double highpass, int order);
  // Always fails: notches are not in the table.
  common::Status AddNotch(double notch_freq, double notch_quality);
  // y[n] = x[n] - x[n-1].
  void AddDerivative();

  const std::vector<FilterSection>& GetFilterSections() const override { return sections_; }
  std::size_t GetSize() const { return sections_.size(); }
  std::vector<FilterState> GetInitialState() const override;
  double SampleFrequency() const { return sample_frequency_; }

 private:
  common::Status Butter(const std::string& type, double cutoff, int order);
  common::Error NoDesign() const;

  std::vector<FilterSection> sections_;
  std::optional<std::vector<FilterState>> initial_state_;
  double sample_frequency_;
  ConfigErrorFunc cfg_error_;
};

// value × 2^frac_bits, rounded half to even, as a signed 32-bit integer; "Fixed point
// Q%d.%d overflow" when it does not fit (never saturates).
common::Result<std::int32_t> ToFixed32(double value, int frac_bits);
// The range check behind ToFixed32.
common::Result<std::int32_t> AssertIsInt32(std::int64_t value, int frac_bits);
// The fraction bits that keep every value of the group within 32 bits: 0 for whole
// numbers (or none), else 31 minus the bit length of the largest magnitude, one less
// when rounding would carry a value over.
int CalcFracBits(std::span<const double> values);

}  // namespace zelto::trigger_analog
