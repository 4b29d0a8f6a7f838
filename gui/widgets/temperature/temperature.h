// The temperature monitor: every heater of the printer (each tool's nozzle, the bed, the
// chamber) as cells two to a row, each with its icon, temperature and target. A
// clickable monitor shows the tools' material profiles on a tap and goes back to the
// temperatures by itself after 15 s. A background task polls the server once a second
// and hands the heater list to the render thread (the newest list wins).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/glimra/button.h"
#include "gui/glimra/layout.h"
#include "gui/glimra/separator.h"
#include "gui/glimra/text.h"
#include "gui/theme/theme.h"
#include "gui/widgets/tasks/tasks.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/material_profiles/models/models.h"
#include "server/modules/storage_access/models/models.h"
#include "server/modules/table_heat_manager/models/models.h"
#include "server/core/storage/storage.h"

namespace varnod::gui::widgets::temperature {

// 0 shows temperatures only and ignores taps; any other value is clickable.
using TemperatureViewType = int;

// One heater. Index: 1..n the tools' heaters in name order, -1 the bed, -2 the chamber
// in use, -3 the chamber not in use.
struct heaterEntryState {
  int Index = 0;
  std::string HeaterSection;
  int Current = 0;  // °C, rounded half away from zero
  int Target = 0;   // 0: no target
  bool Hidden = false;  // Current is 505 or more
  std::string MaterialProfileName;
  bool operator==(const heaterEntryState&) const = default;
};

struct TemperatureTextColors {
  theme::Color Current;
  theme::Color Target;
  theme::Color NozzleIndex;
};

// The style of a cell's nozzle number: Roboto Black, 13 px.
const glimra::TextPreset& TemperatureNozzleIndex();

// The entries for a heater map: tools (names not starting with "temperature_sensor",
// other than the bed and the chamber) in byte order, then the bed, then the chamber,
// in use when the store copy says "chamber_is_used".
std::vector<heaterEntryState> buildEntryState(const modules::hw_interaction::HeatersData& heaters,
                                              const storage::Storage* store);

class TemperatureView : public glimra::Element {
 public:
  TemperatureView(int index, int current, int target, theme::Theme theme);

  void SetData(int current, int target);
  void SetViewType(TemperatureViewType type);
  void SetMaterialProfileName(const std::string& name);
  void SetTextColors(const TemperatureTextColors& colors);
  int GetType() const { return iconType_; }
  void ChangeType(int index, theme::Theme theme);

  void Free() override;
  glimra::ElementList GetChildren() override;
  double GetOpacity() const override;
  glimra::Point2D GetPosition() const override { return position_; }
  glimra::Point2D GetSize() const override { return size_; }
  void ProcessInputEvent(glimra::SimpleInputEvent& event) override;
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double o) override;
  void SetPosition(glimra::Point2D p) override;
  void SetSize(glimra::Point2D s) override;

  const std::shared_ptr<glimra::Text>& CurrentText() const { return currentText_; }
  const std::shared_ptr<glimra::Text>& TargetText() const { return targetText_; }
  const std::shared_ptr<glimra::Text>& MaterialText() const { return materialText_; }
  const std::shared_ptr<glimra::Text>& NozzleNumber() const { return nozzleIndex_; }
  bool ShowsTarget() const { return showTarget_; }
  TemperatureViewType ViewType() const { return viewType_; }

 private:
  void makeIcon(int index, const theme::Theme& theme);
  void updateLayout();

  glimra::Point2D position_;
  glimra::Point2D size_{0, 56};
  std::optional<double> opacity_;
  TemperatureViewType viewType_ = 0;
  glimra::ElementPtr icon_;
  std::shared_ptr<glimra::CenterLayout> iconSlot_;
  std::shared_ptr<glimra::Text> nozzleIndex_;
  std::shared_ptr<glimra::Text> currentText_, targetText_, materialText_;
  bool showTarget_ = false;
  int iconType_ = 0;
};

std::shared_ptr<TemperatureView> NewTemperatureView(int index, int current, int target, theme::Theme theme);

class TemperatureMonitor : public glimra::Element {
 public:
  TemperatureMonitor();
  ~TemperatureMonitor() override;

  // Sets the monitor up at `size` and starts its data task; again after Free.
  TemperatureMonitor& Create(glimra::Point2D size);
  void SetViewType(TemperatureViewType type);
  TemperatureViewType ViewType() const { return viewType_; }
  void Update(double dt, glimra::Point2D screen);
  void SetTextColors(const TemperatureTextColors& colors);
  void ResetTextColors();
  void SetSplitterColor(theme::Color color);
  void ResetSplitterColor();
  // Rebuilds the grid from a heater list (as each poll's list arrives).
  void BuildGrid(const std::vector<heaterEntryState>& entries);
  void toggleProfiles();

  void Free() override;
  glimra::ElementList GetChildren() override;
  double GetOpacity() const override;
  glimra::Point2D GetPosition() const override { return position_.value_or(glimra::Point2D{}); }
  glimra::Point2D GetSize() const override { return size_.value_or(glimra::Point2D{}); }
  void ProcessInputEvent(glimra::SimpleInputEvent& event) override;
  void ReDraw(glimra::RenderContext& ctx) override;
  void SetOpacity(double o) override;
  void SetPosition(glimra::Point2D p) override;
  void SetSize(glimra::Point2D s) override;

  const std::shared_ptr<glimra::GridLayout>& Grid() const { return mainGrid_; }
  const std::shared_ptr<glimra::Button>& RootButton() const { return rootButton_; }
  const std::vector<heaterEntryState>& LastEntries() const { return lastEntries_; }
  bool ShowsProfiles() const { return showProfiles_; }
  const std::map<int, std::shared_ptr<TemperatureView>>& Cells() const { return entryViews_; }

  // What the data task shares with the monitor. The ports are found by the task (0 until
  // then, and after a read that failed).
  struct Shared {
    tasks::KeptPort hwPort{modules::hw_interaction::kModuleName};
    tasks::KeptPort tablePort{modules::table_heat_manager::kModuleName};
    tasks::KeptPort storagePort{modules::storage_access::kModuleName};
    tasks::KeptPort materialsPort{modules::material_profiles::kName};
    std::atomic<int> viewType{0};
    tasks::Queue<std::vector<heaterEntryState>> pendingUpdates;
  };

 private:
  void ensureRootButton();
  void placeGrid();
  glimra::ElementPtr createEntryElement(const heaterEntryState& entry, bool materials);
  std::shared_ptr<glimra::GridLayout> buildMaterialProfilesGrid(const std::vector<heaterEntryState>& entries);
  std::shared_ptr<glimra::SimpleRect> newSplitter();
  void recolourCells();

  std::optional<glimra::Point2D> position_, size_;
  std::optional<double> opacity_;
  std::shared_ptr<glimra::GridLayout> mainGrid_;
  std::shared_ptr<glimra::Button> rootButton_;
  theme::Theme theme_;
  TemperatureViewType viewType_ = 0;
  bool showProfiles_ = false;
  std::optional<common::Clock::TimePoint> profilesShownAt_;
  std::map<int, std::shared_ptr<TemperatureView>> entryViews_;
  std::shared_ptr<Shared> shared_;
  tasks::Stop stopUpdates_;
  bool started_ = false;
  std::vector<heaterEntryState> lastEntries_;
  TemperatureTextColors textColors_{};
  bool hasTextColors_ = false;
  theme::Color splitterColor_{};
  bool hasSplitter_ = false;
  std::vector<std::shared_ptr<glimra::SimpleRect>> splitters_;
};

// What one module call of a poll may take: a module that takes the request and never
// answers then counts as one that cannot be reached.
inline constexpr std::chrono::seconds kPollCallLimit{3};
void SetPollCallLimitForTesting(std::chrono::nanoseconds limit);

// One poll of the data task: the heater list, or none when the heaters cannot be read.
std::optional<std::vector<heaterEntryState>> fetchEntries(TemperatureMonitor::Shared& shared);

}  // namespace varnod::gui::widgets::temperature
