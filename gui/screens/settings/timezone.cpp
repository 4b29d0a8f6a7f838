#include "gui/screens/settings/timezone.h"

#include <date/tz.h>

#include <algorithm>
#include <exception>

#include "common/civiltime.h"
#include "gui/glimra/separator.h"
#include "gui/log/log.h"
#include "gui/screens/common.h"
#include "gui/screens/screen_manager.h"
#include "gui/screens/settings/request_deadline.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/text/text.h"
#include "gui/widgets/windows/windows.h"

namespace varnod::gui::screens {

namespace g = glimra;
namespace si = screen_indexes;
namespace dm = modules::dravik_manager;
using namespace std::chrono_literals;

namespace {

constexpr char kLoading[] = "Загрузка списка поясов...";

g::ElementPtr Line(const Theme& theme) { return g::NewSimpleRect({}, {1, 1}, theme.Basic); }

g::ElementPtr Row(const std::string& name, bool arrow, const Theme& theme, std::function<void()> tap) {
  auto b = widgets::buttons::CreateDefaultInput(name, "", arrow ? "btn" : "", theme, [tap = std::move(tap)](g::Button&) {
    tap();
  });
  b->SetSize({100, 72});
  return b;
}

// Sets the zone in the system, then here, and goes back to the settings menu; stays with
// the notice when the system refuses it. The tap waits for the answer, but never longer
// than a request's 5 s: the client's own limit counts the connection and the exchange
// apart. The zone's file is read on the call's task too, so the tap's thread only puts in
// place what was read.
void applyAndGoBack(ScreenManager& sm, const dm::DravikManagerApiClient& client, const std::string& zone) {
  using Local = std::shared_ptr<const common::UtcOffsetRule>;
  auto r = CallWithin<Local>(kZoneSetLimit, nullptr, "set timezone", [client, zone]() -> common::Result<Local> {
    if (auto set = client.SetTimezone(zone); !set) return common::Fail(set.error());
    return loadLocalZone(zone);
  });
  if (!r) {
    GUI_LOGF("failed to set timezone %q: %v", zone, r.error());
    sm.QueueNotify({"Ошибка", "Не удалось применить часовой пояс", "", {"Закрыть"}, nullptr});
    return;
  }
  if (*r) common::SetLocalZone(std::move(*r));
  sm.RequestScreen(si::kSettings, {});
}

// 1 January 2038, 00:00 UTC: the zone files' tables of transitions end before it, and the
// database reader does not go on with the rule that the files carry for later years.
constexpr std::int64_t kPastTheZoneTables = 2145916800;

// Seconds east of UTC in `zone` at `utc`. Past the tables a year of the same calendar
// stands in, whose transitions follow the same yearly rule.
std::int64_t OffsetAt(const date::time_zone& zone, std::int64_t utc) {
  if (utc >= kPastTheZoneTables) utc = common::SameMomentOfAYearInRange(utc);
  try {
    return zone.get_info(date::sys_seconds{std::chrono::seconds{utc}}).offset.count();
  } catch (const std::exception&) {
    return 0;  // the zone was read when it was chosen; a later read has nothing new to fail on
  }
}

}  // namespace

std::pair<std::map<std::string, std::vector<std::string>>, std::vector<std::string>> groupZonesByRegion(
    const std::vector<std::string>& zones) {
  std::map<std::string, std::vector<std::string>> regions;
  for (const auto& zone : zones) {
    const auto slash = zone.find('/');
    auto& cities = regions[zone.substr(0, slash)];
    if (slash != std::string::npos) cities.push_back(zone.substr(slash + 1));
  }
  std::vector<std::string> order;
  for (auto& [region, cities] : regions) {
    order.push_back(region);
    std::sort(cities.begin(), cities.end());
  }
  return {std::move(regions), std::move(order)};
}

bool validZoneName(const std::string& zone) {
  if (zone.empty() || zone.front() == '/' || zone.back() == '/') return false;
  bool part_empty = true;
  for (char c : zone) {
    if (c == '/') {
      if (part_empty) return false;
      part_empty = true;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '+' || c == '-';
    if (!ok) return false;
    part_empty = false;
  }
  return true;
}

std::shared_ptr<const common::UtcOffsetRule> loadLocalZone(const std::string& zone) {
  if (!validZoneName(zone)) {
    GUI_LOGF("failed to load location %q: %v", zone, "not a zone name");
    return nullptr;
  }
  const date::time_zone* rules = nullptr;
  try {
    rules = date::locate_zone(zone);
    // The zone's file is read at its first use: now, so that a zone that cannot be read
    // is refused here and the zone in use stays.
    (void)rules->get_info(std::chrono::system_clock::now());
  } catch (const std::exception& e) {
    GUI_LOGF("failed to load location %q: %v", zone, std::string(e.what()));
    return nullptr;
  }
  return std::make_shared<const common::UtcOffsetRule>([rules](std::int64_t utc) { return OffsetAt(*rules, utc); });
}

bool applyTimezoneLocally(const std::string& zone) {
  auto local = loadLocalZone(zone);
  if (!local) return false;
  // The zone lives in the program's own state: the environment is shared with every
  // thread, and setting `TZ` while one of them reads it is not safe.
  common::SetLocalZone(std::move(local));
  return true;
}

dm::DravikManagerApiClient timezoneClient() { return dm::DravikManagerApiClient{dm::DefaultAddress(), 5s, 60s}; }

// ---- Screen 36 ----

TimezoneRegionsScreen::~TimezoneRegionsScreen() {
  if (stop_) stop_->Fire();
}

void TimezoneRegionsScreen::OnScreenExit() {
  if (stop_) stop_->Fire();
}

g::ElementPtr TimezoneRegionsScreen::Create(Point2D, const Theme& th, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  theme = th;
  dravikManagerApi = timezoneClient();
  scroll = NewList();
  scroll->SetElements({EmptyListText(kLoading, theme.Basic)});
  populateChan = std::make_shared<common::Channel<g::ElementList>>(1);
  if (stop_) stop_->Fire();
  stop_ = widgets::tasks::NewStop();
  populateRegions();
  auto back = BackButton(th, [this] { SM.RequestScreen(si::kSettings, {}); });
  return widgets::windows::CreateWhiteWithAntiscroll("Часовой пояс", "Выберите регион", th, {back}, {scroll});
}

g::ElementList TimezoneRegionsScreen::statusContent(const std::string& text, const Theme& th) {
  auto retry = widgets::buttons::CreatePrimaryButton("Повторить", th, [this](g::Button&) {
    ReplaceRows(*scroll, {EmptyListText(kLoading, theme.Basic)});
    populateChan = std::make_shared<common::Channel<g::ElementList>>(1);
    populateRegions();
  });
  retry->SetSize({100, 72});
  return {EmptyListText(text, th.Basic), retry};
}

void TimezoneRegionsScreen::populateRegions() {
  widgets::tasks::Start("tz regions", [this, chan = populateChan, stop = stop_, client = dravikManagerApi,
                                       th = theme] {
    auto zones = client.GetTimezoneList();
    if (stop->Fired()) return;
    if (!zones) {
      GUI_LOGF("failed to get timezone list: %v", zones.error());
      (void)chan->TrySend(statusContent("Не удалось получить список поясов", th));
      return;
    }
    if (zones->empty()) {
      log::Line("timezone list is empty");
      (void)chan->TrySend(statusContent("Часовые пояса не найдены", th));
      return;
    }
    std::string current = "-";
    if (auto cur = client.GetTimezone(); cur) {
      current = *cur;
    } else {
      GUI_LOGF("failed to get current timezone: %v", cur.error());
    }
    auto [regions, order] = groupZonesByRegion(*zones);
    g::ElementList rows{Line(th)};
    for (const auto& region : order) {
      TimezoneCityRequest entry{region, regions[region], current};
      const bool has_cities = !entry.Cities.empty();
      rows.push_back(Row(region, has_cities, th, [this, entry, has_cities, client] {
        if (has_cities) {
          SM.RequestScreen(si::kTimezoneCities, entry);
        } else {
          applyAndGoBack(SM, client, entry.Region);
        }
      }));
      rows.push_back(Line(th));
    }
    (void)chan->TrySend(std::move(rows));
  });
}

void TimezoneRegionsScreen::Update(double, Point2D, const g::ElementList&) {
  if (!populateChan || !scroll) return;
  if (auto rows = populateChan->TryRecv()) ReplaceRows(*scroll, std::move(*rows));
}

// ---- Screen 37 ----

g::ElementPtr TimezoneCitiesScreen::Create(Point2D, const Theme& th, ScreenIndex, ScreenIndex, const std::any& data) {
  SM.SetDashboardActive(true);
  theme = th;
  dravikManagerApi = timezoneClient();
  req = {};
  if (const auto* r = DataAs<TimezoneCityRequest>(data)) {
    req = *r;
  } else {
    SM.RequestScreen(si::kTimezoneRegions, {});
  }
  scroll_ = NewList();
  g::ElementList rows{Line(th)};
  for (const auto& city : req.Cities) {
    rows.push_back(Row(city, false, th, [this, zone = req.Region + "/" + city] {
      applyAndGoBack(SM, dravikManagerApi, zone);
    }));
    rows.push_back(Line(th));
  }
  scroll_->SetElements(std::move(rows));
  auto back = BackButton(th, [this] { SM.RequestScreen(si::kTimezoneRegions, {}); });
  return widgets::windows::CreateWhiteWithAntiscroll("Часовой пояс", req.Region, th, {back}, {scroll_});
}

}  // namespace varnod::gui::screens
