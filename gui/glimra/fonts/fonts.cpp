/*
 * Wraps four extern font byte arrays in spans without copying, so each call returns the same
 * address and length and OpenFace, which keys its faces on both, finds the face it already opened
 * at that pixel size.
 */
#include "gui/glimra/fonts/fonts.h"

#include <cstddef>

namespace varnod::gui::glimra::fonts {

extern const std::uint8_t kRobotoRegular[];
extern const std::size_t kRobotoRegularSize;
extern const std::uint8_t kRobotoLight[];
extern const std::size_t kRobotoLightSize;
extern const std::uint8_t kRobotoMedium[];
extern const std::size_t kRobotoMediumSize;
extern const std::uint8_t kRobotoBlack[];
extern const std::size_t kRobotoBlackSize;

std::span<const std::uint8_t> RobotoRegular() { return {kRobotoRegular, kRobotoRegularSize}; }
std::span<const std::uint8_t> RobotoLight() { return {kRobotoLight, kRobotoLightSize}; }
std::span<const std::uint8_t> RobotoMedium() { return {kRobotoMedium, kRobotoMediumSize}; }
std::span<const std::uint8_t> RobotoBlack() { return {kRobotoBlack, kRobotoBlackSize}; }

}  // namespace varnod::gui::glimra::fonts
