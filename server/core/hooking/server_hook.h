// A registry of callbacks over one value type.
//
// Parts of the server register functions T -> E; the owner runs all of them on a value
// at chosen points. Running is the hot path (the action libraries do it for every job
// line), so it takes no lock and allocates nothing but its result list: every change
// publishes a new immutable list with one atomic store, and a run works on the list that
// was current when it began. A hook registered or removed during a run affects only
// later runs.
//
// Lists that were replaced are freed by a later change once no run is in progress: a
// run announces itself on a counter before it loads the list, and a change that sees
// the counter at zero after publishing knows that no run can still hold an older list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace varnod::hooking {

template <typename T, typename E>
class ServerHook {
 public:
  using Hook = std::function<E(const T&)>;
  using Visitor = std::function<bool(const E&)>;

  ServerHook() = default;
  ServerHook(const ServerHook&) = delete;
  ServerHook& operator=(const ServerHook&) = delete;

  // Adds `f` after the current hooks. The returned function removes it again and tells
  // whether it was still registered; it must not be called after the registry is gone.
  std::function<bool()> RegisterHook(Hook f) {
    std::lock_guard lock(m_);
    const std::uint64_t id = ++idC_;
    auto next = std::make_unique<List>();
    if (const List* current = hooks_.load(std::memory_order_seq_cst)) {
      next->reserve(current->size() + 1);
      *next = *current;
    }
    next->push_back({id, std::move(f)});
    PublishLocked(std::move(next));
    return [this, id] { return UnregisterHook(id); };
  }

  bool UnregisterHook(std::uint64_t id) {
    std::lock_guard lock(m_);
    const List* current = hooks_.load(std::memory_order_seq_cst);
    if (current == nullptr) return false;
    auto next = std::make_unique<List>();
    next->reserve(current->size());
    bool removed = false;
    for (const InternalHook& h : *current) {
      if (!removed && h.id == id) {
        removed = true;
        continue;
      }
      next->push_back(h);
    }
    if (!removed) return false;
    PublishLocked(std::move(next));
    return true;
  }

  // Every hook's result, in registration order.
  std::vector<E> ExecHook(const T& value) const {
    RunGuard run(readers_);
    const List* current = hooks_.load(std::memory_order_seq_cst);
    std::vector<E> results;
    if (current == nullptr) return results;
    results.reserve(current->size());
    for (const InternalHook& h : *current) results.push_back(h.f(value));
    return results;
  }

  // Runs the hooks in order, handing each result to `visitor` until it gives false.
  void VisitHook(const T& value, const Visitor& visitor) const {
    RunGuard run(readers_);
    const List* current = hooks_.load(std::memory_order_seq_cst);
    if (current == nullptr) return;
    for (const InternalHook& h : *current) {
      if (!visitor(h.f(value))) return;
    }
  }

 private:
  struct InternalHook {
    std::uint64_t id;
    Hook f;
  };
  using List = std::vector<InternalHook>;

  // Counts a run for its whole length, also when a hook throws.
  class RunGuard {
   public:
    explicit RunGuard(std::atomic<std::uint64_t>& readers) : readers_(readers) {
      readers_.fetch_add(1, std::memory_order_seq_cst);
    }
    ~RunGuard() { readers_.fetch_sub(1, std::memory_order_seq_cst); }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

   private:
    std::atomic<std::uint64_t>& readers_;
  };

  void PublishLocked(std::unique_ptr<List> next) {
    hooks_.store(next.get(), std::memory_order_seq_cst);
    if (current_) retired_.push_back(std::move(current_));
    current_ = std::move(next);
    // A run that starts after this point loads the new list; none is running now, so
    // no run holds a retired one.
    if (readers_.load(std::memory_order_seq_cst) == 0) retired_.clear();
  }

  std::mutex m_;
  std::uint64_t idC_ = 0;  // the last id given; ids start at 1 and are never reused
  // The published list, never changed once published; null means no hooks.
  std::atomic<const List*> hooks_{nullptr};
  mutable std::atomic<std::uint64_t> readers_{0};
  std::unique_ptr<const List> current_;               // owns what hooks_ points at
  std::vector<std::unique_ptr<const List>> retired_;  // replaced, maybe still being run
};

}  // namespace varnod::hooking
