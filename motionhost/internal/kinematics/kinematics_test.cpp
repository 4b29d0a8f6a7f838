/*
 * Checks model loading, optional coordinates and options, the axis limits and the model without
 * axes, using in-memory configs and small fakes. Config text is parsed into a view and handed to
 * the loader or option helpers, while a fake move records what the limit check asks of it. Results
 * are mostly compared as exact message text, so a reworded error breaks these tests. Loaders go
 * into the process-wide registry and stay there between tests, which is why each test registers
 * names of its own.
 */
#include "motionhost/internal/kinematics/kinematics.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/format.h"
#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/axis_limits.h"
#include "motionhost/internal/kinematics/none/none.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::kinematics {
namespace {

// The printer and the tracking argument are null, so a loader run with this view must not use
// either of them.
configfile::ConfigWrapper Config(const std::string& text, const std::string& section = "printer") {
  auto cfg = configfile::BuildFileConfig(text, "test.cfg");
  EXPECT_TRUE(cfg.has_value());
  return configfile::ConfigWrapper(nullptr, std::make_shared<configfile::FileConfig>(std::move(*cfg)), nullptr,
                                   section);
}

// A tool head that offers the kinematics' view.
class StubToolHead final : public configfile::PrinterObject, public ToolHead {
 public:
  // Loading needs only the type of this object, so the methods do nothing or return fixed values.
  void FlushStepGeneration() override {}
  std::shared_ptr<Kinematics> GetKinematics() override { return nullptr; }
  std::pair<double, double> GetMaxVelocity() override { return {300, 3000}; }
  Coord GetPosition() override { return {}; }
  chelper::Trapq GetTrapq() override { return {}; }
  void ManualMove(const Coord&, double) override {}
  void SetPosition(const Coord&, std::string_view) override {}
};

// A valid printer object that does not derive from ToolHead, which makes the cast in AsToolHead
// come out null.
class NotAToolHead final : public configfile::PrinterObject {};

// A move as the planner builds it, reduced to what the kinematics see.
class FakeMove final : public Move {
 public:
  FakeMove(Coord start, Coord end) : start_(start), end_(end) {}
  std::array<double, 4> AxesD() const override {
    return {end_.x - start_.x, end_.y - start_.y, end_.z - start_.z, end_.e - start_.e};
  }
  Coord EndPos() const override { return end_; }
  // Stores the requested limits as given instead of taking the minimum with earlier ones, so a
  // test sees the exact values that the check computed.
  void LimitSpeed(double speed, double accel) override {
    limited = true;
    speed_ = speed;
    accel_ = accel;
  }
  double MoveD() const override {
    const auto d = AxesD();
    // Only X, Y and Z count toward the length; E is left out.
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  // Calls through Move use the default argument declared there, so leaving out the text gives
  // "Move out of range".
  common::Error MoveError(std::optional<std::string_view> msg) const override {
    return errors::NewCommandError("%s: %.3f %.3f %.3f [%.3f]", std::string(msg.value_or("Move out of range")),
                                   end_.x, end_.y, end_.z, end_.e);
  }

  bool limited = false;
  double speed_ = 0, accel_ = 0;

 private:
  Coord start_, end_;
};

// Turns a status into one string, so that a table row can expect either "ok" or an error text.
std::string Show(const common::Status& s) { return s ? "ok" : s.error().Message(); }

TEST(KinematicsLoad, NamesErrorsAndLoaderFailures) {
  // The three failing loaders cover the three ways Load treats an error: config and pin errors
  // keep their text, while the MCU error is replaced.
  Register("test_config_error", [](const configfile::ConfigWrapper&, const configfile::ObjectPtr&)
                                    -> common::Result<KinematicsPtr> {
    return common::Fail(errors::NewConfigError("bad option in %s", "stepper_x"));
  });
  Register("test_pin_error", [](const configfile::ConfigWrapper&, const configfile::ObjectPtr&)
                                 -> common::Result<KinematicsPtr> {
    return common::Fail(pins::NewPinError("Unknown pin chip name '%s'", "foo"));
  });
  Register("test_other_error", [](const configfile::ConfigWrapper&, const configfile::ObjectPtr&)
                                   -> common::Result<KinematicsPtr> {
    return common::Fail(errors::NewMCUError("link lost"));
  });
  none::Register();
  auto th = std::make_shared<StubToolHead>();
  struct Case {
    const char* config;
    configfile::ObjectPtr toolhead;
    const char* want;
  };
  // A missing option fails when it is read, whereas an empty one is read successfully and fails at
  // lookup, hence the quoted empty name in its message.
  const Case cases[] = {
      {"[printer]\nmax_velocity: 1\n", th, "Option 'kinematics' in section 'printer' must be specified"},
      {"[printer]\nkinematics: Cartesian\n", th, "Error loading kinematics 'Cartesian'"},
      {"[printer]\nkinematics:\n", th, "Error loading kinematics ''"},
      {"[printer]\nkinematics: test_config_error\n", th, "bad option in stepper_x"},
      {"[printer]\nkinematics: test_pin_error\n", th, "Unknown pin chip name 'foo'"},
      {"[printer]\nkinematics: test_other_error\n", th, "Error loading kinematics 'test_other_error'"},
      {"[printer]\nkinematics: none\n", std::make_shared<NotAToolHead>(),
       "Error loading kinematics: toolhead object has wrong type"},
      {"[printer]\nkinematics: none\n", th, "ok"},
  };
  for (const auto& c : cases) {
    // The model is named in [printer] whatever section the given view is of.
    auto k = Load(Config(c.config, "other"), c.toolhead);
    const std::string got = k ? "ok" : k.error().Message();
    EXPECT_EQ(got, c.want) << c.config;
    // Covers the rows whose message begins this way, among them the MCU error, which must come out
    // as a config error.
    if (!k && std::string(c.want).starts_with("Error loading kinematics")) {
      EXPECT_TRUE(k.error().Is(errors::kConfigError)) << c.config;
    }
  }
}

TEST(KinematicsLoad, LaterRegistrationWinsAndLoaderGetsTheGivenView) {
  std::string seen;
  // The first loader can only fail, so a successful load proves that the second registration
  // replaced it.
  Register("test_twice", [](const configfile::ConfigWrapper&, const configfile::ObjectPtr&)
                             -> common::Result<KinematicsPtr> { return common::Fail(errors::NewConfigError("first")); });
  Register("test_twice", [&seen](const configfile::ConfigWrapper& config, const configfile::ObjectPtr&)
                             -> common::Result<KinematicsPtr> {
    seen = config.GetName();
    return KinematicsPtr(std::make_shared<none::NoneKinematics>());
  });
  auto k = Load(Config("[printer]\nkinematics: test_twice\n", "main"), std::make_shared<StubToolHead>());
  ASSERT_TRUE(k) << k.error().Message();
  // The name came from `[printer]`, yet the loader must see the caller's own section.
  EXPECT_EQ(seen, "main");
}

TEST(OptCoord, SetMembersAndFilling) {
  OptCoord c;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(c.Has(i));
  c.Set(2, 7.5);
  EXPECT_TRUE(c.Has(2));
  const Coord filled = c.FillFrom(Coord{1, 2, 3, 4});
  EXPECT_EQ(filled.x, 1);
  EXPECT_EQ(filled.y, 2);
  // Only Z was set, so 7.5 replaces the 3 while the other three members come from the argument.
  EXPECT_EQ(filled.z, 7.5);
  EXPECT_EQ(filled.e, 4);
  const Coord plain = c.ToCoord();
  EXPECT_EQ(plain.x, 0);
  EXPECT_EQ(plain.z, 7.5);
  EXPECT_EQ(plain.e, 0);
  // Any NaN reads as unset, whatever its sign or payload.
  c.Set(0, -std::nan("7"));
  EXPECT_FALSE(c.Has(0));
}

TEST(OptionalOptions, AbsentIsNoValueAndPresentIsChecked) {
  const auto cfg = Config("[printer]\nlow: 2\nname: abc\n");
  // The bound is not applied to an absent option; the same bound rejects the present value 2
  // below.
  auto absent = OptionalFloat(cfg, "missing", configfile::Min(5.0));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto low = OptionalFloat(cfg, "low", configfile::Min(5.0));
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(), "Option 'low' in section 'printer' must have minimum of 5.0");
  // The config holds "low", so this also shows that option names match regardless of case.
  auto ok = OptionalFloat(cfg, "LOW");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value(), 2);
  auto name = OptionalString(cfg, "name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->value(), "abc");
  auto no_name = OptionalString(cfg, "other");
  ASSERT_TRUE(no_name);
  EXPECT_FALSE(no_name->has_value());
}

// X and Y homed on 0..200, Z on 0..180 when `z_homed`; Z limited to 5 mm/s, 100 mm/s^2.
AxisLimits Limits(bool xy_homed, bool z_homed) {
  // The coordinates are the axis minimum and maximum for the status; an axis counts as homed only
  // once SetRange gives it a range.
  AxisLimits l(Coord{0, 0, 0, 0}, Coord{200, 200, 180, 0}, 5, 100);
  if (xy_homed) {
    l.SetRange(0, {0, 200});
    l.SetRange(1, {0, 200});
  }
  if (z_homed) l.SetRange(2, {0, 180});
  return l;
}

TEST(AxisLimits, MoveChecks) {
  struct Case {
    const char* name;
    bool xy_homed, z_homed;
    Coord start, end;
    const char* want;
  };
  // Only axes that move are checked, so X at 250 passes while Y moves. The limits themselves are
  // allowed: X may end at 200 and Y at 0. In "first axis decides", X at 300 is reported as out of
  // range before the unhomed Z is looked at.
  const Case cases[] = {
      {"unhomed x", false, false, {0, 0, 0, 0}, {10, 0, 0, 0}, "Must home axis first: 10.000 0.000 0.000 [0.000]"},
      {"unhomed y only moving y", false, false, {0, 0, 0, 0}, {0, 5, 0, 0},
       "Must home axis first: 0.000 5.000 0.000 [0.000]"},
      {"xy inside, z unhomed and still", true, false, {10, 10, 0, 0}, {20, 30, 0, 0}, "ok"},
      {"ends exactly on the limits", true, false, {10, 10, 0, 0}, {200, 0, 0, 0}, "ok"},
      {"just past x", true, false, {10, 10, 0, 0}, {200.001, 10, 0, 0},
       "Move out of range: 200.001 10.000 0.000 [0.000]"},
      {"below y", true, false, {10, 10, 0, 0}, {10, -0.5, 0, 0}, "Move out of range: 10.000 -0.500 0.000 [0.000]"},
      {"z unhomed", true, false, {10, 10, 0, 0}, {10, 10, 5, 0}, "Must home axis first: 10.000 10.000 5.000 [0.000]"},
      {"x outside but not moving", true, true, {250, 10, 0, 0}, {250, 20, 0, 0}, "ok"},
      {"first axis decides", true, false, {10, 10, 0, 0}, {300, 10, 5, 0},
       "Move out of range: 300.000 10.000 5.000 [0.000]"},
      {"z above range", true, true, {10, 10, 0, 0}, {10, 10, 181, 0},
       "Move out of range: 10.000 10.000 181.000 [0.000]"},
  };
  for (const auto& c : cases) {
    const auto l = Limits(c.xy_homed, c.z_homed);
    FakeMove m(c.start, c.end);
    EXPECT_EQ(Show(l.CheckMove(m)), c.want) << c.name;
    // A move that leaves Z alone must not have its speed touched.
    if (std::string(c.want) == "ok" && c.start.z == c.end.z) {
      EXPECT_FALSE(m.limited) << c.name;
    }
  }
}

// The limits are scaled by move length over Z distance, so that the Z component stays at its own
// maximum. Pure Z has a ratio of 1 and gets 5 and 100 unchanged.
TEST(AxisLimits, ZMotionIsSpeedLimitedByItsShareOfTheMove) {
  const auto l = Limits(true, true);
  FakeMove pure_z({10, 10, 0, 0}, {10, 10, 10, 0});
  ASSERT_TRUE(l.CheckMove(pure_z));
  EXPECT_TRUE(pure_z.limited);
  EXPECT_DOUBLE_EQ(pure_z.speed_, 5);
  EXPECT_DOUBLE_EQ(pure_z.accel_, 100);

  // X moves 30 and Z moves 10, so the length is sqrt(900 + 100) = 31.623 and the ratio 3.1623. The
  // speed limit becomes 5 x 3.1623 = 15.811, at which Z travels at 5 mm/s.
  FakeMove mixed({10, 10, 0, 0}, {40, 10, 10, 0});
  ASSERT_TRUE(l.CheckMove(mixed));
  EXPECT_NEAR(mixed.speed_, 5 * std::sqrt(1000.0) / 10, 1e-12);
  EXPECT_NEAR(mixed.speed_, 15.811, 1e-3);
  EXPECT_NEAR(mixed.accel_, 100 * std::sqrt(1000.0) / 10, 1e-12);
}

TEST(AxisLimits, HomingStateAndStatus) {
  auto l = Limits(false, false);
  // Reads the status anew at each call, so it follows the later changes to `l`.
  auto homed = [&] { return l.GetStatus().Find("homed_axes")->AsText(); };
  EXPECT_EQ(homed(), "");
  l.SetRange(2, {0, 180});
  l.SetRange(0, {0, 200});
  // Z was homed first, but the letters come out in axis order.
  EXPECT_EQ(homed(), "xz");
  // Limits from a dual carriage reach only homed axes.
  l.UpdateLimits(1, {0, 100});
  EXPECT_FALSE(l.IsHomed(1));
  l.UpdateLimits(0, {5, 100});
  EXPECT_EQ(l.Limit(0), (Range{5, 100}));
  // Z loses its homed state, and the letter "q", which names no axis, is ignored.
  l.ClearHomingState("zq");
  EXPECT_EQ(homed(), "x");
  const auto status = l.GetStatus();
  // The reported bounds are those given at construction: X still reads 0 to 200 although its range
  // was narrowed to 5..100.
  EXPECT_EQ(*status.Find("axis_minimum"), value::Value(value::List{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(*status.Find("axis_maximum"), value::Value(value::List{200.0, 200.0, 180.0, 0.0}));
}

// The start is forced 1.5 x 200 = 300 away from the endstop, against the homing direction. Homing
// down to 0 starts at 300; homing up to 200 starts at 200 - 300 = -100. Members of the other axes
// stay unset.
TEST(AxisLimits, HomingMoveStartsOneAndAHalfSpansAwayFromTheEndstop) {
  const auto neg = AxisHomingPositions(0, {0, 200}, 0, false);
  EXPECT_EQ(neg.forcepos.X, 300);
  EXPECT_EQ(neg.movepos.X, 0);
  EXPECT_FALSE(neg.forcepos.Has(1));
  EXPECT_FALSE(neg.movepos.Has(2));
  const auto pos = AxisHomingPositions(2, {0, 200}, 200, true);
  EXPECT_EQ(pos.forcepos.Z, -100);
  EXPECT_EQ(pos.movepos.Z, 200);
  EXPECT_FALSE(pos.forcepos.Has(0));
}

TEST(NoneKinematics, AcceptsEverythingAndHomesNothing) {
  none::NoneKinematics k;
  // The target lies far outside any usual range and no axis is homed, yet the move is accepted
  // without a speed limit.
  FakeMove m({0, 0, 0, 0}, {1e6, -1e6, 5, 0});
  EXPECT_TRUE(k.CheckMove(m));
  EXPECT_FALSE(m.limited);
  k.SetPosition(Coord{1, 2, 3, 0}, "xyz");
  const auto status = k.GetStatus(0);
  // Stays empty even though SetPosition was just given all three axis letters.
  EXPECT_EQ(status.Find("homed_axes")->AsText(), "");
  EXPECT_EQ(*status.Find("axis_maximum"), value::Value(value::List{0.0, 0.0, 0.0, 0.0}));
  // The stepper position of 10 has no effect; the result is three zeros.
  EXPECT_EQ(k.CalcPosition({{"stepper_x", 10}}), (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(k.GetSteppers().empty());
}

}  // namespace
}  // namespace zelto::kinematics
