#include "common/sync.h"

#include <pthread.h>

#include <utility>

namespace common {

void SetThreadName(std::string_view name) {
  // The kernel keeps at most 15 characters and refuses longer names outright.
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

Interrupter::Registration& Interrupter::Registration::operator=(Registration&& other) noexcept {
  if (this == &other) return *this;
  this->~Registration();
  owner_ = std::exchange(other.owner_, nullptr);
  number_ = std::exchange(other.number_, 0);
  entry_ = std::move(other.entry_);
  return *this;
}

Interrupter::Registration::~Registration() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  owner_->waiting_.erase(number_);
  owner_ = nullptr;
}

bool Interrupter::Registration::Interrupted() const {
  if (owner_ == nullptr) return false;
  std::lock_guard lock(owner_->mu_);
  return entry_->interrupted;
}

Interrupter::Registration Interrupter::Register(std::function<void()> end) {
  Registration r;
  r.entry_ = std::make_unique<Registration::Entry>();
  r.entry_->end = std::move(end);
  std::lock_guard lock(mu_);
  r.owner_ = this;
  r.number_ = next_++;
  waiting_.emplace(r.number_, r.entry_.get());
  return r;
}

std::uint64_t Interrupter::Newest() const {
  std::lock_guard lock(mu_);
  return waiting_.empty() ? 0 : waiting_.rbegin()->first;
}

int Interrupter::Interrupt(std::uint64_t up_to) {
  std::lock_guard lock(mu_);
  int ended = 0;
  for (auto& [number, entry] : waiting_) {
    if (number > up_to) break;
    if (entry->interrupted) continue;
    entry->interrupted = true;
    ++ended;
    try {
      if (entry->end) entry->end();
    } catch (...) {  // an end that failed leaves its wait to its own limit
    }
  }
  return ended;
}

}  // namespace common
