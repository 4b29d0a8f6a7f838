// An object of a window whose making waits on the server (its set-up looks modules up
// through the resolver), made on a task of its own and handed to the render thread once
// it is ready, so that a slow or stalled server never holds the frame. The window shows
// an empty place meanwhile and puts the object in when `Take` gives it.
//
// The object belongs to the task until the render thread takes it, and to the render
// thread afterwards. A window that is freed before the object arrives cancels it: the
// object is then ended (`dispose`) by whichever side holds it, exactly once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "gui/widgets/tasks/tasks.h"

namespace varnod::gui::screens::service_player {

template <typename T>
class MadeOnTask {
 public:
  MadeOnTask(std::string name, std::function<std::shared_ptr<T>()> make, std::function<void(T&)> dispose)
      : state_(std::make_shared<State>()) {
    state_->dispose = std::move(dispose);
    widgets::tasks::Start(std::move(name), [state = state_, make = std::move(make)] {
      std::shared_ptr<T> made = make();
      if (!made) return;
      std::unique_lock lock(state->mu);
      if (!state->cancelled) {
        state->ready = std::move(made);
        return;
      }
      lock.unlock();
      state->dispose(*made);
    });
  }
  MadeOnTask(const MadeOnTask&) = delete;
  MadeOnTask& operator=(const MadeOnTask&) = delete;
  ~MadeOnTask() { Cancel(); }

  // Render thread: the object, once, when it has arrived; null before and after.
  std::shared_ptr<T> Take() {
    std::lock_guard lock(state_->mu);
    return std::exchange(state_->ready, nullptr);
  }

  // Render thread: an object not taken yet is ended now, or by the task when it arrives.
  void Cancel() {
    std::shared_ptr<T> left;
    {
      std::lock_guard lock(state_->mu);
      state_->cancelled = true;
      left = std::exchange(state_->ready, nullptr);
    }
    if (left) state_->dispose(*left);
  }

 private:
  struct State {
    std::mutex mu;
    bool cancelled = false;
    std::shared_ptr<T> ready;
    std::function<void(T&)> dispose;
  };
  std::shared_ptr<State> state_;
};

}  // namespace varnod::gui::screens::service_player
