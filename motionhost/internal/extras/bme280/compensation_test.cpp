/*
 * Checks the calibration decoding and the conversion formulas against worked examples, limits and
 * edge values. Some tests run raw bytes through ParseCalibration, while others fill a DigParams by
 * hand so that a formula can be tried without a byte layout.
 */
#include "motionhost/internal/extras/bme280/compensation.h"

#include <gtest/gtest.h>

namespace zelto::extras::bme280 {
namespace {

// The BMP280 data sheet's worked example, in little-endian calibration bytes.
const bus::Bytes kExampleCal1 = {0x70, 0x6B, 0x43, 0x67, 0x18, 0xFC, 0x7D, 0x8E, 0x43, 0xD6, 0xD0, 0x0B, 0x27,
                                 0x0B, 0x8C, 0x00, 0xF9, 0xFF, 0x8C, 0x3C, 0xF8, 0xC6, 0x70, 0x17, 0x00, 0x4B};

TEST(Bme280CompensationTest, TheDataSheetsWorkedExample) {
  auto d = ParseCalibration("BMP280", kExampleCal1, {});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->T1, 27504);
  EXPECT_EQ(d->T3, -1000);
  EXPECT_EQ(d->P9, 6000);
  // The t_fine from this call feeds the pressure below, so an error in the temperature shows up in
  // both.
  const auto [temp, t_fine] = CompensateTemp(*d, 519888);
  EXPECT_NEAR(temp, 25.08, 0.005);
  EXPECT_NEAR(t_fine, 128422.287, 0.001);
  EXPECT_NEAR(CompensatePressureBme280(*d, 415148, t_fine), 100653.27, 0.01);
}

TEST(Bme280CompensationTest, HumidityCoefficientsAndLimits) {
  bus::Bytes cal2(16, 0);
  // Byte 4 is shared: its low half 0xC goes to H4 and its high half 0x2 to H5, while 0xF1 makes H4
  // negative.
  cal2[3] = 0xF1, cal2[4] = 0x2C, cal2[5] = 0x03;
  auto d = ParseCalibration("BME280", kExampleCal1, cal2);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->H4, -15 * 16 + 12);
  EXPECT_EQ(d->H5, 3 * 16 + 2);
  EXPECT_EQ(d->H1, 0x4B);
  DigParams h;
  h.H2 = 365, h.H4 = 300, h.H5 = 50, h.H6 = 30, h.H3 = 0, h.H1 = 75;
  // A raw value of 0 gives about -107 % and 65535 about 250 % before the limits, so both ends of
  // the clamp are reached.
  EXPECT_EQ(CompensateHumidityBme280(h, 0, 100000), 0.);
  EXPECT_EQ(CompensateHumidityBme280(h, 65535, 100000), 100.);
  // One byte less than the minimum is used here and for the BMP180, which pins down the exact
  // lengths.
  EXPECT_EQ(ParseCalibration("BME280", kExampleCal1, bus::Bytes(15, 0)).error().Message(),
            "bme280: short calibration data: 15, need 16");
  EXPECT_EQ(ParseCalibration("BMP180", bus::Bytes(21, 0), {}).error().Message(),
            "bme280: short calibration data: 21, need 22");
}

TEST(Bme280CompensationTest, Bme680Coefficients) {
  bus::Bytes cal2(16, 0);
  cal2[2] = 0x80;  // H1's top bits: negative as a 12-bit number
  cal2[1] = 0x05;
  auto d = ParseCalibration("BME680", kExampleCal1, cal2);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->H1, 0x805 - 4096);
  EXPECT_EQ(GasResistance(512, 15, 0), 244.140625) << "the denominator equals v";
  // The pairs sit on the edges: 63 is the last value without a division, 64 the first with one,
  // and 4031 the last below the fixed 0xFF.
  const std::pair<int, int> waits[] = {{150, 0x65}, {63, 0x3F}, {64, 0x50}, {1000, 0xBE}, {4031, 0xFE}, {4032, 0xFF}};
  for (auto [ms, code] : waits) EXPECT_EQ(GasWaitCode(ms), code) << ms;
  DigParams g;
  g.G1 = 16, g.G2 = 0, g.G3 = 0;
  // part5 = 50 × (1 + 0.00235 × 320) = 87.6; 3.4 × (87.6 − 25) = 212.84.
  EXPECT_EQ(HeaterCode(g, 320, 0, 0, 0), 212);
}

TEST(Bme280CompensationTest, Bmp388Limits) {
  DigParams d;
  d.T1 = 0, d.T2 = 1e-3, d.T3 = 0;
  // Without the limits these inputs would give -45 and 90 degrees.
  EXPECT_EQ(CompensateTempBmp388(d, -45000), -40.);
  EXPECT_EQ(CompensateTempBmp388(d, 90000), 85.);
  d.P5 = 1000;  // far below 30000 Pa
  EXPECT_EQ(CompensatePressureBmp388(d, 0, 20), 30000.);
}

TEST(Bme280CompensationTest, Bmp180DataSheetExample) {
  DigParams d;
  d.AC1 = 408, d.AC2 = -72, d.AC3 = -14383, d.AC4 = 32741, d.AC5 = 32757, d.AC6 = 23153, d.B1 = 6190, d.B2 = 4;
  d.MB = -32768, d.MC = -8711, d.MD = 2868;
  // Filling the coefficients directly leaves the big-endian decoding out of this test.
  const auto [temp, t_fine] = CompensateTempBmp180(d, 27898);
  EXPECT_NEAR(temp, 15.0, 0.05);
  // The data sheet's integer arithmetic gives 69964 Pa.
  EXPECT_NEAR(CompensatePressureBmp180(d, 23843, t_fine, 0), 69964., 5.);
}

}  // namespace
}  // namespace zelto::extras::bme280
