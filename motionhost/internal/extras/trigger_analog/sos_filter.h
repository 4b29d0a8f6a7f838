// The host side of a board's filter chain: up to `max_sections` second-order sections
// with an offset and a scale for the raw samples, through which the board's analog
// trigger passes every sample. The host keeps the design, offset and scale, converts
// them to 32-bit fixed point when the trigger is armed, and sends only what differs
// from what the board already holds (the states are sent every time).
//
// Everything runs on the reactor: creation, the configuration callback, the setters
// and ResetFilter.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/extras/trigger_analog/digital_filter.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::trigger_analog {

class MCUSosFilter : public std::enable_shared_from_this<MCUSosFilter> {
 public:
  // Takes an oid, queues "config_sos_filter" and registers the configuration callback.
  static std::shared_ptr<MCUSosFilter> New(mcu::MCU& mcu, std::shared_ptr<chelper::CommandQueue> cmd_queue,
                                           int max_sections);

  int GetOid() const { return oid_; }
  int GetCoeffFracBits() const { return coeff_frac_bits_; }
  int MaxSections() const { return max_sections_; }
  const std::shared_ptr<const FilterDesign>& Design() const { return design_; }
  std::int64_t Offset() const { return offset_; }
  double Scale() const { return scale_; }
  bool AutoOffset() const { return auto_offset_; }

  // Looks the commands up (once; a second call does nothing).
  common::Status BuildConfig();
  // Stored for the next ResetFilter; nothing is sent.
  void SetFilterDesign(std::shared_ptr<const FilterDesign> design);
  void SetOffsetScale(std::int64_t offset, double scale, bool auto_offset);
  void SetStartState(double start_value);
  // Converts and sends what changed; the first conversion error, with nothing of the
  // failed step sent.
  common::Status ResetFilter();

 private:
  using SectionArgs = std::array<std::int32_t, 5>;
  struct OffsetScaleArgs {
    std::int32_t offset = 0, scale = 0;
    int scale_frac_bits = 0;
    bool auto_offset = false;
    bool operator==(const OffsetScaleArgs&) const = default;
  };
  MCUSosFilter() = default;
  void CalcCoeffFracBits(const std::vector<FilterSection>& sections);
  common::Result<std::vector<SectionArgs>> ConvertFilter();
  common::Result<std::vector<std::array<std::int32_t, 2>>> ConvertState() const;

  mcu::MCU* mcu_ = nullptr;
  std::shared_ptr<chelper::CommandQueue> cmd_queue_;
  int max_sections_ = 0;
  std::shared_ptr<const FilterDesign> design_;
  int coeff_frac_bits_ = 0;
  std::vector<double> last_calc_coeffs_;
  double start_value_ = 0;
  std::int64_t offset_ = 0;
  double scale_ = 0;
  bool auto_offset_ = false;
  int oid_ = 0;
  std::shared_ptr<serialhdl::CommandWrapper> set_section_cmd_, set_state_cmd_, set_active_cmd_, set_offset_scale_cmd_;
  std::vector<std::optional<SectionArgs>> last_sent_coeffs_;
  std::optional<OffsetScaleArgs> last_sent_offset_;
};

}  // namespace zelto::trigger_analog
