/*
 * Turns the converters' own sensor classes into the Sensor interface and keeps the table of
 * factories by which a configuration section picks one. RegisterSensorTypes fills the table, and
 * NewSensorFromConfig looks up the section's type and runs its factory, which builds the converter
 * and wraps it. The adapters forward calls to the wrapped object and share its ownership, while
 * the board is only referenced. One lock guards the table; the factories run outside it.
 */
#include "motionhost/internal/extras/load_cell/sensor.h"

#include <mutex>
#include <type_traits>

#include "common/format.h"
#include "motionhost/internal/extras/ads1220/ads1220.h"
#include "motionhost/internal/extras/ads131m0x/ads131m0x.h"
#include "motionhost/internal/extras/dravik_load_cell/dravik_load_cell.h"
#include "motionhost/internal/extras/hx71x/hx71x.h"

namespace zelto::load_cell {

namespace {

class BoardView final : public SensorMcu {
 public:
  explicit BoardView(mcu::MCU& board) : board_(board) {}
  double EstimatedPrintTime(double eventtime) override { return board_.EstimatedPrintTime(eventtime); }
  bool IsFileOutput() override { return board_.IsFileOutput(); }
  mcu::MCU* Board() override { return &board_; }

 private:
  mcu::MCU& board_;
};

// The board's own converter as a sensor: its range is always the 16-bit scale, and it
// streams only while someone listens.
class DravikAdapter final : public Sensor,
                            public TriggerAnalogSensor,
                            public PollOnDemandSensor,
                            public SampleRateSensor,
                            public SamplingHoldSensor {
 public:
  // The board is read from sensor_, not from the parameter, which has been moved from by then.
  // This relies on sensor_ being declared before mcu_, because members are initialised in the
  // order of declaration.
  explicit DravikAdapter(std::shared_ptr<dravik_load_cell::DravikLoadCellSensor> s)
      : sensor_(std::move(s)), mcu_(ViewOf(*sensor_->GetMcu())) {}
  common::Status AddClient(bulk_sensor::ClientCallback cb) override { return sensor_->AddClient(std::move(cb)); }
  std::shared_ptr<SensorMcu> GetMcu() override { return mcu_; }
  std::pair<std::int64_t, std::int64_t> GetRange() override { return {0, 65535}; }
  int GetSamplesPerSecond() override { return sensor_->GetSamplesPerSecond(); }
  value::Value GetStatus(double eventtime) override { return sensor_->GetStatus(eventtime); }
  std::string LookupSensorError(int code) override {
    // The board's converter is not asked for a text, so every code gives this message with its
    // number.
    return common::Sprintf("Unknown Dravik load-cell error %d", code);
  }
  void SetupTriggerAnalog(int oid) override { sensor_->SetupTriggerAnalog(oid); }
  bool PollOnDemand() override { return true; }
  common::Status SetSampleRate(int rate) override { return sensor_->SetSampleRate(rate); }
  void HoldSampling(bool hold) override { sensor_->HoldSampling(hold); }

 private:
  std::shared_ptr<dravik_load_cell::DravikLoadCellSensor> sensor_;
  std::shared_ptr<SensorMcu> mcu_;
};

// A converter chip's face for the adapters.
class ChipCore final : public SensorCore {
 public:
  explicit ChipCore(std::shared_ptr<extras::hx71x::ChipSensor> chip) : chip_(std::move(chip)) {}
  common::Status AddClient(bulk_sensor::ClientCallback cb) override { return chip_->AddClient(std::move(cb)); }
  std::pair<std::int64_t, std::int64_t> GetRange() override { return chip_->GetRange(); }
  value::Value GetStatus(double eventtime) override { return chip_->GetStatus(eventtime); }
  std::string LookupSensorError(int code) override { return chip_->LookupSensorError(code); }
  void SetupTriggerAnalog(int oid) override { chip_->SetupTriggerAnalog(oid); }

 private:
  std::shared_ptr<extras::hx71x::ChipSensor> chip_;
};

// Enters a component's chip types: whole rates through IntSensorAdapter, fractional
// ones through FloatSensorAdapter.
template <typename Constructors>
void RegisterChipTypes(const Constructors& types) {
  for (const auto& [name, construct] : types) {
    // The factory keeps its own copy of construct, because it is called long after the map passed
    // to this function is gone.
    RegisterSensorType(name, [construct](const configfile::ConfigWrapper& config) -> common::Result<SensorPtr> {
      // A construction error returns from the factory here, before any adapter exists.
      auto chip = TRY(construct(config));
      auto core = std::make_shared<ChipCore>(chip);
      auto view = ViewOf(*chip->GetMcu());
      // The rate is asked of the chip at each call, not stored. The lambda also shares ownership,
      // so the chip lives as long as the adapter.
      auto rate = [chip] { return chip->GetSamplesPerSecond(); };
      // The chip's return type picks the adapter at compile time. Only exactly double counts as
      // fractional; any other type takes the whole-number branch, where a fraction would be cut
      // off without an error, 7.5 becoming 7.
      if constexpr (std::is_same_v<decltype(rate()), double>) {
        return SensorPtr(std::make_shared<FloatSensorAdapter>(core, view, rate));
      } else {
        return SensorPtr(std::make_shared<IntSensorAdapter>(core, view, rate));
      }
    });
  }
}

std::shared_mutex g_registry_mu;
// Created at first use, so registration does not depend on the order in which static objects are
// built. The caller must hold g_registry_mu for as long as it uses the reference.
std::map<std::string, SensorFactory>& Registry() {
  static std::map<std::string, SensorFactory> registry;
  return registry;
}

}  // namespace

std::shared_ptr<SensorMcu> ViewOf(mcu::MCU& board) { return std::make_shared<BoardView>(board); }

void RegisterSensorType(const std::string& name, SensorFactory factory) {
  std::unique_lock lock(g_registry_mu);
  // A name already present gets the new factory; the last registration wins.
  Registry()[name] = std::move(factory);
}

std::map<std::string, SensorFactory> GetSensorTypes() {
  std::shared_lock lock(g_registry_mu);
  // The copy is complete before the lock is released, so callers can iterate it and run factories
  // without holding the lock.
  return Registry();
}

void RegisterSensorTypes() {
  for (const auto& [name, construct] : dravik_load_cell::GetSensorTypes()) {
    RegisterSensorType(name, [construct](const configfile::ConfigWrapper& config) -> common::Result<SensorPtr> {
      return SensorPtr(std::make_shared<DravikAdapter>(TRY(construct(config))));
    });
  }
  RegisterChipTypes(extras::hx71x::HX71XSensorTypes());
  RegisterChipTypes(extras::ads1220::ADS1220SensorTypes());
  RegisterChipTypes(extras::ads131m0x::ADS131M0XSensorTypes());
}

common::Result<SensorPtr> NewSensorFromConfig(const configfile::ConfigWrapper& config) {
  const auto types = GetSensorTypes();
  configfile::ChoiceMap choices;
  // Each name maps to itself, so the choice read from the section is directly the key for the
  // lookup. Both use the same copy of the registry, so a registration in between cannot make them
  // disagree.
  for (const auto& [name, factory] : types) choices[name] = name;
  const std::string type = TRY(config.GetChoice("sensor_type", choices));
  return types.at(type)(config);
}

}  // namespace zelto::load_cell
