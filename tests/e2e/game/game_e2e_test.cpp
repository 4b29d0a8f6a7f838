// The two-printer game end to end: two printers, each in a private world of its own
// with its real server, real zelto and simulated board, joined by a virtual Ethernet
// pair, play a whole game through their services modules' "/interact"; a call from a
// third address is refused; each board's executed moves show the grid and the shots at
// the plotter's coordinates. A picture of each drawn bed, rendered from the moves its
// board executed, is kept in the test's output folder (bed_side0.png, bed_side1.png in
// tests/e2e/game/output of the build tree).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "common/json.h"
#include "server/modules/services/module/game/game.h"
#include "server/modules/services/module/game/plotter/layout.h"
#include "tests/e2e/game/bed_picture.h"
#include "tests/e2e/game/game_calls.h"
#include "tests/e2e/game/game_world.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/services/printer_world.h"

namespace {

using common::Json;
using e2e::WaitFor;
using e2e::game::Board;
using e2e::game::Call;
using e2e::game::Form;
using e2e::game::Pair;
using e2e::game::Press;
using e2e::game::Side;
using e2e::game::Title;
using namespace std::chrono_literals;
namespace bs = varnod::modules::services::battleship;


// The status line and the text of a plain HTTP POST to `to`:28790 made from `from`.
std::pair<std::string, std::string> PostFrom(const Side& side, const std::string& from, const std::string& to,
                                             const std::string& path, const std::string& body) {
  return side.InNet([&]() -> std::pair<std::string, std::string> {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, to.c_str(), &remote.sin_addr);
    remote.sin_port = htons(bs::kPeerPort);
    timeval t{10, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(s);
      return {"no connection", ""};
    }
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + to + "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::write(s, request.data(), request.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(s);
    const auto eol = reply.find("\r\n");
    const auto body_at = reply.find("\r\n\r\n");
    return {reply.substr(0, eol), body_at == std::string::npos ? "" : reply.substr(body_at + 4)};
  });
}

class GameE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Pair::Available(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = Pair::Start();
    ASSERT_TRUE(started) << started.error().Message();
    pair_ = std::move(*started);
  }

  // Starts the game on `side` against the other side's address, up to its game form.
  void StartGame(int side) { e2e::game::JoinGame((*pair_)[side], e2e::game::SideAddress(1 - side)); }

  // `shooter` fires at (x, y) of the other's board until its view shows the answer.
  void Fire(int shooter, int x, int y) {
    Side& s = (*pair_)[shooter];
    const std::size_t i = static_cast<std::size_t>(x + 10 * y);
    ASSERT_TRUE(Press(s, "enemy:" + std::to_string(x) + ":" + std::to_string(y),
                      [i](const Json& f) { return Board(f, "enemy").size() == 100 && Board(f, "enemy")[i] != '.'; }))
        << Form(s).dump();
  }

  std::unique_ptr<Pair> pair_;
};

TEST_F(GameE2E, AWholeGameIsPlayedAndEachBedShowsItsGridAndTheShotsItReceived) {
  StartGame(0);
  StartGame(1);
  if (HasFatalFailure()) return;
  int first = -1;
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 2; ++i) {
      if (Title(Form((*pair_)[i])) == "Ваш ход") first = i;
    }
    return first >= 0;
  }, 120s)) << Form((*pair_)[0]).dump() << Form((*pair_)[1]).dump();
  const int second = 1 - first;
  EXPECT_EQ(Title(Form((*pair_)[second])), "Ход соперника");

  // A host that is not the opponent is refused and changes nothing.
  const auto [status, text] = PostFrom((*pair_)[1], e2e::game::kThirdAddress, e2e::game::SideAddress(0),
                                       "/battleship/shot", R"({"x":0,"y":0})");
  EXPECT_EQ(status, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(text, "playing with someone else\n");

  const std::string own_first = Board(Form((*pair_)[first]), "own");
  const std::string own_second = Board(Form((*pair_)[second]), "own");
  ASSERT_EQ(own_first.size(), 100u);
  ASSERT_EQ(own_second.size(), 100u);
  auto water = [](const std::string& own) { return static_cast<int>(own.find('.')); };
  // Each side misses once, then the first sinks the whole fleet of the second.
  std::vector<bs::Mark> on_first, on_second;
  const int miss_second = water(own_second), miss_first = water(own_first);
  Fire(first, miss_second % 10, miss_second / 10);
  on_second.push_back({{miss_second % 10, miss_second / 10}, false});
  ASSERT_TRUE(WaitFor([&] { return Title(Form((*pair_)[second])) == "Ваш ход"; }, 30s));
  Fire(second, miss_first % 10, miss_first / 10);
  on_first.push_back({{miss_first % 10, miss_first / 10}, false});
  ASSERT_TRUE(WaitFor([&] { return Title(Form((*pair_)[first])) == "Ваш ход"; }, 30s));
  for (int i = 0; i < 100; ++i) {
    if (own_second[static_cast<std::size_t>(i)] != 'S') continue;
    Fire(first, i % 10, i / 10);
    if (HasFatalFailure()) return;
    on_second.push_back({{i % 10, i / 10}, true});
  }
  EXPECT_TRUE(WaitFor([&] { return Title(Form((*pair_)[first])) == "Победа!"; }, 30s));
  EXPECT_TRUE(WaitFor([&] { return Title(Form((*pair_)[second])) == "Поражение"; }, 30s));

  // Each bed: its grid and the shots it received, drawn where the plotter puts them.
  const bs::BedLayout layout = bs::BedLayout::ForBed(120, 120);
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE("side " + std::to_string(side));
    bs::Strokes expected = layout.Grid();
    for (const bs::Mark& m : side == first ? on_first : on_second) {
      const bs::Strokes mark = layout.Mark(m.cell, m.Hit);
      expected.insert(expected.end(), mark.begin(), mark.end());
    }
    // Every shot was received before the game ended; the plotter is done once the game
    // has given the heaters back (which waits for the last shot's moves to be done), and
    // the board (its record flushed every 20 ms) has taken every step command by then.
    // The record as a whole never stops growing: the motion host goes on refreshing its
    // heater pins and its clock, and a wait for two equal sizes a moment apart held only
    // on a quiet machine. The steps are counted instead, until the count has stood still
    // for a second by the test's own clock.
    const auto steps = [&] {
      const std::vector<std::string> record = (*pair_)[side].BoardRecord();
      return std::count_if(record.begin(), record.end(),
                           [](const std::string& line) { return line.starts_with("queue_step "); });
    };
    std::ptrdiff_t counted = -1;
    std::chrono::steady_clock::time_point counted_at;
    const bool settled = WaitFor([&] {
      if (Board(Form((*pair_)[side]), "printer") != "Принтер: нагрев отключён") return false;
      const std::ptrdiff_t now = steps();
      const auto read_at = std::chrono::steady_clock::now();
      if (now != counted) {
        counted = now;
        counted_at = read_at;
        return false;
      }
      return now > 0 && read_at - counted_at >= 1s;
    }, 900s);
    ASSERT_TRUE(settled) << Board(Form((*pair_)[side]), "printer");
    const e2e::game::BedPicture picture =
        e2e::game::DrawnBed((*pair_)[side].BoardRecord(), 120, 120, layout.Park(), 5);
    const e2e::game::Coverage cover = e2e::game::Cover(picture, expected);
    const bool drawn = cover.samples > 0 && cover.covered >= cover.samples * 98 / 100;
    EXPECT_TRUE(e2e::game::WriteOutput("bed_side" + std::to_string(side) + ".png", picture.Png()));
    EXPECT_TRUE(drawn) << picture.error << cover.covered << " of " << cover.samples << " points drawn";
    EXPECT_LE(cover.stray, cover.drawn / 50) << "drawn where nothing should be: " << cover.stray << " of " << cover.drawn;
  }

  for (int side = 0; side < 2; ++side) {
    Side& s = (*pair_)[side];
    EXPECT_TRUE(Press(s, "finish", [](const Json& f) { return !f.contains("id"); }, 120s)) << Form(s).dump();
  }
}

}  // namespace
