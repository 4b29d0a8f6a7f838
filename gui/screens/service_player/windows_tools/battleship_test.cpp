#include "gui/screens/service_player/windows_tools/battleship.h"

#include <gtest/gtest.h>

#include <memory>

#include "server/modules/services/module/game/game.h"
#include "server/modules/services/module/game/testing/port_reservation.h"
#include "gui/screens/service_player/windows_tools/windows_test_util.h"

namespace varnod::gui::screens::service_player {
namespace {

using namespace testing;
namespace bs = modules::services::battleship;

bs::Board Parse(const std::vector<std::string>& rows) {
  bs::Board b{};
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) b[y * 10 + x] = rows[y][x] == 'S';
  }
  return b;
}

const bs::Board kFleet = Parse({"SSS.SSS..S", ".........S", "SS.SS.SS.S", ".........S", "S.S.S.S...", "..........",
                                "..........", "..........", "..........", ".........."});

// The game page as the procedure fills it from a side's view.
Snapshot GamePage(const bs::View& view, std::vector<Button> buttons) {
  Snapshot s;
  s.Title = "Ваш ход";
  s.Description = "Соперник: " + view.Opponent;
  s.Buttons = std::move(buttons);
  s.WidgetData = WidgetDataMap(common::Json{{"own", view.Own},
                                            {"enemy", view.Enemy},
                                            {"own_tap", view.Phase == bs::kPhaseSetup},
                                            {"enemy_tap", view.Phase == bs::kPhaseOwnTurn},
                                            {"printer", "Принтер: печатает поле"}});
  s.ScreenTheme = DistinctTheme();
  return s;
}

// The cell buttons of the board whose cells are `cell` px, in board order.
std::vector<std::shared_ptr<g::Button>> Cells(const g::ElementPtr& root, double cell) {
  auto grid = GridWith(root, std::vector<double>(10, cell), std::vector<double>(10, cell));
  std::vector<std::shared_ptr<g::Button>> out;
  if (!grid) return out;
  for (const auto& e : grid->Elements) {
    auto margin = std::dynamic_pointer_cast<g::MarginLayout>(e);
    out.push_back(margin ? std::dynamic_pointer_cast<g::Button>(margin->Elements.at(0)) : nullptr);
  }
  return out;
}

std::string MarkOf(const std::shared_ptr<g::Button>& b) {
  auto t = std::dynamic_pointer_cast<g::Text>(b->Element_);
  return t ? t->Value : "";
}

class BattleshipWindowTest : public WindowTest {
 protected:
  Callbacks Recording() {
    Callbacks cb;
    cb.OnButtonPress = [this](const Button& b) { pressed.push_back(b.id); };
    return cb;
  }
  std::vector<std::string> pressed;
};

// Two real sides on loopback play the first shots: A sinks the single at A5, hits the
// three at the top left and misses; B hits A's first three and misses. A's page is then
// its own turn with every kind of cell on its boards.
class PlayedGameTest : public BattleshipWindowTest {
 protected:
  void SetUp() override {
    BattleshipWindowTest::SetUp();
    const std::string p = std::to_string(reserved_.port());
    a_ = std::make_unique<bs::Game>("127.0.0.2", bs::GameOptions{"127.0.0.1:" + p, 0, [] { return 9u; }});
    b_ = std::make_unique<bs::Game>("127.0.0.1", bs::GameOptions{"127.0.0.2:" + p, 0, [] { return 1u; }});
    ASSERT_TRUE(a_->Listen());
    ASSERT_TRUE(b_->Listen());
    a_->SetShips(kFleet);
    b_->SetShips(kFleet);
    a_->SetReady();
    b_->SetReady();
    ASSERT_EQ(a_->GetView().Phase, bs::kPhaseOwnTurn);
    a_->Fire({0, 4});
    a_->Fire({0, 0});
    a_->Fire({5, 9});
    b_->Fire({1, 0});
    b_->Fire({9, 9});
    view_ = a_->GetView();
    ASSERT_EQ(view_.Phase, bs::kPhaseOwnTurn);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    BattleshipWindowTest::TearDown();
  }

  bs::testing::PortReservation reserved_;
  std::unique_ptr<bs::Game> a_, b_;
  bs::View view_;
};

TEST_F(PlayedGameTest, BothBoardsAreDrawnFromTheGamesOwnData) {
  ServicePlayerBattleship w(GamePage(view_, {{"Отменить", false, "cancel"}}), Recording());
  const theme::Theme th = DistinctTheme();
  auto own = Cells(w.Root(), kOwnCell);
  auto enemy = Cells(w.Root(), kEnemyCell);
  ASSERT_EQ(own.size(), 100u);
  ASSERT_EQ(enemy.size(), 100u);
  struct Expect {
    const std::vector<std::shared_ptr<g::Button>>* board;
    int index;
    theme::Color fill;
    const char* mark;
    theme::Color markColour;
  } cases[] = {
      {&enemy, 40, th.Dark, "×", th.CounterA},      // the sunk single
      {&enemy, 30, th.Counter, "•", th.Basic},      // water next to it
      {&enemy, 51, th.Counter, "•", th.Basic},
      {&enemy, 0, th.CounterA, "×", th.Darkness},   // a hit of a ship still afloat
      {&enemy, 95, th.Counter, "•", th.White},      // a miss
      {&enemy, 12, th.Counter, "", {}},             // not explored
      {&own, 1, th.CounterA, "×", th.Darkness},     // own ship hit
      {&own, 2, th.Accent, "", {}},                 // own ship afloat
      {&own, 99, th.Counter, "•", th.White},        // the opponent's miss
      {&own, 3, th.Counter, "", {}},
  };
  for (const Expect& e : cases) {
    const auto& b = (*e.board)[static_cast<std::size_t>(e.index)];
    ASSERT_TRUE(b) << e.index;
    EXPECT_EQ(b->Color_, e.fill) << e.index;
    EXPECT_EQ(b->CornerRadius, 3);
    EXPECT_EQ(MarkOf(b), e.mark) << e.index;
    if (*e.mark) {
      EXPECT_EQ(std::dynamic_pointer_cast<g::Text>(b->Element_)->Color_, e.markColour) << e.index;
    }
  }
  EXPECT_TRUE(HasText(w.Root(), "Принтер: печатает поле"));
  EXPECT_TRUE(HasText(w.Root(), "Соперник: 127.0.0.2"));
}

TEST_F(PlayedGameTest, OnItsTurnThePlayerFiresOnlyAtUnexploredCells) {
  ServicePlayerBattleship w(GamePage(view_, {{"Отменить", false, "cancel"}}), Recording());
  Show(w.Root());
  auto own = Cells(w.Root(), kOwnCell);
  auto enemy = Cells(w.Root(), kEnemyCell);
  Tap(w.Root(), enemy[12]);  // third column, second row
  for (int shot : {0, 40, 30, 95}) Tap(w.Root(), enemy[static_cast<std::size_t>(shot)]);
  // The own board takes no taps outside the placing of the ships.
  for (int cell : {2, 3}) Tap(w.Root(), own[static_cast<std::size_t>(cell)]);
  EXPECT_EQ(pressed, (std::vector<std::string>{"enemy:2:1"}));

  // A hit keeps the turn: on the next page the cell just hit no longer reacts, the
  // others still do.
  a_->Fire({1, 0});
  w.SetSnapshot(GamePage(a_->GetView(), {{"Отменить", false, "cancel"}}));
  Show(w.Root());
  pressed.clear();
  enemy = Cells(w.Root(), kEnemyCell);
  EXPECT_EQ(MarkOf(enemy[1]), "×");
  Tap(w.Root(), enemy[1]);
  Tap(w.Root(), enemy[12]);
  EXPECT_EQ(pressed, (std::vector<std::string>{"enemy:2:1"}));
}

TEST_F(BattleshipWindowTest, WhilePlacingShipsBothWaterAndShipsOfTheOwnBoardToggle) {
  bs::Game setup("127.0.0.2");
  setup.SetShips(kFleet);
  ServicePlayerBattleship w(GamePage(setup.GetView(), {{"Отменить", false, "cancel"},
                                                       {"Авто", false, "random"},
                                                       {"Сброс", false, "clear"},
                                                       {"Готов", true, "continue"}}),
                            Recording());
  Show(w.Root());
  auto own = Cells(w.Root(), kOwnCell);
  Tap(w.Root(), own[0]);   // a ship
  Tap(w.Root(), own[3]);   // water
  Tap(w.Root(), own[94]);  // the last row
  Tap(w.Root(), Cells(w.Root(), kEnemyCell)[0]);
  EXPECT_EQ(pressed, (std::vector<std::string>{"own:0:0", "own:3:0", "own:4:9"}));

  // The back arrow sends cancel; the others are three equal buttons 32 px apart, and the
  // disabled "Готов" cannot be tapped.
  pressed.clear();
  auto row = GridWith(w.Root(), {-1, 32, -1, 32, -1}, {-1});
  ASSERT_TRUE(row);
  for (const char* label : {"Авто", "Сброс", "Готов"}) Tap(w.Root(), ButtonShowing(w.Root(), label));
  Tap(w.Root(), ButtonsUnder(w.Root()).front());
  EXPECT_EQ(pressed, (std::vector<std::string>{"random", "clear", "cancel"}));
}

TEST_F(BattleshipWindowTest, TheBoardsHaveTheirFixedSizesWithTheLegendBand) {
  ServicePlayerBattleship w(SnapshotWith(R"({})", {{"Отменить", false, "cancel"}}), Recording());
  Show(w.Root());
  std::vector<g::Point2D> sizes;
  Walk(w.Root(), [&](const g::ElementPtr& e) {
    auto grid = std::dynamic_pointer_cast<g::GridLayout>(e);
    if (grid && grid->Columns == std::vector<double>{18, -1} && grid->Rows == std::vector<double>{18, -1}) {
      sizes.push_back(grid->GetSize());
    }
  });
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], (g::Point2D{258, 258}));
  EXPECT_EQ(sizes[1], (g::Point2D{378, 378}));
  // The letters skip Й; the rows are numbered 1 to 10.
  EXPECT_TRUE(HasText(w.Root(), "К"));
  EXPECT_FALSE(HasText(w.Root(), "Й"));
  EXPECT_TRUE(HasText(w.Root(), "10"));
  // A cell of the opponent's board is 36 px from its neighbour, past the 18 px band.
  auto enemy = Cells(w.Root(), kEnemyCell);
  const auto origin = enemy[0]->GetPosition();
  EXPECT_DOUBLE_EQ(enemy[12]->GetPosition().X - origin.X, 2 * kEnemyCell);
  EXPECT_DOUBLE_EQ(enemy[12]->GetPosition().Y - origin.Y, kEnemyCell);
}

TEST_F(BattleshipWindowTest, MissingOrShortBoardsAreWater) {
  struct Case {
    const char* data;
    int ships;  // own cells drawn as ships
  } cases[] = {
      {R"({"own": "SSSSSSSSSS"})", 10},
      {R"({})", 0},
      {R"({"own": 5})", 0},
      {R"({"own": "QZ?S"})", 1},
      // Bytes after the hundredth are not cells.
      {R"({"own": "....................................................................................................SSSS"})", 0},
  };
  for (const Case& c : cases) {
    ServicePlayerBattleship w(SnapshotWith(c.data), Recording());
    int ships = 0;
    for (const auto& b : Cells(w.Root(), kOwnCell)) ships += b->Color_ == DistinctTheme().Accent;
    EXPECT_EQ(ships, c.ships) << c.data;
    // Without flags nothing reacts; without buttons there is no back arrow.
    Show(w.Root());
    for (const auto& b : Cells(w.Root(), kOwnCell)) Tap(w.Root(), b);
    EXPECT_TRUE(pressed.empty()) << c.data;
  }
  ServicePlayerBattleship w(SnapshotWith(R"({"own": "SSSSSSSSSS"})"), Recording());
  auto own = Cells(w.Root(), kOwnCell);
  EXPECT_EQ(own[9]->Color_, DistinctTheme().Accent);
  EXPECT_EQ(own[10]->Color_, DistinctTheme().Counter);
  EXPECT_EQ(ButtonsUnder(w.Root()).size(), 200u);  // only the cells
  w.Free();
  w.Free();
  EXPECT_EQ(w.Root(), nullptr);
}

}  // namespace
}  // namespace varnod::gui::screens::service_player
