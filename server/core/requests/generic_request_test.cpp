#include "server/core/requests/generic_request.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/format.h"
#include "server/core/requests/testing/silent_module.h"

namespace varnod::requests {
namespace {

// A real HTTP server on a free loopback port, serving in its own thread.
class TestServer {
 public:
  TestServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

void Reply(httplib::Response& res, const ErrorReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
}

struct Job {
  std::string name;
  int layers = 0;
  JSON_RECORD(Job, name, layers)
};

RequestError EnvelopeOf(const common::Status& st) {
  EXPECT_FALSE(st);
  if (st) return {};
  const auto* detail = st.error().As<RequestErrorDetail>();
  EXPECT_NE(detail, nullptr) << st.error().Message();
  return detail ? detail->value : RequestError{};
}

class GenericRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      last_content_type_ = req.get_header_value("Content-Type");
      last_token_ = req.get_header_value("Token");
      res.set_content(req.body.empty() ? R"({"name":"empty","layers":0})" : req.body,
                      "application/json");
    });
    s.Get("/job", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"name":"benchy","layers":240,"unknown":true})", "application/json");
    });
    s.Get("/served", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(served_, "application/json");
    });
    s.Delete("/nothing", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    s.Put("/created", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(R"({"id":1})", "application/json");
    });
    s.Get("/status", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          R"({"status":{"webhooks":{"state":"error","classified_error":7,"arguments":[9007199254740993,1.5]}}})",
          "application/json");
    });
    s.Get("/boom", [](const httplib::Request&, httplib::Response& res) {
      Reply(res, RaiseError(common::Error("boom")));
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 404) res.set_content("404 page not found", "text/plain; charset=utf-8");
    });
  }

  void Serve(std::string body) {
    std::lock_guard lock(mu_);
    served_ = std::move(body);
  }

  TestServer server_;
  std::mutex mu_;
  std::string served_;  // the body of every reply of "/served"
  std::string last_content_type_;
  std::string last_token_;
};

TEST_F(GenericRequestTest, SuccessFillsTheDestination) {
  Job job;
  ASSERT_TRUE(GenericRequest(server_.port(), "/job", "GET", std::nullopt, nullptr, &job));
  EXPECT_EQ(job.name, "benchy");
  EXPECT_EQ(job.layers, 240);

  // The body goes out as JSON with its content type; headers are passed on.
  const Headers headers = {{"Token", {"secret"}}};
  Job echoed;
  ASSERT_TRUE(GenericRequest(server_.port(), "/echo", "POST", common::Json(Job{"cube", 12}),
                             &headers, &echoed));
  EXPECT_EQ(echoed.name, "cube");
  EXPECT_EQ(echoed.layers, 12);
  EXPECT_EQ(last_content_type_, "application/json");
  EXPECT_EQ(last_token_, "secret");

  // Without a body there is no content type.
  std::string raw;
  ASSERT_TRUE(GenericRequest(server_.port(), "/echo", "POST", std::nullopt, nullptr, &raw));
  EXPECT_EQ(raw, R"({"name":"empty","layers":0})");
  EXPECT_EQ(last_content_type_, "");

  // No destination: the body is dropped.
  EXPECT_TRUE(GenericRequest(server_.port(), "/job", "GET"));

  // A body with no JSON form goes out empty, still marked as JSON.
  raw.clear();
  ASSERT_TRUE(GenericRequest(server_.port(), "/echo", "POST",
                             common::Json{{"x", std::numeric_limits<double>::quiet_NaN()}}, nullptr,
                             &raw));
  EXPECT_EQ(raw, R"({"name":"empty","layers":0})");
  EXPECT_EQ(last_content_type_, "application/json");
}

// A 200 reply that the destination cannot take is a failed call that names the hop and
// what was wrong, never an empty answer.
TEST_F(GenericRequestTest, BodyThatDoesNotFitFailsTheCall) {
  struct Case {
    const char* body;
    const char* problem;  // in the message, for the record destination
  };
  const Case cases[] = {
      {"<html>busy</html>", "the body is not JSON"},
      {"", "the body is not JSON"},
      {R"({"name":"half")", "the body is not JSON"},
      {R"(["benchy",240])", "the body is not a JSON object"},
      {"null", "the body is not a JSON object"},
      {R"("benchy")", "the body is not a JSON object"},
      {R"({"name":"half","layers":"many"})", "type must be number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Serve(c.body);
    Job job;
    auto st = GenericRequest(server_.port(), "/served", "GET", std::nullopt, nullptr, &job);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kBadReplyBody));
    const RequestError envelope = EnvelopeOf(st);
    EXPECT_EQ(envelope.InitialCode, 500);
    EXPECT_NE(envelope.Message.find("Error decoding response: "), std::string::npos) << envelope.Message;
    EXPECT_NE(envelope.Message.find(c.problem), std::string::npos) << envelope.Message;
    ASSERT_EQ(envelope.Callstack.size(), 1u);
    EXPECT_EQ(envelope.Callstack[0].Port, server_.port());
    EXPECT_EQ(envelope.Callstack[0].Endpoint, "/served");
  }

  // A generic JSON destination takes any JSON, but not what is no JSON at all.
  for (const char* body : {"<html>busy</html>", ""}) {
    Serve(body);
    common::Json reply;
    auto st = GenericRequest(server_.port(), "/served", "GET", std::nullopt, nullptr, &reply);
    EXPECT_TRUE(!st && st.error().Is(kBadReplyBody)) << body;
  }
  Serve("[1,2]");
  common::Json list;
  ASSERT_TRUE(GenericRequest(server_.port(), "/served", "GET", std::nullopt, nullptr, &list));
  EXPECT_EQ(list, common::Json::parse("[1,2]"));

  // A list is read from a list; the raw destination takes any body; no destination
  // reads nothing.
  Serve(R"({"a":1})");
  std::vector<int> numbers;
  EXPECT_FALSE(GenericRequest(server_.port(), "/served", "GET", std::nullopt, nullptr, &numbers));
  Serve("[3,4]");
  ASSERT_TRUE(GenericRequest(server_.port(), "/served", "GET", std::nullopt, nullptr, &numbers));
  EXPECT_EQ(numbers, (std::vector<int>{3, 4}));
  Serve("<html>busy</html>");
  std::string raw;
  ASSERT_TRUE(GenericRequest(server_.port(), "/served", "GET", std::nullopt, nullptr, &raw));
  EXPECT_EQ(raw, "<html>busy</html>");
  EXPECT_TRUE(GenericRequest(server_.port(), "/served", "GET"));

  // Members the record does not know and members left out are no fault.
  Serve(R"({"name":"benchy","colour":"red"})");
  Job job;
  ASSERT_TRUE(GenericRequest(server_.port(), "/served", "GET", std::nullopt, nullptr, &job));
  EXPECT_EQ(job.name, "benchy");
  EXPECT_EQ(job.layers, 0);
}

TEST_F(GenericRequestTest, GenericObjectKeepsMotionHostArgumentsExact) {
  common::Json reply;
  ASSERT_TRUE(GenericRequest(server_.port(), "/status", "GET", std::nullopt, nullptr, &reply));
  const common::Json& args = reply["status"]["webhooks"]["arguments"];
  ASSERT_TRUE(args.is_array());
  auto text = common::JsonMarshal(args);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[9007199254740993,1.5]");
}

TEST(QueryEscapeTest, KeepsUnreservedBytesAndEscapesTheRest) {
  EXPECT_EQ(QueryEscape("007.001.003"), "007.001.003");
  EXPECT_EQ(QueryEscape("a-b_c~d"), "a-b_c~d");
  EXPECT_EQ(QueryEscape("/media/usb 1"), "%2Fmedia%2Fusb+1");
  EXPECT_EQ(QueryEscape("a+b&c=d?"), "a%2Bb%26c%3Dd%3F");
  EXPECT_EQ(QueryEscape("\xd0\x96"), "%D0%96");
  EXPECT_EQ(QueryEscape(""), "");
}

TEST(PreserveArgumentsTest, RereadsArgumentsFromTheBody) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> path;  // where the arguments live in the decoded object
  };
  const std::vector<Case> cases = {
      {"status reply",
       R"({"status":{"webhooks":{"classified_error":3,"arguments":[18446744073709551615,-9007199254740993]}}})",
       {"status", "webhooks", "arguments"}},
      {"nested under result",
       R"({"result":{"status":{"webhooks":{"classified_error":3,"arguments":[18446744073709551615,-9007199254740993]}}}})",
       {"result", "status", "webhooks", "arguments"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::Json decoded = common::Json::parse(c.body);
    common::Json* args = &decoded;
    for (const std::string& key : c.path) args = &(*args)[key];
    *args = common::Json::array({1.8446744073709552e19, -9.007199254740992e15});  // a lossy copy
    PreserveZeltorStateArguments(c.body, decoded);
    EXPECT_EQ(args->dump(), "[18446744073709551615,-9007199254740993]");
  }
  // Without a classified error in the body nothing is touched.
  common::Json untouched = {{"status", {{"webhooks", {{"arguments", 1.5}}}}}};
  PreserveZeltorStateArguments(R"({"status":{"webhooks":{"arguments":[7]}}})", untouched);
  EXPECT_EQ(untouched["status"]["webhooks"]["arguments"], 1.5);
}

TEST_F(GenericRequestTest, NonOkRepliesBecomeEnvelopes) {
  const std::string unknown = "Unknown error happened during collection of callstack\n-----\nError: ";
  struct Case {
    const char* name;
    std::string endpoint;
    std::string method;
    int code;
    std::string message_prefix;
    std::string message_suffix;
  };
  const std::vector<Case> cases = {
      {"204 empty", "/nothing", "DELETE", 204, unknown, "\n-----\nRaw string response: "},
      // Any JSON object reads as an envelope; its unknown members are ignored.
      {"201 counts as an error", "/created", "PUT", 201, "", ""},
      {"404 text", "/no-such-route", "GET", 404, unknown,
       "\n-----\nRaw string response: 404 page not found"},
      {"module envelope", "/boom", "GET", 500, "boom", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestError e = EnvelopeOf(GenericRequest(server_.port(), c.endpoint, c.method));
    EXPECT_EQ(e.InitialCode, c.code);
    EXPECT_TRUE(e.Message.starts_with(c.message_prefix)) << e.Message;
    EXPECT_TRUE(e.Message.ends_with(c.message_suffix)) << e.Message;
    EXPECT_EQ(e.Callstack, (std::vector<CallstackPoint>{{server_.port(), c.endpoint}}));
    EXPECT_EQ(e.Zeltor, nullptr);
  }
}

TEST_F(GenericRequestTest, TransportAndRequestFailures) {
  // A port nobody listens on: take a free one and close it again.
  int closed_port = 0;
  {
    TestServer gone;
    closed_port = gone.port();
  }
  RequestError e = EnvelopeOf(GenericRequest(closed_port, "/x", "POST"));
  EXPECT_EQ(e.InitialCode, 500);
  EXPECT_TRUE(e.Message.starts_with(
      common::Sprintf("Error sending request: POST \"http://127.0.0.1:%d/x\": ", closed_port)))
      << e.Message;
  EXPECT_EQ(e.Callstack, (std::vector<CallstackPoint>{{closed_port, "/x"}}));

  for (auto [endpoint, method] : std::vector<std::pair<std::string, std::string>>{
           {"/a b", "GET"}, {"no-slash", "GET"}, {"/x", "BAD METHOD"}, {"/x", ""}}) {
    e = EnvelopeOf(GenericRequest(server_.port(), endpoint, method));
    EXPECT_EQ(e.InitialCode, 500);
    EXPECT_EQ(e.Message, "Error creating request");
    EXPECT_EQ(e.Callstack.size(), 1u);
  }
  const Headers injected = {{"X-A", {"v\r\nX-B: smuggled"}}};
  e = EnvelopeOf(GenericRequest(server_.port(), "/echo", "POST", std::nullopt, &injected));
  EXPECT_EQ(e.Message, "Error creating request");
}

// Whose words an error carries: the module's own message, or a text this side's request
// layer wrote (an answer without an envelope, here or at a module that passed it on, or no
// answer at all). A notice shows the first and its own fallback for the rest.
TEST(GenericRequestWordsTest, TheModulesOwnMessageIsToldFromTheLayersText) {
  TestServer origin;
  origin.server().Post("/bare500", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  origin.server().Post("/bare409", [](const httplib::Request&, httplib::Response& res) { res.status = 409; });
  origin.server().Post("/text", [](const httplib::Request&, httplib::Response& res) {
    res.status = 502;
    res.set_content("Bad Gateway", "text/plain");
  });
  origin.server().Post("/own", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, RaiseError(RequestError{409, "принтер занят", {}, nullptr}.ToError()));
  });
  origin.server().Post("/no-message", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"initial_code":500})", "application/json");
  });
  // A module that passes on what it got from the origin, as a handler does with the error
  // of its own call: as it is, or inside words of its own.
  TestServer relay;
  relay.server().Post("/as-is", [&](const httplib::Request&, httplib::Response& res) {
    Reply(res, RaiseError(GenericRequest(origin.port(), "/bare409", "POST").error()));
  });
  relay.server().Post("/in-words", [&](const httplib::Request&, httplib::Response& res) {
    const auto st = GenericRequest(origin.port(), "/bare500", "POST");
    Reply(res, RaiseError(common::Errorf("cannot start: %v", st.error())));
  });
  int closed_port = 0;
  {
    TestServer gone;
    closed_port = gone.port();
  }
  // A module whose own call failed before any answer came, passing on the layer's text
  // as it does any error of its call: no listener, a deadline that passed, a 200 body that
  // does not fit, a port never looked up; alone or inside words of its own.
  const std::function<common::Status()> own_calls[] = {
      [&] { return GenericRequest(closed_port, "/reset", "PUT"); },
      [&] { return GenericRequest(origin.port(), "/own", "POST", std::nullopt, nullptr, std::chrono::steady_clock::now()); },
      [&] { return common::Status(common::Fail(BadReplyBodyError(origin.port(), "/own", "not JSON", "<html>"))); },
      [] { return GenericRequest(0, "/reset", "PUT"); },
  };
  for (std::size_t i = 0; i < std::size(own_calls); ++i) {
    relay.server().Post(common::Sprintf("/relayed-%d", i), [&, i](const httplib::Request&, httplib::Response& res) {
      Reply(res, RaiseError(own_calls[i]().error()));
    });
    relay.server().Post(common::Sprintf("/relayed-in-words-%d", i), [&, i](const httplib::Request&, httplib::Response& res) {
      Reply(res, RaiseError(common::Errorf("cannot reset: %v", own_calls[i]().error())));
    });
  }
  constexpr char kFallback[] = "Повторите попытку.";
  struct Case {
    const char* name;
    std::function<common::Status()> call;
    bool own;              // HasModuleMessage
    std::string notice;    // ModuleMessageOr
    int code;              // the envelope's code; 0 for an error without one
  };
  auto post = [](int port, const char* endpoint) { return [=] { return GenericRequest(port, endpoint, "POST"); }; };
  const std::vector<Case> cases = {
      {"a bare 500", post(origin.port(), "/bare500"), false, kFallback, 500},
      {"a bare 409", post(origin.port(), "/bare409"), false, kFallback, 409},
      {"plain text", post(origin.port(), "/text"), false, kFallback, 502},
      {"the module's refusal", post(origin.port(), "/own"), true, "принтер занят", 409},
      {"an envelope without a message", post(origin.port(), "/no-message"), false, kFallback, 500},
      // The made-up text inside a well-formed envelope, and inside the relay's own words.
      {"a bare answer passed on", post(relay.port(), "/as-is"), false, kFallback, 409},
      {"a bare answer in the relay's words", post(relay.port(), "/in-words"), false, kFallback, 500},
      {"nobody listening", post(closed_port, "/x"), false, kFallback, 500},
      {"an unknown port", post(0, "/x"), false, kFallback, 0},
      {"not a module call", [] { return common::Status(common::Fail(common::Error("печать не встала на паузу"))); },
       false, "печать не встала на паузу", 0},
      // The layer's texts of a call without an answer, relayed by the module that made it.
      {"no listener, passed on", post(relay.port(), "/relayed-0"), false, kFallback, 500},
      {"no listener, in the relay's words", post(relay.port(), "/relayed-in-words-0"), false, kFallback, 500},
      {"a deadline, passed on", post(relay.port(), "/relayed-1"), false, kFallback, 500},
      {"a deadline, in the relay's words", post(relay.port(), "/relayed-in-words-1"), false, kFallback, 500},
      {"a body that does not fit, passed on", post(relay.port(), "/relayed-2"), false, kFallback, 500},
      {"a body that does not fit, in the relay's words", post(relay.port(), "/relayed-in-words-2"), false, kFallback,
       500},
      {"no port, passed on", post(relay.port(), "/relayed-3"), false, kFallback, 500},
      {"no port, in the relay's words", post(relay.port(), "/relayed-in-words-3"), false, kFallback, 500},
      // The same texts in an error of the caller's own that kept only the words.
      {"a text-only copy of a failed call",
       [&] { return common::Status(common::Fail(common::Error("сброс: " + own_calls[0]().error().Message()))); },
       false, kFallback, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Status st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(HasModuleMessage(st.error()), c.own);
    EXPECT_EQ(ModuleMessageOr(st.error(), kFallback), c.notice) << st.error().Message();
    const auto* envelope = st.error().As<RequestErrorDetail>();
    EXPECT_EQ(envelope ? envelope->value.InitialCode : 0, c.code);
  }

  // The made-up text itself is kept whole, at its origin and after the hop: the logs and
  // the callers that read it rely on it.
  const RequestError bare = EnvelopeOf(GenericRequest(origin.port(), "/bare409", "POST"));
  EXPECT_TRUE(bare.Message.starts_with(std::string(kMadeUpMessageHead) + "\n-----\nError: ")) << bare.Message;
  EXPECT_TRUE(bare.Message.ends_with("\n-----\nRaw string response: ")) << bare.Message;
  EXPECT_TRUE(IsMadeUpMessage(bare.Message));
  const RequestError passed = EnvelopeOf(GenericRequest(relay.port(), "/as-is", "POST"));
  EXPECT_EQ(passed.Message, bare.Message);
  EXPECT_EQ(passed.Callstack.size(), 2u);
  EXPECT_FALSE(IsMadeUpMessage("принтер занят"));
  EXPECT_EQ(MessageOr("принтер занят", kFallback), "принтер занят");
  EXPECT_EQ(MessageOr("", kFallback), kFallback);
  EXPECT_EQ(MessageOr(bare.Message, kFallback), kFallback);
  EXPECT_EQ(MessageOr(EnvelopeOf(own_calls[0]()).Message, kFallback), kFallback);
}

TEST(GenericRequestPortTest, UnresolvedPortSendsNothing) {
  auto st = GenericRequest(0, "/anything", "POST", common::Json{{"a", 1}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "port never got resolved");
  EXPECT_TRUE(st.error().Is(kPortNotResolved));
  EXPECT_EQ(st.error().As<RequestErrorDetail>(), nullptr);
}

// The motion host's error raised in one module, relayed by a second, read by a third:
// two hops, the origin first, and the arguments' digits intact all the way.
TEST(GenericRequestRelayTest, ErrorThroughTwoModules) {
  const std::string args = R"([123456789012345678901234567890,1.10,{"heater":"extruder"}])";
  TestServer origin;
  origin.server().Post("/heat", [&](const httplib::Request&, httplib::Response& res) {
    auto z = ZeltorError::Parse(R"({"classified_error":2042,"arguments":)" + args +
                                R"(,"message":"not heating","state":"shutdown"})");
    ASSERT_TRUE(z);
    Reply(res, RaiseError(common::Errorf("heating: %w", MakeZeltorError(*z))));
  });
  TestServer relay;
  relay.server().Post("/print", [&](const httplib::Request&, httplib::Response& res) {
    auto st = GenericRequest(origin.port(), "/heat", "POST");
    ASSERT_FALSE(st);
    Reply(res, RaiseError(st.error()));
  });

  auto st = GenericRequest(relay.port(), "/print", "POST");
  const RequestError e = EnvelopeOf(st);
  EXPECT_EQ(e.InitialCode, 400);
  EXPECT_EQ(e.Message, "not heating");
  EXPECT_EQ(e.Callstack, (std::vector<CallstackPoint>{{origin.port(), "/heat"},
                                                       {relay.port(), "/print"}}));
  EXPECT_EQ(st.error().Message(), common::Sprintf("[:%d//heat 400 not heating] ", origin.port()));
  ASSERT_NE(e.Zeltor, nullptr);
  EXPECT_EQ(e.Zeltor->ClassifiedError, 2042);
  EXPECT_EQ(e.Zeltor->State, "shutdown");
  EXPECT_EQ(common::RawJsonText(e.Zeltor->Arguments), args);
  ASSERT_NE(FindZeltorError(st.error()), nullptr);
}

TEST(GenericRequestHostTest, RequestsGoToTheServerHost) {
  TestServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  EXPECT_EQ(ServerHost(), "127.0.0.1");
  SetServerHost("127.0.0.2");  // another loopback address, where nothing listens
  auto st = GenericRequest(server.port(), "/", "GET");
  SetServerHost("127.0.0.1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("http://127.0.0.2:"), std::string::npos) << st.error().Message();
  EXPECT_TRUE(GenericRequest(server.port(), "/", "GET"));
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Calls given up on by their callers must not pile up against a module that hangs: each
// ends at its deadline, with its connection closed, whether the module stalls before the
// reply or in the middle of its body.
TEST(GenericRequestDeadlineTest, CallsEndAtTheirDeadlineAgainstAModuleThatHangs) {
  using namespace std::chrono_literals;
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "body trickles" : "no answer");
    standin::SilentModule module(trickle);
    constexpr int kCalls = 8;
    const auto start = std::chrono::steady_clock::now();
    const Deadline deadline = start + 300ms;
    std::vector<std::thread> callers;
    std::vector<common::Status> results(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      callers.emplace_back([&, i] {
        std::string body;
        // Half pass the deadline explicitly, half through the thread's scope.
        if (i % 2 == 0) {
          results[i] = GenericRequest(module.port(), "/status", "GET", std::nullopt, nullptr, &body, deadline);
        } else {
          const CallDeadline scope(deadline);
          results[i] = GenericRequest(module.port(), "/status", "GET", std::nullopt, nullptr, &body);
        }
      });
    }
    for (auto& t : callers) t.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    for (const auto& st : results) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kCallDeadline)) << st.error().Message();
      const RequestError e = EnvelopeOf(st);
      EXPECT_EQ(e.InitialCode, 500);
      EXPECT_TRUE(e.Message.ends_with(": no answer before the call's deadline")) << e.Message;
    }
    EXPECT_EQ(module.Accepted(), static_cast<std::size_t>(kCalls));
    EXPECT_TRUE(WaitUntil([&] { return module.Open() == 0; })) << module.Open() << " connections left open";
  }
}

TEST(GenericRequestDeadlineTest, ScopesNestAndPassedDeadlinesSendNothing) {
  using namespace std::chrono_literals;
  EXPECT_FALSE(CurrentCallDeadline());
  const auto now = std::chrono::steady_clock::now();
  {
    const CallDeadline outer(now + 10s);
    {
      const CallDeadline inner(now + 20s);  // farther: the outer one stays in force
      EXPECT_EQ(CurrentCallDeadline(), now + 10s);
    }
    {
      const CallDeadline inner(now + 1s);
      EXPECT_EQ(CurrentCallDeadline(), now + 1s);
    }
    EXPECT_EQ(CurrentCallDeadline(), now + 10s);
    std::optional<Deadline> other;
    std::thread([&] { other = CurrentCallDeadline(); }).join();
    EXPECT_FALSE(other) << "a scope belongs to its own thread";
  }
  EXPECT_FALSE(CurrentCallDeadline());

  standin::SilentModule module;
  auto st = GenericRequest(module.port(), "/x", "POST", std::nullopt, nullptr, now - 1ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCallDeadline));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(module.Accepted(), 0u);
}

// A thread's bounds give each call its own limit by where it goes and tell the thread
// of every call that got no answer (the handler's exception leaves the call); a timely
// answer is left alone.
TEST_F(GenericRequestTest, BoundedCallsEndByTheirLimitAndSaySo) {
  using namespace std::chrono_literals;
  standin::SilentModule module;
  std::vector<common::Error> unanswered;
  const BoundedCalls bounds({[](int, std::string_view endpoint) -> std::optional<std::chrono::milliseconds> {
                               return endpoint == "/await" ? 400ms : 200ms;
                             },
                             [&](const common::Error& e) { unanswered.push_back(e); }});

  auto start = std::chrono::steady_clock::now();
  common::Status st = GenericRequest(module.port(), "/status", "GET");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCallDeadline)) << st.error().Message();

  // Each endpoint by its own limit.
  start = std::chrono::steady_clock::now();
  st = GenericRequest(module.port(), "/await", "GET");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCallDeadline)) << st.error().Message();
  EXPECT_TRUE(WaitUntil([&] { return module.Open() == 0; })) << module.Open() << " connections left open";

  ASSERT_EQ(unanswered.size(), 2u);
  EXPECT_TRUE(unanswered[0].Is(kCallDeadline));
  EXPECT_TRUE(unanswered[1].Is(kCallDeadline));

  Job job;
  EXPECT_TRUE(GenericRequest(server_.port(), "/job", "GET", std::nullopt, nullptr, &job));
  EXPECT_EQ(job.name, "benchy");
  EXPECT_EQ(unanswered.size(), 2u);
  {
    const BoundedCalls throwing({[](int, std::string_view) { return std::optional(50ms); },
                                 [](const common::Error& e) { common::Raise(e); }});
    EXPECT_THROW((void)GenericRequest(module.port(), "/status", "GET"), common::RaisedError);
  }
  EXPECT_FALSE(GenericRequest(module.port(), "/status", "GET", std::nullopt, nullptr,
                              std::optional<Deadline>(std::chrono::steady_clock::now() + 50ms)));
  EXPECT_EQ(unanswered.size(), 3u) << "the outer bounds are back";
}

TEST_F(GenericRequestTest, ADeadlineLeavesATimelyAnswerAlone) {
  Job job;
  const CallDeadline scope(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(GenericRequest(server_.port(), "/job", "GET", std::nullopt, nullptr, &job));
  EXPECT_EQ(job.name, "benchy");
}

}  // namespace
}  // namespace varnod::requests
