/*
 * Lists the Wi-Fi networks in range and joins the one tapped, and shows the current connection
 * with a button to leave it. Scans, refreshes and the waits for a join run in background tasks,
 * while a tap asks the system manager directly and waits for a limited time. Scan, saved-join and
 * refresh results come back through one-slot channels, which each screen's Update empties on a
 * frame before it changes a widget. Create makes these channels anew, so it must run before Update
 * has any effect, and a task left from an earlier visit delivers into a channel that is no longer
 * read.
 */
#include "gui/screens/network/wifi.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/glimra/separator.h"
#include "gui/handover/handover.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace text = widgets::text;

namespace {

constexpr char kSearching[] = "Поиск сетей Wi-Fi...";
// The caption is also the button's state: tapMain compares it with this text to choose between
// opening the list and disconnecting, so the two captions must stay different.
constexpr char kChooseNetwork[] = "Выбрать сеть";
constexpr char kDisconnect[] = "Отключиться от этой сети";

// A network row's label: the name, cut with an ellipsis when the row is too narrow for
// it, and right after it the band (and "(no pass)"), which always stays whole inside the
// row: two networks of one name differ only by their band.
class wifiRowLabelLayout : public g::GridLayout {
 public:
  wifiRowLabelLayout(std::shared_ptr<g::Text> name, std::shared_ptr<g::Text> band)
      : name_(std::move(name)), band_(std::move(band)) {
    // Columns set here are only a start; UpdateLayout replaces them once the row's width is known.
    Elements = {name_, nullptr, band_, nullptr};
    Rows = {-1};
    Columns = {-1, kWifiBandGap, 0, 0};
  }
  void UpdateLayout() override {
    // Rounded up, so that a column is never a fraction narrower than its text, which would cut the
    // text short.
    const double band = std::ceil(band_->GetSuggestedSize().X);
    const double name = std::ceil(name_->GetSuggestedSize().X);
    // With a row 300 wide, a gap of 10 and a band of 60, a name of 400 is cut to 230, while a name
    // of 120 keeps its 120 and the last column takes the other 110. The floor of 0 serves a row
    // too narrow even for the gap and the band.
    Columns = {std::clamp(Size.X - kWifiBandGap - band, 0.0, name), kWifiBandGap, band, -1};
    GridLayout::UpdateLayout();
  }

 private:
  std::shared_ptr<g::Text> name_, band_;
};

// The standard settings row (name on the left, the row arrow on the right, 72 px) with
// the network's label; a row without a value gives the label the value's room too.
std::shared_ptr<g::Button> wifiRow(const dm::NetworkInfo& net, const Theme& th, g::OnClickEventDelegate click) {
  auto label = [&](std::string value) {
    return text::NewText(std::move(value), text::InputName(), th.Dark, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  };
  auto name = label(net.ESSID);
  auto band = label(wifiBandText(net));
  auto tail = g::NewMarginLayout({widgets::buttons::ThemedImage(artwork::IconBytes(artwork::Icon::RowButton))}, {8});
  // The fixed columns take 136 px (40 + 30 + 40 + 26) and the label gets the rest, so on a narrow
  // screen it is the label that shrinks.
  auto grid = g::NewGridLayout({nullptr, std::make_shared<wifiRowLabelLayout>(name, band), nullptr, tail, nullptr},
                               {40, -1, 30, 40, 26}, {-1});
  auto row = std::make_shared<g::Button>();
  row->Element_ = g::NewMarginLayout({grid}, {16, 0, 16, 0});
  row->Color_ = th.White;
  row->CornerRadius = 8;
  row->OnClickEvent = std::move(click);
  // The press handlers hold the two texts and not the row: a row captured by its own handler would
  // keep itself alive.
  row->OnPressStart = [name, band, accent = th.Accent](g::Button&) {
    name->SetColor(accent);
    band->SetColor(accent);
  };
  row->OnPressEnd = [name, band, dark = th.Dark](g::Button&) {
    name->SetColor(dark);
    band->SetColor(dark);
  };
  row->SetSize({100, 72});
  return row;
}

// Serves both a join request that fails at once and a watcher whose time runs out, so the user
// reads the same words in either case.
notifications::Notification joinFailedNotice(const std::string& name) {
  return {"Ошибка", common::Sprintf("Не удалось подключиться к сети %v.", name), "Убедитесь, что вы ввели правильный пароль",
          {"Закрыть"}, nullptr};
}

}  // namespace

// The status is asked first and the name only when connected, so a name reported without a
// connection never counts as joined.
std::optional<std::string> joinedNetwork(const dm::DravikManagerApiClient& api) {
  auto connected = api.GetWifiConnectionStatus();
  if (!connected) {
    log::Line(connected.error().Message());
    return std::nullopt;
  }
  if (!*connected) return std::nullopt;
  auto name = api.GetWifiName();
  if (!name) {
    log::Line(name.error().Message());
    return std::nullopt;
  }
  return *name;
}

namespace {

// Only the network picked counts as joined: after a join that did not take, the printer
// may be on another one. The system's own replies come trimmed; a neighbour's name may
// not be.
bool joinedAs(const dm::DravikManagerApiClient& api, const std::string& name) {
  const auto joined = joinedNetwork(api);
  // With both sides trimmed, "Cafe " picked from the list matches a reported "Cafe". No joined
  // network is no match.
  return joined && text::TrimSpace(*joined) == text::TrimSpace(name);
}

}  // namespace

// ---- Screen 23 ----

wifiListUpdate scanNetworks(const dm::DravikManagerApiClient& api, std::chrono::milliseconds retry,
                            std::chrono::milliseconds limit) {
  std::vector<common::Error> skipped;
  auto nets = api.GetNets(&skipped);
  const auto first = std::chrono::steady_clock::now();
  // Only the busy error is retried; any other ends the loop at once. The limit is checked before
  // the sleep, so the last request can start up to one `retry` after it.
  while (!nets && nets.error().Is(dm::kDravikManagerBusy) && std::chrono::steady_clock::now() - first < limit) {
    std::this_thread::sleep_for(retry);
    // Each attempt starts with an empty list, so the log below tells only of lines skipped in the
    // last answer.
    skipped.clear();
    nets = api.GetNets(&skipped);
  }
  if (!nets) {
    GUI_LOGF("failed to get Wi-Fi networks: %v", nets.error());
    return {{}, "Не удалось получить список сетей", true};
  }
  for (const common::Error& line : skipped) GUI_LOGF("skipped a Wi-Fi network line: %v", line);
  // A scan that worked but found nothing also travels as a status: Update draws rows only when the
  // status is empty.
  if (nets->empty()) {
    log::Line("no Wi-Fi networks found");
    return {{}, "Сети Wi-Fi не найдены", true};
  }
  return {uniqueAndSortBySignal(std::move(*nets)), "", true};
}

WiFiListScreen::~WiFiListScreen() {
  // A saved-join task may still be waiting. It holds its own reference to the signal, so it can
  // wake and end after the screen is gone. Before the first Create there is no signal.
  if (stop_) stop_->Fire();
}

g::ElementPtr WiFiListScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  theme_ = theme;
  SM.SetDashboardActive(true);
  api_ = networkScreenClient();
  // A task of the previous visit listens to the old signal, which must fire before it is replaced:
  // afterwards the screen could no longer reach it.
  if (stop_) stop_->Fire();
  stop_ = std::make_shared<common::Signal>();
  scroll_ = NewList();
  scroll_->SetElements({EmptyListText(kSearching, theme.Basic)});
  retry_ = widgets::buttons::CreateOptionButton("Повторить", theme, [this](g::Button&) { retryScan(); });
  stringInput_ = std::make_unique<PasswordInput>();
  populateChan_ = std::make_shared<common::Channel<wifiListUpdate>>(1);
  savedConnectChan_ = std::make_shared<common::Channel<savedConnectResult>>(1);
  // Needs the channel and the client set above, since the task copies both. A scan that ends
  // before the window is built does no harm: its result waits in the channel for Update.
  populateNets();
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kWifiSettings, {}); });
  auto frame = widgets::windows::CreateWhiteWithAntiscroll(
      "Wi-Fi подключение", "Выберите сеть для подключения (дождитесь загрузки списка сетей)", theme, {back, retry_},
      {scroll_});
  headingRow_ = pickHeadingRow(frame);
  // The button is built into the heading and then hidden, as the first scan is already under way.
  setHeadingOptionVisible(headingRow_, retry_, false);
  return frame;
}

void WiFiListScreen::OnScreenExit() {
  // Only the wait for a saved join listens to this signal. A scan runs on to its own limit, and
  // the join watcher goes on after the screen is left.
  if (stop_) stop_->Fire();
}

void WiFiListScreen::retryScan() {
  showStatus(kSearching, false);
  populateNets();
}

void WiFiListScreen::populateNets() {
  // The task takes copies and no pointer to the screen, so it may outlast it.
  widgets::tasks::Start("wifi scan", [chan = populateChan_, api = api_, t = timings] {
    OfferNewest(*chan, scanNetworks(api, t.scanRetry, t.scanBusyLimit));
  });
}

void WiFiListScreen::showContent(g::ElementList content, bool retry) {
  ReplaceRows(*scroll_, std::move(content));
  setHeadingOptionVisible(headingRow_, retry_, retry);
}

void WiFiListScreen::showStatus(const std::string& status, bool retry) {
  // A status is a list of one text row, so it also takes the network rows away and none can be
  // tapped meanwhile.
  showContent({EmptyListText(status, theme_.Basic)}, retry);
}

g::ElementList WiFiListScreen::rowsOf(const std::vector<dm::NetworkInfo>& nets) {
  // One line opens the list and each network adds four elements (row, separator, line, separator):
  // three networks give 13.
  g::ElementList rows{g::NewSimpleRect({}, {0, 1}, theme_.Basic)};
  for (const auto& net : nets) {
    // The handler keeps its own copy of the network, as the vector belongs to an update that is
    // gone after the frame.
    rows.push_back(wifiRow(net, theme_, [this, net](g::Button&) { tapNetwork(net); }));
    rows.push_back(g::NewSeparator({}, {1, 1}));
    rows.push_back(g::NewSimpleRect({}, {0, 1}, theme_.Basic));
    rows.push_back(g::NewSeparator({}, {1, 1}));
  }
  return rows;
}

void WiFiListScreen::tapNetwork(const dm::NetworkInfo& net) {
  if (net.EncryptionEnabled) {
    // An encrypted network is first tried with the credentials the system keeps; an open one goes
    // straight to the join with an empty password.
    connectSaved(net);
  } else {
    connectAndGoBack(net.ESSID, "", net.FrequencyBand);
  }
}

void WiFiListScreen::connectSaved(const dm::NetworkInfo& net) {
  const auto reply = CallWithin<std::string>(kTapRequestLimit, nullptr, "connect", [api = api_, net] {
    return api.ConnectSaved(net.ESSID, net.FrequencyBand);
  });
  // An error, a timeout and any answer other than "ok" all lead to the password keyboard.
  if (!reply || *reply != "ok") {
    requestPassword(net);
    return;
  }
  showStatus("Подключение к сети " + net.ESSID + "...", false);
  widgets::tasks::Start("wifi saved", [chan = savedConnectChan_, api = api_, net, t = timings, stop = stop_] {
    const auto deadline = std::chrono::steady_clock::now() + t.savedLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting before the question gives the system one period to begin the join before a "-"
      // (nothing being joined) can end the loop. A fired signal means the screen was left, so no
      // result is sent.
      if (stop->WaitFor(t.savedPoll)) return;
      if (auto name = api.GetWifiConnectingName(); name && *name == "-") break;
    }
    // The loop's end, by "-" or by the deadline, says nothing of success; the network now joined
    // decides.
    OfferNewest(*chan, savedConnectResult{net, joinedAs(api, net.ESSID)});
  });
}

void WiFiListScreen::requestPassword(const dm::NetworkInfo& net) {
  stringInput_->Request("Введите пароль для сети\n" + net.ESSID + " (" + bandLabel(net.FrequencyBand) + ")", "",
                        false);
  // Name and band are copied, since typing ends long after the caller's network may be gone.
  stringInput_->OnInputFinishCallback([this, name = net.ESSID, band = net.FrequencyBand](const std::string& typed) {
    connectAndGoBack(name, typed, band);
  });
}

void WiFiListScreen::connectAndGoBack(const std::string& name, const std::string& password, const std::string& band) {
  if (!isLoopbackAddress(api_.Address)) {
    // The request would carry the password over the network in clear.
    log::Line("refusing to send Wi-Fi credentials to a system manager on another host");
    SM.QueueNotify({"Ошибка", "Пароль не отправлен",
                    "Подключение к Wi-Fi настраивается только на самом принтере", {"Закрыть"}, nullptr});
    return;
  }
  // A reply means only that the request was taken. Whether the join holds is left to the watcher,
  // so the screen can change without waiting for it.
  if (auto reply = CallWithin<std::string>(kTapRequestLimit, nullptr, "connect",
                                           [api = api_, name, password, band] { return api.Connect(name, password, band); });
      !reply) {
    // The system did not take the join: nothing will come of it, so it is told now.
    log::Line("failed to connect to " + name);
    SM.QueueNotify(joinFailedNotice(name));
    SM.RequestScreen(si::kWifiSettings, std::string("-"));
    return;
  }
  // The watcher belongs to no screen: its notice comes over whatever is shown then.
  widgets::tasks::Start("wifi watcher", [&sm = SM, api = api_, name, t = timings] {
    // Success ends the watcher silently; only the deadline brings the notice. With the default 3 s
    // and 60 s that is about 20 checks at most.
    const auto deadline = std::chrono::steady_clock::now() + t.watcherLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(t.watcherPoll);
      if (joinedAs(api, name)) return;
    }
    sm.QueueNotify(joinFailedNotice(name));
  });
  SM.RequestScreen(si::kWifiSettings, name);
}

void WiFiListScreen::Update(double dt, Point2D size, const g::ElementList& children) {
  if (!populateChan_) return;
  // Mask runs also when the keyboard is closed, as it clears its state then. While the keyboard is
  // open, results stay in their channels and the list does not change behind it.
  const bool editing = ServeEditor(stringInput_.get(), SM, dt, size, children, theme_);
  stringInput_->Mask(dt);
  if (editing) return;
  if (auto update = populateChan_->TryRecv()) {
    if (update->status.empty()) {
      showContent(rowsOf(update->nets), update->retry);
    } else {
      showStatus(update->status, update->retry);
    }
    return;
  }
  if (auto saved = savedConnectChan_->TryRecv()) {
    if (saved->isConnected) {
      SM.RequestScreen(si::kWifiSettings, saved->net.ESSID);
    } else {
      // The status goes into the list behind the keyboard, so it is what the user finds, with the
      // retry button, on closing it without a password.
      showStatus("Не удалось подключиться к сети " + saved->net.ESSID, true);
      requestPassword(saved->net);
    }
  }
}

// ---- Screen 22 ----

std::optional<wifiContent> wifiRequestContent(CachedPort& meridan, const dm::DravikManagerApiClient& api) {
  wifiContent out;
  out.printerName = printerName(meridan);
  // The network shown is the one the system reports, never merely the one picked: a join
  // that fails leaves the printer on its old network, and the name picked shows only
  // while the system reports it being joined (below).
  out.networkName = "-";
  // A failed read of the name is logged and leaves "-"; the other values are still read.
  if (auto name = api.GetWifiName()) {
    out.networkName = *name;
  } else {
    log::Line(name.error().Message());
  }
  InterfaceConfig config = readInterfaceConfig(api, kWirelessInterface);
  out.ipAddress = std::move(config.address);
  out.mask = std::move(config.mask);
  out.gateway = std::move(config.gateway);
  auto connected = api.GetWifiConnectionStatus();
  if (!connected) {
    log::Line(connected.error().Message());
    // Without the connection state the values already read cannot be told from stale ones, so the
    // whole refresh is dropped.
    return std::nullopt;
  }
  if (!*connected) out.networkName = "-";
  // A failed read leaves `joining` empty, which setTextData treats like "-".
  if (auto joining = api.GetWifiConnectingName()) {
    out.joining = *joining;
  } else {
    log::Line(joining.error().Message());
  }
  return out;
}

g::ElementPtr WifiSettingsScreen::Create(Point2D, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  theme_ = theme;
  ticker_ = Ticker(kNetworkRefreshPeriod);
  api_ = networkScreenClient();
  // A refresh left from an earlier visit keeps the old channel and flag, so it can neither hold
  // back this visit's first refresh nor deliver into it.
  contentChan_ = std::make_shared<common::Channel<wifiContent>>(1);
  refreshRunning_ = std::make_shared<std::atomic<bool>>(false);

  auto value = [&] {
    return text::NewText("-", text::List3(), theme.White, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  };
  printerName_ = value();
  networkName_ = value();
  ipAddress_ = value();
  mask_ = value();
  gateway_ = value();
  auto cell = [&](const std::string& caption, const g::ElementPtr& v) {
    auto name = text::NewText(caption, text::SubscrInputTextName(), theme.White, g::AlignLeft, g::AlignBottom,
                              g::TextFitEllipsis);
    return g::NewGridLayout({name, v}, {-1}, {24, 46});
  };
  // Cells go row by row, three columns by five rows. Empty cells make the 30 px gap between the
  // columns and the 20 px gaps between the rows; each 70 px row holds a caption of 24 and a value
  // of 46.
  auto info = g::NewGridLayout({cell("Имя в сети", printerName_), nullptr, cell("Сеть", networkName_),
                                nullptr, nullptr, nullptr,
                                cell("IP-адрес", ipAddress_), nullptr, nullptr,
                                nullptr, nullptr, nullptr,
                                cell("Маска", mask_), nullptr, cell("Шлюз", gateway_)},
                               {-1, 30, -1}, {70, 20, 70, 20, 70});
  chooseNetButtonText_ =
      text::NewText(kChooseNetwork, text::ButtonText(), theme.White, g::AlignCenter, g::AlignMiddle, g::TextFitEllipsis);
  button_ = widgets::buttons::createPrimaryButtonWithInner(chooseNetButtonText_, theme, [this](g::Button&) { tapMain(); });
  auto content = g::NewMarginLayout({g::NewGridLayout({info, button_}, {-1}, {-5, -1})}, {0, 40, 20, 40});
  auto hint = text::NewText(
      "Используйте Wi-Fi подключение для загрузки заданий на устройство и мониторингом состояния из Meridan X.",
      text::List2(), theme.White, g::AlignLeft, g::AlignTop, g::TextFitWrap);
  auto hintBox = g::NewMarginLayout({hint}, {0, 30});
  hintBox->SetSize({100, 200});
  auto back = BackButton(theme, [this] { SM.RequestScreen(si::kNetSettings, {}); });
  startRefresh();
  return widgets::windows::CreateListWindow("Настройки Wi-Fi подключения", {back, hintBox}, content, nullptr).window;
}

void WifiSettingsScreen::startRefresh() {
  // The exchange returns the old value: true means a refresh is still running, and this one is
  // skipped, not queued. The step count is read below, before the task starts, so a tap during the
  // refresh makes its result outdated.
  if (refreshRunning_->exchange(true)) return;
  widgets::tasks::Start("wifi refresh", [chan = contentChan_, meridan = meridan_, api = api_, step = userStep_->load(),
                                         running = refreshRunning_] {
    auto c = wifiRequestContent(*meridan, api);
    // Cleared before the early return, or one failed read would stop all later refreshes of the
    // visit.
    running->store(false);
    if (!c) return;
    c->userStep = step;
    OfferNewest(*chan, std::move(*c));
  });
}

void WifiSettingsScreen::setTextData(const wifiContent& c) {
  const bool joining = !c.joining.empty() && c.joining != "-";
  std::string network = c.networkName, ip = c.ipAddress, mask = c.mask, gateway = c.gateway;
  // While a join is under way the old network's values are dashed out here, then the block below
  // puts in the new name. With "Home" reported and "Cafe" being joined, the screen shows "Cafe",
  // the connecting text as the address, "-" for mask and gateway, and the disconnect caption.
  if (network == "-" || network.empty() || joining) {
    chooseNetButtonText_->SetText(kChooseNetwork);
    network = ip = mask = gateway = "-";
  } else {
    chooseNetButtonText_->SetText(kDisconnect);
  }
  if (joining) {
    chooseNetButtonText_->SetText(kDisconnect);
    network = c.joining;
    ip = "Подключение...";
  }
  printerName_->SetText(c.printerName);
  networkName_->SetText(network);
  ipAddress_->SetText(ip);
  mask_->SetText(mask);
  gateway_->SetText(gateway);
}

void WifiSettingsScreen::tapMain() {
  if (chooseNetButtonText_->Value == kChooseNetwork) {
    SM.RequestScreen(si::kWiFiList, {});
    return;
  }
  // Waits on the tap for at most kTapRequestLimit. On failure the texts stay as they were, since
  // the connection is not known to have changed.
  if (auto reply = CallWithin<std::string>(kTapRequestLimit, nullptr, "disconnect", [api = api_] { return api.Disconnect(); });
      !reply) {
    log::Line(reply.error().Message());
    SM.QueueNotify({"Ошибка", "Не удалось отключиться от сети.", "*грустный смайлик*", {"Закрыть"}, nullptr});
    return;
  }
  // What a refresh under way read before the step is no longer so.
  userStep_->fetch_add(1);
  // Shows the disconnected state without waiting for a refresh: the "-" name dashes out the
  // addresses and brings back the choose caption. The printer's name is handed back from its own
  // label, as the step does not alter it.
  setTextData({printerName_->Value, "-", "", "", "", ""});
}

void WifiSettingsScreen::Update(double, Point2D, const g::ElementList&) {
  if (!contentChan_) return;
  // A refresh begun at step 4 is dropped if a disconnect has since made the count 5; otherwise the
  // network just left would come back on the screen until the next refresh.
  if (auto c = contentChan_->TryRecv(); c && c->userStep == userStep_->load()) setTextData(*c);
  if (ticker_.Ticked()) startRefresh();
}

std::vector<std::string> WifiSettingsScreen::Shown() const {
  // Needs Create to have run, as the labels are null before it.
  return {printerName_->Value, networkName_->Value, ipAddress_->Value, mask_->Value, gateway_->Value};
}

}  // namespace varnod::gui::screens
