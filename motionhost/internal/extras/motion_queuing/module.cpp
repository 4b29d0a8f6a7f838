// The module: the real microcontroller objects as motion queuing sees them, and the
// loader.
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"

#include "motionhost/internal/printer/printer.h"

namespace zelto::motion_queuing {

namespace {

// Holds a bare pointer and does not own the MCU, so the MCU object must outlive each adapter made
// for it.
class McuAdapter final : public McuClock {
 public:
  explicit McuAdapter(mcu::MCU* mcu) : mcu_(mcu) {}
  std::string McuName() const override { return mcu_->GetName(); }
  double EstimatedPrintTime(double eventtime) const override { return mcu_->EstimatedPrintTime(eventtime); }
  std::pair<double, double> CalibrateClock(double print_time, double eventtime) override {
    return mcu_->CalibrateClock(print_time, eventtime);
  }
  bool IsFileOutput() const override { return mcu_->IsFileOutput(); }
  bool IsSimulated() const override { return mcu_->IsSimulated(); }
  double McuFreq() const override { return mcu_->McuFreq(); }

 private:
  mcu::MCU* mcu_;
};

}  // namespace

McuResolver RealMcuResolver() {
  return [](configfile::PrinterObject& obj) -> std::shared_ptr<McuClock> {
    // A real MCU gets a new adapter on each call, so two lookups of one MCU give different clocks.
    // Compare the printer objects, as LookupSteppersync does, and not the clocks.
    if (auto* m = dynamic_cast<mcu::MCU*>(&obj)) return std::make_shared<McuAdapter>(m);
    // The empty owner makes a shared pointer that is non-null but owns nothing. Dropping its last
    // copy therefore leaves the object alone; the printer object has to stay alive by other means.
    if (auto* c = dynamic_cast<McuClock*>(&obj)) return std::shared_ptr<McuClock>(std::shared_ptr<void>(), c);
    return nullptr;
  };
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto mq = TRY(New(config, RealMcuResolver()));
  return configfile::ObjectPtr(std::move(mq));
}

void Register() { printer::RegisterModule("motion_queuing", printer::Module{LoadConfig, {}}); }

}  // namespace zelto::motion_queuing
