// Test fixture for the LED, display and eddy-current modules: the real registry on a
// reactor, the configuration of a text, the G-code dispatch (its replies recorded) and
// the "configfile" object that stages values for SAVE_CONFIG. Sections are built by the
// test itself, from `Section`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::testing {

class ModuleFixture : public ::testing::Test {
 protected:
  // A fresh printer with the configuration `text`; with `virtual_clock` the reactor's
  // clock jumps to the next timer instead of waiting.
  void Build(const std::string& text, bool virtual_clock = false) {
    printer_.reset();
    reactor_ = virtual_clock ? reactor::Reactor::NewTimeCalculator() : reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    auto fc = configfile::BuildFileConfig(text, "printer.cfg");
    ASSERT_TRUE(fc.has_value()) << fc.error().Message();
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
    config_ = std::make_unique<configfile::ConfigWrapper>(printer_.get(), fileconfig_, nullptr, "printer");
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    gcode_->RegisterOutputHandler([this](const std::string& s) { output_.push_back(s); });
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    auto pc = configfile::PrinterConfig::New(printer_.get());
    ASSERT_TRUE(pc.has_value());
    configfile_ = *pc;
    ASSERT_TRUE(printer_->AddObject("configfile", configfile_).has_value());
  }
  configfile::ConfigWrapper Section(const std::string& name) const { return config_->GetSection(name); }
  configfile::ConfigWrapper FirstSection() const { return Section(fileconfig_->Sections().front()); }
  // The printer as ready, for commands.
  void Ready() {
    printer_->SetState(std::string(printer::kMessageReady));
    (void)printer_->SendEvent("zelto:ready");
  }
  // Runs a line (after Ready); its error text, "" on success.
  std::string Run(const std::string& line) {
    auto st = gcode_->ProcessCommands({line}, false);
    return st ? std::string() : st.error().Message();
  }
  // Runs `fn` in a reactor callback (where it may pause) and returns when it is done.
  void InReactor(const std::function<void()>& fn) {
    reactor_->RegisterCallback([this, fn](double) {
      fn();
      reactor_->End();
      return value::Value();
    });
    EXPECT_TRUE(reactor_->Run().has_value());
  }
  // Lets the reactor run the callbacks scheduled so far.
  void RunPending() {
    reactor_->RegisterCallback([this](double) {
      reactor_->End();
      return value::Value();
    });
    EXPECT_TRUE(reactor_->Run().has_value());
  }
  // A value staged for SAVE_CONFIG, "" when none.
  std::string Staged(const std::string& section, const std::string& option) {
    const value::Value st = configfile_->GetStatus(0);
    const value::Value* items = st.Find("save_config_pending_items");
    const value::Value* sec = items ? items->Find(section) : nullptr;
    const value::Value* v = sec ? sec->Find(option) : nullptr;
    return v && v->IsText() ? v->AsText() : "";
  }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::unique_ptr<configfile::ConfigWrapper> config_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<configfile::PrinterConfig> configfile_;
  std::vector<std::string> output_;
};

}  // namespace zelto::extras::testing
