// One printer's side of a two-printer naval game and the HTTP peer protocol between
// the two sides.
//
// Both printers run the same code: each serves "/battleship/ready", "/battleship/shot"
// and "/battleship/leave" on its peer port and calls the other's. Only the opponent's
// address that the player typed may call: a shot from any other host would be drawn in
// hot plastic on this printer's bed, so every other caller is answered 403 "playing with
// someone else" and changes nothing (a game without an opponent accepts no caller). The
// port is open from Listen until Close.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sync.h"
#include "server/modules/services/module/game/board.h"
#include "server/modules/services/module/game/peer_client.h"
#include "server/modules/services/module/game/plotter_link.h"

namespace varnod::modules::services::battleship {

inline constexpr int kPeerPort = 28790;

enum Phase : int {
  kPhaseSetup = 0,     // the own ships are being placed
  kPhaseReady = 1,     // own board confirmed, waiting for the opponent
  kPhaseOwnTurn = 2,
  kPhaseTheirTurn = 3,
  kPhaseWon = 4,
  kPhaseLost = 5,
  kPhaseLeft = 6,      // the opponent left
};

// A copy of the game for the form.
struct View {
  int Phase = kPhaseSetup;
  std::string Own;    // Field::View
  std::string Enemy;  // "." unknown, "o" miss, "x" hit, "-" water next to a sunk ship, "#" sunk
  std::string Opponent;
  bool Offline = false;  // the last request to the peer failed
  bool Valid = false;    // the own board is a valid fleet
  // A shot of this side that the peer has not answered (lost on the way, or refused
  // with "not your turn"); it is fired again before any other.
  bool ShotPending = false;
  bool operator==(const View&) const = default;
};

struct GameOptions {
  // Where the peer server listens: "host:port", ":port" for every address; port 0 takes
  // a free one. A game listening on one address also calls the peer from it.
  std::string listen_address = ":28790";
  // The peer's port; 0: the port this game listens on.
  int peer_port = kPeerPort;
  // The source of this side's token.
  RandomSource random;
  // How long one call to the peer may take, all of it.
  std::chrono::milliseconds call_limit = kPeerCallLimit;
};

// The host part of an address as the peer server compares it: an IP address in its
// canonical text (an IPv4 address mapped into IPv6 in dotted form), anything else as is.
std::string CanonicalHost(std::string_view host);

// ---- the readers of what the peer sends ----

// The token of a ready call's body: an object whose "token" is an unsigned 64-bit
// number and whose "ready", when there, is a boolean; null for anything else.
std::optional<std::uint64_t> ReadyTokenFromBody(std::string_view body);
// The cell of a shot call's body, on the board; null for anything else.
std::optional<Cell> ShotCellFromBody(std::string_view body);

// What the answer to this side's ready call says.
struct ReadyReply {
  bool ready = false;
  std::optional<std::uint64_t> token;
};
ReadyReply ReadReadyReply(const common::Json& reply);

// The answer to a shot at `cell` entered on the view of the opponent's board: "x" for
// a hit, "o" for a miss; for a sunk ship "#" on its cells and "-" on the water around
// them still unknown. An answer of another kind changes nothing, nor cells off the
// board.
void ApplyShot(std::string& enemy, const Cell& cell, const Shot& shot);

class Game {
 public:
  // A game in setup against `opponent` (an IP address; empty: nobody may call).
  explicit Game(std::string opponent, GameOptions options = {});
  // Stops the peer server without a goodbye.
  ~Game();
  Game(const Game&) = delete;
  Game& operator=(const Game&) = delete;

  // Opens the peer port.
  common::Status Listen();
  // The port the peer server listens on (after Listen).
  int Port() const;
  // Says goodbye to the peer (before the game has ended) and closes the peer port.
  void Close();

  View GetView() const;
  // Flips a cell of the own board (setup only).
  void Toggle(const Cell& cell);
  // Replaces the own board (setup only).
  void SetShips(const Board& board);
  // Confirms a valid own board, then tells the peer.
  void SetReady();
  // Tells the peer this side is ready and learns whether it is (phase 1 only).
  void SyncReady();
  // Shoots at a cell of the opponent's board not yet known (own turn only); while an
  // earlier shot is unanswered, that one is fired again instead, whatever the cell (one
  // off the board fires only that). A
  // peer that answers "not your turn" is there (no "offline"): it took an earlier
  // shot whose answer was lost to this side, or its own answer is still on the way,
  // and the shot stays pending. Blocks while the peer answers: 2 s at most for the
  // whole request, or until CancelCalls.
  void Fire(const Cell& cell);
  // Asks whether the peer is still there during its turn (a ready call, which changes
  // nothing on either side once the game runs); `offline` tells the outcome.
  void AskPeer();
  // How long since the peer last answered or called.
  std::chrono::steady_clock::duration SinceHeard() const;
  // Ends the calls to the peer in progress (from any task): they count as failed, like
  // a lost answer. Later calls run as usual.
  void CancelCalls();

  // The shots received: one mark per new shot, never more than 100.
  const std::shared_ptr<MarkChannel>& Marks() const;
  // A pending signal after every change (capacity 1).
  common::Channel<bool>& Changed() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace varnod::modules::services::battleship
