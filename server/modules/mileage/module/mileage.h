// The mileage module ("mileage", module 5): the printer's lifetime filament in metres
// and print time in seconds. While the server runs it adds what the playback reports,
// every 10 s, to the pending mileage of the settings store; at boot the bootloader hook
// moves the pending amounts into the board's lifetime counters (SyncPendingMileage).
// Its one route answers the boot snapshot of those counters plus what is pending.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "server/core/modframe/module.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/mileage/models/models.h"

namespace varnod::modules::mileage {

inline constexpr std::chrono::seconds kPollInterval{10};

struct MileageOptions {
  common::Clock* clock = &common::SystemClock();
  // The store of the pending mileage; null means the shared store.
  storage::Storage* store = nullptr;
  // Whether Start runs the poll loop (tests drive poll themselves).
  bool poll_loop = true;
};

class MileageModule : public modframe::IDravModule {
 public:
  MileageModule() : MileageModule(MileageOptions{}) {}
  explicit MileageModule(MileageOptions options);
  ~MileageModule() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // One poll: the playback's progress since the last one, added to the pending mileage.
  common::Status poll(common::Clock::TimePoint now);
  // The boot snapshot plus the pending mileage.
  Mileage current() const;

 private:
  void pollLoop();
  storage::Storage& store() const;

  MileageOptions opts_;
  int gcodePlayer_ = 0;
  common::Clock::TimePoint lastPoll_{};
  double lastFilamentMM_ = 0;
  webengine::ModuleEngine engine_;
  common::Signal stop_;
  std::thread loop_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::mileage
