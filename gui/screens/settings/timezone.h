// Screens 36 and 37, "Часовой пояс": the regions of the system manager's zone list, and
// the cities of one region. A tap sets the zone in the system and then in this process,
// which reads the zone's file under the zone database: only a well-formed name whose zone
// file exists there is taken.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/screen.h"
#include "gui/screens/settings/settings_requests.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"

namespace varnod::gui::screens {

inline constexpr char kZoneinfoRoot[] = "/usr/share/zoneinfo";
// The longest a tap waits for the system manager to set the zone.
inline constexpr auto kZoneSetLimit = std::chrono::seconds(5);

// Region (before the first "/") to its sorted cities, and the sorted regions.
std::pair<std::map<std::string, std::vector<std::string>>, std::vector<std::string>> groupZonesByRegion(
    const std::vector<std::string>& zones);
// A zone name fit for `TZ`: parts of letters, digits, "_", "+" and "-" joined by single
// "/", whose zone file exists under `root`.
bool validZoneName(const std::string& zone, const std::filesystem::path& root);
// Makes `zone` the process's local time zone (the clocks and dates the interface shows);
// false (and logged) when it is not valid or its file is no zone file.
bool applyTimezoneLocally(const std::string& zone, const std::filesystem::path& root);
// The system manager of the interface's server host, 5 s a request.
modules::dravik_manager::DravikManagerApiClient timezoneClient();

class TimezoneRegionsScreen : public Screen, public ScreenWithExit {
 public:
  explicit TimezoneRegionsScreen(ScreenManager& sm, std::filesystem::path zoneinfo = kZoneinfoRoot)
      : SM(sm), zoneinfo_(std::move(zoneinfo)) {}
  ~TimezoneRegionsScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll; }

 private:
  void populateRegions();
  // The text of a failed load and the retry button; built on the loading task from what
  // it was handed.
  glimra::ElementList statusContent(const std::string& text, const Theme& th);

  ScreenManager& SM;
  std::filesystem::path zoneinfo_;
  modules::dravik_manager::DravikManagerApiClient dravikManagerApi;
  Theme theme;
  std::shared_ptr<glimra::ScrollElement> scroll;
  std::shared_ptr<common::Channel<glimra::ElementList>> populateChan;
  widgets::tasks::Stop stop_;
};

class TimezoneCitiesScreen : public Screen {
 public:
  explicit TimezoneCitiesScreen(ScreenManager& sm, std::filesystem::path zoneinfo = kZoneinfoRoot)
      : SM(sm), zoneinfo_(std::move(zoneinfo)) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double, Point2D, const glimra::ElementList&) override {}

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }

 private:
  ScreenManager& SM;
  std::filesystem::path zoneinfo_;
  modules::dravik_manager::DravikManagerApiClient dravikManagerApi;
  Theme theme;
  TimezoneCityRequest req;
  std::shared_ptr<glimra::ScrollElement> scroll_;
};

}  // namespace varnod::gui::screens
