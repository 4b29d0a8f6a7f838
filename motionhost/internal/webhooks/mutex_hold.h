// Holds a reactor mutex (the G-code mutex) until the end of the scope, however it is
// left.
#pragma once

#include <utility>

#include "motionhost/internal/reactor/reactor.h"

namespace zelto::webhooks {

class MutexHold {
 public:
  explicit MutexHold(reactor::MutexPtr m) : m_(std::move(m)) {
    if (m_) m_->Lock();
  }
  ~MutexHold() {
    if (m_) m_->Unlock();
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  reactor::MutexPtr m_;
};

}  // namespace zelto::webhooks
