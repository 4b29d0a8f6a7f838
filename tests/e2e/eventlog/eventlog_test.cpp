// The event log, localization, notifications and the status LED of the real server, in
// a world of its own, against a motion host that accepts the LED commands.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "tests/e2e/server/world.h"

namespace {

using e2e::ReadFile;
using e2e::WaitFor;

using Json = common::Json;
using namespace std::chrono_literals;

// Runs the real server as a child process and talks to it over HTTP on local ports, while a fake
// motion host on a Unix socket records the LED commands it receives. Each test starts from a reset
// world, starts the server, adds events through the logger and reads the results back from other
// endpoints, files on disk or the recorded frames. The fake host has to be listening before the
// server starts, and much of what the server does shows up with a delay, so the tests poll with
// WaitFor before they compare.
constexpr int kLogger = 28711;
constexpr int kLocalization = 28723;
constexpr int kLedManager = 28737;
constexpr int kNotifications = 28738;
constexpr int kUsbMounter = 28726;

// A status of 0 means that no HTTP answer came at all, so a polling loop simply sees a mismatch
// and tries again.
struct Reply {
  int status = 0;
  Json body;
};

// Any method other than GET, PUT and DELETE is sent as a POST. The body is ignored for GET and
// DELETE.
Reply Call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2, 0);
  cli.set_read_timeout(30, 0);
  httplib::Result r = method == "GET"      ? cli.Get(path)
                      : method == "PUT"    ? cli.Put(path, body, "application/json")
                      : method == "DELETE" ? cli.Delete(path)
                                           : cli.Post(path, body, "application/json");
  if (!r) return {};
  // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing.
  return {r->status, Json::parse(r->body, nullptr, false)};
}

// Packs an event code: level in the top 2 bits, number in the next 16, origin in 6 and spec in the
// low 8. Code(2, 20, 1) is 0x80000000 + 0x50000 + 0x100 = 0x80050100. Nothing is masked, so a
// field that is too large spills into its neighbour.
std::uint32_t Code(unsigned level, unsigned number, unsigned origin = 0, unsigned spec = 0) {
  return level << 30 | number << 14 | origin << 8 | spec;
}

// The motion host's API socket, answering every request with an empty result and
// keeping what it was sent.
class LedPeer {
 public:
  LedPeer() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, "/tmp/zelto.sock", sizeof(addr.sun_path) - 1);
    ::unlink(addr.sun_path);
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Started last, when the socket is listening and every member the thread uses has been
    // constructed.
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~LedPeer() {
    // Set before the shutdown, which wakes the blocked accept4 with an error and so ends the loop.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined before mu_ is taken: AcceptLoop locks mu_ to register a connection, so joining with
    // the lock held could deadlock. Afterwards conns_ and readers_ no longer grow.
    accept_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : readers_) t.detach();
  }
  // Returns the parameters of the LED effect requests in order of arrival, as a copy, so callers
  // can index it while the readers keep adding frames.
  std::vector<Json> Effects() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& f : frames_) {
      if (f.value("method", "") == "dravled/set_fx") out.push_back(f["params"]);
    }
    return out;
  }
  std::vector<Json> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      readers_.emplace_back([this, c] { Serve(c); });
    }
  }
  // Runs on one thread per connection until the peer closes or the read fails.
  void Serve(int c) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      // A read may end inside a frame or carry several. Each 0x03 byte ends one frame, and the
      // unfinished rest stays in pending for the next read.
      for (std::size_t end; (end = pending.find('\x03')) != std::string::npos;) {
        Json frame = Json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        {
          // Recorded before the reply is written, so once the sender has its answer Effects()
          // already includes the request.
          std::lock_guard lock(mu_);
          frames_.push_back(frame);
        }
        // A frame without an id expects no answer and is only recorded.
        if (frame.is_object() && frame.contains("id")) {
          const std::string reply = Json{{"id", frame["id"]}, {"result", Json::object()}}.dump() + "\x03";
          (void)!::write(c, reply.data(), reply.size());
        }
      }
    }
  }

  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  // Guards conns_, readers_ and frames_, which the accept thread, the readers and the test all
  // touch.
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> readers_;
  std::vector<Json> frames_;
};

// Finds the direct children of this process by reading the parent pid of every process in /proc.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    // The process name stands in parentheses and may itself hold spaces or parentheses, so parsing
    // starts after the last one. From "12 (a) b) S 7" this reads state S and parent 7.
    const auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid()) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The server and whatever it started (its crash handler), killed without warning.
void KillEverything() {
  // Children are listed again each round, so a process that became a direct child only after its
  // own parent died is caught too.
  for (int round = 0; round < 3; ++round) {
    auto kids = Children();
    if (kids.empty()) return;
    for (pid_t p : kids) ::kill(p, SIGKILL);
    // Reaping removes the zombie, which would otherwise be listed again as a child in the next
    // round.
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
  }
}

// Maps each member's name to its unpacked contents. An archive that cannot be opened or fails the
// consistency check gives an empty map.
std::map<std::string, std::string> ZipMembers(const std::string& path) {
  std::map<std::string, std::string> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  // Closes the archive without writing anything back.
  zip_discard(za);
  return out;
}

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!e2e::EnterPrivateWorld(&why)) GTEST_SKIP() << "no private namespaces: " << why;
    e2e::ResetWorld();
  }
  void TearDown() override { e2e::ResetWorld(); }

  // Returns once the logger answers. Other modules may still be starting then, so tests that need
  // them wait for more.
  pid_t StartServer() {
    const pid_t pid = e2e::Spawn({e2e::VarnodPath(), "--server", "-skip-mechanic-init"});
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(WaitFor([] { return Call(kLogger, "GET", "/").status == 200; })) << ReadFile("/tmp/dravserver.log");
    return pid;
  }
};

TEST_F(EventLog, EventsAreStoredLocalizedNotifiedDrivenToTheLedAndExported) {
  // Has to exist before the server starts, so that the first LED command finds a listener.
  LedPeer peer;
  StartServer();
  ASSERT_TRUE(WaitFor([] { return ReadFile("/tmp/dravserver.log").find("Happy printing!") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([] { return Call(kLedManager, "GET", "/").body.value("status", 0) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !peer.Effects().empty(); }));
  EXPECT_EQ(peer.Effects()[0]["fx_data"]["solid_color"], Json::parse("[1,1,1]"));

  // Stored with their packed codes, in this boot's session.
  const std::uint32_t eof = Code(2, 20, 1, 0);
  ASSERT_EQ(Call(kLogger, "PUT", "/add_event", Json{{"source", 80}, {"code", Code(0, 40)}, {"additional_data", "1h 2m"}}.dump()).status, 200);
  ASSERT_EQ(Call(kLogger, "PUT", "/add_event", Json{{"source", 80}, {"code", eof}, {"additional_data", ""}}.dump()).status, 200);
  auto sessions = Call(kLogger, "GET", "/get_sessions").body["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  auto events = Call(kLogger, "PUT", "/get_session_events", Json{{"session_id", sessions[0]["id"]}}.dump()).body["events"];
  // The server's own start event, with source 76, comes before the two added here.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["source"], 76);
  EXPECT_EQ(events[2]["code"], eof);

  // The error became a notification in Russian, the current language at start, and the
  // LED breathes orange.
  Json list;
  // Only the level 2 event is listed; the level 0 one raises no notification.
  ASSERT_TRUE(WaitFor([&] {
    list = Call(kNotifications, "GET", "/").body;
    return list.is_array() && list.size() == 1;
  }));
  EXPECT_EQ(list[0]["title"], "E20N1");
  EXPECT_EQ(list[0]["sub_title"], "Закончился материал (сопло 1)");
  EXPECT_EQ(list[0]["resolve_options"][1]["action"], "services:load_material");
  ASSERT_TRUE(WaitFor([&] { return peer.Effects().size() >= 2; }));
  EXPECT_EQ(peer.Effects().back()["fx"], "breathing");

  // In English once the language is switched.
  EXPECT_EQ(Call(kLocalization, "GET", "/locale/code").body, "RU");
  // The body is a JSON string, so the quotes are part of it.
  ASSERT_EQ(Call(kLocalization, "POST", "/locale", "\"EN\"").status, 200);
  ASSERT_EQ(Call(kLogger, "PUT", "/add_event",
                 Json{{"source", 80}, {"code", Code(2, 30)}, {"additional_data", R"({"file":"a.gcode"})"}}.dump())
                .status,
            200);
  ASSERT_TRUE(WaitFor([&] {
    list = Call(kNotifications, "GET", "/").body;
    return list.is_array() && list.size() == 2;
  }));
  EXPECT_EQ(list[1]["sub_title"], "Failed to read the file");
  EXPECT_EQ(list[1]["description"].get<std::string>().rfind("File: a.gcode. Printing is paused.", 0), 0u) << list[1];
  const std::size_t effects = peer.Effects().size();
  // The two are the white at start and the breathing for the first error.
  EXPECT_EQ(effects, 2u) << "queued behind the front: the LED stays";

  // Resolving the front hands the LED to the next one; the last gives white.
  ASSERT_EQ(Call(kNotifications, "DELETE", "/" + list[0]["id"].get<std::string>()).status, 200);
  ASSERT_EQ(Call(kNotifications, "DELETE", "/" + list[1]["id"].get<std::string>()).status, 200);
  // No wait here: both effects must have reached the peer by the time the DELETE calls return.
  ASSERT_EQ(peer.Effects().size(), effects + 2);
  EXPECT_EQ(peer.Effects().back()["fx_data"]["solid_color"], Json::parse("[1,1,1]"));

  // The diagnostic archive goes only onto a USB drive the USB mounter lists.
  std::filesystem::create_directories("/tmp/out");
  // The USB mounter does not run in this world (the server starts without the printer's
  // mechanics): a stand-in on its port lists the stick.
  std::filesystem::create_directories("/media/stick");
  httplib::Server mounter;
  mounter.Get("/mounts", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"mounts":[{"device":"/dev/sda1","disk":"sda","partition":"1","label":"",)"
                    R"("mountpoint":"/media/stick"}]})",
                    "application/json");
  });
  std::thread serving([&] { mounter.listen("127.0.0.1", kUsbMounter); });
  // Stops the server and joins its thread even when an ASSERT leaves the test early; destroying a
  // joinable std::thread would terminate the process. Declared after both, so it is destroyed
  // before them.
  struct Joined {
    httplib::Server& server;
    std::thread& thread;
    ~Joined() {
      server.stop();
      thread.join();
    }
  } joined{mounter, serving};
  ASSERT_TRUE(WaitFor([&] { return mounter.is_running(); }));
  // The directory exists, so the refusal comes from its absence in the mount list.
  EXPECT_EQ(Call(kLogger, "POST", "/export", R"({"path":"/tmp/out"})").status, 403) << "not a USB drive";
  auto exported = Call(kLogger, "POST", "/export", R"({"path":"/media/stick"})");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const auto members = ZipMembers(exported.body["file"]);
  for (const char* name : {"storage.db", "storage_csv.csv", "storage_metadata_csv.csv", "log.db", "log_csv.csv",
                           "log_sessions_csv.csv", "tmp/dravserver.log"}) {
    EXPECT_TRUE(members.contains(name)) << name;
  }
  // Guarded because at() throws on a missing member, and the EXPECT above does not stop the test.
  const std::string csv = members.count("log_csv.csv") ? members.at("log_csv.csv") : "";
  EXPECT_NE(csv.find(",80,0x80050100,E20N1,\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find(",80,0x000A0000,M40,1h 2m\n"), std::string::npos) << csv;
  // The file holds a 36-character id and a newline, which the substr below drops.
  const std::string boot = ReadFile("/proc/sys/kernel/random/boot_id");
  EXPECT_NE(members.count("log_sessions_csv.csv") ? members.at("log_sessions_csv.csv").find(boot.substr(0, 36)) : 0,
            std::string::npos);

  // A drop needs the private token, which no outside caller has.
  EXPECT_EQ(Call(kLogger, "PUT", "/drop").status, 403);
}

TEST_F(EventLog, ADamagedLogNeverStopsTheStart) {
  const std::string dir = "/storage/dravserver/";
  std::filesystem::create_directories(dir);
  const std::string damaged = "a power cut left this where the event log was\n";
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the server opens the file.
  std::ofstream(dir + "log.db") << damaged;
  StartServer();
  ASSERT_TRUE(WaitFor([] { return ReadFile("/tmp/dravserver.log").find("Happy printing!") != std::string::npos; }))
      << ReadFile("/tmp/dravserver.log");

  ASSERT_EQ(Call(kLogger, "PUT", "/add_event", Json{{"source", 80}, {"code", Code(0, 40)}, {"additional_data", "after"}}.dump()).status,
            200);
  auto events = Call(kLogger, "PUT", "/get_events", R"({"order_dir":"asc"})").body["events"];
  // The server's start event, its report of the damaged file, and the event added above.
  ASSERT_EQ(events.size(), 3u) << events;
  EXPECT_EQ(events[0]["source"], 76);
  EXPECT_EQ(events[1]["source"], 76);
  EXPECT_NE(events[1]["additional_data"].get<std::string>().find("log.db.damaged-"), std::string::npos);
  EXPECT_EQ(events[2]["additional_data"], "after");
  // The damaged file is kept aside as it was.
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("log.db.damaged-")) aside.push_back(e.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), damaged);
}

TEST_F(EventLog, AKilledServerLosesNoAcknowledgedEvent) {
  // Touched by the writer thread without a lock; the main thread reads it only after joining that
  // thread.
  std::set<int> acknowledged;
  int next = 0;
  const int kRounds = 4;
  const std::chrono::milliseconds kRunFor[kRounds] = {300ms, 700ms, 150ms, 500ms};
  for (int round = 0; round < kRounds; ++round) {
    StartServer();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      httplib::Client cli("127.0.0.1", kLogger);
      cli.set_connection_timeout(1, 0);
      cli.set_read_timeout(5, 0);
      while (!stop) {
        // Taken before the request and kept across rounds, so no number is used twice, even when
        // its request fails.
        const int seq = next++;
        auto r = cli.Put("/add_event", Json{{"source", 83}, {"code", 1u << 14}, {"additional_data", "seq-" + std::to_string(seq)}}.dump(),
                         "application/json");
        if (!r || r->status != 200) break;
        // Only a 200 counts. An event in flight at the kill may or may not be stored, and the test
        // accepts both.
        acknowledged.insert(seq);
      }
    });
    std::this_thread::sleep_for(kRunFor[round]);
    // The kill comes before stop is set, so it lands while the writer is still sending.
    KillEverything();
    stop = true;
    writer.join();
  }
  StartServer();
  auto all = Call(kLogger, "PUT", "/get_events_from_id", R"({"id":0})").body["events"];
  std::set<int> stored;
  for (const auto& e : all) {
    const std::string data = e["additional_data"];
    // Skips the server's own events; "seq-12" gives 12.
    if (data.rfind("seq-", 0) == 0) stored.insert(std::stoi(data.substr(4)));
  }
  // Without a minimum, a writer that never got through would let the loss check pass on an empty
  // set.
  ASSERT_GT(acknowledged.size(), 20u) << "the writer should have got through";
  for (int seq : acknowledged) EXPECT_TRUE(stored.contains(seq)) << "acknowledged event " << seq << " lost";
  // Each start opens its own session: four killed rounds and the last start make five.
  EXPECT_EQ(Call(kLogger, "GET", "/get_sessions").body["sessions"].size(), static_cast<std::size_t>(kRounds + 1));
  std::cout << kRounds << " kills: " << acknowledged.size() << " acknowledged events, all stored\n";
}

}  // namespace
