// The hand-over of a task's newest result to the render thread. The task puts what it has
// into a channel (most often one with room for one value) without ever waiting, so a task
// whose reader is busy, or whose screen is gone, never blocks on it; when the channel is
// full the oldest waiting value makes room, and what the render thread takes next is
// always the newest. A merge lets the newer value keep what an older, still waiting one
// carried and it does not (a new form behind results that only move a progress bar).
#pragma once

#include <utility>

#include "common/sync.h"

namespace varnod::gui {

// Puts `value` into `channel` without waiting. While the channel is full its oldest
// value is taken out first and folded into `value` by `merge(older, newer)`, whose
// result goes in instead. False when the channel is closed (the value is dropped).
template <typename T, typename Merge>
bool OfferNewest(common::Channel<T>& channel, T value, Merge merge) {
  for (;;) {
    if (channel.TrySend(value)) return true;
    if (channel.Closed()) return false;
    // Another producer may take the room between the two steps; the loop then makes
    // room again, never waiting for the reader.
    if (auto older = channel.TryRecv()) value = merge(std::move(*older), std::move(value));
  }
}

// The same where the newer value simply replaces the older one.
template <typename T>
bool OfferNewest(common::Channel<T>& channel, T value) {
  return OfferNewest(channel, std::move(value), [](T&&, T newer) { return newer; });
}

}  // namespace varnod::gui
