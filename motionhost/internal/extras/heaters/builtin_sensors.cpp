#include "motionhost/internal/extras/heaters/heaters.h"

namespace zelto::heaters {

// Parsed as "temperature_sensors.cfg" when the first heater or sensor is set up. The
// module sections load the modules that register the built-in sensor types; the
// thermistor sections define the built-in thermistor types.
const char* const kBuiltinSensorsConfig = R"cfg(# Loads the default temperature sensors of the printer.

########################################
# Sensor modules
########################################

# AD595, AD597, AD8494, AD8495, AD8496, AD8497, PT100 INA826, PT1000, PT500
[adc_temperature]

# BME280
[bme280]

# DS18B20
[ds18b20]

# SI7013, SI7020, SI7021, SHT21, HTU21D
[htu21d]

# SHT3X
[sht3x]

# AHT10, AHT1X, AHT2X, AHT3X
[aht10]

# LM75
[lm75]

# MAX6675, MAX31855, MAX31856, MAX31865
[spi_temperature]

# The host computer's own temperature
[temperature_host]

# The microcontroller's own temperature
[temperature_mcu]

# Several sensors combined into one
[temperature_combined]

########################################
# Default thermistors
########################################

# Values from the maker's data sheet
[thermistor ATC Semitec 104GT-2]
temperature1: 20
resistance1: 126800
temperature2: 150
resistance2: 1360
temperature3: 300
resistance3: 80.65

# Values from the maker's data sheet
[thermistor ATC Semitec 104NT-4-R025H42G]
temperature1: 25
resistance1: 100000
temperature2: 160
resistance2: 1074
temperature3: 300
resistance3: 82.78

# Values from the maker's data sheet
[thermistor EPCOS 100K B57560G104F]
temperature1: 25
resistance1: 100000
temperature2: 150
resistance2: 1641.9
temperature3: 250
resistance3: 226.15

# Values measured on a typical sensor
[thermistor Generic 3950]
temperature1: 25
resistance1: 100000
temperature2: 150
resistance2: 1770
temperature3: 250
resistance3: 230

# Values from the maker's data sheet
[thermistor SliceEngineering 450]
temperature1: 25
resistance1: 500000
temperature2: 200
resistance2: 3734
temperature3: 400
resistance3: 240

# Values from the maker's data sheet
[thermistor TDK NTCG104LH104JT1]
temperature1: 25
resistance1: 100000
temperature2: 50
resistance2: 31230
temperature3: 125
resistance3: 2066

# Values from the maker's data sheet
[thermistor Honeywell 100K 135-104LAG-J01]
temperature1: 25
resistance1: 100000
beta: 3974

# Values from the maker's data sheet
[thermistor NTC 100K MGB18-104F39050L32]
temperature1: 25
resistance1: 100000
beta: 4100
)cfg";

}  // namespace zelto::heaters
