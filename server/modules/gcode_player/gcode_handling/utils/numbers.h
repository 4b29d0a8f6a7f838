// The number forms of job parameters.
//
// Job files come from any slicer and any user, so every number is read by one strict
// grammar and a text that does not follow it is refused whole, never read in part:
//   float          optional sign; decimal digits with an optional point and exponent,
//                  or "0x" and hexadecimal digits with a binary exponent ("0x1.8p1");
//                  "inf", "infinity" and "nan" in any case; single underscores
//                  between digits (or after the prefix). A value beyond the range of a
//                  double is refused; one too small for it becomes the nearest
//                  representable one.
//   decimal int    optional sign and decimal digits, within a signed width of bits.
//   literal int    a signed 32-bit integer: decimal, or with a prefix "0x" (hex),
//                  "0o" or a plain leading "0" (octal), "0b" (binary); single
//                  underscores between digits.
// Failures read "parsing "<text>": invalid syntax" or "... value out of range".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace varnod::modules::gcode_handling {

inline constexpr common::ErrorKind kNumberSyntax{"number syntax"};
inline constexpr common::ErrorKind kNumberRange{"number range"};

// The value of a float text, or nothing; never allocates. This is the axis decoder of
// every move line.
std::optional<double> ParseFloatFast(std::string_view text);

common::Result<double> ParseFloat(std::string_view text);
// A float that is also finite: the infinities and not-a-number are refused as out of
// range. Coordinates, feed rates and factors are read so.
common::Result<double> ParseFiniteFloat(std::string_view text);
// `bits` is 8, 16, 32 or 64.
common::Result<std::int64_t> ParseDecimalInt(std::string_view text, int bits);
common::Result<std::int32_t> ParseLiteralInt(std::string_view text);

}  // namespace varnod::modules::gcode_handling
