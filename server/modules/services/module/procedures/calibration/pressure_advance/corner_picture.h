// The picture of the corner page: three grey corners side by side on a transparent
// background, a bulging one and a thinned one crossed out in red, the clean one between
// them ticked in green, so the user knows what to look for on the printed test.
#pragma once

#include <string>

namespace varnod::modules::services::calibration::pressure_advance {

inline constexpr int kCornerPictureWidth = 1086;
inline constexpr int kCornerPictureHeight = 363;

// The picture as PNG bytes (RGBA), drawn once and kept.
const std::string& CornerPicturePng();

}  // namespace varnod::modules::services::calibration::pressure_advance
