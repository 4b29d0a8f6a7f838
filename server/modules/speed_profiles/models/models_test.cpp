#include "server/modules/speed_profiles/models/models.h"

#include <gtest/gtest.h>

#include <map>

#include "common/json.h"

namespace varnod::modules::speed_profiles {
namespace {

using common::Json;

TEST(SpeedProfileForms, ExpansionFillsEachGroupAndProjectionGivesItBack) {
  const SpeedProfileShort s{25, 60, 61, 150, 62};
  const SpeedProfile full = Expand(s);
  std::map<int, int> count;  // speed -> keys
  for (const SpeedKey& k : SpeedKeys()) ++count[full.*(k.field)];
  EXPECT_EQ(count, (std::map<int, int>{{25, 13}, {60, 9}, {61, 9}, {150, 2}, {62, 1}}));
  EXPECT_EQ(full.ExtruderTravel, 150);
  EXPECT_EQ(full.MoveRetraction, 150);
  EXPECT_EQ(full.Unused, 60);
  EXPECT_EQ(full.ExtruderPrimeTower, 61);
  EXPECT_EQ(Project(full), s);

  // A group whose keys differ projects to its representative key alone.
  SpeedProfile mixed = full;
  mixed.Inset1 = 99;
  mixed.Skin = 98;
  mixed.RaftBase = 97;
  mixed.MoveRetraction = 96;
  EXPECT_EQ(Project(mixed), s);
  mixed.Inset0 = 1, mixed.Insetx = 2, mixed.RaftInterface = 3, mixed.ExtruderTravel = 4, mixed.Infill = 5;
  EXPECT_EQ(Project(mixed), (SpeedProfileShort{1, 2, 3, 4, 5}));
}

TEST(SpeedProfileForms, JsonKeysAndLenientReading) {
  const Json j = Expand({1, 2, 3, 4, 5});
  ASSERT_EQ(j.size(), 34u);
  EXPECT_EQ(j.begin().key(), "inset0");
  EXPECT_EQ((--j.end()).key(), "raft_ironing");
  EXPECT_EQ(j["inset0_seam_cross_finish"], 1);
  EXPECT_EQ(*common::JsonMarshal(Json(SpeedProfileShort{1, 2, 3, 4, 5})),
            R"({"perimeter":1,"loop":2,"support":3,"travel":4,"infill":5})");
  const auto read = Json::parse(R"({"perimeter": 12.9, "loop": "x", "travel": -3.7, "other": 1})").get<SpeedProfileShort>();
  EXPECT_EQ(read, (SpeedProfileShort{12, 0, 0, -3, 0}));
  EXPECT_EQ(Json(j).get<SpeedProfile>(), Expand({1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace varnod::modules::speed_profiles
