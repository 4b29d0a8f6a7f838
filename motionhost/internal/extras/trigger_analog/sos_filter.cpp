#include "motionhost/internal/extras/trigger_analog/sos_filter.h"

#include "common/format.h"

namespace zelto::trigger_analog {

namespace {
constexpr const char* kSetSectionFormat =
    "sos_filter_set_section oid=%c section_idx=%c sos0=%i sos1=%i sos2=%i sos3=%i sos4=%i";
constexpr const char* kSetStateFormat = "sos_filter_set_state oid=%c section_idx=%c state0=%i state1=%i";
constexpr const char* kSetOffsetScaleFormat =
    "sos_filter_set_offset_scale oid=%c offset=%i scale=%i scale_frac_bits=%c auto_offset=%c";
constexpr const char* kSetActiveFormat = "sos_filter_set_active oid=%c n_sections=%c coeff_frac_bits=%c";
}  // namespace

std::shared_ptr<MCUSosFilter> MCUSosFilter::New(mcu::MCU& mcu, std::shared_ptr<chelper::CommandQueue> cmd_queue,
                                                int max_sections) {
  std::shared_ptr<MCUSosFilter> f(new MCUSosFilter());
  f->mcu_ = &mcu;
  f->cmd_queue_ = std::move(cmd_queue);
  f->max_sections_ = max_sections;
  f->last_sent_coeffs_.resize(static_cast<std::size_t>(std::max(max_sections, 0)));
  f->oid_ = mcu.CreateOid();
  mcu.AddConfigCmd(common::Sprintf("config_sos_filter oid=%d max_sections=%d", f->oid_, max_sections));
  std::weak_ptr<MCUSosFilter> weak = f;
  mcu.RegisterConfigCallback([weak]() -> common::Status {
    auto self = weak.lock();
    return self ? self->BuildConfig() : common::Ok();
  });
  return f;
}

common::Status MCUSosFilter::BuildConfig() {
  if (set_section_cmd_) return common::Ok();
  auto section = TRY(mcu_->LookupCommand(kSetSectionFormat, cmd_queue_));
  auto state = TRY(mcu_->LookupCommand(kSetStateFormat, cmd_queue_));
  auto active = TRY(mcu_->LookupCommand(kSetActiveFormat, cmd_queue_));
  auto offset_scale = TRY(mcu_->LookupCommand(kSetOffsetScaleFormat, cmd_queue_));
  set_section_cmd_ = std::move(section);
  set_state_cmd_ = std::move(state);
  set_active_cmd_ = std::move(active);
  set_offset_scale_cmd_ = std::move(offset_scale);
  return common::Ok();
}

void MCUSosFilter::SetFilterDesign(std::shared_ptr<const FilterDesign> design) { design_ = std::move(design); }

void MCUSosFilter::SetOffsetScale(std::int64_t offset, double scale, bool auto_offset) {
  offset_ = offset;
  scale_ = scale;
  auto_offset_ = auto_offset;
}

void MCUSosFilter::SetStartState(double start_value) { start_value_ = start_value; }

void MCUSosFilter::CalcCoeffFracBits(const std::vector<FilterSection>& sections) {
  if (sections.empty()) return;
  std::vector<double> flat;
  flat.reserve(sections.size() * 6);
  for (const auto& s : sections) flat.insert(flat.end(), s.begin(), s.end());
  if (flat == last_calc_coeffs_) return;
  coeff_frac_bits_ = CalcFracBits(flat);
  last_calc_coeffs_ = std::move(flat);
}

common::Result<std::vector<MCUSosFilter::SectionArgs>> MCUSosFilter::ConvertFilter() {
  std::vector<SectionArgs> out;
  if (!design_) return out;
  const auto& sections = design_->GetFilterSections();
  CalcCoeffFracBits(sections);
  for (const auto& s : sections) {
    if (s[3] != 1.0) {
      return common::Fail(common::Errorf(kFilterError, "Coefficient 3 is expected to be 1.0 but was %f", s[3]));
    }
    SectionArgs args{};
    const std::size_t from[5] = {0, 1, 2, 4, 5};
    for (std::size_t i = 0; i < 5; ++i) args[i] = TRY(ToFixed32(s[from[i]], coeff_frac_bits_));
    out.push_back(args);
  }
  return out;
}

common::Result<std::vector<std::array<std::int32_t, 2>>> MCUSosFilter::ConvertState() const {
  std::vector<std::array<std::int32_t, 2>> out;
  if (!design_) return out;
  for (const auto& st : design_->GetInitialState()) {
    out.push_back({TRY(ToFixed32(st[0] * start_value_, 0)), TRY(ToFixed32(st[1] * start_value_, 0))});
  }
  return out;
}

common::Status MCUSosFilter::ResetFilter() {
  if (!set_section_cmd_) return common::Fail(common::Errorf(kFilterError, "sos_filter: the filter is not configured"));
  const auto sections = TRY(ConvertFilter());
  const auto states = TRY(ConvertState());
  // The offset goes out as a signed 32-bit field: one that does not fit is refused
  // before anything is sent, rather than wrapped on the wire.
  const std::int32_t offset = TRY(AssertIsInt32(offset_, 0));
  if (static_cast<int>(sections.size()) > max_sections_) {
    return common::Fail(common::Errorf(kFilterError, "Too many filter sections: %d, The max is %d", sections.size(),
                                       max_sections_));
  }
  if (sections.size() != states.size()) {
    return common::Fail(common::Errorf(kFilterError,
                                       "The number of filter sections (%d) and state sections (%d) must be equal",
                                       sections.size(), states.size()));
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (last_sent_coeffs_[i] == sections[i]) continue;
    const auto& c = sections[i];
    set_section_cmd_->Send({oid_, static_cast<int>(i), c[0], c[1], c[2], c[3], c[4]});
    last_sent_coeffs_[i] = c;
  }
  for (std::size_t i = 0; i < states.size(); ++i) {
    set_state_cmd_->Send({oid_, static_cast<int>(i), states[i][0], states[i][1]});
  }
  const int scale_frac_bits = CalcFracBits(std::span<const double>(&scale_, 1));
  const std::int32_t scale = TRY(ToFixed32(scale_, scale_frac_bits));
  const OffsetScaleArgs args{offset, scale, scale_frac_bits, auto_offset_};
  if (!last_sent_offset_ || *last_sent_offset_ != args || auto_offset_) {
    set_offset_scale_cmd_->Send({oid_, args.offset, args.scale, args.scale_frac_bits, args.auto_offset ? 1 : 0});
    last_sent_offset_ = args;
  }
  if (max_sections_ > 0) {
    set_active_cmd_->Send({oid_, static_cast<int>(sections.size()), coeff_frac_bits_});
  }
  return common::Ok();
}

}  // namespace zelto::trigger_analog
