// The fixture of the screen tests that run a real screen manager against the fake module
// farm: the farm from a script, the resolver pointed at it, a manager whose table the test
// builds, frames driven by hand; everything is stopped and waited for at the end.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/test_util.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen_manager.h"
#include "gui/testing/wait.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::screens::screentest {

// A screen that only shows an empty page, for the slots a test does not look at.
class BlankScreen : public Screen {
 public:
  glimra::ElementPtr Create(Point2D, const Theme&, ScreenIndex, ScreenIndex id, const std::any& data) override {
    lastId = id;
    lastData = data;
    return glimra::NewGridLayout({}, {-1}, {-1});
  }
  void Update(double, Point2D, const glimra::ElementList&) override {}
  ScreenIndex lastId = -1;
  std::any lastData;
};

// The texts of an element tree, depth first.
inline void CollectTexts(const glimra::ElementPtr& e, std::vector<std::string>& out) {
  if (!e) return;
  if (auto t = std::dynamic_pointer_cast<glimra::Text>(e)) out.push_back(t->Value);
  for (const auto& c : e->GetChildren()) CollectTexts(c, out);
}
inline std::vector<std::string> TextsOf(const glimra::ElementPtr& e) {
  std::vector<std::string> out;
  CollectTexts(e, out);
  return out;
}

// The innermost button of the element tree whose texts hold `label`, or null.
inline std::shared_ptr<glimra::Button> ButtonWithText(const glimra::ElementPtr& e, const std::string& label) {
  if (!e) return nullptr;
  for (const auto& c : e->GetChildren()) {
    if (auto found = ButtonWithText(c, label)) return found;
  }
  auto b = std::dynamic_pointer_cast<glimra::Button>(e);
  if (!b) return nullptr;
  const auto texts = TextsOf(e);
  return std::find(texts.begin(), texts.end(), label) != texts.end() ? b : nullptr;
}

// The texts of a list's rows, in order.
inline std::vector<std::string> RowTexts(const std::shared_ptr<glimra::ScrollElement>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& e : list->Elements) CollectTexts(e, out);
  }
  return out;
}

class ScreenFarmTest : public glimra::testutil::ToolkitTest {
 protected:
  // Starts the farm with `script` and a manager whose table is blank screens, with the
  // slots `fill` sets.
  void StartWith(const char* script, const std::function<void(ScreenManager&, ScreenTable&)>& fill) {
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(script));
    ASSERT_TRUE(farm);
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this, fill](ScreenManager& m) {
      ScreenTable table(screen_indexes::kTableLength);
      for (auto& slot : table) slot = blank_;
      fill(m, table);
      return table;
    };
    sm_->Start(800, 480);
  }
  void TearDown() override {
    if (sm_) sm_->Stop();
    sm_.reset();
    EXPECT_TRUE(widgets::tasks::WaitIdle(std::chrono::seconds(10)));
    modframe::SetResolverPortForTesting(modframe::kResolverPort);
    if (farm_) farm_->Stop();
    ToolkitTest::TearDown();
  }
  // One frame, and the frames the change it started takes: a change that asks the server
  // first is carried out in the frame its answers arrive.
  void Frame() {
    sm_->frame(0.016, {800, 480});
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         sm_->ChangePending() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sm_->frame(0.016, {800, 480});
    }
  }
  // Frames until `done` holds, within 10 s.
  bool FramesUntil(const std::function<bool()>& done) {
    return testkit::Eventually(
        [&] {
          Frame();
          return done();
        },
        std::chrono::seconds(10), std::chrono::milliseconds(5));
  }

  // The notification on screen once its texts hold `text` (within 10 s), else null.
  glimra::ElementPtr CardWith(const std::string& text) {
    glimra::ElementPtr card;
    const bool shown = FramesUntil([&] {
      card = sm_->notify.CurrentCard();
      const auto texts = TextsOf(card);
      return std::find(texts.begin(), texts.end(), text) != texts.end();
    });
    return shown ? card : nullptr;
  }
  // Frames until `done` holds (within 10 s), adding to `shown` the texts of every card
  // that comes on screen meanwhile, each once in a row.
  bool FramesGatheringCards(const std::function<bool()>& done, std::vector<std::vector<std::string>>& shown) {
    return FramesUntil([&] {
      if (!sm_->notify.Idle()) {
        auto texts = TextsOf(sm_->notify.CurrentCard());
        if (!texts.empty() && (shown.empty() || shown.back() != texts)) shown.push_back(std::move(texts));
      }
      return done();
    });
  }
  // A start of a job that has gone, which the player refuses with `gone` while its status
  // reports the same refusal as the last playback's end, told by the starting screen
  // alone: one card for one tap (with the refusal's words under `subtitle`), also while
  // the playback watch reads the status as the start is on its way; and none after it.
  // `start` taps the start; `started` holds once the screen has its answer.
  void ExpectARefusedStartToldOnce(const std::string& subtitle, const std::string& gone,
                                   const std::function<void()>& start, const std::function<bool()>& started) {
    sm_->PlaybackWatchPeriod = std::chrono::milliseconds(10);
    farm_->SetReply("gcode-player", "PUT", "/start",
                    sim::module_farm::Reply{404, common::Json{{"initial_code", 404}, {"message", gone}}, {},
                                            std::chrono::milliseconds(300)});
    std::vector<std::vector<std::string>> shown;
    start();
    ASSERT_TRUE(farm_->WaitForRequests("gcode-player", "PUT", "/start", 1, std::chrono::seconds(10)));
    farm_->SetReply("gcode-player", "POST", "/",
                    sim::module_farm::Reply{
                        200, common::Json{{"reading_id", ""}, {"last_exit_reason", 404}, {"last_error", gone}}, {}, {}});
    ASSERT_TRUE(FramesGatheringCards([&] { return started() && !shown.empty(); }, shown)) << "nothing was told";
    const auto reads = [&] { return farm_->Requests("gcode-player", "POST", "/").size(); };
    const std::size_t before = reads();
    ASSERT_TRUE(FramesGatheringCards([&] { return reads() >= before + 3; }, shown));
    ASSERT_EQ(shown.size(), 1u) << testing::PrintToString(shown);
    EXPECT_NE(std::find(shown[0].begin(), shown[0].end(), subtitle), shown[0].end()) << testing::PrintToString(shown);
    EXPECT_NE(std::find(shown[0].begin(), shown[0].end(), gone), shown[0].end()) << testing::PrintToString(shown);
    PressOn(sm_->notify.CurrentCard(), "Понятно");
    ASSERT_TRUE(FramesUntil([&] { return sm_->notify.Idle(); }));
    const std::size_t later = reads();
    ASSERT_TRUE(FramesUntil([&] { return reads() >= later + 3; }));
    Frame();
    EXPECT_TRUE(sm_->notify.Idle()) << "told again: " << testing::PrintToString(TextsOf(sm_->notify.CurrentCard()));
  }
  // Frames for `hold`, one every `step`, whatever happens on screen.
  void FramesFor(std::chrono::milliseconds hold, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    for (const auto until = std::chrono::steady_clock::now() + hold; std::chrono::steady_clock::now() < until;) {
      Frame();
      std::this_thread::sleep_for(step);
    }
  }
  // Puts a local notice over the card on screen, as another part of the interface would,
  // and gives its card once shown (null when it never came).
  glimra::ElementPtr NoticeOverCard() {
    sm_->QueueNotify({"Уведомление", "Уведомление сервера", "", {"Закрыть"}, nullptr});
    return CardWith("Уведомление сервера");
  }
  // Presses the notification's button labelled `label`.
  void PressOn(const glimra::ElementPtr& card, const std::string& label) {
    auto b = ButtonWithText(card, label);
    ASSERT_TRUE(b) << label;
    b->OnClickEvent(*b);
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
  glimra::Glimra glim_;
  std::unique_ptr<ScreenManager> sm_;
  std::shared_ptr<BlankScreen> blank_ = std::make_shared<BlankScreen>();
};

}  // namespace varnod::gui::screens::screentest
