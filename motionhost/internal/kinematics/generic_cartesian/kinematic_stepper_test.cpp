// Carriage expressions as steppers write them: the weights and carriages they give and
// the error of each malformed one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/generic_cartesian/kinematic_stepper.h"

namespace zelto::kinematics::generic_cartesian {
namespace {

class FakeCarriage final : public Carriage {
 public:
  FakeCarriage(std::string name, int axis) : name_(std::move(name)), axis_(axis) {}
  common::Status AddStepper(KinematicStepper&) override { return common::Ok(); }
  int GetAxis() const override { return axis_; }
  std::string GetName() const override { return name_; }
  CarriagePtr GetDualCarriage() const override { return nullptr; }
  RailPtr GetRail() const override { return nullptr; }
  bool IsActive() const override { return true; }

 private:
  std::string name_;
  int axis_;
};

CarriageTable Table() {
  CarriageTable t;
  const std::vector<std::pair<std::string, int>> carriages = {{"x", 0}, {"y", 1}, {"z", 2}, {"x2", 0}, {"w", 3}};
  for (const auto& [name, axis] : carriages) {
    t[name] = std::make_shared<FakeCarriage>(name, axis);
  }
  return t;
}

// The weights and carriage names, or the error.
std::string Parse(const std::string& text) {
  const ReportFunc report = [](const std::string& m) { return errors::NewCommandError("%s", m); };
  auto r = ParseCarriagesString(text, Table(), report);
  if (!r) return r.error().Message();
  std::string out = common::Sprintf("(%v, %v, %v)", r->coeffs[0], r->coeffs[1], r->coeffs[2]);
  for (const auto& c : r->carriages) out += " " + c->GetName();
  return out;
}

TEST(CarriageExpression, WeightsAndCarriagesOfEachForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x", "(1, 0, 0) x"},
      {"-y", "(0, -1, 0) y"},
      {"+x", "(1, 0, 0) x"},
      {"x-y", "(1, -1, 0) x y"},
      {"-y+x", "(1, -1, 0) y x"},
      {"0.5*x+0.5*y", "(0.5, 0.5, 0) x y"},
      {"2 *x", "(2, 0, 0) x"},
      {"x +y", "(1, 1, 0) x y"},
      {"1e3*x", "(1000, 0, 0) x"},
      {"-2*z", "(0, 0, -2) z"},
      // A zero weight does not count as a reference of the axis.
      {"0*x+x", "(1, 0, 0) x x"},
      {"", "(0, 0, 0)"},
      {"  x2  ", "(1, 0, 0) x2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Parse(text), want) << "'" << text << "'";
}

TEST(CarriageExpression, ErrorsNameTheFaultyPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2* x", "Invalid ' x' carriage referenced in '2* x'"},
      {"x + y", "Invalid ' y' carriage referenced in 'x + y'"},
      // The exponent's minus opens a new term.
      {"1e-3*x", "Invalid '1e' carriage referenced in '1e-3*x'"},
      {"x*2", "Invalid float 'x'"},
      {"abc *x", "Invalid float 'abc '"},
      {"1e999*x", "Invalid float '1e999'"},
      // Weights that would make every position of the motor meaningless.
      {"inf*x", "Invalid float 'inf'"},
      {"nan*x", "Invalid float 'nan'"},
      {"0x1p1*x", "Invalid float '0x1p1'"},
      {"2*3*x", "Invalid term '2*3*x' in '2*3*x'"},
      {"x+x", "Axis 'x' was referenced multiple times by carriages in 'x+x'"},
      // A carriage and its second carriage are the same axis.
      {"x-x2", "Axis 'x' was referenced multiple times by carriages in 'x-x2'"},
      {"--x", "Invalid '' carriage referenced in '--x'"},
      {"X", "Invalid 'X' carriage referenced in 'X'"},
      {"w", "Invalid axis for carriage 'w' in 'w'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Parse(text), want) << "'" << text << "'";
}

}  // namespace
}  // namespace zelto::kinematics::generic_cartesian
