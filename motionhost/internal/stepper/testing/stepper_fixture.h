// A printer for stepper tests: the real registry, configuration, pin registry, G-code
// dispatch, motion queuing and microcontroller objects, with every microcontroller
// writing its commands to a file in a temporary directory (the debug-output mode), so
// that configuration and step commands can be read back and decoded. A "fake" chip
// provides digital outputs that record what they are told (the hardware boundary).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/force_move/force_move.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/motion_report/motion_report.h"
#include "motionhost/internal/extras/query_endstops/query_endstops.h"
#include "motionhost/internal/extras/stepper_enable/stepper_enable.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/mcu/config_helper.h"
#include "motionhost/internal/mcu/mcu.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/serialhdl.h"
#include "motionhost/internal/stepper/rail.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tools/mcudecode/decode.h"

namespace zelto::stepper::testing {

// A digital output of the fake chip: every change it is asked for, in order.
class RecordingOut final : public mcu::DigitalOutPin {
 public:
  mcu::MCU* GetMcu() const override { return nullptr; }
  void SetupMaxDuration(double d) override { max_duration = d; }
  void SetupStartValue(bool, bool) override {}
  void SetDigital(double print_time, bool value) override { changes.emplace_back(print_time, value); }

  double max_duration = -1;
  std::vector<std::pair<double, bool>> changes;
};

class FakeChip final : public pins::Chip {
 public:
  common::Result<pins::PinObjectPtr> SetupPin(const std::string& pin_type, const pins::PinParams& params) override {
    if (pin_type != "digital_out") return common::Fail(pins::NewPinError("pin type %s not supported", pin_type));
    auto out = std::make_shared<RecordingOut>();
    outputs[params.Pin] = out;
    return pins::PinObjectPtr(out);
  }
  std::map<std::string, std::shared_ptr<RecordingOut>> outputs;
};

// Kinematics that record what the stepper tools tell them.
class RecordingKinematics final : public kinematics::Kinematics {
 public:
  std::vector<double> CalcPosition(const std::map<std::string, double>&) override { return {0., 0., 0.}; }
  common::Status CheckMove(kinematics::Move&) override { return common::Ok(); }
  void ClearHomingState(std::string_view axes) override { cleared.emplace_back(axes); }
  value::Map GetStatus(double) override { return {}; }
  std::vector<kinematics::StepperPtr> GetSteppers() override { return {}; }
  common::Status Home(kinematics::HomingState&, bool) override { return common::Ok(); }
  void SetPosition(const gcode::Coord&, std::string_view) override {}

  std::vector<std::string> cleared;
};

// A tool head that keeps a print time, dwells by moving it on, and flushes step
// generation through the real motion-queuing object.
class RecordingToolhead final : public configfile::PrinterObject, public force_move::ToolheadInterface {
 public:
  explicit RecordingToolhead(motion_queuing::PrinterMotionQueuing* mq) : mq_(mq) {}
  common::Status Dwell(double delay) override {
    dwells.push_back(delay);
    print_time += std::max(0., delay);
    return common::Ok();
  }
  void FlushStepGeneration() override {
    ++flushes;
    auto st = mq_->FlushAllSteps();
    if (!st) common::Raise(st.error());
  }
  std::shared_ptr<kinematics::Kinematics> GetKinematics() override { return kin; }
  double GetLastMoveTime() override { return print_time; }
  gcode::Coord GetPosition() override { return position; }
  void SetPosition(const gcode::Coord& pos, std::string_view homing_axes) override {
    position = pos;
    set_positions.emplace_back(pos, std::string(homing_axes));
  }
  double DwellTotal() const {
    double t = 0;
    for (double d : dwells) t += d;
    return t;
  }

  double print_time = 1.0;
  int flushes = 0;
  std::vector<double> dwells;
  gcode::Coord position{1., 2., 3., 4.};
  std::vector<std::pair<gcode::Coord, std::string>> set_positions;
  std::shared_ptr<RecordingKinematics> kin = std::make_shared<RecordingKinematics>();

 private:
  motion_queuing::PrinterMotionQueuing* mq_;
};

// The modules a stepper loads by name.
inline void RegisterStepperModules() {
  motion_queuing::Register();
  stepper_enable::Register();
  force_move::Register();
  motion_report::Register();
  query_endstops::Register();
  if (!printer::LookupModule("error_mcu")) {
    struct ErrorMcu final : configfile::PrinterObject {};
    printer::RegisterModule("error_mcu", printer::Module{[](const configfile::ConfigWrapper&)
                                                             -> common::Result<configfile::ObjectPtr> {
                                                           return std::make_shared<ErrorMcu>();
                                                         },
                                                         nullptr});
  }
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StepperFixture : public ::testing::Test {
 protected:
  static constexpr const char* kMcuSections = "[mcu]\nserial: /dev/null\n\n[mcu aux]\nserial: /dev/null\n\n";

  void TearDown() override {
    objects_.clear();
    printer_.reset();
    reactor_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Builds the printer from the stepper sections (the microcontroller sections are
  // added in front); false (with a test failure) when the frame itself fails.
  bool Build(const std::string& sections, value::Map extra_args = {}) {
    RegisterStepperModules();
    dir_ = std::filesystem::temp_directory_path() /
           ("stepper_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    out_path_ = dir_ / "out";
    reactor_ = reactor::Reactor::New();
    auto args = std::make_shared<value::Map>(std::move(extra_args));
    args->Set("debugoutput", out_path_.string());
    // A test may bring a dictionary of its own for the primary microcontroller.
    if (!args->Contains("dictionary")) args->Set("dictionary", std::string(STEPPER_DICTIONARY_FILE));
    args->Set("dictionary_aux", std::string(STEPPER_DICTIONARY_FILE));
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args);
    auto fc = configfile::BuildFileConfig(std::string(kMcuSections) + sections, "printer.cfg");
    EXPECT_TRUE(fc.has_value()) << fc.error().Message();
    if (!fc) return false;
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    config_ = std::make_unique<configfile::ConfigWrapper>(printer_.get(), fileconfig_, nullptr, "printer");
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    EXPECT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    auto st = pins::AddPrinterObjects(*config_);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_TRUE(Pins().RegisterChip("fake", &chip_).has_value());
    auto m = mcu::AddPrinterObjects(*config_);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return fc.has_value() && st.has_value() && m.has_value();
  }

  configfile::ConfigWrapper Section(const std::string& name) const { return config_->GetSection(name); }
  pins::PrinterPins& Pins() { return *printer_->LookupAs<pins::PrinterPins>("pins"); }
  template <typename T>
  std::shared_ptr<T> Object(const std::string& name) {
    return printer_->LookupAs<T>(name);
  }
  motion_queuing::PrinterMotionQueuing& MotionQueuing() {
    return *Object<motion_queuing::PrinterMotionQueuing>("motion_queuing");
  }

  // The identify and connect phases as the run loop runs them; the configuration is
  // written to the output file.
  void Connect() {
    for (const char* event : {"zelto:mcu_identify", "zelto:connect"}) {
      for (auto& r : printer_->SendEvent(event)) ASSERT_TRUE(r.has_value()) << event << ": " << r.error().Message();
    }
  }

  // Registers a recording tool head as "toolhead".
  std::shared_ptr<RecordingToolhead> AddToolhead() {
    auto th = std::make_shared<RecordingToolhead>(&MotionQueuing());
    EXPECT_TRUE(printer_->AddObject("toolhead", th).has_value());
    return th;
  }
  // Lets G-code commands run (they wait for the printer to be ready).
  void Ready() {
    printer_->SetState(std::string(printer::kMessageReady));
    (void)printer_->SendEvent("zelto:ready");
  }
  common::Status Run(const std::string& line) { return gcode_->ProcessCommands({line}, false); }

  std::vector<std::string> ConfigCmds(const std::string& mcu_name = "mcu") {
    auto m = Object<mcu::MCU>(mcu_name);
    return m->GetConfigHelper()->ConfigCmds();
  }
  std::vector<std::string> RestartCmds(const std::string& mcu_name = "mcu") {
    auto m = Object<mcu::MCU>(mcu_name);
    return m->GetConfigHelper()->RestartCmds();
  }

  // The messages written to the primary microcontroller's output file so far.
  std::vector<std::string> DecodedOutput() {
    // The link writes the file on its own thread.
    if (auto* serial = Object<mcu::MCU>("mcu")->GetSerial()) {
      EXPECT_TRUE(serial->WaitQueueEmpty(std::chrono::seconds(5)));
    }
    std::string dict = ReadFile(STEPPER_DICTIONARY_FILE);
    auto parser = mcudecode::LoadDictionary(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(dict.data()), dict.size()));
    EXPECT_TRUE(parser.has_value());
    if (!parser) return {};
    std::string data = ReadFile(out_path_);
    return mcudecode::DecodeStream(
        **parser, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }

  std::filesystem::path dir_;
  std::filesystem::path out_path_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  FakeChip chip_;
  std::vector<std::shared_ptr<void>> objects_;
  static inline int counter_ = 0;
};

}  // namespace zelto::stepper::testing
