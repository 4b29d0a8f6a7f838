// The upload endpoint and the print lists killed with SIGKILL at random moments while a
// slicer uploads jobs and the user edits a print list. After every restart each upload
// and edit that was acknowledged is there and whole, nothing half-stored is listed, and
// no file that received an upload is left in the jobs folder.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tests/e2e/server/world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each round starts a worker thread that sends uploads, new tasks and quantity edits to a live
// server process, kills that process mid-stream, starts it again and compares what it lists with a
// shared ledger. The worker notes each request in the ledger before sending it and marks it
// acknowledged only on a 200, so the check can tell what must be there from what may be there. The
// ledger and the storage live on across rounds, so what one round saved is checked again after
// every later kill.
constexpr int kListsPort = 28901;
constexpr int kUploadPort = 28902;
constexpr char kJobs[] = "/storage/printlists";
// Compared with a list's name, while kEdits is compared with a list's id. If the server named this
// list differently, every acknowledged upload would be reported lost.
constexpr char kUploads[] = "Сторонние слайсеры";
constexpr char kEdits[] = "edits";
constexpr int kRounds = 10;

// What the client sent, and what the server acknowledged.
struct Ledger {
  // Held by the worker around its writes and by the test body while it checks.
  std::mutex mu;
  std::map<std::string, std::string> sent;  // upload name -> content
  std::set<std::string> uploaded;           // acknowledged uploads
  std::map<std::string, std::set<int>> qty;  // edit uid -> the quantities it may hold
  std::map<std::string, int> acked_qty;      // edit uid -> the last acknowledged quantity
};

bool Serving() {
  httplib::Client lists("127.0.0.1", kListsPort);
  httplib::Client upload("127.0.0.1", kUploadPort);
  lists.set_connection_timeout(1, 0);
  upload.set_connection_timeout(1, 0);
  auto l = lists.Get("/get_all_printlists");
  // The key has to equal the one lists_server.cpp returns from options.apiKey.
  auto u = upload.Get("/api/version", {{"X-Api-Key", "kill-rounds"}});
  return l && l->status == 200 && u && u->status == 200;
}

common::Json Task(const std::string& uid, const std::string& path, int qty) {
  return {{"uid", uid}, {"name", uid + ".gcode"}, {"task_path", path}, {"taskType", 0},
          {"print_qty", qty}, {"printed_qty", 0}, {"missing", false}};
}

// One client doing what a slicer and a user do, until the server is gone.
void Work(std::mt19937& rng, int round, Ledger& ledger, const std::atomic<bool>& killed) {
  httplib::Client upload("127.0.0.1", kUploadPort);
  httplib::Client lists("127.0.0.1", kListsPort);
  for (int i = 0; !killed; ++i) {
    // 0 uploads a file, 1 adds a task, 2 raises a quantity; a 2 becomes an add while no task has
    // been acknowledged yet.
    const int what = static_cast<int>(rng() % 3);
    if (what == 0) {
      const std::string name = "up-" + std::to_string(round) + "-" + std::to_string(i) + ".gcode";
      std::string content = "; " + name + "\n";
      // From 1024 to 3146751 bytes; whole lines are then added until the content is at least that
      // long.
      const std::size_t size = 1024 + rng() % (3u << 20);
      while (content.size() < size) content += "G1 X" + std::to_string(rng() % 200) + " Y" + std::to_string(rng() % 200) + "\n";
      {
        std::lock_guard lock(ledger.mu);
        // Noted before the request: the server may store the file and die before answering, and
        // the check fails on a listed name it does not find here.
        ledger.sent[name] = content;
      }
      httplib::MultipartFormDataItems items{{"file", content, name, "application/octet-stream"}};
      auto r = upload.Post("/api/files/local", {{"X-Api-Key", "kill-rounds"}}, items);
      // With no answer the name stays in sent only: the upload may be listed or not, but if listed
      // it must be whole.
      if (r && r->status == 200) {
        std::lock_guard lock(ledger.mu);
        ledger.uploaded.insert(name);
      }
    } else if (what == 1 || ledger.acked_qty.empty()) {
      const std::string uid = "e-" + std::to_string(round) + "-" + std::to_string(i);
      const std::string path = std::string(kJobs) + "/" + uid + ".gcode";
      e2e::WriteFile(path, "G28\n; " + uid + "\n");
      {
        std::lock_guard lock(ledger.mu);
        ledger.qty[uid] = {1};
      }
      const common::Json body{{"print_list_id", kEdits}, {"task", Task(uid, path, 1)}};
      auto r = lists.Put("/add_task", body.dump(), "application/json");
      if (r && r->status == 200) {
        std::lock_guard lock(ledger.mu);
        ledger.acked_qty[uid] = 1;
      }
    } else {
      std::string uid;
      int qty = 0;
      {
        std::lock_guard lock(ledger.mu);
        auto it = ledger.acked_qty.begin();
        // The branch condition guarantees at least one entry, so the modulo never divides by zero.
        std::advance(it, static_cast<long>(rng() % ledger.acked_qty.size()));
        uid = it->first;
        qty = it->second + 1;
        // Until the answer comes both values are allowed: with 1 acknowledged and 2 sent, the set
        // is {1, 2}.
        ledger.qty[uid].insert(qty);
      }
      // The path as the server keeps it: the task's file moved to its uid.
      const common::Json body{{"print_list_id", kEdits}, {"task", Task(uid, std::string(kJobs) + "/" + uid + ".gcode", qty)}};
      auto r = lists.Put("/update_task", body.dump(), "application/json");
      if (r && r->status == 200) {
        std::lock_guard lock(ledger.mu);
        ledger.acked_qty[uid] = qty;
        // Once acknowledged, the old quantity would be a lost edit, so the set shrinks to the new
        // one, {2} in the same example.
        ledger.qty[uid] = {qty};
      }
    }
  }
}

class KillRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why, {LISTS_SERVER_PATH})) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
  }
  void TearDown() override { e2e::ResetWorld(); }

  pid_t Start() {
    const pid_t pid = e2e::Spawn({e2e::WorldProgram(LISTS_SERVER_PATH), std::to_string(kListsPort), std::to_string(kUploadPort)});
    // EXPECT, since the ASSERT macros return without a value and cannot be used in a function that
    // returns a pid.
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(e2e::WaitFor(Serving, 60s)) << "the server did not come up";
    return pid;
  }
};

TEST_F(KillRounds, AcknowledgedUploadsAndEditsSurviveSigkillWhole) {
  const char* given = std::getenv("KILL_ROUNDS_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : std::random_device{}();
  // The seed repeats the random draws, not the thread timing, so a rerun may still cut a different
  // request.
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KILL_ROUNDS_SEED=" + std::to_string(seed) + ")");
  std::cout << "kill rounds seed " << seed << "\n";
  std::mt19937 rng(seed);
  Ledger ledger;

  pid_t pid = Start();
  {
    httplib::Client lists("127.0.0.1", kListsPort);
    const common::Json edits{{"name", "Edits"}, {"id", kEdits}, {"tasks", common::Json::array()}};
    auto r = lists.Put("/create_printlist", edits.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> killed{false};
    // The worker gets its own generator because this thread draws the sleep time from rng while
    // the worker runs.
    std::mt19937 worker_rng(rng());
    std::thread worker([&] { Work(worker_rng, round, ledger, killed); });
    // The moment of the kill is what the rounds vary.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 900));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_NE(e2e::WaitExit(pid, 30), -1);
    // Set only after the process has exited, so that the worker is still sending when the kill
    // lands.
    killed = true;
    // Joined before the restart: the ports are fixed, so a worker still looping would reach the
    // new server and change the ledger during the check.
    worker.join();

    pid = Start();
    httplib::Client lists("127.0.0.1", kListsPort);
    auto all = lists.Get("/get_all_printlists");
    ASSERT_TRUE(all && all->status == 200);
    const common::Json got = common::Json::parse(all->body);
    std::lock_guard lock(ledger.mu);
    std::set<std::string> listed_uploads;
    std::map<std::string, int> listed_edits;
    for (const common::Json& l : got) {
      for (const common::Json& t : l["tasks"]) {
        const std::string path = t["task_path"];
        EXPECT_FALSE(t["missing"].get<bool>()) << path;
        if (l["name"] == kUploads) {
          const std::string name = t["name"];
          listed_uploads.insert(name);
          ASSERT_TRUE(ledger.sent.contains(name)) << name;
          // A plain comparison under EXPECT_TRUE keeps megabytes of G-code out of the failure
          // message, which EXPECT_EQ would print.
          EXPECT_TRUE(e2e::ReadFile(path) == ledger.sent[name]) << "upload " << name << " is not whole at " << path;
        } else if (l["id"] == kEdits) {
          listed_edits[t["uid"]] = t["print_qty"];
          EXPECT_TRUE(fs::exists(path)) << path;
        }
      }
    }
    for (const std::string& name : ledger.uploaded) EXPECT_TRUE(listed_uploads.contains(name)) << "acknowledged upload " << name << " is lost";
    for (const auto& [uid, qty] : ledger.acked_qty) {
      ASSERT_TRUE(listed_edits.contains(uid)) << "acknowledged task " << uid << " is lost";
      // With 2 acknowledged and 3 sent unanswered, 2 or 3 passes and 1 fails.
      EXPECT_TRUE(ledger.qty[uid].contains(listed_edits[uid])) << uid << " holds " << listed_edits[uid];
    }
    // What the killed server was receiving is gone: the folder holds only jobs.
    for (const auto& entry : fs::directory_iterator(kJobs)) {
      const std::string name = entry.path().filename().string();
      // Only names with a leading dot count as leftovers; a job file the worker wrote for a task
      // that was never stored may stay.
      EXPECT_FALSE(name.starts_with(".")) << "received file left: " << name;
    }
    // An edit the server took without answering counts as acknowledged from now on.
    for (const auto& [uid, qty] : listed_edits) {
      // If the unanswered 3 was found, the next edit sends 4, and falling back to 2 in a later
      // round is a failure.
      ledger.acked_qty[uid] = qty;
      ledger.qty[uid] = {qty};
    }
    for (const std::string& name : listed_uploads) ledger.uploaded.insert(name);
  }
  std::cout << ledger.uploaded.size() << " uploads and " << ledger.acked_qty.size() << " tasks kept over " << kRounds
            << " kills\n";
  ::kill(pid, SIGKILL);
}

}  // namespace
