// The nozzle-diameter selector: one tile per tool with its nozzle diameter; a tap opens a
// picker of the offered diameters, whose save button stores the choice in the server's
// settings store (storage-access). Loads and saves run on tasks of their own.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/glimra/layout.h"
#include "gui/glimra/scroll.h"
#include "gui/theme/theme.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/tool_selector/tool_selector.h"
#include "server/modules/storage_access/models/models.h"

namespace varnod::gui::widgets::nozzles_selector {

using MeridanNozzleType = int;
using tool_selector::FormButton;

struct Callbacks {
  std::function<void(const FormButton&)> OnButtonPress;
};

struct nozzleOption {
  MeridanNozzleType NozzleType;
  std::string Diameter;
};
// What the selector offers, in this order.
const std::vector<nozzleOption>& NozzleOptions();
// The diameter shown for a code: "-" for a code without a row.
std::string DiameterOf(MeridanNozzleType type);
// Tools 0 and 1 only, each once, ascending.
std::vector<int> normalizeTools(const std::vector<int>& tools);

enum selectorMode : std::uint8_t { ModeOverview = 0, ModePicker = 1 };

struct loadResult {
  std::map<int, MeridanNozzleType> Values;
  std::optional<common::Error> Err;
};
struct saveResult {
  int Tool = 0;
  MeridanNozzleType NozzleType = 0;
  std::optional<common::Error> Err;
};

class NozzlesSelector {
 public:
  NozzlesSelector(theme::Theme theme, Callbacks callbacks);
  ~NozzlesSelector();

  const std::shared_ptr<glimra::GridLayout>& Root() const { return root_; }
  void SetTitle(const std::string& title);
  void SetDescription(const std::string& description);
  void SetButtons(const std::vector<FormButton>& buttons);
  void SetTools(const std::vector<int>& tools);
  void SetTheme(const theme::Theme& theme);
  void SetCallbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  void Reload();
  void Update(double dt, glimra::Point2D screen);
  void Free();

  // For tests and the gallery.
  selectorMode Mode() const { return mode_; }
  int SelectedTool() const { return selectedTool_; }
  MeridanNozzleType SelectedType() const { return selectedType_; }
  bool Loaded() const { return loaded_; }
  bool Saving() const { return saving_; }
  const std::vector<int>& Tools() const { return tools_; }
  const std::map<int, MeridanNozzleType>& Values() const { return values_; }
  const glimra::ElementPtr& Content() const { return content_; }
  const std::shared_ptr<glimra::ScrollElement>& PickerList() const { return pickerScroll_; }
  const std::shared_ptr<glimra::GridLayout>& PickerPanel() const { return pickerRightGrid_; }
  void switchToPicker(int tool);
  void switchToOverview();
  void pickType(MeridanNozzleType type);
  void saveSelected();

 private:
  void rebuildContent();
  glimra::ElementPtr buildOverview();
  glimra::ElementPtr buildPicker();
  glimra::ElementPtr createOverviewSlot(int tool);
  glimra::ElementList buildPickerListElements();
  void buildPickerRightContent(glimra::ElementPtr& top, glimra::ElementPtr& save);
  void updatePickerList();
  void updatePickerRightPanel();

  theme::Theme theme_;
  Callbacks callbacks_;
  std::string title_, description_;
  std::vector<FormButton> buttons_;
  std::vector<int> tools_ = {0, 1};
  std::shared_ptr<glimra::GridLayout> root_;
  glimra::ElementPtr content_;
  // The storage module, found by the load and save tasks.
  std::shared_ptr<tasks::KeptPort> port_ = std::make_shared<tasks::KeptPort>(modules::storage_access::kModuleName);
  selectorMode mode_ = ModeOverview;
  int selectedTool_ = -1;
  MeridanNozzleType selectedType_ = 0;
  std::map<int, MeridanNozzleType> values_;
  bool loaded_ = false;
  bool saving_ = false;
  std::shared_ptr<glimra::ScrollElement> pickerScroll_;
  std::shared_ptr<glimra::GridLayout> pickerRightGrid_;
  tasks::Queue<loadResult> loadC_ = tasks::NewQueue<loadResult>();
  tasks::Queue<saveResult> saveC_ = tasks::NewQueue<saveResult>();
};

}  // namespace varnod::gui::widgets::nozzles_selector
