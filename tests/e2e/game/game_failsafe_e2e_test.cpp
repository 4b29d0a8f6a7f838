// The two-printer game failing on one printer after it has heated, end to end: two
// printers in private worlds of their own (game_world.h) start a game, and once side 0
// has heated nozzle 1, homed and begun to draw its board, its motion host refuses the
// next drawing move (the refusals of tests/e2e/support/procedure_faults.h). Within 5 s
// the heaters are as before the game, the failure is recorded as one failure event, the
// game itself goes on without drawing, and once the player leaves it the queue is free
// for the next start and the server still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json.h"
#include "server/modules/services/api_client/services_client.h"
#include "tests/e2e/game/game_calls.h"
#include "tests/e2e/game/game_world.h"
#include "tests/e2e/services/printer_world.h"
#include "tests/e2e/support/procedure_faults.h"

namespace {

using common::Json;
using e2e::WaitFor;
using e2e::game::Board;
using e2e::game::Form;
using e2e::game::Pair;
using e2e::game::Side;
using namespace std::chrono_literals;
namespace faults = e2e::faults;
namespace world = e2e::services;

// The services world whose motion host can be made to refuse a straight move: the
// plotter draws every stroke with them.
std::string RefusingMoves(int board_port) { return world::PrinterConfig(board_port) + faults::RefusalConfig("G1"); }

// The heaters' targets of `side` as its server reports them (the game's world has none
// of the chamber's fans, and the plotter drives no fan).
faults::HeatAndFan Targets(const Side& side) {
  faults::HeatAndFan now;
  const Json heaters = side.InNet([] { return world::Heaters(); });
  for (const auto& [name, heater] : heaters.items()) now.targets[name] = heater.value("target", -1.0);
  return now;
}

std::string Printer(const Side& side) { return Board(Form(side), "printer"); }

class GameFailSafe : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Pair::Available(&why)) GTEST_SKIP() << "no private world: " << why;
    auto started = Pair::Start(2, -1, RefusingMoves);
    ASSERT_TRUE(started) << started.error().Message();
    pair_ = std::move(*started);
  }

  std::string Why() {
    const Side& side = (*pair_)[0];
    return "\nside 0's form: " + Form(side).dump() +
           "\nside 0's events: " + side.InNet([] { return Json(world::ServiceEvents()); }).dump();
  }

  std::unique_ptr<Pair> pair_;
};

TEST_F(GameFailSafe, ARefusedDrawingMoveAfterTheHeatUpLeavesTheHeatersAsBefore) {
  Side& side = (*pair_)[0];
  const std::string socket = side.Path(faults::kMotionHostSocket);
  const faults::HeatAndFan before = Targets(side);
  ASSERT_FALSE(before.targets.empty());
  const std::size_t failures_before = side.InNet([] { return faults::FailureEvents().size(); });

  e2e::game::JoinGame(side, e2e::game::SideAddress(1));
  e2e::game::JoinGame((*pair_)[1], e2e::game::SideAddress(0));
  if (HasFatalFailure()) return;
  // Nozzle 1 is hot and the head homed: the plotter draws the board.
  ASSERT_TRUE(WaitFor([&] { return Printer(side) == "Принтер: печатает поле"; }, 300s)) << Why();
  ASSERT_TRUE(faults::ArmRefusal("G1", 0, "", socket));

  ASSERT_TRUE(WaitFor([&] { return Printer(side).starts_with("Принтер: ошибка: "); }, 120s)) << Why();
  EXPECT_TRUE(faults::RefusalUsed("G1", socket));
  EXPECT_NE(Printer(side).find(faults::RefusalText("G1")), std::string::npos) << Why();
  faults::HeatAndFan now;
  EXPECT_TRUE(WaitFor([&] { return faults::Same(now = Targets(side), before); }, 5s))
      << "before the game " << faults::Text(before) << ", now " << faults::Text(now);
  std::vector<Json> failures;
  EXPECT_TRUE(WaitFor([&] {
    failures = side.InNet([] { return faults::FailureEvents(); });
    return failures.size() == failures_before + 1;
  }, 10s)) << Json(failures).dump() << Why();
  if (failures.size() > failures_before) {
    EXPECT_NE(failures.back().value("additional_data", "").find(faults::RefusalText("G1")), std::string::npos)
        << failures.back().dump();
  }
  // The game goes on without its drawing.
  EXPECT_EQ(e2e::game::Layout(Form(side)).value("type", -1), e2e::game::kLayoutBattleship) << Why();

  // The player leaves the game: the queue is free for the next start, which has no
  // failure of its own, and the server answers.
  ASSERT_TRUE(e2e::game::Press(side, "cancel", [](const Json& f) { return !f.contains("id"); }, 120s)) << Why();
  EXPECT_TRUE(faults::Same(Targets(side), before)) << faults::Text(Targets(side));
  std::string why;
  EXPECT_TRUE(side.InNet([&] {
    varnod::modules::services::ServicesApiClient client;
    client.port = world::kServicesPort;
    return faults::NextStartWorks(client, &why);
  })) << why << Why();
  EXPECT_EQ(side.InNet([] { return faults::FailureEvents().size(); }), failures_before + 1) << Why();
}

}  // namespace
