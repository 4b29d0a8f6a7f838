// The board's ADXL345 accelerometers, mounted on a tool head that hangs on the
// carriage by a spring per axis: what the chips measure follows the steppers' motion
// through a damped oscillator of the frequency a test sets.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "sim/mcu/simmcu.h"

namespace sim::mcu {

struct SimMcu::AccelSim {
  // One axis of the tool head: the carriage position is the sum of the steppers' step
  // counts times their mm per step; the head follows it with this resonance.
  struct Axis {
    std::vector<std::pair<int, double>> steppers;  // (stepper oid, mm per step)
    double freq = 0;                               // Hz; 0 follows the carriage rigidly
    double damping = 0.1;
  };
  // The head's motion along one axis relative to the ground.
  struct Oscillator {
    bool started = false;
    double q = 0, v = 0;  // position (mm) and velocity (mm/s)
    double last_p = 0;    // carriage position at the previous step
    double accel = 0;     // what the chip measures (mm/s²)
  };
  struct Chip {
    int spi_oid = -1;
    std::map<std::uint8_t, std::uint8_t> regs;
    std::uint32_t rest_ticks = 0;
    std::uint64_t start_clock = 0;   // clock of sample 0 of the running stream
    std::uint64_t samples_sent = 0;  // records sent since the stream started
    std::uint16_t sequence = 0;      // of the next bulk message
    double ticks_per_sample = 0;
    double model_clock = 0;  // the oscillators have run up to this clock
    Oscillator osc[3];
  };
  // Runs a chip's oscillators on to `clock` with the board's steppers.
  void RunOscillators(SimMcu& board, Chip& chip, std::uint64_t clock);

  Axis axes[3];
  std::map<int, Chip> chips;       // by sensor oid
  std::map<int, int> chip_of_spi;  // SPI device oid -> sensor oid
};

}  // namespace sim::mcu
