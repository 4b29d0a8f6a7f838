// Screens 20 and 21: the network menu (wired network, Wi-Fi) and the wired network
// ("eth0"): the printer's network name, address, mask and gateway, refreshed every 5 s,
// a switch between DHCP and a static address, and the address editor whose accepted
// value reopens screen 21 with the edited configuration, checked before it is sent to the
// system manager.
#pragma once

#include <memory>
#include <string>

#include "common/sync.h"
#include "gui/glimra/button.h"
#include "gui/glimra/scroll.h"
#include "gui/glimra/text.h"
#include "gui/screens/network/net_common.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_manager.h"
#include "gui/widgets/input/ip_choice.h"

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
};
// One refresh against the slicer link (its port) and the system manager.
lanContent lanRequestContent(int meridan_port, const dm::DravikManagerApiClient& api);

class LanScreen : public Screen {
 public:
  explicit LanScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;

  // For tests.
  const std::shared_ptr<glimra::Text>& PrinterName() const { return printerName_; }
  const std::shared_ptr<glimra::Text>& IPAddress() const { return ipAddress_; }
  const std::shared_ptr<glimra::Text>& Mask() const { return mask_; }
  const std::shared_ptr<glimra::Text>& Gateway() const { return gateway_; }
  const std::shared_ptr<glimra::Button>& IPButton() const { return ipButton_; }
  const std::shared_ptr<glimra::Button>& MaskButton() const { return maskButton_; }
  const std::shared_ptr<glimra::Button>& GatewayButton() const { return gwButton_; }
  const std::shared_ptr<glimra::Button>& DHCPToggle() const { return dhcpToggle_; }
  widgets::input::InputIP* IPInput() const { return ipInput_.get(); }
  bool Refreshing() const { return refreshing_; }

 private:
  void startRefresh();
  void startStatic(const LanScreenRequest& r);
  void startDHCP();
  void setAddressesEditable(bool editable);
  void editField(const std::shared_ptr<glimra::Text>& field, const std::string& title);

  ScreenManager& SM;
  Theme theme_;
  dm::DravikManagerApiClient api_;
  int meridanPort_ = 0;
  Ticker ticker_{kNetworkRefreshPeriod};
  bool refreshing_ = true;
  std::shared_ptr<glimra::Text> printerName_, ipAddress_, mask_, gateway_;
  std::shared_ptr<glimra::Button> ipButton_, maskButton_, gwButton_;
  std::shared_ptr<glimra::Button> dhcpToggle_;
  std::unique_ptr<widgets::input::InputIP> ipInput_;
  std::shared_ptr<common::Channel<bool>> enableDHCPChan_;
  // The refreshes' results and the end of a DHCP change, for the render thread.
  std::shared_ptr<common::Channel<lanContent>> contentChan_;
  std::shared_ptr<common::Channel<bool>> dhcpDoneChan_;
};

}  // namespace varnod::gui::screens
