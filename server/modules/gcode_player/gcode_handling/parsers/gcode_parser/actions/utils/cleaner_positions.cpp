/*
 * Resolves the tool to a cleaner first and the cleaner to its offset second, so tools that share a
 * cleaner share its stored correction, and a tool without one returns before the store is read.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/cleaner_positions.h"

namespace varnod::modules::gcode_handling {

std::optional<geometry::Point2D> GetCleanerAbsPositionForTool(const storage::Storage* storage,
                                                              const hwdata::Printer& printer, int tool) {
  const auto [cleaner, index] = printer.GetCleanerForTool(tool);
  if (!cleaner) return std::nullopt;
  geometry::Point2D at = cleaner->Position;
  if (storage != nullptr) {
    const auto [x, y] = storage->GetCleanerXYOffset(index);
    at = at.Add({x, y});
  }
  return at;
}

}  // namespace varnod::modules::gcode_handling
