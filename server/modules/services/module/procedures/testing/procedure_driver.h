// Runs one procedure on a task of its own, as the runner does, and lets a test read
// each form it sets and press its buttons.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <vector>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::procedures::testing {

// Waits for `cond` up to `limit`.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class ProcedureRun {
 public:
  ProcedureRun(IService& service, services_base::Library* lib) : service_(service) {
    before_ = service.GetServiceUiTracker();
    thread_ = std::thread([this, lib] {
      try {
        service_.Start(lib);
      } catch (const common::Panic& p) {
        std::lock_guard lock(mu_);
        failure_ = p.text();
      } catch (const std::exception& e) {
        std::lock_guard lock(mu_);
        failure_ = e.what();
      } catch (...) {
        // Whatever else a procedure throws fails its test, not the test program.
        std::lock_guard lock(mu_);
        failure_ = "unknown exception";
      }
      done_ = true;
    });
  }
  ~ProcedureRun() {
    if (!WaitFor([this] { return done_.load(); }, std::chrono::seconds(30))) std::abort();
    thread_.join();
  }
  ProcedureRun(const ProcedureRun&) = delete;
  ProcedureRun& operator=(const ProcedureRun&) = delete;

  // The next form the run sets (after the one last answered); fails the test when
  // none comes or the run ends first.
  FullForm NextForm() {
    FullForm form;
    const bool got = WaitFor([&] {
      auto tracker = service_.GetServiceUiTracker();
      if (!tracker || tracker == before_ || !tracker->IsReady()) return false;
      if (tracker->GetUpdateID() == answered_) return false;
      form = tracker->GetFullForm();
      return form.id != answered_;
    });
    EXPECT_TRUE(got) << "no new form; the run is " << (done_ ? "over" : "still going");
    return form;
  }
  // The first form from now on (the current one included) for which `wanted` holds.
  FullForm WaitForm(const std::function<bool(const FullForm&)>& wanted) {
    FullForm form;
    const bool got = WaitFor([&] {
      auto tracker = service_.GetServiceUiTracker();
      if (!tracker || tracker == before_ || !tracker->IsReady()) return false;
      form = tracker->GetFullForm();
      return wanted(form);
    });
    EXPECT_TRUE(got) << "no such form; the run is " << (done_ ? "over" : "still going");
    return form;
  }
  // Presses `id` on the form `form` (its change id).
  void Press(const FullForm& form, const std::string& id) {
    answered_ = form.id;
    auto tracker = service_.GetServiceUiTracker();
    if (before_press) before_press(*tracker, form);
    tracker->SendInteraction(id, form.id);
  }
  // Waits for the next form and presses `id` on it.
  FullForm PressNext(const std::string& id) {
    FullForm form = NextForm();
    Press(form, id);
    return form;
  }
  // Presses `id` on whichever form is current until the run ends, and returns its
  // failure text. For a run whose forms change on their own (a move that sets its page
  // again when it ends), a press on a form read a moment earlier may already be stale.
  std::string PressUntilDone(const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      if (auto tracker = service_.GetServiceUiTracker(); tracker && tracker != before_) {
        const FullForm form = tracker->GetFullForm();
        if (before_press && tracker->IsReady()) before_press(*tracker, form);
        tracker->SendInteraction(id, form.id);
      }
      (void)WaitFor([this] { return done_.load(); }, std::chrono::milliseconds(200));
    }
    return Finish();
  }
  // The run is over (within a deadline); its failure text, empty when none.
  std::string Finish() {
    EXPECT_TRUE(WaitFor([this] { return done_.load(); })) << "the run did not end";
    std::lock_guard lock(mu_);
    return failure_;
  }
  bool Done() const { return done_.load(); }

  // Called with every form the run presses on, just before the press: a page that the
  // press ends at once is seen by whoever keeps the pages, however briefly it stood.
  std::function<void(const ServiceUiTracker&, const FullForm&)> before_press;

 private:
  IService& service_;
  std::shared_ptr<ServiceUiTracker> before_;
  std::int64_t answered_ = -1;
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::string failure_;
  std::thread thread_;
};

// The ids of a form's buttons, in order, with "!" before a disabled one.
inline std::vector<std::string> ButtonIds(const FullForm& form) {
  std::vector<std::string> ids;
  for (const Button& b : form.buttons) ids.push_back((b.disabled ? "!" : "") + b.id);
  return ids;
}

}  // namespace varnod::modules::services::procedures::testing
