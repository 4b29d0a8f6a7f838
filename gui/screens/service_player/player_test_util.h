// The fixture of the player's screen tests: the screen driven by hand beside a real
// screen manager (whose table is blank screens), the services module's "/ws" end played
// by a form peer of the test on loopback (or the real module, see the module tests), a
// resolver that names the peer's port (core/test_support.h), and a recording window
// factory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync.h"
#include "gui/glimra/glimra.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/test_util.h"
#include "gui/glimra/text.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/service_player/core/test_support.h"
#include "gui/screens/service_player/service_player.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/core/modframe/resolver.h"
#include "server/core/webengine/module_engine.h"

namespace varnod::gui::screens::service_player::testing {

using namespace std::chrono_literals;
namespace ms = modules::services;

inline ms::FullFormWithProgress Form(std::int32_t id, LayoutType type, std::string title,
                                     std::vector<Button> buttons = {{"Далее", false, "continue"}},
                                     std::optional<ProgressTracker> progress = std::nullopt) {
  ms::FullFormWithProgress f;
  f.id = id;
  f.layout.type = type;
  f.layout.title = std::move(title);
  f.buttons = std::move(buttons);
  f.progress = progress;
  return f;
}

inline FullForm Plain(const ms::FullFormWithProgress& f) { return FullForm{f.buttons, f.layout, f.id}; }

// The "/ws" end of the services module, played by the test: one connection at a time;
// what the screen sends is collected, what the test sends goes out at once.
class FormPeer {
 public:
  FormPeer() {
    engine_ = webengine::NewModuleEngine("form-peer", [] { return false; });
    engine_.docs->Routes().GET("/ws", [this](webengine::Context& c) {
      if (refuse.load()) return c.Status(410);
      // Counted from the upgrade request on: the engine runs the session once the upgrade
      // is done, which may be after the test has begun to destroy the peer, and drops it
      // unrun when the upgrade fails. Either way the count falls when the engine lets go
      // of the session's callback.
      {
        std::lock_guard lock(mu_);
        ++active_;
      }
      std::shared_ptr<void> counted(nullptr, [this](void*) {
        std::lock_guard lock(mu_);
        --active_;
        cv_.notify_all();
      });
      c.UpgradeWebSocket([this, counted](webengine::WebSocket& ws) { session(ws); });
    });
    EXPECT_TRUE(engine_.engine->Serve("127.0.0.1:0"));
  }
  // The engine does not wait for upgraded sessions, so the peer waits for its own, begun
  // or still being upgraded, before it goes.
  ~FormPeer() {
    {
      std::unique_lock lock(mu_);
      closing_ = true;
      if (ws_) ws_->Close();
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return active_ == 0; });
    }
    engine_.engine->Close();
  }
  int Port() const { return engine_.engine->Port(); }

  bool WaitConnected(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ws_ != nullptr; });
  }
  bool Connected() const {
    std::lock_guard lock(mu_);
    return ws_ != nullptr;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  bool SendRaw(const std::string& text) {
    std::lock_guard lock(mu_);
    return ws_ && ws_->WriteText(text);
  }
  bool Send(const ms::FullFormWithProgress& form) {
    auto text = ms::MarshalFullFormWithProgress(form);
    return text && SendRaw(*text);
  }
  // The next answer of the screen, within `limit`.
  std::optional<ms::SendInteraction> Next(std::chrono::milliseconds limit = 10s) {
    auto text = received_.RecvFor(limit);
    if (!text) return std::nullopt;
    return common::Json::parse(*text).get<ms::SendInteraction>();
  }
  std::size_t Pending() const { return received_.Size(); }
  void CloseConnection() {
    std::lock_guard lock(mu_);
    if (ws_) ws_->Close();
  }

  std::atomic<bool> refuse{false};
  std::atomic<bool> readNothing{false};

 private:
  void session(webengine::WebSocket& ws) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      ws_ = &ws;
      ++connections_;
    }
    cv_.notify_all();
    if (readNothing.load()) {
      // A peer that takes nothing in: the screen's writes pile up until they block.
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closing_; });
    } else {
      while (auto text = ws.Read()) (void)received_.Send(std::move(*text));
    }
    std::lock_guard lock(mu_);
    if (ws_ == &ws) ws_ = nullptr;
    cv_.notify_all();
  }

  webengine::ModuleEngine engine_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  webengine::WebSocket* ws_ = nullptr;
  int connections_ = 0;
  int active_ = 0;  // sessions from their upgrade request until the engine drops them
  bool closing_ = false;
  common::Channel<std::string> received_{1000};
};

// A screen that only shows an empty page and keeps what it was entered with.
class BlankScreen : public Screen {
 public:
  glimra::ElementPtr Create(Point2D, const Theme&, ScreenIndex, ScreenIndex, const std::any& data) override {
    lastData = data;
    return glimra::NewGridLayout({}, {-1}, {-1});
  }
  void Update(double, Point2D, const glimra::ElementList&) override {}
  std::any lastData;
};

// What one window went through.
struct WindowLog {
  LayoutType type = 0;
  std::vector<Snapshot> snapshots;  // the first is the constructor's
  std::vector<double> progress;     // every UpdateProgress
  int frames = 0;
  bool freed = false;
  Callbacks callbacks;
  glimra::ElementPtr root;
};

class RecordingWindow : public Window {
 public:
  RecordingWindow(std::shared_ptr<WindowLog> log, LayoutType type, Snapshot s, Callbacks cb) : log_(std::move(log)) {
    log_->type = type;
    log_->callbacks = std::move(cb);
    log_->root = glimra::NewSeparator({}, {});
    log_->snapshots.push_back(std::move(s));
  }
  void Free() override { log_->freed = true; }
  glimra::ElementPtr Root() override { return log_->root; }
  void SetSnapshot(Snapshot s) override { log_->snapshots.push_back(std::move(s)); }
  void Update(double, glimra::Point2D) override { ++log_->frames; }
  void UpdateProgress(double pct) override { log_->progress.push_back(pct); }

 private:
  std::shared_ptr<WindowLog> log_;
};

class PlayerFixture : public glimra::testutil::ToolkitTest {
 protected:
  // The server side and the resolver that names it, made before the manager starts, so
  // that no lookup of the manager's tasks goes to the real resolver's port.
  virtual void StartServer() = 0;

  void SetUp() override {
    ToolkitTest::SetUp();
    StartServer();
    sm_ = std::make_unique<ScreenManager>(&glim_);
    sm_->TableFactory = [this](ScreenManager&) {
      ScreenTable table(screen_indexes::kTableLength);
      for (auto& slot : table) slot = blank_;
      return table;
    };
    sm_->Start(800, 480);
    player_ = std::make_unique<ServicePlayerMain>(*sm_);
    player_->windowFactory = [this](LayoutType type, Snapshot s, Callbacks cb) -> WindowPtr {
      windows_.push_back(std::make_shared<WindowLog>());
      return std::make_unique<RecordingWindow>(windows_.back(), type, std::move(s), std::move(cb));
    };
  }
  void TearDown() override {
    player_.reset();
    if (sm_) sm_->Stop();
    sm_.reset();
    EXPECT_TRUE(widgets::tasks::WaitIdle(std::chrono::seconds(15)));
    ToolkitTest::TearDown();
  }

  void Enter(std::any data, ScreenIndex previous = screen_indexes::kServicesInCategorySelector) {
    root_ = player_->Create({800, 400}, sm_->CurrentTheme(), previous, screen_indexes::kServicePlayerMain, data);
    children_ = {glimra::NewSeparator({}, {}), root_};
  }
  void Frame() { player_->Update(0.016, {800, 400}, children_); }
  bool FramesUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return Eventually(
        [&] {
          Frame();
          return done();
        },
        limit);
  }
  // The log of the window now shown, or null.
  WindowLog* Shown() {
    if (windows_.empty() || windows_.back()->freed || !player_->ActiveWindow()) return nullptr;
    return windows_.back().get();
  }
  std::string ShownTitle() {
    auto* w = Shown();
    return w ? w->snapshots.back().Title : "";
  }
  void Press(const std::string& id) {
    ASSERT_TRUE(Shown());
    Shown()->callbacks.OnButtonPress(Button{"label", false, id});
  }
  // The screen change the player asked for, once the manager has made it.
  bool LeftTo(ScreenIndex id) {
    return Eventually([&] {
      sm_->frame(0.016, {800, 480});
      return sm_->CurrentScreenId() == id;
    });
  }

  glimra::Glimra glim_;
  std::unique_ptr<ScreenManager> sm_;
  std::shared_ptr<BlankScreen> blank_ = std::make_shared<BlankScreen>();
  std::unique_ptr<ServicePlayerMain> player_;
  std::vector<std::shared_ptr<WindowLog>> windows_;
  glimra::ElementPtr root_;
  glimra::ElementList children_;
};

}  // namespace varnod::gui::screens::service_player::testing
