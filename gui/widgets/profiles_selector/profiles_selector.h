// The per-nozzle profile selector: the material and speed profile that each tool uses,
// as an overview of tiles (with the previewed job's print-time estimate) and, for one
// tool at a time, a picker of all profiles of one kind that previews the highlighted
// profile and assigns it. Speeds of a speed profile can be edited through the owner's
// number editor. Background loops poll the modules once a second; every answer reaches
// the render thread over a queue of capacity 1 that `Update` drains.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/handover/handover.h"
#include "gui/theme/theme.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/tool_selector/tool_selector.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/metadata_analyzer/models/models.h"
#include "server/modules/speed_profiles/api_client/api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"

namespace varnod::gui::widgets::profiles_selector {

using tool_selector::FormButton;
using DirEntries = std::vector<modules::fs_rw::DirEntry>;
using modules::metadata_analyzer::GCodeMetadata;
using modules::metadata_analyzer::MeridanMetadata;
using MaterialProfile = modules::material_profiles::ProfileWithAdditionalData;
using SpeedProfileShort = modules::speed_profiles::SpeedProfileShort;

enum selectorMode : std::uint8_t { ModeOverview = 0, ModeMaterialPicker = 1, ModeSpeedPicker = 2 };
enum pickerProfileKind : std::uint8_t { KindMaterial = 0, KindSpeed = 1 };

// What the owner's whole-number editor is asked to show; it calls OnFinish with the
// accepted value.
struct IntInputRequest {
  std::string Title;
  std::string Unit;
  int StartValue = 0;
  int LowerBound = 0;
  int UpperBound = 0;
  int Step = 0;
  std::function<void(int)> OnFinish;
};

struct Callbacks {
  std::function<void(const FormButton&)> OnButtonPress;
  // Without it no speed can be edited.
  std::function<void(const IntInputRequest&)> OnRequestIntInput;
};

struct toolProfilesUpdate {
  std::map<int, std::string> Names;
  std::map<int, std::string> Paths;
};

struct speedStateUpdate {
  toolProfilesUpdate Profiles;
  bool Inverted = false;
  bool HasInversion = false;
  int SpeedMode = 0;
  bool HasSpeedMode = false;
  int SpeedLimit = 0;
  bool HasSpeedLimit = false;
};

struct materialProfilePreviewUpdate {
  std::string Path;
  std::optional<MaterialProfile> Profile;
  std::optional<common::Error> Err;
};

struct speedProfilePreviewUpdate {
  std::string Path;
  std::optional<SpeedProfileShort> Profile;
  std::optional<common::Error> Err;
};

struct applyProfileResult {
  int ToolID = 0;
  std::string Path;
  std::string Name;
  std::optional<common::Error> Err;
};

struct timeCalculationResult {
  std::uint64_t ID = 0;
  int Progress = 0;
  double PrintTime = 0;
  std::optional<common::Error> Err;
  bool Finished = false;
};

// The speed keys in the preview's order, with their labels.
struct speedField {
  const char* key;
  const char* label;
};
const std::vector<speedField>& SpeedFields();

// Each of the five speeds lowered to at most `limit`; nothing without a profile.
void limitSpeedProfile(SpeedProfileShort* profile, int limit);
// The last element of a profile path, as the tiles name speed profiles.
std::string profileNameOfPath(const std::string& path);
// "%d ч. %d м." of whole hours and the minutes within the hour.
std::string formatEstimate(double seconds);

// The preview's entries: a name over its value, in `White`.
glimra::ElementPtr buildToggleFieldEntry(const theme::Theme& theme, const std::string& name, const std::string& value,
                                         bool underlined);
// The entries row by row, two to a row; an odd count leaves the last cell empty.
glimra::ElementPtr previewGrid(glimra::ElementList entries);
glimra::ElementPtr buildPreviewFieldsGrid(const theme::Theme& theme,
                                          const std::vector<std::pair<std::string, std::string>>& fields,
                                          bool underlined);
// "Загрузка профиля..." while a preview loads, else "Выберите профиль".
glimra::ElementPtr previewPlaceholder(const theme::Theme& theme, bool loading);
// The fraction of the list's scroll range at which the path's row (73 px a row, the
// directories not listed) is at the top: none for a path not listed or without a list.
std::optional<double> scrollPositionOf(const DirEntries& entries, const std::string& path,
                                       const glimra::ScrollElement* list);

// The print-time estimate from the slicer's own preset times.
bool isManualSpeedProfileName(const std::string& name);
std::vector<int> meridanPresetIDs(const std::string& name, bool zero_based);
std::vector<int> meridanPrintToolIDs(const std::optional<MeridanMetadata>& meta, bool inverted,
                                     const std::vector<int>& tools);
std::optional<double> meridanPresetPrintTime(const std::optional<MeridanMetadata>& meta,
                                             const std::map<int, std::string>& speed_names, bool inverted,
                                             const std::vector<int>& tools);

class ServicePlayerProfilesSelector;

// The picker of the current mode: what the selector's frame asks of it.
class picker {
 public:
  explicit picker(ServicePlayerProfilesSelector& s) : s_(s) {}
  virtual ~picker() = default;
  virtual std::string title() const = 0;
  virtual glimra::ElementList buildListElements() = 0;
  virtual void rightContent(glimra::ElementPtr& preview, glimra::ElementPtr& action) = 0;
  // The fraction at which the path's row is at the top of the list; none when not listed.
  virtual std::optional<double> scrollPositionForPath(const std::string& path) = 0;
  virtual void switchTo(int tool) = 0;

 protected:
  ServicePlayerProfilesSelector& s_;
};

class materialPicker : public picker {
 public:
  using picker::picker;
  std::string title() const override;
  glimra::ElementList buildListElements() override;
  void rightContent(glimra::ElementPtr& preview, glimra::ElementPtr& action) override;
  std::optional<double> scrollPositionForPath(const std::string& path) override;
  void switchTo(int tool) override;
  void requestPreview(const std::string& path);
  void applySelectedProfile();
  glimra::ElementPtr buildPreviewGrid();
  // The profile entries (directories left out): those some tool uses first.
  DirEntries orderedProfiles() const;
  void onPreview(const materialProfilePreviewUpdate& u);
};

class speedPicker : public picker {
 public:
  using picker::picker;
  std::string title() const override;
  glimra::ElementList buildListElements() override;
  void rightContent(glimra::ElementPtr& preview, glimra::ElementPtr& action) override;
  std::optional<double> scrollPositionForPath(const std::string& path) override;
  void switchTo(int tool) override;
  void requestPreview(const std::string& path);
  void applySelectedProfile();
  glimra::ElementPtr buildPreviewGrid();
  bool isReadonly(const std::string& path) const;
  void requestFieldEdit(const std::string& key, const std::string& label, int shown);
  void saveFieldValue(const std::string& path, const std::string& key, int value);
  void onPreview(const speedProfilePreviewUpdate& u);
};

class ServicePlayerProfilesSelector {
 public:
  ServicePlayerProfilesSelector(theme::Theme theme, Callbacks callbacks, bool show_speed, bool show_materials,
                                std::string previewed_file);
  ~ServicePlayerProfilesSelector();
  ServicePlayerProfilesSelector(const ServicePlayerProfilesSelector&) = delete;
  ServicePlayerProfilesSelector& operator=(const ServicePlayerProfilesSelector&) = delete;

  const std::shared_ptr<glimra::GridLayout>& Root() const { return root_; }
  void SetTitle(const std::string& title);
  void SetDescription(const std::string& description);
  void SetButtons(const std::vector<FormButton>& buttons);
  void SetTools(const std::vector<int>& tools);
  void SetTheme(const theme::Theme& theme);
  void SetCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  void SetMetadata(const GCodeMetadata& metadata);
  void SetMeridanMetadata(const std::optional<MeridanMetadata>& metadata);
  void Update(double dt, glimra::Point2D screen);
  void Free();

  // For tests and the gallery.
  selectorMode Mode() const { return mode_; }
  int SelectedToolID() const { return selectedToolID_; }
  const glimra::ElementPtr& Content() const { return content_; }
  const std::shared_ptr<glimra::ScrollElement>& PickerList() const { return pickerScroll_; }
  const std::shared_ptr<glimra::GridLayout>& PickerPanel() const { return pickerRightGrid_; }
  const std::map<int, std::string>& MaterialToolNames() const { return materialToolNames_; }
  const std::map<int, std::string>& SpeedToolNames() const { return speedToolNames_; }
  const std::string& SelectedMaterialPath() const { return selectedMaterialPath_; }
  const std::string& SelectedSpeedPath() const { return selectedSpeedPath_; }
  const std::string& SelectedSpeedName() const { return selectedSpeedName_; }
  const std::optional<SpeedProfileShort>& SelectedSpeedPreview() const { return selectedSpeedPreview_; }
  const std::optional<MaterialProfile>& SelectedMaterialPreview() const { return selectedMaterialPreview_; }
  bool SpeedProfilesLoaded() const { return speedProfilesLoaded_; }
  int SpeedMode() const { return speedMode_; }
  int SpeedLimit() const { return speedLimit_; }
  bool ToolsInverted() const { return toolsInverted_; }
  double CalculatedTime() const { return calculatedTime_; }
  bool CalculatingTime() const { return calculatingTime_; }
  int TimeCalcProgress() const { return timeCalcProgress_; }
  std::uint64_t TimeCalculationID() const { return timeCalculationID_; }
  const tasks::Queue<timeCalculationResult>& TimeCalculationQueue() const { return timeCalculationC_; }
  std::vector<int> getTools() const;
  bool hasTool(int tool) const;
  void startTimeCalculation();
  materialPicker Materials() { return materialPicker(*this); }
  speedPicker Speeds() { return speedPicker(*this); }

 private:
  friend class materialPicker;
  friend class speedPicker;

  // What the background tasks share with the selector: they never touch the widget.
  struct shared {
    mutable std::shared_mutex toolsMu;
    std::vector<int> tools;
    // The modules' clients, each on a port that the first task to need it looks up (the
    // selector is made on the render thread, which must not wait for the resolver).
    modules::hw_interaction::HwInteractionApiClient hardwareAPI() const;
    modules::material_profiles::MaterialProfilesApiClient materialsAPI() const;
    modules::speed_profiles::SpeedProfilesApiClient speedsAPI() const;
    modules::storage_access::StorageAccessApiClient storageAPI() const;
    mutable tasks::KeptPort hardwarePort{modules::hw_interaction::kModuleName};
    mutable tasks::KeptPort materialsPort{modules::material_profiles::kName};
    mutable tasks::KeptPort speedsPort{modules::speed_profiles::kName};
    mutable tasks::KeptPort storagePort{modules::storage_access::kModuleName};
    tasks::Queue<toolProfilesUpdate> materialToolProfilesC = tasks::NewQueue<toolProfilesUpdate>();
    tasks::Queue<speedStateUpdate> speedToolProfilesC = tasks::NewQueue<speedStateUpdate>();
    tasks::Queue<DirEntries> materialsC = tasks::NewQueue<DirEntries>();
    tasks::Queue<DirEntries> speedProfilesC = tasks::NewQueue<DirEntries>();
    tasks::Queue<materialProfilePreviewUpdate> materialPreviewC = tasks::NewQueue<materialProfilePreviewUpdate>();
    tasks::Queue<speedProfilePreviewUpdate> speedPreviewC = tasks::NewQueue<speedProfilePreviewUpdate>();
    tasks::Queue<applyProfileResult> materialApplyResultC = tasks::NewQueue<applyProfileResult>();
    tasks::Queue<applyProfileResult> speedApplyResultC = tasks::NewQueue<applyProfileResult>();
    // Which preview request is the newest: an older one hands nothing over, so that it
    // cannot take the place of the newest result in the queue before it is read.
    struct previewGate {
      std::mutex mu;
      std::uint64_t newest = 0;
      std::uint64_t Next() {
        std::lock_guard lock(mu);
        return ++newest;
      }
      std::uint64_t Current() {
        std::lock_guard lock(mu);
        return newest;
      }
      template <typename T>
      void Offer(std::uint64_t request, common::Channel<T>& q, T value) {
        std::lock_guard lock(mu);
        if (request == newest) OfferNewest(q, std::move(value));
      }
    };
    mutable previewGate materialPreviews;
    mutable previewGate speedPreviews;
    std::vector<int> getTools() const;
  };
  static void fetchMaterialToolProfiles(const shared& sh);
  static void fetchMaterials(const shared& sh);
  static void fetchSpeedState(const shared& sh);
  static void recalculateTime(std::string path, GCodeMetadata metadata, std::uint64_t id, tasks::Stop stop,
                              tasks::Queue<timeCalculationResult> out);

  std::unique_ptr<picker> currentPicker();
  void rebuildContent();
  glimra::ElementPtr buildOverviewView();
  glimra::ElementPtr createOverviewSlot(int tool, pickerProfileKind kind);
  glimra::ElementPtr buildPickerView();
  void switchToOverview();
  // The part of opening a picker that both kinds share: its mode, its tool and the list
  // to scroll to the tool's profile once laid out.
  void openPicker(selectorMode mode, int tool, const std::string& tool_path);
  // A row tap: the rebuilt list keeps its place instead of scrolling to an anchor.
  void keepListPlace();
  // "Выбрать для сопла N", or a blank when there is nothing to assign.
  glimra::ElementPtr assignButton(bool offered, std::function<void()> apply);
  void invalidateCalculatedTime();
  void updatePickerList();
  void updatePickerRightPanel();
  void restorePickerScrollIfNeeded();
  void applySpeedState(const speedStateUpdate& u);
  void onApplied(const applyProfileResult& r, std::map<int, std::string>& names, std::map<int, std::string>& paths);
  void onTimeCalculation(const timeCalculationResult& r);
  std::string speedProfileNameByPath(const std::string& path) const;
  void updateTimeEstimate();
  bool hasManualSpeedProfile() const;
  // Runs `fn` on a task with the shared state; the task keeps nothing of the widget.
  void startTask(std::string name, std::function<void(const shared&)> fn);

  theme::Theme theme_;
  Callbacks callbacks_;
  std::string title_, description_;
  std::vector<FormButton> buttons_;
  bool showSpeed_ = false;
  bool showMaterials_ = false;
  std::shared_ptr<glimra::GridLayout> root_;
  glimra::ElementPtr content_;
  std::shared_ptr<shared> shared_ = std::make_shared<shared>();
  selectorMode mode_ = ModeOverview;
  std::map<int, std::string> materialToolNames_, materialToolPaths_;
  std::map<int, std::string> speedToolNames_, speedToolPaths_;
  bool toolsInverted_ = false;
  int selectedToolID_ = -1;
  std::string selectedMaterialPath_, selectedMaterialToolPath_;
  std::optional<MaterialProfile> selectedMaterialPreview_;
  std::string loadingMaterialPreviewPath_;
  std::string selectedSpeedPath_, selectedSpeedToolPath_, selectedSpeedName_;
  std::optional<SpeedProfileShort> selectedSpeedPreview_;
  std::string loadingSpeedProfilePreview_;
  DirEntries materials_;
  DirEntries speedProfiles_;
  int speedMode_ = 1;
  int speedLimit_ = 500;
  std::shared_ptr<glimra::ScrollElement> pickerScroll_;
  double pickerScrollPos_ = 0;
  std::string pickerScrollAnchor_;
  std::shared_ptr<glimra::GridLayout> pickerRightGrid_;
  bool needsScrollRestore_ = false;
  tasks::Stop stopCh_ = tasks::NewStop();
  // A calculation hands its reports over a queue of its own, made when it starts: a
  // report of a calculation that is no longer wanted can then never take the place of
  // the final result of the current one.
  tasks::Queue<timeCalculationResult> timeCalculationC_ = tasks::NewQueue<timeCalculationResult>();
  std::string previewedFile_;
  GCodeMetadata gcodeMetadata_;
  std::optional<MeridanMetadata> meridanMetadata_;
  double calculatedTime_ = -1;
  bool calculatingTime_ = false;
  int timeCalcProgress_ = 0;
  bool speedProfilesLoaded_ = false;
  std::uint64_t timeCalculationID_ = 0;
  // Editor callbacks outlive nothing: they reach the selector only while this is set.
  std::shared_ptr<ServicePlayerProfilesSelector*> self_;
};

}  // namespace varnod::gui::widgets::profiles_selector
