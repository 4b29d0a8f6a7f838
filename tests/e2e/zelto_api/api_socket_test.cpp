// The API socket against a server built in-process on a real reactor, a real printer
// registry and the real G-code dispatch, driven by a client over the real Unix socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/gcode_api.h"
#include "motionhost/internal/webhooks/server.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/webhooks/wire.h"
#include "tests/e2e/support/zelto_client.h"

namespace {

using namespace std::chrono_literals;
using zelto::value::List;
using zelto::value::Map;
using zelto::value::Value;
using e2e::Client;
using e2e::Member;
namespace wh = zelto::webhooks;

// Log sink shared between the test thread and the threads that log, so `mu_` guards each access to
// the text. Nothing clears the text: a search covers all that was logged since SetUp made the
// sink, including the output of an earlier Host in the same test.
class CaptureLog : public zelto::logging::Writer {
 public:
  void Write(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ += text;
  }
  bool Contains(const std::string& s) {
    std::lock_guard lock(mu_);
    // Searches the joined text, not single writes, so a message that arrives in two consecutive
    // pieces is still found.
    return text_.find(s) != std::string::npos;
  }
  void Dump() {
    std::lock_guard lock(mu_);
    std::fprintf(stderr, "%s", text_.c_str());
  }
  // Waits for `s` to be logged.
  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout = 2s) {
    // Polls through Contains, which takes and releases the lock on each round. Holding `mu_` here
    // would deadlock, as the mutex is not recursive, and would also block the writers being waited
    // for.
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (Contains(s)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A status object whose fields are changed by the G-code command SET_VAL (on the
// reactor, as every state change is).
struct Gauge : zelto::configfile::PrinterObject, zelto::configfile::StatusProvider {
  Value GetStatus(double) override { return status; }
  // There is no lock on this field, so a test may set it directly only while no client can be
  // querying it. The status tests compare against these two starting fields, and the integer type
  // of `value` matters to them.
  Value status = Map{{"value", 1}, {"name", "g"}};
};

// Records the queued line numbers in order. The vector has no lock: the tests read it only after
// the reply to the script that filled it.
struct PowerLoss : zelto::configfile::PrinterObject, wh::PowerLossLineQueue {
  void QueueLineNumber(std::int64_t line) override { lines.push_back(line); }
  std::vector<std::int64_t> lines;
};

struct Stopper : zelto::configfile::PrinterObject, wh::EmergencyStopper {
  void EmergencyStop() override { ++stops; }
  // Atomic because the test thread reads the count while the server's loop thread is still
  // running.
  std::atomic<int> stops{0};
};

// One server cycle. The constructor wires up the reactor, the printer registry, the dispatch and
// the test commands on the calling thread and only then starts the loop thread, so registration
// never competes with a running reactor. It returns once the reactor reports that it runs.
class Host {
 public:
  Host(const std::string& socket_path, bool with_powerloss) {
    auto args = std::make_shared<Map>();
    // The socket path reaches the server only through this start argument.
    args->Set("apiserver", socket_path);
    reactor_ = zelto::reactor::Reactor::New();
    printer_ = std::make_unique<zelto::printer::Printer>(reactor_.get(), nullptr, args);
    gcode_ = zelto::gcode::GCodeDispatch::New(printer_.get());
    EXPECT_TRUE(printer_->AddObject("gcode", gcode_));
    EXPECT_TRUE(printer_->AddObject("gauge", gauge_));
    EXPECT_TRUE(printer_->AddObject("stopper", stopper_));
    // Whether this object is registered decides how `source_line_numbers` is treated: with it the
    // numbers are checked and queued, without it the script runs as a plain one.
    if (with_powerloss) {
      EXPECT_TRUE(printer_->AddObject("powerloss", powerloss_));
    }
    using zelto::gcode::GCodeCommand;
    // Every test command is marked as allowed before the printer is ready, because this host stays
    // in the "startup" state and would otherwise have its commands held back by that state.
    auto reg = [&](const char* name, zelto::gcode::Handler h) {
      EXPECT_TRUE(gcode_->RegisterCommand(name, std::move(h),
                                          {zelto::gcode::WhenNotReady(), zelto::gcode::Desc(std::string("test ") + name)}));
    };
    reg("SET_VAL", [this](GCodeCommand& g) -> common::Status {
      auto v = g.Get("V");
      if (!v) return std::unexpected(v.error());
      // Changes a copy of the map and puts it back whole, so `name` keeps its value and a
      // subscriber sees a change in `value` alone.
      Map m = gauge_->status.AsMap();
      // The decimal point picks the type: `V=1.0` stores the double 1.0, `V=5` the integer 5. The
      // subscription test needs both kinds, since a change of type alone must count as a change.
      if (v->find('.') != std::string::npos) {
        m.Set("value", std::stod(*v));
      } else {
        m.Set("value", std::stoll(*v));
      }
      gauge_->status = Value(std::move(m));
      return {};
    });
    reg("SAY", [](GCodeCommand& g) -> common::Status {
      auto text = g.Get("TEXT");
      if (!text) return std::unexpected(text.error());
      g.RespondInfo(*text);
      return {};
    });
    reg("FAIL", [](GCodeCommand& g) -> common::Status { return std::unexpected(g.Errorf("failed here")); });
    reg("NAN_STATUS", [this](GCodeCommand&) -> common::Status {
      // Replaces the whole status, so `name` is gone too. JSON has no way to write NaN, which
      // makes every later query of this object fail to encode.
      gauge_->status = Map{{"value", std::nan("")}};
      return {};
    });
    reg("WAIT", [this](GCodeCommand&) -> common::Status {
      // Suspends only this handler for half a second. The reactor goes on serving other callbacks
      // meanwhile, which is what lets a second client be answered during the wait.
      reactor_->Pause(reactor_->Monotonic() + 0.5);
      return {};
    });
    // Comes before the loop thread starts; the "webhooks" object that the tests list, query and
    // look up is in place after this.
    auto st = wh::AddEarlyPrinterObjects(printer_.get());
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    // The loop thread is the reactor's thread: it also releases the callbacks that are
    // still suspended when the loop ends.
    loop_ = std::thread([this] {
      (void)reactor_->Run();
      reactor_->Finalize();
    });
    while (!reactor_->IsRunning()) std::this_thread::sleep_for(1ms);
  }
  ~Host() { Stop(); }
  void Stop() {
    // Makes a second call harmless: a test may stop the host itself, and the destructor then finds
    // the thread already joined and returns.
    if (!loop_.joinable()) return;
    reactor_->End();
    // The join comes before the disconnect event, so when the event goes out from the calling
    // thread, no reactor callback is running beside it.
    loop_.join();
    printer_->SendEvent("zelto:disconnect");
  }
  zelto::printer::Printer& printer() { return *printer_; }
  std::shared_ptr<Stopper> stopper_ = std::make_shared<Stopper>();
  std::shared_ptr<PowerLoss> powerloss_ = std::make_shared<PowerLoss>();
  std::shared_ptr<Gauge> gauge_ = std::make_shared<Gauge>();

 private:
  // Members are destroyed in reverse order. The printer holds a raw pointer to the reactor and the
  // dispatch was built on a raw pointer to the printer, so the reactor must stay first here and
  // the dispatch after the printer.
  std::unique_ptr<zelto::reactor::Reactor> reactor_;
  std::unique_ptr<zelto::printer::Printer> printer_;
  std::shared_ptr<zelto::gcode::GCodeDispatch> gcode_;
  std::thread loop_;
};

using e2e::ErrorMessage;

// Gives each test its own log sink and directory, but leaves the server to the test: Start must be
// called before a client connects, so that a test can choose the power-loss object or set up a
// second cycle.
class ApiSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CaptureLog>();
    zelto::logging::SetOutput(log_);
    // A writable array, because mkdtemp replaces the X characters in place. The path is kept short
    // since a Unix socket address has room for only about a hundred bytes.
    char dir[] = "/tmp/zelto-api-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/zelto.sock";
  }
  void TearDown() override {
    // The host goes first: its threads may log until they are joined, and its socket lies in the
    // directory removed below.
    host_.reset();
    zelto::logging::SetOutput(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void Start(bool with_powerloss = true) { host_ = std::make_unique<Host>(path_, with_powerloss); }

  std::shared_ptr<CaptureLog> log_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<Host> host_;
};

// A frame is JSON text ended by the byte 0x03. The marker stands in a literal of its own because a
// raw string would keep the backslash sequence as plain characters.
TEST_F(ApiSocketTest, Framing) {
  Start();
  Client c(path_);
  ASSERT_TRUE(c.connected());
  // Two requests in one write are answered in order.
  c.Write(R"({"id":1,"method":"list_endpoints"})" "\x03" R"({"id":"two","method":"info"})" "\x03");
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Member(*first, {"id"}), Value(1));
  EXPECT_EQ(Member(*second, {"id"}), Value("two"));
  EXPECT_EQ(Member(*second, {"result", "state"}), Value("startup"));

  // A request split over writes runs once its end marker arrives; bytes after the last
  // marker wait for more.
  c.Write(R"({"id":3,"met)");
  // The pause makes it likely that the server reads the first half by itself, instead of getting
  // both halves in one read.
  std::this_thread::sleep_for(50ms);
  c.Write(R"(hod":"info"})");
  // The JSON is complete by now, but without the end marker it must not run.
  EXPECT_FALSE(c.Read(200ms).has_value());
  c.Write("\x03");
  auto third = c.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(Member(*third, {"id"}), Value(3));

  // Empty frames, extra data, a null params and a request without id: logged or run,
  // never answered; the connection stays usable.
  c.Write("\x03\x03{}{}\x03" R"({"id":4,"method":"info","params":null})" "\x03" R"({"method":"info"})" "\x03");
  EXPECT_FALSE(c.Read(300ms).has_value());
  // A client's frames run in order, so once this is answered the others were handled.
  EXPECT_EQ(Member(c.Call("info"), {"id"}), Value(1));
  EXPECT_TRUE(log_->Contains("webhooks: Error decoding Server Request {}{}"));
  // The newline in the search text pins this to an empty frame: the message for `{}{}` has the
  // same beginning but goes on after the space.
  EXPECT_TRUE(log_->Contains("webhooks: Error decoding Server Request \n"));
}

TEST_F(ApiSocketTest, SocketIsOwnerOnlyAndRemovedAtTheEndOfTheCycle) {
  Start();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing of the private set-up directory is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  {
    Client a(path_);
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(a.Call("info").IsMap());
    host_->Stop();
    EXPECT_FALSE(a.Read(1s).has_value());
    // An empty Read alone could also be a timeout; the closed flag shows that the server ended the
    // connection.
    EXPECT_TRUE(a.closed());
  }
  EXPECT_NE(::lstat(path_.c_str(), &st), 0);
  EXPECT_FALSE(Client(path_).connected());

  // The next cycle listens at the same path, with client ids from 1 again.
  host_.reset();
  // Start builds the new Host before its assignment would release an old one, so the reset above
  // has to come first for the two not to share the path.
  Start();
  Client b(path_);
  ASSERT_TRUE(b.connected());
  EXPECT_TRUE(b.Call("info").IsMap());
  EXPECT_TRUE(log_->WaitFor("webhooks client 1: New connection"));
}

TEST_F(ApiSocketTest, OversizedFrameDropsTheClient) {
  Start();
  Client c(path_);
  ASSERT_TRUE(c.connected());
  // Spaces without an end marker, 8192 bytes past the limit: the frame can never complete, so only
  // the size limit can end it.
  c.Write(std::string(wh::kMaxFrameBytes + 8192, ' '));
  EXPECT_FALSE(c.Read(5s).has_value());
  EXPECT_TRUE(c.closed());
  EXPECT_TRUE(log_->Contains("closing the connection"));
  // Other clients are not affected.
  Client d(path_);
  EXPECT_TRUE(d.Call("info").IsMap());
}

TEST_F(ApiSocketTest, SlowReaderIsDisconnected) {
  Start();
  // A status big enough that a few replies fill the socket buffer.
  host_->gauge_->status = Map{{"blob", std::string(64 * 1024, 'x')}};
  Client c(path_);
  ASSERT_TRUE(c.connected());
  std::string burst;
  // 600 replies of at least 64 KiB each come to about 37.5 MiB, and this client reads none of
  // them.
  for (int i = 0; i < 600; ++i) {
    burst += *wh::EncodeJson(Map{{"id", i}, {"method", "objects/query"}, {"params", Map{{"objects", Map{{"gauge", nullptr}}}}}}) + "\x03";
  }
  // Writes from a thread of its own, as the write may block when the server stops taking input,
  // while the test thread has to watch the log.
  std::thread writer([&] { c.Write(burst); });
  EXPECT_TRUE(log_->WaitFor("Closing unresponsive client 1", 20s));
  writer.join();
  Client d(path_);
  EXPECT_TRUE(d.Call("info").IsMap());
}

TEST_F(ApiSocketTest, StatusQueriesAndSubscriptions) {
  Start();
  Client c(path_);
  ASSERT_TRUE(c.connected());
  Value objects = Member(c.Call("objects/list"), {"result", "objects"});
  // In order of registration, not of the alphabet. The stopper and the power-loss object are
  // missing because they provide no status.
  EXPECT_EQ(objects, Value(List{"gcode", "gauge", "webhooks"}));

  Value q = Member(c.Call("objects/query", Map{{"objects", Map{{"gauge", List{"value", "nope"}}, {"missing", nullptr}}}}),
                   {"result"});
  EXPECT_TRUE(Member(q, {"eventtime"}).IsDouble());
  // An unknown field of a known object comes back as null, an unknown object as an empty map;
  // neither is an error.
  EXPECT_EQ(Member(q, {"status"}), Value(Map{{"gauge", Map{{"value", 1}, {"nope", nullptr}}}, {"missing", Map{}}}));
  EXPECT_EQ(Member(c.Call("objects/query", Map{{"objects", Map{}}}), {"result", "status"}), Value(Map{}));

  struct Bad {
    Map params;
    const char* message;
  } bad[] = {
      {Map{}, "Missing Argument [objects]"},
      {Map{{"objects", List{}}}, "Invalid Argument Type [objects]"},
      {Map{{"objects", Map{{"gauge", "value"}}}}, "Invalid argument"},
      {Map{{"objects", Map{{"gauge", List{1}}}}}, "Invalid argument"},
      {Map{{"objects", Map{}}, {"response_template", List{}}}, "Invalid Argument Type [response_template]"},
  };
  // Both endpoints must refuse the same parameters with the same words, so each case runs twice.
  for (const auto& b : bad) {
    EXPECT_EQ(ErrorMessage(c.Call("objects/query", b.params)), b.message);
    EXPECT_EQ(ErrorMessage(c.Call("objects/subscribe", b.params)), b.message);
  }

  // Subscribe with all fields: the reply first, then only changes.
  Value sub = c.Call("objects/subscribe", Map{{"objects", Map{{"gauge", nullptr}}}, {"response_template", Map{{"k", "t1"}}}});
  // The reply carries the full status, and later pushes hold only what differs from it.
  EXPECT_EQ(Member(sub, {"result", "status"}), Value(Map{{"gauge", Map{{"value", 1}, {"name", "g"}}}}));
  EXPECT_FALSE(c.Read(400ms).has_value());  // nothing changed, nothing pushed

  // The changes come through a second connection, so that the only thing `c` can receive is a
  // push.
  Client other(path_);
  EXPECT_EQ(Member(other.Call("gcode/script", Map{{"script", "SET_VAL V=1.0"}}), {"result"}), Value(Map{}));
  auto push = c.Read();
  ASSERT_TRUE(push);
  // The keys of the response template appear at the top level of each push, beside `params`.
  EXPECT_EQ(Member(*push, {"k"}), Value("t1"));
  // The integer 1 became the double 1.0: a change, although both are written as 1.
  EXPECT_EQ(Member(*push, {"params", "status"}), Value(Map{{"gauge", Map{{"value", 1}}}}));

  // Subscribing again replaces objects and template.
  c.Call("objects/subscribe", Map{{"objects", Map{{"webhooks", List{"state"}}}}, {"response_template", Map{{"k", "t2"}}}});
  other.Call("gcode/script", Map{{"script", "SET_VAL V=5"}});
  // The gauge did change, but the second subscription replaced the first and watches only the
  // webhooks state.
  EXPECT_FALSE(c.Read(400ms).has_value());
  other.Call("emergency_stop");
  push = c.Read();
  ASSERT_TRUE(push);
  EXPECT_EQ(Member(*push, {"k"}), Value("t2"));
  EXPECT_EQ(Member(*push, {"params", "status"}), Value(Map{{"webhooks", Map{{"state", "shutdown"}}}}));
}

TEST_F(ApiSocketTest, GcodeScriptWithLineNumbers) {
  Start();
  Client c(path_);
  ASSERT_TRUE(c.connected());
  // The bounds are tried just outside: 0 and 4294967296. The case with both kinds of line number
  // has no script either, which shows that the conflict is reported before the missing argument.
  struct Case {
    Map params;
    const char* message;
  } cases[] = {
      {Map{{"script", "SAY TEXT=a"}, {"line_number", 0}}, "line_number must be between 1 and 4294967295"},
      {Map{{"script", "SAY TEXT=a"}, {"line_number", 4294967296LL}}, "line_number must be between 1 and 4294967295"},
      {Map{{"line_number", 1}, {"source_line_numbers", List{1}}}, "line_number and source_line_numbers are mutually exclusive"},
      {Map{{"script", "SAY TEXT=a\nSAY TEXT=b\nSAY TEXT=c"}, {"source_line_numbers", List{1, 2}}},
       "source_line_numbers must contain one item per script line"},
      {Map{{"script", "SAY TEXT=a\nSAY TEXT=b\nSAY TEXT=c"}, {"source_line_numbers", List{1, 0, 3}}},
       "each source line number must be between 1 and 4294967295"},
      {Map{{"script", "SAY TEXT=a"}, {"source_line_numbers", nullptr}}, "Invalid Argument Type [source_line_numbers]"},
      {Map{}, "Missing Argument [script]"},
      {Map{{"script", "FAIL"}}, "failed here"},
  };
  for (const auto& cs : cases) EXPECT_EQ(ErrorMessage(c.Call("gcode/script", cs.params)), cs.message);
  // 12.0 stays a double only when written by hand: the encoder writes integral doubles
  // without a fraction.
  c.Write(R"({"id":"d","method":"gcode/script","params":{"script":"SAY TEXT=a","line_number":12.0}})" "\x03");
  auto dbl = c.Read();
  ASSERT_TRUE(dbl);
  EXPECT_EQ(ErrorMessage(*dbl), "Invalid Argument Type [line_number]");
  // Checks come before any queueing: from the list 1, 0, 3 not even the valid 1 was recorded.
  EXPECT_TRUE(host_->powerloss_->lines.empty());

  EXPECT_TRUE(c.Call("gcode/script", Map{{"script", "SAY TEXT=a"}, {"line_number", 4294967295LL}}).Find("result"));
  EXPECT_EQ(host_->powerloss_->lines, std::vector<std::int64_t>{4294967295LL});

  // Line by line: the second line fails, the third never runs.
  c.Call("gcode/subscribe_output", Map{{"response_template", Map{{"method", "out"}}}});
  Value reply = c.Call("gcode/script", Map{{"script", "SAY TEXT=one\nFAIL\nSAY TEXT=three"}, {"source_line_numbers", List{7, 8, 9}}});
  EXPECT_EQ(ErrorMessage(reply), "failed here");
  // Each number is queued before its line runs, so 8 is recorded although its line failed, while 9
  // is not.
  EXPECT_EQ(host_->powerloss_->lines, (std::vector<std::int64_t>{4294967295LL, 7, 8}));
  std::vector<std::string> responses;
  // Output that arrives while a call waits for its reply is collected in `pushes`, in order of
  // arrival.
  for (const auto& p : c.pushes) {
    EXPECT_EQ(Member(p, {"method"}), Value("out"));
    responses.push_back(Member(p, {"params", "response"}).AsText());
  }
  // Information is prefixed with `//` and an error with `!!`. The absence of "three" proves that
  // the script stopped at the failure.
  EXPECT_EQ(responses, (std::vector<std::string>{"// one", "!! failed here"}));

  Value help = Member(c.Call("gcode/help"), {"result"});
  EXPECT_EQ(Member(help, {"SAY"}), Value("test SAY"));
}

TEST_F(ApiSocketTest, SourceLineNumbersWithoutPowerLossRunAsPlainScript) {
  Start(/*with_powerloss=*/false);
  Client c(path_);
  c.Call("gcode/subscribe_output");
  // With the power-loss object present, 0 and -1 would be refused as out of range; here the list
  // is not checked and both lines run.
  EXPECT_EQ(Member(c.Call("gcode/script", Map{{"script", "SAY TEXT=x\nSAY TEXT=y"}, {"source_line_numbers", List{0, -1}}}), {"result"}),
            Value(Map{}));
  ASSERT_EQ(c.pushes.size(), 2u);
  EXPECT_EQ(Member(c.pushes[1], {"params"}), Value(Map{{"response", "// y"}}));
}

TEST_F(ApiSocketTest, EmergencyStopActsWhileAnotherClientWaitsOnTheReactor) {
  Start();
  Client busy(path_);
  Client stop(path_);
  // The call blocks until its script ends, so it needs its own thread. WAIT lasts 500 ms and the
  // stop is sent after about 100 ms, which leaves some 400 ms of overlap.
  std::thread t([&] { busy.Call("gcode/script", Map{{"script", "WAIT"}}); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Member(stop.Call("emergency_stop"), {"result"}), Value(Map{}));
  EXPECT_EQ(host_->stopper_->stops.load(), 1);
  t.join();
  EXPECT_EQ(host_->printer().GetStateMessage().second, "shutdown");
  EXPECT_EQ(host_->printer().GetStateMessage().first, "Shutdown due to webhooks request");
  // The shutdown report lists what each client sent last.
  EXPECT_TRUE(log_->WaitFor("requests for client"));
  // The id is 1 because this was the first call on the second connection.
  EXPECT_TRUE(log_->Contains(R"(: {"id":1,"method":"emergency_stop","params":{}})"));
}

// A status that cannot be encoded is an error of the query that asked for it, never a
// shutdown: one bad value would otherwise stop the printer at every status report.
TEST_F(ApiSocketTest, UnencodableStatusFailsItsQueryOnly) {
  Start();
  Client c(path_);
  c.Call("gcode/script", Map{{"script", "NAN_STATUS"}});
  c.Write(R"({"id":9,"method":"objects/query","params":{"objects":{"gauge":null}}})" "\x03");
  const auto reply = c.Read(5s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Member(*reply, {"id"}), Value(9));
  EXPECT_EQ(ErrorMessage(*reply), "json encoding error: json: unsupported value: NaN");
  EXPECT_NE(host_->printer().GetStateMessage().second, "shutdown");
  EXPECT_EQ(host_->stopper_->stops.load(), 0);
  // The connection still answers.
  EXPECT_NE(c.Call("info").Find("result"), nullptr);
}

TEST_F(ApiSocketTest, RemoteMethods) {
  Start();
  auto webhooks = host_->printer().LookupAs<wh::WebHooks>("webhooks");
  ASSERT_TRUE(webhooks);
  {
    Client c(path_);
    EXPECT_EQ(ErrorMessage(c.Call("register_remote_method", Map{{"remote_method", "notify"}})),
              "Missing Argument [response_template]");
    c.Call("register_remote_method", Map{{"response_template", Map{{"action", "call"}}}, {"remote_method", "notify"}});
    // Called from the test thread, not through a client: this is the server's side pushing to
    // whoever registered the method.
    ASSERT_TRUE(webhooks->CallRemoteMethod("notify", Map{{"x", 1}}));
    auto msg = c.Read();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, Value(Map{{"params", Map{{"x", 1}}}, {"action", "call"}}));
  }
  // Leaving the block closed the client, but the server notices that on its own thread, so the
  // test waits for the report before it calls again.
  ASSERT_TRUE(log_->WaitFor("webhooks client 1: Disconnected"));
  // A client reported gone is closed already: its method reaches nobody.
  const common::Status gone = webhooks->CallRemoteMethod("notify", Map{});
  ASSERT_FALSE(gone) << "a client reported gone still took the call";
  // The two calls are the same but fail differently: the first still finds the method, with no
  // live connection, and drops it, so the second finds no registration at all.
  EXPECT_EQ(gone.error().Message(), "No active connections for method 'notify'");
  const common::Status unknown = webhooks->CallRemoteMethod("notify", Map{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Remote method 'notify' not registered");
}

// A reply without the member a case reads fails that case, showing the reply; it does
// not crash the test program.
TEST(ReplyMember, AMissingMemberFailsWithTheReplyShown) {
  const Value reply(Map{{"id", 1}, {"result", Map{{"state", "ready"}}}});
  EXPECT_EQ(Member(reply, {"result", "state"}), Value("ready"));
  Value got;
  // The macro passes only if the statement yields exactly one non-fatal failure containing the
  // given text. It runs the statement in place, so `got` can be assigned inside it.
  EXPECT_NONFATAL_FAILURE(got = Member(reply, {"result", "status", "webhooks"}),
                          R"(the reply has no "status" in "result": {"id":1,"result":{"state":"ready"}})");
  EXPECT_TRUE(got.IsNull());
  EXPECT_NONFATAL_FAILURE(Member(Value(), {"result"}), R"(the reply has no "result": null)");
}

// List positions are steps too: a position past the end, or one into what is no list,
// fails like a missing key.
TEST(ReplyMember, ListPositionsAreCheckedLikeKeys) {
  const Value reply(Map{{"result", Map{{"position", List{1.5, 2}}, {"name", "t"}}}});
  EXPECT_EQ(Member(reply, {"result", "position", 1}), Value(2));
  // Starts as a non-null value, so the null check below proves that the failed lookup returned
  // null.
  Value got = Value(0);
  EXPECT_NONFATAL_FAILURE(got = Member(reply, {"result", "position", 2}),
                          R"(the reply has no [2] in "result.position": {"result":)");
  EXPECT_TRUE(got.IsNull());
  // Negative positions do not count from the end, as they do in some languages.
  EXPECT_NONFATAL_FAILURE(Member(reply, {"result", "position", -1}), R"(the reply has no [-1] in "result.position")");
  EXPECT_NONFATAL_FAILURE(Member(reply, {"result", "name", 0}), R"(the reply has no [0] in "result.name")");
  // The step into the number 1.5 fails like the others, and the path in the message joins keys
  // with dots and positions in brackets.
  EXPECT_NONFATAL_FAILURE(Member(reply, {"result", "position", 0, "x"}),
                          R"(the reply has no "x" in "result.position[0]")");
}

}  // namespace
