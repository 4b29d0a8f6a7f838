#include "server/modules/meridan_connect/handlers/support/link_ids.h"

#include <gtest/gtest.h>

namespace varnod::meridan_connect {
namespace {

TEST(LinkIds, TextFormAndBack) {
  Guid g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(GuidToId(g), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(GuidHex(g), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(ParseGuidText(" 00010203-0405-0607-0809-0A0B0C0D0E0F "), g);
  EXPECT_EQ(GuidFromId(GuidToId(g)), g);
  EXPECT_FALSE(ParseGuidText("0001020304").has_value());
  EXPECT_FALSE(ParseGuidText("zz010203-0405-0607-0809-0a0b0c0d0e0f").has_value());
}

TEST(LinkIds, OtherIdsMapToTheirDigest) {
  // MD5 of "abc".
  const Guid want = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(GuidFromId("abc"), want);
  EXPECT_NE(GuidFromId(" abc"), want);  // the digest is of the untrimmed text
  EXPECT_TRUE(IsZeroGuid(Guid{}));
  EXPECT_FALSE(IsZeroGuid(want));
}

}  // namespace
}  // namespace varnod::meridan_connect
