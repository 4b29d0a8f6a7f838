// The PID calibrator ("pid-calibrator", module 11, on the loopback address only): runs
// the motion host's PID auto-tuning of a tool heater on request and stores the gains in
// the settings store under "pid_<heater>". Several heaters may calibrate at once; GET
// "/await" answers once none does.
//
// Each calibration holds the heater-sensor watchdog's lock (sensor kinds frozen, the
// checker armed) from its start until it ends, and releases exactly the hold it took.
// A calibration ends with its result, and equally when it cannot complete: an error
// result ("pid_calibrate interrupted"), a reply without complete gains, a lost
// connection, or no reply within the calibration limit. Each runs on a motion-host
// connection of its own, so its reply is its own whatever else runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/hwdata/printer.h"
#include "server/core/modframe/module.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/pid_calibrator/models/models.h"

namespace varnod::modules::pid_calibrator {

inline constexpr char kModuleName[] = "pid-calibrator";
inline constexpr char kInvalidPayload[] = "invalid payload";
inline constexpr char kNotRegistered[] = "heater %s is not registered";
inline constexpr char kInProgress[] = "heater %s calibration is already in progress";
inline constexpr char kNoHeaterState[] = "unable to get heater state: %v";
inline constexpr char kNotAvailable[] = "heater %s is not available";
inline constexpr char kNoMotionHost[] = "unable to reach the motion host: %v";

// The longest a calibration may run before it is given up.
inline constexpr std::chrono::minutes kCalibrationLimit{30};
inline constexpr std::chrono::milliseconds kDependencyPoll{100};

// What the calibrator needs of its neighbours; each unset one is the real module.
struct PIDCalibratorOptions {
  common::Clock* clock = &common::SystemClock();
  std::function<common::Result<hw_interaction::HeatersData>()> heaters;
  std::function<common::Result<std::map<std::string, hwdata::HeaterType>>()> sensorKinds;
  std::function<common::Status()> lockHeaterSwap;
  std::function<common::Status()> unlockHeaterSwap;
  storage::Storage* store = nullptr;  // null: the server's store
  std::chrono::nanoseconds calibration_limit = kCalibrationLimit;
};

// The gains of a calibration result, or why the reply holds none (logged as it stands).
struct PIDResult {
  std::string heater;
  double Kp = 0, Ki = 0, Kd = 0;
};
common::Result<PIDResult> ParseCalibrationReply(const common::Json& reply);

class PIDCalibrator : public modframe::IDravModule {
 public:
  using Options = PIDCalibratorOptions;

  PIDCalibrator() : PIDCalibrator(Options{}) {}
  explicit PIDCalibrator(Options options);
  ~PIDCalibrator() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // Tool name -> whether it calibrates now; a tool appears once its heater is known.
  std::map<std::string, bool> CalibrationsInProgress() const;

 private:
  struct Calibration {
    std::string heater;
    bool holds_lock = false;
  };
  void initFromEnv(const env::Environment& env);
  void startHTTPServer(int port);
  void awaitDependenciesStartup();
  void startPidCalibration(webengine::Context& c);
  void run(Calibration calibration, int target);
  void finish(const Calibration& calibration, const common::Json& reply);
  // Starts a task; the finished ones are joined first, so they do not pile up.
  void spawn(std::string name, std::function<void()> work);

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Options opts_;
  common::Clock& clock_;
  env::Environment env_;
  hwdata::Printer printer_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, bool> calibrationInProgress_;
  // Tool name -> why its last calibration stored no gains; empty when it stored them.
  std::map<std::string, std::string> lastFailure_;
  int running_ = 0;  // the wait group behind GET "/await"
  common::Signal stop_;
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::pid_calibrator
