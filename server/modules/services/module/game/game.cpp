/*
 * Plays one side of the game against a peer over HTTP, where both sides serve the same three paths
 * and post to them. The state sits in a shared Core behind one mutex: served requests and local
 * actions both change it there, then signal a change. Calls to the peer follow one pattern: copy
 * what is needed under the mutex, post without it, lock again and apply the answer to whatever the
 * phase is by then. The phase runs from setup through ready to alternating turns and an end, and
 * decides which actions have effect.
 */
#include "server/modules/services/module/game/game.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "common/format.h"
#include "server/core/webengine/engine.h"

namespace varnod::modules::services::battleship {

namespace {

// Used both for the routes served here and for the posts to the peer, so a changed path breaks
// play with a peer that still has the old one.
constexpr char kPathReady[] = "/battleship/ready";
constexpr char kPathShot[] = "/battleship/shot";
constexpr char kPathLeave[] = "/battleship/leave";
constexpr char kBadRequest[] = "bad request";
constexpr char kSomeoneElse[] = "playing with someone else";
constexpr char kNotYourTurn[] = "not your turn";
// A peer's refusal of a shot out of its turn: the peer answered, so it is there.
constexpr common::ErrorKind kPeerRefusedTurn{"battleship peer: not your turn"};

bool IsWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// The bodies of the protocol hold no floats, so writing them cannot fail.
std::string Text(const common::Json& j) { return common::JsonMarshal(j).value_or("null"); }

void ReplyJson(webengine::Context& c, const common::Json& j) { c.Data(200, "application/json", Text(j) + "\n"); }

void ReplyError(webengine::Context& c, int status, const std::string& message) {
  c.Data(status, "text/plain; charset=utf-8", message + "\n");
}

std::optional<common::Json> ParseBody(const std::string& body) {
  // The last argument turns exceptions off; text that is not JSON comes back as a discarded value
  // instead.
  common::Json j = common::Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

// "ready" may be left out but must be a boolean when present; its value is not used. The token
// must be a non-negative integer, so -1, 1.5 or "7" yields null.
std::optional<std::uint64_t> ReadyTokenFromBody(std::string_view body) {
  const auto j = ParseBody(std::string(body));
  if (!j || !j->is_object()) return std::nullopt;
  const auto t = j->find("token");
  const auto r = j->find("ready");
  if (r != j->end() && !r->is_boolean()) return std::nullopt;
  if (t == j->end() || !t->is_number_unsigned()) return std::nullopt;
  return t->get<std::uint64_t>();
}

std::optional<Cell> ShotCellFromBody(std::string_view body) {
  const auto j = ParseBody(std::string(body));
  const auto cell = j ? CellFromJson(*j) : std::nullopt;
  // CellFromJson leaves the range open, and Field::Shoot indexes with the cell unchecked, so the
  // range has to be tested here.
  if (!cell || !cell->Valid()) return std::nullopt;
  return cell;
}

// More lenient than ReadyTokenFromBody: a missing or mistyped field just leaves the token unset or
// ready false, and SyncReady then keeps what it had.
ReadyReply ReadReadyReply(const common::Json& reply) {
  ReadyReply out;
  if (!reply.is_object()) return out;
  const auto t = reply.find("token");
  const auto r = reply.find("ready");
  if (t != reply.end() && t->is_number_unsigned()) out.token = t->get<std::uint64_t>();
  out.ready = r != reply.end() && r->is_boolean() && r->get<bool>();
  return out;
}

// Records the peer's answer on the map of the enemy's waters. An unknown result changes nothing.
void ApplyShot(std::string& enemy, const Cell& cell, const Shot& shot) {
  if (enemy.size() != static_cast<std::size_t>(kCells) || !cell.Valid()) return;
  const auto at = [&](const Cell& c) -> char& { return enemy[static_cast<std::size_t>(c.Index())]; };
  if (shot.Result == kHit) {
    at(cell) = 'x';
  } else if (shot.Result == kMiss) {
    at(cell) = 'o';
  } else if (shot.Result == kSunk) {
    at(cell) = 'x';
    for (const Cell& s : shot.Ship) {
      if (!s.Valid()) continue;
      for (int y = s.Y - 1; y <= s.Y + 1; ++y) {
        for (int x = s.X - 1; x <= s.X + 1; ++x) {
          const Cell n{x, y};
          // Ships never touch, so the water around a sunk one is known to be empty. Only "." is
          // replaced, which keeps earlier hits and misses; Fire accepts only "." and so refuses
          // the "-" cells. A single sunk at (9, 0) marks (8, 0), (8, 1) and (9, 1).
          if (n.Valid() && at(n) == '.') at(n) = '-';
        }
      }
    }
    // A second pass, because the first may have put "-" on cells of the ship itself.
    for (const Cell& s : shot.Ship) {
      if (s.Valid()) at(s) = '#';
    }
  }
}

// Gives one spelling per numeric address, since Admit compares hosts as text. An IPv4 address
// mapped into IPv6 becomes plain IPv4, taken from the last 4 of the 16 bytes. Anything that is not
// a numeric address comes back unchanged.
std::string CanonicalHost(std::string_view host) {
  const std::string text(host);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 && inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
      if (inet_ntop(AF_INET, &v4, out, sizeof out)) return out;
    } else if (inet_ntop(AF_INET6, &v6, out, sizeof out)) {
      return out;
    }
  }
  return text;
}

// Held by shared pointer so that a request being served keeps it alive even if the Game goes away
// meanwhile. Fields are guarded by mu, except those fixed once the constructor is done, such as
// listenHost and callLimit, which Post reads without the lock, and the channels and calls.
struct Game::Core {
  mutable std::mutex mu;
  int phase = kPhaseSetup;
  Field own;
  std::string enemy = std::string(kCells, '.');
  std::string opponent;  // canonical; empty: nobody may call
  std::uint64_t token = 0;
  std::uint64_t opponentToken = 0;
  // Set from the latest ready call or shot to the peer. A refused turn does not count, since the
  // peer did answer.
  bool offline = false;
  std::optional<Cell> unanswered;  // a shot of this side the peer has not answered
  // Last sign of life: an admitted request or an answer to a call. It starts at construction, so
  // SinceHeard has a value before any contact.
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  std::shared_ptr<MarkChannel> marks = std::make_shared<MarkChannel>(kMarksCapacity);
  // One place is enough: a full channel already holds a wake-up, and the reader fetches the whole
  // state afterwards, so a dropped send loses nothing.
  mutable common::Channel<bool> changed{1};
  std::string listenAddr;
  std::string listenHost;
  // 0 means the peer listens on the same port as this side; see Peer.
  int peerPort = kPeerPort;
  std::chrono::milliseconds callLimit = kPeerCallLimit;
  std::unique_ptr<webengine::Engine> server;
  PeerCalls calls;
  bool closed = false;  // after Close: requests still arriving on an open connection get no answer

  void Changed() const { (void)changed.TrySend(true); }

  // Under mu: the other side is ready.
  void DecideWhoStarts() {
    // Both ServeReady and SyncReady may get here for the same start; the phase check lets only the
    // first one decide.
    if (phase != kPhaseReady) return;
    phase = kPhaseTheirTurn;
    // The larger token starts. With 7 here and 5 there, this side takes the turn, while the peer
    // compares 5 > 7 and waits.
    if (token > opponentToken) phase = kPhaseOwnTurn;
  }

  // Under mu: the game still serves. A request that arrives after Close on a
  // connection opened before gets no answer, as if the port were closed.
  bool Serving(webengine::Context& c) const {
    if (closed) c.CloseWithoutReply();
    return !closed;
  }

  // Under mu: the caller is the opponent; otherwise the reply is written.
  bool Admit(webengine::Context& c) {
    // The port is cut off because a caller's outgoing port differs from the one it listens on.
    const std::string host = CanonicalHost(webengine::SplitHostPort(c.RemoteAddr()).first);
    if (opponent.empty() || host != opponent) {
      ReplyError(c, 403, kSomeoneElse);
      return false;
    }
    heard = std::chrono::steady_clock::now();
    return true;
  }

  // A POST to the peer, made without holding mu. The reply's JSON when `want_reply`.
  common::Result<common::Json> Post(const std::string& peer, int port, const std::string& path,
                                    const common::Json& body, bool want_reply) {
    // The peer recognises this side by its address, so calls leave from the listening address. A
    // wildcard names no single address and leaves the source empty.
    const std::string source = IsWildcard(listenHost) ? std::string() : listenHost;
    const auto res = TRY(PeerPost(PeerTarget{peer, port, source}, path, Text(body), &calls, callLimit));
    if (res.status != 200) {
      // 409 is what ServeShot sends out of turn. It gets its own kind so that Fire can tell a
      // refusal from a lost connection.
      const common::ErrorKind& kind = res.status == 409 ? kPeerRefusedTurn : kPeerError;
      return common::Fail(common::Errorf(kind, "%s: %s", path, common::Sprintf("%d %s", res.status, res.reason)));
    }
    if (!want_reply) return common::Json();
    auto reply = ParseBody(res.body);
    if (!reply) return common::Fail(common::Errorf(kPeerError, "%s: the reply is not JSON", path));
    return *reply;
  }

  // Under mu: the peer address known so far and its port.
  std::pair<std::string, int> Peer() const {
    return {opponent, peerPort != 0 ? peerPort : (server ? server->Port() : 0)};
  }

  // During setup the token is stored and the reply says not ready, so the peer stays in its ready
  // phase. Once this side is ready, its own SyncReady brings the start to both.
  void ServeReady(webengine::Context& c) {
    const std::optional<std::uint64_t> their_token = ReadyTokenFromBody(c.Body());
    std::unique_lock lock(mu);
    if (!Serving(c)) return;
    if (!their_token) return ReplyError(c, 400, kBadRequest);
    if (!Admit(c)) return;
    opponentToken = *their_token;
    DecideWhoStarts();
    // Built after DecideWhoStarts and still under the lock, so it matches the state just reached.
    const common::Json reply = {{"ready", phase != kPhaseSetup}, {"token", token}};
    lock.unlock();
    Changed();
    ReplyJson(c, reply);
  }

  void ServeShot(webengine::Context& c) {
    std::unique_lock lock(mu);
    if (!Serving(c) || !Admit(c)) return;
    const std::optional<Cell> cell = ShotCellFromBody(c.Body());
    if (!cell) return ReplyError(c, 400, kBadRequest);
    // Must be read before Shoot marks the cell. A repeat is answered in any phase, because the
    // first answer may have been lost: after a miss the turn is already here, yet the peer still
    // needs to hear "miss". It sends no second mark and moves no phase.
    const bool repeated = own.Shots[static_cast<std::size_t>(cell->Index())];
    if (!repeated && phase != kPhaseTheirTurn) return ReplyError(c, 409, kNotYourTurn);
    const Shot shot = own.Shoot(*cell);
    if (!repeated) {
      // Each cell yields one mark at most, so the channel's 100 places never fill.
      (void)marks->TrySend(Mark{*cell, shot.Result != kMiss});
      if (shot.GameOver) {
        phase = kPhaseLost;
      } else if (shot.Result == kMiss) {
        // A hit or a sinking leaves the phase alone, so the peer shoots again.
        phase = kPhaseOwnTurn;
      }
    }
    lock.unlock();
    Changed();
    ReplyJson(c, ShotToJson(shot));
  }

  void ServeLeave(webengine::Context& c) {
    std::unique_lock lock(mu);
    if (!Serving(c) || !Admit(c)) return;
    // Relies on the order of the phase values: those from kPhaseWon on are final, and a peer
    // leaving after the end must not overwrite the result.
    if (phase < kPhaseWon) phase = kPhaseLeft;
    lock.unlock();
    Changed();
    c.Status(200);
  }
};

Game::Game(std::string opponent, GameOptions options) : core_(std::make_shared<Core>()) {
  const RandomSource random = options.random ? options.random : ProcessRandom();
  // Drawn once per game and sent with every ready call, so repeated calls cannot change who
  // starts.
  core_->token = random();
  core_->opponent = opponent.empty() ? std::string() : CanonicalHost(opponent);
  core_->listenAddr = options.listen_address;
  core_->listenHost = webengine::SplitHostPort(options.listen_address).first;
  core_->peerPort = options.peer_port;
  core_->callLimit = options.call_limit;
}

Game::~Game() {
  try {
    std::unique_ptr<webengine::Engine> server;
    {
      std::lock_guard lock(core_->mu);
      core_->closed = true;
      // Taken out under the lock but closed after it is released, since requests still being
      // served need mu to finish. Unlike Close, this does not tell the peer.
      server = std::move(core_->server);
    }
    if (server) server->Close();
  } catch (...) {
    // The port closes with the process at the latest; a destructor throws nothing.
  }
}

common::Status Game::Listen() {
  auto server = std::make_unique<webengine::Engine>();
  // The Core owns the server and the server owns the handlers; a shared pointer in them would form
  // a cycle and keep all three alive.
  const std::weak_ptr<Core> weak = core_;
  auto route = [&](const char* path, void (Core::*serve)(webengine::Context&)) {
    server->Routes().POST(
        path,
        [weak, serve](webengine::Context& c) {
          if (auto core = weak.lock()) return ((*core).*serve)(c);
          c.CloseWithoutReply();
        },
        {}, {.non_blocking = true, .max_body = 4096});
  };
  route(kPathReady, &Core::ServeReady);
  route(kPathShot, &Core::ServeShot);
  route(kPathLeave, &Core::ServeLeave);
  // Held while serving starts, so a request that arrives at once waits until closed is cleared and
  // the server is stored. On failure the Core stays unchanged.
  std::lock_guard lock(core_->mu);
  if (auto served = server->Serve(core_->listenAddr); !served) return served;
  core_->closed = false;
  core_->server = std::move(server);
  return common::Ok();
}

int Game::Port() const {
  std::lock_guard lock(core_->mu);
  return core_->server ? core_->server->Port() : 0;
}

void Game::Close() {
  std::string peer;
  int port = 0;
  int phase = kPhaseSetup;
  {
    std::lock_guard lock(core_->mu);
    std::tie(peer, port) = core_->Peer();
    phase = core_->phase;
  }
  // Only an unfinished game is worth a notice. The result is ignored, so an unreachable peer does
  // not keep the port from being closed. The body is a JSON null, which ServeLeave does not read.
  if (phase < kPhaseWon && !peer.empty()) (void)core_->Post(peer, port, kPathLeave, nullptr, false);
  std::unique_ptr<webengine::Engine> server;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    server = std::move(core_->server);
  }
  if (server) server->Close();
}

View Game::GetView() const {
  std::lock_guard lock(core_->mu);
  // All values are taken under one lock and so belong to the same moment. They are matched by
  // position, so their order must follow the fields of View.
  return View{core_->phase,   core_->own.View(),         core_->enemy,
              core_->opponent, core_->offline,            Valid(core_->own.Ships),
              core_->unanswered.has_value()};
}

// Any shape may be drawn here, as in SetShips; the rules are checked when SetReady is called.
void Game::Toggle(const Cell& cell) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->phase != kPhaseSetup || !cell.Valid()) return;
    auto& ship = core_->own.Ships[static_cast<std::size_t>(cell.Index())];
    ship = !ship;
  }
  core_->Changed();
}

void Game::SetShips(const Board& board) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->phase != kPhaseSetup) return;
    core_->own.Ships = board;
  }
  core_->Changed();
}

void Game::SetReady() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->phase != kPhaseSetup || !Valid(core_->own.Ships)) return;
    // Must be set before SyncReady, which does nothing in another phase. From here on Toggle and
    // SetShips have no effect.
    core_->phase = kPhaseReady;
  }
  core_->Changed();
  SyncReady();
}

void Game::SyncReady() {
  std::string peer;
  int port = 0;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->phase != kPhaseReady || core_->opponent.empty()) return;
    std::tie(peer, port) = core_->Peer();
    token = core_->token;
  }
  // Posted without mu because the peer may call this side at the same time; with the lock held,
  // its request would wait for this call to end.
  const auto reply = core_->Post(peer, port, kPathReady, common::Json{{"ready", true}, {"token", token}}, true);
  {
    std::lock_guard lock(core_->mu);
    core_->offline = !reply.has_value();
    if (reply) {
      core_->heard = std::chrono::steady_clock::now();
      const ReadyReply ready = ReadReadyReply(*reply);
      if (ready.token) core_->opponentToken = *ready.token;
      // If the peer is not ready yet, the phase stays as it is until its own ready call arrives or
      // SyncReady is run again.
      if (ready.ready) core_->DecideWhoStarts();
    }
  }
  core_->Changed();
}

void Game::Fire(const Cell& cell) {
  std::string peer;
  int port = 0;
  Cell target = cell;
  {
    std::lock_guard lock(core_->mu);
    if (core_->phase != kPhaseOwnTurn) return;
    if (core_->unanswered) {
      // The peer may have taken it (a miss hands it the turn, and it then refuses every
      // other shot): only the same cell gets its answer again.
      target = *core_->unanswered;
    } else if (!cell.Valid() || core_->enemy[static_cast<std::size_t>(cell.Index())] != '.') {
      return;
    }
    std::tie(peer, port) = core_->Peer();
  }
  const auto reply = core_->Post(peer, port, kPathShot, CellToJson(target), true);
  const auto shot = reply ? ShotFromJson(*reply) : std::nullopt;
  {
    std::lock_guard lock(core_->mu);
    const bool refused = !reply && reply.error().Is(kPeerRefusedTurn);
    // An answer that is not a shot's shape counts as offline too, although it still refreshes
    // heard.
    core_->offline = !shot && !refused;
    if (reply || refused) core_->heard = std::chrono::steady_clock::now();
    if (!shot) {
      // Kept after a refusal as well as after a failed call; the next Fire then repeats this cell
      // whatever it is given.
      core_->unanswered = target;
    } else {
      core_->unanswered.reset();
      // The peer may have left while the call was under way; its answer must not reopen a game
      // that has ended.
      if (core_->phase == kPhaseOwnTurn) {
        ApplyShot(core_->enemy, target, *shot);
        if (shot->Result == kMiss) core_->phase = kPhaseTheirTurn;
        // Comes after the miss check so that the end of the game wins over a change of turn.
        if (shot->GameOver) core_->phase = kPhaseWon;
      }
    }
  }
  core_->Changed();
}

// Checks on the peer while it has the turn. The ready call moves no phase in a peer already
// playing, but starts one still waiting because the earlier reply was lost. The reply's content is
// not used.
void Game::AskPeer() {
  std::string peer;
  int port = 0;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(core_->mu);
    if (core_->phase != kPhaseTheirTurn || core_->opponent.empty()) return;
    std::tie(peer, port) = core_->Peer();
    token = core_->token;
  }
  const auto reply = core_->Post(peer, port, kPathReady, common::Json{{"ready", true}, {"token", token}}, true);
  {
    std::lock_guard lock(core_->mu);
    core_->offline = !reply.has_value();
    if (reply) core_->heard = std::chrono::steady_clock::now();
  }
  core_->Changed();
}

std::chrono::steady_clock::duration Game::SinceHeard() const {
  std::lock_guard lock(core_->mu);
  return std::chrono::steady_clock::now() - core_->heard;
}

// Takes no lock, so calls can be cancelled while other threads hold or wait for mu.
void Game::CancelCalls() { core_->calls.Cancel(); }

const std::shared_ptr<MarkChannel>& Game::Marks() const { return core_->marks; }

// The reference points into the Core, so it must not be used after the Game and its Core are gone.
common::Channel<bool>& Game::Changed() const { return core_->changed; }

}  // namespace varnod::modules::services::battleship
