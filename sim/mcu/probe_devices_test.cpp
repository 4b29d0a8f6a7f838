/*
 * Checks the train decoder and the pulse decoder against inputs built by hand. Frame lays out one
 * byte, Train joins frames, and AddTrain turns the bits into the timed level changes that
 * DecodeEffectorTrain reads back.
 */
#include "sim/mcu/probe_devices.h"

#include <gtest/gtest.h>

namespace sim::mcu {
namespace {

constexpr double kFreq = 1000000;  // 1000 ticks a bit

// The level changes of `bits` from `start` (ms), as a host sends them: only changes, and
// back to idle after the last bit.
void AddTrain(std::vector<PinChange>* out, int start_ms, const std::vector<int>& bits, int idle) {
  int last = idle;
  int t = start_ms;
  for (int b : bits) {
    const int level = b ^ idle;
    // With idle 1 the level is the inverse of the bit. The two leading 0 bits cause no change, so
    // a train started at 100 ms has its first edge at tick 102000.
    if (level != last) out->push_back({static_cast<std::uint64_t>(t) * 1000, static_cast<std::uint32_t>(level)});
    last = level;
    ++t;
  }
  if (last != idle) out->push_back({static_cast<std::uint64_t>(t) * 1000, static_cast<std::uint32_t>(idle)});
}

// 131 is 1000 0011 and becomes 0010 1000 1 0011 0.
std::vector<int> Frame(int b) {
  std::vector<int> bits = {0, 0, 1, 0};
  for (int n = 7; n >= 4; --n) bits.push_back((b >> n) & 1);
  bits.push_back(((b >> 4) & 1) ^ 1);
  for (int n = 3; n >= 0; --n) bits.push_back((b >> n) & 1);
  bits.push_back((b & 1) ^ 1);
  return bits;
}

std::vector<int> Train(const std::vector<int>& bytes) {
  std::vector<int> bits;
  for (int b : bytes) {
    const auto f = Frame(b);
    bits.insert(bits.end(), f.begin(), f.end());
  }
  return bits;
}

TEST(EffectorTrain, BytesAreReadBackFromTheLevelChanges) {
  for (int idle : {0, 1}) {
    SCOPED_TRACE(idle);
    std::vector<PinChange> changes;
    AddTrain(&changes, 100, Train({131, 131}), idle);
    AddTrain(&changes, 500, Train({105, 40, 215}), idle);
    AddTrain(&changes, 900, Train({255, 0}), idle);
    EXPECT_EQ(DecodeEffectorTrain(changes, idle, kFreq), (std::vector<int>{131, 131, 105, 40, 215, 255, 0}));
  }
  // A frame whose check bit is wrong.
  std::vector<int> bad = Frame(131);
  // Bit 13 is the inverse of bit 0. For 131 it is 0, so the flip makes it equal to bit 0.
  bad[13] ^= 1;
  std::vector<PinChange> changes;
  AddTrain(&changes, 10, bad, 0);
  EXPECT_EQ(DecodeEffectorTrain(changes, 0, kFreq), std::vector<int>{-1});
  EXPECT_EQ(DecodeEffectorTrain({}, 0, kFreq), std::vector<int>{});
}

TEST(BLTouchPulses, EachCommandIsKnownByItsHighTime) {
  EXPECT_EQ(BLTouchCommand(0.000650), "pin_down");
  EXPECT_EQ(BLTouchCommand(0.001480), "pin_up");
  EXPECT_EQ(BLTouchCommand(0.002190), "reset");
  EXPECT_EQ(BLTouchCommand(0.001884), "output_mode_store");
  // 1 ms lies between the pin_down and pin_up pulses and names neither.
  EXPECT_EQ(BLTouchCommand(0.001000), "");
}

}  // namespace
}  // namespace sim::mcu
