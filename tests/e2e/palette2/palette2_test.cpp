// A Palette 2 job printed by the real zelto from its virtual SD card on the sample CoreXY
// printer against the simulated board, with a Palette 2 stand-in on a pseudo-terminal.
// The device is lost in the middle of a splice, unplugged or gone silent: the print must
// pause with a message saying so, at the normal speed again, and resume at that speed.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "tests/e2e/support/zelto_board.h"

namespace {

using namespace std::chrono_literals;
using zelto::value::Value;

// Our stand-in for a Palette 2 at the far end of a serial line (a pseudo-terminal): it
// answers the host's heartbeats ("O99"), keeps the lines it gets and sends the lines a
// test gives it. It can go silent (it still reads, but answers nothing) or be unplugged
// (its end of the line closes).
class PaletteStandIn {
 public:
  PaletteStandIn() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    path_ = ::ptsname(master_);
    // Held open so that the line does not hang up between the host's links; raw, as a
    // device's serial line is.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios t {};
    if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) return;
    ::cfmakeraw(&t);
    if (::tcsetattr(slave_, TCSANOW, &t) != 0) return;
    thread_ = common::StartThread("palette", [this] { Run(); });
  }
  ~PaletteStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Unplug();
  }
  PaletteStandIn(const PaletteStandIn&) = delete;
  PaletteStandIn& operator=(const PaletteStandIn&) = delete;

  bool Started() const { return thread_.joinable(); }
  const std::string& Path() const { return path_; }

  void Send(const std::string& line) {
    std::lock_guard lk(mu_);
    if (master_ >= 0) (void)!::write(master_, (line + "\n").data(), line.size() + 1);
  }
  void Silence() { answers_ = false; }
  void Unplug() {
    std::lock_guard lk(mu_);
    for (int* fd : {&master_, &slave_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  // Whether a line starting with `prefix` has come within `timeout`.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
      {
        std::lock_guard lk(mu_);
        for (const std::string& l : received_) {
          if (l.rfind(prefix, 0) == 0) return true;
        }
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  void Run() {
    std::string buffer;
    while (!stop_) {
      char buf[256];
      ssize_t n = -1;
      {
        std::lock_guard lk(mu_);
        if (master_ >= 0) n = ::read(master_, buf, sizeof buf);
      }
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      buffer.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at; (at = buffer.find('\n')) != std::string::npos;) {
        const std::string line = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        if (line == "O99" && answers_) Send("O99");
        std::lock_guard lk(mu_);
        received_.push_back(line);
      }
    }
  }

  std::mutex mu_;  // the descriptors and the received lines
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::vector<std::string> received_;
  std::atomic<bool> answers_{true};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum class Loss { kUnplugged, kSilent };
void PrintTo(Loss loss, std::ostream* os) { *os << (loss == Loss::kUnplugged ? "unplugged" : "silent"); }

class Palette2JobTest : public e2e::ZeltoBoardTest, public ::testing::WithParamInterface<Loss> {
 protected:
  void Start() {
    ASSERT_TRUE(palette_.Started());
    e2e::SimBoard* board = StartBoard();
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(board->Control("thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2"), "ok");
    ASSERT_EQ(board->Control("thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=100 tau=6"), "ok");
    std::filesystem::create_directories(Path("gcodes"));
    std::ifstream in(SAMPLE_CONFIG);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string config = e2e::ReplaceLine(ss.str(), "serial: ", "serial: " + board->Address()) +
                               "\n[force_move]\nenable_force_move: True\n\n[virtual_sdcard]\npath: " + Path("gcodes") + "\n\n[pause_resume]\n\n[palette2]\nserial: " +
                               palette_.Path() + "\n";
    ASSERT_NO_FATAL_FAILURE(StartHost(config));
  }
  double SpeedFactor() { return StatusNumber("gcode_move", "speed_factor"); }
  std::string PrintState() {
    const Value st = Status("print_stats");
    return st.Find("state") != nullptr && st.Find("state")->IsText() ? st.Find("state")->AsText() : "";
  }
  bool Paused() {
    const Value st = Status("pause_resume");
    return st.Find("is_paused") != nullptr && *st.Find("is_paused") == Value(true);
  }
  bool Splicing() {
    const Value st = Status("palette2");
    return st.Find("is_splicing") != nullptr && *st.Find("is_splicing") == Value(true);
  }

  PaletteStandIn palette_;
};

TEST_P(Palette2JobTest, ALostDeviceMidSplicePausesThePrintAtTheNormalSpeed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The job's header for the device, its setup (which pauses until the device says the
  // user is done), then slow travel: the job is still running when the test is done.
  std::string job = "O21 D20\nO22 Dprinter\nO23 Dslicer\nO24 D0\nO25 D1 D1 D0 D0\nO26 D1\nO27 D1\nO28 D0\nO29 D0\n"
                    "O30 D0 D1234\nO1 Dpalette\nG90\nG1 X20 Y20 F6000\n";
  for (int i = 0; i < 80; ++i) job += i % 2 == 0 ? "G1 X60 F1200\n" : "G1 X20 F1200\n";
  job += "O9\n";
  Write("gcodes/job.mcf.gcode", job);
  Gcode("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
  const std::string connected = Gcode("PALETTE_CONNECT");
  ASSERT_EQ(connected.find("!!"), std::string::npos) << connected;
  ASSERT_TRUE(palette_.WaitForLine("O50", 5s));

  ASSERT_TRUE(Type("SDCARD_PRINT_FILE FILENAME=job.mcf.gcode"));
  ASSERT_TRUE(palette_.WaitForLine("O1 Dpalette", 20s)) << LogTail();
  // The user completes the setup on the device, which lets the print go on.
  palette_.Send("O100");
  palette_.Send("O40");
  ASSERT_TRUE(WaitUntil([&] { return PrintState() == "printing"; }, 10s)) << LogTail();
  palette_.Send("O97 U25 D0 D1");
  ASSERT_TRUE(WaitUntil([&] { return Near(SpeedFactor(), 0.8); }, 10s)) << LogTail();
  ASSERT_TRUE(Splicing());

  if (GetParam() == Loss::kUnplugged) {
    palette_.Unplug();
  } else {
    palette_.Silence();
  }
  // A silent device is given up 11 s after its last answer, at the next heartbeat check.
  EXPECT_FALSE(ReadTerminal("!! Palette 2 lost during the print, pausing", 40s).empty()) << LogTail();
  ASSERT_TRUE(WaitUntil([&] { return Paused() && PrintState() == "paused"; }, 30s))
      << PrintState() << "\n" << LogTail();
  EXPECT_TRUE(Near(SpeedFactor(), 1.0)) << SpeedFactor();
  EXPECT_FALSE(Splicing());

  // The rest of the job runs at the normal speed: the resume returns to the state the
  // pause kept.
  const std::string resumed = Gcode("RESUME");
  EXPECT_EQ(resumed.find("!!"), std::string::npos) << resumed;
  EXPECT_TRUE(WaitUntil([&] { return PrintState() == "printing"; }, 10s)) << PrintState();
  EXPECT_TRUE(Near(SpeedFactor(), 1.0)) << SpeedFactor();
  Gcode("CANCEL_PRINT");
}

INSTANTIATE_TEST_SUITE_P(Losses, Palette2JobTest, ::testing::Values(Loss::kUnplugged, Loss::kSilent),
                         [](const auto& info) { return info.param == Loss::kUnplugged ? "Unplugged" : "Silent"; });

}  // namespace
