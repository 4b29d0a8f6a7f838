// The "buttons" printer object: debounced inputs for the modules that act on a button.
// An analog button is pressed while the resistance computed from its pin's readings lies
// strictly between two bounds; several buttons may share one analog pin. Each change of
// a debounced state reaches the button's callback on the reactor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::buttons {

// (time of the last raw change, 1 pressed or 0 released).
using ButtonCallback = std::function<void(double eventtime, int state)>;

// How long an analog reading must stay on one side of a bound before it counts.
inline constexpr double kAdcStableTime = 0.025;
inline constexpr double kAdcReportTime = 0.015;
inline constexpr double kAdcSampleTime = 0.001;
inline constexpr int kAdcSampleCount = 6;

// One input's debounced state. Each raw change that differs from the debounced state
// schedules a check `delay` seconds later; the check adopts the raw state when it still
// differs and the last raw change is at least `delay` old. Before the first adopted state
// any raw state counts as a change. Reactor thread only.
class Debouncer {
 public:
  Debouncer(reactor::Reactor* reactor, double delay, ButtonCallback callback);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  void Raw(double eventtime, int state);

 private:
  double Check(double eventtime);

  reactor::Reactor* reactor_;
  double delay_;
  ButtonCallback callback_;
  reactor::TimerPtr timer_;
  std::optional<int> debounced_;
  int raw_ = 0;
  double last_change_ = 0;
};

// The pressed state of a reading (0..1 of the full scale) for a button with bounds in
// ohms behind a pull-up of `pullup` ohms.
bool AdcPressed(double reading, double lower, double upper, double pullup);

class PrinterButtons final : public configfile::PrinterObject, public std::enable_shared_from_this<PrinterButtons> {
 public:
  static common::Result<std::shared_ptr<PrinterButtons>> New(const configfile::ConfigWrapper& config);

  // A digital pin. Only a simulated microcontroller takes one (it never reports a
  // change); the board firmware has no button scanning.
  common::Status RegisterDebounceButton(const std::string& pin, ButtonCallback callback,
                                        const configfile::ConfigWrapper& config);
  // An analog pin sampled by the microcontroller.
  common::Status RegisterDebounceADCButton(const std::string& pin, double lower, double upper, double pullup,
                                           ButtonCallback callback, const configfile::ConfigWrapper& config);
  // Feeds readings (on the reactor) as the analog pin's callback does; for the pin's
  // buttons in registration order.
  void HandleAdcReadings(const std::string& pin, double eventtime, double reading);

 private:
  struct AdcButton {
    double lower, upper, pullup;
    std::unique_ptr<Debouncer> debouncer;
    std::optional<bool> candidate;  // the state of the latest readings
    double candidate_since = 0;
    std::optional<bool> reported;  // the last state handed to the debouncer
  };
  struct AdcGroup {
    std::shared_ptr<mcu::ADCPin> adc;
    std::vector<AdcButton> buttons;
  };
  explicit PrinterButtons(configfile::Printer* printer) : printer_(printer) {}

  configfile::Printer* printer_;
  std::map<std::string, AdcGroup> adc_groups_;
  std::vector<std::unique_ptr<Debouncer>> digital_buttons_;
};

// Loads (or finds) the "buttons" object.
common::Result<std::shared_ptr<PrinterButtons>> Load(const configfile::ConfigWrapper& config);

void Register();

}  // namespace zelto::buttons
