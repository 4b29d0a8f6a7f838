#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/deferred_probe/moves.h"

namespace zelto::deferred_retract {
namespace {

TEST(MoveDuration, RestToRest) {
  EXPECT_NEAR(deferred_probe::MoveDuration(10, 5, 100), 2.05, 1e-12);
  EXPECT_NEAR(deferred_probe::MoveDuration(0.1, 5, 100), 2 * std::sqrt(10.0) / 100, 1e-12) << "a triangle";
  for (auto args : {std::array<double, 3>{0, 5, 100}, {1, 0, 100}, {1, 5, 0}, {-1, 5, 100}}) {
    EXPECT_EQ(deferred_probe::MoveDuration(args[0], args[1], args[2]), 0.0);
  }
}

// An engine whose done report the test scripts.
class FakeEngine final : public Engine {
 public:
  FakeEngine(printer::Printer* p, std::optional<bool> done, double takes = 0) : printer_(p), done_(done), takes_(takes) {}
  bool Available() const override { return true; }
  void Cancel() override { ++cancels; }
  printer::Printer* GetPrinter() const override { return printer_; }
  void Start(const std::shared_ptr<chelper::CommandQueue>&, int trsync_oid, const std::vector<Entry>& entries) override {
    starts.push_back({trsync_oid, entries.size()});
  }
  std::vector<StepperPtr> Steppers() const override { return {}; }
  std::optional<bool> WaitDone(double timeout) override {
    waits.push_back(timeout);
    // Waiting uses up the time it takes to report.
    printer_->GetReactor()->Advance(printer_->GetReactor()->Monotonic() + std::min(takes_, timeout));
    if (takes_ > timeout) return std::nullopt;
    return done_;
  }
  int cancels = 0;
  std::vector<std::pair<int, std::size_t>> starts;
  std::vector<double> waits;

 private:
  printer::Printer* printer_;
  std::optional<bool> done_;
  double takes_;
};

class RetractSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A virtual clock, so that waiting costs no real time.
    reactor_ = reactor::Reactor::NewTimeCalculator();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
  }
  void TearDown() override {
    printer_.reset();
    reactor_->Finalize();
  }
  RetractSession Session(std::vector<std::shared_ptr<FakeEngine>> engines, double duration = 0.5) {
    std::vector<RetractSession::ArmEntry> entries;
    int oid = 10;
    for (auto& e : engines) entries.push_back({e, nullptr, oid++, {Entry{0, 1, {}}}});
    return RetractSession(std::move(entries), {0, 0, 2}, duration);
  }
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
};

TEST_F(RetractSessionTest, TimeoutIsTheDurationPlusOneAndAtLeastTwoSeconds) {
  // A slow back-off gets all the time it takes.
  for (auto [duration, want] : {std::pair{0.5, 2.0}, {1.5, 2.5}, {5.0, 6.0}, {12.0, 13.0}}) {
    EXPECT_EQ(Session({}, duration).Timeout(), want) << duration;
  }
}

TEST_F(RetractSessionTest, EndstopsOfOneEngineShareOneStart) {
  auto a = std::make_shared<FakeEngine>(printer_.get(), true);
  auto b = std::make_shared<FakeEngine>(printer_.get(), true);
  auto cq = std::make_shared<chelper::CommandQueue>();
  auto other_cq = std::make_shared<chelper::CommandQueue>();
  using Arm = RetractSession::ArmEntry;
  struct Case {
    const char* name;
    std::vector<Arm> adds;
    bool ok;
    // Per engine, the trsync and the number of back-offs of each Start.
    std::vector<std::pair<int, std::size_t>> a_starts, b_starts;
  };
  const std::vector<Entry> one{Entry{0, 1, {}}}, two{Entry{1, 0, {}}};
  const Case cases[] = {
      {"two endstops, one trsync", {Arm{a, cq, 5, one}, Arm{a, cq, 5, two}}, true, {{5, 2}}, {}},
      {"two engines", {Arm{a, cq, 5, one}, Arm{b, cq, 6, two}}, true, {{5, 1}}, {{6, 1}}},
      {"one engine, two trsyncs", {Arm{a, cq, 5, one}, Arm{a, cq, 6, two}}, false, {}, {}},
      {"one engine, two queues", {Arm{a, cq, 5, one}, Arm{a, other_cq, 5, two}}, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a->starts.clear();
    b->starts.clear();
    std::vector<Arm> entries;
    bool ok = true;
    for (const Arm& e : c.adds) ok = ok && AddArmEntry(entries, e);
    EXPECT_EQ(ok, c.ok);
    if (!ok) continue;
    RetractSession(std::move(entries), {0, 0, 2}, 0.5).Arm();
    EXPECT_EQ(a->starts, c.a_starts);
    EXPECT_EQ(b->starts, c.b_starts);
  }
}

TEST_F(RetractSessionTest, ArmCancelAndWaitCoverEveryEngine) {
  auto a = std::make_shared<FakeEngine>(printer_.get(), true, 0.5);
  auto b = std::make_shared<FakeEngine>(printer_.get(), true, 0.25);
  RetractSession s = Session({a, b});
  s.Arm();
  EXPECT_EQ(a->starts, (std::vector<std::pair<int, std::size_t>>{{10, 1}}));
  EXPECT_EQ(b->starts, (std::vector<std::pair<int, std::size_t>>{{11, 1}}));
  EXPECT_EQ(s.WaitDone(2), std::optional<bool>(true));
  // The engines share one deadline: the second gets what the first left.
  ASSERT_EQ(b->waits.size(), 1u);
  EXPECT_NEAR(b->waits[0], 1.5, 1e-9);
  s.Cancel();
  EXPECT_EQ(a->cancels + b->cancels, 2);
}

TEST_F(RetractSessionTest, WaitDoneIsNoneOnTimeOutAndFalseWhenAnyDidNotMove) {
  struct Case {
    const char* name;
    std::optional<bool> first, second;
    double first_takes;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"all moved", true, true, 0, true},
      {"one did not move", false, true, 0, false},
      {"one late", true, true, 3, std::nullopt},
      // The first used up the whole time: the second is not even asked.
      {"deadline passed", true, true, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<FakeEngine>(printer_.get(), c.first, c.first_takes);
    auto b = std::make_shared<FakeEngine>(printer_.get(), c.second);
    EXPECT_EQ(Session({a, b}).WaitDone(2), c.want);
  }
  EXPECT_EQ(Session({}).WaitDone(2), std::nullopt) << "no engines";
}

}  // namespace
}  // namespace zelto::deferred_retract
