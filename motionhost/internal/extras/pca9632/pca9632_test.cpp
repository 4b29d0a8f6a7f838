#include "motionhost/internal/extras/pca9632/pca9632.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/extras/led/testing/module_fixture.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras {
namespace {

struct Write {
  int reg, value;
  std::uint64_t minclock, reqclock;
  bool operator==(const Write&) const = default;
};

class LedChipTest : public testing::ModuleFixture {
 protected:
  configfile::ConfigWrapper Section() const { return FirstSection(); }
  pca9533::RegWriter Writer() {
    return [this](int reg, int value, std::uint64_t minclock, std::uint64_t reqclock) -> common::Status {
      if (fail_next_) {
        fail_next_ = false;
        return common::Fail(errors::NewCommandError("i2c write failed"));
      }
      writes_.push_back({reg, value, minclock, reqclock});
      return common::Ok();
    };
  }
  static std::uint64_t Clock(std::optional<double> t) { return t ? static_cast<std::uint64_t>(*t * 1000) : 0; }

  std::vector<Write> writes_;
  bool fail_next_ = false;
};

constexpr std::uint64_t kBg = pca9533::kBackground;

TEST(PCA9533Codes, EachComponentPicksOffARateOrOn) {
  const std::pair<led::Color, int> cases[] = {
      {{0.3, 0.6, 0.8, 0}, 30},   // 0*64 + 1*16 + 3*4 + 2
      {{0.25, 0, 0, 0}, 2},       // exactly 0.25: PWM0's rate
      {{0.75, 0, 0, 0}, 1},       // exactly 0.75: on
      {{0, 0, 0, 1}, 64},
      {{0.2499, 0.5, 0, 0}, 12},
  };
  for (const auto& [c, v] : cases) EXPECT_EQ(pca9533::PCA9533Leds(c), v);
}

TEST_F(LedChipTest, PCA9533SetsItsRatesAtConnectThenWritesTheOutputs) {
  Build("[pca9533 status]\ninitial_RED: 1\n");
  auto chip = pca9533::PCA9533::New(Section(), Writer(), Clock);
  ASSERT_TRUE(chip.has_value()) << chip.error().Message();
  ASSERT_TRUE((*chip)->HandleConnect().has_value());
  EXPECT_EQ(writes_, (std::vector<Write>{{2, 85, 0, 0}, {4, 170, 0, 0}, {5, 1, 0, kBg}}));
  writes_.clear();
  ASSERT_TRUE((*chip)->UpdateLeds({{0.3, 0.6, 0.8, 0}}, 2.0).has_value());
  EXPECT_EQ(writes_, (std::vector<Write>{{5, 30, 2000, kBg}}));
}

TEST_F(LedChipTest, PCA9632WritesOnlyChangedRegistersInItsColourOrder) {
  Build("[pca9632 status]\ncolor_order: GRBW\n");
  auto chip = pca9632::PCA9632::New(Section(), Writer(), Clock);
  ASSERT_TRUE(chip.has_value()) << chip.error().Message();
  ASSERT_TRUE((*chip)->HandleConnect().has_value());
  EXPECT_EQ(writes_, (std::vector<Write>{{0, 0, 0, kBg}, {1, 0x15, 0, kBg}, {2, 0, 0, kBg}, {3, 0, 0, kBg},
                                         {4, 0, 0, kBg}, {5, 0, 0, kBg}, {8, 0, 0, kBg}}));
  writes_.clear();
  // Output 0 shows green, output 1 red.
  ASSERT_TRUE((*chip)->UpdateLeds({{0.5, 1, 0, 0}}, std::nullopt).has_value());
  EXPECT_EQ(writes_, (std::vector<Write>{{2, 255, 0, kBg}, {3, 128, 0, kBg}, {8, 2 + 8, 0, kBg}}));
  writes_.clear();
  ASSERT_TRUE((*chip)->UpdateLeds({{0.5, 1, 0, 0}}, std::nullopt).has_value());
  EXPECT_TRUE(writes_.empty());
}

TEST_F(LedChipTest, PCA9632ResendsAColourWhoseWriteFailed) {
  Build("[pca9632 status]\n");
  auto chip = *pca9632::PCA9632::New(Section(), Writer(), Clock);
  ASSERT_TRUE(chip->HandleConnect().has_value());
  writes_.clear();
  fail_next_ = true;
  EXPECT_FALSE(chip->UpdateLeds({{1, 0, 0, 0}}, std::nullopt).has_value());
  EXPECT_TRUE(writes_.empty());
  // The same colour again: the register that did not reach the chip goes out.
  ASSERT_TRUE(chip->UpdateLeds({{1, 0, 0, 0}}, std::nullopt).has_value());
  EXPECT_EQ(writes_, (std::vector<Write>{{2, 255, 0, kBg}, {8, 2, 0, kBg}}));
}

TEST(PCA9632ColorOrder, NeedsEachLetterOnce) {
  EXPECT_EQ(*pca9632::ParseColorOrder("WBGR"), (std::array<int, 4>{3, 2, 1, 0}));
  for (const std::string bad : {"RGB", "RGBR", "rgbw", "RGBWW"}) {
    auto r = pca9632::ParseColorOrder(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "Invalid color_order '" + bad + "'");
  }
}

}  // namespace
}  // namespace zelto::extras
