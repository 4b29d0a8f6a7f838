// Screens 7 ("Сервис", the procedure menu) and 8 (the procedures of one group). Both read
// the services module's list on a loader task and start a procedure through the screen
// manager's start rule, then hand its first form to the player (screen 9), or open the
// player without one when the module answered that the procedure runs but has shown no
// form yet (its 504; the player waits for the first form). When the list cannot be read
// the menu stays empty and says why (the module's refusal in its own words, else
// "Не удалось получить список процедур"); screen 8 then has no group and goes back to
// the menu.
//
// Threads: each visit has its own hand-over of capacity 1 and its own stop signal, so a
// list that arrives after the user left is dropped and its task ends. A start runs on a
// task as well (the start rule asks the playback and the start waits for the module's
// first form), one at a time per screen; a failed start is shown as a notice. The list
// and the start each have a deadline: a module that does not answer in time fails them
// as one that cannot be reached does, and the menu says so in its place.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/glimra/scroll.h"
#include "gui/screens/screen.h"
#include "gui/screens/screen_table.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/services/models/models.h"

namespace varnod::gui::screens {

class ScreenManager;

// How long the list may take (the menu then says that the server did not answer) and a
// start (the module waits up to a second for the procedure's first form after taking
// the printer's G-code queue).
inline constexpr std::chrono::milliseconds kMenuListDeadline{5000};
inline constexpr std::chrono::milliseconds kMenuStartDeadline{10000};
void SetServiceMenuDeadlinesForTesting(std::chrono::milliseconds list, std::chrono::milliseconds start);

// The request data of screen 8: the group whose procedures it lists.
struct InCategoryRequest {
  std::string GroupID;
};

// The group the menu lists only while ShowHiddenServices() is set.
inline constexpr char kHiddenServicesGroup[] = "hidden";

// Group id to its localized title and description.
using ServiceGroupTitles = std::map<std::string, modules::localization::HintOrExplanation>;
ServiceGroupTitles serviceGroupTitles(const modules::localization::Localization& record);
// The group's title; the id itself for a group the record does not name (or names
// without a title, as the record does before the GUI first fetched it).
std::string getGroupTitle(const ServiceGroupTitles& titles, const std::string& group);

// One row of either screen, before it is drawn.
struct serviceMenuRow {
  std::string label;
  std::string group;
  std::optional<std::int32_t> index;  // none: the row opens the group on screen 8
  modules::services::PrintAvailability availability = 0;
  bool disabled = false;  // drawn dimmed; a tap still goes through the start rule
  bool operator==(const serviceMenuRow&) const = default;
};

// Screen 7: the menu entries in order, then the hidden group when it exists and
// `showHidden` is set. A procedure that cannot run during a print is dimmed while
// maintenance is blocked; group rows never are.
std::vector<serviceMenuRow> servicesMenuRows(const modules::services::ServicesList& list,
                                             const ServiceGroupTitles& titles, bool maintenanceDisabled,
                                             bool showHidden);
// Screen 8: the group's procedures in order; none when the list has no such group.
std::optional<std::vector<serviceMenuRow>> servicesGroupRows(const modules::services::ServicesList& list,
                                                             const std::string& group, bool maintenanceDisabled);

// What a loader task hands to the render thread.
struct serviceMenuContent {
  glimra::ElementList rows;
  bool groupMissing = false;  // screen 8: the module does not list the group
};

// One visit's hand-over and stop; the loader task holds only this and its copies.
struct serviceMenuVisit {
  widgets::tasks::Queue<serviceMenuContent> content = widgets::tasks::NewQueue<serviceMenuContent>();
  widgets::tasks::Stop stop = widgets::tasks::NewStop();
};

// Starts procedures from a menu row on a task, one at a time: a tap while a start is on
// its way is ignored, so a double tap sends one start.
class serviceStarter {
 public:
  explicit serviceStarter(ScreenManager& sm) : sm_(sm) {}
  // `back`: the request data the player gives back to screen 8 when it ends; without
  // it the player is entered with the bare form and returns to screen 7.
  void Start(std::string group, std::int32_t index, modules::services::PrintAvailability availability,
             std::optional<InCategoryRequest> back);
  bool Busy() const { return busy_->load(); }

 private:
  ScreenManager& sm_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

class ServicesSelector : public Screen, public ScreenWithExit {
 public:
  explicit ServicesSelector(ScreenManager& sm) : SM(sm), starter_(std::make_shared<serviceStarter>(sm)) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll; }

 private:
  ScreenManager& SM;
  Theme theme;
  std::shared_ptr<glimra::ScrollElement> scroll;
  std::shared_ptr<serviceMenuVisit> updateContentChan;
  std::shared_ptr<serviceStarter> starter_;
};

class ServicesInCategorySelector : public Screen, public ScreenWithExit {
 public:
  explicit ServicesInCategorySelector(ScreenManager& sm) : SM(sm), starter_(std::make_shared<serviceStarter>(sm)) {}
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return scroll; }
  const InCategoryRequest& Request() const { return req; }

 private:
  ScreenManager& SM;
  Theme theme;
  std::shared_ptr<glimra::ScrollElement> scroll;
  std::shared_ptr<serviceMenuVisit> updateContentChan;
  InCategoryRequest req;
  std::shared_ptr<serviceStarter> starter_;
};

// Puts screens 7 and 8 into the table.
void AddServiceMenuScreens(ScreenTable& table, ScreenManager& sm);

}  // namespace varnod::gui::screens
