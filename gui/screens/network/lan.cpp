#include "gui/screens/network/lan.h"

#include "common/format.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/toggles/toggles.h"
#include "gui/widgets/windows/windows.h"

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
    OfferNewest(*chan, populateSettings(sm, theme));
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

namespace {

constexpr char kError[] = "Ошибка";
constexpr char kInvalidSettings[] = "Введённые настройки сети некорректные";
constexpr char kNotApplied[] = "Не удалось применить настройки сети";
// The client's own words ("read response: ...") say nothing to the user; they go to the log.
constexpr char kManagerSilent[] = "Служба сети принтера не ответила. Повторите попытку.";

}  // namespace

lanContent lanRequestContent(CachedPort& meridan, const dm::DravikManagerApiClient& api) {
  lanContent out;
  out.printerName = printerName(meridan);
  InterfaceConfig config = readInterfaceConfig(api, kWiredInterface);
  out.ipAddress = std::move(config.address);
  out.mask = std::move(config.mask);
  out.gateway = std::move(config.gateway);
  if (auto status = api.EthStatus()) {
    if (status->Mode == "dhcp") out.dhcp = true;
    if (status->Mode == "static") out.dhcp = false;
  } else {
    GUI_LOGF("failed to get ethernet status: %v", status.error());
  }
  return out;
}

LanScreen::~LanScreen() {
  if (visit_) visit_->Fire();
}

void LanScreen::OnScreenExit() {
  if (visit_) visit_->Fire();
}

g::ElementPtr LanScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any& data) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  if (visit_) visit_->Fire();
  visit_ = widgets::tasks::NewStop();
  enableDHCPChan_ = std::make_shared<common::Channel<bool>>(1);
  contentChan_ = std::make_shared<common::Channel<lanContent>>(1);
  dhcpDoneChan_ = std::make_shared<common::Channel<bool>>(1);
  refusedChan_ = std::make_shared<common::Channel<bool>>(1);
  refreshRunning_ = std::make_shared<std::atomic<bool>>(false);
  ticker_ = Ticker(kNetworkRefreshPeriod);
  refreshing_ = true;
  staticEntry_ = false;
  dhcpChanging_ = false;
  api_ = networkScreenClient();
  ipInput_ = std::make_unique<widgets::input::InputIP>();

  printerName_ = valueText(theme, false);
  ipAddress_ = valueText(theme, true);
  mask_ = valueText(theme, true);
  gateway_ = valueText(theme, true);

  // After an edit the switch is off: the user is entering a static configuration. Else it
  // shows the mode the first refresh reads, and waits for it disabled.
  const LanScreenRequest* request = DataAs<LanScreenRequest>(data);
  modeUnknown_ = request == nullptr;
  dhcpShown_ = false;
  dhcpReported_.reset();
  dhcpToggle_ = nullptr;
  switchBox_ = g::NewMarginLayout({}, {0, 30});
  showDHCP(false);
  dhcpToggle_->SetDisabled(modeUnknown_);

  auto addressButton = [&](const std::shared_ptr<g::Text>& field, const std::string& title) {
    auto b = std::make_shared<g::Button>();
    b->Color_ = theme.Counter;
    b->CornerRadius = 5;
    // The value starts where its caption does.
    b->Element_ = field;
    b->OnClickEvent = [this, field, title](g::Button&) { editField(field, title); };
    return b;
  };
  ipButton_ = addressButton(ipAddress_, "Введите IP-адрес");
  maskButton_ = addressButton(mask_, "Введите маску");
  gwButton_ = addressButton(gateway_, "Введите шлюз");
  if (modeUnknown_) setAddressesEditable(false);

  if (request) {
    if (auto valid = request->Validate(); !valid) {
      if (!request->IPAddress.empty() && !request->Mask.empty() && !request->Gateway.empty()) {
        NotifyOk(SM, kError, kInvalidSettings, "Введённое вами значение не соответствует остальным параметрам сети");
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
  switchBox_->SetSize({100, 72});
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kNetSettings, {}); });
  return widgets::windows::CreateListWindow("Настройки локальной сети", {back, helpBox, switchBox_},
                                            g::NewMarginLayout({form}, {40, 30}), nullptr)
      .window;
}

void LanScreen::showDHCP(bool on) {
  if (dhcpToggle_ && dhcpShown_ == on) return;
  // The switch widget keeps its state to itself: showing another state is a new switch.
  const bool disabled = dhcpToggle_ && dhcpToggle_->Disabled;
  if (dhcpToggle_) dhcpToggle_->Free();
  dhcpShown_ = on;
  dhcpToggle_ = widgets::toggles::CreateBigSwitch(on, theme_, [chan = enableDHCPChan_](bool next) -> common::Status {
    // A second change within one frame is refused, so the switch keeps showing the
    // state the screen is about to act on.
    if (!chan->TrySend(next)) return common::Fail(common::Error(kNetworkSettingsError, "busy"));
    return common::Ok();
  });
  dhcpToggle_->SetDisabled(disabled);
  switchBox_->Elements = {dhcpToggle_};
  switchBox_->RequestLayoutUpdate();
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
  if (refreshRunning_->exchange(true)) return;
  widgets::tasks::Start("lan refresh", [chan = contentChan_, meridan = meridan_, api = api_, gen = generation_,
                                        running = refreshRunning_] {
    lanContent c = lanRequestContent(*meridan, api);
    c.generation = gen;
    running->store(false);
    OfferNewest(*chan, std::move(c));
  });
}

void LanScreen::startStatic(const LanScreenRequest& r) {
  widgets::tasks::Start("lan static", [refused = refusedChan_, api = api_, r] {
    // The next refresh shows what the system made of it; a refusal is shown at once.
    if (auto st = api.SetIPStatic(kWiredInterface, r.IPAddress, r.Mask, r.Gateway); !st) {
      GUI_LOGF("failed to set a static address: %v", st.error());
      OfferNewest(*refused, true);
    }
  });
}

void LanScreen::startDHCP() {
  widgets::tasks::Start("lan dhcp", [content = contentChan_, done = dhcpDoneChan_, refused = refusedChan_,
                                     meridan = meridan_, api = api_, gen = generation_] {
    // A refusal is shown as a refused static configuration is; the refresh then shows the
    // mode the system stayed in.
    const auto st = api.SetIPDHCP();
    if (!st) {
      GUI_LOGF("failed to enable DHCP: %v", st.error());
      OfferNewest(*refused, true);
    }
    lanContent c = lanRequestContent(*meridan, api);
    c.generation = gen;
    c.refused = !st;
    OfferNewest(*content, std::move(c));
    OfferNewest(*done, true);
  });
}

void LanScreen::applyContent(const lanContent& c) {
  printerName_->SetText(c.printerName);
  ipAddress_->SetText(c.ipAddress);
  mask_->SetText(c.mask);
  gateway_->SetText(c.gateway);
  // The switch follows what the system reports, unless the user changed it since.
  if (c.generation != generation_) return;
  if (modeUnknown_) {
    // A system manager that cannot say counts as a static address.
    modeUnknown_ = false;
    dhcpToggle_->SetDisabled(false);
  }
  if (!c.dhcp && c.refused) {
    // The change did not take and the system cannot say its mode now: it is still in the
    // one it last reported (a static address when it never did).
    showDHCP(dhcpReported_.value_or(false));
    setAddressesEditable(!dhcpShown_ || staticEntry_);
    return;
  }
  if (!c.dhcp) {
    if (!staticEntry_) setAddressesEditable(!dhcpShown_);
    return;
  }
  dhcpReported_ = *c.dhcp;
  showDHCP(*c.dhcp);
  setAddressesEditable(!*c.dhcp || staticEntry_);
}

void LanScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  if (!enableDHCPChan_) return;
  if (ServeEditor(ipInput_.get(), SM, dt, size, children, theme_)) return;
  if (auto done = dhcpDoneChan_->TryRecv()) {
    dhcpToggle_->SetDisabled(false);
    dhcpChanging_ = false;
  }
  if (auto c = contentChan_->TryRecv()) applyContent(*c);
  if (refusedChan_->TryRecv()) SM.QueueNotify({kError, kNotApplied, kManagerSilent, {"Ок"}, nullptr});
  if (auto on = enableDHCPChan_->TryRecv()) {
    ++generation_;
    dhcpShown_ = *on;
    staticEntry_ = false;
    if (*on) {
      dhcpChanging_ = true;
      dhcpToggle_->SetDisabled(true);
      setAddressesEditable(false);
      startDHCP();
      return;
    }
    setAddressesEditable(true);
    const LanScreenRequest shown{printerName_->Value, ipAddress_->Value, mask_->Value, gateway_->Value};
    if (shown.Validate()) {
      startStatic(shown);
      return;
    }
    // Nothing valid to send: the system keeps its mode, and the switch shows it again
    // once read; the addresses stay open so that a static configuration can be entered.
    staticEntry_ = true;
    NotifyOk(SM, kError, kInvalidSettings, "Чтобы задать адрес вручную, введите IP-адрес, маску и шлюз");
    refreshRunning_->store(false);
    startRefresh();
    return;
  }
  // While a DHCP change runs the system still reports the mode it leaves: the change's
  // own read at its end is the one that counts.
  if (refreshing_ && !dhcpChanging_ && ticker_.Ticked()) startRefresh();
}

}  // namespace varnod::gui::screens
