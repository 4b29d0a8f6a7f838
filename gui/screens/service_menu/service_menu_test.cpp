// Screens 7 and 8 against the real services module (procedures of the test's own in
// place of two root entries and in groups of their own), the real localization module
// and a stand-in playback whose print state the test sets; a test that needs a module
// that hangs, or answers as the test says, points "services" at a scripted stand-in
// instead. The player is a blank screen that keeps what it was entered with, or the real
// player where a test follows the procedure's form.
#include "gui/screens/service_menu/service_menu.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "gui/screens/screen_test_util.h"
#include "gui/screens/service_menu/hidden_services.h"
#include "gui/screens/service_player/service_player.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/testing/silent_peer.h"
#include "gui/testing/wait.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/testing/services_world.h"
#include "server/modules/settings/testing/fake_modules.h"

namespace varnod::gui::screens {
namespace {

namespace g = glimra;
namespace si = screen_indexes;
namespace svc = modules::services;
using screentest::BlankScreen;
using screentest::ButtonWithText;
using screentest::RowTexts;
using screentest::TextsOf;
using namespace std::chrono_literals;

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The non-empty texts of a list's rows (a settings row has an empty value text).
std::vector<std::string> Labels(const std::shared_ptr<g::ScrollElement>& list) {
  auto all = RowTexts(list);
  std::erase(all, std::string());
  return all;
}

// The colour of the first text below `e` that reads `label`.
std::optional<theme::Color> ColorOf(const g::ElementPtr& e, const std::string& label) {
  if (!e) return std::nullopt;
  if (auto t = std::dynamic_pointer_cast<g::Text>(e); t && t->Value == label) return t->Color_;
  for (const auto& c : e->GetChildren()) {
    if (auto found = ColorOf(c, label)) return found;
  }
  return std::nullopt;
}

std::shared_ptr<svc::testing::TestProcedure> Procedure(const std::string& id, bool needs_queue) {
  return std::make_shared<svc::testing::TestProcedure>(id, needs_queue, svc::testing::OnePage("page " + id));
}

class ServiceMenuTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    // "Test anytime" needs no G-code queue (runs during a print); "Test idle" does and
    // may not run during a print.
    anytime_ = Procedure("anytime", false);
    idle_ = Procedure("idle", true);
    first_ = Procedure("first", false);
    second_ = Procedure("second", false);
    // Its first line waits behind the last moves of a print: its page comes only after
    // the module has answered the start.
    late_ = std::make_shared<svc::testing::TestProcedure>("late", false, [](svc::ServiceUiTracker& t, auto* lib) {
      std::this_thread::sleep_for(1500ms);
      svc::testing::OnePage("page late")(t, lib);
    });
    world_ = std::make_unique<svc::testing::ServicesWorld>(std::vector<svc::ExtraService>{
        {"root", 0, anytime_}, {"root", 1, idle_}, {"test_group", std::nullopt, first_},
        {"test_group", std::nullopt, second_}, {"late_group", std::nullopt, late_}});
    locale_.Start(0, env::Environment{});
    // The screens' resolver: the world's module, the localization and the playback.
    modules_ = std::make_unique<modules::testing::FakeModules>();
    modules_->AddDead(svc::kModuleName, world_->Port());
    modules_->AddDead("localization", locale_.Port());
    modules_->Add("gcode-player").POST("/", [this](webengine::Context& c) {
      c.JSON(200, {{"is_playing", printing_.load()}, {"is_paused", false},
                   {"reading_id", printing_.load() ? "job-1" : ""}});
    });
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this](ScreenManager& m) {
      ScreenTable table(si::kTableLength);
      for (auto& slot : table) slot = blank_;
      AddServiceMenuScreens(table, m);
      menu_ = std::dynamic_pointer_cast<ServicesSelector>(table[si::kServicesSelector]);
      group_ = std::dynamic_pointer_cast<ServicesInCategorySelector>(table[si::kServicesInCategorySelector]);
      if (realPlayer_) {
        realPlayerScreen_ = std::make_shared<service_player::ServicePlayerMain>(m);
        table[si::kServicePlayerMain] = realPlayerScreen_;
      } else {
        table[si::kServicePlayerMain] = player_;
      }
      return table;
    };
    sm_->Start(800, 480);
  }
  void TearDown() override {
    // A run the test started ends at its page's first press, once its page is there.
    if (world_ && !world_->Idle()) {
      svc::ServicesApiClient client{world_->Port()};
      EXPECT_TRUE(svc::testing::WaitFor([&] {
        if (auto form = client.GetFullForm()) (void)client.SendInteraction("continue", form->id);
        return world_->Idle();
      }));
    }
    SetShowHiddenServices(false);
    SetServiceMenuDeadlinesForTesting(kMenuListDeadline, kMenuStartDeadline);
    if (sm_) sm_->Stop();
    EXPECT_TRUE(widgets::tasks::WaitIdle(10s));
    sm_.reset();
    menu_.reset();
    group_.reset();
    realPlayerScreen_.reset();
    modules_.reset();
    world_.reset();
    ToolkitTest::TearDown();
  }

  void Frame() { sm_->frame(0.016, {800, 480}); }
  bool FramesUntil(const std::function<bool()>& done) {
    return testkit::Eventually([&] { Frame(); return done(); }, 10s, 5ms);
  }
  // Shows the screen and frames until its list has arrived (the placeholder is gone).
  bool ShowList(ScreenIndex id, std::any data = {}) {
    sm_->RequestScreen(id, std::move(data));
    return FramesUntil([&] {
      if (sm_->CurrentScreenId() != id) return false;
      const auto& list = id == si::kServicesSelector ? menu_->List() : group_->List();
      const auto labels = Labels(list);
      return !labels.empty() && labels.front() != "...";
    });
  }
  std::shared_ptr<g::ScrollElement> List() {
    return sm_->CurrentScreenId() == si::kServicesSelector ? menu_->List() : group_->List();
  }
  void Tap(const std::string& label) {
    auto b = ButtonWithText(List(), label);
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }
  bool PlayerEntered() {
    return FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicePlayerMain; });
  }
  // The card on screen once its texts hold `text`, other than `shown` (a card that was
  // there before), within 10 s; else null.
  g::ElementPtr CardWith(const std::string& text, const g::ElementPtr& shown = nullptr) {
    g::ElementPtr card;
    return FramesUntil([&] {
             card = sm_->notify.CurrentCard();
             return card != shown && Has(TextsOf(card), text);
           })
               ? card
               : nullptr;
  }

  std::shared_ptr<svc::testing::TestProcedure> anytime_, idle_, first_, second_, late_;
  std::unique_ptr<svc::testing::ServicesWorld> world_;
  modules::localization::LocalizationModule locale_;
  std::unique_ptr<modules::testing::FakeModules> modules_;
  std::atomic<bool> printing_{false};
  g::Glimra glim_;
  std::unique_ptr<ScreenManager> sm_;
  std::shared_ptr<BlankScreen> blank_ = std::make_shared<BlankScreen>();
  std::shared_ptr<BlankScreen> player_ = std::make_shared<BlankScreen>();
  std::shared_ptr<ServicesSelector> menu_;
  std::shared_ptr<ServicesInCategorySelector> group_;
  bool realPlayer_ = false;  // set before SetUp
  std::shared_ptr<service_player::ServicePlayerMain> realPlayerScreen_;
};

class ServiceMenuWithPlayerTest : public ServiceMenuTest {
 protected:
  void SetUp() override {
    realPlayer_ = true;
    ServiceMenuTest::SetUp();
  }
};

TEST_F(ServiceMenuTest, TheMenuListsEntriesInOrderWithGroupTitlesAndTheHiddenGroupLastOnlyWhenAsked) {
  ASSERT_TRUE(ShowList(si::kServicesSelector));
  auto labels = Labels(List());
  ASSERT_GE(labels.size(), 6u);
  // The module's menu: root 0, the material group, root 1, the diagnostics group, ...
  EXPECT_EQ(labels[0], "Test anytime");
  EXPECT_EQ(labels[1], "Операции с материалом");
  EXPECT_EQ(labels[2], "Test idle");
  EXPECT_EQ(labels[3], "Диагностика");
  EXPECT_TRUE(Has(labels, modules::localization::GetCurrentLocale()->Services.Groups.CleanerSetup.Title));
  EXPECT_FALSE(Has(labels, "hidden"));
  EXPECT_TRUE(Has(TextsOf(sm_->FakeRoot()), "Сервис"));

  // The hidden group has no title of its own: it reads as its id, after every entry.
  SetShowHiddenServices();
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  ASSERT_TRUE(ShowList(si::kServicesSelector));
  labels = Labels(List());
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back(), "hidden");
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "hidden"), 1);

  // A group row opens screen 8 for that group.
  Tap("hidden");
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesInCategorySelector; }));
  EXPECT_EQ(group_->Request().GroupID, "hidden");
}

TEST_F(ServiceMenuTest, AGroupWithoutATitleShowsItsIdAndItsProceduresStartIntoThePlayerThatComesBackToIt) {
  ASSERT_TRUE(ShowList(si::kServicesInCategorySelector, InCategoryRequest{"test_group"}));
  EXPECT_EQ(Labels(List()), (std::vector<std::string>{"Test first", "Test second"}));
  EXPECT_TRUE(Has(TextsOf(sm_->FakeRoot()), "test_group"));

  Tap("Test second");
  ASSERT_TRUE(PlayerEntered());
  const auto* start = std::any_cast<ServicePlayerStartRequest>(&player_->lastData);
  ASSERT_TRUE(start);
  ASSERT_TRUE(start->Form);
  EXPECT_EQ(start->Form->layout.title, "page second");
  const auto* back = std::any_cast<InCategoryRequest>(&start->PreviousScreenData);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GroupID, "test_group");
  EXPECT_EQ(second_->runs.load(), 1);
}

TEST_F(ServiceMenuTest, AStartFromTheMenuHandsThePlayerTheBareForm) {
  ASSERT_TRUE(ShowList(si::kServicesSelector));
  Tap("Test idle");
  ASSERT_TRUE(PlayerEntered());
  const auto* form = std::any_cast<svc::FullForm>(&player_->lastData);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->layout.title, "page idle");
}

TEST_F(ServiceMenuTest, AGroupTheModuleDoesNotListGoesBackToTheMenu) {
  sm_->RequestScreen(si::kServicesInCategorySelector, InCategoryRequest{"gone"});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesInCategorySelector; }));
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesSelector; }));
}

// A list the module cannot give leaves the menu empty with the reason in its place; the
// group screen, which then has no group, goes back to it.
TEST_F(ServiceMenuTest, AListThatCannotBeReadLeavesTheMenuEmptyAndSaysWhy) {
  struct Row {
    const char* name;
    std::function<void()> fail;
    std::string shown;
  };
  const Row rows[] = {
      {"no such module", [&] { modules_->Remove(svc::kModuleName); }, "Не удалось получить список процедур"},
      {"a failure of the module",
       [&] {
         modules_->Add(svc::kModuleName).GET("/list", [](webengine::Context& c) {
           c.JSON(500, {{"initial_code", 500}, {"message", "внутренняя ошибка"}});
         });
       },
       "Не удалось получить список процедур"},
      {"a refusal with its message",
       [&] {
         modules_->Add(svc::kModuleName).GET("/list", [](webengine::Context& c) {
           c.JSON(425, {{"initial_code", 425}, {"message", "сервисы ещё не готовы"}});
         });
       },
       "сервисы ещё не готовы"},
      // A 200 whose body is not the list is no list either.
      {"a body that is not JSON",
       [&] {
         modules_->Add(svc::kModuleName).GET("/list", [](webengine::Context& c) { c.String(200, "<html>busy</html>"); });
       },
       "Не удалось получить список процедур"},
      {"JSON of another shape",
       [&] {
         modules_->Add(svc::kModuleName).GET("/list", [](webengine::Context& c) {
           c.JSON(200, {{"groups", "none"}, {"menu", 7}});
         });
       },
       "Не удалось получить список процедур"},
  };
  SetShowHiddenServices();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.fail();
    ASSERT_TRUE(ShowList(si::kServicesSelector));
    EXPECT_EQ(Labels(List()), std::vector<std::string>{r.shown});
    sm_->RequestScreen(si::kServicesInCategorySelector, InCategoryRequest{"test_group"});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesInCategorySelector; }));
    EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesSelector; }));
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  }
}

// During a print a procedure that needs the printer to itself is dimmed and refused with
// the notice; one that needs no G-code queue starts as usual.
TEST_F(ServiceMenuTest, DuringAPrintOnlyProceduresAvailableThenStartAndTheOthersAreDimmedAndRefused) {
  printing_ = true;
  ASSERT_TRUE(ShowList(si::kServicesSelector));
  ASSERT_TRUE(sm_->maintenanceDisabled);
  const auto& th = sm_->CurrentTheme();
  EXPECT_EQ(ColorOf(List(), "Test idle"), th.Disabled);
  EXPECT_NE(ColorOf(List(), "Test anytime"), th.Disabled);
  EXPECT_NE(ColorOf(List(), "Диагностика"), th.Disabled);

  Tap("Test idle");
  ASSERT_TRUE(CardWith("Во время печати это недоступно"));
  EXPECT_EQ(idle_->runs.load(), 0);
  EXPECT_NE(sm_->CurrentScreenId(), si::kServicePlayerMain);

  Tap("Test anytime");
  ASSERT_TRUE(PlayerEntered());
  EXPECT_EQ(anytime_->runs.load(), 1);
}

TEST_F(ServiceMenuTest, TheGroupScreenDimsByPrintStateAndIsRebuiltWhenThePrintStarts) {
  ASSERT_TRUE(ShowList(si::kServicesInCategorySelector, InCategoryRequest{"root"}));
  const auto& th = sm_->CurrentTheme();
  EXPECT_NE(ColorOf(List(), "Test idle"), th.Disabled);
  printing_ = true;
  // The manager's guard notices the print and builds the screen again.
  EXPECT_TRUE(FramesUntil([&] { return ColorOf(List(), "Test idle") == th.Disabled; }));
  EXPECT_NE(ColorOf(List(), "Test anytime"), th.Disabled);
}

// A list that arrives after the user left is nobody's: the loader must end anyway.
TEST_F(ServiceMenuTest, ALoaderWhoseScreenWasLeftEndsWhenItsListArrives) {
  common::Signal asked, release;
  std::atomic<bool> replied{false};
  modules_->Add(svc::kModuleName).GET("/list", [&](webengine::Context& c) {
    asked.Fire();
    (void)release.WaitFor(10s);
    c.JSON(200, common::Json(svc::ServicesList{{{"g", {{0, "late", 2}}}}, {{"g", std::nullopt}}}));
    replied = true;
  });
  sm_->RequestScreen(si::kServicesSelector, {});
  ASSERT_TRUE(FramesUntil([&] { return asked.Fired(); }));
  sm_->RequestScreen(si::kStandby, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  release.Fire();
  ASSERT_TRUE(FramesUntil([&] { return replied.load(); }));
  // With the manager's own tasks stopped, nothing may be left waiting.
  sm_->Stop();
  EXPECT_TRUE(widgets::tasks::WaitIdle(10s)) << widgets::tasks::Running() << " tasks still run";
}

// The start waits for the playback and the module; the frame must not.
TEST_F(ServiceMenuTest, AStartTheModuleHoldsLeavesTheFrameFreeSendsOneStartAndShowsTheRefusal) {
  common::Signal release;
  std::atomic<int> starts{0};
  std::atomic<bool> answered{false};
  auto fake = modules_->Add(svc::kModuleName);
  fake.GET("/list", [](webengine::Context& c) {
    c.JSON(200, common::Json(svc::ServicesList{{{"root", {{0, "Slow", 2}}}}, {{"root", svc::ServiceDescription{0, "Slow", 2}}}}));
  });
  fake.POST("/start", [&](webengine::Context& c) {
    ++starts;
    (void)release.WaitFor(10s);
    answered = true;
    c.JSON(409, {{"initial_code", 409}, {"message", "уже выполняется другая процедура"}});
  });
  ASSERT_TRUE(ShowList(si::kServicesSelector));
  Tap("Slow");
  EXPECT_FALSE(answered.load());  // the tap came back before the module answered
  ASSERT_TRUE(FramesUntil([&] { return starts.load() == 1; }));
  Tap("Slow");  // ignored while the first start waits
  Frame();
  release.Fire();
  auto card = CardWith("уже выполняется другая процедура");
  ASSERT_TRUE(card);
  EXPECT_TRUE(Has(TextsOf(card), "Не удалось запустить процедуру"));
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(sm_->CurrentScreenId(), si::kServicesSelector);
}

// A module that takes the list's request and never answers: the menu shows "..." until
// the list's deadline and then says that the server did not answer; screen 8 goes back
// to it.
TEST_F(ServiceMenuTest, AListTheModuleNeverAnswersEndsAtItsDeadlineWithItsText) {
  testkit::SilentPeer services;
  modules_->AddDead(svc::kModuleName, services.Port());
  SetServiceMenuDeadlinesForTesting(600ms, kMenuStartDeadline);
  const auto asked = std::chrono::steady_clock::now();
  sm_->RequestScreen(si::kServicesSelector, {});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesSelector; }));
  EXPECT_EQ(Labels(List()), std::vector<std::string>{"..."});
  ASSERT_TRUE(FramesUntil([&] { return Labels(List()) == std::vector<std::string>{"Сервер принтера не ответил за 1 с."}; }))
      << testing::PrintToString(Labels(List()));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 500ms) << "before the deadline";
  EXPECT_TRUE(services.WaitClosedByPeer(1, 1s)) << "the list's request outlived its deadline";

  sm_->RequestScreen(si::kServicesInCategorySelector, InCategoryRequest{"test_group"});
  ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesInCategorySelector; }));
  EXPECT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kServicesSelector; }));
}

// A start the module never answers fails at its deadline with the notice, and the row
// starts again on the next tap, on this visit and the next.
TEST_F(ServiceMenuTest, AStartTheModuleNeverAnswersFailsAtItsDeadlineAndTheRowsStartAgain) {
  // The held starts wake at the test's end and may still look at it after the test left
  // its scope: they share it.
  const auto release = std::make_shared<common::Signal>();
  std::atomic<int> starts{0};
  auto fake = modules_->Add(svc::kModuleName);
  fake.GET("/list", [](webengine::Context& c) {
    c.JSON(200, common::Json(svc::ServicesList{{{"root", {{0, "Held", 2}}}}, {{"root", svc::ServiceDescription{0, "Held", 2}}}}));
  });
  fake.POST("/start", [&starts, release](webengine::Context& c) {
    ++starts;
    (void)release->WaitFor(20s);
    c.Status(409);
  });
  SetServiceMenuDeadlinesForTesting(kMenuListDeadline, 600ms);
  g::ElementPtr card;
  for (int visit = 1; visit <= 2; ++visit) {
    SCOPED_TRACE(visit);
    ASSERT_TRUE(ShowList(si::kServicesSelector));
    for (int tap = 1; tap <= 2; ++tap) {
      const int before = starts.load();
      Tap("Held");
      ASSERT_TRUE(FramesUntil([&] { return starts.load() == before + 1; })) << "the row is dead";
      card = CardWith("Сервер принтера не ответил за 1 с.", card);
      ASSERT_TRUE(card);
      EXPECT_TRUE(Has(TextsOf(card), "Не удалось запустить процедуру"));
    }
    sm_->RequestScreen(si::kStandby, {});
    ASSERT_TRUE(FramesUntil([&] { return sm_->CurrentScreenId() == si::kStandby; }));
  }
  EXPECT_EQ(sm_->CurrentScreenId(), si::kStandby);
  release->Fire();
}

// A start the module answers before the procedure's first form (its 504: the procedure
// runs, its first line waiting behind what the motion host still does) started the
// procedure: the player opens without a failure notice, shows the page once it comes and
// leaves for the group the start was made from.
TEST_F(ServiceMenuWithPlayerTest, AStartAnsweredBeforeTheFirstFormOpensThePlayerThatShowsTheForm) {
  ASSERT_TRUE(ShowList(si::kServicesInCategorySelector, InCategoryRequest{"late_group"}));
  Tap("Test late");
  ASSERT_TRUE(PlayerEntered());
  ASSERT_TRUE(FramesUntil([&] { return Has(TextsOf(sm_->FakeRoot()), "page late"); }))
      << testing::PrintToString(TextsOf(sm_->FakeRoot()));
  EXPECT_FALSE(sm_->notify.IsActive()) << testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
  EXPECT_FALSE(Has(TextsOf(sm_->notify.CurrentCard()), "Не удалось запустить процедуру"));
  EXPECT_EQ(late_->runs.load(), 1);

  auto go = ButtonWithText(sm_->FakeRoot(), "Go");
  ASSERT_TRUE(go);
  go->OnClickEvent(*go);
  EXPECT_TRUE(FramesUntil([&] {
    return sm_->CurrentScreenId() == si::kServicesInCategorySelector && group_->Request().GroupID == "late_group";
  }));
}

// The answers of a start that bring no form: the module's own 504 is a procedure that
// runs without a form yet, which opens the player without one (screen 7 gives it nothing
// to come back with) and no notice; a 504 the module passed on from a module behind it is
// a failed start like any other.
TEST_F(ServiceMenuTest, OnlyTheModulesOwn504OpensThePlayerWithoutAForm) {
  std::mutex mu;
  std::function<void(webengine::Context&)> answer;
  auto fake = modules_->Add(svc::kModuleName);
  fake.GET("/list", [](webengine::Context& c) {
    c.JSON(200, common::Json(svc::ServicesList{{{"root", {{0, "Slow", 2}}}}, {{"root", svc::ServiceDescription{0, "Slow", 2}}}}));
  });
  fake.POST("/start", [&](webengine::Context& c) {
    std::lock_guard lock(mu);
    answer(c);
  });
  struct Row {
    const char* what;
    std::function<void(webengine::Context&)> answer;
    bool opensPlayer;
  };
  const Row rows[] = {
      {"the module's own 504",
       [](webengine::Context& c) {
         c.JSON(504, {{"initial_code", 504}, {"message", "service did not produce a form within one second"}});
       },
       true},
      {"a 504 from a module behind it",
       [](webengine::Context& c) {
         c.JSON(504, {{"initial_code", 504},
                      {"message", "upstream did not answer"},
                      {"callstack", common::Json::array({{{"port", 28724}, {"endpoint", "/acquire"}}})}});
       },
       false},
  };
  g::ElementPtr card;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    {
      std::lock_guard lock(mu);
      answer = r.answer;
    }
    player_->lastData.reset();
    ASSERT_TRUE(ShowList(si::kServicesSelector));
    Tap("Slow");
    if (r.opensPlayer) {
      ASSERT_TRUE(PlayerEntered());
      const auto* start = std::any_cast<ServicePlayerStartRequest>(&player_->lastData);
      ASSERT_TRUE(start);
      EXPECT_FALSE(start->Form);
      EXPECT_FALSE(start->PreviousScreenData.has_value());
      EXPECT_FALSE(sm_->notify.IsActive());
    } else {
      card = CardWith("Не удалось запустить процедуру", card);
      ASSERT_TRUE(card);
      EXPECT_TRUE(Has(TextsOf(card), "Повторите попытку позже")) << testing::PrintToString(TextsOf(card));
      EXPECT_EQ(sm_->CurrentScreenId(), si::kServicesSelector);
    }
  }
}

// A refusal without a body (409 while another procedure runs) has no message of the
// module's: the notice says it in the user's words, never in the request layer's.
TEST_F(ServiceMenuTest, ABareRefusalOfAStartIsToldInTheUsersWords) {
  auto fake = modules_->Add(svc::kModuleName);
  fake.GET("/list", [](webengine::Context& c) {
    c.JSON(200, common::Json(svc::ServicesList{{{"root", {{0, "Busy", 2}}}}, {{"root", svc::ServiceDescription{0, "Busy", 2}}}}));
  });
  fake.POST("/start", [](webengine::Context& c) { c.Status(409); });
  ASSERT_TRUE(ShowList(si::kServicesSelector));
  Tap("Busy");
  auto card = CardWith("Не удалось запустить процедуру");
  ASSERT_TRUE(card);
  const auto texts = TextsOf(card);
  EXPECT_TRUE(Has(texts, "Повторите попытку позже")) << testing::PrintToString(texts);
  for (const auto& t : texts) EXPECT_EQ(t.find("Unknown error happened"), std::string::npos) << t;
  EXPECT_EQ(sm_->CurrentScreenId(), si::kServicesSelector);
}

}  // namespace
}  // namespace varnod::gui::screens
