// Job files printed by the real zelto from its virtual SD card on the sample CoreXY
// printer against the simulated board: a pause from the terminal and one from the
// file, each resumed at the next line; an object excluded while the job runs; the
// print statistics of the whole; and a job whose line fails.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/support/sim_board.h"
#include "tests/e2e/support/terminal.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/support/zelto_host.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::Member;
using e2e::Show;
using zelto::value::Map;
using zelto::value::Value;

using e2e::ReplaceLine;

class JobsTest : public e2e::ZeltoHostTest {
 protected:
  JobsTest() : ZeltoHostTest(ZELTO_PATH, "") {}
  void TearDown() override {
    term_.Close();
    board_.reset();
    ZeltoHostTest::TearDown();
  }

  void Start() {
    e2e::SimBoardOptions o;
    o.program = SIM_MCU_PROGRAM;
    o.args = {"-stats-interval=0"};
    o.control_path = Path("board.sock");
    o.input = false;
    board_ = std::make_unique<e2e::SimBoard>(o);
    ASSERT_TRUE(board_->Started()) << board_->Error();
    ASSERT_EQ(board_->Control("thermal add PC0 PA10 pt=1000 pullup=4700 ambient=25 gain=250 tau=6 dead=0.2"), "ok");
    ASSERT_EQ(board_->Control("thermal add PC1 PA11 beta=25:100000:3950 pullup=4700 ambient=25 gain=100 tau=6"), "ok");
    std::filesystem::create_directories(Path("gcodes"));
    std::ifstream in(SAMPLE_CONFIG);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ReplaceLine(ss.str(), "serial: ", "serial: " + board_->Address());
    text = ReplaceLine(text, "min_extrude_temp: ", "min_extrude_temp: 0");
    Write("printer.cfg", text + "\n[force_move]\nenable_force_move: True\n\n[respond]\n\n[virtual_sdcard]\npath: " +
                             Path("gcodes") + "\n\n[pause_resume]\n\n[exclude_object]\n");
    StartZelto();
    for (int i = 0; i < 300 && !std::filesystem::exists(Path("api.sock")); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(term_.Open(Path("printer")));
    ASSERT_TRUE(term_.TryReadUntil("// Zeltor state: Ready\n", 20s)) << ReadText("zelto.log");
    client_ = std::make_unique<Client>(Path("api.sock"));
    ASSERT_TRUE(client_->connected());
  }
  // Sends the lines and waits until the host has run them.
  std::string Run(const std::string& lines) {
    const std::string marker = "MARK" + std::to_string(++marks_);
    EXPECT_TRUE(term_.Send(lines + "\n" + marker + "\n"));
    auto out = term_.TryReadUntil("Unknown command:\"" + marker + "\"\n", 60s);
    if (!out) ADD_FAILURE() << "no answer to " << lines << "\nlog:\n" << ReadText("zelto.log");
    return out.value_or("");
  }
  Value Status(const std::string& object) { return e2e::QueryStatus(*client_, object); }
  // Polled while the job runs, so a reply without the state is no failure.
  std::string StatsState() {
    const Value st = Status("print_stats");
    return st.Find("state") != nullptr ? st.Find("state")->AsText() : "";
  }
  // Waits until print_stats reports `state`.
  bool WaitState(const std::string& state) {
    for (int i = 0; i < 600; ++i) {
      if (StatsState() == state) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // A number of a status, or NaN (which no expectation accepts) when it has none.
  double Num(const Value& v, const char* key) {
    const Value n = Member(v, {key});
    return n.IsNumber() ? n.AsNumber() : NAN;
  }
  double Coord(const std::string& object, const char* key, std::size_t i) {
    const Value coord = Member(Status(object), {key, i});
    return coord.IsNumber() ? coord.AsNumber() : NAN;
  }

  std::unique_ptr<e2e::SimBoard> board_;
  std::unique_ptr<Client> client_;
  e2e::Terminal term_;
  int marks_ = 0;
};

TEST_F(JobsTest, PrintsPausesResumesAndExcludesAnObject) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string head =
      "M83\nEXCLUDE_OBJECT_DEFINE NAME=left CENTER=50,100\nEXCLUDE_OBJECT_DEFINE NAME=right CENTER=150,100\n"
      "G1 X40 Y100 F6000\nRESPOND MSG=dwelling\nG4 P1500\n";
  const std::string rest =
      "EXCLUDE_OBJECT_START NAME=left\nG1 X41 E0.5 F1800\nG1 X42 E0.5\nG1 X43 E0.5\nG1 X44 E0.5\nG1 X45 E0.5\n"
      "EXCLUDE_OBJECT_END NAME=left\nPAUSE\nEXCLUDE_OBJECT_START NAME=right\nG1 X150 E2 F6000\nG1 X160 E2\n"
      "EXCLUDE_OBJECT_END NAME=right\nG1 X20 Y20 F6000\nG1 E0.25\n";
  Write("gcodes/job.gcode", head + rest);
  Run("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
  const std::string opened = Run("M23 job.gcode");
  EXPECT_NE(opened.find("File opened:job.gcode Size:" + std::to_string(head.size() + rest.size())), std::string::npos)
      << opened;
  EXPECT_EQ(StatsState(), "standby");

  // A pause from the terminal during the dwell: M25 returns once the file has stopped,
  // after the dwell line.
  EXPECT_TRUE(term_.Send("M24\n"));
  ASSERT_TRUE(term_.TryReadUntil("dwelling\n", 20s));
  Run("M25");
  EXPECT_EQ(StatsState(), "paused");
  Value sd = Status("virtual_sdcard");
  EXPECT_EQ(Num(sd, "file_position"), static_cast<double>(head.size()));
  EXPECT_EQ(Member(sd, {"is_active"}), Value(false));
  // The object is excluded while the job waits; the file's own PAUSE stops it again.
  Run("EXCLUDE_OBJECT NAME=right");
  Run("M24");
  ASSERT_TRUE(WaitState("paused"));
  EXPECT_EQ(Member(Status("pause_resume"), {"is_paused"}), Value(true));
  Run("RESUME");
  ASSERT_TRUE(WaitState("complete")) << ReadText("zelto.log");

  // Every line ran once: 2.5 + 4 + 0.25 mm of filament in G-code, of which the tool
  // head moved all but the 4 mm inside the excluded object.
  EXPECT_NEAR(Coord("gcode_move", "gcode_position", 3), 6.75, 1e-9);
  EXPECT_NEAR(Coord("toolhead", "position", 3), 2.75, 1e-9);
  EXPECT_NEAR(Coord("toolhead", "position", 0), 20, 1e-9);
  const Value ex = Status("exclude_object");
  const Value excluded = Member(ex, {"excluded_objects"});
  EXPECT_TRUE(excluded.IsList() && excluded.AsList().size() == 1u) << Show(ex);
  const Value ps = Status("print_stats");
  EXPECT_EQ(Member(ps, {"filename"}), Value("job.gcode"));
  // Filament is counted whenever the record is read or paused, so at least the part up
  // to the file's own pause.
  EXPECT_GE(Num(ps, "filament_used"), 2.5 - 1e-9);
  EXPECT_LE(Num(ps, "filament_used"), 6.75 + 1e-9);
  EXPECT_GT(Num(ps, "total_duration"), 0);
  EXPECT_LT(Num(ps, "print_duration"), Num(ps, "total_duration"));
  EXPECT_EQ(Member(ps, {"message"}), Value(""));
  sd = Status("virtual_sdcard");
  EXPECT_EQ(Num(sd, "progress"), 1.0);
  EXPECT_EQ(Member(sd, {"file_path"}), Value());
}

TEST_F(JobsTest, FailingLineEndsInErrorWithItsMessage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Write("gcodes/fail.gcode", "G1 X50 F6000\nG1 X9999\nG1 X60\n");
  Run("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
  Run("SDCARD_PRINT_FILE FILENAME=fail.gcode");
  ASSERT_TRUE(WaitState("error")) << ReadText("zelto.log");
  const Value ps = Status("print_stats");
  const Value message = Member(ps, {"message"});
  EXPECT_TRUE(message.IsText() && message.AsText().starts_with("Move out of range")) << Show(ps);
  EXPECT_EQ(Num(Status("virtual_sdcard"), "file_position"), 13.0);
  EXPECT_NEAR(Coord("toolhead", "position", 0), 50, 1e-9);
}

}  // namespace
