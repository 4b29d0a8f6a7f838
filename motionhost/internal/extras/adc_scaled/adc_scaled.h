// The "adc_scaled NAME" sections: ratiometric analog inputs. Two analog inputs of one
// microcontroller measure the top (vref) and bottom (vssa) of its analog reference;
// their readings are smoothed, and every reading of a pin "NAME:PIN" (the
// microcontroller's pin PIN) is rescaled so that smoothed vssa maps to 0 and smoothed
// vref maps to 1.
//
// A scaled pin delivers nothing until both references have reported: dividing by the
// initial zero references gives values that are not finite, and a thermistor fed those
// passes every range check. References that have reported but coincide are a sensor
// fault and shut the printer down.
//
// Threads: construction and SetupPin run on the reactor; the reference and pin
// callbacks arrive on the microcontroller's receive thread (all pins of one section are
// on one microcontroller, so on one thread); GetLastValue may be read from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::extras::adc_scaled {

class PrinterADCScaled;

class MCUScaledADC final : public mcu::ADCPin {
 public:
  MCUScaledADC(PrinterADCScaled* main, std::shared_ptr<mcu::ADCPin> mcuADC)
      : main_(main), mcuADC_(std::move(mcuADC)) {}

  mcu::MCU* GetMcu() const override { return mcuADC_->GetMcu(); }
  void SetupADCSample(double reportTime, double sampleTime, int sampleCount, int batchNum, double minval,
                      double maxval, int rangeCheckCount) override {
    mcuADC_->SetupADCSample(reportTime, sampleTime, sampleCount, batchNum, minval, maxval, rangeCheckCount);
  }
  // Installs the rescaling callback on the microcontroller pin.
  void SetupADCCallback(mcu::ADCCallback callback) override;
  mcu::ADCSample GetLastValue() const override;

  // Receive thread: rescales one batch and hands it to the user.
  void HandleCallback(const std::vector<mcu::ADCSample>& samples);

 private:
  PrinterADCScaled* main_;
  std::shared_ptr<mcu::ADCPin> mcuADC_;
  mutable std::mutex mu_;
  mcu::ADCSample lastState_;
  mcu::ADCCallback callback_;
};

class PrinterADCScaled final : public configfile::PrinterObject, public pins::Chip {
 public:
  static common::Result<std::shared_ptr<PrinterADCScaled>> New(const configfile::ConfigWrapper& config);

  // "adc" only: a scaled pin over the microcontroller's pin of that name.
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override;

  // The smoothed sample after a reading at `time`: the stored value moves towards the
  // reading by (time - stored time) / smooth_time, at most all the way.
  mcu::ADCSample CalcSmooth(double time, double value, const mcu::ADCSample& last) const;

  // Receive thread.
  void VrefCallback(const std::vector<mcu::ADCSample>& samples);
  void VssaCallback(const std::vector<mcu::ADCSample>& samples);

  // The smoothed references, and whether both have reported.
  struct References {
    mcu::ADCSample vref, vssa;
    bool ready = false;
  };
  References GetReferences() const;
  // A sensor fault of the references: shuts the printer down once.
  void ReportReferenceFault();

  const std::string& Name() const { return name_; }

 private:
  PrinterADCScaled(configfile::Printer* printer, std::string name) : printer_(printer), name_(std::move(name)) {}
  common::Result<std::shared_ptr<mcu::ADCPin>> ConfigPin(const configfile::ConfigWrapper& config,
                                                         const std::string& option, bool vref);
  void Smooth(const std::vector<mcu::ADCSample>& samples, mcu::ADCSample& stored, bool& seen);

  configfile::Printer* printer_;
  std::string name_;
  std::shared_ptr<mcu::ADCPin> mcuVref_, mcuVssa_;
  pins::Chip* mcuChip_ = nullptr;  // the references' microcontroller, which offers the pins
  mcu::MCU* mcu_ = nullptr;
  double invSmoothTime_ = 0.5;
  mutable std::mutex mu_;
  mcu::ADCSample lastVref_, lastVssa_;
  bool vrefSeen_ = false, vssaSeen_ = false, faultReported_ = false;
};

// Registers the module "adc_scaled" (prefix sections).
void Register();

}  // namespace zelto::extras::adc_scaled
