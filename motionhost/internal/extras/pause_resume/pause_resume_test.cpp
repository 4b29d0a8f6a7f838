// PAUSE, RESUME, CLEAR_PAUSE and CANCEL_PRINT over a virtual SD card print and over a
// streamed job, with recording stand-ins for the coordinate-state save and restore.
#include "motionhost/internal/extras/pause_resume/pause_resume.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/virtual_sdcard/testing/sd_fixture.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::pause_resume {
namespace {

using Lines = std::vector<std::string>;

class PauseResumeTest : public virtual_sdcard::testing::SdFixture {
 protected:
  void SetUp() override {
    SdFixture::SetUp();
    registrations_.push_back(Register);
    // The API object as start-up adds it, here from a section of its own.
    registrations_.push_back([] {
      printer::RegisterModule(
          "webhooks", printer::Module{[](const configfile::ConfigWrapper& c) -> common::Result<configfile::ObjectPtr> {
                                        return configfile::ObjectPtr(
                                            webhooks::WebHooks::New(*dynamic_cast<printer::Printer*>(c.GetPrinter())));
                                      },
                                      nullptr});
    });
    start_args_.Set("apiserver", dir_ + "/api.sock");
  }
  void TearDown() override {
    if (auto wh = Object<webhooks::WebHooks>("webhooks")) wh->Close();
    SdFixture::TearDown();
  }
  void SetupPR(const std::string& pr_section = "[pause_resume]\n") {
    Setup("[webhooks]\n" + pr_section);
    for (const char* cmd : {"SAVE_GCODE_STATE", "RESTORE_GCODE_STATE"}) {
      ASSERT_TRUE(gcode_->RegisterCommand(cmd, [this](gcode::GCodeCommand& g) -> common::Status {
        state_cmds_.push_back(g.GetCommandline());
        if (fail_state_) return common::Fail(errors::NewCommandError("state refused"));
        return common::Ok();
      }).has_value());
    }
    pr_ = Object<PauseResume>("pause_resume");
    ASSERT_TRUE(pr_);
  }
  // The informational replies since the last call.
  Lines TakeInfo() {
    Lines out;
    for (auto& line : TakeOutput()) {
      if (line.starts_with("// ")) out.push_back(line.substr(3));
    }
    return out;
  }
  bool Paused() { return Status("pause_resume").Find("is_paused")->AsBool(); }

  std::shared_ptr<PauseResume> pr_;
  Lines state_cmds_;
  bool fail_state_ = false;
};

TEST_F(PauseResumeTest, StreamedJobGetsNotices) {
  SetupPR("[pause_resume]\nrecover_velocity: 30\n");
  EXPECT_EQ(Exec("PAUSE"), "ok");
  EXPECT_EQ(Exec("PAUSE"), "ok");
  EXPECT_EQ(TakeInfo(), (Lines{"action:paused", "Print already paused"}));
  EXPECT_TRUE(Paused());
  EXPECT_EQ(Exec("RESUME VELOCITY=20"), "ok");
  EXPECT_EQ(Exec("RESUME"), "ok");
  EXPECT_EQ(TakeInfo(), (Lines{"action:resumed", "Print is not paused, resume aborted"}));
  EXPECT_EQ(state_cmds_, (Lines{"SAVE_GCODE_STATE NAME=PAUSE_STATE",
                                "RESTORE_GCODE_STATE NAME=PAUSE_STATE MOVE=1 MOVE_SPEED=20.0000"}));
  // A runout pause first, then PAUSE: one notice, and the state is saved.
  pr_->SendPauseCommand();
  EXPECT_EQ(Exec("PAUSE"), "ok");
  EXPECT_EQ(TakeInfo(), (Lines{"action:paused"}));
  EXPECT_EQ(Exec("RESUME"), "ok");
  EXPECT_EQ(state_cmds_.back(), "RESTORE_GCODE_STATE NAME=PAUSE_STATE MOVE=1 MOVE_SPEED=30.0000");
  EXPECT_EQ(Exec("CANCEL_PRINT"), "ok");
  TakeInfo();
  // A refused save leaves the printer unpaused; a refused restore leaves it paused.
  fail_state_ = true;
  EXPECT_EQ(Exec("PAUSE"), "state refused");
  EXPECT_FALSE(Paused());
  fail_state_ = false;
  EXPECT_EQ(Exec("CLEAR_PAUSE"), "ok");
  EXPECT_EQ(Exec("PAUSE"), "ok");
  fail_state_ = true;
  EXPECT_EQ(Exec("RESUME"), "state refused");
  EXPECT_TRUE(Paused());
}

TEST_F(PauseResumeTest, SdPrintStopsAndResumesAtTheNextLine) {
  SetupPR();
  WriteFile("job.gcode", "REC L=1\nPAUSE\nREC L=3\nREC L=4\n");
  EXPECT_EQ(Exec({"M23 job.gcode", "M24"}), "ok");
  // The pause came from a line of the file: the file stops before its next line.
  EXPECT_EQ(recorded_, (Lines{"REC L=1"}));
  EXPECT_TRUE(Paused());
  EXPECT_EQ(StatusText("print_stats", "state"), "paused");
  EXPECT_EQ(Exec("RESUME"), "ok");
  EXPECT_EQ(recorded_, (Lines{"REC L=1", "REC L=3", "REC L=4"}));
  EXPECT_EQ(StatusText("print_stats", "state"), "complete");
  EXPECT_TRUE(TakeInfo().empty()) << "no notices for an SD-card print";
}

TEST_F(PauseResumeTest, ClearPauseKeepsTheSdPrintStoppedUntilCancelled) {
  SetupPR();
  WriteFile("job.gcode", "REC L=1\nWAIT S=5\nREC L=3\n");
  EXPECT_EQ(Exec({"M23 job.gcode", "M24"}, 1), "ok");
  EXPECT_EQ(Exec("PAUSE"), "ok");
  EXPECT_EQ(Exec({"CLEAR_PAUSE", "RESUME"}), "ok");
  EXPECT_EQ(TakeInfo(), (Lines{"Print is not paused, resume aborted"}));
  EXPECT_FALSE(sd_->IsActive());
  EXPECT_EQ(Exec("CANCEL_PRINT"), "ok");
  EXPECT_EQ(StatusText("print_stats", "state"), "cancelled");
  EXPECT_FALSE(sd_->FilePath());
  EXPECT_EQ(recorded_, (Lines{"REC L=1"}));
}

TEST_F(PauseResumeTest, Endpoints) {
  SetupPR();
  auto wh = Object<webhooks::WebHooks>("webhooks");
  for (const char* path : {"pause_resume/pause", "pause_resume/resume", "pause_resume/cancel"}) {
    auto cb = wh->GetCallback(path);
    ASSERT_TRUE(cb.has_value()) << path;
    webhooks::WebRequest req(nullptr, value::Value(1), path, value::Map{});
    EXPECT_TRUE((*cb)(req).has_value()) << path;
    EXPECT_FALSE(req.IsError()) << path;
  }
  EXPECT_EQ(TakeInfo(), (Lines{"action:paused", "action:resumed", "action:cancel"}));
}

}  // namespace
}  // namespace zelto::pause_resume
