#include "gui/screens/network/lan.h"

#include "common/format.h"
#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/toggles/toggles.h"
#include "gui/widgets/windows/windows.h"
#include "server/core/modframe/resolver.h"
#include "server/modules/meridan_connect/api_client/meridan_connect_client.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace text = widgets::text;

namespace {

// One menu row: the settings row button and its 1 px spacer, divider and spacer.
void addEntry(g::ElementList& list, const std::string& label, const Theme& theme, std::function<void()> tap) {
  auto row = widgets::buttons::CreateDefaultInput(label, "", "btn", theme, [tap = std::move(tap)](g::Button&) { tap(); });
  row->SetSize({100, 72});
  list.push_back(row);
  list.push_back(g::NewSeparator({}, {1, 1}));
  list.push_back(g::NewSimpleRect({}, {0, 1}, theme.Basic));
  list.push_back(g::NewSeparator({}, {1, 1}));
}

std::shared_ptr<g::Text> valueText(const Theme& theme, bool underlined) {
  return text::NewText("", underlined ? text::List3Underlined() : text::List3(), theme.White, g::AlignLeft,
                       g::AlignMiddle, g::TextFitEllipsis);
}

// A caption over its value, as the form's cells show them.
g::ElementPtr captioned(const std::string& caption, const g::ElementPtr& value, const Theme& theme) {
  auto name = text::NewText(caption, text::SubscrInputTextName(), theme.White, g::AlignLeft, g::AlignBottom,
                            g::TextFitEllipsis);
  return g::NewGridLayout({name, value}, {-1}, {24, 46});
}

}  // namespace

// ---- Screen 20 ----

g::ElementList NetSettingsScreen::populateSettings(ScreenManager& sm, const Theme& theme) {
  g::ElementList list{g::NewSimpleRect({}, {0, 1}, theme.Basic)};
  addEntry(list, "Локальная проводная сеть", theme, [&sm] { sm.RequestScreen(si::kLan, {}); });
  addEntry(list, "WI-FI", theme, [&sm] { sm.RequestScreen(si::kWifiSettings, {}); });
  return list;
}

g::ElementPtr NetSettingsScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  scroll_ = NewList();
  populateChan_ = std::make_shared<common::Channel<g::ElementList>>(1);
  widgets::tasks::Start("net settings", [chan = populateChan_, &sm = SM, theme] {
    Handover(*chan, populateSettings(sm, theme));
  });
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kSettings, {}); });
  return widgets::windows::CreateWhiteWithAntiscroll("Сетевые настройки", "Подключение к локальной сети", theme,
                                                     {back}, {scroll_});
}

void NetSettingsScreen::Update(double, Point2D, const g::ElementList&) {
  if (!populateChan_) return;
  if (auto list = populateChan_->TryRecv()) scroll_->SetElements(std::move(*list));
}

// ---- Screen 21 ----

lanContent lanRequestContent(int meridan_port, const dm::DravikManagerApiClient& api) {
  lanContent out;
  out.printerName = printerName(meridan_port);
  InterfaceConfig config = readInterfaceConfig(api, kWiredInterface);
  out.ipAddress = std::move(config.address);
  out.mask = std::move(config.mask);
  out.gateway = std::move(config.gateway);
  return out;
}

g::ElementPtr LanScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any& data) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  enableDHCPChan_ = std::make_shared<common::Channel<bool>>(1);
  contentChan_ = std::make_shared<common::Channel<lanContent>>(1);
  dhcpDoneChan_ = std::make_shared<common::Channel<bool>>(1);
  ticker_ = Ticker(kNetworkRefreshPeriod);
  refreshing_ = true;
  api_ = networkScreenClient();
  meridanPort_ = modframe::ResolveModule(modules::meridan_connect::kModuleName);
  ipInput_ = std::make_unique<widgets::input::InputIP>();

  printerName_ = valueText(theme, false);
  ipAddress_ = valueText(theme, true);
  mask_ = valueText(theme, true);
  gateway_ = valueText(theme, true);

  const LanScreenRequest* request = DataAs<LanScreenRequest>(data);
  bool dhcp = false;
  if (!request) {
    if (auto status = api_.EthStatus()) {
      dhcp = status->Mode == "dhcp";
    } else {
      GUI_LOGF("failed to get ethernet status: %v", status.error());
    }
  }
  dhcpToggle_ = widgets::toggles::CreateBigSwitch(dhcp, theme, [chan = enableDHCPChan_](bool on) -> common::Status {
    // A second change within one frame is refused, so the switch keeps showing the
    // state the screen is about to act on.
    if (!chan->TrySend(on)) return common::Fail(common::Error(kNetworkSettingsError, "busy"));
    return common::Ok();
  });

  auto addressButton = [&](const std::shared_ptr<g::Text>& field, const std::string& title) {
    auto b = std::make_shared<g::Button>();
    b->Color_ = theme.Counter;
    b->CornerRadius = 5;
    b->Element_ = g::NewMarginLayout({field}, {0, 12});
    b->OnClickEvent = [this, field, title](g::Button&) { editField(field, title); };
    return b;
  };
  ipButton_ = addressButton(ipAddress_, "Введите IP-адрес");
  maskButton_ = addressButton(mask_, "Введите маску");
  gwButton_ = addressButton(gateway_, "Введите шлюз");
  if (dhcp) setAddressesEditable(false);

  if (request) {
    if (auto valid = request->Validate(); !valid) {
      if (!request->IPAddress.empty() && !request->Mask.empty() && !request->Gateway.empty()) {
        NotifyOk(SM, "Ошибка", "Введённые настройки сети некорректные",
                 "Введённое вами значение не соответствует остальным параметрам сети");
      }
      // The entered values stay on screen until the user leaves or edits again.
      refreshing_ = false;
      GUI_LOGF("err: %v, ip: %v, mask: %v, gw: %v", valid.error(), request->IPAddress, request->Mask,
               request->Gateway);
    } else {
      startStatic(*request);
    }
    printerName_->SetText(request->PrinterName);
    ipAddress_->SetText(request->IPAddress);
    mask_->SetText(request->Mask);
    gateway_->SetText(request->Gateway);
  } else {
    startRefresh();
  }

  auto form = g::NewGridLayout({captioned("Имя в сети", printerName_, theme), nullptr, captioned("IP-адрес", ipButton_, theme),
                                nullptr, nullptr, nullptr,
                                captioned("Маска", maskButton_, theme), nullptr, captioned("Шлюз", gwButton_, theme)},
                               {-1, 30, -1}, {70, 20, 70});
  auto help = text::NewText(
      "Включите DHCP для автоматического получения IP-адреса в локальной сети, либо введите его вручную, чтобы "
      "управлять принтером из Meridan X.",
      text::List2(), theme.White, g::AlignLeft, g::AlignTop, g::TextFitWrap);
  auto helpBox = g::NewMarginLayout({help}, {0, 30});
  helpBox->SetSize({100, 200});
  auto switchBox = g::NewMarginLayout({dhcpToggle_}, {0, 30});
  switchBox->SetSize({100, 72});
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kNetSettings, {}); });
  return widgets::windows::CreateListWindow("Настройки локальной сети", {back, helpBox, switchBox},
                                            g::NewMarginLayout({form}, {40, 30}), nullptr)
      .window;
}

void LanScreen::editField(const std::shared_ptr<g::Text>& field, const std::string& title) {
  ipInput_->Request(title, field->Value);
  ipInput_->OnInputFinishCallback([this, field](const std::string& typed) {
    LanScreenRequest r{printerName_->Value, ipAddress_->Value, mask_->Value, gateway_->Value};
    if (field == ipAddress_) r.IPAddress = typed;
    if (field == mask_) r.Mask = typed;
    if (field == gateway_) r.Gateway = typed;
    SM.RequestScreen(si::kLan, r);
  });
}

void LanScreen::setAddressesEditable(bool editable) {
  for (const auto& b : {ipButton_, maskButton_, gwButton_}) b->SetDisabled(!editable);
  for (const auto& t : {ipAddress_, mask_, gateway_}) t->SetPreset(editable ? &text::List3Underlined() : &text::List3());
}

void LanScreen::startRefresh() {
  widgets::tasks::Start("lan refresh", [chan = contentChan_, port = meridanPort_, api = api_] {
    Handover(*chan, lanRequestContent(port, api));
  });
}

void LanScreen::startStatic(const LanScreenRequest& r) {
  widgets::tasks::Start("lan static", [api = api_, r] {
    // The next refresh shows what the system made of it.
    (void)api.SetIPStatic(kWiredInterface, r.IPAddress, r.Mask, r.Gateway);
  });
}

void LanScreen::startDHCP() {
  widgets::tasks::Start("lan dhcp", [content = contentChan_, done = dhcpDoneChan_, port = meridanPort_, api = api_] {
    if (auto st = api.SetIPDHCP(); !st) GUI_LOGF("failed to enable DHCP: %v", st.error());
    Handover(*content, lanRequestContent(port, api));
    Handover(*done, true);
  });
}

void LanScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  if (!enableDHCPChan_) return;
  if (ServeEditor(ipInput_.get(), SM, dt, size, children, theme_)) return;
  if (auto done = dhcpDoneChan_->TryRecv()) dhcpToggle_->SetDisabled(false);
  if (auto c = contentChan_->TryRecv()) {
    printerName_->SetText(c->printerName);
    ipAddress_->SetText(c->ipAddress);
    mask_->SetText(c->mask);
    gateway_->SetText(c->gateway);
  }
  if (auto on = enableDHCPChan_->TryRecv()) {
    if (*on) {
      dhcpToggle_->SetDisabled(true);
      setAddressesEditable(false);
      startDHCP();
    } else {
      setAddressesEditable(true);
      const LanScreenRequest shown{printerName_->Value, ipAddress_->Value, mask_->Value, gateway_->Value};
      if (shown.Validate()) startStatic(shown);
    }
    return;
  }
  if (refreshing_ && ticker_.Ticked()) startRefresh();
}

}  // namespace varnod::gui::screens
