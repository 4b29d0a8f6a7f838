#include "motionhost/internal/extras/hall_filament_width_sensor/width_common.h"

#include <cmath>

#include "common/format.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::extras::hall_filament_width_sensor {

namespace {

// Adapts the real tool head to the position interface and shares ownership, so the tool head lives
// at least as long as the view.
class ToolheadView final : public ToolheadPosition {
 public:
  explicit ToolheadView(std::shared_ptr<toolhead::ToolHead> th) : th_(std::move(th)) {}
  std::vector<double> GetPosition() const override { return th_->GetPosition(); }

 private:
  std::shared_ptr<toolhead::ToolHead> th_;
};

}  // namespace

// Prefers an object that implements the interface itself and wraps a real tool head otherwise.
// Returns null when there is no such object or it is of neither kind.
std::shared_ptr<ToolheadPosition> LookupToolheadPosition(configfile::Printer& printer) {
  auto obj = printer.LookupObject("toolhead");
  if (!obj) return nullptr;
  if (auto view = std::dynamic_pointer_cast<ToolheadPosition>(*obj)) return view;
  if (auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(*obj)) return std::make_shared<ToolheadView>(th);
  return nullptr;
}

common::Result<std::shared_ptr<mcu::ADCPin>> SetupWidthAdc(configfile::Printer& printer, const std::string& pin,
                                                           double sample_time, int sample_count,
                                                           std::function<void(double value)> on_reading) {
  pins::PrinterPins* pins = TRY(output_common::LookupPins(printer));
  auto adc = std::dynamic_pointer_cast<mcu::ADCPin>(TRY(pins->SetupPin("adc", pin)));
  if (!adc) return common::Fail(printer.ConfigError("Internal error: pin object has wrong type"));
  adc->SetupADCSample(0.5, sample_time, sample_count, 1, 0., 1., 0);
  reactor::Reactor* reactor = printer.GetReactor();
  // Reports arrive on the link's receive task; the sensors live on the reactor.
  adc->SetupADCCallback([reactor, on_reading = std::move(on_reading)](const std::vector<mcu::ADCSample>& samples) {
    // An empty report leaves the sensor's last reading in place.
    if (samples.empty()) return;
    // Only the newest sample of a report counts. It is copied out because the reactor callback
    // runs later, when the vector may be gone.
    const double value = samples.back().Value;
    reactor->RegisterAsyncCallback([on_reading, value](double) {
      on_reading(value);
      return value::Value();
    });
  });
  return adc;
}

long FlowPercent(double nominal, double width) { return std::lround(100. * nominal * nominal / (width * width)); }

std::string ExtrudeFactorScript(long percent) { return common::Sprintf("M221 S%d", percent); }

}  // namespace zelto::extras::hall_filament_width_sensor
