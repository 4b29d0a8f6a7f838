// The cleaner procedures: the setup that teaches where a nozzle cleaner really is (the
// user nudges the nozzle over it in 0.1 mm steps, first along X, then along Y, and the
// result is stored as the cleaner's XY offset, which every later cleaner pass of the
// system adds to the cleaner's nominal position), the position check that leaves the
// nozzle over the taught position for the eye, and the feed test that pushes 20 mm of
// filament through the hot nozzle into the cleaner, as often as the user asks. None runs
// while a print is active: each start then returns at once without a form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/modules/localization/models/localization.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::cleaner {

using services_base::Library;

// The X offset the setup lets the user teach, either way from the nominal position, mm.
inline constexpr double kMaxXAdjust = 5;
// What the feed test pushes through the nozzle each time, mm, and how fast, mm/s.
inline constexpr double kFeedLength = 20;
inline constexpr double kFeedSpeed = 2;

class CleanerSetup : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.CleanerPosition.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  // One adjustment page of `axis` ("x" or "y"); true when the user finished, false when
  // the user asked for the other axis. The axis is stored either way.
  bool HandleCleanerAdjustments(Library* lib, ServiceUiTracker& tracker, std::uint32_t cleaner,
                                const std::string& axis);
  RunState run_;
};

class CleanerPositionCheck : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.CleanerPositionCheck.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  void showChecking(ServiceUiTracker& tracker);
  void showComplete(ServiceUiTracker& tracker);
  RunState run_;
};

class CleanerFeedTest : public IService {
 public:
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization& loc) override {
    return loc.Services.CleanerFeedTest.ServiceName;
  }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override;

 private:
  void Perform(Library* lib);
  void showPreparing(ServiceUiTracker& tracker);
  void showFeeding(ServiceUiTracker& tracker);
  void showComplete(ServiceUiTracker& tracker);
  RunState run_;
};

}  // namespace varnod::modules::services::cleaner
