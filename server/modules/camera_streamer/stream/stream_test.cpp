#include "server/modules/camera_streamer/stream/stream.h"

#include <gtest/gtest.h>

namespace varnod::modules::camera_streamer::stream {
namespace {

TEST(StreamFrame, LengthPrefixedWithinLimits) {
  const std::string largest(kMaxPacket, 'x');
  auto framed = Frame(largest);
  ASSERT_TRUE(framed);
  EXPECT_EQ(framed->substr(0, 4), std::string("\x00\x40\x00\x00", 4));
  EXPECT_EQ(framed->size(), kMaxPacket + 4);
  EXPECT_EQ(*Frame("ab"), std::string("\x00\x00\x00\x02" "ab", 6));
  for (const std::string& bad : {std::string(), std::string(kMaxPacket + 1, 'x')}) {
    auto refused = Frame(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "invalid H.264 packet size");
  }
}

TEST(StreamFrame, KeyFramesHoldAnIdrSliceAndBothParameterSets) {
  const std::string sps("\x00\x00\x00\x01\x67\x42", 6), pps("\x00\x00\x01\x68\xce", 5), idr("\x00\x00\x01\x65\x88", 5),
      slice("\x00\x00\x01\x41\x9a", 5);
  EXPECT_TRUE(IsKeyFrame(sps + pps + idr));
  EXPECT_TRUE(IsKeyFrame(idr + pps + sps)) << "in any order";
  EXPECT_FALSE(IsKeyFrame(sps + pps + slice));
  EXPECT_FALSE(IsKeyFrame(pps + idr));
  // A start code too close to the end carries no unit type.
  EXPECT_FALSE(HasNalUnit(std::string("\x00\x00\x01", 3), 1));
  EXPECT_TRUE(HasNalUnit(slice, 1));
}

}  // namespace
}  // namespace varnod::modules::camera_streamer::stream
