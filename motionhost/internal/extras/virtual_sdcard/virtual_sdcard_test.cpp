// The virtual SD card on the real dispatcher and a calculator-mode reactor: listing,
// loading, running, pausing, failing and cancelling a job file, and what the print
// statistics make of it.
#include "motionhost/internal/extras/virtual_sdcard/virtual_sdcard.h"

#include <dirent.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include "motionhost/internal/extras/virtual_sdcard/testing/sd_fixture.h"

namespace zelto::virtual_sdcard {
namespace {

using Lines = std::vector<std::string>;

class VirtualSdTest : public testing::SdFixture {};

// A loop that handed on a line only at its line feed would lose REC L=C, and one that passed blank
// lines on would add an entry to recorded_.
TEST_F(VirtualSdTest, PrintsEveryLineIncludingALastOneWithoutLineFeed) {
  Setup();
  // The bytes are 9 for the first line with its CR and LF, 1 for the empty line, 8 for REC L=B and
  // 7 for REC L=C, which gives the 25 checked as size and as final position.
  WriteFile("job.gcode", "REC L=A\r\n\nREC L=B\nREC L=C");  // the last line has no line feed
  EXPECT_EQ(Exec("M23 job.gcode"), "ok");
  EXPECT_EQ(TakeRaw(), (Lines{"File opened:job.gcode Size:25", "File selected"}));
  EXPECT_EQ(StatusText("print_stats", "filename"), "job.gcode");
  EXPECT_EQ(StatusText("print_stats", "state"), "standby");
  EXPECT_EQ(Exec("M24"), "ok");
  // The carriage return stays in the line; the dispatcher drops it.
  EXPECT_EQ(recorded_, (Lines{"REC L=A", "REC L=B", "REC L=C"}));
  EXPECT_EQ(TakeRaw(), (Lines{"Done printing file"}));
  EXPECT_EQ(StatusText("print_stats", "state"), "complete");
  const value::Value st = Status("virtual_sdcard");
  // A finished run has let go of its file, yet position and progress keep their final values for
  // whoever polls the status afterwards.
  EXPECT_TRUE(st.Find("file_path")->IsNull());
  EXPECT_EQ(st.Find("file_position")->AsInt(), 25);
  EXPECT_EQ(st.Find("progress")->AsNumber(), 1.0);
  EXPECT_FALSE(st.Find("is_active")->AsBool());
}

TEST_F(VirtualSdTest, EmptyFileCompletesAndNoFileEndsAtOnce) {
  Setup();
  // No file: the run ends at once and the statistics are not told.
  EXPECT_EQ(Exec("M24"), "ok");
  // Still standby rather than complete, since a run without a file must not look like a finished
  // print.
  EXPECT_EQ(StatusText("print_stats", "state"), "standby");
  WriteFile("empty.gcode", "");
  EXPECT_EQ(Exec({"M23 empty.gcode", "M24"}), "ok");
  EXPECT_EQ(TakeRaw(), (Lines{"File opened:empty.gcode Size:0", "File selected", "Done printing file"}));
  EXPECT_EQ(StatusText("print_stats", "state"), "complete");
  // Progress stays 0 although the print is complete, because a size of 0 leaves nothing to divide
  // by; the 25-byte job above ends at 1.
  EXPECT_EQ(StatusNumber("virtual_sdcard", "progress"), 0.0);
}

TEST_F(VirtualSdTest, PauseFromTheFileResumesAtTheNextLineAcrossChunks) {
  Setup();
  // Lines of 10 bytes, so chunk boundaries fall inside lines; the pause sits past the
  // first chunk and the text read ahead must be read again, not joined to a fragment.
  std::string text;
  Lines want;
  for (int i = 0; i < 1500; ++i) {
    // Each line is 11 characters and a line feed, 12 bytes in all. 8192 = 682 * 12 + 8, so the
    // first chunk ends 8 bytes into the line numbered 682 and the loop has to join the two halves.
    const std::string line = common::Sprintf("REC L=N%04d", i);
    text += line + "\n";
    want.push_back(line);
    // The M25 is left out of want, because it steers the run and is not recorded.
    if (i == 1000) text += "M25\n";
  }
  WriteFile("long.gcode", text);
  EXPECT_EQ(Exec({"M23 long.gcode", "M24"}), "ok");
  ASSERT_EQ(recorded_.size(), 1001u);
  EXPECT_EQ(StatusText("print_stats", "state"), "paused");
  // 1001 recorded lines of 12 bytes plus the 4 bytes of the M25 line give 12016. The position is
  // just past the pause command, so resuming does not pause again.
  EXPECT_EQ(StatusNumber("virtual_sdcard", "file_position"), 1001 * 12 + 4);
  EXPECT_EQ(sd_->Stats(0).first, false);
  EXPECT_EQ(Exec("M24"), "ok");
  // Comparing the whole list catches a line lost, doubled or cut at the pause as well as at the
  // chunk boundaries.
  EXPECT_EQ(recorded_, want);
  EXPECT_EQ(StatusText("print_stats", "state"), "complete");
}

// M25 comes from a separate reactor callback while the file's WAIT is still running, so DoPause
// has to wait for the loop instead of returning at once as it does for a line of the file.
TEST_F(VirtualSdTest, PauseFromOutsideWaitsForTheRunningLine) {
  Setup();
  WriteFile("job.gcode", "REC L=1\nWAIT S=5\nREC L=2\nREC L=3\n");
  reactor::Reactor* r = reactor_.get();
  // Starts as true so that the check below fails if the callback never gets as far as reading
  // IsActive.
  bool paused_while_active = true;
  r->RegisterCallback([&](double) {
    (void)gcode_->RunScript("M23 job.gcode");
    (void)gcode_->RunScript("M24");
    r->Pause(r->Monotonic() + 1);  // inside WAIT
    (void)gcode_->RunScript("M25");
    paused_while_active = sd_->IsActive();
    r->End();
    return value::Value();
  });
  ASSERT_TRUE(r->Run().has_value());
  EXPECT_FALSE(paused_while_active) << "M25 returns once the loop has stopped";
  EXPECT_EQ(recorded_, (Lines{"REC L=1"}));
  // 8 bytes of REC L=1 and 9 of WAIT S=5 make 17: the interrupted WAIT counts as done, and the
  // next M24 begins with REC L=2.
  EXPECT_EQ(StatusNumber("virtual_sdcard", "file_position"), 17);
  EXPECT_EQ(StatusText("print_stats", "state"), "paused");
  EXPECT_EQ(Exec("M24"), "ok");
  EXPECT_EQ(recorded_, (Lines{"REC L=1", "REC L=2", "REC L=3"}));
}

TEST_F(VirtualSdTest, FailingLineEndsInErrorAndRunsAgainOnResume) {
  Setup("", "on_error_gcode: REC L=ON_ERROR\n");
  WriteFile("job.gcode", "REC L=1\nREC FAIL=1\nREC L=3\n");
  EXPECT_EQ(Exec({"M23 job.gcode", "M24"}), "ok") << "the run's failure is not the caller's";
  // The on_error_gcode template runs after the failing line, and REC L=3 is never reached.
  EXPECT_EQ(recorded_, (Lines{"REC L=1", "REC FAIL=1", "REC L=ON_ERROR"}));
  EXPECT_EQ(StatusText("print_stats", "state"), "error");
  EXPECT_EQ(StatusText("print_stats", "message"), "REC failed");
  // Offset 8 is the start of REC FAIL=1. The position moves on only after a line succeeds, so M24
  // tries the failed line again instead of skipping it.
  EXPECT_EQ(StatusNumber("virtual_sdcard", "file_position"), 8);
  EXPECT_EQ(*sd_->FilePath(), dir_ + "/job.gcode");
  recorded_.clear();
  EXPECT_EQ(Exec("M24"), "ok");
  EXPECT_EQ(recorded_, (Lines{"REC FAIL=1", "REC L=ON_ERROR"}));
}

TEST_F(VirtualSdTest, ReadFailureIsAnErrorOfThePrint) {
  Setup();
  WriteFile("job.gcode", "REC L=1\n");
  ASSERT_EQ(Exec("M23 job.gcode"), "ok");
  // Put a directory behind the open file's descriptor: reading it fails.
  bool swapped = false;
  DIR* fds = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(fds)) {
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // The link target tells which descriptor belongs to the job file, as the test has no access to
    // current_file_.
    if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 && dir_ + "/job.gcode" == target) {
      const int dirfd = ::open(dir_.c_str(), O_RDONLY);
      // dup2 replaces what the descriptor number refers to, so the object goes on using the same
      // number and its next read fails with EISDIR.
      swapped = ::dup2(dirfd, std::stoi(e->d_name)) >= 0;
      ::close(dirfd);
    }
  }
  ::closedir(fds);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(Exec("M24"), "ok");
  EXPECT_TRUE(recorded_.empty());
  EXPECT_EQ(StatusText("print_stats", "state"), "error");
  EXPECT_EQ(StatusText("print_stats", "message"), "Unable to read file: Is a directory");
}

// The two listings follow different rules: M20 shows the top directory without hidden files but
// with any extension, while the recursive one filters by extension and includes hidden files.
TEST_F(VirtualSdTest, ListingsAndFileMatching) {
  Setup();
  WriteFile("b.gcode", "12345");
  WriteFile("A.txt", "1");
  WriteFile(".hidden.gcode", "1");
  WriteFile("Sub/Part.gcode", "REC L=sub\n");
  WriteFile("Sub/part.GCODE", "1");
  WriteFile("c.gco", "");
  EXPECT_EQ(Exec("M20"), "ok");
  EXPECT_EQ(TakeRaw(), (Lines{"Begin file list", "A.txt 1", "b.gcode 5", "c.gco 0", "End file list"}));

  auto names = [](const std::vector<FileEntry>& entries) {
    Lines out;
    for (const auto& e : entries) out.push_back(e.Name);
    return out;
  };
  // Sub/part.GCODE is missing because the extension is compared with its case. Sub sorts after
  // c.gco, so the order ignores case; in byte order the capital S would come before b.
  EXPECT_EQ(names(*sd_->GetFileList(true)), (Lines{".hidden.gcode", "b.gcode", "c.gco", "Sub/Part.gcode"}));

  // The flat listing cannot reach a subdirectory; the recursive one matches ignoring
  // case and names the requested file in its reply.
  EXPECT_EQ(Exec("M23 Sub/Part.gcode"), "Unable to open file");
  TakeRaw();
  // The request differs from the stored name in case and has a leading slash; the reply shows the
  // requested spelling without that slash.
  EXPECT_EQ(Exec("SDCARD_PRINT_FILE FILENAME=/sub/PART.gcode"), "ok");
  EXPECT_EQ(TakeRaw(), (Lines{"File opened:sub/PART.gcode Size:10", "File selected", "Done printing file"}));
  EXPECT_EQ(recorded_, (Lines{"REC L=sub"}));
  EXPECT_EQ(Exec("M23 /a.TXT"), "ok") << "a leading / is dropped, case is ignored";
  EXPECT_EQ(*sd_->FilePath(), dir_ + "/A.txt");

  std::filesystem::remove_all(dir_);
  EXPECT_EQ(Exec("M20"), "Unable to get file list");
}

TEST_F(VirtualSdTest, PositionCommandsAndRefusals) {
  Setup();
  // The lines take 8, 11, 10, 18 and 8 bytes, 55 in total, and the second one starts at offset 8.
  WriteFile("job.gcode", "REC L=1\nXXREC L=22\nWAIT S=10\nSDCARD_RESET_FILE\nREC L=4\n");
  EXPECT_EQ(Exec("M27"), "ok");
  EXPECT_EQ(TakeRaw(), (Lines{"Not SD printing."}));
  EXPECT_EQ(Exec({"M23 job.gcode", "M26 S8"}), "ok");
  TakeRaw();
  EXPECT_EQ(Exec("M27"), "ok");
  EXPECT_EQ(TakeRaw(), (Lines{"SD printing byte 8/55"}));
  EXPECT_EQ(Exec("M26 S-1"), "Error on 'M26 S-1': S must have minimum of 0");
  EXPECT_EQ(Exec("M28"), "SD write not supported");
  EXPECT_EQ(Exec("SDCARD_PRINT_FILE"), "Error on 'SDCARD_PRINT_FILE': missing FILENAME");

  // Starting inside a line runs the rest of it as a line; the reset from the file is
  // refused and ends the run in error.
  EXPECT_EQ(Exec("M23 job.gcode"), "ok");
  // Offset 10 skips the two X characters, so the first line run is REC L=22. The run is then still
  // inside WAIT S=10 when the next commands arrive.
  EXPECT_EQ(Exec({"M26 S10", "M24"}, 5), "ok");
  EXPECT_EQ(Exec({"M24", "M23 job.gcode", "SDCARD_PRINT_FILE FILENAME=job.gcode", "M26 S0"}, 0), "SD busy");
  // Without commands of its own, this call lets the waiting run continue to the SDCARD_RESET_FILE
  // line.
  EXPECT_EQ(Exec(Lines{}), "ok");
  EXPECT_EQ(recorded_, (Lines{"REC L=22"}));
  EXPECT_EQ(StatusText("print_stats", "message"), "SDCARD_RESET_FILE cannot be run from the sdcard");
  EXPECT_EQ(Exec("SDCARD_RESET_FILE"), "ok");
  EXPECT_FALSE(sd_->FilePath());
  EXPECT_EQ(StatusText("print_stats", "state"), "standby");
  EXPECT_EQ(StatusText("print_stats", "filename"), "");
}

// DoCancel called from a line of the file must not wait for the loop to stop, since the loop is
// itself waiting for that line to return.
TEST_F(VirtualSdTest, CancelFromALineOfTheFile) {
  Setup();
  ASSERT_TRUE(gcode_->RegisterCommand("CANCEL_SD", [this](gcode::GCodeCommand&) -> common::Status {
    sd_->DoCancel();
    return common::Ok();
  }).has_value());
  WriteFile("job.gcode", "REC L=1\nCANCEL_SD\nREC L=3\n");
  EXPECT_EQ(Exec({"M23 job.gcode", "M24"}), "ok");
  EXPECT_EQ(recorded_, (Lines{"REC L=1"}));
  EXPECT_EQ(StatusText("print_stats", "state"), "cancelled");
  const value::Value st = Status("virtual_sdcard");
  // 8 + 10 = 18, the end of the CANCEL_SD line: the loop still stores the position after the line,
  // although the cancel has already closed the file and set its size to 0.
  EXPECT_EQ(st.Find("file_position")->AsInt(), 18);
  EXPECT_EQ(st.Find("file_size")->AsInt(), 0);
  EXPECT_EQ(st.Find("progress")->AsNumber(), 0.0);
}

TEST_F(VirtualSdTest, ShutdownReportShowsTheTextAroundThePosition) {
  struct Capture final : logging::Writer {
    void Write(std::string_view text) override { log += text; }
    std::string log;
  };
  auto capture = std::make_shared<Capture>();
  Setup();
  // The quotes and the tab are there to check the escaping in the report. The first two lines take
  // 8 bytes each, so WAIT starts at 16.
  WriteFile("job.gcode", "; \"q\"\tx\nREC L=1\nWAIT S=5\nREC L=3\n");
  reactor::Reactor* r = reactor_.get();
  r->RegisterCallback([&](double) {
    (void)gcode_->RunScript("M23 job.gcode");
    (void)gcode_->RunScript("M24");
    r->Pause(1);  // inside WAIT
    logging::SetLevel(logging::kInfo);
    logging::SetOutput(capture);
    printer_->SendEvent("zelto:analyze_shutdown");
    r->Pause(10);
    // Output and level are put back before the reactor ends, so later tests do not write into this
    // capture.
    logging::SetOutput(nullptr);
    logging::SetLevel(logging::kCritical);
    r->End();
    return value::Value();
  });
  ASSERT_TRUE(r->Run().has_value());
  // During WAIT the position is still the start of that line, so the running line appears under
  // Upcoming and not in the text before it.
  EXPECT_NE(capture->log.find("Virtual sdcard (0): \"; \\\"q\\\"\\tx\\nREC L=1\\n\"\nUpcoming (16): "
                              "\"WAIT S=5\\nREC L=3\\n\""),
            std::string::npos)
      << capture->log;
  // The run stops after the line it was in.
  EXPECT_EQ(StatusNumber("virtual_sdcard", "file_position"), 25);
  EXPECT_EQ(std::ranges::count(recorded_, std::string("REC L=3")), 0);
}

TEST(VirtualSdPaths, Clean) {
  ::setenv("HOME", "/home/maker", 1);
  // Here b/.. cancels out by text alone, so none of these directories has to exist.
  EXPECT_EQ(CleanPath("~/gcodes//a/./b/../"), "/home/maker/gcodes/a");
  EXPECT_EQ(CleanPath("~"), "/home/maker");
  // Only a tilde that stands alone or before a slash means the home directory; ~other is kept as
  // an ordinary name.
  EXPECT_EQ(CleanPath("~other/x"), "~other/x");
  // The root keeps its slash, the one case where a trailing separator must survive.
  EXPECT_EQ(CleanPath("/"), "/");
}

}  // namespace
}  // namespace zelto::virtual_sdcard
