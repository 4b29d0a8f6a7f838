// The Palette 2 link on the macro test printer (virtual clock) against a device stand-in
// on a pseudo-terminal: the stand-in is a reactor timer that reads what the host wrote,
// answers heartbeats and sends the lines a test gives it, so the protocol runs in
// virtual time.
#include "motionhost/internal/extras/palette2/palette2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "common/format.h"
#include "motionhost/internal/extras/filament_switch_sensor/testing/sensor_fixture.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::extras::palette2 {
namespace {

using Lines = std::vector<std::string>;

TEST(VersionBeforeTest, ComparesNumbers) {
  const std::tuple<const char*, bool> cases[] = {
      {"9.0.10", false}, {"9.0.9", false}, {"9.0.8", true}, {"10.0", false}, {"9", true}, {"8.99.99", true},
      {"9.1", false},
  };
  for (const auto& [version, before] : cases) EXPECT_EQ(VersionBefore(version, "9.0.9"), before) << version;
}

TEST(SmartLoadLengthTest, HalfAtMostFiftyThenOne) {
  const std::pair<int, int> cases[] = {
      {-123, 50}, {-60, 30}, {-22, 11}, {-21, 1}, {-1, 1}, {std::numeric_limits<int>::min(), 50}};
  for (const auto& [remaining, length] : cases) EXPECT_EQ(SmartLoadLength(remaining), length) << remaining;
}

struct Stand : configfile::PrinterObject, JobFileLister, PauseResumeRequests, SmartLoadToolhead {
  common::Result<std::vector<std::string>> GetFileNames() override { return files; }
  void SendPauseCommand() override { requests.push_back("pause"); }
  void SendResumeCommand() override { requests.push_back("resume"); }
  std::optional<bool> CanExtrude() override { return can_extrude; }
  // The moves end at `moves_end` (print time and reactor time run together here).
  std::tuple<double, double, bool> CheckBusy(double eventtime) override { return {moves_end, eventtime, true}; }
  double moves_end = 0;
  std::vector<std::string> files;
  Lines requests;
  bool can_extrude = true;
};

// The device: reads the host's lines and answers heartbeats.
struct Device {
  int master = -1;
  std::string buffer;
  Lines received;
  bool answers = true;
  void Poll() {
    if (master < 0) return;
    char buf[256];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) buffer.append(buf, static_cast<std::size_t>(n));
    for (std::size_t at; (at = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      if (answers && line == "O99") Send("O99");
      received.push_back(std::move(line));
    }
  }
  void Send(const std::string& line) { SendRaw(line + "\n"); }
  void SendRaw(const std::string& bytes) { (void)!::write(master, bytes.data(), bytes.size()); }
  // The device is unplugged: its end of the line goes.
  void Unplug() {
    ::close(master);
    master = -1;
  }
};

class Palette2Test : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    log_ = std::make_shared<logging::testing::CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(logging::kInfo);
    device_.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device_.master, 0);
    ASSERT_EQ(::grantpt(device_.master), 0);
    ASSERT_EQ(::unlockpt(device_.master), 0);
    slave_ = ::ptsname(device_.master);
    registrations_ = {Register, [this] {
                        for (const char* name : {"virtual_sdcard", "pause_resume", "toolhead", "gcode_move"}) {
                          printer::RegisterModule(name, printer::Module{[this](const configfile::ConfigWrapper&)
                                                                            -> common::Result<configfile::ObjectPtr> {
                                                          return configfile::ObjectPtr(stand_);
                                                        },
                                                        nullptr});
                        }
                      }};
  }
  void TearDown() override {
    PrinterFixture::TearDown();
    if (device_.master >= 0) ::close(device_.master);
    logging::SetOutput(nullptr);
    logging::SetLevel(old_level_);
  }
  void Setup(const std::string& options = "") {
    auto st = Build("[toolhead]\n[palette2]\nserial: " + slave_ + "\n" + options);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    for (const char* cmd : {"SDCARD_PRINT_FILE", "CANCEL_PRINT", "CLEAR_PAUSE", "PAUSE", "M220", "G92", "G1"}) {
      ASSERT_TRUE(gcode_->RegisterCommand(cmd, [this](gcode::GCodeCommand& g) -> common::Status {
        ran_.push_back(g.GetCommandline());
        // A move keeps the tool head busy for a while.
        if (g.GetCommand() == "G1") stand_->moves_end = reactor_->Monotonic() + 10.;
        return common::Ok();
      }).has_value());
    }
    ASSERT_TRUE(Start().has_value());
    reactor_->RegisterTimer(
        [this](double t) {
          device_.Poll();
          return t + 0.05;
        },
        reactor::kNow);
    palette_ = Object<Palette2>("palette2");
  }
  // Runs a line inside a reactor callback: its pauses let the link and the device run.
  std::string Gcode(const std::string& line) {
    return filament_switch_sensor::testing::RunGcodeOnReactor(*reactor_, *gcode_, line);
  }
  // The device sends lines; the host reads them within `wait` seconds.
  void FromDevice(const Lines& lines, double wait = 0.5) {
    for (const auto& l : lines) device_.Send(l);
    RunUntil(reactor_->Monotonic() + wait);
  }
  void Connect() {
    ASSERT_EQ(Gcode("PALETTE_CONNECT"), "ok");
    ASSERT_TRUE(palette_->IsConnected());
  }
  // The lines the device received that are not heartbeats, taken.
  Lines Received() {
    Lines out;
    for (auto& l : device_.received) {
      if (l != "O99") out.push_back(l);
    }
    device_.received.clear();
    return out;
  }
  bool Logged(const std::string& text) { return log_->Text().find(text) != std::string::npos; }

  int old_level_ = 0;
  std::shared_ptr<logging::testing::CaptureLog> log_;
  Device device_;
  std::string slave_;
  std::shared_ptr<Stand> stand_ = std::make_shared<Stand>();
  std::shared_ptr<Palette2> palette_;
  Lines ran_;
};

TEST_F(Palette2Test, ConnectsAndKeepsTheHeartbeat) {
  Setup();
  Connect();
  RunUntil(reactor_->Monotonic() + 25.);
  EXPECT_TRUE(palette_->IsConnected());
  // An empty line and the job-list request first; a heartbeat every 10 s.
  const Lines all = device_.received;
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0], "");
  EXPECT_EQ(all[1], "O50");
  EXPECT_GE(std::count(all.begin(), all.end(), "O99"), 3);
  EXPECT_EQ(Gcode("PALETTE_CONNECT"), "ok");
  EXPECT_TRUE(Logged("Connecting to Palette 2 on port (" + slave_ + ") at (115200)"));
  (void)TakeOutput();
  EXPECT_EQ(Gcode("PALETTE_DISCONNECT"), "ok");
  EXPECT_EQ(TakeOutput(), Lines{"// Disconnecting from Palette 2"});
  EXPECT_FALSE(palette_->IsConnected());
}

TEST_F(Palette2Test, ASilentDeviceFailsTheConnect) {
  Setup();
  device_.answers = false;
  EXPECT_EQ(Gcode("PALETTE_CONNECT"), "No response from Palette 2");
  RunUntil(reactor_->Monotonic() + 0.5);
  EXPECT_FALSE(palette_->IsConnected());
  EXPECT_NE(std::find(output_.begin(), output_.end(), "// Disconnecting from Palette 2"), output_.end());
}

TEST_F(Palette2Test, AnUnsupportedRateDoesNotConnect) {
  Setup("baud: 250000\n");
  (void)TakeOutput();
  EXPECT_EQ(Gcode("PALETTE_CONNECT"), "ok");
  EXPECT_EQ(TakeOutput(), Lines{"// Unable to connect to the Palette 2"});
  EXPECT_FALSE(palette_->IsConnected());
  // Commands that need the link say so.
  EXPECT_EQ(Gcode("PALETTE_CLEAR"), "ok");
  EXPECT_EQ(Gcode("O1"), "Cannot initialize print, palette 2 is not connected");
  EXPECT_EQ(TakeOutput(), (Lines{"// Palette 2 is not connected, connect first",
                                 "// Palette 2 is not connected, connect first",
                                 "!! Cannot initialize print, palette 2 is not connected"}));
}

TEST_F(Palette2Test, TheJobsHeaderGoesToTheDevice) {
  Setup();
  Connect();
  (void)Received();
  for (const char* line : {"O21 D20", "O22 Dprinter", "O23 Dslicer", "O24 D0", "O25 D1 D0 D1 D0", "O26 D3", "O27 D2",
                           "O28 D1", "O29 D2", "O30 D1 D1A2.5", "O30 DX D1", "O32 Dalgo", "O31 Dping"}) {
    ASSERT_EQ(Gcode(line), "ok") << line;
  }
  EXPECT_EQ(palette_->Drivers(), (Lines{"U60", "U62"}));
  // The writer sends one line every 0.1 s.
  FromDevice({"O20 D0", "O20 D0", "O20 D1", "O20 D2", "O20 D4", "O20 Dx"}, 2.);
  EXPECT_EQ(Received(), (Lines{"O31", "O21 D20", "O22 Dprinter", "O30 D1 D1A2.5", "O31 Dping", "O32 Dalgo"}));
  // A resend repeats the last line written.
  FromDevice({"O20 D8"});
  EXPECT_EQ(Received(), Lines{"O32 Dalgo"});
  EXPECT_TRUE(Logged("O20 command has invalid parameters"));
  EXPECT_TRUE(Logged("Omega drives: [U60 U62]"));
}

// A half line the device sent before its link went would spoil the first line of the
// next link, its heartbeat answer, and the connect would fail.
TEST_F(Palette2Test, AHalfLineDoesNotOutliveItsLink) {
  Setup();
  Connect();
  device_.SendRaw("O97 U2");
  RunUntil(reactor_->Monotonic() + 0.5);
  ASSERT_EQ(Gcode("PALETTE_DISCONNECT"), "ok");
  EXPECT_EQ(Gcode("PALETTE_CONNECT"), "ok");
  EXPECT_TRUE(palette_->IsConnected());
}

TEST_F(Palette2Test, JobFilesAreListedAndStartedByNumber) {
  stand_->files = {"a.mcf.gcode", "plain.gcode", "b.mcf.gcode", "c.mcf.gcode", "x.mcf.gcode\nM112", "y z.mcf.gcode"};
  Setup();
  Connect();
  (void)Received();
  FromDevice({"O50"});
  // Names that would break the command line are not offered.
  EXPECT_EQ(Received(), (Lines{"O51 Da.mcf.gcode", "O51 Db.mcf.gcode", "O51 Dc.mcf.gcode", "O52"}));
  // File number 0 is the last of the list.
  FromDevice({"O53 D1 D0", "O53 D1 D2", "O53 D1 D3", "O53 D2 D0"});
  EXPECT_EQ(ran_, (Lines{"SDCARD_PRINT_FILE FILENAME=c.mcf.gcode", "SDCARD_PRINT_FILE FILENAME=a.mcf.gcode"}));
  EXPECT_TRUE(Logged("O53 has invalid command parameters"));
}

TEST_F(Palette2Test, DeviceReports) {
  Setup("auto_cancel_variation: 0.05\n");
  Connect();
  ASSERT_EQ(Gcode("O21 D20"), "ok");
  FromDevice({"O34 D1 D95 D0", "O34 D1 D94.9 D0", "O34 D2 D120 D0", "O34 D1 D99"});
  EXPECT_EQ(ran_, Lines{"CANCEL_PRINT"});
  EXPECT_TRUE(Logged("Ping 2, 94 percent"));
  EXPECT_TRUE(Logged("Pong 1, 120 percent"));
  EXPECT_EQ(*palette_->GetStatus(0).Find("ping"), value::Value(value::Map{{"number", 2}, {"percent", 94.9}}));
  ran_.clear();
  FromDevice({"O97 U25 D0", "O97 U25 D0 D1", "O97 U25 D1 D1", "O40", "O100", "O88 D1F", "O88", "O99 X"});
  EXPECT_EQ(ran_, (Lines{"M220 S80", "M220 S100"}));
  EXPECT_EQ(stand_->requests, (Lines{"resume", "pause"}));
  EXPECT_TRUE(Logged("Palette 2 error code 31"));
  EXPECT_TRUE(Logged("Unable to parse Palette 2 error"));
  EXPECT_TRUE(Logged("Omega parameters are invalid"));
  ran_.clear();
  FromDevice({"O97 U0 D2"});
  EXPECT_EQ(ran_, (Lines{"CLEAR_PAUSE", "CANCEL_PRINT"}));
}

// Values out of range, negative where a count is meant, not hexadecimal where it
// should be, or missing: the line is refused as it stands and changes nothing.
TEST_F(Palette2Test, BadDeviceLinesChangeNothing) {
  stand_->files = {"a.mcf.gcode"};
  Setup("auto_cancel_variation: 0.05\n");
  Connect();
  ASSERT_EQ(Gcode("O21 D20"), "ok");
  FromDevice({"O50"});
  const struct {
    const char* line;
    const char* logged;  // "" for a line dropped without a word
  } cases[] = {
      {"O34 D1 D9E9 D", ""},
      {"O34 D1 D-9E9 D0", ""},
      {"O34 D2 D1e400 D0", ""},
      {"O34 D1 D D0", ""},
      {"O20 D99999999999", "O20 command has invalid parameters"},
      {"O20 D", "O20 command has invalid parameters"},
      {"O53 D1 DZZ", "O53 has invalid command parameters"},
      {"O53 D1 D-1", "O53 has invalid command parameters"},
      {"O53 D1 DFFFFFFFFFFFFFFFFFFFF", "O53 has invalid command parameters"},
      {"O53 D1 D", "O53 has invalid command parameters"},
      {"O88 DZZ", "Unable to parse Palette 2 error"},
      {"O88 DFFFFFFFFFFFFFFFFFFFF", "Unable to parse Palette 2 error"},
      {"O97 U39 D99999999999", ""},
      {"O97 U39 DZZ", ""},
  };
  int marker = 0x1000;
  for (const auto& c : cases) {
    const std::size_t from = log_->Text().size();
    // A good line after the case shows that the case has been read.
    const std::string seen = common::Sprintf("Palette 2 error code %d", ++marker);
    FromDevice({c.line, common::Sprintf("O88 D%x", marker)});
    ASSERT_TRUE(Logged(seen)) << c.line;
    const std::string said = log_->Text().substr(from);
    if (*c.logged != '\0') {
      EXPECT_NE(said.find(c.logged), std::string::npos) << c.line << ": " << said;
    }
    EXPECT_EQ(said.find("Ping"), std::string::npos) << c.line << ": " << said;
    EXPECT_EQ(said.find("Pong"), std::string::npos) << c.line << ": " << said;
    EXPECT_EQ(ran_, Lines{}) << c.line;
    const value::Value status = palette_->GetStatus(0);
    EXPECT_TRUE(status.Find("ping")->IsNull()) << c.line;
    EXPECT_TRUE(status.Find("remaining_load_length")->IsNull()) << c.line;
  }
  // The most negative length is a length the device may report.
  FromDevice({"O97 U39 D-2147483648"});
  EXPECT_EQ(*palette_->GetStatus(0).Find("remaining_load_length"), value::Value(std::numeric_limits<int>::min()));
}

// How the link to a device that may be splicing goes.
enum class Loss { kUnplugged, kSilent, kUserDisconnect };
struct LossCase {
  const char* name;
  Loss loss;
  bool printing;   // a job for the device runs (O21, setup completed on the device)
  bool splicing;   // the device is splicing when the link goes
  bool pauses;     // the print is paused for the lost device
};
void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class Palette2LossTest : public Palette2Test, public ::testing::WithParamInterface<LossCase> {};

// A splice slows the print down until the device says it is done. A link that goes
// before then puts the speed back itself, since nobody else will; a print that needs the
// device is paused when the device is lost, not by the user's own disconnect; an idle
// link just goes.
TEST_P(Palette2LossTest, TheSpeedComesBackAndAPrintPauses) {
  const LossCase& c = GetParam();
  Setup();
  Connect();
  if (c.printing) {
    ASSERT_EQ(Gcode("O21 D20"), "ok");
    FromDevice({"O100"});
  }
  if (c.splicing) {
    FromDevice({"O97 U25 D0 D1"});
    ASSERT_EQ(ran_, Lines{"M220 S80"});
  }
  ran_.clear();
  stand_->requests.clear();
  (void)TakeOutput();
  switch (c.loss) {
    case Loss::kUnplugged: device_.Unplug(); break;
    case Loss::kSilent: device_.answers = false; break;
    case Loss::kUserDisconnect: ASSERT_EQ(Gcode("PALETTE_DISCONNECT"), "ok"); break;
  }
  // A silent device is given up 11 s after its last answer, at the next heartbeat check.
  RunUntil(reactor_->Monotonic() + 25.);
  EXPECT_FALSE(palette_->IsConnected());
  EXPECT_EQ(*palette_->GetStatus(0).Find("is_splicing"), value::Value(false)) << "still splicing";
  Lines want_run;
  if (c.splicing) want_run.push_back("M220 S100");
  // The speed first: the pause keeps the state it finds for the resume.
  if (c.pauses) want_run.push_back("PAUSE");
  EXPECT_EQ(ran_, want_run);
  EXPECT_EQ(stand_->requests, c.pauses ? Lines{"pause"} : Lines{});
  const Lines said = TakeOutput();
  const bool told = std::find(said.begin(), said.end(), "!! Palette 2 lost during the print, pausing") != said.end();
  EXPECT_EQ(told, c.pauses);
}

INSTANTIATE_TEST_SUITE_P(
    Losses, Palette2LossTest,
    ::testing::Values(LossCase{"UnpluggedWhilePrinting", Loss::kUnplugged, true, true, true},
                      LossCase{"SilentWhilePrinting", Loss::kSilent, true, true, true},
                      LossCase{"UnpluggedWhilePrintingBetweenSplices", Loss::kUnplugged, true, false, true},
                      LossCase{"UnpluggedIdleWhileSplicing", Loss::kUnplugged, false, true, false},
                      LossCase{"SilentIdle", Loss::kSilent, false, false, false},
                      LossCase{"DisconnectedByTheUser", Loss::kUserDisconnect, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Palette2Test, FirmwareVersionsCompareAsNumbers) {
  Setup();
  Connect();
  FromDevice({"O50 D9.0.10 D1"});
  EXPECT_FALSE(printer_->IsShutdown());
  FromDevice({"O50 D9.0.8 D1"});
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_TRUE(Logged("Palette 2 firmware version 9.0.8 detected"));
}

TEST_F(Palette2Test, SmartLoadPushesUntilTheDeviceHasEnough) {
  Setup();
  Connect();
  ASSERT_EQ(Gcode("O21 D20"), "ok");
  (void)TakeOutput();
  EXPECT_EQ(Gcode("PALETTE_SMART_LOAD"), "ok");
  EXPECT_EQ(TakeOutput(), Lines{"// Cannot auto load when the Palette 2 is not ready"});
  FromDevice({"O97 U39"});
  EXPECT_TRUE(palette_->IsLoading());
  // Too cold: refused, and the device hears it.
  stand_->can_extrude = false;
  (void)Received();
  EXPECT_EQ(Gcode("PALETTE_SMART_LOAD"), "ok");
  EXPECT_EQ(TakeOutput(), Lines{"// Unable to auto load filament, extruder is below minimum temp"});
  RunUntil(reactor_->Monotonic() + 0.5);
  EXPECT_EQ(Received(), Lines{"O102 D1"});
  stand_->can_extrude = true;
  FromDevice({"O102"});
  EXPECT_TRUE(palette_->SmartLoadRunning());
  // Without a remaining length the load looks again 5 s later.
  FromDevice({"O97 U39 D-123"}, 5.5);
  EXPECT_EQ(*palette_->GetStatus(0).Find("remaining_load_length"), value::Value(-123));
  ASSERT_GE(ran_.size(), 2u);
  EXPECT_EQ(ran_[0], "G92 E0");
  EXPECT_EQ(ran_[1], "G1 E50 F120");
  FromDevice({"O97 U39 D0"});
  EXPECT_FALSE(palette_->SmartLoadRunning());
  EXPECT_FALSE(palette_->IsLoading());
  // A load still running when the link goes ends with it.
  FromDevice({"O97 U39", "O102"});
  EXPECT_TRUE(palette_->SmartLoadRunning());
  ASSERT_EQ(Gcode("PALETTE_DISCONNECT"), "ok");
  EXPECT_FALSE(palette_->SmartLoadRunning());
}

TEST_F(Palette2Test, AFailingLoadMoveBacksOff) {
  Setup();
  Connect();
  ASSERT_EQ(Gcode("O21 D20"), "ok");
  ASSERT_TRUE(gcode_->RegisterCommand("G1", nullptr).has_value());
  ASSERT_TRUE(gcode_->RegisterCommand("G1", [this](gcode::GCodeCommand& g) -> common::Status {
    ran_.push_back(g.GetCommandline());
    return common::Fail(errors::NewCommandError("Move out of range"));
  }).has_value());
  FromDevice({"O97 U39", "O102", "O97 U39 D-30"}, 12.);
  // One try every 5 s, not one at every turn of the reactor.
  const auto moves = std::count(ran_.begin(), ran_.end(), "G1 E15 F120");
  EXPECT_GE(moves, 2);
  EXPECT_LE(moves, 4);
}

TEST_F(Palette2Test, ConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"serial:\n", "Invalid serial port specific for Palette 2"},
      {"feedrate_splice: 1.5\n", "Option 'feedrate_splice' in section 'palette2' must have maximum of 1.0"},
      {"auto_cancel_variation: 0.5\n", "Option 'auto_cancel_variation' in section 'palette2' must have maximum of 0.2"},
  };
  for (const auto& [options, want] : cases) {
    auto st = Build(std::string("[toolhead]\n[palette2]\n") + (std::string(options).starts_with("serial") ? "" : "serial: /dev/null\n") + options);
    ASSERT_FALSE(st.has_value()) << options;
    EXPECT_EQ(st.error().Message(), want);
  }
}

}  // namespace
}  // namespace zelto::extras::palette2
