// The factory calibration of the BMP180, BMP280, BME280, BMP388 and BME680 and the
// conversion of their raw readings into temperature (°C), pressure (Pa), relative
// humidity (%) and the BME680's gas resistance (ohm), in double precision as the chips'
// data sheets give it.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "motionhost/internal/extras/bus/bus.h"

namespace zelto::extras::bme280 {

struct DigParams {
  double T1 = 0, T2 = 0, T3 = 0;
  double P1 = 0, P2 = 0, P3 = 0, P4 = 0, P5 = 0, P6 = 0, P7 = 0, P8 = 0, P9 = 0, P10 = 0, P11 = 0;
  double H1 = 0, H2 = 0, H3 = 0, H4 = 0, H5 = 0, H6 = 0, H7 = 0;
  double G1 = 0, G2 = 0, G3 = 0;
  double AC1 = 0, AC2 = 0, AC3 = 0, AC4 = 0, AC5 = 0, AC6 = 0, B1 = 0, B2 = 0, MB = 0, MC = 0, MD = 0;
};

// The calibration blocks a chip needs (CAL_2 only for the BME280 and BME680):
// "bme280: short calibration data: %d, need %d" for a shorter block.
common::Status CheckCalLen(const std::string& chip, const bus::Bytes& cal1, const bus::Bytes& cal2);
common::Result<DigParams> ParseCalibration(const std::string& chip, const bus::Bytes& cal1, const bus::Bytes& cal2);

// BMP280, BME280, BME680: (temperature, t_fine).
std::pair<double, double> CompensateTemp(const DigParams& d, double raw);
double CompensatePressureBme280(const DigParams& d, double raw, double t_fine);
double CompensatePressureBme680(const DigParams& d, double raw, double t_fine);
double CompensateHumidityBme280(const DigParams& d, double raw, double t_fine);
double CompensateHumidityBme680(const DigParams& d, double raw, double temp);
// BMP388: the temperature, limited to -40..85 °C (it is also the t_fine of the pressure).
double CompensateTempBmp388(const DigParams& d, double raw);
double CompensatePressureBmp388(const DigParams& d, double raw, double t_fine);
// BMP180: (temperature, t_fine); the pressure of a raw value already shifted by 8 - oss.
std::pair<double, double> CompensateTempBmp180(const DigParams& d, double raw);
double CompensatePressureBmp180(const DigParams& d, double raw, double t_fine, int oss);
// BME680 gas resistance of the raw value and range, with the range-switching error byte.
double GasResistance(int raw, int range, int range_switching_error);
// BME680 heater set-point code (the low 8 bits go to RES_HEAT_0), from the heater
// calibration bytes at 0x00 to 0x02.
int HeaterCode(const DigParams& d, double target, double ambient, std::int8_t res_heat_val, int res_heat_range);
// BME680 heating time code of a duration in ms.
int GasWaitCode(int duration_ms);

}  // namespace zelto::extras::bme280
