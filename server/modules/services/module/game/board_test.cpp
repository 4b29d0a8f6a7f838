/*
 * Checks the board rules against one hand-drawn fleet and variations of it, then against random
 * fleets from fixed seeds. Boards are written as text rows and parsed, so each expected group or
 * view can be read off the drawing. One long test plays a field from the first shot to the last
 * and relies on the order of its shots; the other tests stand alone.
 */
#include "server/modules/services/module/game/board.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace varnod::modules::services::battleship {
namespace {

// A board from ten rows of ten characters, "S" where a ship is.
Board Parse(const std::vector<std::string>& rows) {
  Board b{};
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) b[y * 10 + x] = rows[y][x] == 'S';
  }
  return b;
}

// One of each: a four, two threes, three twos, four ones, none touching.
const std::vector<std::string> kFleetRows = {
    "SSSS.SSS.S",  //
    "..........",  //
    "SSS.SS.SS.",  //
    "..........",  //
    "SS.S.S.S..",  //
    "..........", "..........", "..........", "..........", ".........."};

// Takes the rows by value and returns the changed copy, so calls can be nested and kFleetRows
// stays as it is.
std::vector<std::string> With(std::vector<std::string> rows, std::size_t y, std::string row) {
  rows[y] = std::move(row);
  return rows;
}

// Most variations break a single rule. The L-shaped three replaces a straight one, so the group
// sizes still match the fleet and only the shape check can reject it.
TEST(BattleshipBoard, ValidOnlyForTheWholeFleetStraightAndApart) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    bool valid;
  } cases[] = {
      {"the fleet", kFleetRows, true},
      {"the single moved to touch a two at a corner", With(With(kFleetRows, 0, "SSSS.SSS.."), 3, ".........S"), false},
      {"a four and a three in one row make a seven", With(kFleetRows, 0, "SSSSSSS..S"), false},
      {"an L-shaped three",
       With(With(With(kFleetRows, 2, "....SS.SS."), 6, "SS........"), 7, ".S........"), false},
      {"a two missing", With(kFleetRows, 2, "SSS.SS...."), false},
      {"an extra one", With(kFleetRows, 8, "S........."), false},
      {"empty", std::vector<std::string>(10, ".........."), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Valid(Parse(c.rows)), c.valid) << c.name;
}

TEST(BattleshipBoard, ShipsGroupTouchingCellsAlsoAtACorner) {
  const auto groups = Ships(Parse(With(With(kFleetRows, 0, "SSSS.SSS.."), 3, ".........S")));
  // Ten ships, but the single at (9, 3) meets the two ending at (8, 2) at a corner, which leaves
  // nine groups, one of them with three cells.
  ASSERT_EQ(groups.size(), 9u);
  bool found = false;
  for (const auto& g : groups) {
    if (std::find(g.begin(), g.end(), Cell{9, 3}) == g.end()) continue;
    found = true;
    EXPECT_EQ(g.size(), 3u);
    EXPECT_NE(std::find(g.begin(), g.end(), Cell{8, 2}), g.end());
    EXPECT_NE(std::find(g.begin(), g.end(), Cell{7, 2}), g.end());
  }
  EXPECT_TRUE(found);
}

TEST(BattleshipBoard, RandomFleetsAreValidOverFixedSeeds) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    std::mt19937_64 engine(seed);
    const RandomSource random = [&engine] { return engine(); };
    const Board board = RandomBoard(random);
    ASSERT_TRUE(Valid(board)) << "seed " << seed;
    // Draws on from the same engine, so this is a different fleet. A single try may fail, hence
    // the test of the optional.
    if (const auto again = TryRandomBoard(random)) {
      ASSERT_TRUE(Valid(*again)) << "seed " << seed;
    }
  }
  // The process's own source makes valid fleets too.
  EXPECT_TRUE(Valid(RandomBoard(ProcessRandom())));
}

TEST(BattleshipBoard, ARandomFleetGivesUpWhenAShipFindsNoPlace) {
  // Every ship lands in the top-left corner: the first of the threes can never be placed.
  EXPECT_FALSE(TryRandomBoard([] { return std::uint64_t{0}; }).has_value());
}

TEST(BattleshipBoard, ShotsMissHitSinkAndEndTheGame) {
  Field f;
  f.Ships = Parse(kFleetRows);
  struct Step {
    Cell cell;
    Shot want;
  } steps[] = {
      {{4, 0}, {kMiss, {}, false}},
      {{0, 0}, {kHit, {}, false}},
      {{2, 0}, {kHit, {}, false}},
      {{3, 0}, {kHit, {}, false}},
      {{1, 0}, {kSunk, {{1, 0}, {0, 0}, {2, 0}, {3, 0}}, false}},
      {{9, 0}, {kSunk, {{9, 0}}, false}},
      {{9, 9}, {kMiss, {}, false}},
  };
  for (const Step& s : steps) {
    Shot got = f.Shoot(s.cell);
    // The order of a sunk ship's cells follows the flood fill and is no promise, so both sides are
    // sorted by index before comparing.
    std::sort(got.Ship.begin(), got.Ship.end(), [](const Cell& a, const Cell& b) { return a.Index() < b.Index(); });
    Shot want = s.want;
    std::sort(want.Ship.begin(), want.Ship.end(), [](const Cell& a, const Cell& b) { return a.Index() < b.Index(); });
    EXPECT_EQ(got, want) << s.cell.String();
  }
  std::string view = f.View();
  // The sunk four, the miss at x = 4, the untouched three, water, and the sunk single.
  EXPECT_EQ(view.substr(0, 10), "####oSSS.#");
  EXPECT_EQ(view[99], 'o');
  EXPECT_EQ(view.substr(20, 10), "SSS.SS.SS.");

  // Every ship cell shot: the last shot sinks its ship and ends the game.
  std::vector<Cell> left;
  // Five of the fleet's 20 cells are shot by now, so 15 are left. They are taken in index order,
  // which makes the single at (7, 4) the last.
  for (int i = 0; i < kCells; ++i) {
    if (f.Ships[static_cast<std::size_t>(i)] && !f.Shots[static_cast<std::size_t>(i)]) left.push_back({i % 10, i / 10});
  }
  ASSERT_FALSE(left.empty());
  for (std::size_t i = 0; i + 1 < left.size(); ++i) EXPECT_FALSE(f.Shoot(left[i]).GameOver) << left[i].String();
  const Shot last = f.Shoot(left.back());
  EXPECT_EQ(last.Result, kSunk);
  EXPECT_TRUE(last.GameOver);
  EXPECT_EQ(f.View().find_first_of("Sx"), std::string::npos);
  // A repeated shot answers the same again.
  EXPECT_EQ(f.Shoot(left.back()), last);
  // A repeated miss stays a miss even after the game is over.
  EXPECT_EQ(f.Shoot({4, 0}).Result, kMiss);
}

TEST(BattleshipBoard, CellNamesAndJson) {
  EXPECT_EQ((Cell{0, 0}).String(), "А1");
  EXPECT_EQ((Cell{9, 9}).String(), "К10");
  // X picks the letter and Y + 1 the number. The letters skip Ё and Й, which puts И at 8 and К at
  // 9.
  EXPECT_EQ((Cell{8, 4}).String(), "И5");
  EXPECT_FALSE((Cell{10, 0}).Valid());
  EXPECT_FALSE((Cell{0, -1}).Valid());

  EXPECT_EQ(ShotToJson({kMiss, {}, false}).dump(), R"({"result":"miss","game_over":false})");
  EXPECT_EQ(ShotToJson({kSunk, {{1, 2}}, true}).dump(), R"({"result":"sunk","ship":[{"x":1,"y":2}],"game_over":true})");
  const auto back = ShotFromJson(common::Json::parse(R"({"result":"sunk","ship":[{"x":1,"y":2}],"game_over":true})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Shot{kSunk, {{1, 2}}, true}));
  for (const char* bad : {R"([1])", R"({"x":1})", R"({"x":"1","y":2})", R"({"x":1.5,"y":2})"}) {
    EXPECT_FALSE(CellFromJson(common::Json::parse(bad))) << bad;
  }
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits and so pass as a valid cell;
  // clamped to 1000 it stays invalid.
  EXPECT_FALSE(CellFromJson(common::Json::parse(R"({"x":4294967296,"y":0})"))->Valid());
  EXPECT_FALSE(CellFromJson(common::Json::parse(R"({"x":-4294967296,"y":0})"))->Valid());
}

}  // namespace
}  // namespace varnod::modules::services::battleship
