/*
 * Checks the pictures chosen for known and unknown types by their decoded sizes, and the slots
 * that remember the image made last.
 */
#include "gui/widgets/platform_logo/platform_logo.h"

#include <gtest/gtest.h>

#include "gui/artwork/icons.h"
#include "gui/image_utils/image.h"

namespace varnod::gui::widgets::platform_logo {
namespace {

// Bytes that can't be decoded give 0 by 0, so a broken picture fails the comparison instead of
// dereferencing an empty result.
std::pair<int, int> SizeOf(std::span<const std::uint8_t> bytes) {
  auto img = image_utils::DecodeWebP(bytes);
  return img ? std::pair{img->width, img->height} : std::pair{0, 0};
}

TEST(PlatformLogoTest, PicturesByPrinterType) {
  struct Row {
    PrinterType type;
    std::pair<int, int> label, logo;
  };
  // Types 17, 19 and 0 are in neither table and get the 40 by 40 fallback for both pictures.
  const std::vector<Row> rows = {
      {11, {472, 170}, {282, 287}},   {12, {580, 170}, {1334, 1334}}, {13, {474, 94}, {400, 400}},
      {14, {695, 170}, {1334, 1334}}, {15, {607, 170}, {282, 287}},   {16, {695, 170}, {1334, 1334}},
      {17, {40, 40}, {40, 40}},       {19, {40, 40}, {40, 40}},       {0, {40, 40}, {40, 40}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(SizeOf(PrinterLabelImage(r.type)), r.label) << r.type;
    EXPECT_EQ(SizeOf(PlatformLogoImage(r.type)), r.logo) << r.type;
  }
  // Types 14 and 16 share a label; 12, 14 and 16 one logo and 11 and 15 another.
  EXPECT_EQ(PrinterLabelImage(16).data(), PrinterLabelImage(14).data());
  // Equal addresses prove that the types share one picture; equal sizes would not.
  EXPECT_EQ(PlatformLogoImage(12).data(), PlatformLogoImage(16).data());
  EXPECT_EQ(PlatformLogoImage(11).data(), PlatformLogoImage(15).data());
  EXPECT_EQ(PlatformLogoImage(0).data(), artwork::IconBytes(artwork::Icon::UnknownPrinter).data());
}

TEST(PlatformLogoTest, TheLastImagesMadeAreRemembered) {
  auto label = CreatePritnerLabel(13);
  ASSERT_TRUE(label);
  EXPECT_EQ(CurrentLabel(), label);
  auto logo = CreatePlatformLogo(14);
  EXPECT_EQ(CurrentLogo(), logo);
  auto unknown = CreateUnknownPlatformLogo();
  // The unknown logo goes into the same slot as the logos by type, so it has replaced the one made
  // for type 14.
  EXPECT_EQ(CurrentLogo(), unknown);
  EXPECT_EQ(unknown->GetSource()->width, 40);
}

}  // namespace
}  // namespace varnod::gui::widgets::platform_logo
