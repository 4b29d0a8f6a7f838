// A printer for the tests of the job-control modules: the macro test printer with a
// job directory, a virtual SD card over it, REC (records its line; FAIL=1 makes it
// fail) and WAIT (lets S seconds of virtual time pass, as a move would), and a way to
// run lines on the reactor until the SD-card run has ended.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/extras/print_stats/print_stats.h"
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::virtual_sdcard::testing {

class SdFixture : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    char tmpl[] = "/tmp/sdcard_test_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    registrations_.push_back(print_stats::Register);
    registrations_.push_back(virtual_sdcard::Register);
  }
  void TearDown() override {
    sd_.reset();
    stats_.reset();
    PrinterFixture::TearDown();
    std::filesystem::remove_all(dir_);
    logging::SetLevel(old_level_);
  }

  // Builds the printer with a [virtual_sdcard] over the job directory and `extra`
  // sections, and starts it.
  void Setup(const std::string& extra = "", const std::string& sd_options = "") {
    auto st = Build("[virtual_sdcard]\npath: " + dir_ + "\n" + sd_options + extra, start_args_);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    RegisterRecorder();
    ASSERT_TRUE(gcode_->RegisterCommand("WAIT", [this](gcode::GCodeCommand& g) -> common::Status {
      const double s = TRY(g.GetFloat("S"));
      reactor_->Pause(reactor_->Monotonic() + s);
      return common::Ok();
    }).has_value());
    auto started = Start();
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    sd_ = Object<VirtualSD>("virtual_sdcard");
    stats_ = Object<print_stats::PrintStats>("print_stats");
    ASSERT_TRUE(sd_ && stats_);
    TakeOutput();
  }

  void WriteFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }

  // Runs each line on the reactor as the terminal would (a failure is replied), then
  // lets the SD-card run go on until it has ended or `limit` seconds of virtual time
  // have passed. The first failure's text, or "ok".
  std::string Exec(const std::vector<std::string>& lines, double limit = 1000) {
    std::string result = "ok";
    reactor::Reactor* r = reactor_.get();
    r->RegisterCallback([&](double) {
      for (const std::string& line : lines) {
        auto st = gcode_->RunScript(line);
        if (!st && result == "ok") result = st.error().Message();
      }
      const double end = r->Monotonic() + limit;
      while (sd_->IsActive() && r->Monotonic() < end) r->Pause(r->Monotonic() + 0.01);
      r->End();
      return value::Value();
    });
    EXPECT_TRUE(r->Run().has_value());
    return result;
  }
  std::string Exec(const char* line, double limit = 1000) { return Exec(std::vector<std::string>{line}, limit); }

  value::Value Status(const std::string& name) {
    auto* provider = dynamic_cast<configfile::StatusProvider*>(printer_->LookupObject(name)->get());
    return provider->GetStatus(reactor_->Monotonic());
  }
  std::string StatusText(const std::string& name, const std::string& key) {
    const value::Value st = Status(name);
    const value::Value* v = st.Find(key);
    return v != nullptr && v->IsText() ? v->AsText() : "<not text>";
  }
  double StatusNumber(const std::string& name, const std::string& key) {
    const value::Value st = Status(name);
    const value::Value* v = st.Find(key);
    return v != nullptr && v->IsNumber() ? v->AsNumber() : -1;
  }
  // The output lines since the last call that are not informational replies.
  std::vector<std::string> TakeRaw() {
    std::vector<std::string> out;
    for (auto& line : TakeOutput()) {
      if (!line.starts_with("// ")) out.push_back(line);
    }
    return out;
  }

  value::Map start_args_;
  int old_level_ = 0;
  std::string dir_;
  std::shared_ptr<VirtualSD> sd_;
  std::shared_ptr<print_stats::PrintStats> stats_;
};

}  // namespace zelto::virtual_sdcard::testing
