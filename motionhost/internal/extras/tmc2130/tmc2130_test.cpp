#include "motionhost/internal/extras/tmc2130/tmc2130.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc/test_support.h"

namespace zelto::extras::tmc2130 {
namespace {

TEST(Tmc2130CurrentTest, CurrentBitsWithTheDefaultSenseResistor) {
  struct Case {
    double run, hold;
    CurrentBits want;
  } cases[] = {
      {0.8, 0.5, {1, 25, 15}},
      {1.2, 0.5, {0, 21, 8}},  // the 0.18 V scale tops out near 0.979 A
      {0.8, 2.0, {1, 25, 25}},  // a hold current above the run current holds at the run current
      {0.01, 0.01, {1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(CalcCurrent(c.run, c.hold, 0.110), c.want) << c.run;
  EXPECT_NEAR(CalcCurrentFromBits(31, 1, 0.110), 0.979, 0.001);
}

TEST(Tmc2130CurrentTest, SetCurrentWritesChopconfOnlyWhenVsenseChanges) {
  tmc::testing::FakeTransport t(
      tmc::FieldHelper(tmc::Fields({tmc::Reg("IHOLD_IRUN", {{"ihold", tmc::Bits(4, 0)}, {"irun", tmc::Bits(12, 8)}}),
                                    tmc::Reg("CHOPCONF", {{"vsense", tmc::Bit(17)}})})),
      {{"IHOLD_IRUN", 0x10}, {"CHOPCONF", 0x6c}});
  auto h = TMCCurrentHelper::New(tmc::testing::SectionOf("[tmc2209 x]\nrun_current: 0.8\nhold_current: 0.5\n",
                                                         "tmc2209 x"),
                                 t);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_TRUE(t.writes.empty()) << "configuration only fills the cache";
  auto info = (*h)->GetCurrent();
  EXPECT_NEAR(info.RunCurrent, CalcCurrentFromBits(25, 1, 0.11), 1e-12);
  EXPECT_EQ(info.ReqHoldCurrent, std::optional<double>(0.5));
  ASSERT_TRUE((*h)->SetCurrent(0.7, std::nullopt, 2.).has_value());
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0].reg, "IHOLD_IRUN");
  ASSERT_TRUE((*h)->SetCurrent(1.2, 0.3, 3.).has_value());
  ASSERT_EQ(t.writes.size(), 3u);
  EXPECT_EQ(t.writes[1].reg, "CHOPCONF");
  EXPECT_EQ(t.writes[1].value, 0u);
  // Without a hold current the last requested one is kept.
  ASSERT_TRUE((*h)->SetCurrent(1.2, std::nullopt, 4.).has_value());
  EXPECT_EQ((*h)->GetCurrent().ReqHoldCurrent, std::optional<double>(0.3));
}

TEST(Tmc2130FormattersTest, Texts) {
  const auto& f = FieldFormatters();
  EXPECT_EQ(f.at("mres")(8), "8(1usteps)");
  EXPECT_EQ(f.at("mres")(0), "0(256usteps)");
  EXPECT_EQ(f.at("version")(0x21), "0x21");
  EXPECT_EQ(f.at("cs_actual")(0), "0(Reset?)");
  EXPECT_EQ(f.at("ot")(0), "");
  EXPECT_EQ(f.at("ot")(1), "1(OvertempError!)");
}

}  // namespace
}  // namespace zelto::extras::tmc2130
