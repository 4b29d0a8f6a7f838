/*
 * Asks two modules in order of precedence: a truthy answer from the services module settles the
 * screen, and the player is asked only without one.
 */
#include "gui/screens/home_decision.h"

#include "server/core/requests/generic_request.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/services/api_client/services_client.h"

namespace varnod::gui::screens {

namespace si = screen_indexes;

ScreenIndex DecideHome(HomePorts& ports) {
  namespace m = modules;
  // Set before both requests, so the second gets only the time the first left.
  const requests::CallDeadline deadline(std::chrono::steady_clock::now() + kHomeDecisionLimit);
  if (ports.services.ReadState([](int port) { return m::services::ServicesApiClient{port}.GetCurrentChangeId(); })) {
    return si::kServicePlayerMain;
  }
  auto status = ports.player.ReadState([](int port) { return m::gcode_player::GCodePlayerApiClient{port}.GetStatus(); });
  if (!status) return si::kPanic;
  return status->reading_id.empty() ? si::kStandby : si::kPrint;
}

}  // namespace varnod::gui::screens
