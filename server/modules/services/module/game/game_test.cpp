#include "server/modules/services/module/game/game.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/modules/services/module/game/testing/port_reservation.h"

namespace varnod::modules::services::battleship {
namespace {

using testing::PortReservation;

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

Board Parse(const std::vector<std::string>& rows) {
  Board b{};
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) b[y * 10 + x] = rows[y][x] == 'S';
  }
  return b;
}

// The four stands at the right edge, so its sinking marks only cells inside the board.
const Board kFleet = Parse({
    "SSS.SSS..S",  //
    ".........S",  //
    "SS.SS.SS.S",  //
    ".........S",  //
    "S.S.S.S...",  //
    "..........", "..........", "..........", "..........", ".........."});

std::vector<Cell> ShipCells(const Board& b) {
  std::vector<Cell> cells;
  for (int i = 0; i < kCells; ++i) {
    if (b[static_cast<std::size_t>(i)]) cells.push_back({i % 10, i / 10});
  }
  return cells;
}

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  std::string type;
};

// A POST to `port` on 127.0.0.1, sent from the address `source`.
Reply PostFrom(const std::string& source, int port, const std::string& path, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(10, 0);
  client.set_socket_options([source](socket_t sock) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    (void)::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
  });
  auto res = client.Post(path, body, "application/json");
  if (!res) return {};
  return {res->status, res->body, res->get_header_value("Content-Type")};
}

std::uint64_t Fixed(std::uint64_t v) { return v; }

// Two games in one process: A on 127.0.0.1 and B on 127.0.0.2, on one port P (each
// calls the other's P from its own address).
class GamePair : public ::testing::Test {
 protected:
  void Start(std::uint64_t token_a, std::uint64_t token_b, std::string a_opponent = "127.0.0.2") {
    const std::string p = std::to_string(port);
    a = std::make_unique<Game>(a_opponent, GameOptions{"127.0.0.1:" + p, 0, [token_a] { return Fixed(token_a); }});
    ASSERT_TRUE(a->Listen());
    ASSERT_EQ(a->Port(), port);
    b = std::make_unique<Game>("127.0.0.1", GameOptions{"127.0.0.2:" + p, 0, [token_b] { return Fixed(token_b); }});
    ASSERT_TRUE(b->Listen());
  }
  // Both boards set and ready; A fires first when its token is greater.
  void Ready() {
    a->SetShips(kFleet);
    b->SetShips(kFleet);
    a->SetReady();
    b->SetReady();
  }

  PortReservation reserved;
  const int port = reserved.port();
  std::unique_ptr<Game> a;
  std::unique_ptr<Game> b;
};

TEST_F(GamePair, TheGreaterTokenFiresFirst) {
  struct Case {
    std::uint64_t a, b;
    int a_phase, b_phase;
  } cases[] = {
      {5, 3, kPhaseOwnTurn, kPhaseTheirTurn},
      {3, 5, kPhaseTheirTurn, kPhaseOwnTurn},
      // Compared as unsigned: the top bit set is the greater.
      {(std::uint64_t{1} << 63) + 1, 7, kPhaseOwnTurn, kPhaseTheirTurn},
  };
  for (const Case& c : cases) {
    Start(c.a, c.b);
    a->SetShips(kFleet);
    a->SetReady();
    // B is still placing its ships: A waits.
    EXPECT_EQ(a->GetView().Phase, kPhaseReady);
    EXPECT_FALSE(a->GetView().Offline);
    EXPECT_EQ(b->GetView().Phase, kPhaseSetup);
    b->SetShips(kFleet);
    b->SetReady();
    EXPECT_EQ(a->GetView().Phase, c.a_phase) << c.a << " vs " << c.b;
    EXPECT_EQ(b->GetView().Phase, c.b_phase) << c.a << " vs " << c.b;
    a.reset();
    b.reset();
  }
}

TEST_F(GamePair, AWholeGameEndsWonAndLostWithEveryShotMarked) {
  Start(9, 1);
  Ready();
  ASSERT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  (void)a->Changed().TryRecv();

  // A misses once: the turn goes to B, who misses back.
  a->Fire({0, 9});
  EXPECT_EQ(a->GetView().Enemy[90], 'o');
  EXPECT_EQ(a->GetView().Phase, kPhaseTheirTurn);
  EXPECT_EQ(b->GetView().Phase, kPhaseOwnTurn);
  EXPECT_TRUE(a->Changed().TryRecv());
  a->Fire({1, 9});  // not A's turn: nothing is sent
  EXPECT_EQ(a->GetView().Enemy[91], '.');
  b->Fire({5, 5});
  EXPECT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  EXPECT_EQ(a->GetView().Own[55], 'o');

  // The water next to the four is shot first: it stays "o" when the four sinks.
  a->Fire({8, 1});
  ASSERT_EQ(a->GetView().Phase, kPhaseTheirTurn);
  b->Fire({5, 6});
  ASSERT_EQ(a->GetView().Phase, kPhaseOwnTurn);

  const std::vector<Cell> ships = ShipCells(kFleet);
  for (std::size_t i = 0; i < ships.size(); ++i) {
    ASSERT_EQ(a->GetView().Phase, kPhaseOwnTurn) << ships[i].String();
    a->Fire(ships[i]);
    // A hit keeps the turn; a cell fired at before is not fired again.
    const View v = a->GetView();
    EXPECT_NE(v.Enemy[static_cast<std::size_t>(ships[i].Index())], '.') << ships[i].String();
  }
  const View won = a->GetView();
  const View lost = b->GetView();
  EXPECT_EQ(won.Phase, kPhaseWon);
  EXPECT_EQ(lost.Phase, kPhaseLost);
  EXPECT_FALSE(won.Offline);

  // The enemy view: every ship "#", the water around sunk ships "-" inside the board,
  // the shot water "o" and the rest unknown.
  const std::string want =
      "###-###--#"
      "--------o#"
      "##-##-##-#"
      "---------#"
      "#-#-#-#---"
      "--------.."
      ".........."
      ".........."
      ".........."
      "oo........";
  EXPECT_EQ(won.Enemy, want.substr(0, 90) + "o.........");
  // B's own view: all ships sunk.
  EXPECT_EQ(lost.Own.find_first_of("Sx"), std::string::npos);
  EXPECT_EQ(lost.Own[91], '.');

  // B's plotter gets one mark per shot received, in order.
  std::vector<Mark> marks;
  while (auto m = b->Marks()->TryRecv()) marks.push_back(*m);
  ASSERT_EQ(marks.size(), ships.size() + 2);
  EXPECT_EQ(marks[0].cell, (Cell{0, 9}));
  EXPECT_FALSE(marks[0].Hit);
  EXPECT_EQ(marks[1].cell, (Cell{8, 1}));
  EXPECT_TRUE(marks.back().Hit);
  EXPECT_EQ(marks.back().cell, ships.back());
  std::size_t on_a = 0;
  while (a->Marks()->TryRecv()) ++on_a;
  EXPECT_EQ(on_a, 2u);
}

TEST_F(GamePair, PeerAnswers) {
  Start(9, 1);
  Ready();
  ASSERT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  const std::string opp = "127.0.0.2";
  struct Case {
    const char* name;
    std::string source, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"shot not JSON", opp, "/battleship/shot", "{", 400, "bad request\n"},
      {"shot outside the board", opp, "/battleship/shot", R"({"x":10,"y":0})", 400, "bad request\n"},
      {"shot without y", opp, "/battleship/shot", R"({"x":1})", 400, "bad request\n"},
      {"ready not JSON", opp, "/battleship/ready", "nope", 400, "bad request\n"},
      {"shot on A's own turn", opp, "/battleship/shot", R"({"x":0,"y":0})", 409, "not your turn\n"},
      {"ready again", opp, "/battleship/ready", R"({"ready":true,"token":1})", 200, "{\"ready\":true,\"token\":9}\n"},
      {"a third host's shot", "127.0.0.3", "/battleship/shot", R"({"x":0,"y":0})", 403, "playing with someone else\n"},
      {"a third host's ready", "127.0.0.3", "/battleship/ready", R"({"ready":true,"token":99})", 403,
       "playing with someone else\n"},
      {"a third host's leave", "127.0.0.3", "/battleship/leave", "null", 403, "playing with someone else\n"},
  };
  for (const Case& c : cases) {
    const Reply r = PostFrom(c.source, port, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    EXPECT_EQ(r.type, c.status == 200 ? "application/json" : "text/plain; charset=utf-8") << c.name;
  }
  // Nothing of that changed A.
  EXPECT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  EXPECT_EQ(a->GetView().Own.find('o'), std::string::npos);
  EXPECT_FALSE(a->Marks()->TryRecv());

  // A misses; B's shot hits, and the same shot again is answered the same, without a
  // second mark and while it is no longer B's... still B's turn after a hit.
  a->Fire({9, 9});
  ASSERT_EQ(a->GetView().Phase, kPhaseTheirTurn);
  const Reply hit = PostFrom(opp, port, "/battleship/shot", R"({"x":0,"y":0})");
  EXPECT_EQ(hit.body, "{\"result\":\"hit\",\"game_over\":false}\n");
  const Reply miss = PostFrom(opp, port, "/battleship/shot", R"({"x":3,"y":0})");
  EXPECT_EQ(miss.body, "{\"result\":\"miss\",\"game_over\":false}\n");
  ASSERT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  // On A's own turn, a repeated shot (the answer may have been lost) is answered again.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"x":0,"y":0})", "{\"result\":\"hit\",\"game_over\":false}\n"},
           {R"({"x":3,"y":0})", "{\"result\":\"miss\",\"game_over\":false}\n"}}) {
    const Reply again = PostFrom(opp, port, "/battleship/shot", body);
    EXPECT_EQ(again.status, 200) << body;
    EXPECT_EQ(again.body, want) << body;
  }
  EXPECT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  std::size_t marks = 0;
  while (a->Marks()->TryRecv()) ++marks;
  EXPECT_EQ(marks, 2u);
}

// A game accepts calls only from the opponent typed for it; one without an opponent
// accepts none (it used to take the first host that called as its opponent).
TEST_F(GamePair, OnlyTheTypedOpponentMayCall) {
  struct Case {
    const char* name;
    std::string opponent;
  } cases[] = {{"no opponent", ""}, {"another opponent", "127.0.0.4"}};
  for (const Case& c : cases) {
    Start(1, 9, c.opponent);
    a->SetShips(kFleet);
    a->SetReady();
    EXPECT_EQ(a->GetView().Phase, kPhaseReady) << c.name;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
      EXPECT_EQ(PostFrom(source, port, "/battleship/ready", R"({"ready":true,"token":0})").status, 403) << c.name;
      EXPECT_EQ(PostFrom(source, port, "/battleship/shot", R"({"x":0,"y":0})").status, 403) << c.name;
      EXPECT_EQ(PostFrom(source, port, "/battleship/leave", "null").status, 403) << c.name;
    }
    const View v = a->GetView();
    EXPECT_EQ(v.Phase, kPhaseReady) << c.name;
    EXPECT_EQ(v.Own.find_first_of("xo"), std::string::npos) << c.name;
    EXPECT_FALSE(a->Marks()->TryRecv()) << c.name;
    // B, ready too, cannot start the game with A either.
    b->SetShips(kFleet);
    b->SetReady();
    EXPECT_EQ(b->GetView().Phase, kPhaseReady) << c.name;
    EXPECT_TRUE(b->GetView().Offline) << c.name;
    a.reset();
    b.reset();
  }
}

TEST_F(GamePair, TheOpponentMayBeTypedInAnotherSpelling) {
  Start(9, 1, "::ffff:127.0.0.2");
  Ready();
  EXPECT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  EXPECT_EQ(b->GetView().Phase, kPhaseTheirTurn);
  EXPECT_EQ(CanonicalHost("::ffff:127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(CanonicalHost("fe80:0::0001"), "fe80::1");
  EXPECT_EQ(CanonicalHost("printer.local"), "printer.local");
}

// A peer that records what it is sent, on 127.0.0.2 at `port`.
class Recorder {
 public:
  explicit Recorder(int port) {
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      requests_.push_back(req.path + " " + req.body);
      res.status = 200;
    });
    // The port's earlier connections may linger in TIME-WAIT.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    bound_ = server_.bind_to_port("127.0.0.2", port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    (void)WaitFor([this] { return server_.is_running(); });
  }
  ~Recorder() {
    server_.stop();
    thread_.join();
  }
  bool bound() const { return bound_; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  bool bound_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(GamePair, LeavingSaysGoodbyeOnlyBeforeTheEnd) {
  // Before the end: the goodbye sets the peer's phase to "left".
  Start(9, 1);
  Ready();
  a->Close();
  EXPECT_EQ(b->GetView().Phase, kPhaseLeft);
  // A's port is closed now.
  EXPECT_EQ(PostFrom("127.0.0.2", port, "/battleship/leave", "null").status, 0);
  a.reset();
  b.reset();

  // After the end nothing is sent: B's place is taken by a recorder once the game is over.
  Start(9, 1);
  Ready();
  for (const Cell& c : ShipCells(kFleet)) a->Fire(c);
  ASSERT_EQ(a->GetView().Phase, kPhaseWon);
  ASSERT_EQ(b->GetView().Phase, kPhaseLost);
  // A leave received after the end changes nothing.
  EXPECT_EQ(PostFrom("127.0.0.2", port, "/battleship/leave", "null").status, 200);
  EXPECT_EQ(a->GetView().Phase, kPhaseWon);
  b->Close();  // lost: says nothing either
  EXPECT_EQ(a->GetView().Phase, kPhaseWon);
  b.reset();
  {
    Recorder peer(port);
    ASSERT_TRUE(peer.bound());
    a->Close();
    EXPECT_TRUE(peer.Requests().empty());
  }
  a.reset();

  // The recorder sees the goodbye of a game that has not ended.
  Start(9, 1);
  b.reset();
  Recorder peer(port);
  ASSERT_TRUE(peer.bound());
  a->SetShips(kFleet);
  a->SetReady();
  EXPECT_EQ(a->GetView().Phase, kPhaseReady);
  a->Close();
  const auto got = peer.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "/battleship/ready {\"ready\":true,\"token\":9}");
  EXPECT_EQ(got[1], "/battleship/leave null");
}

// A connection opened while the game ran gets no answer once the game is closed.
TEST_F(GamePair, NoAnswerAfterClose) {
  Start(9, 1);
  // Connections from the opponent's address, each kept open after one answer.
  std::vector<std::unique_ptr<httplib::Client>> kept;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_read_timeout(10, 0);
    c->set_socket_options([](socket_t sock) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
      int yes = 1;
      (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      (void)::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    });
    auto res = c->Post("/battleship/ready", R"({"ready":true,"token":1})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    kept.push_back(std::move(c));
  }
  const auto ask = [&](std::size_t i, const char* path, const char* body) {
    auto res = kept[i]->Post(path, body, "application/json");
    return res ? res->status : 0;
  };
  b.reset();
  a->Close();
  EXPECT_EQ(ask(0, "/battleship/ready", "{"), 0);
  EXPECT_EQ(ask(1, "/battleship/shot", R"({"x":0,"y":0})"), 0);
  EXPECT_EQ(ask(2, "/battleship/leave", "null"), 0);
  EXPECT_EQ(a->GetView().Phase, kPhaseSetup);
  a.reset();
  EXPECT_EQ(ask(3, "/battleship/leave", "null"), 0);
}

TEST_F(GamePair, ALostAnswerMarksOfflineAndTheShotCanBeFiredAgain) {
  Start(9, 1);
  Ready();
  ASSERT_EQ(a->GetView().Phase, kPhaseOwnTurn);
  b.reset();  // B's port closes
  a->Fire({0, 0});
  View v = a->GetView();
  EXPECT_TRUE(v.Offline);
  EXPECT_EQ(v.Enemy[0], '.');
  EXPECT_EQ(v.Phase, kPhaseOwnTurn);
  EXPECT_EQ(v.Opponent, "127.0.0.2");
}

// Stands between A and B on a free port of `host`: A calls the relay as its peer, the
// relay passes each call on to B from A's address and B's answer back; armed, it holds
// back the answer to the next shot that misses until A has given up on it, as a
// network that loses it.
class Relay {
 public:
  Relay(const std::string& host, int b_port) : b_port_(b_port) {
    server_.Post(R"(/battleship/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client b("127.0.0.2", b_port_);
      b.set_connection_timeout(10, 0);
      b.set_read_timeout(10, 0);
      b.set_socket_options([](socket_t sock) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        int yes = 1;
        (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        (void)::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
      });
      auto got = b.Post(req.path, req.body, "application/json");
      if (!got) {
        res.status = 502;
        return;
      }
      if (req.path == "/battleship/shot" && got->body.find("\"miss\"") != std::string::npos && drop_miss.exchange(false)) {
        std::this_thread::sleep_for(std::chrono::seconds(1));  // past A's call limit
      }
      res.status = got->status;
      res.set_content(got->body, got->get_header_value("Content-Type"));
    });
    port_ = server_.bind_to_any_port(host);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
    (void)WaitFor([this] { return server_.is_running(); });
  }
  ~Relay() {
    server_.stop();
    serving_.join();
  }
  int port() const { return port_; }
  std::atomic<bool> drop_miss{false};

 private:
  int b_port_;
  int port_ = 0;
  httplib::Server server_;
  std::thread serving_;
};

// One lost answer to a miss left each side on its own turn: the shooter never learnt of
// its miss, the other side took its turn and was refused with 409 by the shooter. The
// shooter fires the unanswered shot again before any other and gets its answer; the side
// refused with "not your turn" does not call the peer gone and fires its shot again.
TEST_F(GamePair, ALostMissAnswerIsFiredAgainAndBothSidesGoOn) {
  Relay relay("127.0.0.2", port);
  const std::string p = std::to_string(port);
  a = std::make_unique<Game>("127.0.0.2",
                             GameOptions{"127.0.0.1:" + p, relay.port(), [] { return Fixed(9); },
                                         std::chrono::milliseconds(300)});
  ASSERT_TRUE(a->Listen());
  b = std::make_unique<Game>("127.0.0.1", GameOptions{"127.0.0.2:" + p, 0, [] { return Fixed(1); }});
  ASSERT_TRUE(b->Listen());
  Ready();
  ASSERT_EQ(a->GetView().Phase, kPhaseOwnTurn);

  const Cell a_miss{3, 0}, other{5, 5}, b_miss{0, 1};
  relay.drop_miss = true;
  a->Fire(a_miss);
  View va = a->GetView();
  EXPECT_TRUE(va.Offline);
  EXPECT_TRUE(va.ShotPending);
  EXPECT_EQ(va.Phase, kPhaseOwnTurn) << "A never learnt of its miss";
  ASSERT_EQ(b->GetView().Phase, kPhaseOwnTurn) << "B took the miss and its turn";

  // B is refused: A still holds the turn. That is no lost connection.
  b->Fire(b_miss);
  View vb = b->GetView();
  EXPECT_FALSE(vb.Offline);
  EXPECT_TRUE(vb.ShotPending);
  EXPECT_EQ(vb.Phase, kPhaseOwnTurn);
  EXPECT_EQ(vb.Enemy[static_cast<std::size_t>(b_miss.Index())], '.');

  // Whatever A taps next, its unanswered shot goes first and gets its answer again.
  a->Fire(other);
  va = a->GetView();
  EXPECT_FALSE(va.Offline);
  EXPECT_FALSE(va.ShotPending);
  EXPECT_EQ(va.Phase, kPhaseTheirTurn);
  EXPECT_EQ(va.Enemy[static_cast<std::size_t>(a_miss.Index())], 'o');
  EXPECT_EQ(va.Enemy[static_cast<std::size_t>(other.Index())], '.') << "the tapped cell was not fired";

  // B's refused shot goes again (the procedure does so every 2 s) and is taken now.
  b->Fire(Cell{-1, -1});
  vb = b->GetView();
  EXPECT_FALSE(vb.ShotPending);
  EXPECT_EQ(vb.Phase, kPhaseTheirTurn);
  EXPECT_EQ(vb.Enemy[static_cast<std::size_t>(b_miss.Index())], 'o');
  EXPECT_EQ(a->GetView().Phase, kPhaseOwnTurn);

  // Each side drew each shot it received once.
  std::vector<Cell> on_b, on_a;
  while (auto m = b->Marks()->TryRecv()) on_b.push_back(m->cell);
  while (auto m = a->Marks()->TryRecv()) on_a.push_back(m->cell);
  EXPECT_EQ(on_b, std::vector<Cell>{a_miss});
  EXPECT_EQ(on_a, std::vector<Cell>{b_miss});
}

// During the peer's turn this side asks whether the peer is there: a peer that went
// away shows as offline, and the time since it was last heard grows.
TEST_F(GamePair, AskingThePeerInItsTurnTellsWhenItIsGone) {
  Start(1, 9);
  Ready();
  ASSERT_EQ(a->GetView().Phase, kPhaseTheirTurn);
  a->AskPeer();
  EXPECT_FALSE(a->GetView().Offline);
  EXPECT_LT(a->SinceHeard(), std::chrono::seconds(5));
  EXPECT_EQ(b->GetView().Phase, kPhaseOwnTurn) << "the ask changes nothing at the peer";
  b.reset();  // without a goodbye
  a->AskPeer();
  EXPECT_TRUE(a->GetView().Offline);
  EXPECT_EQ(a->GetView().Phase, kPhaseTheirTurn);
  const auto silent = a->SinceHeard();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(a->SinceHeard(), silent);
}

}  // namespace
}  // namespace varnod::modules::services::battleship
