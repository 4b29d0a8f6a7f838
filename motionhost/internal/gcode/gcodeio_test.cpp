#include "motionhost/internal/gcode/gcodeio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "motionhost/internal/logging/logging.h"

namespace zelto::gcode {
namespace {

namespace fs = std::filesystem;

TEST(EmergencyStop, Pattern) {
  for (const char* yes : {"M112", "m112", "n5 m112", "N10 M112", "  M112", "M112\r", "M112 ; now", "N12M112"}) {
    EXPECT_TRUE(IsEmergencyStopLine(yes)) << yes;
  }
  for (const char* no : {"M1120", "G1 M112", "M11", "", "N M112", ";M112", "M112x"}) {
    EXPECT_FALSE(IsEmergencyStopLine(no)) << no;
  }
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zelto_gcodeio_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(CreatePty, PublishesOwnerOnlyDeviceAndKeepsForeignFiles) {
  TempDir dir;
  const std::string link = dir.Path("printer");
  {
    std::ofstream(link) << "not ours";
  }
  auto refused = CreatePty(link);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("not a symbolic link"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));

  fs::remove(link);
  fs::create_symlink("/nonexistent/old", link);
  auto fd = CreatePty(link);
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  std::string device = fs::read_symlink(link);
  EXPECT_EQ(device.rfind("/dev/pts/", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(device.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
}

// The real pseudo-terminal and the real reactor: a client writes lines in pieces and
// sends M112 while a command pauses.
class GCodeIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetLevel(logging::kWarning);
    auto fd = CreatePty(dir_.Path("printer"));
    ASSERT_TRUE(fd) << fd.error().Message();
    master_ = *fd;
    client_ = ::open(dir_.Path("printer").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(client_, 0);
    struct termios tio{};
    ::tcgetattr(client_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(client_, TCSANOW, &tio);
    reactor_ = reactor::Reactor::New();
    args_ = std::make_shared<value::Map>(value::Map{{"gcode_fd", master_}});
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args_);
    ASSERT_TRUE(AddEarlyPrinterObjects(printer_.get()));
    gcode_ = printer_->LookupAs<GCodeDispatch>("gcode");
    ASSERT_TRUE(gcode_);
    ASSERT_TRUE(gcode_->RegisterCommand("G1", [this](GCodeCommand& g) {
      ran_.push_back(g.GetCommandline());
      return common::Ok();
    }));
    ASSERT_TRUE(gcode_->RegisterCommand("DWELL_TEST", [this](GCodeCommand&) {
      ran_.push_back("dwell start");
      reactor_->Pause(reactor_->Monotonic() + 0.3);
      ran_.push_back(printer_->IsShutdown() ? "dwell end after shutdown" : "dwell end");
      return common::Ok();
    }));
    printer_->SetState(std::string(printer::kMessageReady));
    (void)printer_->SendEvent("zelto:ready");
  }
  void TearDown() override {
    if (reactor_) reactor_->Finalize();
    printer_.reset();
    reactor_.reset();
    if (client_ >= 0) ::close(client_);
    if (master_ >= 0) ::close(master_);
    logging::SetLevel(logging::kInfo);
  }
  // Writes each text at its time after start, then runs the reactor until `end`.
  void Script(std::vector<std::pair<double, std::string>> writes, double end) {
    double start = reactor_->Monotonic();
    for (auto& [at, text] : writes) {
      reactor_->RegisterCallback(
          [this, text = text](double) {
            EXPECT_EQ(::write(client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            return value::Value();
          },
          start + at);
    }
    reactor_->RegisterCallback(
        [this](double) {
          reactor_->End();
          return value::Value();
        },
        start + end);
    ASSERT_TRUE(reactor_->Run());
  }
  std::string ClientOutput() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  TempDir dir_;
  int master_ = -1;
  int client_ = -1;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::shared_ptr<value::Map> args_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<GCodeDispatch> gcode_;
  std::vector<std::string> ran_;
};

TEST_F(GCodeIOTest, PiecesOfALineRunOnce) {
  Script({{0.02, "G1 X1"}, {0.06, "0 Y2"}, {0.10, "\nG1 X3\nG1"}, {0.14, " X4\n"}}, 0.3);
  EXPECT_EQ(ran_, (std::vector<std::string>{"G1 X10 Y2", "G1 X3", "G1 X4"}));
  EXPECT_EQ(ClientOutput(), "// Zeltor state: Ready\n");
}

TEST_F(GCodeIOTest, EmergencyStopActsDuringADwell) {
  Script({{0.02, "DWELL_TEST\n"}, {0.10, "G1 X5\nn5 m112\r\n"}}, 0.6);
  // M112 shut the printer down while the dwell was paused, before G1 X5 could run;
  // G1 X5 then met the shutdown state.
  EXPECT_EQ(ran_, (std::vector<std::string>{"dwell start", "dwell end after shutdown"}));
  EXPECT_TRUE(printer_->IsShutdown());
  std::string out = ClientOutput();
  EXPECT_NE(out.find("// Zeltor state: Shutdown\n"), std::string::npos) << out;
  EXPECT_NE(out.find("!! Shutdown due to M112 command\n"), std::string::npos) << out;
}

TEST_F(GCodeIOTest, TwentyWaitingLinesStopReadingUntilTheBatchTakesThem) {
  std::string many;
  std::vector<std::string> expected = {"dwell start", "dwell end"};
  for (int i = 0; i < 25; ++i) {
    many += "G1 X" + std::to_string(i) + "\n";
    expected.push_back("G1 X" + std::to_string(i));
  }
  // With 25 lines waiting the M112 sent later stays in the terminal's buffer while the
  // dwell runs; it is read, and acts, only after the waiting lines have run.
  Script({{0.02, "DWELL_TEST\n"}, {0.08, many}, {0.14, "M112\n"}}, 0.6);
  EXPECT_EQ(ran_, expected);
  EXPECT_TRUE(printer_->IsShutdown());
}

TEST_F(GCodeIOTest, ReplyWithoutReaderSwitchesOutputOffUntilNextInput) {
  // Fill the terminal's buffer without anyone reading: the host must not block.
  std::string big(1000, 'x');
  for (int i = 0; i < 2000; ++i) gcode_->RespondRaw(big);
  ClientOutput();
  gcode_->RespondRaw("dropped");
  EXPECT_EQ(ClientOutput(), "");
  Script({{0.02, "ECHO\n"}}, 0.2);
  EXPECT_EQ(ClientOutput(), "// ECHO\n");
}

}  // namespace
}  // namespace zelto::gcode
