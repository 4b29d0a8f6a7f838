// Stall-detection probing: the classification of a probing move's stop, the gap scan in
// a synthetic world of two features, the sensitivity search against a synthetic stall
// model, and the threshold test through its page on the recording printer.
#include "server/modules/services/module/procedures/calibration/stall_probing/stall_probing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "server/modules/services/module/helpers/commands/steps_fixture.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"

namespace varnod::modules::services::calibration::stall_probing {
namespace {

TEST(ClassifyDiagonalScan, HitsOnlyStrictlyInsideThePathAndRefusesStopsOffIt) {
  // The path from (10, 10) towards (9, 11): length √2, along -X/+Y.
  const double L = std::sqrt(2.0);
  auto at = [&](double along, double beside) {
    // The point `along` the path from its start and `beside` it (towards +X/+Y).
    const double u = along / L, w = beside / L;
    return std::pair{10 - u + w, 10 + u + w};
  };
  struct Case {
    const char* name;
    double along, beside;
    bool moved;
    bool hit;
    const char* error;
  };
  const Case cases[] = {
      {"middle", L / 2, 0, true, true, nullptr},
      {"middle, not moved", L / 2, 0, false, false, nullptr},
      {"just past the start", 0.06, 0, true, true, nullptr},
      {"at the start", 0.04, 0, true, false, nullptr},
      {"just short of the target", L - 0.06, 0, true, true, nullptr},
      {"at the target", L - 0.04, 0, true, false, nullptr},
      {"slightly beside the line", L / 2, 0.04, true, true, nullptr},
      {"beyond the target within the overshoot", L + 0.04, 0, true, false, nullptr},
      {"0.06 beside the line", L / 2, 0.06, true, false, "probe position is outside the requested path"},
      {"behind the start", -0.06, 0, true, false, "probe position is outside the requested path"},
      {"beyond the target", L + 0.06, 0, true, false, "probe position is outside the requested path"},
  };
  for (const Case& c : cases) {
    const auto [x, y] = at(c.along, c.beside);
    const auto got = classifyDiagonalScan(10, 10, 9, 11, x, y, c.moved);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->hit, c.hit) << c.name;
    EXPECT_DOUBLE_EQ(got->x, x) << c.name;
    EXPECT_DOUBLE_EQ(got->y, y) << c.name;
  }
  // A path shorter than 0.05 is never a hit, and its stop is not checked.
  const auto tiny = classifyDiagonalScan(10, 10, 9.98, 10.02, 50, 50, true);
  ASSERT_TRUE(tiny);
  EXPECT_FALSE(tiny->hit);
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    const auto got = classifyDiagonalScan(10, 10, 9, 11, bad, 10.5, true);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "probe returned an invalid position");
  }
}


// Two printed walls seen along the diagonals: with u = x + y and v = y - x a move along
// -X/+Y keeps u and raises v. The left wall fills v >= 1 for u in [4, 6]; the right
// wall is a band -3 <= v <= -2 for u in [4.5, 5.5]. A probe stops at the first wall in
// its way and otherwise reaches its target.
struct GapWorld {
  std::vector<std::pair<double, double>> moves;
  int probes = 0;

  common::Result<Contact> Probe(double sx, double sy, double tx, double ty) {
    ++probes;
    const double u = sx + sy;
    const double vs = sy - sx, vt = ty - tx;
    double stop = vt;
    if (vt > vs && u >= 4 && u <= 6 && vs < 1 && vt >= 1) stop = 1;
    if (vt < vs && u >= 4.5 && u <= 5.5 && vs > -2 && vt <= -2) stop = -2;
    return classifyDiagonalScan(sx, sy, tx, ty, (u - stop) / 2, (u + stop) / 2, true);
  }
};

TEST(ScanDiagonalGap, WalksTheLowerEdgeThenClimbsBetweenTheWalls) {
  GapWorld world;
  const GapScan scan = scanDiagonalGap(
      0, 0, 10, 10,
      [&](double x, double y) {
        world.moves.emplace_back(x, y);
        return common::Ok();
      },
      [&](double sx, double sy, double tx, double ty) { return world.Probe(sx, sy, tx, ty); });
  ASSERT_FALSE(scan.error) << scan.error->Message();
  // Along the lower edge in steps of 0.4 (each missed probe moves back to its start).
  ASSERT_GE(world.moves.size(), 5u);
  EXPECT_EQ(world.moves[0], std::pair(0.0, 0.0));
  EXPECT_NEAR(world.moves[1].first, 0.4, 1e-9);
  EXPECT_EQ(world.moves[2], world.moves[1]);
  EXPECT_NEAR(world.moves[3].first, 0.8, 1e-9);
  // Every contact lies on its wall; the left wall is met from u = 4 up to 6 in steps of
  // about 0.1, the right one only where it stands.
  ASSERT_GE(scan.first.size(), 15u);
  ASSERT_GE(scan.second.size(), 5u);
  for (const auto& p : scan.first) {
    EXPECT_NEAR(p.Y - p.X, 1, 1e-9);
    EXPECT_GE(p.X + p.Y, 4 - 1e-9);
    EXPECT_LE(p.X + p.Y, 6 + 1e-9);
  }
  for (const auto& q : scan.second) {
    EXPECT_NEAR(q.Y - q.X, -2, 1e-9);
    EXPECT_GE(q.X + q.Y, 4.5 - 1e-9);
    EXPECT_LE(q.X + q.Y, 5.5 + 1e-9);
  }
  for (std::size_t i = 1; i < scan.first.size(); ++i) {
    const double du = (scan.first[i].X + scan.first[i].Y) - (scan.first[i - 1].X + scan.first[i - 1].Y);
    EXPECT_GT(du, 0.05);
    EXPECT_LT(du, 0.15);
  }
  // It ends in the first pass above the left wall, where neither probe hits.
  EXPECT_GT(world.moves.back().first + world.moves.back().second, 6);
  EXPECT_LT(world.moves.back().first + world.moves.back().second, 6.3);
}

TEST(ScanDiagonalGap, ErrorsEndTheScanWithTheContactsFoundSoFar) {
  auto moves_ok = [](double, double) { return common::Ok(); };
  // Nothing in the way of a 2000 mm wide area: the lower edge alone takes more passes
  // than the limit.
  const GapScan endless = scanDiagonalGap(0, 0, 2000, 10, moves_ok, [](double sx, double sy, double tx, double ty) {
    return classifyDiagonalScan(sx, sy, tx, ty, tx, ty, true);
  });
  ASSERT_TRUE(endless.error);
  EXPECT_EQ(endless.error->Message(), "diagonal scan exceeded its movement limit");

  GapWorld world;
  int probes_left = 3;
  const GapScan failed = scanDiagonalGap(0, 0, 10, 10, moves_ok, [&](double sx, double sy, double tx, double ty) {
    if (world.probes > 0 && --probes_left < 0) return common::Result<Contact>(common::Fail(common::Error("refused")));
    return world.Probe(sx, sy, tx, ty);
  });
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Message(), "refused");

  int moves = 0;
  const GapScan unmoved = scanDiagonalGap(
      0, 0, 10, 10,
      [&](double, double) {
        return ++moves == 3 ? common::Status(common::Fail(common::Error("no move"))) : common::Ok();
      },
      [&](double sx, double sy, double tx, double ty) { return world.Probe(sx, sy, tx, ty); });
  ASSERT_TRUE(unmoved.error);
  EXPECT_EQ(unmoved.error->Message(), "no move");
  EXPECT_EQ(moves, 3);
}

TEST(ScanDiagonalGap, EndsAtTheAreasEdges) {
  int moves = 0;
  auto count = [&](double, double) {
    ++moves;
    return common::Ok();
  };
  // Every probe meets something 0.07 along its diagonal, so each pass starts 0.035
  // further left: the scan ends when the diagonal to the left edge gets too short.
  auto near_walls = [](double sx, double sy, double tx, double ty) -> common::Result<Contact> {
    const double dx = tx > sx ? 0.07 : -0.07, dy = ty > sy ? 0.07 : -0.07;
    return Contact{sx + dx, sy + dy, true};
  };
  const GapScan left = scanDiagonalGap(0, 0, 10, 10, count, near_walls);
  ASSERT_FALSE(left.error);
  EXPECT_GE(left.first.size(), 5u);
  EXPECT_EQ(left.first.size(), left.second.size());
  EXPECT_LT(left.first.back().X, 0.2);
  // An area without width: nothing is moved.
  moves = 0;
  const GapScan none = scanDiagonalGap(5, 0, 4, 10, count, near_walls);
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(moves, 0);
}

// A driver that stalls on a free move whenever its threshold is above `limit`: the test
// of a value passes exactly when the value is at most the limit.
struct StallModel {
  explicit StallModel(int l) : limit(l) {}
  int limit;
  std::vector<int> tested;
  TestOutcome operator()(int value) {
    tested.push_back(value);
    return value <= limit ? TestOutcome::kPassed : TestOutcome::kFailed;
  }
};

TEST(SearchStrength, FindsTheHighestPassingThresholdWithinTheDriversRange) {
  struct Case {
    int limit;
    int found;
    int confirmed;
    std::vector<int> search;  // the binary search's tests
  };
  const Case cases[] = {
      {200, 202, 200, {255, 128, 191, 222, 207, 200, 203}},
      {5, 8, 5, {255, 128, 65, 34, 19, 12, 9}},
      // A driver that never stalls is confirmed at 255; the search never goes beyond.
      {1000, 255, 255, {255}},
      {255, 255, 255, {255}},
      // From 128 the steps reach at most 248: the search finds no higher value below 255.
      {254, 248, 248, {255, 128, 191, 222, 237, 244, 247}},
  };
  for (const Case& c : cases) {
    StallModel model(c.limit);
    const SearchResult r = SearchStrength("diagonal", std::ref(model));
    EXPECT_EQ(r.outcome, SearchOutcome::kConfirmed) << c.limit;
    EXPECT_EQ(r.found, c.found) << c.limit;
    EXPECT_EQ(r.value, c.confirmed) << c.limit;
    ASSERT_GE(model.tested.size(), c.search.size());
    EXPECT_EQ(std::vector<int>(model.tested.begin(), model.tested.begin() + static_cast<long>(c.search.size())),
              c.search)
        << c.limit;
    for (int v : model.tested) {
      EXPECT_GE(v, 0) << c.limit;
      EXPECT_LE(v, 255) << c.limit;
    }
    // The confirmation ends with three passes of the confirmed value.
    const std::vector<int> last(model.tested.end() - 3, model.tested.end());
    EXPECT_EQ(last, std::vector<int>(3, c.confirmed)) << c.limit;
  }
}

TEST(SearchStrength, AConfirmationThatNeverPassesEndsAfterOneWalkDownAndUp) {
  StallModel model(-1);  // every value stalls
  const SearchResult r = SearchStrength("x", std::ref(model));
  EXPECT_EQ(r.outcome, SearchOutcome::kNotConfirmed);
  EXPECT_EQ(r.found, 8);
  std::vector<int> wanted = {255, 128, 65, 34, 19, 12, 9};
  for (int v = 8; v >= 0; --v) wanted.push_back(v);
  for (int v = 8; v <= 255; ++v) wanted.push_back(v);
  EXPECT_EQ(model.tested, wanted);
}

TEST(SearchStrength, CancelEndsAtOnceAndATestWithoutResultIsRepeated) {
  for (int cancel_at : {2, 9}) {
    StallModel model(100);
    int calls = 0;
    const SearchResult r = SearchStrength("y", [&](int v) {
      if (++calls == cancel_at) return TestOutcome::kCancelled;
      return model(v);
    });
    EXPECT_EQ(r.outcome, SearchOutcome::kCancelled) << cancel_at;
    EXPECT_EQ(calls, cancel_at);
  }
  // A stray press in the second test: that value is tested again, and the search ends
  // as it would without the press.
  StallModel plain(200);
  (void)SearchStrength("y", std::ref(plain));
  StallModel pressed(200);
  int calls = 0;
  const SearchResult r = SearchStrength("y", [&](int v) {
    if (++calls == 2) {
      pressed.tested.push_back(v);
      return TestOutcome::kNoResult;
    }
    return pressed(v);
  });
  EXPECT_EQ(r.outcome, SearchOutcome::kConfirmed);
  EXPECT_EQ(r.value, 200);
  ASSERT_GE(pressed.tested.size(), 3u);
  EXPECT_EQ(pressed.tested[1], pressed.tested[2]);
  pressed.tested.erase(pressed.tested.begin() + 1);
  EXPECT_EQ(pressed.tested, plain.tested);
}


// ---- on the recording printer ----------------------------------------------------------

using commands::testing::Events;
using commands::testing::StepsTest;
using procedures::testing::ButtonIds;
using procedures::testing::ProcedureRun;

std::vector<std::string> Containing(const Events& events, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    if (e.find(part) != std::string::npos) out.push_back(e);
  }
  return out;
}

// The head as a stall-detection driver moves it: a probing move runs to its target while
// the driver's last threshold is at most `limit`, and stops 1 mm short in X (a stall on
// a free move) above it. It reads what the printer was sent.
class StallingHead final : public gcode_handling::services::HwInteractionApiClient {
 public:
  StallingHead(std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner,
               gcode_handling::recording::RecordingPrinter* printer, int limit)
      : inner_(std::move(inner)), printer_(printer), limit_(limit) {}
  common::Result<gcode_handling::services::HeatersData> GetHeatersState() override { return inner_->GetHeatersState(); }
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    common::Json reply = TRY(inner_->GetObjects(names));
    common::Json target;
    int value = 0;
    for (const std::string& e : printer_->Events()) {
      if (e.starts_with("payload: ") && e.find("homing/probe_xy") != std::string::npos) {
        target = common::Json::parse(e.substr(9))["params"];
      }
      if (const auto at = e.find("FIELD=SGTHRS VALUE="); at != std::string::npos) value = std::stoi(e.substr(at + 19));
    }
    if (!target.is_object() || !reply.contains("status") || !reply["status"].contains("toolhead")) return reply;
    auto& position = reply["status"]["toolhead"]["position"];
    if (target.contains("X")) position[0] = target["X"].get<double>() + (value > limit_ ? 1.0 : 0.0);
    if (target.contains("Y")) position[1] = target["Y"];
    return reply;
  }

 private:
  std::shared_ptr<gcode_handling::services::HwInteractionApiClient> inner_;
  gcode_handling::recording::RecordingPrinter* printer_;
  int limit_;
};

// Runs a body on the procedure runner's terms: its own tracker and locale, the queue held.
class StrengthProcedure final : public IService {
 public:
  using Body = std::function<void(const TestContext&)>;
  explicit StrengthProcedure(Body body) : body_(std::move(body)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override { return run_.Tracker(); }
  std::string GetTitle(const localization::Localization&) override { return kTestTitle; }
  bool IsGCodeQueueRequired() override { return true; }
  void Start(Library* lib) override {
    const auto tracker = run_.Begin();
    body_(TestContext{lib, tracker.get(), run_.Locale().get()});
  }

 private:
  Body body_;
  RunState run_;
};

class StallProbingTest : public StepsTest {
 protected:
  StallProbingTest() : StepsTest(gcode_handling::recording::JetSwitchPrinter(14)) {
    Idle();
    Homed("xyz");
  }
  // Every probing move reports that it moved; where it stopped is the stalling head's.
  void StallAbove(int limit) {
    if (!state_) state_ = lib->HWInteractionAPI;
    lib->HWInteractionAPI = std::make_shared<StallingHead>(state_, printer.get(), limit);
    printer->AddReplies("homing/probe_xy",
                        std::vector<common::Json>(600, common::Json::parse(R"({"result": {"moved": true, "position": [0, 0, 0, 0]}})")));
  }
  std::shared_ptr<gcode_handling::services::HwInteractionApiClient> state_;
  // Presses `id` on the current form when the printer gets a line starting with `line`.
  void PressOnLine(IService& service, const std::string& line, const std::string& id) {
    printer->SetFailure([&service, line, id](std::string_view got) -> std::optional<common::Error> {
      if (got.starts_with(line)) {
        const auto tracker = service.GetServiceUiTracker();
        tracker->SendInteraction(id, tracker->GetUpdateID());
      }
      return std::nullopt;
    });
  }
  ~StallProbingTest() override { printer->SetFailure({}); }
};

TEST_F(StallProbingTest, ADiagonalTestSetsTheYDriverAndProbesThereAndBack) {
  StallAbove(100);
  std::optional<TestOutcome> outcome;
  StrengthProcedure service([&](const TestContext& ctx) { outcome = PerformTest("diagonal", 90, 110, 90, 30, 0.05, ctx); });
  printer->ClearEvents();
  {
    ProcedureRun run(service, L());
    const FullForm form = run.WaitForm([](const FullForm& f) { return !f.buttons.empty(); });
    EXPECT_EQ(form.layout.title, kTestTitle);
    EXPECT_EQ(form.layout.subtitle, "Калибровка оси DIAGONAL");
    EXPECT_EQ(form.layout.description, "Текущее значение чувстивтельности: 90");
    EXPECT_EQ(ButtonIds(form), (std::vector<std::string>{"cancel", "continue"}));
    EXPECT_EQ(run.Finish(), "");
  }
  EXPECT_EQ(outcome, TestOutcome::kPassed);
  const Events events = printer->Events();
  EXPECT_EQ(Containing(events, "SGTHRS"),
            (std::vector<std::string>{"line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS VALUE=90"}));
  EXPECT_EQ(Containing(events, "homing/probe_xy"),
            (std::vector<std::string>{R"(payload: {"method":"homing/probe_xy","params":{"X":90.0,"Y":110.0,"speed":30.0}})",
                                      R"(payload: {"method":"homing/probe_xy","params":{"X":110.0,"Y":90.0,"speed":30.0}})"}));
  // The start move comes first, and every step waits for the moves.
  const auto start = Containing(events, "F1800");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("X110"), std::string::npos);
  EXPECT_NE(start[0].find("Y90"), std::string::npos);
  EXPECT_GE(Containing(events, "DRAV_WAIT_MOVES").size(), 5u);
}

TEST_F(StallProbingTest, AnAxisTestProbesOnceAndAStallFailsIt) {
  struct Case {
    const char* axis;
    int value;
    TestOutcome outcome;
    const char* driver_line;
    const char* probe;
  };
  const Case cases[] = {
      {"x", 50, TestOutcome::kPassed, "line: SET_TMC_FIELD STEPPER=stepper_x FIELD=SGTHRS VALUE=50",
       R"(payload: {"method":"homing/probe_xy","params":{"X":10.0,"speed":80.0}})"},
      {"X", 150, TestOutcome::kFailed, "line: SET_TMC_FIELD STEPPER=stepper_X FIELD=SGTHRS VALUE=150",
       R"(payload: {"method":"homing/probe_xy","params":{"X":10.0,"speed":80.0}})"},
      {"y", 150, TestOutcome::kPassed, "line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS VALUE=150",
       R"(payload: {"method":"homing/probe_xy","params":{"Y":10.0,"speed":80.0}})"},
  };
  StallAbove(100);
  for (const Case& c : cases) {
    std::optional<TestOutcome> outcome;
    StrengthProcedure service([&](const TestContext& ctx) { outcome = PerformTest(c.axis, c.value, 20, 10, 80, 0.5, ctx); });
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      EXPECT_EQ(run.Finish(), "") << c.axis;
    }
    EXPECT_EQ(outcome, c.outcome) << c.axis;
    const Events events = printer->Events();
    EXPECT_EQ(Containing(events, "SGTHRS"), std::vector<std::string>{c.driver_line}) << c.axis;
    EXPECT_EQ(Containing(events, "homing/probe_xy"), std::vector<std::string>{c.probe}) << c.axis;
  }
}

TEST_F(StallProbingTest, APressDuringATestCancelsOrGivesNoResult) {
  struct Case {
    const char* id;
    TestOutcome outcome;
  };
  // "continue" used to count as a pass although the test stopped before its probe.
  for (const Case& c : {Case{"cancel", TestOutcome::kCancelled}, Case{"continue", TestOutcome::kNoResult}}) {
    StallAbove(100);
    std::optional<TestOutcome> outcome;
    StrengthProcedure service([&](const TestContext& ctx) { outcome = PerformTest("diagonal", 200, 110, 90, 30, 0.05, ctx); });
    PressOnLine(service, "SET_TMC_FIELD", c.id);
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      EXPECT_EQ(run.Finish(), "") << c.id;
    }
    printer->SetFailure({});
    EXPECT_EQ(outcome, c.outcome) << c.id;
    EXPECT_TRUE(Containing(printer->Events(), "homing/probe_xy").empty()) << c.id;
  }
}

TEST_F(StallProbingTest, TheSearchLeavesTheDriverAtTheHighestThresholdThatDoesNotStall) {
  struct Case {
    int limit;
    SearchOutcome outcome;
    int found, value;
    std::size_t tests;
  };
  const Case cases[] = {
      {200, SearchOutcome::kConfirmed, 202, 200, 7 + 5},
      {5, SearchOutcome::kConfirmed, 8, 5, 7 + 6},  // confirmed, though suspiciously low
      // Nothing passes: one walk down from 8 and one up to 255, then the search gives up.
      {-1, SearchOutcome::kNotConfirmed, 8, 255, 7 + 9 + 248},
  };
  for (const Case& c : cases) {
    StallAbove(c.limit);
    SearchResult result;
    StrengthProcedure service([&](const TestContext& ctx) { result = CalibrateTmcStrength("diagonal", 110, 90, 30, 0.05, ctx); });
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      EXPECT_EQ(run.Finish(), "") << c.limit;
    }
    EXPECT_EQ(result.outcome, c.outcome) << c.limit;
    EXPECT_EQ(result.found, c.found) << c.limit;
    EXPECT_EQ(result.value, c.value) << c.limit;
    const auto sets = Containing(printer->Events(), "SGTHRS");
    ASSERT_EQ(sets.size(), c.tests) << c.limit;
    EXPECT_EQ(sets.back(), common::Sprintf("line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS VALUE=%d", c.value));
  }
}

// A cancel left the driver at the threshold of the test it cut short; it gets back the
// one it had before the search, its configured value, when that can be read.
TEST_F(StallProbingTest, ACancelledSearchPutsTheDriversThresholdBack) {
  struct Case {
    const char* name;
    common::Json settings;
    int last;  // the threshold the driver is left with
  };
  const Case cases[] = {
      {"configured", {{"tmc2209 stepper_x", {{"driver_sgthrs", 90}}}, {"tmc2209 stepper_y", {{"driver_sgthrs", 117}}}},
       117},
      {"default of the chip", {{"tmc2209 stepper_y", {{"driver_sgthrs", 0}, {"run_current", 0.8}}}}, 0},
      {"unknown", {{"tmc2209 stepper_x", {{"driver_sgthrs", 90}}}}, 255},
  };
  for (const Case& c : cases) {
    StallAbove(100);
    printer->SetObject("configfile", {{"settings", c.settings}});
    SearchResult result;
    StrengthProcedure service([&](const TestContext& ctx) { result = CalibrateTmcStrength("diagonal", 110, 90, 30, 0.05, ctx); });
    PressOnLine(service, "SET_TMC_FIELD", "cancel");
    printer->ClearEvents();
    {
      ProcedureRun run(service, L());
      EXPECT_EQ(run.Finish(), "") << c.name;
    }
    printer->SetFailure({});
    EXPECT_EQ(result.outcome, SearchOutcome::kCancelled) << c.name;
    const auto sets = Containing(printer->Events(), "SGTHRS");
    ASSERT_FALSE(sets.empty()) << c.name;
    EXPECT_EQ(sets.back(), common::Sprintf("line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS VALUE=%d", c.last))
        << c.name;
  }
}

// Most tests of a search fail, and the next test's page comes before any look at the
// answers: a cancel pressed while a failing test ran still ends the search there, with
// no further test move, and the driver gets its threshold back.
TEST_F(StallProbingTest, ACancelPressedDuringAFailingTestEndsTheSearch) {
  StallAbove(100);  // the first test, at 255, stalls
  printer->SetObject("configfile", {{"settings", {{"tmc2209 stepper_y", {{"driver_sgthrs", 117}}}}}});
  SearchResult result;
  StrengthProcedure service([&](const TestContext& ctx) { result = CalibrateTmcStrength("diagonal", 110, 90, 30, 0.05, ctx); });
  bool pressed = false;
  printer->SetFailure([&](std::string_view got) -> std::optional<common::Error> {
    if (!pressed && got.starts_with("homing/probe_xy")) {
      pressed = true;
      const auto tracker = service.GetServiceUiTracker();
      tracker->SendInteraction("cancel", tracker->GetUpdateID());
    }
    return std::nullopt;
  });
  printer->ClearEvents();
  {
    ProcedureRun run(service, L());
    EXPECT_EQ(run.Finish(), "");
  }
  printer->SetFailure({});
  EXPECT_EQ(result.outcome, SearchOutcome::kCancelled);
  const Events events = printer->Events();
  EXPECT_EQ(Containing(events, "homing/probe_xy").size(), 1u) << "a test move after the cancel";
  EXPECT_EQ(Containing(events, "SGTHRS"),
            (std::vector<std::string>{"line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS VALUE=255",
                                      "line: SET_TMC_FIELD STEPPER=stepper_y FIELD=SGTHRS VALUE=117"}));
}

TEST_F(StallProbingTest, AProbingMoveIsClassifiedWhereTheHeadStopped) {
  // The head stops halfway on the path from (10, 10) towards (9, 11).
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {9.5, 10.5, 0, 0}}});
  printer->AddReplies("homing/probe_xy", {common::Json::parse(R"({"result": {"moved": true}})")});
  printer->ClearEvents();
  const auto hit = probeDiagonalPoint(10, 10, 9, 11, 30, L());
  ASSERT_TRUE(hit) << hit.error().Message();
  EXPECT_TRUE(hit->hit);
  EXPECT_DOUBLE_EQ(hit->x, 9.5);
  EXPECT_EQ(printer->Events(),
            (Events{"line: DRAV_WAIT_MOVES",
                    R"(payload: {"method":"homing/probe_xy","params":{"X":9.0,"Y":11.0,"speed":30.0}})",
                    "line: DRAV_WAIT_MOVES"}));

  struct Case {
    const char* reply;  // null: the request fails
    const char* error;
  };
  const Case cases[] = {
      {R"({"result": [1]})", "probe returned no result"},
      {R"({"other": 1})", "probe returned no result"},
      {R"({"result": {"moved": "yes"}})", R"(probe returned no movement state: {"moved":"yes"})"},
      {R"({"error": "refused"})", "refused"},
      {R"({"result": {"moved": true}})", "probe position is outside the requested path"},
  };
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}, {"position", {20, 20, 0, 0}}});
  for (const Case& c : cases) {
    printer->AddReplies("homing/probe_xy", {common::Json::parse(c.reply)});
    const auto got = probeDiagonalPoint(10, 10, 9, 11, 30, L());
    ASSERT_FALSE(got) << c.reply;
    EXPECT_EQ(got.error().Message(), c.error) << c.reply;
  }
  // Without a readable position.
  printer->SetObject("toolhead", {{"homed_axes", "xyz"}});
  printer->AddReplies("homing/probe_xy", {common::Json::parse(R"({"result": {"moved": true}})")});
  EXPECT_FALSE(probeDiagonalPoint(10, 10, 9, 11, 30, L()));
  // A line the motion host refuses.
  printer->SetFailure([](std::string_view line) -> std::optional<common::Error> {
    if (line == "DRAV_WAIT_MOVES") return common::Error("busy");
    return std::nullopt;
  });
  const auto refused = probeDiagonalPoint(10, 10, 9, 11, 30, L());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "busy");
}

}  // namespace
}  // namespace varnod::modules::services::calibration::stall_probing
