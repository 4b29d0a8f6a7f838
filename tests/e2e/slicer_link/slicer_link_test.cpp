// The maker's slicer driving the real server over its UDP link, from discovery to a
// stopped print: it finds the printer with the discovery probe, uploads a job over
// TFTP, files it as a task of a print list of its own, starts it on the real zelto
// against the simulated board, pauses and resumes it, reads the remaining time from the
// printer-state reply and stops it. Every step is checked the way the slicer sees it:
// by the replies of the link alone.
//
// The configuration has no kinematics and allows cold extrusion, so nothing is homed or
// heated and the job (a square walked round, about a minute of moves) starts at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "tests/e2e/server/board.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/slicer_link/link_world.h"
#include "tests/e2e/slicer_link/slicer_client.h"
#include "tests/e2e/support/sim_board.h"

namespace {

using common::Json;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace e2e::slicer;
using namespace std::chrono_literals;

constexpr char kHost[] = "127.0.0.1";
constexpr char kLog[] = "/tmp/dravserver.log";
// The heater watchdog's port in the module list.
constexpr int kHeaterWatchdog = 28721;

// Command codes of the link.
enum : std::uint16_t {
  kGetPrinterState = 1,
  kGetPrintLists = 2,
  kSetActivePrintList = 4,
  kStartTask = 7,
  kPause = 9,
  kStop = 10,
  kResume = 11,
  kGetActiveTasks = 17,
  kGetActivePrintList = 18,
  kInsertTaskIntoList = 24,
};

Guid MakeGuid(std::uint8_t seed) {
  Guid g{};
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<std::uint8_t>(seed + 17 * i);
  return g;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Of(const Guid& g) { return Bytes(g.begin(), g.end()); }
Bytes Field(const std::string& text, std::size_t size) {
  Bytes b(size, 0);
  std::copy_n(text.begin(), std::min(size, text.size()), b.begin());
  return b;
}
Bytes Le(std::uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// The fields of the 387-byte printer-state reply that the slicer shows.
struct PrinterState {
  std::uint32_t state = 0, detail = 0, flags = 0;
  std::string task_name;
  float progress = 0;
  std::int32_t time_left = 0;
};

std::optional<PrinterState> GetState() {
  const auto reply = Command(kHost, Packet(kGetPrinterState));
  if (!reply || reply->size() != 387 || U16(*reply, 2) != kGetPrinterState || U16(*reply, 6) != 387) {
    return std::nullopt;
  }
  const Bytes& r = *reply;
  return PrinterState{U32(r, 8), U32(r, 12), U32(r, 16), Text(r, 20, 255), F32(r, 279), I32(r, 291)};
}

std::string Describe(const std::optional<PrinterState>& s) {
  if (!s) return "no state reply";
  return "state " + std::to_string(s->state) + " detail " + std::to_string(s->detail) + " flags " +
         std::to_string(s->flags) + " task \"" + s->task_name + "\" progress " + std::to_string(s->progress) +
         " time left " + std::to_string(s->time_left);
}

// Waits (30 s or more of real time) until the state reply satisfies `cond`; the last reply.
std::optional<PrinterState> WaitForState(const std::function<bool(const PrinterState&)>& cond,
                                         std::chrono::milliseconds within = 60s) {
  std::optional<PrinterState> last;
  WaitFor([&] {
    last = GetState();
    return last && cond(*last);
  }, within);
  return last;
}

// One task of the active list, as command 17 lists it.
struct ListedTask {
  std::string name;
  Guid guid{};
  std::uint16_t state = 0, type = 0;
  std::uint32_t size = 0;
  std::uint16_t qty = 0, printed = 0;
};

std::optional<std::vector<ListedTask>> ActiveTasks() {
  const auto reply = Command(kHost, Packet(kGetActiveTasks));
  if (!reply || U32(*reply, 8) != 1) return std::nullopt;
  const Bytes& r = *reply;
  const std::size_t n = U16(r, 12);
  if (r.size() != 14 + 60 * n || U16(r, 6) != r.size()) return std::nullopt;
  std::vector<ListedTask> tasks;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = 14 + 60 * i;
    tasks.push_back({Text(r, at, 32), GuidAt(r, at + 32), U16(r, at + 48), U16(r, at + 50), U32(r, at + 52),
                     U16(r, at + 56), U16(r, at + 58)});
  }
  return tasks;
}

// The state the active list shows for the task `guid` (1 printing, 2 otherwise), 0 when
// it is not listed.
std::uint16_t ListedState(const Guid& guid) {
  const auto tasks = ActiveTasks();
  if (!tasks) return 0;
  const auto t = std::find_if(tasks->begin(), tasks->end(), [&](const ListedTask& x) { return x.guid == guid; });
  return t == tasks->end() ? 0 : t->state;
}

// A bare acknowledgement: the request's header with length 8.
bool IsBareAck(const std::optional<Bytes>& reply, const Bytes& request) {
  return reply && reply->size() == 8 && std::equal(reply->begin(), reply->begin() + 6, request.begin()) &&
         U16(*reply, 6) == 8;
}

class SlicerLink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read before the world is entered: its own /tmp hides a source tree that lies under /tmp.
    job_ = ReadFile(JOB_FILE);
    ready_ = EnterLinkWorld(&why_);
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "no private world: " << why_;
    auto printer = StartLinkPrinter();
    ASSERT_TRUE(printer) << printer.error().Message();
    bootloader_ = std::move(printer->bootloader);
    board_ = std::move(printer->board);
  }

  void TearDown() override {
    board_.reset();
    if (bootloader_) bootloader_->Stop();
    if (ready_) e2e::ResetWorld();
  }

  static inline bool ready_ = false;
  static inline std::string why_, job_;
  std::unique_ptr<sim::bootloader::BootloaderSim> bootloader_;
  std::unique_ptr<e2e::SimBoard> board_;
};

TEST_F(SlicerLink, FindsUploadsListsAndPrintsAJob) {
  const std::string& job = job_;
  ASSERT_FALSE(job.empty()) << JOB_FILE;

  // Discovery. Probes are answered one at a time in arrival order, so the first reply
  // after an unknown probe belongs to the known one behind it: a reply to the unknown
  // probe would come first.
  {
    Socket s;
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.SendTo(kHost, kDiscoveryPort, Bytes{'d', 'r', 'a', 'v', 'i', 'k', '3', 'd'}));
    ASSERT_TRUE(s.SendTo(kHost, kDiscoveryPort, Bytes{'D', 'R', 'A', 'V', 'I', 'K', '3', 'D'}));
    const auto reply = s.Receive(30s);
    ASSERT_TRUE(reply) << ReadFile(kLog);
    EXPECT_EQ(reply->size(), 192u);
    EXPECT_EQ((*reply)[1], 2) << "the reply to DRAVIK3D carries subversion 2";
  }
  const auto found = Discover(kHost, std::string("DSRV2.3\0\0", 9), 30s);
  ASSERT_TRUE(found) << ReadFile(kLog);
  ASSERT_EQ(found->size(), 192u);
  EXPECT_EQ((*found)[0], 2);
  EXPECT_EQ((*found)[1], 3);
  EXPECT_EQ(U16(*found, 2), 12);
  EXPECT_EQ(U16(*found, 6), 192);
  EXPECT_EQ((*found)[4], 2) << "idle without bed preheat";
  EXPECT_NE((*found)[8 + 1], 0) << "model number";
  EXPECT_FALSE(Text(*found, 8 + 6, 20).empty()) << "printer name";

  // Idle and ready for print; nothing runs, so no time is left.
  auto idle = GetState();
  ASSERT_TRUE(idle) << ReadFile(kLog);
  EXPECT_EQ(idle->state, 3u) << Describe(idle);
  EXPECT_EQ(idle->detail, 4u) << Describe(idle);
  EXPECT_EQ(idle->flags & 1u, 1u) << Describe(idle);
  EXPECT_EQ(idle->time_left, 0) << Describe(idle);
  EXPECT_EQ(idle->task_name, "") << Describe(idle);

  // The upload server takes writes only, and only of plain file names.
  EXPECT_EQ(TftpReadRefusal(kHost, "anything.gcode"), "server does not support read requests");
  const TftpOutcome refused = TftpWrite(kHost, "../square.gcode", job);
  EXPECT_EQ(refused.error, "filename must not contain a path");
  EXPECT_EQ(refused.error_code, 1);

  // The job goes up under its task's GUID, in blocks of the size the slicer asks for.
  const Guid task_guid = MakeGuid(0x31);
  const Guid list_guid = MakeGuid(0x52);
  const TftpOutcome sent = TftpWrite(kHost, GuidText(task_guid) + ".gcode", job, 1400);
  ASSERT_EQ(sent.error, "") << ReadFile(kLog);
  EXPECT_EQ(sent.acknowledged_block_size, 1400u);

  // It is filed as the only task of a list of the slicer's own, which it then makes the
  // active list.
  const Bytes insert = Cat({Bytes(16, 0), Of(task_guid), Field("square.gcode", 32), Le(0, 2), Le(job.size(), 4),
                            Le(1, 2), Le(0, 2), Of(list_guid)});
  ASSERT_EQ(insert.size(), 90u);
  ASSERT_EQ(ResultCode(Command(kHost, Packet(kInsertTaskIntoList, insert)), kInsertTaskIntoList), 1) << ReadFile(kLog);
  {
    const auto lists = Command(kHost, Packet(kGetPrintLists));
    ASSERT_TRUE(lists);
    ASSERT_EQ(U32(*lists, 8), 1u);
    const std::size_t n = U16(*lists, 12);
    ASSERT_EQ(lists->size(), 14 + 48 * n);
    std::optional<std::string> name;
    for (std::size_t i = 0; i < n; ++i) {
      if (GuidAt(*lists, 14 + 48 * i + 32) == list_guid) name = Text(*lists, 14 + 48 * i, 32);
    }
    EXPECT_EQ(name, "Print list") << "the new list is named by the printer";
  }
  ASSERT_EQ(ResultCode(Command(kHost, Packet(kSetActivePrintList, Of(list_guid))), kSetActivePrintList), 1);
  const auto active = Command(kHost, Packet(kGetActivePrintList));
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 28u);
  EXPECT_EQ(GuidAt(*active, 12), list_guid);
  {
    const auto tasks = ActiveTasks();
    ASSERT_TRUE(tasks) << ReadFile(kLog);
    ASSERT_EQ(tasks->size(), 1u);
    const ListedTask& t = tasks->front();
    EXPECT_EQ(t.name, "square.gcode");
    EXPECT_EQ(t.guid, task_guid);
    EXPECT_EQ(t.state, 2);
    EXPECT_EQ(t.type, 0);
    EXPECT_EQ(t.size, job.size()) << "the uploaded job is the task's file";
    EXPECT_EQ(t.qty, 1);
    EXPECT_EQ(t.printed, 0);
  }

  // A GUID no list holds is no task; the slicer's task starts.
  EXPECT_EQ(ResultCode(Command(kHost, Packet(kStartTask, Of(MakeGuid(0x77)))), kStartTask), 8);
  ASSERT_EQ(ResultCode(Command(kHost, Packet(kStartTask, Of(task_guid))), kStartTask), 1) << ReadFile(kLog);
  auto printing = WaitForState([](const PrinterState& s) { return s.state == 1; });
  ASSERT_TRUE(printing && printing->state == 1) << Describe(printing) << "\n" << ReadFile(kLog);
  EXPECT_EQ(printing->detail, 6u);
  EXPECT_TRUE(WaitFor([&] { return ListedState(task_guid) == 1; }, 30s)) << "the list shows the task printing";

  // Pause and resume are acknowledged with the bare header; their effect shows in the
  // next state replies.
  const Bytes pause = Packet(kPause);
  EXPECT_TRUE(IsBareAck(Command(kHost, pause), pause));
  auto paused = WaitForState([](const PrinterState& s) { return s.state == 2; });
  ASSERT_TRUE(paused && paused->state == 2) << Describe(paused) << "\n" << ReadFile(kLog);
  EXPECT_EQ(paused->detail, 8u);
  EXPECT_EQ(paused->task_name, "square.gcode");
  EXPECT_TRUE(WaitFor([&] { return ListedState(task_guid) == 2; }, 30s)) << "a paused task is not shown printing";

  const Bytes resume = Packet(kResume);
  EXPECT_TRUE(IsBareAck(Command(kHost, resume), resume));
  auto resumed = WaitForState([](const PrinterState& s) { return s.state == 1; });
  ASSERT_TRUE(resumed && resumed->state == 1) << Describe(resumed) << "\n" << ReadFile(kLog);

  // The remaining time: -1 until the printer's calculator has simulated the rest of the
  // job, then seconds counted down. The whole job is about 75 s of moves.
  auto timed = WaitForState([](const PrinterState& s) { return s.state != 1 || s.time_left > 0; }, 90s);
  ASSERT_TRUE(timed && timed->state == 1 && timed->time_left > 0) << Describe(timed) << "\n" << ReadFile(kLog);
  EXPECT_LT(timed->time_left, 120) << Describe(timed);
  EXPECT_GE(timed->progress, 0.0f);
  EXPECT_LE(timed->progress, 100.0f);
  EXPECT_EQ(timed->task_name, "square.gcode");
  // It counts down with the print, and the progress moves on from the job's lines.
  auto later = WaitForState([&](const PrinterState& s) {
    return s.state != 1 || (s.time_left > 0 && s.time_left < timed->time_left && s.progress > 0);
  });
  ASSERT_TRUE(later && later->state == 1) << Describe(later) << "\n" << ReadFile(kLog);
  EXPECT_LT(later->time_left, timed->time_left) << Describe(timed) << " then " << Describe(later);
  EXPECT_GT(later->progress, 0.0f) << Describe(later);
  std::printf("%s\nthen %s\n", Describe(timed).c_str(), Describe(later).c_str());

  // Stopped, the printer is idle again, with nothing left to time.
  const Bytes stop = Packet(kStop);
  EXPECT_TRUE(IsBareAck(Command(kHost, stop), stop));
  auto stopped = WaitForState([](const PrinterState& s) { return s.state == 3; });
  ASSERT_TRUE(stopped && stopped->state == 3) << Describe(stopped) << "\n" << ReadFile(kLog);
  EXPECT_EQ(stopped->time_left, 0) << Describe(stopped);
  EXPECT_EQ(stopped->task_name, "") << Describe(stopped);
  EXPECT_EQ(ListedState(task_guid), 2);
}

}  // namespace
