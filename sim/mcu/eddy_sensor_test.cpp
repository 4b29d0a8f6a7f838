// The simulated LDC1612's registers as the host's driver reads and writes them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/mcu/i2c_chips.h"

namespace sim::mcu {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SimLdc1612, AnswersItsIdentifiersAndKeepsSixteenBitRegisters) {
  I2cChips chips;
  ASSERT_EQ(chips.Control({"add", "42", "ldc1612"}), "ok");
  ASSERT_NE(chips.Find(42), nullptr);
  EXPECT_EQ(chips.Find(43), nullptr);
  EXPECT_EQ(chips.Transfer(42, {0x7E}, 2), Bytes({0x54, 0x49}));
  EXPECT_EQ(chips.Transfer(42, {0x7F}, 2), Bytes({0x30, 0x55}));
  // A configuration write, high byte first, reads back; the identifiers are read-only.
  EXPECT_EQ(chips.Transfer(42, {0x14, 0x20, 0x01}, 0), Bytes());
  EXPECT_EQ(chips.Transfer(42, {0x14}, 2), Bytes({0x20, 0x01}));
  EXPECT_EQ(chips.Transfer(42, {0x7E, 0x00, 0x00}, 0), Bytes());
  EXPECT_EQ(chips.Transfer(42, {0x7E}, 2), Bytes({0x54, 0x49}));
  // The writes stay recorded for the board's divider and for tests.
  EXPECT_EQ(chips.Find(42)->writes.size(), 6u);
  EXPECT_FALSE(chips.Transfer(43, {0x7E}, 2).has_value()) << "no chip: NACK";
}

}  // namespace
}  // namespace sim::mcu
