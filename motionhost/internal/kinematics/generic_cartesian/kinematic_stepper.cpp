/*
 * Turns a stepper's carriage text, such as x-y or 0.5*x+0.5*y, into one weight per axis and keeps
 * the step generator supplied with those weights. ParseCarriagesString serves both New at load and
 * UpdateCarriages at run time, with the kind of error chosen by the caller. New creates the kernel
 * from the weights before it attaches the stepper to its carriages; UpdateKinCoeffs later changes
 * the stored weights and the kernel together.
 */
#include "motionhost/internal/kinematics/generic_cartesian/kinematic_stepper.h"

#include <cmath>
#include <optional>

#include "common/format.h"
#include "motionhost/internal/chelper/kin_generic.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::kinematics::generic_cartesian {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  // Without this return, substr would get npos as its start and throw out_of_range.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string_view> SplitTerms(std::string_view text) {
  std::vector<std::string_view> terms;
  std::size_t p = 0;
  while (p < text.size()) {
    // Searching from p + 1 keeps a leading sign with its term and makes every pass advance: "-x+y"
    // splits into "-x" and "+y". An empty text gives no terms.
    const auto next = text.find_first_of("+-", p + 1);
    const std::size_t end = next == std::string_view::npos ? text.size() : next;
    terms.push_back(text.substr(p, end - p));
    p = end;
  }
  return terms;
}

// The result has at least one piece. "x" gives one and "0.5*x" two; "2*3*x" gives three, which the
// parser refuses.
std::vector<std::string_view> SplitFactors(std::string_view term) {
  std::vector<std::string_view> pieces;
  for (std::size_t p = 0;;) {
    const auto star = term.find('*', p);
    pieces.push_back(term.substr(p, star == std::string_view::npos ? std::string_view::npos : star - p));
    if (star == std::string_view::npos) return pieces;
    p = star + 1;
  }
}

// A weight in decimal notation. Infinite, not-a-number and hexadecimal texts are
// refused: such a weight would turn every position of the motor into garbage that the
// matrix check cannot see.
std::optional<double> DecimalWeight(std::string_view text) {
  // The character test stops words and hexadecimal before the parse. The finite check is still
  // needed for texts like 1e999, which use only allowed characters.
  if (text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return std::nullopt;
  const auto v = configfile::ParseFloatText(text, false);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

common::Result<ParsedCarriages> ParseCarriagesString(std::string_view text, const CarriageTable& carriages,
                                                     const ReportFunc& report) {
  ParsedCarriages out;
  const std::string whole(text);
  for (std::string_view raw : SplitTerms(text)) {
    const std::string_view term = Trim(raw);
    const auto pieces = SplitFactors(term);
    double coeff = 1;
    std::string_view name;
    // A bare name weighs 1, or -1 after a minus. With a factor the sign belongs to the number, so
    // "-x" gives -1 and "-0.5*y" gives -0.5.
    if (pieces.size() == 1) {
      name = pieces[0];
      if (name.starts_with('-')) coeff = -1;
      if (name.starts_with('-') || name.starts_with('+')) name.remove_prefix(1);
    } else if (pieces.size() == 2) {
      const auto v = DecimalWeight(Trim(pieces[0]));
      if (!v) return common::Fail(report(common::Sprintf("Invalid float '%s'", std::string(pieces[0]))));
      coeff = *v;
      name = pieces[1];
    } else {
      return common::Fail(report(common::Sprintf("Invalid term '%s' in '%s'", std::string(term), whole)));
    }
    const auto it = carriages.find(std::string(name));
    if (it == carriages.end()) {
      return common::Fail(
          report(common::Sprintf("Invalid '%s' carriage referenced in '%s'", std::string(name), whole)));
    }
    const int axis = it->second->GetAxis();
    // The axis is used as an index into three weights, so it is checked first.
    if (axis < 0 || axis > 2) {
      return common::Fail(
          report(common::Sprintf("Invalid axis for carriage '%s' in '%s'", std::string(name), whole)));
    }
    double& slot = out.coeffs[static_cast<std::size_t>(axis)];
    // One axis has room for one weight, so two carriages on X, each with a weight, cannot be
    // combined in one stepper.
    if (slot != 0) {
      return common::Fail(report(common::Sprintf("Axis '%s' was referenced multiple times by carriages in '%s'",
                                                 std::string(1, "xyz"[axis]), whole)));
    }
    slot = coeff;
    out.carriages.push_back(it->second);
  }
  return out;
}

namespace {
// Texts without terms parse without error to zero weights, so callers use this to refuse a motor
// that would follow no axis.
bool AnyNonZero(const Coeffs& c) { return c[0] != 0 || c[1] != 0 || c[2] != 0; }
}  // namespace

common::Result<std::shared_ptr<KinematicStepper>> KinematicStepper::New(const configfile::ConfigWrapper& config,
                                                                        const CarriageTable& carriages) {
  std::shared_ptr<KinematicStepper> ks(new KinematicStepper());
  ks->stepper_ = TRY(stepper::PrinterStepper(config, false));
  const std::string text = TRY(config.Get("carriages"));
  const ReportFunc report = [&config](const std::string& message) { return config.Errorf("%s", message); };
  ParsedCarriages parsed = TRY(ParseCarriagesString(text, carriages, report));
  if (!AnyNonZero(parsed.coeffs)) {
    return common::Fail(
        errors::NewConfigError("'%s' must provide a valid 'carriages' configuration", ks->GetName()));
  }
  ks->coeffs_ = parsed.coeffs;
  ks->carriages_ = std::move(parsed.carriages);
  const Coeffs c = ks->coeffs_;
  // The callback captures a copy of the weights and not the stepper, so it does not depend on this
  // object's lifetime.
  ks->stepper_->SetupItersolve([c] { return chelper::GenericCartesianStepperAlloc(c[0], c[1], c[2]); });
  // The kernel pointer is read after SetupItersolve because UpdateKinCoeffs writes through it
  // later.
  ks->stepper_sk_ = ks->stepper_->GetStepperKinematics();
  for (const auto& carriage : ks->carriages_) RETURN_IF_ERROR(carriage->AddStepper(*ks));
  return ks;
}

// The prefix "stepper " has 8 characters, so "stepper a" becomes "a".
std::string KinematicStepper::GetShortName() const {
  std::string name = stepper_->GetShortName();
  if (name.starts_with("stepper ")) name.erase(0, 8);
  return name;
}

std::vector<int> KinematicStepper::GetActiveAxes() const {
  std::vector<int> axes;
  for (int i = 0; i < 3; ++i) {
    if (coeffs_[static_cast<std::size_t>(i)] != 0) axes.push_back(i);
  }
  return axes;
}

// The stored weights and the kernel's must change together, or GetActiveAxes would disagree with
// the steps produced.
void KinematicStepper::UpdateKinCoeffs(const Coeffs& coeffs) {
  coeffs_ = coeffs;
  chelper::GenericCartesianStepperSetCoeffs(stepper_sk_, coeffs[0], coeffs[1], coeffs[2]);
}

common::Status KinematicStepper::UpdateCarriages(std::string_view text, const CarriageTable& carriages,
                                                 const ReportFunc& report) {
  const ReportFunc command_error = [](const std::string& message) {
    return errors::NewCommandError("%s", message);
  };
  // Parsing finishes before any member is written, so a bad text leaves the stepper as it was.
  // With an empty report, errors become command errors and the test for zero weights below is
  // skipped.
  ParsedCarriages parsed = TRY(ParseCarriagesString(text, carriages, report ? report : command_error));
  if (report && !AnyNonZero(parsed.coeffs)) {
    return common::Fail(report(common::Sprintf(
        "A valid string that references at least one carriage must be provided for '%s'", GetName())));
  }
  carriages_ = std::move(parsed.carriages);
  UpdateKinCoeffs(parsed.coeffs);
  return common::Ok();
}

}  // namespace zelto::kinematics::generic_cartesian
