#include "motionhost/internal/extras/tmc_uart/tmc_uart.h"

#include <gtest/gtest.h>

namespace zelto::extras::tmc_uart {
namespace {

std::vector<std::uint8_t> Hex(std::initializer_list<int> v) { return std::vector<std::uint8_t>(v.begin(), v.end()); }

TEST(TmcUartFramingTest, ReadRequestOfRegister2) {
  EXPECT_EQ(CalcCRC8(Hex({0xF5, 0x00, 0x02})), 0xC8);
  EXPECT_EQ(EncodeRead(0xF5, 0, 0x02), Hex({0xEA, 0x03, 0x48, 0x20, 0xE4}));
  EXPECT_EQ(EncodeWrite(0xF5, 1, 0x80, 0x12345678).size(), 10u);
}

TEST(TmcUartFramingTest, RepliesAreValidatedWhole) {
  const auto reply = EncodeWrite(0x05, 0xFF, 0x6C, 0x10000053);
  EXPECT_EQ(DecodeRead(0x6C, reply), std::optional<std::uint32_t>(0x10000053));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::uint8_t reg;
  } bad[] = {
      {"9 bytes", std::vector<std::uint8_t>(reply.begin(), reply.end() - 1), 0x6C},
      {"another register", reply, 0x6B},
      {"wrong sync", EncodeWrite(0x15, 0xFF, 0x6C, 0x10000053), 0x6C},
  };
  for (const auto& c : bad) EXPECT_FALSE(DecodeRead(c.reg, c.data).has_value()) << c.what;
  // A flipped stop bit (bit 9 of the stream) and a flipped data bit (the CRC no longer
  // matches) are both caught.
  auto stop = reply;
  stop[1] ^= 0x02;
  EXPECT_FALSE(DecodeRead(0x6C, stop).has_value());
  auto data = reply;
  data[4] ^= 0x04;
  EXPECT_FALSE(DecodeRead(0x6C, data).has_value());
}

}  // namespace
}  // namespace zelto::extras::tmc_uart
