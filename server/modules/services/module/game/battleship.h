// The hidden service procedure "Морской бой": two printers on one network play the
// naval game against each other, each drawing the shots it receives on its own bed.
//
// The procedure asks for the opponent's address, opens the game's peer port, starts the
// bed plotter (heating, homing and printing the board while the fleet is placed) and
// runs the game form until the player cancels or finishes; then it says goodbye to the
// peer, stops the plotter, switches the tool heaters off and parks the tool head.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/modules/services/module/game/game.h"
#include "server/modules/services/module/game/plotter_link.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services::battleship {

inline constexpr char kBattleshipTitle[] = "Морской бой";
// A peer not heard for this long, in a game that waits on it, is gone: the plot stops
// and the heaters go off rather than stay hot for a game that does not go on.
inline constexpr std::chrono::milliseconds kPeerGoneAfter{std::chrono::minutes(3)};

struct BattleshipOptions {
  // How the plotter starts (StartBattleshipPlotter in the server).
  PlotterStarter plotter;
  // The game's ports and random source.
  GameOptions game;
  // When a silent peer counts as gone.
  std::chrono::milliseconds peer_gone_after = kPeerGoneAfter;
};

// The printer's own addresses as the forms show them: every IPv4 address of a network
// interface that is not loopback (IPv4 in the 16-byte form too), in the system's order;
// none when the list cannot be read.
std::vector<std::string> OwnIPv4Addresses();
// One interface address as that list shows it; null when it is left out.
std::optional<std::string> ShownIPv4(const sockaddr* address);

class Battleship : public IService {
 public:
  // The server's: the bed plotter, the peer port 28790 on every address.
  Battleship() : Battleship(BattleshipOptions{StartBattleshipPlotter, {}}) {}
  explicit Battleship(BattleshipOptions options) : options_(std::move(options)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return kBattleshipTitle; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(services_base::Library* lib) override;

 private:
  // The opponent's address, or null when the player cancelled.
  std::optional<std::string> askOpponent(ServiceUiTracker& tracker);
  // `release` stops the plot and switches the heaters off, once the game has ended or
  // the peer is gone; the game goes on without the plot.
  void play(ServiceUiTracker& tracker, Game& game, const Plotter& plotter, const std::function<void()>& release);

  const BattleshipOptions options_;
  RunState run_;
  // The address of the last game started; offered again at the next start.
  std::string last_opponent_;
};

}  // namespace varnod::modules::services::battleship
