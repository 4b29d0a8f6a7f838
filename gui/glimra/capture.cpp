// Frame capture: other tasks read back what the screen shows, one sample per frame, taken
// inside the present step after the colour pass.
#include <algorithm>

#include "gui/glimra/glimra.h"

namespace varnod::gui::glimra {
namespace {

inline constexpr common::ErrorKind kCaptureError{"capture"};
inline constexpr common::ErrorKind kContextError{"context"};

// The requester's context has ended: its error, or nothing while it is live.
std::optional<common::Error> ContextError(const CaptureContext& ctx) {
  // Cancellation is tested first, so a request both cancelled and past its deadline reports the
  // cancellation.
  if (ctx.cancel && ctx.cancel->Fired()) return common::Error(kContextError, "context canceled");
  if (std::chrono::steady_clock::now() >= ctx.deadline) return common::Error(kContextError, "context deadline exceeded");
  return std::nullopt;
}

}  // namespace

// Queues a shared request, wakes the loop and blocks the caller until captureFrame sends a result
// or the context ends. Each exit from the wait withdraws the request, so an abandoned one does not
// stay queued.
common::Result<std::vector<std::uint8_t>> Glimra::CaptureRect(const CaptureContext& ctx, SDL_Rect rect, int frames,
                                                              bool average) {
  if (frames < 1 || frames > 10000 || (!average && frames != 1)) {
    return common::Fail(kCaptureError, "Frame count must be between 1 and 10000. Raw captures require one frame.");
  }
  auto cap = std::make_shared<frameCapture>();
  cap->ctx = ctx;
  cap->rect = rect;
  cap->remaining = frames;
  cap->average = average;
  // One slot is enough because a request gets at most one result, and it lets captureFrame send
  // without waiting for the requester.
  cap->result = std::make_shared<common::Channel<captureResult>>(1);
  {
    std::lock_guard lock(captureMu_);
    captures_.push_back(cap);
  }
  wakeLoop();
  auto withdraw = [&] {
    std::lock_guard lock(captureMu_);
    std::erase(captures_, cap);
  };
  for (;;) {
    // Short waits, so that a cancellation is seen without a frame being drawn.
    auto step = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    if (ctx.deadline < step) step = ctx.deadline;
    // A deadline already passed gives a negative wait, clamped to zero. The channel is still tried
    // once before the context is checked, so a result that is ready wins over an expired deadline.
    const auto left = step - std::chrono::steady_clock::now();
    if (auto r = cap->result->RecvFor(left > std::chrono::nanoseconds(0) ? left : std::chrono::nanoseconds(0))) {
      withdraw();
      if (r->err) return common::Fail(*r->err);
      return std::move(r->pixels);
    }
    if (auto err = ContextError(ctx)) {
      withdraw();
      return common::Fail(*err);
    }
  }
}

// Holds captureMu_ through the pixel reads, so requesters adding or withdrawing a capture wait
// until the frame is served.
void Glimra::captureFrame(const PixelReader& read) {
  std::lock_guard lock(captureMu_);
  if (captures_.empty()) return;
  std::vector<std::shared_ptr<frameCapture>> kept;
  for (auto& cap : captures_) {
    if (ContextError(cap->ctx)) continue;  // the requester returns its context's error
    auto pixels = read(cap->rect);
    if (!pixels) {
      (void)cap->result->TrySend(captureResult{{}, std::make_shared<const common::Error>(pixels.error())});
      continue;
    }
    if (cap->average) {
      // Pixels are three bytes each, so k % 3 picks the channel. Sums and count run on across
      // frames, which weights every pixel of every frame equally.
      for (std::size_t k = 0; k < pixels->size(); ++k) cap->sums[k % 3] += (*pixels)[k];
      cap->count += pixels->size() / 3;
    }
    if (--cap->remaining > 0) {
      kept.push_back(cap);
      continue;
    }
    captureResult res;
    if (cap->average) {
      res.pixels.resize(3);
      for (int k = 0; k < 3; ++k) {
        // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 =
        // 3. An empty read leaves count at 0 and yields 0 instead of dividing by it.
        res.pixels[k] = cap->count == 0 ? 0
                                        : static_cast<std::uint8_t>((cap->sums[k] + cap->count / 2) / cap->count);
      }
    } else {
      res.pixels = std::move(*pixels);
    }
    (void)cap->result->TrySend(std::move(res));
  }
  // Only captures still owed frames survive; finished, failed and expired ones drop out here.
  captures_.swap(kept);
}

}  // namespace varnod::gui::glimra
