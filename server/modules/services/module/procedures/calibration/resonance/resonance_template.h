// The resonance test print and what the procedure reads from it.
//
// The test print is a tall single wall shaped like an L, one leg along X and one along
// Y, 250 layers of 0.2 mm. Its layers are prepared before the print so that each one
// runs with its own input-shaper frequency, rising linearly from 20 Hz at the bottom
// layer to 70 Hz at the top: the height of the best-looking wall section on each leg
// then names the frequency that suits that axis.
//
// Everything here is pure: no settings, no files, no motion host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::modules::services::calibration::resonance {

inline constexpr int kTemplateLayers = 250;
inline constexpr double kLowestFrequency = 20;
inline constexpr double kHighestFrequency = 70;

// ---- the built-in test print --------------------------------------------------------

// The whole `mrdq` job of the test print, lines ended with carriage return and line
// feed: first-layer outline, header (times, filament, 250 × 250 preview, slicer block),
// the line types, the start block, ";LAYER_COUNT:250", the 250 layers each opened by
// "M532 L<layer> Z<height> R0.2", the closing comments and "M2". Built on first use
// and kept for the life of the process.
const std::string& ResonanceTemplate();
// The same job built afresh (the generator behind ResonanceTemplate).
std::string BuildResonanceTemplate();

// The legs of the L.
enum class Leg { kAlongX, kAlongY };
// The leg whose wall shows the ringing of `axis` ('X' or 'Y'): a wall shows only what
// pushes the nozzle across it, so the X axis rings on the leg running along Y and the Y
// axis on the leg running along X. Reading X on the leg along X would store each axis's
// frequency for the other.
Leg MeasuredLeg(char axis);
// A picture (PNG) of `leg` standing on the bed with the height to measure.
std::string InstructionPicture(Leg leg);
// The instruction pictures of the X and the Y measurement: each shows its axis's
// measured leg. Drawn on first use and kept.
const std::string& InstructionPictureX();
const std::string& InstructionPictureY();

// ---- preparation --------------------------------------------------------------------

// The shaper kind stored in "input_shaper" as the motion host names it: 1 "zv",
// 3 "zvd", 4 "ei", 5 "2hump_ei", 6 "3hump_ei", any other value "mzv".
std::string_view ShaperName(std::uint8_t kind);
// The kind a printer type prints and stores: "zv" (1) on the types 4, 5, 11, 12, 13
// and 16, "mzv" (2) on every other.
std::uint8_t ShaperKindForPrinterType(std::uint32_t type);

// The frequency of layer `layer` of `layers`: 20 + 50 / (layers − 1) × layer, and 20
// when there are fewer than two layers.
double LayerFrequency(std::size_t layer, std::size_t layers);

struct PreparedTemplate {
  std::string job;
  // The Z of each layer's marker, by layer index.
  std::vector<double> heights;
};

// The job with, after every layer marker, the layer's shaper line ("SET_INPUT_SHAPER
// SHAPER_TYPE_X=<name> SHAPER_TYPE_Y=<name> SHAPER_FREQ_X=<f> SHAPER_FREQ_Y=<f>", two
// decimals) and "M106 S255"; the outer wall and the line types 27 and 28 switched to the
// fast motion settings of line type 15; the fan at full after every line-type change.
// Added lines end like the line they follow. One pass into one buffer. Errors: "parse the
// layer count: %w", "the template does not contain the layer count", "layer %d is out of
// range", "layer %d repeats in the template", "layer %d is missing in the template".
common::Result<PreparedTemplate> prepareResonanceTemplate(std::string_view job, std::uint8_t kind);

// ---- heights and frequencies ----------------------------------------------------------

// The height a measurement page starts at for the stored frequency: the layer of that
// frequency, or the middle layer when it lies outside 20 … 70 Hz (0 when no shaper was
// ever stored). `heights` must not be empty.
double resonanceDefaultHeight(double frequency, const std::vector<double>& heights);
// The layer whose height lies nearest to `height`, the lower one on a tie.
std::size_t NearestLayer(double height, const std::vector<double>& heights);

// The number carried by "input_field:<field_id>:<number>".
std::optional<double> parseResonanceHeightInteraction(std::string_view id, std::string_view field_id);
// A trimmed text as a whole decimal integer or a decimal number; nothing otherwise.
std::optional<long long> parseResonanceInt(std::string_view text);
std::optional<double> parseResonanceFloat(std::string_view text);

}  // namespace varnod::modules::services::calibration::resonance
