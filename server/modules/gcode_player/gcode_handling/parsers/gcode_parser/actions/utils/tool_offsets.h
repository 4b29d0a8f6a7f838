// Tool offsets: every tool prints offset from the tool head's reference point by its
// default XY offset (hardware model) plus the user's stored XY offset, and in Z by the
// global Z offset plus its own.
//
// The movement path applies the current tool's offset to every printed move, so it is
// cached against the settings store's revision counter: any stored change (of any key)
// makes the next read recompute it, and with no change in between the store is not
// read at all.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "server/core/geometry/points.h"
#include "server/core/hwdata/printer.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::gcode_handling {

// The offset of global tool `tool`; a number outside the printer's tools has no default
// offset, only the stored values.
geometry::Point3D GetOffsetForTool(const storage::Storage& storage, const hwdata::Printer& printer, int tool);

// The offset of the current tool ("current_tool"), computed again only after the store
// changed. Readers share the lock; the refresh computes outside it and the later write
// wins (both computed from the same store).
class ToolOffsetCache {
 public:
  geometry::Point3D Get(const storage::Storage& storage, const hwdata::Printer& printer);

 private:
  std::shared_mutex mu_;
  const storage::Storage* store_ = nullptr;
  std::uint64_t revision_ = 0;
  geometry::Point3D offset_;
  bool valid_ = false;
};

// The current tool's offset through one cache for the whole process.
geometry::Point3D GetOffsetForCurrentTool(const storage::Storage& storage, const hwdata::Printer& printer);

}  // namespace varnod::modules::gcode_handling
