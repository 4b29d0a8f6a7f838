// A printer for the tests of macros and the modules around them: the real registry,
// configuration and G-code dispatch on a calculator-mode reactor (a virtual clock that
// jumps to the next timer), every section loaded as start-up loads it, and every line
// the dispatch sends to its outputs recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::gcode_macro::testing {

class PrinterFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    printer_.reset();
    reactor_.reset();
  }

  // Builds the registry from `text` and loads its sections in file order; the first
  // failure is returned. `args` are start arguments.
  common::Status Build(const std::string& text, value::Map args = {}) {
    gcode_macro::Register();
    for (const auto& reg : registrations_) reg();
    printer_.reset();
    reactor_ = reactor::Reactor::NewTimeCalculator();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>(std::move(args)));
    auto fc = configfile::BuildFileConfig(text, "printer.cfg");
    if (!fc) return common::Fail(fc.error());
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    config_ = std::make_unique<configfile::ConfigWrapper>(printer_.get(), fileconfig_, nullptr, "printer");
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    RETURN_IF_ERROR(printer_->AddObject("gcode", gcode_));
    gcode_->RegisterOutputHandler([this](const std::string& line) { output_.push_back(line); });
    for (const std::string& section : fileconfig_->Sections()) {
      (void)TRY(printer_->LoadObject(*config_, section, configfile::ObjectPtr()));
    }
    return common::Ok();
  }
  // The connect and ready phases as the run loop runs them; the connect error if any.
  common::Status Start() {
    for (auto& r : printer_->SendEvent("zelto:connect")) {
      if (!r) return common::Fail(r.error());
    }
    printer_->SetState(std::string(printer::kMessageReady));
    (void)printer_->SendEvent("zelto:ready");
    return common::Ok();
  }
  // Runs one line as the terminal would (a command error is replied, then returned).
  common::Status Run(const std::string& line) { return gcode_->ProcessCommands({line}, false); }
  // The error text of a line, or "ok".
  std::string RunText(const std::string& line) {
    auto st = Run(line);
    return st ? "ok" : st.error().Message();
  }
  // The output lines since the last call.
  std::vector<std::string> TakeOutput() { return std::exchange(output_, {}); }

  // Lets the reactor run until the virtual clock reaches `when`. The virtual clock moves
  // only toward the deadline of a suspended callback, so one waits for `when`.
  void RunUntil(double when) {
    reactor::Reactor* r = reactor_.get();
    r->RegisterCallback([r, when](double) {
      r->Pause(when);
      r->End();
      return value::Value();
    });
    ASSERT_TRUE(r->Run().has_value());
  }

  // Registers REC, which records its line in recorded_ and fails with "REC failed"
  // when given FAIL.
  void RegisterRecorder() {
    ASSERT_TRUE(gcode_->RegisterCommand("REC", [this](gcode::GCodeCommand& g) -> common::Status {
      recorded_.push_back(g.GetCommandline());
      if (g.GetOptional("FAIL")) return common::Fail(errors::NewCommandError("REC failed"));
      return common::Ok();
    }).has_value());
  }

  configfile::ConfigWrapper Section(const std::string& name) const { return config_->GetSection(name); }
  template <typename T>
  std::shared_ptr<T> Object(const std::string& name) {
    return printer_->LookupAs<T>(name);
  }

  // The Register functions of the modules under test, called by Build.
  std::vector<std::function<void()>> registrations_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::vector<std::string> output_;
  std::vector<std::string> recorded_;
};

}  // namespace zelto::gcode_macro::testing
