// Screen 19, "Мониторинг": a service view of the printer's sensors and stored calibration
// values. While it is shown a task reads, once a second, the motion host's objects, the
// heater types, the printer model and tools, the settings store and the filament-slip
// state, and turns them into the rows of a fixed table, two a line in a scroll list. A row
// whose source this printer lacks is left out; a row whose source lacks the value is an
// empty cell.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/sync.h"
#include "gui/glimra/scroll.h"
#include "gui/screens/print/print_info.h"
#include "gui/screens/screen.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/hw_interaction/models/models.h"

namespace varnod::gui::screens {

// One poll's snapshot of everything the rows read.
struct fullState {
  std::optional<modules::gcode_player::FilamentSlipoutState> filamentSlipoutState;
  hwdata::Printer printer;
  std::vector<modules::hw_interaction::PrinterToolResponse> tools;
  common::Json immediateZeltoStatus = common::Json::object();  // object name -> its status
  std::map<std::string, hwdata::HeaterType> hwMonitor;         // heater section -> type
  common::Json storageDump = common::Json::object();           // settings key -> value
  // The bed's shown temperature from its heat manager; none when that failed.
  std::optional<std::int32_t> tableVisualTemperature;
};

// A row's reading: the value (null, a bool, a number, a string or a list) and whether the
// row is an empty cell or left out.
struct pulledValue {
  common::Json value;
  bool blank = false;
  bool hide = false;
};

// The text of a value with its unit: "Да"/"Нет" for a bool, "%.0f %s" for °C and %,
// "%.2f %s" for other numbers (the blank stays with an empty unit).
std::string monitoringFormatValue(const common::Json& value, const std::string& unit);
// The rows of the table for one snapshot, in table order.
std::vector<entry> monitoringBuildEntries(const fullState& state);
// One poll against the modules (the ports given); none when the motion host's objects
// cannot be read, which keeps the rows on screen with their values blanked.
std::optional<std::vector<entry>> monitoringPoll(int hw_port, int heaters_port, int storage_port, int player_port);

class Monitoring : public Screen, public ScreenWithExit {
 public:
  explicit Monitoring(ScreenManager& sm) : SM(sm) {}
  ~Monitoring() override;
  glimra::ElementPtr Create(Point2D size, const Theme& theme, ScreenIndex previous, ScreenIndex id,
                            const std::any& data) override;
  void Update(double dt, Point2D size, const glimra::ElementList& children) override;
  void OnScreenExit() override;

  const std::shared_ptr<glimra::ScrollElement>& Scroll() const { return scroll_; }

 private:
  ScreenManager& SM;
  Theme theme_;
  std::shared_ptr<glimra::ScrollElement> scroll_;
  // A poll's rows; none when the readings could not be taken.
  std::shared_ptr<common::Channel<std::optional<std::vector<entry>>>> update_;
  std::vector<entry> shownRows_;
  std::shared_ptr<common::Signal> stopPolling_;
};

}  // namespace varnod::gui::screens
