/*
 * Pins down the allocator and the upload padding with exact rectangles, pixels and error messages.
 * Each test builds its own atlases with the default margin of 1, so a texture takes two more
 * pixels in each direction than it asks for. The free lists are compared as ordered vectors, so a
 * change in the order of splitting or merging fails here even when the free area is the same.
 */
#include "gui/glimra/renderer/atlas.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace varnod::gui::glimra {
namespace {

// Returns a copy, which later allocations do not change. The pool has to exist, so Reset comes
// first.
std::vector<SDL_Rect> FreeRects(const TextureAtlas& atlas, RenderTextureAtlasClass cls) {
  return atlas.Pool(cls)->freeRects;
}

TEST(AtlasTest, BandsFollowTheTextureSizeLimit) {
  struct Case {
    std::int32_t limit;
    std::int32_t side;
    int rounded, text, other;
  };
  // A limit of 0 means none, and a limit above the wanted size changes nothing. For 2048 the two
  // smaller bands get 614 rows (614.4 rounded down) and the default band the remaining 820.
  const Case cases[] = {
      {0, 4096, 1228, 1228, 1640},
      {16384, 4096, 1228, 1228, 1640},
      {2048, 2048, 614, 614, 820},
      {3, 3, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const std::int32_t side = ConfigureAtlasSize(kDefaultAtlasSize, c.limit);
    EXPECT_EQ(side, c.side);
    TextureAtlas atlas;
    ASSERT_TRUE(atlas.Reset(side));
    EXPECT_EQ(FreeRects(atlas, AtlasClassRounded), (std::vector<SDL_Rect>{{0, 0, side, c.rounded}}));
    EXPECT_EQ(FreeRects(atlas, AtlasClassText), (std::vector<SDL_Rect>{{0, c.rounded, side, c.text}}));
    EXPECT_EQ(FreeRects(atlas, AtlasClassDefault),
              (std::vector<SDL_Rect>{{0, c.rounded + c.text, side, c.other}}));
  }
  TextureAtlas tiny;
  EXPECT_EQ(tiny.Reset(2).error().Message(), "mega atlas size 2 is too small for 3 class pools");
  EXPECT_EQ(ConfigureAtlasSize(0, 0), 1);
}

TEST(AtlasTest, SizeLimits) {
  TextureAtlas atlas;
  ASSERT_TRUE(atlas.Reset(4096));
  // 4094 and two margin pixels fill the width of 4096 exactly; one pixel more needs 4097 and
  // fails.
  EXPECT_TRUE(atlas.Allocate(4094, 10, AtlasClassDefault));
  auto too_wide = atlas.Allocate(4095, 10, AtlasClassDefault);
  ASSERT_FALSE(too_wide);
  EXPECT_EQ(too_wide.error().Message(), "texture 4095x10 exceeds mega atlas dimensions 4096x4096");
  TextureAtlas none;
  EXPECT_EQ(none.Allocate(1, 1, AtlasClassDefault).error().Message(), "mega atlas is not initialized");
}

TEST(AtlasTest, BestFitSplitsAndFreeMergesBack) {
  TextureAtlas atlas;
  ASSERT_TRUE(atlas.Reset(4096));
  const AtlasSlot slot = atlas.Allocate(100, 20, AtlasClassText).value();
  EXPECT_EQ(slot.atlasClass, AtlasClassText);
  EXPECT_EQ(slot.allocRect, (SDL_Rect{0, 1228, 102, 22}));
  EXPECT_EQ(slot.content, (SDL_Rect{1, 1229, 100, 20}));
  // The piece to the right keeps the slot's 22 rows and is 4096 - 102 = 3994 wide. The piece below
  // starts at 1228 + 22 = 1250 with 1228 - 22 = 1206 rows.
  EXPECT_EQ(FreeRects(atlas, AtlasClassText),
            (std::vector<SDL_Rect>{{102, 1228, 3994, 22}, {0, 1250, 4096, 1206}}));
  // The slot first joins the piece to its right into a strip of full width, which then joins the
  // piece below into the whole band.
  atlas.Free(slot);
  EXPECT_EQ(FreeRects(atlas, AtlasClassText), (std::vector<SDL_Rect>{{0, 1228, 4096, 1228}}));
}

TEST(AtlasTest, BestFitPrefersTheTightestRectangleAndTheEarlierOnTies) {
  TextureAtlas atlas;
  ASSERT_TRUE(atlas.Reset(4096));
  // Three strips of text; freeing the short middle one merges its hole with the space to
  // its right into one strip, which is a tighter fit for a small texture than the large
  // rest of the band.
  const AtlasSlot a = atlas.Allocate(4094, 30, AtlasClassText).value();
  // Takes 20x32 at the left of the second strip. The next texture needs the full width, so it has
  // to go below that strip.
  const AtlasSlot b = atlas.Allocate(18, 30, AtlasClassText).value();
  const AtlasSlot c = atlas.Allocate(4094, 30, AtlasClassText).value();
  (void)a;
  (void)c;
  atlas.Free(b);
  // Needs 12x12. The freed 4096x32 strip scores 4084 * 20 = 81680, while the 1132 rows left below
  // score 4084 * 1120 = 4574080.
  const AtlasSlot small = atlas.Allocate(10, 10, AtlasClassText).value();
  EXPECT_EQ(small.allocRect.x, b.allocRect.x);
  EXPECT_EQ(small.allocRect.y, b.allocRect.y);
}

TEST(AtlasTest, AFullBandSpillsIntoTheNextPoolInClassOrder) {
  TextureAtlas atlas;
  ASSERT_TRUE(atlas.Reset(100));  // bands of 30, 30 and 40 rows
  // Fill the text band with one texture of its full size.
  const AtlasSlot full = atlas.Allocate(98, 28, AtlasClassText).value();
  EXPECT_EQ(full.atlasClass, AtlasClassText);
  // 98x28 with margins is 100x30, the whole band, so the split leaves no pieces.
  EXPECT_TRUE(FreeRects(atlas, AtlasClassText).empty());
  // Takes 12x12 from the default band's 40 rows and leaves 28 rows of full width below it.
  const AtlasSlot spilled = atlas.Allocate(10, 10, AtlasClassText).value();
  EXPECT_EQ(spilled.atlasClass, AtlasClassDefault);
  // The rounded class tries default before text.
  const AtlasSlot big_rounded = atlas.Allocate(98, 28, AtlasClassRounded).value();
  EXPECT_EQ(big_rounded.atlasClass, AtlasClassRounded);
  // Needs 100x22, which fits those 28 rows and leaves 18.
  const AtlasSlot next = atlas.Allocate(98, 20, AtlasClassRounded).value();
  EXPECT_EQ(next.atlasClass, AtlasClassDefault);
  // Needs 32 rows, and no band has that many left. The message names the class asked for, not the
  // last pool tried.
  auto none = atlas.Allocate(98, 30, AtlasClassRounded);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "mega atlas has no free slot for 98x30 texture in class 2");
  // An unknown class is the default class.
  EXPECT_EQ(atlas.Allocate(2, 2, static_cast<RenderTextureAtlasClass>(7)).value().atlasClass, AtlasClassDefault);
}

TEST(AtlasTest, DeferredSpaceIsNotReusedUntilReclaimed) {
  TextureAtlas atlas;
  ASSERT_TRUE(atlas.Reset(4096));
  const AtlasSlot first = atlas.Allocate(100, 20, AtlasClassText).value();
  atlas.DeferOrFree(first, /*busy=*/true);
  EXPECT_EQ(atlas.DeferredCount(), 1u);
  // Lands directly to the right of the first slot, at x 102, where the leftover strip has exactly
  // the right height.
  const AtlasSlot second = atlas.Allocate(100, 20, AtlasClassText).value();
  EXPECT_NE(second.allocRect.x, first.allocRect.x);
  atlas.ReclaimDeferred();
  EXPECT_EQ(atlas.DeferredCount(), 0u);
  // The reclaimed rectangle shows up unmerged: its right neighbour is in use and the strip below
  // is wider than it.
  const auto& free_rects = FreeRects(atlas, AtlasClassText);
  EXPECT_NE(std::find(free_rects.begin(), free_rects.end(), first.allocRect), free_rects.end());
  // An empty slot is ignored, busy or not.
  atlas.DeferOrFree(AtlasSlot{}, true);
  EXPECT_EQ(atlas.DeferredCount(), 0u);
}

TEST(AtlasTest, CompactionTable) {
  struct Case {
    const char* name;
    std::vector<SDL_Rect> in;
    std::vector<SDL_Rect> out;
  };
  // The order of the output counts too: a merged rectangle takes the place of the earlier of its
  // two parts. In the chain, the first and third join to {0, 0, 4, 2}, and only then does the
  // second touch the result.
  const Case cases[] = {
      {"empty ones dropped", {{0, 0, 0, 5}, {1, 1, 2, 2}, {3, 3, 4, -1}}, {{1, 1, 2, 2}}},
      {"contained dropped", {{0, 0, 10, 10}, {2, 2, 3, 3}}, {{0, 0, 10, 10}}},
      {"container wins", {{2, 2, 3, 3}, {0, 0, 10, 10}}, {{0, 0, 10, 10}}},
      {"equal kept once", {{1, 1, 4, 4}, {1, 1, 4, 4}}, {{1, 1, 4, 4}}},
      {"vertical merge", {{0, 0, 4, 2}, {0, 2, 4, 3}}, {{0, 0, 4, 5}}},
      {"vertical merge reversed", {{0, 2, 4, 3}, {0, 0, 4, 2}}, {{0, 0, 4, 5}}},
      {"horizontal merge", {{0, 0, 2, 4}, {2, 0, 3, 4}}, {{0, 0, 5, 4}}},
      {"chain of merges", {{0, 0, 2, 2}, {4, 0, 2, 2}, {2, 0, 2, 2}}, {{0, 0, 6, 2}}},
      {"no shared edge", {{0, 0, 2, 2}, {0, 3, 2, 2}}, {{0, 0, 2, 2}, {0, 3, 2, 2}}},
      {"different widths", {{0, 0, 2, 2}, {0, 2, 3, 2}}, {{0, 0, 2, 2}, {0, 2, 3, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompactAtlasFreeRects(c.in), c.out) << c.name;
  }
}

TEST(AtlasTest, UploadRepeatsTheBorderPixels) {
  AtlasSlot one;
  one.allocRect = {10, 10, 3, 3};
  one.content = {11, 11, 1, 1};
  const std::vector<std::uint8_t> red = {200, 10, 20, 255};
  const AtlasUpload up = PadAtlasUpload(one, red).value();
  EXPECT_EQ(up.rect, one.allocRect);
  ASSERT_EQ(up.rgba.size(), 9u * 4);
  // With a single content pixel, all nine pixels of the block are copies of it.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(std::vector<std::uint8_t>(up.rgba.begin() + i * 4, up.rgba.begin() + i * 4 + 4), red) << i;
  }
  // A 2x2 picture A B / C D gets A A B B / A A B B / C C D D / C C D D.
  AtlasSlot two;
  two.allocRect = {0, 0, 4, 4};
  two.content = {1, 1, 2, 2};
  // Only the first byte of each pixel is set, so that byte alone tells which source pixel was
  // copied.
  const std::vector<std::uint8_t> abcd = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
  const AtlasUpload up2 = PadAtlasUpload(two, abcd).value();
  std::vector<int> reds;
  for (std::size_t i = 0; i < up2.rgba.size(); i += 4) reds.push_back(up2.rgba[i]);
  EXPECT_EQ(reds, (std::vector<int>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
  // Without margins the content goes up unchanged.
  AtlasSlot bare;
  bare.allocRect = bare.content = {5, 6, 2, 2};
  EXPECT_EQ(PadAtlasUpload(bare, abcd).value().rgba, abcd);
  // A 2x2 content needs 16 bytes.
  EXPECT_EQ(PadAtlasUpload(two, std::vector<std::uint8_t>(3)).error().Message(), "atlas slot pixels are too small");
  EXPECT_EQ(PadAtlasUpload(AtlasSlot{}, abcd).error().Message(), "atlas slot has invalid content size");
}

}  // namespace
}  // namespace varnod::gui::glimra
