/*
 * Turns the calibration bytes and raw readings of these sensors into physical values by
 * floating-point polynomials. ParseCalibration checks the block lengths, then decodes the bytes
 * into a DigParams, which the compensation functions and HeaterCode take as read-only input.
 * Temperature has to be computed first, because the pressure functions and the BME280 humidity
 * need the fine temperature it yields, while the BME680 humidity takes the temperature itself.
 * Nothing is kept between calls, so the caller carries the DigParams and t_fine along.
 */
#include "motionhost/internal/extras/bme280/compensation.h"

#include <algorithm>
#include <cmath>

namespace zelto::extras::bme280 {

namespace {

// These readers do no bounds check of their own. ParseCalibration calls CheckCalLen first, so a
// new field at a higher offset also needs a larger minimum length there.
double U8(const bus::Bytes& b, std::size_t i) { return b[i]; }
double S8(const bus::Bytes& b, std::size_t i) { return static_cast<std::int8_t>(b[i]); }
double U16(const bus::Bytes& b, std::size_t i) { return static_cast<std::uint16_t>(b[i] | b[i + 1] << 8); }
// The 16-bit cast brings back the sign after the bytes are joined as an int: 0x18, 0xFC gives
// 0xFC18 = 64536, which becomes -1000.
double S16(const bus::Bytes& b, std::size_t i) { return static_cast<std::int16_t>(b[i] | b[i + 1] << 8); }
double U16BE(const bus::Bytes& b, std::size_t i) { return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]); }
double S16BE(const bus::Bytes& b, std::size_t i) { return static_cast<std::int16_t>(b[i] << 8 | b[i + 1]); }
// A 12-bit two's-complement number.
double S12(int v) { return v >= 2048 ? v - 4096 : v; }

struct GasConstant {
  double k1, k2;
};
// GasResistance indexes this table with the 4-bit gas range, so it must keep 16 entries in range
// order.
constexpr GasConstant kGasConstants[16] = {
    {1.0, 8000000.0}, {1.0, 4000000.0},  {1.0, 2000000.0},    {1.0, 1000000.0}, {1.0, 499500.4995}, {0.99, 248262.1648},
    {1.0, 125000.0},  {0.992, 63004.03226}, {1.0, 31281.28128}, {1.0, 15625.0},  {0.998, 7812.5},    {0.995, 3906.25},
    {1.0, 1953.125},  {0.99, 976.5625},  {1.0, 488.28125},    {1.0, 244.140625}};

}  // namespace

common::Status CheckCalLen(const std::string& chip, const bus::Bytes& cal1, const bus::Bytes& cal2) {
  // These defaults also hold for a chip name not tested below, so such a name is not refused here.
  std::size_t need1 = 26, need2 = 0;
  if (chip == "BMP180") need1 = 22;
  if (chip == "BMP388") need1 = 21;
  if (chip == "BME280" || chip == "BME680") need2 = 16;
  if (cal1.size() < need1) {
    return common::Fail(common::Errorf("bme280: short calibration data: %d, need %d", cal1.size(), need1));
  }
  if (cal2.size() < need2) {
    return common::Fail(common::Errorf("bme280: short calibration data: %d, need %d", cal2.size(), need2));
  }
  return common::Ok();
}

common::Result<DigParams> ParseCalibration(const std::string& chip, const bus::Bytes& c1, const bus::Bytes& c2) {
  // This must stay ahead of the decoding, since the branches below index both blocks directly.
  RETURN_IF_ERROR(CheckCalLen(chip, c1, c2));
  DigParams d;
  if (chip == "BMP180") {
    d.AC1 = S16BE(c1, 0), d.AC2 = S16BE(c1, 2), d.AC3 = S16BE(c1, 4), d.AC4 = U16BE(c1, 6), d.AC5 = U16BE(c1, 8);
    d.AC6 = U16BE(c1, 10), d.B1 = S16BE(c1, 12), d.B2 = S16BE(c1, 14), d.MB = S16BE(c1, 16), d.MC = S16BE(c1, 18);
    d.MD = S16BE(c1, 20);
    return d;
  }
  if (chip == "BMP388") {
    // The powers of two are folded into the BMP388 coefficients here, so its two compensation
    // functions are plain polynomials without scaling. Changing a factor here changes their
    // results directly.
    d.T1 = U16(c1, 0) * std::ldexp(1., 8), d.T2 = U16(c1, 2) / std::ldexp(1., 30), d.T3 = S8(c1, 4) / std::ldexp(1., 48);
    d.P1 = (S16(c1, 5) - 16384.) / std::ldexp(1., 20), d.P2 = (S16(c1, 7) - 16384.) / std::ldexp(1., 29);
    d.P3 = S8(c1, 9) / std::ldexp(1., 32), d.P4 = S8(c1, 10) / std::ldexp(1., 37), d.P5 = U16(c1, 11) * 8.;
    d.P6 = U16(c1, 13) / 64., d.P7 = S8(c1, 15) / 256., d.P8 = S8(c1, 16) / 32768.;
    d.P9 = S16(c1, 17) / std::ldexp(1., 48), d.P10 = S8(c1, 19) / std::ldexp(1., 48);
    d.P11 = S8(c1, 20) / std::ldexp(1., 65);
    return d;
  }
  if (chip == "BME680") {
    // T1 comes from the second block here, unlike on the other chips. P6 and P7 below are also
    // stored in swapped order, at offsets 17 and 16.
    d.T1 = U16(c2, 8), d.T2 = S16(c1, 2), d.T3 = S8(c1, 4);
    d.P1 = U16(c1, 6), d.P2 = S16(c1, 8), d.P3 = U8(c1, 10), d.P4 = S16(c1, 12), d.P5 = S16(c1, 14);
    d.P6 = S8(c1, 17), d.P7 = S8(c1, 16), d.P8 = S16(c1, 20), d.P9 = S16(c1, 22), d.P10 = U8(c1, 24);
    // H1 and H2 share byte 1 of the second block: H1 takes its low four bits and H2 its high four.
    d.H1 = S12(c2[2] * 16 + (c2[1] & 0x0F)), d.H2 = S12(c2[0] * 16 + (c2[1] >> 4));
    d.H3 = S8(c2, 3), d.H4 = S8(c2, 4), d.H5 = S8(c2, 5), d.H6 = U8(c2, 6), d.H7 = S8(c2, 7);
    d.G1 = S8(c2, 12), d.G2 = S16(c2, 10), d.G3 = S8(c2, 13);
    return d;
  }
  // The BMP280 and BME280 share this layout, and any name not matched above ends up here too.
  d.T1 = U16(c1, 0), d.T2 = S16(c1, 2), d.T3 = S16(c1, 4);
  d.P1 = U16(c1, 6), d.P2 = S16(c1, 8), d.P3 = S16(c1, 10), d.P4 = S16(c1, 12), d.P5 = S16(c1, 14);
  d.P6 = S16(c1, 16), d.P7 = S16(c1, 18), d.P8 = S16(c1, 20), d.P9 = S16(c1, 22);
  if (chip == "BME280") {
    d.H1 = U8(c1, 25), d.H2 = S16(c2, 0), d.H3 = U8(c2, 2);
    // H4 and H5 share byte 4, low half and high half. The sign comes from the full byte: 0xF1 with
    // low half 0xC gives -15 * 16 + 12 = -228.
    d.H4 = S8(c2, 3) * 16 + (c2[4] & 0x0F), d.H5 = S8(c2, 5) * 16 + (c2[4] >> 4), d.H6 = S8(c2, 6);
  }
  return d;
}

// The result is a linear term plus a small quadratic one. With T1 = 27504, T2 = 26435, T3 = -1000
// and a raw value of 519888 they are about 128793 and -371, so t_fine is about 128422 and the
// temperature 25.08.
std::pair<double, double> CompensateTemp(const DigParams& d, double t) {
  const double part1 = (t / 16384. - d.T1 / 1024.) * d.T2;
  const double x = t / 131072. - d.T1 / 8192.;
  const double t_fine = part1 + x * x * d.T3;
  return {t_fine / 5120., t_fine};
}

double CompensatePressureBme280(const DigParams& d, double p, double t_fine) {
  const double a = t_fine / 2. - 64000.;
  const double c = d.P1 * (1. + (d.P2 * a + d.P3 * a * a / 524288.) / 524288. / 32768.);
  // c is the divisor below and becomes zero when P1 is zero, as in a default DigParams; the result
  // is then 0 instead of an infinity or NaN.
  if (c == 0.) return 0.;
  const double q = 6250. * (1048576. - p - (65536. * d.P4 + (2. * d.P5 * a + d.P6 * a * a / 32768.) / 4.) / 4096.) / c;
  // q is the first estimate and the rest a small correction computed from it. In the BMP280
  // example q is about 100718 and the correction about -64.6.
  return q + (d.P7 + d.P8 * q / 32768. + d.P9 * q * q / 2147483648.) / 16.;
}

// Same scheme as the BME280 pressure, but with other divisors for P3 and P6, a cubic term in P10
// and P7 weighted by 128, so the two functions can't be swapped.
double CompensatePressureBme680(const DigParams& d, double p, double t_fine) {
  const double a = t_fine / 2. - 64000.;
  const double c = d.P1 * (1. + (d.P2 * a + d.P3 * a * a / 16384.) / 524288. / 32768.);
  if (c == 0.) return 0.;
  const double q = 6250. * (1048576. - p - (65536. * d.P4 + (2. * d.P5 * a + d.P6 * a * a / 131072.) / 4.) / 4096.) / c;
  const double r = q / 256.;
  return q + (d.P8 * q / 32768. + d.P9 * q * q / 2147483648. + d.P10 * r * r * r / 131072. + 128. * d.P7) / 16.;
}

double CompensateHumidityBme280(const DigParams& d, double h, double t_fine) {
  // t_fine / 5120 is the temperature, so x is zero at 76800 / 5120 = 15 °C and the temperature
  // terms vanish there.
  const double x = t_fine - 76800.;
  double v = (h - (64. * d.H4 + d.H5 * x / 16384.)) * (d.H2 / 65536.) *
             (1. + d.H6 * x / 67108864. * (1. + d.H3 * x / 67108864.));
  // The H1 term depends on the humidity found so far, so it has to come after the temperature
  // correction and before the limits.
  v = v * (1. - d.H1 * v / 524288.);
  return std::clamp(v, 0., 100.);
}

// t is the temperature in degrees, not t_fine; passing t_fine would inflate the temperature terms
// 5120 times.
double CompensateHumidityBme680(const DigParams& d, double h, double t) {
  const double part1 = h - (16. * d.H1 + d.H3 / 2. * t);
  const double part2 = part1 * (d.H2 / 262144.) * (1. + d.H4 / 16384. * t + d.H5 / 1048576. * t * t);
  return std::clamp(part2 + (d.H6 / 16384. + d.H7 / 2097152. * t) * part2 * part2, 0., 100.);
}

double CompensateTempBmp388(const DigParams& d, double t) {
  const double diff = t - d.T1;
  return std::clamp(d.T2 * diff + d.T3 * diff * diff, -40., 85.);
}

// o1 is the offset, o2 the part linear in the raw pressure and o3 its square and cubic parts, with
// coefficients that mostly vary with temperature. A result outside 30000 to 125000 is reported as
// the nearer limit.
double CompensatePressureBmp388(const DigParams& d, double p, double tau) {
  const double o1 = d.P5 + d.P6 * tau + d.P7 * tau * tau + d.P8 * tau * tau * tau;
  const double o2 = p * (d.P1 + d.P2 * tau + d.P3 * tau * tau + d.P4 * tau * tau * tau);
  const double o3 = p * p * (d.P9 + d.P10 * tau) + d.P11 * p * p * p;
  return std::clamp(o1 + o2 + o3, 30000., 125000.);
}

// With the data sheet's coefficients and u = 27898, x1 is about 4743.4 and x2 about -2343.9, so
// t_fine is about 2399.5 and the temperature 15.05.
std::pair<double, double> CompensateTempBmp180(const DigParams& d, double u) {
  const double x1 = d.AC5 * (u - d.AC6) / 32768.;
  const double x2 = 2048. * d.MC / (x1 + d.MD);
  const double t_fine = x1 + x2;
  return {(t_fine + 8.) / 16. / 10., t_fine};
}

double CompensatePressureBmp180(const DigParams& d, double p, double t_fine, int oss) {
  const double b6 = t_fine - 4000.;
  const double s = b6 * b6 / 4096.;
  // The fraction is cut off before the shift, so the result follows the integer scheme at this
  // point: 1689.49 becomes 1689, and with oss = 0 b3 is 1691 / 4 = 422.75.
  const auto n32 = static_cast<std::int32_t>(d.AC2 * b6 / 2048. + d.B2 * s / 2048. + 4. * d.AC1);
  // Shifting by the full width of the type or more is undefined in C++, so an oss of 32 and up
  // yields 0 here and in b7. The 64-bit type leaves room for the smaller shifts.
  const std::int64_t n = oss >= 32 ? 0 : static_cast<std::int64_t>(n32) << oss;
  const double b3 = static_cast<double>(n + 2) / 4.;
  const double b4 = d.AC4 * (32768. + (d.B1 * s / 65536. + d.AC3 * b6 / 8192. + 2.) / 4.) / 32768.;
  const double b7 = (p - b3) * static_cast<double>(oss >= 32 ? 0 : 50000 >> oss);
  const double q = 2. * b7 / b4;
  const double r = q / 256.;
  return q + (-7357. * q / 65536. + 3038. * r * r / 65536. + 3791.) / 16.;
}

double GasResistance(int raw, int range, int range_switching_error) {
  // The mask keeps the index within the 16 entries whatever the caller passes.
  const GasConstant& k = kGasConstants[range & 0x0F];
  const double v = (1340. + 5. * range_switching_error) * k.k1;
  return k.k2 * v / (raw - 512. + v);
}

int HeaterCode(const DigParams& d, double target, double ambient, std::int8_t val, int range) {
  const double part1 = 49. + d.G1 / 16.;
  const double part2 = 0.00235 + 0.0005 * d.G2 / 32768.;
  const double part3 = d.G3 / 1024.;
  const double part4 = part1 * (1. + part2 * target);
  const double part5 = part4 + part3 * ambient;
  // The cast drops the fraction rather than rounding. A larger range shrinks the factor 4 / (4 +
  // range), from 1 at range 0 to 0.8 at range 1.
  return static_cast<int>(3.4 * (part5 * (4. / (4. + range)) * (1. / (1. + 0.002 * val)) - 25.));
}

// The code holds a value of up to 63 in its low six bits and a power of four above them. 150
// becomes 37 with factor 1, so 37 + 64 = 0x65, which stands for 148 ms because the division rounds
// down.
int GasWaitCode(int duration) {
  // 4032 is 63 * 64, the largest duration that factor 3 can express; this limit keeps the factor
  // within two bits.
  if (duration >= 4032) return 0xFF;
  int factor = 0;
  while (duration > 63) {
    duration /= 4;
    ++factor;
  }
  return duration + factor * 64;
}

}  // namespace zelto::extras::bme280
