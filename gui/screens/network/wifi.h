// Screens 22 and 23: the Wi-Fi connection (the printer's network name, the joined
// network and the address, mask and gateway of "wlan0", refreshed every 5 s, with one
// button that chooses a network or leaves the joined one) and the list of networks in
// range (scanned by the system manager, joined with the credentials the system keeps,
// else with a password typed on the masked keyboard).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/network/net_common.h"
#include "gui/screens/network/password_input.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"
#include "server/modules/meridan_connect/models/models.h"

namespace varnod::gui::screens {

// The waits of the Wi-Fi screens; tests shorten them.
struct WifiTimings {
  std::chrono::milliseconds scanRetry{1000};
  std::chrono::milliseconds scanBusyLimit{60000};
  std::chrono::milliseconds savedPoll{1000};
  std::chrono::milliseconds savedLimit{60000};
  std::chrono::milliseconds watcherPoll{3000};
  std::chrono::milliseconds watcherLimit{60000};
};

// The result of one scan: the networks to list, or the status text shown instead.
struct wifiListUpdate {
  std::vector<dm::NetworkInfo> nets;
  std::string status;  // empty: the list
  bool retry = true;
};
// One scan with the busy retries: every `retry` while the system manager is busy, for
// at most `limit` after its first answer.
wifiListUpdate scanNetworks(const dm::DravikManagerApiClient& api, std::chrono::milliseconds retry,
                            std::chrono::milliseconds limit);

struct savedConnectResult {
  dm::NetworkInfo net;
  bool isConnected = false;
};

class WiFiListScreen : public Screen, public ScreenWithExit {
 public:
  explicit WiFiListScreen(ScreenManager& sm) : SM(sm) {}
  ~WiFiListScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  WifiTimings timings;

  // For tests.
  const std::shared_ptr<glimra::ScrollElement>& Scroll() const { return scroll_; }
  const std::shared_ptr<glimra::Button>& Retry() const { return retry_; }
  PasswordInput* Keyboard() const { return stringInput_.get(); }
  void retryScan();

 private:
  void populateNets();
  void showContent(glimra::ElementList content, bool retry);
  void showStatus(const std::string& text, bool retry);
  glimra::ElementList rowsOf(const std::vector<dm::NetworkInfo>& nets);
  void tapNetwork(const dm::NetworkInfo& net);
  void connectSaved(const dm::NetworkInfo& net);
  void requestPassword(const dm::NetworkInfo& net);
  void connectAndGoBack(const std::string& name, const std::string& password, const std::string& band);

  ScreenManager& SM;
  Theme theme_;
  dm::DravikManagerApiClient api_;
  std::unique_ptr<PasswordInput> stringInput_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  std::shared_ptr<glimra::Button> retry_;
  std::shared_ptr<glimra::GridLayout> headingRow_;
  std::shared_ptr<common::Channel<wifiListUpdate>> populateChan_;
  std::shared_ptr<common::Channel<savedConnectResult>> savedConnectChan_;
  // Ends the waits of a visit when the screen is left.
  std::shared_ptr<common::Signal> stop_;
};

// What one refresh of screen 22 read.
struct wifiContent {
  std::string printerName, networkName, ipAddress, mask, gateway, joining;
  // The user's steps on the screen before the refresh began: a refresh that began before
  // the last one shows a state the step has changed.
  std::uint64_t userStep = 0;
};
// One refresh; none when the connection state cannot be read (nothing shown changes).
std::optional<wifiContent> wifiRequestContent(CachedPort& meridan, const dm::DravikManagerApiClient& api);
// The network the system reports joined, or none (not connected, or it cannot say).
std::optional<std::string> joinedNetwork(const dm::DravikManagerApiClient& api);
// What a tap waits for the system manager, at most: a join or a disconnect is answered at
// once or not at all, and the client's own limit counts the connection and the exchange
// apart.
inline constexpr auto kTapRequestLimit = std::chrono::seconds(5);

class WifiSettingsScreen : public Screen {
 public:
  explicit WifiSettingsScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  // For tests.
  std::vector<std::string> Shown() const;
  const std::string& ButtonCaption() const { return chooseNetButtonText_->Value; }
  const std::shared_ptr<glimra::Button>& MainButton() const { return button_; }

 private:
  void setTextData(const wifiContent& c);
  void startRefresh();
  void tapMain();

  ScreenManager& SM;
  Theme theme_;
  dm::DravikManagerApiClient api_;
  std::shared_ptr<CachedPort> meridan_ = std::make_shared<CachedPort>(modules::meridan_connect::kModuleName);
  // One refresh at a time in a visit: a slow module or system manager does not pile up
  // tasks.
  std::shared_ptr<std::atomic<bool>> refreshRunning_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> userStep_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  Ticker ticker_{kNetworkRefreshPeriod};
  std::shared_ptr<glimra::Text> printerName_, networkName_, ipAddress_, mask_, gateway_;
  std::shared_ptr<glimra::Text> chooseNetButtonText_;
  std::shared_ptr<glimra::Button> button_;
  std::shared_ptr<common::Channel<wifiContent>> contentChan_;
};

}  // namespace varnod::gui::screens
