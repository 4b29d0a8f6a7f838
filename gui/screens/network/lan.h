// Screens 20 and 21: the network menu (wired network, Wi-Fi) and the wired network
// ("eth0"): the printer's network name, address, mask and gateway, refreshed every 5 s,
// a switch between DHCP and a static address, and the address editor whose accepted
// value reopens screen 21 with the edited configuration, checked before it is sent to the
// system manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/network/net_common.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/input/ip_choice.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/meridan_connect/models/models.h"

namespace varnod::gui::screens {

class NetSettingsScreen : public Screen {
 public:
  explicit NetSettingsScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  const std::shared_ptr<glimra::ScrollElement>& Scroll() const { return scroll_; }

 private:
  // The menu's rows; built on a task and handed over.
  static glimra::ElementList populateSettings(ScreenManager& sm, const Theme& theme);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  // Room for the one list a visit builds: the task never waits for a screen that was
  // left before its first frame.
  std::shared_ptr<common::Channel<glimra::ElementList>> populateChan_;
};

// What one refresh of screen 21 read.
struct lanContent {
  std::string printerName, ipAddress, mask, gateway;
  // What the system manager reports of "eth0": DHCP on, off, or none when it cannot say.
  std::optional<bool> dhcp;
  // The screen's action count when the refresh started: a mode read before the user's
  // last change is not shown.
  std::uint64_t generation = 0;
  // The refresh after a change the system manager refused: the system keeps the mode it
  // had, which the switch shows when the mode cannot be read now.
  bool refused = false;
};
// One refresh against the slicer link and the system manager.
lanContent lanRequestContent(CachedPort& meridan, const dm::DravikManagerApiClient& api);

class LanScreen : public Screen, public ScreenWithExit {
 public:
  explicit LanScreen(ScreenManager& sm) : SM(sm) {}
  ~LanScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  // For tests.
  const std::shared_ptr<glimra::Text>& PrinterName() const { return printerName_; }
  const std::shared_ptr<glimra::Text>& IPAddress() const { return ipAddress_; }
  const std::shared_ptr<glimra::Text>& Mask() const { return mask_; }
  const std::shared_ptr<glimra::Text>& Gateway() const { return gateway_; }
  const std::shared_ptr<glimra::Button>& IPButton() const { return ipButton_; }
  const std::shared_ptr<glimra::Button>& MaskButton() const { return maskButton_; }
  const std::shared_ptr<glimra::Button>& GatewayButton() const { return gwButton_; }
  const std::shared_ptr<glimra::Button>& DHCPToggle() const { return dhcpToggle_; }
  // The state the switch shows.
  bool DHCPShown() const { return dhcpShown_; }
  widgets::input::InputIP* IPInput() const { return ipInput_.get(); }
  bool Refreshing() const { return refreshing_; }

 private:
  void startRefresh();
  void startStatic(const LanScreenRequest& r);
  void startDHCP();
  void setAddressesEditable(bool editable);
  void showDHCP(bool on);
  void editField(const std::shared_ptr<glimra::Text>& field, const std::string& title);
  void applyContent(const lanContent& c);

  ScreenManager& SM;
  Theme theme_;
  dm::DravikManagerApiClient api_;
  std::shared_ptr<CachedPort> meridan_ = std::make_shared<CachedPort>(modules::meridan_connect::kModuleName);
  Ticker ticker_{kNetworkRefreshPeriod};
  bool refreshing_ = true;
  std::shared_ptr<glimra::Text> printerName_, ipAddress_, mask_, gateway_;
  std::shared_ptr<glimra::Button> ipButton_, maskButton_, gwButton_;
  std::shared_ptr<glimra::Button> dhcpToggle_;
  std::shared_ptr<glimra::MarginLayout> switchBox_;
  bool dhcpShown_ = false;
  // The mode the system manager last reported on this visit, when it did.
  std::optional<bool> dhcpReported_;
  // The mode is not known yet (the first refresh of a visit without an edit is out).
  bool modeUnknown_ = false;
  // The user asked for a static address with nothing valid to send: the addresses stay
  // open for entry while the switch shows the system's mode.
  bool staticEntry_ = false;
  // A DHCP change asked on this visit has not ended yet.
  bool dhcpChanging_ = false;
  std::uint64_t generation_ = 0;
  std::unique_ptr<widgets::input::InputIP> ipInput_;
  std::shared_ptr<common::Channel<bool>> enableDHCPChan_;
  // The refreshes' results and the end of a DHCP change, for the render thread.
  std::shared_ptr<common::Channel<lanContent>> contentChan_;
  std::shared_ptr<common::Channel<bool>> dhcpDoneChan_;
  // A configuration (static or DHCP) the system manager did not take: its error is
  // logged by the task, the user is told in the screen's words.
  std::shared_ptr<common::Channel<bool>> refusedChan_;
  // One refresh at a time in a visit: a slow module or system manager does not pile up
  // tasks.
  std::shared_ptr<std::atomic<bool>> refreshRunning_ = std::make_shared<std::atomic<bool>>(false);
  widgets::tasks::Stop visit_;
};

}  // namespace varnod::gui::screens
