/*
 * Drives the engine over real sockets: a server test builds a ModuleEngine, registers its routes,
 * serves them on a free port and checks the replies as a client receives them. Ordinary requests
 * go through httplib; raw sockets and Beast's WebSocket client take over where a body stays
 * unsent, a connection is held open or a peer hangs up. Steps and routes are registered before
 * Start. Handlers run on the engine's threads, so what they share with a test body is atomic, a
 * signal, or plain data read only after the reply has come. The address helpers and the multipart
 * reader are tested without a server.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <fstream>
#include <pthread.h>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/module_engine.h"
#include "server/core/webengine/spool.h"

namespace varnod::webengine {
namespace {

// A non-loopback IPv4 address of this machine: requests to it count as remote.
std::string OwnAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family is
    // read. The list also holds entries of other families, whose addresses must not be read as
    // sockaddr_in.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) != 0) {
      found = buf;
      // Leaves the loop instead of returning, so that the list is still freed below.
      break;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// One module engine and the port it serves on. Construction and Start are separate steps so that a
// test can add its routes and steps before the first connection can arrive.
struct Served {
  ModuleEngine m;
  int port = 0;
  explicit Served(RemoteAccessSetting remote = [] { return false; }) : m(NewModuleEngine("test-module", std::move(remote))) {}
  void Start() {
    // Fatal assertions need a function that returns void, so this check could not stand in the
    // constructor.
    ASSERT_TRUE(m.engine->Serve(":0"));
    // With port 0 the number is chosen while binding, so it can be read only after Serve has
    // succeeded.
    port = m.engine->Port();
  }
  // Each call builds a new client, which lets several threads send requests at once without
  // sharing one.
  httplib::Client Client(const std::string& host = "127.0.0.1") const { return httplib::Client(host, port); }
};

// Applied to 403, 404, 413 and 500 replies as well as to successful ones: the headers come from
// the engine's steps and must not depend on how a request ends.
void ExpectNoCache(const httplib::Result& r) {
  // A Result holds no response when the request itself failed, so it is tested before it is
  // dereferenced.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(r->get_header_value("Pragma"), "no-cache");
  EXPECT_EQ(r->get_header_value("Expires"), "0");
}

TEST(WebEngine, RoutesParametersAndGroups) {
  Served s;
  auto api = s.m.docs->Group("/api");
  api.GET("/files/:name", [](Context& c) { c.String(200, "param " + c.Param("name")); });
  // Registered after ":name", which matches "latest" too, and still expected to win: a fixed
  // segment goes before a parameter whatever the order of registration.
  api.GET("/files/latest", [](Context& c) { c.String(200, "static"); });
  // The value of a "*" parameter keeps its leading slash: "/api/tree/x/y" gives "/x/y".
  api.GET("/tree/*rest", [](Context& c) { c.String(200, "rest " + c.Param("rest")); });
  api.POST("/echo", [](Context& c) {
    c.String(200, c.Query("q").value_or("<none>") + "|" + c.Query("empty").value_or("<none>") + "|" +
                      c.Query("missing").value_or("<none>"));
  });
  s.Start();
  auto cli = s.Client();
  // GET on "/api/echo" is among the cases because only POST is registered there: a path known
  // under another method is answered 404, just like an unknown path.
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/files/a%20b.gcode", 200, "param a b.gcode"},
      {"GET", "/api/files/latest", 200, "static"},
      {"GET", "/api/tree/x/y", 200, "rest /x/y"},
      {"POST", "/api/echo?q=a%20b%26c&empty=", 200, "a b&c||<none>"},
      {"GET", "/api/echo", 404, "404 page not found"},
      {"GET", "/nowhere", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    // Only GET is told apart; a case with any other method is sent as a POST with an empty body.
    auto r = c.method == "GET" ? cli.Get(c.path.c_str()) : cli.Post(c.path.c_str(), "", "text/plain");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    ExpectNoCache(r);
  }
}

TEST(WebEngine, FailingHandlerAnswers500AndTheServerGoesOn) {
  Served s;
  auto routes = s.m.docs->Routes();
  routes.GET("/throw", [](Context& c) {
    // The reply is buffered until the handler ends, so the exception thrown next can still replace
    // it: the client gets a 500 with an empty body and nothing of "half done".
    c.String(200, "half done");
    throw std::runtime_error("boom");
  });
  // A panic inside a handler must end like an exception, as an empty 500 for this one request,
  // with the process still running.
  routes.GET("/panic", [](Context&) { common::PanicWith("bad state"); });
  routes.GET("/ok", [](Context& c) { c.String(200, "fine"); });
  s.Start();
  auto cli = s.Client();
  for (const char* path : {"/throw", "/panic"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 500) << path;
    EXPECT_EQ(r->body, "") << path;
    ExpectNoCache(r);
  }
  // Asked after both failures, to show that neither took the server or its threads down.
  auto ok = cli.Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
}

TEST(WebEngine, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"127.0.0.1", true},  {"127.3.2.1", true},        {"::1", true},
               {"::ffff:127.0.0.1", true}, {"192.0.2.2", false}, {"::ffff:192.0.2.2", false},
               {"", false},          {"localhost", false},       {"128.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
  // The brackets mark where an IPv6 host ends and are not part of the result.
  EXPECT_EQ(SplitHostPort("[::1]:80"), (std::pair<std::string, std::string>{"::1", "80"}));
  EXPECT_EQ(SplitHostPort("10.0.0.1:8"), (std::pair<std::string, std::string>{"10.0.0.1", "8"}));
  // Without brackets the last colon could belong to the address or precede a port, so nothing is
  // split off: the whole text is the host and the port is empty.
  EXPECT_EQ(SplitHostPort("::1"), (std::pair<std::string, std::string>{"::1", ""}));
}

TEST(WebEngine, RemoteRequestsAreGatedByTheSettingReadPerRequest) {
  const std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  // Atomic because the engine calls the setting on its own threads while the test changes it.
  std::atomic<bool> remote_on{false};
  std::atomic<int> reached{0};
  Served s([&] { return remote_on.load(); });
  s.m.docs->Routes().GET("/thing", [&](Context& c) {
    ++reached;
    c.String(200, "thing");
  });
  s.Start();

  // A loopback client is served although the setting is off.
  auto local = s.Client().Get("/thing");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);

  // A connection to one of the machine's own addresses normally has that address as its source
  // too, so the engine sees a peer outside the loopback range although no second machine takes
  // part.
  auto remote = s.Client(own);
  auto refused = remote.Get("/thing");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body,
            R"({"initial_code":403,"message":"Remote access is disabled. Turn it on in the printer settings.","callstack":null})");
  ExpectNoCache(refused);
  // Only the local request was counted: the gate stopped the remote one before the handler, not
  // merely its reply.
  EXPECT_EQ(reached, 1);

  // A pre-flight is answered by the cross-origin policy before the gate.
  auto pre = remote.Options("/thing", {{"Origin", "http://elsewhere"}, {"Access-Control-Request-Method", "GET"}});
  // The 204 comes while remote access is still off. A browser sends a pre-flight before the real
  // request, and if the gate answered it the page would see a cross-origin failure instead of the
  // 403 with its message.
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Origin,Content-Length,Content-Type");
  // Given in seconds: 43200 is twelve hours.
  EXPECT_EQ(pre->get_header_value("Access-Control-Max-Age"), "43200");

  // Changed while the server runs. The next request must see it, which a value copied at
  // construction would not allow.
  remote_on = true;
  auto admitted = remote.Get("/thing", {{"Origin", "http://elsewhere"}});
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  EXPECT_EQ(admitted->get_header_value("Access-Control-Allow-Origin"), "*");
  // One local and one admitted remote request; the pre-flight and the refused request never
  // reached the handler.
  EXPECT_EQ(reached, 2);
}

TEST(WebEngine, TheGateReadsRemoteAccessFromTheSettingsStore) {
  const std::string own = OwnAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  // mkdtemp writes the generated name over the X characters, so it needs a writable array and not
  // a string literal.
  char tmpl[] = "/tmp/webengine-store-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ASSERT_TRUE(storage::Initialize(dir));
  // The gate asks the shared settings store here instead of a lambda of the test, so the store
  // must have been initialized before the first request.
  Served s(RemoteAccessFromSettings);
  s.m.docs->Routes().GET("/thing", [](Context& c) { c.String(200, "thing"); });
  s.Start();
  auto remote = s.Client(own);
  // Goes off, on and off again, so that both directions of the change are seen; a gate that
  // remembered having admitted the client would fail in the last round.
  for (bool on : {false, true, false}) {
    ASSERT_TRUE(storage::SharedStorage().SetRemoteAccess(on));
    auto r = remote.Get("/thing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, on ? 200 : 403);  // no restart: the next request sees the change
  }
  // The store is closed before its directory is removed, so that it is not left working on deleted
  // files.
  ASSERT_TRUE(storage::SharedStorage().Close());
  std::filesystem::remove_all(dir);
}

TEST(WebEngine, PrivateTokenMarksWithoutRefusing) {
  // Only the exact token marks a request: "abc124" differs in its last character and "abc12" is a
  // mere prefix of "abc123", and neither counts.
  struct Case {
    std::string token;          // the process's token
    std::optional<std::string> header;
    bool marked;
  } cases[] = {
      {"abc123", "abc123", true},   {"abc123", "abc124", false}, {"abc123", "abc12", false},
      {"abc123", std::nullopt, false}, {"", "", false},           {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Served s;
    // The token is fixed when the step is made, so every case needs an engine of its own.
    s.m.engine->Use(PrivateAuthValidator(c.token));
    s.m.docs->Routes().GET("/mark", [](Context& ctx) { ctx.String(200, HasPrivateAuth(ctx) ? "yes" : "no"); });
    s.Start();
    httplib::Headers h;
    // Without a value no Token header is sent at all, which is a different request from one with
    // an empty header.
    if (c.header) h.emplace("Token", *c.header);
    auto r = s.Client().Get("/mark", h);
    ASSERT_TRUE(r);
    // The status is 200 in every case: the step only leaves a mark, and it is up to a handler to
    // act on HasPrivateAuth.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.marked ? "yes" : "no") << c.token << " / " << c.header.value_or("<none>");
  }
}

TEST(WebEngine, JsonBodiesAreCheckedAgainstTheirRules) {
  Served s;
  std::vector<FieldRule> rules(3);
  // The bound is inclusive and counts bytes: the nine digits of "123456789" are the shortest name
  // that is refused.
  rules[0].name = "name", rules[0].type = JsonType::kString, rules[0].required = true, rules[0].max_length = 8;
  // Integer is judged by value and not by spelling: 3.0 passes and 2.5 does not. The range
  // includes its ends, so 0 and 11 are the nearest whole numbers outside it.
  rules[1].name = "count", rules[1].type = JsonType::kInteger, rules[1].min = 1, rules[1].max = 10;
  rules[2].name = "mode", rules[2].type = JsonType::kString, rules[2].one_of = {"fast", "slow"};
  s.m.docs->Routes().POST("/bind", [&](Context& c) {
    // When the result is empty, BindJSONOrReply has already written the 400, so the handler must
    // simply return; a second reply here would replace the envelope.
    if (auto body = c.BindJSONOrReply(rules)) c.JSON(200, *body);
  });
  s.Start();
  auto cli = s.Client();
  // Each refused body breaks one rule only, so the expected message does not depend on the order
  // in which the rules are checked.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"name":"a","count":3,"mode":"fast"})", 200, ""},
      {R"({"name":"a","count":3.0})", 200, ""},
      {"not json", 400, "request body is not valid JSON"},
      {"[1]", 400, "request body is not a JSON object"},
      {R"({"count":3})", 400, R"(field "name" is required)"},
      {R"({"name":5})", 400, R"(field "name" must be a string)"},
      {R"({"name":"123456789"})", 400, R"(field "name" is longer than 8)"},
      {R"({"name":"a","count":2.5})", 400, R"(field "count" must be an integer)"},
      {R"({"name":"a","count":0})", 400, R"(field "count" must be at least 1)"},
      {R"({"name":"a","count":11})", 400, R"(field "count" must be at most 10)"},
      {R"({"name":"a","mode":"medium"})", 400, R"(field "mode" must be one of [fast slow])"},
  };
  for (const auto& c : cases) {
    auto r = cli.Post("/bind", c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.status == 400) {
      // The envelope is parsed and compared by member, so this check does not depend on how the
      // JSON is laid out.
      auto env = common::Json::parse(r->body);
      EXPECT_EQ(env["initial_code"], 400);
      EXPECT_EQ(env["message"], c.message) << c.body;
    }
  }
}

TEST(WebEngine, MultipartUploadKeepsOnlyTheBaseName) {
  Served s;
  // Carries the form out of the handler. It is not locked: the handler has finished with it before
  // the reply is sent, and the test looks at it only after the reply has arrived.
  std::optional<MultipartForm> got;
  s.m.docs->Routes().POST("/upload", [&](Context& c) {
    auto form = c.ParseMultipart();
    if (!form) {
      c.String(400, form.error().Message());
      return;
    }
    got = std::move(*form);
    c.Status(200);
  });
  s.Start();
  // The data holds a line that begins with two dashes as a delimiter does, and it ends in a bare
  // line feed. Both must come back unchanged, since only the form's own boundary ends a part.
  httplib::MultipartFormDataItems items = {
      {"file", std::string("G1 X1\r\n--not-a-boundary\r\nG1 X2\n"), "../../etc/evil.gcode", "text/x-gcode"},
      {"target", "usb", "", ""},
  };
  auto r = s.Client().Post("/upload", items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_TRUE(got);
  const MultipartFile* f = got->File("file");
  ASSERT_NE(f, nullptr);
  // The directories of "../../etc/evil.gcode" are dropped, so a handler that joins the name to a
  // directory of its own stays inside it.
  EXPECT_EQ(f->filename, "evil.gcode");
  EXPECT_EQ(f->content_type, "text/x-gcode");
  EXPECT_EQ(f->data, "G1 X1\r\n--not-a-boundary\r\nG1 X2\n");
  EXPECT_EQ(got->Value("target"), "usb");

  // A Windows path as a sender writes it, back-slashes unescaped, and a quote escaped.
  for (const auto& [sent, kept] : {std::pair{"C:\\Users\\me\\part.gcode", "part.gcode"},
                                   std::pair{"say \\\"hi\\\".gcode", "say \"hi\".gcode"}}) {
    // Emptied before each request, so that a form left from the previous one cannot satisfy the
    // checks.
    got.reset();
    auto r2 = s.Client().Post("/upload", httplib::MultipartFormDataItems{{"file", "G28\n", sent, "text/x-gcode"}});
    ASSERT_TRUE(r2);
    ASSERT_EQ(r2->status, 200) << r2->body;
    ASSERT_TRUE(got && got->File("file"));
    // A back-slash before a quote is an escape and disappears, while any other one is kept and
    // then separates directories. So "C:\Users\me\part.gcode" gives "part.gcode", and the escaped
    // quotes stay in the name as plain quotes.
    EXPECT_EQ(got->File("file")->filename, kept) << sent;
  }

  // The body never contains the announced boundary, so parsing fails and the handler turns that
  // error into the 400.
  auto bad = s.Client().Post("/upload", "x", "multipart/form-data; boundary=zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST(WebEngine, FilesAndStreamsAndAClientThatLeaves) {
  // The process id keeps test runs that share the temporary directory apart.
  const auto dir = std::filesystem::temp_directory_path() / ("webengine-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "part.gcode").string();
  ASSERT_TRUE(common::WriteFileAtomic(file, "G28\nG1 Z5\n"));

  Served s;
  common::Signal producer_stopped;
  std::atomic<bool> saw_gone{false};
  auto routes = s.m.docs->Routes();
  routes.GET("/file", [&](Context& c) {
    // File writes nothing when it fails, so the handler is still free to choose the reply.
    // "/missing-file" takes this path and answers 404.
    if (auto st = c.File(file); !st) c.String(404, "missing");
  });
  routes.GET("/missing-file", [&](Context& c) {
    if (auto st = c.File((dir / "nope").string()); !st) c.String(404, "missing");
  });
  routes.GET("/lines", [](Context& c) {
    // The producer runs after the handler has returned, so it must not refer to the handler's
    // locals or to its Context.
    c.Stream(200, "text/plain", [](StreamWriter& w) {
      for (int i = 0; i < 3; ++i) w.Write("line " + std::to_string(i) + "\n");
    });
  });
  routes.GET("/endless", [&](Context& c) {
    c.Stream(200, "application/octet-stream", [&](StreamWriter& w) {
      // Large chunks fill the socket buffers quickly, so the producer soon depends on the client
      // reading and does not run far ahead of it.
      const std::string chunk(64 * 1024, 'x');
      // A false from Write is the only way out of this loop: if a departed client went unnoticed,
      // the producer would never stop.
      while (w.Write(chunk)) {
      }
      // Stored before the signal fires, so that the test, which reads it after waiting for the
      // signal, sees the final value.
      saw_gone = w.ClientGone();
      producer_stopped.Fire();
    });
  });
  s.Start();
  auto cli = s.Client();
  auto f = cli.Get("/file");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "G28\nG1 Z5\n");
  ExpectNoCache(f);
  auto m = cli.Get("/missing-file");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 404);
  auto lines = cli.Get("/lines");
  ASSERT_TRUE(lines);
  // The client library joins the chunks again, so the three writes appear as one body.
  EXPECT_EQ(lines->body, "line 0\nline 1\nline 2\n");

  // A client that reads a little and hangs up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req = "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[4096];
  // At least part of the reply must have arrived before the socket is closed, so that the client
  // leaves in the middle of a running stream.
  ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  // The wait is bounded, so a producer that never notices fails the test instead of hanging it.
  ASSERT_TRUE(producer_stopped.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(saw_gone);
  std::filesystem::remove_all(dir);
}

TEST(WebEngine, BlockingHandlersDoNotStallOtherRequests) {
  // A handler that waits for another request, as a module waits for a module of the
  // same process: with a fixed small pool this would deadlock once the pool was full.
  Served s;
  common::Signal released;
  auto routes = s.m.docs->Routes();
  routes.GET("/wait", [&](Context& c) {
    released.Wait();
    c.String(200, "released");
  });
  routes.GET("/release", [&](Context& c) {
    released.Fire();
    c.String(200, "ok");
  });
  s.Start();
  std::vector<std::thread> waiters;
  std::atomic<int> done{0};
  // Each of the eight requests holds a worker until the signal fires, so the release request needs
  // one more. It can be served only if the pool grows while all of its workers are blocked.
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      auto r = s.Client().Get("/wait");
      if (r && r->body == "released") ++done;
    });
  }
  // Gives the waiters time to occupy their workers before the release asks for one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto r = s.Client().Get("/release");
  EXPECT_TRUE(r);
  released.Fire();  // so the waiters end even when the release request failed
  for (auto& t : waiters) t.join();
  // Every waiter must have received the full reply, not just come back from its request.
  EXPECT_EQ(done, 8);
}

// A WebSocket client of the engine at `port` on "/ws", its handshake done.
boost::beast::websocket::stream<boost::asio::ip::tcp::socket> OpenWebSocket(boost::asio::io_context& io, int port) {
  // The returned stream stays bound to `io`, so the caller's context must outlive it. All calls on
  // it are synchronous, so nobody has to run the context.
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(sock));
  // This overload throws when the upgrade is refused, which fails the calling test.
  ws.handshake("127.0.0.1", "/ws");
  return ws;
}

TEST(WebEngine, WebSocketOnTheSamePort) {
  namespace beast = boost::beast;
  namespace net = boost::asio;
  Served s;
  s.m.docs->Routes().GET("/ws", [](Context& c) {
    // An ordinary GET reaches the same handler, so the handler has to tell the two apart before it
    // upgrades; the plain request is answered over HTTP with the 400.
    if (!c.IsWebSocketUpgrade()) {
      c.String(400, "upgrade expected");
      return;
    }
    c.UpgradeWebSocket([](WebSocket& ws) {
      // The session lasts as long as this function runs. It ends on the first failed read or
      // write, which is how a peer that left shows itself.
      for (;;) {
        auto msg = ws.Read();
        if (!msg) return;
        if (!ws.WriteText("echo: " + *msg)) return;
      }
    });
  });
  s.Start();
  auto plain = s.Client().Get("/ws");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);

  net::io_context io;
  auto ws = OpenWebSocket(io, s.port);
  for (std::string text : {"one", "two"}) {
    ws.write(net::buffer(text));
    // A read appends to its buffer, so each message gets a new one; otherwise the second
    // comparison would also see the first echo.
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo: " + text);
  }
  ws.close(beast::websocket::close_code::normal);

  // A binary message, even one that holds text, and a message above 1 MiB end the
  // session: the server closes the connection.
  for (const bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "too large");
    // The server ends the session in each of these cases, so each one needs a connection of its
    // own.
    net::ip::tcp::socket next(io);
    next.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
    beast::websocket::stream<net::ip::tcp::socket> peer(std::move(next));
    peer.handshake("127.0.0.1", "/ws");
    peer.binary(binary);
    // The text is (1 << 20) + 1 = 1048577 bytes, one more than is accepted. The binary message is
    // small, so only its type can be the reason it is refused.
    const std::string message = binary ? std::string("{\"id\":\"x\"}") : std::string((1 << 20) + 1, 'a');
    peer.write(net::buffer(message));
    beast::flat_buffer buf;
    beast::error_code ec;
    // The error code form is used because a failure is the expected outcome here. If an echo came
    // back instead, it is printed with the failed check.
    peer.read(buf, ec);
    EXPECT_TRUE(ec) << beast::buffers_to_string(buf.data());
  }
}

// A WebSocket session outlives the connection's request time-out while messages flow: a
// procedure's form stream runs for many minutes on one connection. A keep-alive HTTP
// connection without a next request is still closed after that time-out.
TEST(WebEngine, AWebSocketSessionOutlivesTheRequestTimeout) {
  namespace beast = boost::beast;
  namespace net = boost::asio;
  Served s;
  // Set before the server starts, because a change applies only to connections accepted
  // afterwards.
  s.m.engine->SetIoTimeout(std::chrono::milliseconds(300));
  s.m.docs->Routes().GET("/ws", [](Context& c) {
    c.UpgradeWebSocket([](WebSocket& ws) {
      while (auto msg = ws.Read()) {
        if (!ws.WriteText("echo: " + *msg)) return;
      }
    });
  });
  s.Start();
  net::io_context io;
  auto ws = OpenWebSocket(io, s.port);
  // Five times the 300 ms time-out, with a message about every 100 ms: a limit on the whole
  // connection would end the session early in this loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    beast::error_code ec;
    ws.write(net::buffer(std::string("ping")), ec);
    beast::flat_buffer buf;
    // The read is skipped after a failed write, so `ec` keeps the first error for the message
    // below.
    if (!ec) ws.read(buf, ec);
    ASSERT_FALSE(ec) << "the session ended after " << answered << " answers: " << ec.message();
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo: ping");
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ws.close(beast::websocket::close_code::normal);

  // The idle keep-alive connection: closed by the server, seen as the end of the stream.
  net::ip::tcp::socket idle(io);
  idle.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port)});
  char byte = 0;
  beast::error_code ec;
  const auto since = std::chrono::steady_clock::now();
  // No byte was ever sent on this connection, so the blocking read can return only when the server
  // acts.
  idle.read_some(net::buffer(&byte, 1), ec);
  // End of file means an orderly close; a reset would give a different error.
  EXPECT_EQ(ec, net::error::eof);
  // Generous against 300 ms on a slow machine, yet well below the default of one minute, so it
  // also shows that the configured time-out was the one used.
  EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::seconds(20));
}

// A raw keep-alive connection, for requests whose bodies are not (all) sent and for
// requests on a connection that was open before the engine closed.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read gives up after ten seconds without data, so a server that never answers fails a check
    // instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The outcome is kept for connected() and Send, because a constructor cannot hold a fatal
    // assertion.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an error; without it
    // SIGPIPE would end the whole test process. A partly sent request also counts as failed.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `marker` has arrived or the peer closed; what arrived.
  std::string ReadUntil(std::string_view marker) {
    std::string got;
    char buf[4096];
    // The whole text received so far is searched each time, so a marker split between two reads is
    // still found. An empty marker is found at once, without reading anything.
    while (got.find(marker) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // An end or a reset is the peer's doing; a time-out is not.
        closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      // Bytes that arrive together with the marker but after it are returned too; nothing is kept
      // for the next call.
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Sends a GET and reads until `until` has arrived, the connection ends or ten seconds
  // pass; what came.
  std::string Get(const std::string& path, std::string_view until) {
    // A request that could not be sent gives the same empty text as a connection that ended
    // without a reply. The checks made after Close rely on this, as either outcome is acceptable
    // there.
    return Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n") ? ReadUntil(until) : "";
  }
  // Whether the last read ended because the peer closed the connection.
  bool PeerClosed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Close returns only once the handlers under way have returned: a handler may use what
// its owner destroys after Close. No handler starts afterwards, on a connection still
// open either, and a handler may close its own engine without waiting for itself.
TEST(WebEngine, CloseWaitsForTheHandlersUnderWayAndStartsNoneAfterwards) {
  Served s;
  common::Signal entered;
  std::atomic<bool> finished{false};
  std::atomic<int> counted{0};
  auto routes = s.m.docs->Routes();
  routes.GET("/slow", [&](Context& c) {
    entered.Fire();
    // Long enough for the test to call Close while the handler is still inside this sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    c.String(200, "slow");
  });
  // The same handler is registered for a worker and for the connection's own thread, because a
  // closed engine must refuse to start handlers on both ways.
  for (const bool non_blocking : {false, true}) {
    routes.GET(non_blocking ? "/count-quick" : "/count", [&](Context& c) {
      ++counted;
      c.String(200, "counted");
    }, {}, {.non_blocking = non_blocking});
  }
  s.Start();
  // Both connections are used before and after Close: once open, they do not depend on the engine
  // still accepting.
  RawClient kept(s.port), kept_quick(s.port);
  ASSERT_TRUE(kept.connected() && kept_quick.connected());
  EXPECT_NE(kept.Get("/count", "counted").find("counted"), std::string::npos);
  EXPECT_NE(kept_quick.Get("/count-quick", "counted").find("counted"), std::string::npos);

  std::thread client([&] { s.Client().Get("/slow"); });
  // Close may be called only once the handler is known to run; earlier there might be nothing for
  // it to wait for, and the check would prove nothing.
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));
  s.m.engine->Close();
  EXPECT_TRUE(finished) << "Close returned while a handler still ran";
  client.join();

  EXPECT_EQ(kept.Get("/count", "counted"), "");
  EXPECT_EQ(kept_quick.Get("/count-quick", "counted"), "");
  // Still the two requests made before Close. An empty reply alone could also come from a handler
  // that ran and whose answer was lost.
  EXPECT_EQ(counted, 2);

  Served own;
  common::Signal closed;
  own.m.docs->Routes().GET("/close", [&](Context& c) {
    own.m.engine->Close();
    closed.Fire();
    c.String(200, "closed");
  });
  // Twice the 30 seconds the test waits below. If Close waited for its own caller, the check would
  // fail first, instead of the wait expiring and hiding it.
  own.m.engine->SetCloseWait(std::chrono::seconds(60));
  own.Start();
  std::thread closer([&] { own.Client().Get("/close"); });
  EXPECT_TRUE(closed.WaitFor(std::chrono::seconds(30))) << "a handler's Close waited for the handler";
  closer.join();
}

// Streams and WebSocket sessions run until their client leaves; Close ends their
// connections, so it need not wait for that, and their handlers have returned by then.
TEST(WebEngine, CloseEndsTheStreamsAndWebSocketSessionsUnderWay) {
  namespace beast = boost::beast;
  namespace net = boost::asio;
  Served s;
  common::Signal streaming;
  // Raised by the session and by the producer as their last act, so the value 2 means that both
  // have left their loops.
  std::atomic<int> returned{0};
  auto routes = s.m.docs->Routes();
  routes.GET("/ws", [&](Context& c) {
    c.UpgradeWebSocket([&](WebSocket& ws) {
      while (auto msg = ws.Read()) {
        if (!ws.WriteText("echo: " + *msg)) break;
      }
      ++returned;
    });
  });
  routes.GET("/events", [&](Context& c) {
    c.Stream(200, "text/plain", [&](StreamWriter& w) {
      while (w.Write("event\n")) {
        // Tells the test that the stream is under way. Later rounds fire the signal again, which
        // changes nothing for the test.
        streaming.Fire();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ++returned;
    });
  });
  s.Start();
  net::io_context io;
  auto ws = OpenWebSocket(io, s.port);
  ws.write(net::buffer(std::string("hello")));
  beast::flat_buffer buf;
  ws.read(buf);
  // The echo proves that the session is running; the finished handshake alone would not show that
  // its function had been entered.
  ASSERT_EQ(beast::buffers_to_string(buf.data()), "echo: hello");
  RawClient events(s.port);
  ASSERT_TRUE(events.connected());
  // The marker is never sent, so this client keeps reading until the server ends the connection
  // and does not leave on its own.
  std::thread reader([&] { events.Get("/events", "never comes"); });
  ASSERT_TRUE(streaming.WaitFor(std::chrono::seconds(30)));

  s.m.engine->SetCloseWait(std::chrono::seconds(60));
  const auto start = std::chrono::steady_clock::now();
  s.m.engine->Close();
  // Close might wait up to 60 seconds, so returning within 30 shows that it ended the connections
  // and did not just let the wait run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // Checked right after Close and before the reader is joined, since both functions must have
  // returned by the time Close does.
  EXPECT_EQ(returned, 2);
  reader.join();
}

// A handler that never returns holds Close up for its bounded wait only, and is logged.
TEST(WebEngine, CloseGivesUpOnAHandlerThatRunsOnAndSaysSo) {
  Served s;
  common::Signal entered, release;
  s.m.docs->Routes().GET("/stuck", [&](Context& c) {
    entered.Fire();
    // Blocks on something Close cannot interrupt, unlike a stream, whose next write fails once its
    // connection is ended.
    release.Wait();
    c.String(200, "late");
  });
  s.Start();
  std::thread client([&] { s.Client().Get("/stuck"); });
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));
  // Replaces the default of ten seconds, so that the test runs into the limit quickly.
  s.m.engine->SetCloseWait(std::chrono::milliseconds(200));
  // Only the output written during Close is captured, because the expected line is logged there.
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  s.m.engine->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = testing::internal::GetCapturedStderr();
  // Fired only after Close has given up, and before the join. The handler still uses the signals
  // of this test, so it must be let go before they are destroyed.
  release.Fire();
  client.join();
  // A shorter time would mean that Close left without using its full wait.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_NE(log.find("[webengine] closed with 1 handler(s) still running after 200 ms"), std::string::npos) << log;
}

TEST(WebEngine, DescriptionListsDocumentedRoutesAndIsExportedOnRequest) {
  Served s;
  s.m.docs->Routes().POST("/items/:id", [](Context& c) { c.Status(200); },
                          Docs::Doc("change an item", {{200, "changed"}, {404, "no such item"}}));
  // Registered through the engine and not through the docs group, so it is served but must be
  // missing from the description.
  s.m.engine->Routes().GET("/hidden", [](Context& c) { c.Status(200); });
  s.Start();
  auto r = s.Client().Get("/docs/openapi.json");
  ASSERT_TRUE(r);
  auto d = common::Json::parse(r->body);
  EXPECT_EQ(d["info"]["title"], "test-module");
  EXPECT_EQ(d["info"]["version"], env::BuildVersion());
  // The route's ":id" is written "{id}" in the description, as OpenAPI spells path parameters.
  ASSERT_TRUE(d["paths"].contains("/items/{id}"));
  // The status codes given to Doc as numbers become string keys, since JSON object keys are
  // strings.
  EXPECT_EQ(d["paths"]["/items/{id}"]["post"]["responses"]["404"]["description"], "no such item");
  EXPECT_FALSE(d["paths"].contains("/hidden"));
  EXPECT_FALSE(d["paths"].contains("/docs"));
  auto page = s.Client().Get("/docs");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("/items/{id}"), std::string::npos);

  const auto dir = std::filesystem::temp_directory_path() / ("openapi-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  SetOpenApiExportDir("");
  WriteSchemaToFileIfNeeded(*s.m.docs, "test-module");
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  SetOpenApiExportDir(dir.string());
  WriteSchemaToFileIfNeeded(*s.m.docs, "test-module");
  SetOpenApiExportDir("");
  // The file is named after the module passed to the export, with "_api.json" added.
  auto text = common::ReadFileText((dir / "test-module_api.json").string());
  ASSERT_TRUE(text);
  // The exported file and the served document must have the same content. They are compared as
  // parsed JSON, so their layout may differ.
  EXPECT_EQ(common::Json::parse(*text), d);
  std::filesystem::remove_all(dir);
}


std::string ThreadName() {
  // A Linux thread name has at most 15 bytes and a terminating zero, so 16 always suffice. The
  // zero fill gives an empty name if the call fails.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

TEST(WebEngine, NonBlockingRoutesAnswerOnTheConnectionsThread) {
  Served s;
  std::mutex mu;
  std::map<std::string, std::string> threads;
  auto record = [&](const std::string& what) {
    // The handlers run on different threads, and inserting into a map is not safe without a lock.
    // Each entry is made before its reply is written, so the test can read the map once the
    // replies have come.
    std::lock_guard lock(mu);
    threads[what] = ThreadName();
  };
  auto routes = s.m.docs->Routes();
  routes.GET("/quick", [&](Context& c) {
    record("quick");
    c.String(200, "quick");
  }, {}, {.non_blocking = true});
  routes.GET("/may-block", [&](Context& c) {
    record("may-block");
    c.String(200, "blocked");
  });
  // Split over two threads although it is marked non-blocking: the handler only registers the
  // stream on the I/O thread, and the producer is then handed to a worker.
  routes.GET("/stream", [&](Context& c) {
    record("stream handler");
    c.Stream(200, "text/plain", [&](StreamWriter& w) {
      record("stream producer");
      w.Write("chunk");
    });
  }, {}, {.non_blocking = true});
  s.Start();
  auto cli = s.Client();
  // "/quick" is asked again after routes that used a worker, and overwrites its first entry; it
  // must be answered on the I/O thread that time as well.
  for (const char* path : {"/quick", "/may-block", "/stream", "/quick"}) {
    auto r = cli.Get(path);  // one keep-alive connection for all
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  EXPECT_EQ(threads["quick"], "web-io");
  EXPECT_EQ(threads["may-block"], "web-worker");
  EXPECT_EQ(threads["stream handler"], "web-io");
  EXPECT_EQ(threads["stream producer"], "web-worker");  // a stream may block
}

TEST(WebEngine, ABodyLargerThanTheRouteTakesIsRefusedBeforeItIsRead) {
  Served s;
  std::atomic<int> reached{0};
  auto routes = s.m.docs->Routes();
  routes.POST("/json", [&](Context& c) {
    ++reached;
    c.String(200, std::to_string(c.Body().size()));
  });
  // A small bound makes both sides of the limit easy to send: 16 bytes are taken, and an announced
  // 17 are refused.
  routes.POST("/tiny", [&](Context& c) {
    ++reached;
    c.String(200, c.Body());
  }, {}, {.max_body = 16});
  s.Start();
  const std::string envelope_1mib =
      R"({"initial_code":413,"message":"request body too large: this route takes at most 1048576 bytes","callstack":null})";
  // 10485760 is 10 MiB against the default limit of 1 MiB. In the chunked request the size "10" is
  // hexadecimal, so the first chunk has 16 bytes and fills the bound exactly; the one byte of the
  // next chunk crosses it, without any Content-Length that could have told beforehand.
  struct Case {
    std::string name;
    std::string request;  // everything the client sends
    std::string status_line;
    std::string body;  // empty: not checked
  } cases[] = {
      {"announced, never sent", "POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n", "HTTP/1.1 413",
       envelope_1mib},
      {"unknown route", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n", "HTTP/1.1 413",
       envelope_1mib},
      {"the route's own bound", "POST /tiny HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413", ""},
      {"exactly the bound", "POST /tiny HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n0123456789abcdef", "HTTP/1.1 200",
       "0123456789abcdef"},
      {"chunked past the bound", "POST /tiny HTTP/1.1\r\nHost: x\r\nOrigin: http://tablet\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n",
       "HTTP/1.1 413", ""},
      {"expecting 100, too large", "POST /json HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10485760\r\n\r\n",
       "HTTP/1.1 413", envelope_1mib},
  };
  for (const auto& c : cases) {
    RawClient raw(s.port);
    ASSERT_TRUE(raw.Send(c.request)) << c.name;
    // The client does not parse the reply's length, so it reads up to a text that ends the reply:
    // the tail of the error envelope, or the expected body.
    const std::string reply = raw.ReadUntil(c.status_line == "HTTP/1.1 413" ? "callstack\":null}" : c.body);
    // The reply must begin with this status line. For the request that expects 100, this also
    // shows that no "100 Continue" was sent ahead of the refusal.
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.name << ": " << reply;
    if (!c.body.empty()) {
      EXPECT_TRUE(reply.ends_with(c.body)) << c.name << ": " << reply;
    }
    if (c.status_line == "HTTP/1.1 413") {
      EXPECT_NE(reply.find("Cache-Control: no-cache, no-store, must-revalidate\r\n"), std::string::npos) << reply;
      // The refused body may still be on its way. On a connection kept open its bytes would be
      // taken for the next request, so the connection has to end with this reply.
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
      // The steps saw the request's head, wherever the body was cut off.
      if (c.request.find("Origin:") != std::string::npos) {
        EXPECT_NE(reply.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << reply;
      }
    }
  }
  // Only the request with exactly 16 bytes got as far as a handler.
  EXPECT_EQ(reached, 1);

  // Expecting 100 within the bound: the client is told to go on.
  RawClient cont(s.port);
  ASSERT_TRUE(cont.Send("POST /tiny HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  // Compared as a whole: the interim reply has to arrive alone, before the client has sent any of
  // its two bytes.
  EXPECT_EQ(cont.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(cont.Send("ok"));
  EXPECT_TRUE(cont.ReadUntil("\r\n\r\nok").ends_with("\r\n\r\nok"));

  // A client that sends its whole body before it reads still gets the refusal.
  auto r = s.Client().Post("/json", std::string(10u << 20, 'x'), "application/json");
  // Closing a socket that still has unread input makes TCP reset the connection, and the reset can
  // discard the 413 before the client reads it. This request would then fail with no response at
  // all.
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, envelope_1mib);
  ExpectNoCache(r);
  // The second is the two-byte body sent after "100 Continue"; the large one was refused like the
  // others.
  EXPECT_EQ(reached, 2);
}

TEST(WebEngine, FileRoutesReceiveTheirBodyIntoFiles) {
  // Spool and destination lie in the same temporary directory, normally on one file system, so
  // SaveTo can move the file instead of copying it.
  const auto dir = std::filesystem::temp_directory_path() / ("webengine-spool-" + std::to_string(::getpid()));
  const auto dest = std::filesystem::temp_directory_path() / ("webengine-dest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(dest);
  Served s;
  const RouteOptions to_files{.max_body = 64u << 20, .body_to_files = true, .spool_dir = dir.string()};
  std::string seen;
  auto routes = s.m.docs->Routes();
  routes.POST("/upload", [&](Context& c) {
    auto form = c.ParseMultipart();
    if (!form) return c.String(400, form.error().Message());
    const MultipartFile* f = form->File("file");
    if (f == nullptr) return c.String(400, "no file");
    // Records what the handler saw, for a comparison after the reply: the size counts the bytes in
    // the file, while `data` must be empty, and the path has to lie in the spool directory.
    seen = common::Sprintf("%s %s %d %d %s", f->filename, form->Value("note").value_or("-"), f->size, f->data.size(),
                           f->path.rfind(dir.string(), 0) == 0 ? "spooled" : "elsewhere");
    // Must happen inside the handler, since a file that has not been moved is removed when the
    // request ends.
    if (auto st = f->SaveTo((dest / "job.gcode").string()); !st) return c.String(500, st.error().Message());
    c.Status(200);
  }, {}, to_files);
  routes.POST("/firmware", [&](Context& c) {
    auto file = c.BodyFile();
    if (!file) return c.String(400, file.error().Message());
    // Read while the request still lasts. The path would be of no use to the test afterwards, so
    // the content itself goes into the reply.
    c.String(200, common::ReadFileText(*file).value_or("unreadable").substr(0, 10));
  }, {}, to_files);
  s.Start();

  // A boundary-like line inside the data, and enough bytes to arrive in many pieces.
  std::string job;
  for (int i = 0; job.size() < (3u << 20); ++i) job += "G1 X" + std::to_string(i % 200) + "\r\n--not-the-boundary\r\n";
  httplib::MultipartFormDataItems items = {{"file", job, "../x/job.gcode", "text/x-gcode"}, {"note", "hi", "", ""}};
  auto r = s.Client().Post("/upload", items);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The full size next to 0 bytes in memory shows that the part went to a file; the text field
  // "hi" is still available as a value.
  EXPECT_EQ(seen, common::Sprintf("job.gcode hi %d 0 spooled", job.size()));
  EXPECT_EQ(common::ReadFileText((dest / "job.gcode").string()).value_or(""), job);

  // Not a multipart form, so the whole body becomes one file. Its 5 MiB are far above the default
  // limit and within the 64 MiB this route allows.
  auto fw = s.Client().Post("/firmware", std::string(5u << 20, 'F'), "application/octet-stream");
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->status, 200);
  EXPECT_EQ(fw->body, "FFFFFFFFFF");

  auto bad = s.Client().Post("/upload", "no parts here", "multipart/form-data; boundary=zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Parsing a spooled body reports its errors through ParseMultipart as well, so the handler
  // decides on the reply.
  EXPECT_EQ(bad->body, "multipart body without parts");

  // Nothing is left behind once the requests have ended.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(dest);
}

// A route may judge a request from its head alone and refuse it, or drop the
// connection without a word, before a byte of a body is read or stored.
TEST(WebEngine, ARouteJudgesTheHeadBeforeTheBodyIsRead) {
  const auto dir = std::filesystem::temp_directory_path() / ("webengine-head-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  Served s;
  std::atomic<int> handled{0};
  auto routes = s.m.docs->Routes();
  // 4 GiB is above the 3221225472 bytes announced below, so the size check lets those requests
  // pass and only before_body can stop them.
  RouteOptions options{.max_body = 4ull << 30, .body_to_files = true, .spool_dir = dir.string()};
  // Refuses by writing a reply and drops by CloseWithoutReply. Returning without either, as for a
  // request that has no X-Mode header, lets the request continue to its body.
  options.before_body = [](Context& c) {
    const std::string mode = c.Header("X-Mode");
    if (mode == "drop") return c.CloseWithoutReply();
    if (mode == "refuse") return c.String(401, "no");
  };
  routes.POST("/up", [&](Context& c) {
    ++handled;
    auto file = c.BodyFile();
    c.String(200, file ? common::ReadFileText(*file).value_or("?") : file.error().Message());
  }, {}, options);
  routes.GET("/nobody", [&](Context& c) {
    ++handled;
    // A reply is written first on purpose: CloseWithoutReply must withdraw it, so that the client
    // receives no byte.
    c.String(200, "written, then withdrawn");
    c.CloseWithoutReply();
  });
  s.Start();

  // 3 GiB announced and none of it sent: an answer that waited for the body would not come.
  const std::string huge = "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 3221225472\r\n";
  RawClient refused(s.port);
  ASSERT_TRUE(refused.Send(huge + "X-Mode: refuse\r\n\r\n"));
  const std::string reply = refused.ReadUntil("\r\n\r\nno");
  EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;
  // The announced body was never read, so the connection cannot be used for another request.
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Cache-Control: no-cache"), std::string::npos) << "the engine's steps ran: " << reply;

  // The connection is dropped in two places, once in before_body with a body outstanding and once
  // in a handler after it has written. The client must not be able to tell them apart.
  for (const std::string& request : {huge + "X-Mode: drop\r\n\r\n", std::string("GET /nobody HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    RawClient dropped(s.port);
    ASSERT_TRUE(dropped.Send(request));
    EXPECT_EQ(dropped.ReadUntil("\r\n\r\n"), "") << request;
    // Empty text alone could also mean that the read timed out, so the close itself is checked
    // too.
    EXPECT_TRUE(dropped.PeerClosed()) << request;
  }
  EXPECT_EQ(handled, 1);  // only the route without a body got as far as its handler
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // A head the route lets through goes on to the body and the handler as usual.
  auto ok = s.Client().Post("/up", "the body", "application/octet-stream");
  // Shows that the same route still receives a body into its file and runs its handler when
  // before_body does not object.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "the body");
  std::filesystem::remove_all(dir);
}

TEST(Multipart, PiecesOfAnySizeGiveTheSameForm) {
  // The file's data comes close to the delimiter, with a line break in the middle of the boundary,
  // and must be kept whole. Of the two line breaks before the last delimiter only the second
  // belongs to the delimiter, so the data still ends in one. The text before the first delimiter
  // and after the closing one belongs to no part.
  const std::string body =
      "preamble\r\n--b0undary\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
      "two\r\nlines\r\n--b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.gcode\"\r\nContent-Type: text/x-gcode\r\n\r\n"
      "G28\r\n--b0undar\r\n-b0undary\r\n\r\n--b0undary--\r\nepilogue";
  // Single bytes split every delimiter and header at every position, and the other small sizes
  // move the cuts around. 1000 is longer than the body, so that round feeds it in one piece.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 11u, 1000u}) {
    MultipartReader reader("b0undary", "");
    // The last piece may be shorter, since substr stops at the end of the text.
    for (std::size_t at = 0; at < body.size(); at += piece) reader.Feed(std::string_view(body).substr(at, piece));
    ASSERT_TRUE(reader.Finish()) << piece;
    EXPECT_EQ(reader.Form().Value("note"), "two\r\nlines") << piece;
    ASSERT_EQ(reader.Form().files.size(), 1u) << piece;
    EXPECT_EQ(reader.Form().files[0].data, "G28\r\n--b0undar\r\n-b0undary\r\n") << piece;
    EXPECT_EQ(reader.Form().files[0].content_type, "text/x-gcode");
  }
  // Four ways to fail, each with its own message: no delimiter was found, a part's data has no
  // closing delimiter, a part's headers never end, and a delimiter is followed by neither a line
  // break nor "--".
  struct Case {
    std::string body, error;
  } broken[] = {
      {"no delimiter at all", "multipart body without parts"},
      {"--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", "multipart body is cut short"},
      {"--b0undary\r\nContent-Disposition: form-data; name=\"a\"", "malformed multipart part"},
      {"--b0undaryXY", "malformed multipart body"},
  };
  for (const auto& c : broken) {
    MultipartReader reader("b0undary", "");
    reader.Feed(c.body);
    // A body that merely stops early can be recognized only once no more input will come, so the
    // outcome is taken from Finish.
    auto st = reader.Finish();
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().Message(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace varnod::webengine
