/*
 * Decodes the built-in pictures and checks them against the size table and the needs of tinting.
 * This ties the generated bytes to the list that the sizes come from.
 */
#include "gui/artwork/icons.h"

#include <gtest/gtest.h>

#include "gui/image_utils/image.h"

namespace varnod::gui::artwork {
namespace {

TEST(IconsTest, EveryPictureDecodesAtItsSizeAndShowsSomething) {
  for (int i = 0; i < static_cast<int>(Icon::kCount); ++i) {
    const Icon icon = static_cast<Icon>(i);
    auto img = image_utils::DecodeWebP(IconBytes(icon));
    ASSERT_TRUE(img) << i << ": " << img.error().Message();
    EXPECT_EQ(img->width, IconWidth(icon)) << i;
    EXPECT_EQ(img->height, IconHeight(icon)) << i;
    int opaque = 0;
    // Pixels take four bytes with alpha last, so the walk starts at byte 3.
    for (std::size_t k = 3; k < img->pix.size(); k += 4) opaque += img->pix[k] > 128;
    // More than a fiftieth must show: a 100x100 picture needs over 200 such pixels.
    EXPECT_GT(opaque, img->width * img->height / 50) << i;
  }
}

TEST(IconsTest, TintedIconsAreWhiteWhereTheyShow) {
  // A tint multiplies the colour: only white gives exactly the tint's colour.
  for (Icon icon : {Icon::ReadyForPrint, Icon::NightMode, Icon::FilamentPresence, Icon::Wifi, Icon::Lan}) {
    auto img = image_utils::DecodeWebP(IconBytes(icon)).value();
    for (std::size_t k = 0; k < img.pix.size(); k += 4) {
      // Fainter edge pixels are left out.
      if (img.pix[k + 3] < 250) continue;
      ASSERT_EQ(img.pix[k], 255) << static_cast<int>(icon);
      ASSERT_EQ(img.pix[k + 1], 255) << static_cast<int>(icon);
    }
  }
}

}  // namespace
}  // namespace varnod::gui::artwork
