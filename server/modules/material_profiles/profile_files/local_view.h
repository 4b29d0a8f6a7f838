// The in-process view of a profile cache that the print-job interpreter, the playback
// and print-time estimation hold: live (it asks the cache each time and sees every
// refresh at once) or a snapshot (its own copies, fixed when it was made, so a job or
// an estimate never sees a profile change half-way).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/format.h"

namespace varnod::modules::profile_files {

// `Live(tool)` gives a copy of the cache's entry for the tool, or nothing.
template <typename T, std::optional<T> (*Live)(std::uint8_t)>
class LocalView {
 public:
  // A profile as the view hands it out: shared and read-only.
  using Shared = std::shared_ptr<const T>;

  // The live view.
  LocalView() = default;

  // The tool's entry, or "no cached profile for tool %d". A live view answers a fresh
  // copy; a snapshot its own stored entry, which every caller shares.
  common::Result<Shared> GetToolProfile(std::uint8_t tool) const {
    if (profiles_) {
      auto it = profiles_->find(tool);
      if (it != profiles_->end()) return it->second;
    } else if (auto value = Live(tool)) {
      return std::make_shared<const T>(std::move(*value));
    }
    return common::Fail(common::Errorf("no cached profile for tool %d", static_cast<int>(tool)));
  }

  // A snapshot of the tools 0 .. count-1 as this view answers them now; tools without
  // an entry are left out.
  LocalView Snapshot(int count) const {
    auto map = std::make_shared<Map>();
    for (int tool = 0; tool < count && tool <= 255; ++tool) {
      const auto id = static_cast<std::uint8_t>(tool);
      auto value = GetToolProfile(id);
      if (!value) continue;
      // A live view's answer is already a copy of its own; a snapshot's is shared.
      (*map)[id] = IsSnapshot() ? std::make_shared<const T>(**value) : *value;
    }
    return LocalView(std::move(map));
  }

  bool IsSnapshot() const { return profiles_ != nullptr; }

 private:
  using Map = std::map<std::uint8_t, Shared>;
  explicit LocalView(std::shared_ptr<const Map> profiles) : profiles_(std::move(profiles)) {}
  std::shared_ptr<const Map> profiles_;
};

}  // namespace varnod::modules::profile_files
