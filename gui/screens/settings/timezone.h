// Screens 36 and 37, "Часовой пояс": the regions of the system manager's zone list, and
// the cities of one region. A tap sets the zone in the system and then in this process,
// which takes it from the system's zone database: only a well-formed name that the
// database knows is taken.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/civiltime.h"
#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/screen.h"
#include "gui/screens/settings/settings_requests.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"

namespace varnod::gui::screens {

// The longest a tap waits for the system manager to set the zone.
inline constexpr auto kZoneSetLimit = std::chrono::seconds(5);

// Region (before the first "/") to its sorted cities, and the sorted regions.
std::pair<std::map<std::string, std::vector<std::string>>, std::vector<std::string>> groupZonesByRegion(
    const std::vector<std::string>& zones);
// A zone name fit for `TZ`: parts of letters, digits, "_", "+" and "-" joined by single
// "/".
bool validZoneName(const std::string& zone);
// The rule of `zone` from the system's zone database, its file read now (so not on the
// render thread); none (and logged) when it is not valid or the database cannot give it.
std::shared_ptr<const common::UtcOffsetRule> loadLocalZone(const std::string& zone);
// Makes `zone` the process's local time zone (the clocks and dates the interface shows);
// false (and logged) when it is not valid or the system's zone database cannot give it.
// It reads the zone's file, as loadLocalZone.
bool applyTimezoneLocally(const std::string& zone);
// The system manager of the interface's server host, 5 s a request.
modules::dravik_manager::DravikManagerApiClient timezoneClient();

class TimezoneRegionsScreen : public Screen, public ScreenWithExit {
 public:
  explicit TimezoneRegionsScreen(ScreenManager& sm) : SM(sm) {}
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
  modules::dravik_manager::DravikManagerApiClient dravikManagerApi;
  Theme theme;
  std::shared_ptr<glimra::ScrollElement> scroll;
  std::shared_ptr<common::Channel<glimra::ElementList>> populateChan;
  widgets::tasks::Stop stop_;
};

class TimezoneCitiesScreen : public Screen {
 public:
  explicit TimezoneCitiesScreen(ScreenManager& sm) : SM(sm) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double, Point2D, const glimra::ElementList&) override {}

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll_; }

 private:
  ScreenManager& SM;
  modules::dravik_manager::DravikManagerApiClient dravikManagerApi;
  Theme theme;
  TimezoneCityRequest req;
  std::shared_ptr<glimra::ScrollElement> scroll_;
};

}  // namespace varnod::gui::screens
