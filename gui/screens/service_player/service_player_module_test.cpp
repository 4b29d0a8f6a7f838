// The player against the real services module, running procedures of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "gui/glimra/button.h"
#include "gui/glimra/pull_down.h"
#include "gui/screens/service_player/player_test_util.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/widgets/pull_down/pull_down.h"
#include "server/modules/services/module/testing/services_world.h"

namespace varnod::gui::screens::service_player::testing {
namespace {

namespace si = screen_indexes;
using ms::testing::ServicesWorld;
using ms::testing::TestProcedure;

// The presses a procedure took, in order.
class Presses {
 public:
  void Add(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

// The module runs one procedure, "test", whose body each test gives before starting it.
class PlayerWithModuleTest : public PlayerFixture {
 protected:
  void StartServer() override {
    auto procedure = std::make_shared<TestProcedure>("test", false, [this](ms::ServiceUiTracker& t, auto* lib) {
      TestProcedure::Body body;
      {
        std::lock_guard lock(bodyMu_);
        body = body_;
      }
      body(t, lib);
    });
    world_ = std::make_unique<ServicesWorld>(std::vector<ms::ExtraService>{{"hidden", std::nullopt, procedure}});
  }
  void TearDown() override {
    PlayerFixture::TearDown();
    world_.reset();
  }
  // Starts the procedure as the procedure lists do and enters with its first form.
  void StartAndEnter(TestProcedure::Body body) {
    {
      std::lock_guard lock(bodyMu_);
      body_ = std::move(body);
    }
    ms::ServicesApiClient client;
    client.Resolve();
    auto first = client.StartServiceBySpecialID("test");
    ASSERT_TRUE(first) << first.error().Message();
    Enter(ServicePlayerStartRequest{*first, std::any(std::string("группа"))});
  }

  std::mutex bodyMu_;
  TestProcedure::Body body_;
  std::unique_ptr<ServicesWorld> world_;
};

TEST_F(PlayerWithModuleTest, StageProgressOfTheModuleShowsOnItsScale) {
  StartAndEnter([](ms::ServiceUiTracker& t, auto*) {
    t.SetStagesAmount(4);
    t.SetStage(1);
    t.SetProgress(0.5);  // half of the second of four stages
    t.SetFullForm(ms::fixed_layouts::Make(LayoutNotify, "staged"), {{"End", false, "finish"}});
    (void)t.WaitUserPressButton();
  });
  ASSERT_TRUE(FramesUntil([&] { return Shown() && !Shown()->progress.empty() && Shown()->progress.back() == 37.5; }))
      << (Shown() && !Shown()->progress.empty() ? Shown()->progress.back() : -1);
}

TEST_F(PlayerWithModuleTest, DoubleTapOnContinueAnswersOnlyThePageItWasMadeOn) {
  auto presses = std::make_shared<Presses>();
  StartAndEnter([presses](ms::ServiceUiTracker& t, auto*) {
    const std::vector<Button> buttons = {{"Далее", false, "continue"}, {"M", false, "mark"}, {"End", false, "finish"}};
    int page = 1;
    t.SetFullForm(ms::fixed_layouts::Make(LayoutNotify, "page 1"), buttons);
    for (;;) {
      const std::string id = t.WaitUserPressButton().id;
      presses->Add(id);
      if (id == "finish") return;
      if (id == "continue") t.SetFullForm(ms::fixed_layouts::Make(LayoutNotify, "page " + std::to_string(++page)), buttons);
    }
  });
  // Page 1 came with the entry; the stream's first message repeats it (a result with
  // progress only, the window's second UpdateProgress). Once that is taken, the next
  // result can only be page 2.
  ASSERT_TRUE(FramesUntil([&] { return ShownTitle() == "page 1" && Shown()->progress.size() >= 2; }));
  Press("continue");
  // Page 2 has reached the stream task but is not shown yet: the second tap of the
  // double tap still belongs to page 1.
  ASSERT_TRUE(Eventually([&] { return player_->PendingResults() > 0; }));
  Press("continue");
  ASSERT_TRUE(FramesUntil([&] { return ShownTitle() == "page 2"; }));
  Press("mark");
  ASSERT_TRUE(Eventually([&] { return presses->Get().size() >= 2; }));
  EXPECT_EQ(presses->Get(), (std::vector<std::string>{"continue", "mark"}));
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(ShownTitle(), "page 2");
}

TEST_F(PlayerWithModuleTest, ProcedureEndLeavesForThePreviousScreenOnce) {
  StartAndEnter(ms::testing::OnePage("единственная"));
  ASSERT_TRUE(FramesUntil([&] { return ShownTitle() == "единственная"; }));
  Press("continue");
  ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
  for (int i = 0; i < 5; ++i) Frame();
  EXPECT_EQ(sm_->QueuedRequests(), 1u);
  ASSERT_TRUE(LeftTo(si::kServicesInCategorySelector));
  const auto* data = std::any_cast<std::string>(&blank_->lastData);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "группа");
}

// The button of an element tree whose texts hold `label`, or null.
std::shared_ptr<glimra::Button> FindButton(const glimra::ElementPtr& e, const std::string& label);

// The texts of an element tree, depth first.
void CollectTexts(const glimra::ElementPtr& e, std::vector<std::string>& out) {
  if (!e) return;
  if (auto t = std::dynamic_pointer_cast<glimra::Text>(e)) out.push_back(t->Value);
  for (const auto& c : e->GetChildren()) CollectTexts(c, out);
}

std::shared_ptr<glimra::Button> FindButton(const glimra::ElementPtr& e, const std::string& label) {
  if (!e) return nullptr;
  for (const auto& c : e->GetChildren()) {
    if (auto found = FindButton(c, label)) return found;
  }
  auto b = std::dynamic_pointer_cast<glimra::Button>(e);
  if (!b) return nullptr;
  std::vector<std::string> texts;
  CollectTexts(e, texts);
  return std::find(texts.begin(), texts.end(), label) != texts.end() ? b : nullptr;
}

// A start the module answers with its 504 (the procedure runs but showed no form within
// the module's second) enters the player without a form. The module refuses the form
// stream until the procedure has a form, so the player waits for the first one and shows
// it; meanwhile its page says that the procedure starts and the pull-down stays on, the
// user's way out. A procedure that ends without a form, or shows none within the player's
// wait, sends it back to the screen it came from, with a notice that says which.
TEST_F(PlayerWithModuleTest, AProcedureStartedWithoutAFormIsFollowedOnceItShowsOne) {
  // What holds each formless procedure until the test lets it end.
  auto ends = std::make_shared<common::Signal>();
  auto held = std::make_shared<common::Signal>();
  struct Row {
    const char* what;
    TestProcedure::Body body;
    std::chrono::milliseconds wait;  // the player's wait for the first form
    std::shared_ptr<common::Signal> endNow;    // fired once the player is entered
    std::shared_ptr<common::Signal> endAfter;  // fired once the player has left
    bool formComes;
    std::string notice;  // the subtitle of the notice the player leaves with, if any
  };
  const Row rows[] = {
      // The page comes half a second after the module's answer.
      {"its page comes later",
       [](ms::ServiceUiTracker& t, auto* lib) {
         std::this_thread::sleep_for(1500ms);
         ms::testing::OnePage("поздняя")(t, lib);
       },
       kStartedFormTimeout, nullptr, nullptr, true, ""},
      {"it ends without a form", [ends](ms::ServiceUiTracker&, auto*) { (void)ends->WaitFor(10s); },
       kStartedFormTimeout, ends, nullptr, false, "Процедура завершена"},
      {"it shows no form within the player's wait", [held](ms::ServiceUiTracker&, auto*) { (void)held->WaitFor(10s); },
       300ms, nullptr, held, false, "Процедура не отвечает"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      std::lock_guard lock(bodyMu_);
      body_ = r.body;
    }
    ms::ServicesApiClient client;
    client.Resolve();
    auto first = client.StartServiceBySpecialID("test");
    ASSERT_FALSE(first);
    ASSERT_TRUE(StartedWithoutForm(first.error())) << first.error().Message();
    player_->startedFormTimeout = r.wait;
    const std::size_t windows = windows_.size();
    // From a screen with the pull-down, switched off here: on again only by the player.
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(LeftTo(si::kStandby));
    sm_->SetDashboardActive(false);
    Enter(ServicePlayerStartRequest{std::nullopt, std::any(std::string("группа"))});
    std::vector<std::string> waiting;
    CollectTexts(player_->ActiveContent(), waiting);
    EXPECT_EQ(waiting, std::vector<std::string>{"Процедура запускается..."});
    ASSERT_TRUE(sm_->pdMenu && sm_->pdMenu->Menu());
    EXPECT_TRUE(sm_->pdMenu->Menu()->Enabled) << "no way out while the page only says that it starts";
    if (r.endNow) r.endNow->Fire();
    if (r.formComes) {
      ASSERT_TRUE(FramesUntil([&] { return ShownTitle() == "поздняя"; }));
      EXPECT_EQ(sm_->QueuedRequests(), 0u);
      EXPECT_FALSE(sm_->pdMenu->Menu()->Enabled) << "the procedure's page has its own ways on";
      Press("continue");
    }
    ASSERT_TRUE(FramesUntil([&] { return sm_->QueuedRequests() > 0; }));
    ASSERT_TRUE(LeftTo(si::kServicesInCategorySelector));
    std::vector<std::string> told;
    ASSERT_TRUE(Eventually([&] {
      sm_->frame(0.016, {800, 480});
      told.clear();
      CollectTexts(sm_->notify.CurrentCard(), told);
      return r.notice.empty() || std::find(told.begin(), told.end(), r.notice) != told.end();
    })) << "no notice " << r.notice << " among " << ::testing::PrintToString(told);
    if (r.notice.empty()) {
      EXPECT_TRUE(sm_->notify.Idle()) << ::testing::PrintToString(told);
    } else {
      // Pressed away, so the next row starts without it.
      auto ok = FindButton(sm_->notify.CurrentCard(), "Ок");
      ASSERT_TRUE(ok);
      ok->OnClickEvent(*ok);
      ASSERT_TRUE(Eventually([&] {
        sm_->frame(0.016, {800, 480});
        return sm_->notify.Idle();
      }));
    }
    EXPECT_EQ(windows_.size(), windows + (r.formComes ? 1 : 0));
    const auto* data = std::any_cast<std::string>(&blank_->lastData);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "группа");
    if (r.endAfter) r.endAfter->Fire();
    ASSERT_TRUE(ms::testing::WaitFor([&] { return world_->Idle(); }));
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(LeftTo(si::kStandby));
  }
}

}  // namespace
}  // namespace varnod::gui::screens::service_player::testing
