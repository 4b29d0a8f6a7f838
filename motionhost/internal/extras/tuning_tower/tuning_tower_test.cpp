/*
 * Checks CalcValue on its own, with no printer or TuningTower object.
 */
#include "motionhost/internal/extras/tuning_tower/tuning_tower.h"

#include <gtest/gtest.h>

namespace zelto::tuning_tower {
namespace {

TEST(TuningTower, ValueAtHeight) {
  struct Case {
    const char* name;
    TowerParams p;
    double z, want;
  };
  // Heights lie near the edges of bands and steps: 5.0 and 9.99 share the band middle 7.5 and so
  // the value 215, while 4.99 is still step 0. With skip 3, a height of 2.5 is held at 0.
  const Case cases[] = {
      {"factor", {.start = 200, .factor = 1}, 10.2, 210.2},
      {"band middle", {.start = 200, .factor = 2, .band = 5}, 5.0, 215},
      {"band top", {.start = 200, .factor = 2, .band = 5}, 9.99, 215},
      {"steps", {.start = 0.02, .step_delta = 0.005, .step_height = 5}, 12, 0.03},
      {"below the first step", {.start = 0.02, .step_delta = 0.005, .step_height = 5}, 4.99, 0.02},
      {"skipped height", {.start = 200, .factor = 1, .skip = 3}, 2.5, 200},
      {"above the skip", {.start = 200, .factor = 1, .skip = 3}, 4, 201},
      {"constant", {.start = 7}, 50, 7},
  };
  for (const auto& c : cases) EXPECT_NEAR(CalcValue(c.p, c.z), c.want, 1e-12) << c.name;
}

}  // namespace
}  // namespace zelto::tuning_tower
