// A printer with the real dispatcher, API objects and coordinate state on a fresh
// reactor, in front of a move layer that records what would reach the tool head: the
// fixture of tests for the modules that sit between G-code and the tool head.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::gcode_move::testing {

struct RecordedMove {
  std::vector<double> pos;
  double speed;
};

// Records every move; a move to x beyond 1000 is refused as the tool head refuses a
// move out of range.
class RecordingTransform final : public MoveTransform {
 public:
  std::vector<double> GetPosition() override { return position; }
  common::Status Move(const std::vector<double>& newpos, double speed) override {
    if (!newpos.empty() && newpos[0] > 1000) return common::Fail(errors::NewCommandError("Move out of range"));
    moves.push_back({newpos, speed});
    position = newpos;
    return common::Ok();
  }
  std::vector<double> position{0, 0, 0, 0};
  std::vector<RecordedMove> moves;
};

class DispatchFixture : public ::testing::Test {
 protected:
  // The printer with the early objects and the configuration `config_text`.
  void StartPrinter(const std::string& config_text) {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    char tmpl[] = "/tmp/gcode_move_fixture_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    reactor_ = reactor::Reactor::New();
    auto args = std::make_shared<value::Map>();
    args->Set("apiserver", dir_ + "/api.sock");
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args);
    ASSERT_TRUE(gcode::AddEarlyPrinterObjects(printer_.get()));
    ASSERT_TRUE(webhooks::AddEarlyPrinterObjects(printer_.get()));
    gcode_ = printer_->LookupAs<gcode::GCodeDispatch>("gcode");
    gcode_->RegisterOutputHandler([this](const std::string& s) { output_ += s + "\n"; });
    auto fc = configfile::BuildFileConfig(config_text, "printer.cfg");
    ASSERT_TRUE(fc);
    fileconfig_ = std::make_shared<configfile::FileConfig>(std::move(*fc));
  }
  configfile::ConfigWrapper Section(const char* name) {
    return configfile::ConfigWrapper(printer_.get(), fileconfig_, nullptr, name);
  }
  // Puts the recording move layer under the coordinate state and makes the dispatcher
  // ready.
  void Ready() {
    gm_ = printer_->LookupAs<GCodeMove>("gcode_move");
    ASSERT_TRUE(gm_);
    transform_ = std::make_shared<RecordingTransform>();
    ASSERT_TRUE(gm_->SetMoveTransform(transform_, false));
    gcode_->HandleReady();
    output_.clear();
  }
  void TearDown() override {
    gm_.reset();
    gcode_.reset();
    if (printer_) {
      if (auto wh = printer_->LookupAs<webhooks::WebHooks>("webhooks")) wh->Close();
    }
    if (reactor_) reactor_->Finalize();
    printer_.reset();
    reactor_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    logging::SetLevel(old_level_);
  }
  // Runs the lines through the dispatcher; the first error's text, or "".
  std::string Run(const std::string& script) {
    std::string err;
    reactor_->RegisterCallback([&](double) {
      auto st = gcode_->RunScript(script);
      if (!st) err = st.error().Message();
      reactor_->End();
      return value::Value();
    });
    EXPECT_TRUE(reactor_->Run());
    return err;
  }

  int old_level_ = 0;
  std::string dir_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<configfile::FileConfig> fileconfig_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<GCodeMove> gm_;
  std::shared_ptr<RecordingTransform> transform_;
  std::string output_;
};

}  // namespace zelto::gcode_move::testing
