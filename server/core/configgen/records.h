// The data records of the parameterised sections. Every field is text, already
// formatted when the record is filled; an empty field means "not set".
#pragma once

#include <string>
#include <vector>

#include "server/core/configgen/template.h"

namespace varnod::configgen {

struct DuplicatePinsOverrideData {
  std::string Pins;  // joined with ", "
  std::vector<TemplateField> Fields() const { return {{"Pins", Pins}}; }
};

struct PowerlossData {
  std::string DisableOnPowerlossPins;  // joined with ", "
  std::vector<TemplateField> Fields() const { return {{"DisableOnPowerlossPins", DisableOnPowerlossPins}}; }
};

struct ZAxisX1Data {
  std::string Endstop;
  std::vector<TemplateField> Fields() const { return {{"Endstop", Endstop}}; }
};

struct ZAxisX4Data {
  std::string Endstop;
  std::vector<TemplateField> Fields() const { return {{"Endstop", Endstop}}; }
};

// The pin the probe and the opening sensor share.
struct OpeningSensorData {
  std::string Pin;
  std::vector<TemplateField> Fields() const { return {{"Pin", Pin}}; }
};

struct LoadCellData {
  std::string Name;
  std::string SensorPin;
  std::vector<TemplateField> Fields() const { return {{"Name", Name}, {"SensorPin", SensorPin}}; }
};

struct TogglesV6Data {
  std::string DriversPin;  // empty: no "DRIVERS" output
  std::vector<TemplateField> Fields() const { return {{"DriversPin", DriversPin}}; }
};

struct GenericChamberData {
  std::string Pin;
  std::string PullupResistor;
  std::vector<TemplateField> Fields() const { return {{"Pin", Pin}, {"PullupResistor", PullupResistor}}; }
};

struct GenericChamberXlData {
  std::string Pin;
  std::string PullupResistor;
  std::vector<TemplateField> Fields() const { return {{"Pin", Pin}, {"PullupResistor", PullupResistor}}; }
};

struct ExtruderData {
  std::string HeaterPin;
  std::string PID_Kd;
  std::string PID_Ki;
  std::string PID_Kp;
  std::string PullupResistor;
  std::string SensorPin;
  std::string ToolName;
  std::vector<TemplateField> Fields() const {
    return {{"HeaterPin", HeaterPin}, {"PID_Kd", PID_Kd},   {"PID_Ki", PID_Ki},
            {"PID_Kp", PID_Kp},       {"PullupResistor", PullupResistor},
            {"SensorPin", SensorPin}, {"ToolName", ToolName}};
  }
};

// Tool0 holds the rendered extruder section of the head's tool.
struct SimpleToolheadRev5Data {
  std::string StepperDirPin;
  std::string StepperRotationDistance;
  std::string StepperStepPin;
  std::string Tool0;
  std::vector<TemplateField> Fields() const {
    return {{"StepperDirPin", StepperDirPin},
            {"StepperRotationDistance", StepperRotationDistance},
            {"StepperStepPin", StepperStepPin},
            {"Tool0", Tool0}};
  }
};

struct JetswitchRev5Data {
  std::string StepperDirPin;
  std::string StepperRotationDistance;
  std::string StepperStepPin;
  std::string Tool0;
  std::string Tool1;
  std::vector<TemplateField> Fields() const {
    return {{"StepperDirPin", StepperDirPin},
            {"StepperRotationDistance", StepperRotationDistance},
            {"StepperStepPin", StepperStepPin},
            {"Tool0", Tool0},
            {"Tool1", Tool1}};
  }
};

struct JetswitchCanRevAData {
  std::string CanUuid;
  std::string StepperDirPin;
  std::string StepperRotationDistance;
  std::string StepperStepPin;
  std::string Tool0;
  std::string Tool1;
  std::vector<TemplateField> Fields() const {
    return {{"CanUuid", CanUuid},
            {"StepperDirPin", StepperDirPin},
            {"StepperRotationDistance", StepperRotationDistance},
            {"StepperStepPin", StepperStepPin},
            {"Tool0", Tool0},
            {"Tool1", Tool1}};
  }
};

// One stepper-driver section. An empty Driver takes the generation's driver kind.
struct TmcStepperData {
  std::string CsPin;
  std::string DiagPin;
  std::string Driver;
  std::string DriverSGT;
  std::string DriverSGTHRS;
  std::string Name;
  std::string RunCurrent;
  std::string SelectPins;
  std::string SenseResistor;
  std::string SpiBus;
  std::string Tmc2209Settings;  // whole option lines, each ending with a line break
  std::string UartAddress;
  std::string UartPin;
  std::vector<TemplateField> Fields() const {
    return {{"CsPin", CsPin},
            {"DiagPin", DiagPin},
            {"Driver", Driver},
            {"DriverSGT", DriverSGT},
            {"DriverSGTHRS", DriverSGTHRS},
            {"Name", Name},
            {"RunCurrent", RunCurrent},
            {"SelectPins", SelectPins},
            {"SenseResistor", SenseResistor},
            {"SpiBus", SpiBus},
            {"Tmc2209Settings", Tmc2209Settings},
            {"UartAddress", UartAddress},
            {"UartPin", UartPin}};
  }
};

}  // namespace varnod::configgen
