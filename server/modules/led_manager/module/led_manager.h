// The LED manager ("led-manager", module 26): the one place in the server that drives
// the printer's RGB status LED, through the motion host's LED controller over a
// connection of its own. Effects are validated here and applied at once or after a
// delay that the caller may renew (a lease: the effect follows once renewals stop).
// A restart of the motion host or its board loses the light's order and effect: the
// manager watches the motion host's state and sends both again once it is ready again,
// and a request that meets a broken connection is sent once more on the fresh one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>

#include "common/error.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/led_manager/models/led_models.h"

namespace varnod::modules::led_manager {

inline constexpr char kModuleName[] = "led-manager";
inline constexpr std::chrono::milliseconds kZeltorReplyTimeout{3000};
inline constexpr std::chrono::milliseconds kConnectRetry{500};
// How often the motion host's state is asked for, to notice a restart.
inline constexpr std::chrono::milliseconds kWatchInterval{1000};

// The first failed rule, or nothing for a valid effect.
std::optional<std::string> validateEffect(const SetEffectRequest& effect);
// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped, "Z".
std::string Rfc3339Utc(std::chrono::system_clock::time_point t);

class effectScheduler;

class LedManager : public modframe::IDravModule {
 public:
  // A zero watch interval watches nothing (for tests that script every frame).
  explicit LedManager(std::chrono::milliseconds watchInterval = kWatchInterval);
  ~LedManager() override;
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  bool ready() const { return ready_.load(); }

  // Remembers the effect as the last one and sends it, dark while the night mode turns
  // the light off.
  common::Status sendEffect(const SetEffectRequest& effect);
  common::Status request(const std::string& method, common::Json params);

 private:
  // The motion host's reply; a broken connection's error is tried once more.
  common::Result<common::Json> call(const std::string& method, const common::Json& params);
  common::Result<common::Json> callOnce(const std::string& method, const common::Json& params);
  common::Status sendMapping(const std::string& mapping);
  void connect();
  void watch();
  // The last order and effect again, after the motion host lost them.
  common::Status resendState();
  effectScheduler& scheduler();

  env::Environment env_;
  zeltoconn::ZeltoConnection connection_;
  std::atomic<bool> ready_{false};
  std::once_flag scheduler_once_;
  std::unique_ptr<effectScheduler> scheduler_;
  std::mutex last_mu_;
  SetEffectRequest lastEffect_;
  std::string lastMapping_ = "RGB";  // under last_mu_
  // Held over remembering and sending, so a re-send never overtakes a newer request.
  std::mutex send_mu_;
  // The motion host may have lost the order and effect (a broken connection, a state
  // other than ready, a send at connection that failed).
  std::atomic<bool> resend_{false};
  std::chrono::milliseconds watchInterval_;
  webengine::ModuleEngine engine_;
  std::atomic<bool> stopping_{false};
  common::Signal stop_;
  std::thread connect_task_;
  std::thread watch_task_;
};

// Deferred effects: each armed with a one-shot timer and a generation, so a renewal
// always wins over an expiry that has not yet taken the lock, and an effect runs at
// most once.
class effectScheduler {
 public:
  explicit effectScheduler(std::function<common::Status(const SetEffectRequest&)> execute);
  ~effectScheduler();
  ScheduledEffect Schedule(const SetEffectRequest& effect, std::uint32_t delay_ms);
  // Nothing when the id is no longer pending.
  std::optional<ScheduledEffect> Reschedule(const std::string& id, std::uint32_t delay_ms);
  std::size_t PendingCount() const;

 private:
  struct pendingEffect {
    SetEffectRequest effect;
    std::uint64_t generation = 0;
  };
  struct Due {
    std::chrono::steady_clock::time_point at;
    std::string id;
    std::uint64_t generation;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  ScheduledEffect arm(const std::string& id, pendingEffect& p, std::uint32_t delay_ms);
  void timerLoop();
  void fire(const std::string& id, std::uint64_t generation);

  std::function<common::Status(const SetEffectRequest&)> execute_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, pendingEffect> pending_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers_;
  bool stopping_ = false;
  std::thread timer_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::led_manager
