// The test printer of the levelling tools: the real registry, dispatcher, API objects
// and "configfile" object over a configuration file in a private directory, a tool
// head that moves at once and records what it is told (the homing fakes), and a probe
// that measures a bed surface the test sets under its tip.
#pragma once

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/extras/homing/testing/fakes.h"
#include "motionhost/internal/extras/probe/probe.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/testing/capture_log.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::bed_mesh::testing {

using Surface = std::function<double(double x, double y)>;

// Where the tool head stands now.
using PositionFn = std::function<std::vector<double>()>;

// A probe whose every touch measures `surface` under its tip: the tool head's X and Y
// plus the offsets. It counts its sessions, and can be told to fail its n-th touch.
class FakeProbe : public configfile::PrinterObject,
                  public configfile::StatusProvider,
                  public probe::Probe,
                  public std::enable_shared_from_this<FakeProbe> {
 public:
  FakeProbe(PositionFn position, Surface surface) : surface(std::move(surface)), position_(std::move(position)) {}
  FakeProbe(std::shared_ptr<homing::testing::FakeToolhead> toolhead, Surface surface)
      : FakeProbe([toolhead] { return toolhead->position; }, std::move(surface)) {}

  std::array<double, 3> GetOffsets(gcode::GCodeCommand*) override { return offsets; }
  common::Result<probe::ProbeParams> GetProbeParams(gcode::GCodeCommand* gcmd) override {
    probe::ProbeParams p = params;
    if (gcmd != nullptr) p.SamplesResult = gcmd->GetDefault("SAMPLES_RESULT", p.SamplesResult);
    return p;
  }
  common::Result<homing::ProbeSessionPtr> StartProbeSession(gcode::GCodeCommand&) override {
    ++sessions_started;
    return homing::ProbeSessionPtr(std::make_shared<Session>(shared_from_this()));
  }
  value::Value GetStatus(double) override { return value::Map{{"name", name}}; }

  std::array<double, 3> offsets{0, 0, 0};
  probe::ProbeParams params{5, 10, 1, 2, 0.1, 0, "average"};
  std::string name = "probe";
  Surface surface;
  int sessions_started = 0, sessions_ended = 0, touches = 0;
  // The touch (counted from 1) that fails, 0 for none.
  int fail_touch = 0;

 private:
  class Session final : public homing::ProbeSession {
   public:
    explicit Session(std::shared_ptr<FakeProbe> probe) : probe_(std::move(probe)) {}
    common::Status EndProbeSession() override {
      ++probe_->sessions_ended;
      return common::Ok();
    }
    std::vector<homing::ProbeResultPtr> PullProbedResults() override { return std::exchange(results_, {}); }
    common::Status RunProbe(gcode::GCodeCommand&) override {
      if (++probe_->touches == probe_->fail_touch) return common::Fail(errors::NewCommandError("Probe triggered prior to movement"));
      const std::vector<double> pos = probe_->position_();
      const double bx = pos[0] + probe_->offsets[0], by = pos[1] + probe_->offsets[1];
      const double bz = probe_->surface(bx, by);
      results_.push_back(std::make_shared<const manual_probe::ProbeResult>(bx, by, bz, pos[0], pos[1],
                                                                            bz + probe_->offsets[2]));
      return common::Ok();
    }

   private:
    std::shared_ptr<FakeProbe> probe_;
    std::vector<homing::ProbeResultPtr> results_;
  };

  PositionFn position_;
};

class LevellingFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    char tmpl[] = "/tmp/levelling_fixture_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    reactor_ = reactor::Reactor::New();
    auto args = std::make_shared<value::Map>();
    args->Set("apiserver", dir_ + "/api.sock");
    args->Set("config_file", dir_ + "/printer.cfg");
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args);
    ASSERT_TRUE(gcode::AddEarlyPrinterObjects(printer_.get()));
    ASSERT_TRUE(webhooks::AddEarlyPrinterObjects(printer_.get()));
    gcode_ = printer_->LookupAs<gcode::GCodeDispatch>("gcode");
    gcode_->RegisterOutputHandler([this](const std::string& s) { output_.push_back(s); });
    toolhead_ = std::make_shared<homing::testing::FakeToolhead>();
    if (AddFakeToolhead()) {
      ASSERT_TRUE(printer_->AddObject("toolhead", toolhead_));
    }
    gcode_move::Register();
  }
  // False for a test that adds a tool head of its own.
  virtual bool AddFakeToolhead() { return true; }
  void TearDown() override {
    probe_.reset();
    toolhead_.reset();
    gcode_.reset();
    if (auto wh = printer_->LookupAs<webhooks::WebHooks>("webhooks")) wh->Close();
    reactor_->Finalize();
    printer_.reset();
    reactor_.reset();
    std::filesystem::remove_all(dir_);
    if (log_) logging::SetOutput(nullptr);
    log_.reset();
    logging::SetLevel(old_level_);
  }

  // From now on the log is kept, from `level` up; Logged hands it over.
  void CaptureLogs(int level = logging::kInfo) {
    log_ = std::make_shared<logging::testing::CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(level);
  }
  std::string Logged() { return log_ ? std::exchange(log_->lines, {}) : ""; }

  // Reads `text` as the printer's configuration; Section then views its sections.
  void LoadConfig(const std::string& text) {
    std::ofstream(dir_ + "/printer.cfg") << text;
    auto config = configfile::PrinterConfig::New(printer_.get());
    ASSERT_TRUE(config.has_value());
    config_ = *config;
    ASSERT_TRUE(printer_->AddObject("configfile", config_));
    auto root = config_->ReadMainConfig();
    ASSERT_TRUE(root.has_value()) << root.error().Message();
    root_ = std::make_unique<configfile::ConfigWrapper>(*root);
  }
  configfile::ConfigWrapper Section(const std::string& name) const { return root_->GetSection(name); }

  // Adds the probe as "probe", measuring `surface`.
  std::shared_ptr<FakeProbe> AddProbe(Surface surface, PositionFn position = nullptr) {
    if (!position) position = [th = toolhead_] { return th->position; };
    probe_ = std::make_shared<FakeProbe>(std::move(position), std::move(surface));
    EXPECT_TRUE(printer_->AddObject("probe", probe_));
    return probe_;
  }

  // The first error of the connect handlers, or "".
  std::string Connect() {
    for (const auto& r : printer_->SendEvent("zelto:connect")) {
      if (!r) return r.error().Message();
    }
    gcode_->HandleReady();
    output_.clear();
    return "";
  }

  // A command of the line, bound to the dispatcher, as a handler receives it.
  gcode::GCodeCommand Command(const std::string& line) {
    gcode::ParsedLine p = gcode::ParseLine(line);
    gcode::GCodeCommand g(gcode_.get(), p.command, p.commandline, p.params, false);
    if (!gcode::IsTraditionalGcode(p.command)) {
      EXPECT_TRUE(g.ReadExtendedParams().has_value());
    }
    return g;
  }

  // Runs the lines on the reactor; the first error's text, or "".
  std::string Run(const std::string& script) {
    std::string err;
    OnReactor([&] {
      auto st = gcode_->RunScript(script);
      if (!st) err = st.error().Message();
    });
    return err;
  }
  void OnReactor(const std::function<void()>& fn) {
    reactor_->RegisterCallback([&](double) {
      fn();
      reactor_->End();
      return value::Value();
    });
    EXPECT_TRUE(reactor_->Run());
  }

  // An endpoint call: the reply's result, or the error's text.
  struct Reply {
    value::Value result;
    std::string error;
  };
  Reply Call(const std::string& path, value::Map params = {}) {
    Reply reply;
    OnReactor([&] {
      auto wh = printer_->LookupAs<webhooks::WebHooks>("webhooks");
      auto cb = wh->GetCallback(path);
      ASSERT_TRUE(cb.has_value()) << path;
      webhooks::WebRequest req(nullptr, value::Value(1), path, std::move(params));
      auto st = (*cb)(req);
      if (!st) {
        reply.error = st.error().Message();
        return;
      }
      const auto done = req.Finish();
      if (done && done->Find("result") != nullptr) reply.result = *done->Find("result");
    });
    return reply;
  }

  // The output lines since the last call, each "// " reply on its own.
  std::vector<std::string> TakeOutput() { return std::exchange(output_, {}); }
  std::string OutputText() {
    std::string out;
    for (const auto& l : TakeOutput()) out += l + "\n";
    return out;
  }
  // What SAVE_CONFIG would write: section → option → text.
  value::Value PendingSave() {
    const value::Value st = config_->GetStatus(0);
    const value::Value* pending = st.Find("save_config_pending_items");
    return pending != nullptr ? *pending : value::Value();
  }
  std::string Pending(const std::string& section, const std::string& option) {
    const value::Value p = PendingSave();
    const value::Value* s = p.Find(section);
    const value::Value* o = s != nullptr ? s->Find(option) : nullptr;
    return o != nullptr && o->IsText() ? o->AsText() : "<none>";
  }

  int old_level_ = 0;
  std::string dir_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<homing::testing::FakeToolhead> toolhead_;
  std::shared_ptr<configfile::PrinterConfig> config_;
  std::unique_ptr<configfile::ConfigWrapper> root_;
  std::shared_ptr<FakeProbe> probe_;
  std::vector<std::string> output_;
  std::shared_ptr<logging::testing::CaptureLog> log_;
};

}  // namespace zelto::bed_mesh::testing
