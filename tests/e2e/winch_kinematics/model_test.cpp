// The winch model built from a real configuration by the in-process motion host, with
// the primary microcontroller writing its commands to a file: the cables it reads,
// the position computed from cable lengths, homing without motion and the steps of a
// move.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/kinematics_support/model_fixture.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {
namespace {

using zelto::value::Value;

std::string Cable(char letter, int pin, double x, double y, double z) {
  char text[256];
  std::snprintf(text, sizeof(text),
                "\n[stepper_%c]\nstep_pin: PA%d\ndir_pin: PA%d\nmicrosteps: 16\nrotation_distance: 32\n"
                "anchor_x: %g\nanchor_y: %g\nanchor_z: %g\n",
                letter, pin, pin + 1, x, y, z);
  return text;
}

std::string Config(const std::string& cables) {
  return "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: winch\nmax_velocity: 300\nmax_accel: 3000\n" + cables;
}

// Three cables from a triangle of ceiling anchors (0.01 mm a step).
const std::string kThree = Cable('a', 0, 0, -400, 600) + Cable('b', 2, 350, 200, 600) + Cable('c', 4, -350, 200, 600);

using WinchModelTest = FileOutputModelTest;

TEST_F(WinchModelTest, CablesAfterAGapAreNotReadAndTheConfigurationIsRefused) {
  auto h = Harness(Config(kThree + Cable('e', 6, 0, 0, 700)));
  std::string state;
  std::vector<std::string> names;
  h->Run([&] {
    state = h->printer().GetStateMessage().first;
    if (auto th = h->toolhead()) {
      for (const auto& s : th->GetKinematics()->GetSteppers()) names.push_back(s->GetName());
    }
  });
  EXPECT_EQ(names, (std::vector<std::string>{"stepper_a", "stepper_b", "stepper_c"}));
  EXPECT_EQ(state.rfind("Section 'stepper_e' is not a valid config section", 0), 0u) << state;

  const std::string missing = ConfigError(Config(Cable('a', 0, 0, 0, 0) + Cable('b', 2, 10, 0, 0)));
  EXPECT_NE(missing.find("stepper_c"), std::string::npos) << missing;
}

TEST_F(WinchModelTest, AnchorsThatSpanNoPlaneAreRefusedAtStart) {
  const std::string refused =
      "Options 'anchor_x', 'anchor_y' and 'anchor_z' of sections 'stepper_a', 'stepper_b' and 'stepper_c' put the "
      "three anchors on one line: they must span a plane";
  struct Case {
    const char* name;
    std::string cables;
    std::string want;
  };
  const Case cases[] = {
      {"on one line", Cable('a', 0, 0, 0, 0) + Cable('b', 2, 10, 0, 0) + Cable('c', 4, 20, 0, 0), refused},
      {"first two in one place", Cable('a', 0, 0, 0, 0) + Cable('b', 2, 0, 0, 0) + Cable('c', 4, 0, 10, 0), refused},
      {"all three in one place", Cable('a', 0, 5, 5, 5) + Cable('b', 2, 5, 5, 5) + Cable('c', 4, 5, 5, 5), refused},
      // A fourth anchor does not enter the position: only the first three must span a plane.
      {"a fourth on the line of two", kThree + Cable('d', 6, 0, -800, 600), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigError(Config(c.cables)), c.want) << c.name;
}

TEST_F(WinchModelTest, PositionFromCableLengthsLimitsAndStatus) {
  auto h = Harness(Config(Cable('a', 0, 0, 0, 0) + Cable('b', 2, 10, 0, 0) + Cable('c', 4, 0, 10, 0) +
                          Cable('d', 6, 5, 5, 30)));
  std::vector<double> pos, unreachable, collinear_free;
  zelto::value::Map status;
  std::string far_move;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    const double l = std::sqrt(75.0);
    // The fourth cable does not enter the position.
    pos = k->CalcPosition({{"stepper_a", l}, {"stepper_b", l}, {"stepper_c", l}, {"stepper_d", 1}});
    unreachable = k->CalcPosition({{"stepper_a", 1}, {"stepper_b", 1}, {"stepper_c", 1}});
    status = k->GetStatus(0);
    // Never homed, yet every move is accepted, however far outside the anchors.
    auto st = th->Move({500, -500, 200, 0}, 100);
    far_move = st ? "ok" : st.error().Message();
  });
  ASSERT_EQ(pos.size(), 3u);
  EXPECT_NEAR(pos[0], 5, 1e-9);
  EXPECT_NEAR(pos[1], 5, 1e-9);
  EXPECT_NEAR(pos[2], -5, 1e-9);
  ASSERT_EQ(unreachable.size(), 3u);
  EXPECT_TRUE(std::isnan(unreachable[0]) && std::isnan(unreachable[1]) && std::isnan(unreachable[2]));
  EXPECT_EQ(Member(status, {"homed_axes"}), Value("xyz"));
  EXPECT_EQ(Member(status, {"axis_minimum"}), Value(zelto::value::List{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(Member(status, {"axis_maximum"}), Value(zelto::value::List{10.0, 10.0, 30.0, 0.0}));
  EXPECT_EQ(far_move, "ok");
}

TEST_F(WinchModelTest, HomingMakesTheCurrentPositionTheOriginWithoutMotionAndMovesStepTheCables) {
  auto h = Harness(Config(kThree));
  std::string homed;
  std::vector<double> after_home, after_move;
  std::vector<int> axes;
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    th->SetPosition({40, -30, 100, 0}, "");
    auto homing = zelto::homing::Homing::New(h->printer());
    ASSERT_TRUE(homing) << homing.error().Message();
    (*homing)->SetAxes({2});
    auto st = th->GetKinematics()->Home(**homing, false);
    homed = st ? "ok" : st.error().Message();
    axes = (*homing)->GetAxes();
    after_home = th->GetPosition();
    st = th->Move({30, -20, 50, 0}, 50);
    ASSERT_TRUE(st) << st.error().Message();
    th->FlushStepGeneration();
    after_move = th->GetPosition();
  });
  EXPECT_EQ(homed, "ok");
  // Whatever was asked, all three axes took the new origin.
  EXPECT_EQ(axes, (std::vector<int>{0, 1, 2}));
  ASSERT_GE(after_home.size(), 3u);
  EXPECT_EQ(std::vector<double>(after_home.begin(), after_home.begin() + 3), (std::vector<double>{0, 0, 0}));
  ASSERT_GE(after_move.size(), 3u);
  EXPECT_EQ(std::vector<double>(after_move.begin(), after_move.begin() + 3), (std::vector<double>{30, -20, 50}));

  h.reset();  // closes the output file
  // Homing moved nothing: each cable's steps are those from the origin to the end.
  const double anchors[3][3] = {{0, -400, 600}, {350, 200, 600}, {-350, 200, 600}};
  const auto length = [](const double* a, double x, double y, double z) {
    return std::sqrt((a[0] - x) * (a[0] - x) + (a[1] - y) * (a[1] - y) + (a[2] - z) * (a[2] - z));
  };
  const auto decoded = Steppers();
  const char* pins[] = {"PA0", "PA2", "PA4"};
  for (int i = 0; i < 3; ++i) {
    auto it = decoded.find(pins[i]);
    ASSERT_NE(it, decoded.end()) << pins[i];
    EXPECT_EQ(it->second.error, "");
    const double travel = length(anchors[i], 30, -20, 50) - length(anchors[i], 0, 0, 0);
    EXPECT_EQ(it->second.position, std::llround(travel / 0.01)) << pins[i];
  }
}

}  // namespace
}  // namespace e2e
