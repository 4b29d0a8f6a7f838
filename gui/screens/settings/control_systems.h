// The control-system settings: screen 16 lists the settings module's groups, screen 17
// edits one group (switches, check boxes, numbers, choices, the brightness slider, a
// procedure link), screen 29 edits one choice setting. Every save and reload runs on a
// task and reaches the render thread through the screens' queues, so a settings module
// that does not answer never holds a frame; a failed save is shown as a notification
// wherever the user is when it ends (a save goes on when its screen is left) and, while
// the visit lasts, the reload then shows what the module kept.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sync.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/common.h"
#include "gui/screens/screen.h"
#include "gui/screens/settings/request_deadline.h"
#include "gui/screens/settings/settings_requests.h"
#include "gui/widgets/input/numeric.h"
#include "gui/widgets/slider/slider.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/settings/models/common.h"

namespace varnod::gui::screens {

using modules::settings::SettingsEntry;
using modules::settings::SettingsList;

inline constexpr char kFeedLockKey[] = "enc_used_%d_used_in_fss";
inline constexpr auto kBrightnessPeriod = std::chrono::milliseconds(50);

// ---- Rules of the entries, shared by the three screens ----

// The groups screen 16 lists, by index: non-empty, not the theme hue (it has its own
// entry), gatekept ones only when asked for.
std::vector<std::size_t> visibleGroups(const SettingsList& list, bool show_gatekept);
// A boolean's state text: "Включ"/"Выключ" with the ending of he_bool, it_bool, she_bool;
// otherwise true or false followed by the unit.
std::string boolToText(bool on, const std::string& unit);
// A number with one decimal followed directly by its unit.
std::string floatValueText(double value, const std::string& unit);
// The only unmet requirement is a running, unpaused print.
bool isPauseGated(const SettingsEntry& entry);
// On, and the only unmet requirement is the tool's filament slip control still being on;
// the tool, or none.
std::optional<std::int32_t> slipOutLockTarget(const SettingsEntry& entry);
// The brightness range: [ValidateRange[0], ValidateRange[1]] when both are numbers and
// the upper is greater, else [0, 100].
std::pair<double, double> brightnessRange(const SettingsEntry& entry);
// What the user reads of a refused save of `entry` (null when the screen does not hold
// it): the settings module's unmet conditions as the steps that meet them, named by the
// settings the user sees; its range refusal as the entry's allowed range; its other
// refusals of the value in plain words; any other words of the module as they stand, and
// the screen's own when there are none.
std::string saveErrorText(const common::Error& e, const SettingsEntry* entry);
// The item of the choice with that id, or none.
std::optional<modules::settings::ChoiceItem<common::Json>> choiceItem(const SettingsEntry& entry,
                                                                      const std::string& id);

// ---- Screen 16 ----

class ControlSystemsTogglesScreen : public Screen, public ScreenWithExit {
 public:
  explicit ControlSystemsTogglesScreen(ScreenManager& sm) : SM(sm) {}
  ~ControlSystemsTogglesScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& List() const { return list_; }
  bool ShowsGatekept() const { return showGatekeptSettings_; }
  double LastScroll() const { return lastScroll_; }
  // The "[DBG] Autopilot" row's action.
  void startAutopilot();

 private:
  void populateToggles();
  // Appends a row (the button, a spacer, a rule, a spacer) for `group`, or with `press`
  // as its action.
  glimra::ElementList addEntry(const std::string& title, glimra::ElementList rows, SettingsGroup group,
                               const Theme& theme, std::function<void()> press = nullptr);
  void openGroup(const SettingsGroup& group);

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> list_;
  std::shared_ptr<common::Channel<glimra::ElementList>> populateChan_;
  widgets::tasks::Stop stop_;
  std::shared_ptr<CachedPort> settings_ = std::make_shared<CachedPort>("settings");
  double lastScroll_ = 0;
  bool showGatekeptSettings_ = false;
};

// ---- Screen 17 ----

// One visit of the group editor (one Create until the screen is left): its tasks hand
// their results to this visit only, so a reload that comes after the user left, or
// opened another group, is dropped instead of landing on what is shown then. The saves
// themselves outlive the visit, and a refusal is told wherever the user is.
struct editorVisit {
  widgets::tasks::Stop stop = widgets::tasks::NewStop();
  // The group's first id, by which a reload finds it again.
  std::string firstID;
  // What a save's reload found: the group, or none when the list could not be read (the
  // saved value, when the save went through, is then shown as saved).
  struct reload {
    std::optional<SettingsGroup> group;
    std::string key;
    common::Json value;
    bool saved = false;
  };
  common::Channel<reload> reloads{10};
  // Work for the render thread while the visit lasts (the pull-down panel's refresh).
  RenderQueue later;
  bool Live() const { return !stop->Fired(); }
};

struct brightnessUpdate {
  double value = 0;
  bool final = false;
  // The visit the slider belongs to: its group is reloaded after the final save.
  std::shared_ptr<editorVisit> visit;
  // The slider's entry, whose range a refusal names.
  SettingsEntry entry;
};

class ControlSystemEditorScreen : public Screen, public ScreenWithExit {
 public:
  explicit ControlSystemEditorScreen(ScreenManager& sm);
  ~ControlSystemEditorScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const SettingsGroup& CurrentView() const { return currentView_; }
  const glimra::ElementPtr& LeftColumn() const { return leftHolder_; }
  const glimra::ElementPtr& Body() const { return bodyHolder_; }
  widgets::input::InputReal* Keyboard() const { return inputKeyboard_.get(); }
  // The slider's report of a position (0..1) of the brightness entry.
  void offerBrightness(const SettingsEntry& entry, double position, bool final);

  // Saves on a task within the save deadline: the notification on failure, then the
  // group is reloaded for this visit.
  void saveValue(const std::string& key, const common::Json& value);
  void offerSlipOff(const std::string& key, std::int32_t target);

 private:
  glimra::ElementPtr createLeftColumn(const SettingsGroup& group);
  glimra::ElementPtr createEditor(const SettingsEntry& entry);
  glimra::ElementPtr createSecondaryEditors(const SettingsGroup& group);
  glimra::ElementPtr createSecondaryEditor(const SettingsEntry& entry);
  glimra::ElementPtr newBrightnessSlider(const SettingsEntry& entry);
  glimra::ElementPtr createFloatValue(const SettingsEntry& entry, double value);
  glimra::ElementPtr createCheckmarkToggle(const SettingsEntry& entry, bool value);
  glimra::ElementPtr createChoiceValue(const SettingsEntry& entry);
  void rebuild();
  void startService(const SettingsEntry& entry);
  void endVisit();

  ScreenManager& SM;
  Theme theme_;
  SettingsGroup currentView_;
  std::shared_ptr<CachedPort> settings_ = std::make_shared<CachedPort>("settings");
  std::shared_ptr<editorVisit> visit_;
  std::shared_ptr<glimra::GridLayout> leftHolderGrid_, bodyHolderGrid_;
  glimra::ElementPtr leftHolder_, bodyHolder_;
  std::unique_ptr<widgets::input::InputReal> inputKeyboard_;
  std::shared_ptr<common::Channel<brightnessUpdate>> brightnessUpdates_;
  widgets::tasks::Stop brightnessStop_;
};

// ---- Screen 29 ----

// What a save of the choice editor hands to the visit that started it.
struct choiceOutcome {
  enum Kind { kSaved, kRefused } kind = kSaved;
  ControlSystemChoiceEditorRequest next;  // kSaved: the editor with the saved value
};

class ControlSystemChoiceEditorScreen : public Screen, public ScreenWithExit {
 public:
  explicit ControlSystemChoiceEditorScreen(ScreenManager& sm) : SM(sm) {}
  ~ControlSystemChoiceEditorScreen() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::Button>& SaveButton() const { return save_; }
  const std::vector<std::shared_ptr<glimra::Button>>& Rows() const { return rows_; }

 private:
  void savePressed(const ControlSystemChoiceEditorRequest& req);
  void backPressed(const ControlSystemChoiceEditorRequest& req);
  void endVisit();

  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<CachedPort> settings_ = std::make_shared<CachedPort>("settings");
  widgets::tasks::Stop visit_;
  std::shared_ptr<common::Channel<choiceOutcome>> outcomes_;
  std::shared_ptr<glimra::Button> save_;
  std::vector<std::shared_ptr<glimra::Button>> rows_;
};

}  // namespace varnod::gui::screens
