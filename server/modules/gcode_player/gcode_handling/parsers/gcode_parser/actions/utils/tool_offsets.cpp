/*
 * Adds up a tool's offset from the hardware model and the settings store, and keeps the current
 * tool's sum until the store's revision moves on.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/utils/tool_offsets.h"

#include <mutex>

namespace varnod::modules::gcode_handling {

geometry::Point3D GetOffsetForTool(const storage::Storage& storage, const hwdata::Printer& printer, int tool) {
  geometry::Point2D base;
  const auto tools = printer.GetAllTools();
  if (tool >= 0 && static_cast<std::size_t>(tool) < tools.size()) base = tools[static_cast<std::size_t>(tool)]->GetDefaultOffset();
  const auto [x, y] = storage.GetXYOffset(tool);
  return {base.X + x, base.Y + y, storage.GetZOffset() + storage.GetToolZOffset(tool)};
}

geometry::Point3D ToolOffsetCache::Get(const storage::Storage& storage, const hwdata::Printer& printer) {
  // Read before the offset is computed: a write that lands in between leaves the entry under the
  // older number, so the next call computes again instead of keeping a stale offset.
  const std::uint64_t revision = storage.GetRevision();
  {
    std::shared_lock lock(mu_);
    // The printer is not part of the key, so a changed model shows up only after the next store
    // write.
    if (valid_ && store_ == &storage && revision_ == revision) return offset_;
  }
  const geometry::Point3D offset = GetOffsetForTool(storage, printer, static_cast<int>(storage.GetCurrentTool()));
  std::unique_lock lock(mu_);
  store_ = &storage;
  revision_ = revision;
  offset_ = offset;
  valid_ = true;
  return offset;
}

geometry::Point3D GetOffsetForCurrentTool(const storage::Storage& storage, const hwdata::Printer& printer) {
  static ToolOffsetCache cache;
  return cache.Get(storage, printer);
}

}  // namespace varnod::modules::gcode_handling
