#include "gui/screens/service_player/windows_tools/tool_selectors.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "gui/screens/service_player/core/test_support.h"
#include "gui/screens/service_player/windows_tools/windows_test_util.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens::service_player {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace tasks = widgets::tasks;

// Two tools with their material and speed profiles, and their nozzle diameters.
constexpr const char* kFarm = R"({"modules": {
  "hw-interaction-module": {"routes": [
    {"method": "GET", "path": "/tools", "body": [{"id": 0, "section_name": "extruder", "toolhead": 0},
                                                 {"id": 1, "section_name": "extruder1", "toolhead": 1}]}]},
  "material-profiles": {"routes": [
    {"method": "GET", "path": "/list", "body": [{"name": "PLA", "path": "/m/PLA", "is_file": true}]},
    {"method": "PUT", "path": "/get_tool_profile", "body": {"path": "/m/PLA", "profile": {"Name": "PLA"}}},
    {"method": "POST", "path": "/get_profile", "body": {"path": "/m/PLA", "profile": {"Name": "PLA"}}}]},
  "speed-profiles": {"routes": [
    {"method": "GET", "path": "/list", "body": [{"name": "Быстро", "path": "/s/user/Быстро", "is_file": true}]},
    {"method": "POST", "path": "/get_tool_profile", "body": {"path": "/s/user/Быстро", "speed_profile_any": {}}},
    {"method": "POST", "path": "/get_profile_short", "body": {"path": "/s/user/Быстро",
      "speed_profile_any": {"perimeter": 300, "loop": 150, "infill": 200, "support": 90, "travel": 400}}},
    {"method": "POST", "path": "/create_profile_from_short", "body": null}]},
  "storage-access": {"routes": [
    {"method": "GET", "path": "/nozzles", "body": [{"tool": 0, "nozzle_type": 0}, {"tool": 1, "nozzle_type": 3}]},
    {"method": "GET", "path": "/", "body": {"th0_inverted": false, "speedmode": 1}}]}
}})";

const std::vector<Button> kButtons = {{"<house>", false, "cancel"}, {"Продолжить", false, "continue"}};

Snapshot Form(const char* widget_data, const std::string& title = "Загрузка материала") {
  Snapshot s = SnapshotWith(widget_data, kButtons);
  s.Title = title;
  s.Description = "Выберите профиль";
  return s;
}

class ToolSelectorsTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(kFarm));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
  }
  void TearDown() override {
    if (window_) window_->Free();
    window_.reset();
    EXPECT_TRUE(tasks::WaitIdle(10s));
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    if (farm_) farm_->Stop();
    WindowTest::TearDown();
  }
  // Whether the window's widget, made on a task, has arrived.
  bool Arrived() const {
    if (auto* f = dynamic_cast<ServicePlayerFilamentSelector*>(window_.get())) return f->Selector() != nullptr;
    if (auto* n = dynamic_cast<ServicePlayerNozzleSelector*>(window_.get())) return n->Selector() != nullptr;
    return false;
  }
  // Frames, as the player gives them, until the widget has arrived and no task is left
  // but its polling loops (`loops` of them: the profile selector polls its tools'
  // materials and the material list, and the speed state when it offers speeds; the
  // nozzle selector has none), then one more to take the last answers in.
  void Settle(int loops) {
    (void)Eventually([&] {
      if (Arrived() && tasks::Running() <= loops) return true;
      window_->Update(0.016, {800, 480});
      return false;
    });
    EXPECT_LE(tasks::Running(), loops);
    window_->Update(0.016, {800, 480});
  }
  Callbacks Recording() {
    Callbacks cb;
    cb.OnButtonPress = [this](const Button& b) { pressed.push_back(b.id); };
    cb.OnRequestIntInput = [this](const IntInputRequest& r) { intRequest = r; };
    return cb;
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  WindowPtr window_;
  std::vector<std::string> pressed;
  std::optional<IntInputRequest> intRequest;
};

TEST_F(ToolSelectorsTest, OnlyABooleanTrueOffersTheSpeedChoice) {
  struct Case {
    const char* data;
    bool speed;
  } cases[] = {
      {R"({"tools": [0], "speed": true})", true},
      {R"({"tools": [0], "speed": "true"})", false},
      {R"({"tools": [0], "speed": 1})", false},
      {R"({"tools": [0]})", false},
  };
  for (const Case& c : cases) {
    window_ = NewServicePlayerFilamentSelector(Form(c.data), Recording());
    Settle(c.speed ? 3 : 2);
    EXPECT_EQ(HasText(window_->Root(), "Скоростной режим 1"), c.speed) << c.data;
    EXPECT_TRUE(HasText(window_->Root(), "Профиль материала 1")) << c.data;
    window_->Free();
    window_.reset();
  }
}

TEST_F(ToolSelectorsTest, ANewFormTouchesOnlyWhatChanged) {
  auto* w = new ServicePlayerFilamentSelector(Form(R"({"tools": [1, 0]})"), Recording());
  window_.reset(w);
  Settle(2);
  auto* widget = w->Selector();
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->getTools(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(Contains(w->Root(), widget->Root()));
  const g::ElementPtr overview = widget->Content();

  // The stream repeats a form: nothing is rebuilt.
  w->SetSnapshot(Form(R"({"tools": [0, 1]})"));
  EXPECT_EQ(widget->Content(), overview);

  // A new title rebuilds the overview, which shows it.
  w->SetSnapshot(Form(R"({"tools": [0, 1]})", "Печать шаблона"));
  EXPECT_NE(widget->Content(), overview);
  EXPECT_TRUE(HasText(w->Root(), "Печать шаблона"));

  // While a picker is open the title waits for the overview; the picker stays.
  widget->Materials().switchTo(1);
  Settle(2);
  const g::ElementPtr picker = widget->Content();
  w->SetSnapshot(Form(R"({"tools": [0, 1]})", "Другой заголовок"));
  EXPECT_EQ(widget->Content(), picker);
  EXPECT_EQ(widget->Mode(), widgets::profiles_selector::ModeMaterialPicker);

  // A tool list with repeats and a fractional copy is the set of tools.
  w->SetSnapshot(Form(R"({"tools": [2, 0, 2.0, 1]})", "Другой заголовок"));
  EXPECT_EQ(widget->getTools(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(widget->Mode(), widgets::profiles_selector::ModeMaterialPicker);
  // Losing the chosen tool closes the picker.
  w->SetSnapshot(Form(R"({"tools": [0]})", "Другой заголовок"));
  EXPECT_EQ(widget->Mode(), widgets::profiles_selector::ModeOverview);
  Settle(2);
}

TEST_F(ToolSelectorsTest, TheWidgetsNumberRequestReachesThePlayersEditor) {
  auto* w = new ServicePlayerFilamentSelector(Form(R"({"tools": [0, 1], "speed": true})"), Recording());
  window_.reset(w);
  Settle(3);
  auto* widget = w->Selector();
  ASSERT_TRUE(widget);
  // The picker edits the tool's speed profile, which comes with the widget's first polls.
  ASSERT_TRUE(Eventually([&] {
    w->Update(0.016, {800, 480});
    return widget->SpeedToolNames().contains(1);
  }));
  widget->Speeds().switchTo(1);
  Settle(3);
  widget->Speeds().requestFieldEdit("perimeter", "Периметр", 300);
  ASSERT_TRUE(intRequest);
  EXPECT_EQ(intRequest->Title, "Периметр");
  EXPECT_EQ(intRequest->Unit, "мм/с");
  EXPECT_EQ(intRequest->StartValue, 300);
  EXPECT_EQ(intRequest->LowerBound, 1);
  EXPECT_EQ(intRequest->UpperBound, widget->SpeedLimit());
  EXPECT_EQ(intRequest->Step, 10);
  ASSERT_TRUE(intRequest->OnFinish);
  intRequest->OnFinish(250);  // the widget saves it on a task of its own
  Settle(3);
}

TEST_F(ToolSelectorsTest, TheNozzleSelectorFollowsTheFormAndPassesItsButtonsOn) {
  auto* w = new ServicePlayerNozzleSelector(Form(R"({"tools": [1, 0, 1.0]})", "Диаметр сопел"), Recording());
  window_.reset(w);
  Settle(0);
  auto* widget = w->Selector();
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->Tools(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(HasText(w->Root(), "Диаметр сопел"));
  const g::ElementPtr overview = widget->Content();
  w->SetSnapshot(Form(R"({"tools": [0, 1]})", "Диаметр сопел"));
  EXPECT_EQ(widget->Content(), overview);
  Snapshot next = Form(R"({"tools": [0, 1]})", "Диаметр сопел");
  next.Buttons[1].disabled = true;
  w->SetSnapshot(next);
  EXPECT_NE(widget->Content(), overview);

  next.Buttons[1].disabled = false;
  w->SetSnapshot(next);
  Show(w->Root());
  Tap(w->Root(), ButtonShowing(w->Root(), "Продолжить"));
  EXPECT_EQ(pressed, (std::vector<std::string>{"continue"}));

  w->Free();
  EXPECT_EQ(w->Selector(), nullptr);
  EXPECT_TRUE(w->Root());  // an empty place
  w->Update(0.016, {800, 480});
  w->SetSnapshot(next);
}

// The widgets look their modules up on their own tasks. With a resolver that holds its
// answers, neither page nor its next form waits for them; the widget shows the newest
// form, and a page left before the answers ends the widget it was given.
TEST_F(ToolSelectorsTest, APageAndItsFormsNeverWaitForTheWidgetsLookUps) {
  struct Case {
    const char* name;
    std::function<WindowPtr(Snapshot, Callbacks)> make;
    int loops;
  };
  const Case cases[] = {{"profiles", NewServicePlayerFilamentSelector, 2}, {"nozzles", NewServicePlayerNozzleSelector, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TestResolver held({{"hw-interaction-module", farm_->PortOf("hw-interaction-module")},
                         {"material-profiles", farm_->PortOf("material-profiles")},
                         {"speed-profiles", farm_->PortOf("speed-profiles")},
                         {"storage-access", farm_->PortOf("storage-access")}});
      held.SetHoldLimit(5s);  // a page that waits fails here instead of hanging
      held.Hold();
      window_ = c.make(Form(R"({"tools": [0, 1]})"), Recording());
      ASSERT_TRUE(Eventually([&] { return held.Asked() > 0; }));
      window_->SetSnapshot(Form(R"({"tools": [0, 1]})", "Новый заголовок"));
      window_->Update(0.016, {800, 480});
      EXPECT_EQ(held.HeldAnswered(), 0) << "the page was built before the resolver answered";
      held.Release();
      Settle(c.loops);
      ASSERT_TRUE(Arrived());
      EXPECT_TRUE(HasText(window_->Root(), "Новый заголовок"));
      window_->Free();

      held.Hold();
      const int asked = held.Asked();
      window_ = c.make(Form(R"({"tools": [0]})"), Recording());
      ASSERT_TRUE(Eventually([&] { return held.Asked() > asked; }));
      window_->Free();
      window_.reset();
    }  // the held look-ups are answered; the late widget ends with its polls
    EXPECT_TRUE(tasks::WaitIdle(10s));
  }
}

}  // namespace
}  // namespace varnod::gui::screens::service_player
