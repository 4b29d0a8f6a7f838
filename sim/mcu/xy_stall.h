// A stepper driver's stall output as XY probing by stall detection meets it: an input
// pin (the driver's diagnostic line wired as the axis' endstop) that reads 1 while the
// head stands against a circular wall, or while the driver, set more sensitive than its
// motor's free running allows, stalls spuriously as soon as its motor runs.
//
// The head's X and Y follow the steppers as a bed probe's tip does (an origin plus step
// counts times millimetres per step, so CoreXY's sum and difference can be described).
// A wall is the outline of a printed circle (a tower, a circular feature): the head
// meets it where its distance from the centre is at most the radius. Stall detection
// reports a loaded motor, so the line reads 1 only while the head runs into the wall;
// standing against it, or backing away from it, the head runs free. The sensitivity is
// the driver's stall threshold field (SGTHRS, register 0x40 of a TMC2209 on a UART
// line); a value above the limit of its motor stalls while that motor has steps to run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/mcu/bed_probe.h"

namespace sim::mcu {

inline constexpr double kArcWall = 1.0;

struct StallCircle {
  double x = 0, y = 0;
  double radius = 0;
  // The part of the outline that stands, counter-clockwise from `from` to `to` (degrees
  // from +X about the centre): a printed arc, a wall `kArcWall` thick inside the outline
  // with nothing behind it. Without it the whole circle stands, solid.
  std::optional<std::pair<double, double>> arc;
};

// The driver whose threshold decides the spurious stall, and the motor whose running
// makes it.
struct StallSensitivity {
  std::string uart_pin;
  int address = 0;
  int stepper_oid = 0;
  std::uint32_t limit = 0;
};

inline constexpr std::uint8_t kStallThresholdRegister = 0x40;

struct XyStallModel {
  ProbeAxis x, y;
  std::vector<StallCircle> circles;
  std::optional<StallSensitivity> sensitivity;
};

// True when the head at (x, y), moving in the direction (dx, dy), runs into one of the
// walls: it stands on or inside the circle and moves towards its centre.
bool MeetsWall(const std::vector<StallCircle>& walls, double x, double y, double dx, double dy);
// True when a driver whose threshold field holds `threshold` stalls without a wall.
bool SpuriousStall(const StallSensitivity& s, std::uint32_t threshold, bool motor_running);

// The control lines of the model, on a model that `head` (null: none yet) holds for the
// pin; the reply "ok" or the error. `head` is set by "PIN x ORIGIN TERMS y ORIGIN
// TERMS" and must exist for the others:
//   xystall PIN x ORIGIN OID:MM[,OID:MM] y ORIGIN OID:MM[,OID:MM]
//   xystall PIN circle CX CY RADIUS [FROM TO]   (an arc: degrees, counter-clockwise)
//   xystall PIN sensitivity UART_PIN ADDRESS OID LIMIT
//   xystall PIN clear          (no walls and no sensitivity)
// and, on the board, "xystall PIN off" ends the model.
std::string XyStallCommand(const std::vector<std::string>& words, std::optional<XyStallModel>* model);

}  // namespace sim::mcu
