// The motion-host state module ("hw-interaction-module", module 7): the server's window
// on the live state of the motion host. It keeps the heater cache (zelto_reactor.h),
// passes queries for any motion-host status object through a connection of its own,
// and publishes the printer's hardware model and tool list.
//
// Its HTTP server is up from Start on, so that the watchdogs started after it find it
// at once; until the first subscription the heater cache is empty (unknown). Object
// queries wait for the motion host at most 2 s and then answer 502, so a hung motion
// host shows as failed reads instead of callers that wait for ever. On the
// skip-mechanic route there is no motion host: the object routes answer 502.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/hw_interaction/zelto_reactor/timed_connection.h"
#include "server/modules/hw_interaction/zelto_reactor/zelto_reactor.h"

namespace varnod::modules::hw_interaction {

inline constexpr char kMechanicWrongResults[] = "Mechanic returned wrong results";
inline constexpr char kCoreWrongResults[] = "Core returned wrong results";

// The tool list of the hardware model: a running id over all tools, their sections and
// the index of their tool heads.
std::vector<PrinterToolResponse> getPrinterTools(const hwdata::Printer& printer);

class HwInteractionModule : public modframe::IDravModule {
 public:
  explicit HwInteractionModule(common::Clock& clock = common::SystemClock(),
                               std::chrono::nanoseconds reply_timeout = kMotionHostReplyTimeout);
  ~HwInteractionModule() override;

  std::string GetName() const override;
  void Start(int port, env::Environment env) override;
  // The port it serves (the given one, or the one taken for port 0).
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  const ZeltoReactor& reactor() const { return reactor_; }

 private:
  void registerRoutes();
  common::Result<common::Json> motionHostResult(common::Json request);

  hwdata::Printer printer_;
  bool has_motion_host_ = false;
  ZeltoReactor reactor_;
  TimedZeltoConnection fast_req_zconn_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::hw_interaction
