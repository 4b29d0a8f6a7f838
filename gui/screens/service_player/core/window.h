// What every window of the service player shares: the interface the player drives, the
// form as a window shows it (Snapshot), the callbacks through which a window reports taps
// and asks for editors, and the layout type numbers. Everything here runs on the render
// thread.
//
// Widget data. A window reads the layout's free-form "widget_data" through `WidgetDataMap`:
// its `Values` are the decoded JSON object exactly as the services models give it
// (common::Json: objects, arrays, texts, booleans, null, and numbers that are integers
// or doubles as they were written), and for a type-6 layout `ParamFields` holds the
// "fields" the form decoder already turned into typed `ParamField`s (the decoder takes
// them out of the generic map). Read it only with the readers of widget_data.h, which
// treat every number alike whether it came as an integer or a double, and count a
// missing map, a missing key and null as missing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "gui/glimra/element.h"
#include "gui/theme/theme.h"
#include "server/modules/services/models/models.h"

namespace varnod::gui::screens::service_player {

using Button = modules::services::Button;
using ParamField = modules::services::ParamField;
using ParamValue = modules::services::ParamValue;
using LayoutType = modules::services::LayoutType;

using modules::services::LayoutBattleship;
using modules::services::LayoutDistanceEditor;
using modules::services::LayoutFilamentSelector;
using modules::services::LayoutInputString;
using modules::services::LayoutList;
using modules::services::LayoutMeasurement;
using modules::services::LayoutNotify;
using modules::services::LayoutNozzleSelector;
using modules::services::LayoutParamSelector;
using modules::services::LayoutTemperature;
using modules::services::LayoutTemperatureWithImage;
using modules::services::LayoutToggle;

// The layout's widget data (see the note at the top).
struct WidgetDataMap {
  WidgetDataMap() = default;
  // A generic map alone, as for every layout type but 6 (and in tests).
  WidgetDataMap(common::Json values) : Values(std::move(values)) {}  // NOLINT: implicit on purpose
  WidgetDataMap(common::Json values, std::optional<std::vector<ParamField>> param_fields)
      : Values(std::move(values)), ParamFields(std::move(param_fields)) {}

  common::Json Values = common::Json::object();
  // Present only for a type-6 layout.
  std::optional<std::vector<ParamField>> ParamFields;
};

// The widget data of a decoded layout: the generic map, plus the typed parameters of a
// type-6 layout.
WidgetDataMap WidgetDataOf(const modules::services::Layout& layout);

// One form as a window shows it.
struct Snapshot {
  std::string Title;
  std::string Subtitle;
  std::string Description;
  std::vector<Button> Buttons;
  WidgetDataMap WidgetData;
  double ProgressPct = 0;  // 0..100, at the time the snapshot was made
  theme::Theme ScreenTheme{};
};

// The snapshot of a form: layout texts, a copy of the buttons, the widget data.
Snapshot SnapshotOf(const modules::services::FullForm& form, double progress_pct, const theme::Theme& theme);

struct IntInputRequest {
  std::string Title;
  std::string Unit;
  std::int32_t StartValue = 0;
  std::int32_t LowerBound = 0;
  std::int32_t UpperBound = 0;
  std::int32_t Step = 1;
  std::function<void(std::int32_t)> OnFinish;  // may be unset
};

struct ParamInputRequest {
  ParamField Field;
};

struct StringInputRequest {
  std::string Title;
  std::string Value;     // initial text
  std::string Prefix;    // start of the answer id; empty opens nothing
  std::string CancelID;  // sent when the editor closes without an answer; empty sends nothing
};

// Each may be unset; a window calls only those it needs, on the render thread.
struct Callbacks {
  std::function<void(const Button&)> OnButtonPress;
  std::function<void(const IntInputRequest&)> OnRequestIntInput;
  std::function<void(const ParamInputRequest&)> OnRequestParamInput;
  std::function<void(const StringInputRequest&)> OnRequestStringInput;
};

// One line of a list or toggle page.
struct ToggleField {
  std::string Title;
  std::string Value;
  bool operator==(const ToggleField&) const = default;
};

// The element tree of one form. The player puts Root() into its content cell after the
// window is made and after every SetSnapshot.
class Window {
 public:
  virtual ~Window() = default;
  // Frees the element tree and stops whatever the window runs; the player does not use
  // the window afterwards.
  virtual void Free() = 0;
  virtual glimra::ElementPtr Root() = 0;
  // A new form of the same layout type.
  virtual void SetSnapshot(Snapshot snapshot) = 0;
  // Once per frame, after the frame's stream results were applied.
  virtual void Update(double dt, glimra::Point2D size) = 0;
  // The procedure's progress, 0..100; windows without a bar ignore it.
  virtual void UpdateProgress(double pct) = 0;
};

using WindowPtr = std::unique_ptr<Window>;

}  // namespace varnod::gui::screens::service_player
