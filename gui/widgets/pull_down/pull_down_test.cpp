#include "gui/widgets/pull_down/pull_down.h"

#include <gtest/gtest.h>

#include "common/civiltime.h"
#include "common/format.h"
#include "gui/glimra/redraw.h"
#include "gui/glimra/test_util.h"
#include "gui/screens/service_player/start_request.h"
#include "gui/testing/silent_peer.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/services/models/models.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::widgets::pull_down {
namespace {

namespace g = glimra;
using namespace std::chrono_literals;
using sim::module_farm::Reply;

Reply Json(const char* text) { return Reply{200, common::Json::parse(text), {}, {}}; }

const char kScript[] = R"({"modules": {
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": ""}},
                               {"method": "PUT", "path": "/cancel", "status": 500,
                                "body": {"initial_code": 500, "message": "playback is gone"}}]},
  "meridan-connect": {"routes": [{"method": "GET", "path": "/ready_for_print", "body": {"ready_for_print": false}},
                                 {"method": "POST", "path": "/ready_for_print/toggle", "body": true}]},
  "hw-interaction-module": {"routes": [
      {"method": "GET", "path": "/tools", "body": [{"id": 0, "section_name": "extruder", "toolhead": 0}]},
      {"method": "GET", "path": "/heaters", "body": {"heaters": {"extruder": {"temperature": 25, "target": 0}}}}]},
  "settings": {"routes": [{"method": "GET", "path": "/settings",
                            "body": [[{"ID": "night_mode", "Value": false}]]},
                           {"method": "POST", "path": "/apply_setting", "body": null}]},
  "usb-mounter": {"routes": [{"method": "GET", "path": "/current", "body": {"current_dir": "/media/usb"}}]},
  "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {}}]},
  "services": {"routes": [{"method": "POST", "path": "/start/by-id",
                            "body": {"buttons": [], "layout": {"type": 9, "title": "Z"}, "id": 1}}]}},
  "system_manager": {"replies": {"wifi_conn_status": "True", "ip_list": ""}}})";

class PullDownTest : public g::testutil::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(kScript));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
    modules::dravik_manager::SetDefaultAddressForTesting("127.0.0.1:" + std::to_string(farm_->SystemManagerPort()));
    notif_.Create({800, 480}, th_, nullptr);
    root_ = panel_.CreatePullDown(th_, {800, 480},
                                  [this](int index, std::any payload) {
                                    std::lock_guard lock(mu_);
                                    requests_.emplace_back(index, std::move(payload));
                                  },
                                  &notif_, nullptr);
  }
  void TearDown() override {
    panel_.Close();
    EXPECT_TRUE(tasks::WaitIdle(10s));
    modules::dravik_manager::SetDefaultAddressForTesting("");
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    ToolkitTest::TearDown();
  }
  void Frame() { panel_.Update(0.016, {800, 480}, {}); }
  // Frames enough to take whatever waits (one result a frame) and a due tick.
  void Drain() {
    for (int i = 0; i < 4; ++i) Frame();
  }
  // A tick, its poll, and the frames that take both results.
  void Tick() {
    Drain();
    clock_.Advance(1s);
    Drain();
    ASSERT_TRUE(tasks::WaitIdle(10s));
    Drain();
  }
  std::vector<std::string> LongTexts() {
    std::vector<std::string> out;
    for (const auto& e : panel_.LongButtonsRoot()->Elements) {
      auto b = std::dynamic_pointer_cast<g::Button>(e);
      if (!b) continue;
      out.push_back(std::dynamic_pointer_cast<g::Text>(b->Element_->GetChildren().at(0))->Value);
    }
    return out;
  }
  std::shared_ptr<g::Button> LongButton(std::size_t i) {
    return std::dynamic_pointer_cast<g::Button>(panel_.LongButtonsRoot()->Elements.at(i));
  }
  // A print on, its cancel pressed and the question up; the cancel button.
  std::shared_ptr<g::Button> AskToCancel() {
    farm_->SetReply("gcode-player", "POST", "/", Json(R"({"reading_id": "r1"})"));
    Tick();
    auto cancel = LongButton(2);
    cancel->OnClickEvent(*cancel);
    notif_.Update(0.016, {800, 480}, {});
    return cancel;
  }
  std::vector<std::pair<int, std::any>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  notifications::NotificationsManager notif_;
  PullDown panel_;
  g::ElementPtr root_;
  std::mutex mu_;
  std::vector<std::pair<int, std::any>> requests_;
  const theme::Theme th_ = theme::gThemeStockWithHueShift(0, 1);
};

TEST_F(PullDownTest, FirstSecondThenThePrintersState) {
  EXPECT_EQ(panel_.Clock()->Value, "--:--");
  EXPECT_TRUE(panel_.LongButtonsRoot()->Elements.empty());
  EXPECT_EQ(panel_.SmallButtons()->Elements[0], panel_.ReadyButton());
  EXPECT_EQ(panel_.LeftIndicators()->Elements.size(), 1u);  // the clock alone
  EXPECT_TRUE(g::PickElementByID({root_}, "pull_down_menu"));
  Frame();
  EXPECT_TRUE(farm_->Requests("gcode-player", "POST", "/").empty());  // no poll before the first tick
  Tick();
  const auto now = common::LocalCivilTime(clock_.WallNow());
  EXPECT_EQ(panel_.Clock()->Value, common::Sprintf("%02d:%02d", now.hour, now.minute));
  EXPECT_EQ(LongTexts(), (std::vector<std::string>{"Заправить пластик", "Включить преднагрев"}));
  // A one-tool printer: presence in both halves (no store readings: on), slip and model
  // surface plain, the multi-tool icons hidden; USB and Wi-Fi on the right.
  const auto& ind = panel_.Indicators();
  EXPECT_EQ(ind[0]->State(), 7);
  EXPECT_EQ(ind[1]->State(), 4);
  EXPECT_EQ(ind[2]->State(), 4);
  EXPECT_EQ(ind[3]->State(), 0);
  EXPECT_EQ(ind[4]->State(), 0);
  EXPECT_EQ(ind[5]->State(), 0);
  EXPECT_EQ(ind[6]->State(), 7);
  EXPECT_EQ(ind[7]->State(), 7);
  EXPECT_EQ(ind[8]->State(), 4);
  EXPECT_EQ(panel_.LeftIndicators()->Columns, (std::vector<double>{64, 3, 40, 3, 40, 3, 40}));
  EXPECT_EQ(panel_.RightIndicators()->Columns, (std::vector<double>{-1, 40, 10, 40, 10, 40, 10}));
  EXPECT_EQ(panel_.RightIndicators()->Elements[1], ind[8]->Element());  // wired network, Wi-Fi, USB
  EXPECT_EQ(panel_.RightIndicators()->Elements[5], ind[6]->Element());
}

// Each poll reads its modules at the ports the first poll found; when the server comes
// back with other ports, the poll that meets the stale ones follows them at once.
TEST_F(PullDownTest, PollsKeepTheModulesPortsAndFollowAServerThatMoved) {
  Tick();
  farm_->ClearRequests();
  Tick();
  Tick();
  EXPECT_EQ(farm_->Requests("gcode-player", "POST", "/").size(), 2u);
  EXPECT_EQ(farm_->Requests("storage-access", "GET", "/").size(), 2u);
  EXPECT_TRUE(farm_->Requests("resolver", "POST", "/").empty());

  auto moved = sim::module_farm::ModuleFarm::Start(common::Json::parse(kScript));
  ASSERT_TRUE(moved);
  (*moved)->SetReply("gcode-player", "POST", "/", Json(R"({"reading_id": "r1"})"));
  modframe::SetResolverPortForTesting((*moved)->ResolverPort());
  modules::dravik_manager::SetDefaultAddressForTesting("127.0.0.1:" + std::to_string((*moved)->SystemManagerPort()));
  farm_->Stop();
  farm_ = std::move(*moved);
  Tick();
  EXPECT_EQ(LongTexts(), (std::vector<std::string>{"Изменить параметры печати", "Отменить печать"}));
  EXPECT_EQ(panel_.Indicators()[6]->State(), 7);  // the USB drive, read on the new server
}

// The readiness is read as the panel is made, so the icon is right before the first poll;
// a toggle shows the readiness its answer gives, and the next poll the stored one.
TEST_F(PullDownTest, TheReadinessIsReadWithThePanelAndATogglesAnswerIsShown) {
  farm_->SetReply("meridan-connect", "GET", "/ready_for_print", Json(R"({"ready_for_print": true})"));
  panel_.Close();
  root_ = panel_.CreatePullDown(th_, {800, 480}, nullptr, &notif_, nullptr);
  ASSERT_TRUE(tasks::WaitIdle(10s));
  Drain();
  EXPECT_TRUE(panel_.ReadyForPrint()) << "the icon waited for the first poll";
  EXPECT_TRUE(farm_->Requests("gcode-player", "POST", "/").empty()) << "no poll before the first tick";

  // The toggle answers "not ready"; the stored state still says ready until the next poll.
  farm_->SetReply("meridan-connect", "POST", "/ready_for_print/toggle", Json("false"));
  auto ready = std::dynamic_pointer_cast<g::Button>(panel_.ReadyButton());
  ASSERT_TRUE(ready);
  ready->OnClickEvent(*ready);
  ASSERT_TRUE(tasks::WaitIdle(10s));
  Drain();
  EXPECT_EQ(farm_->Requests("meridan-connect", "POST", "/ready_for_print/toggle").size(), 1u);
  EXPECT_FALSE(panel_.ReadyForPrint()) << "the toggle's answer is not shown";
  Tick();
  EXPECT_TRUE(panel_.ReadyForPrint()) << "the poll after the toggle shows the stored state";
}

TEST_F(PullDownTest, LongButtonsFollowThePrintAndTheHeaters) {
  Tick();
  farm_->SetReply("hw-interaction-module", "GET", "/heaters",
                  Json(R"({"heaters": {"extruder": {"temperature": 25, "target": 200}}})"));
  Tick();
  EXPECT_EQ(LongTexts()[1], "Выключить преднагрев");
  auto label = std::dynamic_pointer_cast<g::Text>(LongButton(2)->Element_->GetChildren().at(0));
  EXPECT_EQ(label->Color_, th_.CounterA);
  farm_->SetReply("gcode-player", "POST", "/", Json(R"({"reading_id": "r1", "is_mrdq": false})"));
  Tick();
  EXPECT_EQ(LongTexts(), (std::vector<std::string>{"Изменить параметры печати", "Отменить печать"}));
  EXPECT_EQ(panel_.SmallButtons()->Elements[0], panel_.PrintInfoButton());
  LongButton(0)->OnClickEvent(*LongButton(0));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].first, kPrintParametersScreen);
  farm_->SetReply("gcode-player", "POST", "/", Json(R"({"reading_id": "r1", "is_mrdq": true})"));
  Tick();
  EXPECT_EQ(LongTexts()[0], "Изменить профиль скорости");
  farm_->SetReply("gcode-player", "POST", "/", Json(R"({"reading_id": ""})"));
  Tick();
  EXPECT_EQ(LongTexts()[0], "Заправить пластик");
  EXPECT_EQ(panel_.SmallButtons()->Elements[0], panel_.ReadyButton());
}

TEST_F(PullDownTest, CancelConfirmation) {
  auto cancel = AskToCancel();
  ASSERT_TRUE(notif_.IsActive());
  // "Нет": no request, no screen change.
  auto page = std::dynamic_pointer_cast<g::GridLayout>(notif_.CurrentCard());
  auto card = std::dynamic_pointer_cast<g::GridLayout>(page->Elements.at(1));
  auto row = std::dynamic_pointer_cast<g::GridLayout>(card->Elements.at(1));
  auto no = std::dynamic_pointer_cast<g::Button>(row->Elements.at(1));
  no->OnClickEvent(*no);
  ASSERT_TRUE(tasks::WaitIdle(10s));
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/cancel").empty());
  EXPECT_TRUE(Requests().empty());
  // "Да" with the playback failing: the error, and the print screen all the same.
  cancel->OnClickEvent(*cancel);
  notif_.Update(0.016, {800, 480}, {});
  page = std::dynamic_pointer_cast<g::GridLayout>(notif_.CurrentCard());
  card = std::dynamic_pointer_cast<g::GridLayout>(page->Elements.at(1));
  row = std::dynamic_pointer_cast<g::GridLayout>(card->Elements.at(1));
  auto yes = std::dynamic_pointer_cast<g::Button>(row->Elements.at(3));
  yes->OnClickEvent(*yes);
  ASSERT_TRUE(tasks::WaitIdle(10s));
  EXPECT_EQ(farm_->Requests("gcode-player", "PUT", "/cancel").size(), 1u);
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].first, kPrint);
  EXPECT_FALSE(std::any_cast<ScreenMockReq>(Requests()[0].second).PdMenuState);
  auto error = notif_.nextNotification();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Title, "Ошибка");
  EXPECT_EQ(error->Subtitle, "Не удалось отменить печать");
  EXPECT_EQ(error->Buttons, (std::vector<std::string>{"Ок"}));
}

// A cancel question that another notice took away, or whose panel closed, cancels
// nothing; the closed panel's card is taken down, as nobody waits for its answer.
TEST_F(PullDownTest, ACancelQuestionReplacedOrLeftCancelsNothing) {
  auto cancel = AskToCancel();
  ASSERT_TRUE(notif_.IsActive());
  notif_.QueueNotify({"Сообщение", "Другое", "", {"Ок"}, nullptr});
  notif_.Update(0.016, {800, 480}, {});
  ASSERT_TRUE(tasks::WaitIdle(10s));
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/cancel").empty()) << "a replaced question cancelled the print";

  cancel->OnClickEvent(*cancel);
  notif_.Update(0.016, {800, 480}, {});
  ASSERT_TRUE(notif_.IsActive());
  panel_.Close();
  ASSERT_TRUE(tasks::WaitIdle(10s)) << "the question's task still waits";
  notif_.Update(0.016, {800, 480}, {});
  EXPECT_FALSE(notif_.IsActive()) << "the question outlived its panel";
  EXPECT_TRUE(notif_.Idle());
  EXPECT_TRUE(farm_->Requests("gcode-player", "PUT", "/cancel").empty());
  EXPECT_TRUE(Requests().empty());
}

// A module that takes a poll's request and never answers: its call ends at the limit
// and counts as a module that cannot be reached, so the poll still delivers what the
// others answered, and the next poll comes.
TEST_F(PullDownTest, AModuleThatNeverAnswersEndsItsCallAtTheLimit) {
  SetCallLimitsForTesting(300ms, 300ms);
  struct Case {
    const char* module;
    bool delivers;  // the poll hands its state over
  };
  const Case cases[] = {
      {"gcode-player", false}, {"hw-interaction-module", true}, {"settings", true}, {"usb-mounter", true},
      {"storage-access", true}, {"meridan-connect", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    testkit::SilentPeer silent;
    modules::testing::FakeModules resolver;  // the farm's table, with the module at the silent peer
    for (const char* name : {"gcode-player", "meridan-connect", "hw-interaction-module", "settings", "usb-mounter",
                             "storage-access", "services"}) {
      resolver.AddDead(name, name == std::string(c.module) ? silent.Port() : farm_->PortOf(name));
    }
    panel_.Close();
    ASSERT_TRUE(tasks::WaitIdle(10s));
    root_ = panel_.CreatePullDown(th_, {800, 480}, nullptr, &notif_, nullptr);
    Tick();  // fails when the poll still waits
    ASSERT_TRUE(silent.WaitAccepted(1, 5s));
    if (!c.delivers) {
      EXPECT_TRUE(LongTexts().empty());
      // The next poll asks again: the first one no longer holds the panel's polls.
      Tick();
      EXPECT_TRUE(silent.WaitAccepted(2, 5s)) << "no second poll";
    } else {
      EXPECT_EQ(LongTexts(), (std::vector<std::string>{"Заправить пластик", "Включить преднагрев"}));
      EXPECT_EQ(panel_.Indicators()[7]->State(), 7) << "the poll did not reach the system manager";
      // The silent module's part shows as for a module out of reach.
      EXPECT_EQ(panel_.Indicators()[6]->State(), c.module == std::string("usb-mounter") ? 4 : 7);
    }
    panel_.Close();
    ASSERT_TRUE(tasks::WaitIdle(10s));
  }
  SetCallLimitsForTesting(kPollCallLimit, kActionCallLimit);
  modframe::SetResolverPortForTesting(farm_->ResolverPort());
}

// The dashboard's actions end at their limit too: a tap on a module that never answers
// leaves no task waiting.
TEST_F(PullDownTest, AnActionOnAModuleThatNeverAnswersEndsAtItsLimit) {
  SetCallLimitsForTesting(300ms, 300ms);
  testkit::SilentPeer silent;
  modules::testing::FakeModules resolver;
  for (const char* name : {"gcode-player", "meridan-connect", "hw-interaction-module", "usb-mounter", "storage-access"}) {
    resolver.AddDead(name, farm_->PortOf(name));
  }
  resolver.AddDead("services", silent.Port());
  resolver.AddDead("settings", silent.Port());
  auto z = std::dynamic_pointer_cast<g::Button>(panel_.SmallButtons()->Elements.at(6));
  z->OnClickEvent(*z);
  panel_.NightModeButton()->OnClickEvent(*panel_.NightModeButton());
  ASSERT_TRUE(silent.WaitAccepted(2, 5s));
  EXPECT_TRUE(tasks::WaitIdle(5s)) << "an action still waits";
  EXPECT_TRUE(Requests().empty());
  auto error = notif_.nextNotification();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Subtitle, "Не удалось переключить ночной режим");
  SetCallLimitsForTesting(kPollCallLimit, kActionCallLimit);
  modframe::SetResolverPortForTesting(farm_->ResolverPort());
}

TEST_F(PullDownTest, NightModeDuringAPrintComesBackToThePrintScreen) {
  Tick();
  panel_.NightModeButton()->OnClickEvent(*panel_.NightModeButton());  // idle: no screen request
  ASSERT_TRUE(tasks::WaitIdle(10s));
  const auto applied = farm_->Requests("settings", "POST", "/apply_setting");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].body, R"({"Key":"night_mode","Value":true})");
  EXPECT_TRUE(Requests().empty());
  farm_->SetReply("settings", "GET", "/settings", Json(R"([[{"ID": "night_mode", "Value": true}]])"));
  farm_->SetReply("gcode-player", "POST", "/", Json(R"({"reading_id": "r1"})"));
  Tick();
  EXPECT_TRUE(panel_.NightMode());
  panel_.NightModeButton()->OnClickEvent(*panel_.NightModeButton());
  ASSERT_TRUE(tasks::WaitIdle(10s));
  // The request, one poll (its results wait for the render thread), then the screen.
  EXPECT_EQ(farm_->Requests("settings", "POST", "/apply_setting").back().body, R"({"Key":"night_mode","Value":false})");
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].first, kPrint);
  EXPECT_TRUE(std::any_cast<ScreenMockReq>(Requests()[0].second).PdMenuState);
  // A setting that is no boolean shows the icon untinted.
  farm_->SetReply("settings", "GET", "/settings", Json(R"([[{"ID": "night_mode", "Value": "yes"}]])"));
  Tick();
  EXPECT_FALSE(panel_.NightMode());
}

TEST_F(PullDownTest, ASlowPollIsNotJoinedByASecond) {
  farm_->SetReplies("gcode-player", "POST", "/", {Reply{200, common::Json{{"reading_id", ""}}, {}, 400ms}});
  clock_.Advance(1s);
  Frame();
  ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "POST", "/", 1, 5s));
  clock_.Advance(1s);
  Frame();  // the first poll still runs: the second gives up at once
  ASSERT_TRUE(tasks::WaitIdle(10s));
  EXPECT_EQ(farm_->Requests("gcode-player", "POST", "/").size(), 1u);
}

TEST_F(PullDownTest, ProceduresAndActiveState) {
  auto grid = panel_.SmallButtons();
  auto z = std::dynamic_pointer_cast<g::Button>(grid->Elements.at(6));
  z->OnClickEvent(*z);
  ASSERT_TRUE(tasks::WaitIdle(10s));  // the start runs on a task: the tap comes on the render thread
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Requests()[0].first, kServicePlayerMain);
  EXPECT_EQ(std::any_cast<modules::services::FullForm>(Requests()[0].second).layout.title, "Z");
  EXPECT_EQ(farm_->Requests("services", "POST", "/start/by-id")[0].body, R"({"service_id":"z_offset"})");
  panel_.Menu()->RequestOpen();
  panel_.SetActive(false);
  EXPECT_EQ(panel_.Handle()->GetOpacity(), 0);
  EXPECT_FALSE(panel_.Menu()->Enabled);
  EXPECT_EQ(panel_.Menu()->LastState(), g::ClampClosed);
  panel_.SetActive(true);
  EXPECT_EQ(panel_.Handle()->GetOpacity(), 1);
  // The same state again, as screens set it each frame, asks for no frame.
  (void)g::redraw::TakeDue(clock_.Now());
  panel_.SetActive(true);
  EXPECT_FALSE(g::redraw::Pending());
}

// The module's 504 to a start (the procedure runs but showed no form within its second)
// opens the player without a form, which waits for the first one; a refusal, or a 504 that
// is not the module's, opens nothing.
TEST_F(PullDownTest, AProcedureStartedWithoutAFormOpensThePlayer) {
  struct Row {
    const char* what;
    Reply reply;
    bool opensPlayer;
  };
  const Row rows[] = {
      {"the module's 504",
       Reply{504, common::Json{{"initial_code", 504}, {"message", "service did not produce a form within one second"}}, {}, {}},
       true},
      {"a refusal", Reply{409, std::nullopt, "", {}}, false},
      // A 504 that the request layer wrapped itself: a gateway's plain text, no envelope of
      // the module's, so nothing is known to run.
      {"a gateway's 504", Reply{504, std::nullopt, "504 Gateway Time-out", {}}, false},
      {"a bare 504", Reply{504, std::nullopt, "", {}}, false},
  };
  auto z = std::dynamic_pointer_cast<g::Button>(panel_.SmallButtons()->Elements.at(6));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    farm_->SetReply("services", "POST", "/start/by-id", r.reply);
    const std::size_t before = Requests().size();
    z->OnClickEvent(*z);
    ASSERT_TRUE(tasks::WaitIdle(10s));
    if (!r.opensPlayer) {
      EXPECT_EQ(Requests().size(), before);
      continue;
    }
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().first, kServicePlayerMain);
    const auto* start = std::any_cast<screens::ServicePlayerStartRequest>(&requests.back().second);
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->Form);
  }
}

TEST(IndicatorsTest, StatesFromThePollData) {
  auto table = NewIndicatorTable();
  storage::Storage store;
  pulleyIndicatorData d;
  d.toolsLen = 2;
  d.storage = std::shared_ptr<const storage::Storage>(&store, [](const storage::Storage*) {});
  store.LoadFromDump({{"enc_0_used_in_frs", common::Json(false)}, {"enc_1_used_in_frs", common::Json(true)},
                      {"filament_slip", common::Json(false)}, {"model_surface_control", common::Json(true)}});
  auto setting = [&](const std::string& id, common::Json v) {
    modules::settings::SettingsEntry e;
    e.ID = id;
    e.Value = std::move(v);
    d.settings[id] = e;
  };
  setting("hotswap", true);
  setting("fast_switch", "on");  // not a boolean: does not count
  auto states = [&] {
    std::vector<indicatorState> out;
    for (auto& t : table) out.push_back(t->DataPull(d));
    return out;
  };
  // Presence on tool 2 only lights the lower-right half.
  EXPECT_EQ(states(), (std::vector<indicatorState>{6, 4, 7, 4, 0, 7, 4, 4, 4}));
  store.LoadFromDump({{"enc_1_used_in_frs", common::Json(false)}});
  EXPECT_EQ(states()[5], 4);  // hot swap on, nothing sensed: plain
  setting("hotswap", false);
  EXPECT_EQ(states()[5], 0);
  d.storage.reset();  // no copy: presence on, slip and surface plain
  EXPECT_EQ(states()[0], 7);
  EXPECT_EQ(states()[1], 4);
  EXPECT_EQ(states()[2], 4);
}

TEST(IndicatorsTest, TheSameDataTwiceChangesNothing) {
  auto table = NewIndicatorTable();
  const theme::Theme th = theme::gThemeStockWithHueShift(0, 1);
  auto& wifi = *table[7];
  auto image = wifi.Initialize(th);
  ASSERT_TRUE(image);
  pulleyIndicatorData d;
  d.wifiConnected = true;
  EXPECT_TRUE(wifi.Perform(d));
  const auto source = image->GetSource();
  EXPECT_FALSE(wifi.Perform(d));
  EXPECT_EQ(image->GetSource(), source);  // no new picture
  // The icon is tinted Accent where it shows.
  const auto& pic = *source;
  bool accent = false;
  for (std::size_t i = 0; i < pic.pix.size(); i += 4) {
    if (pic.pix[i + 3] == 255) accent = accent || (pic.pix[i] == th.Accent.R && pic.pix[i + 2] == th.Accent.B);
  }
  EXPECT_TRUE(accent);
}

}  // namespace
}  // namespace varnod::gui::widgets::pull_down
