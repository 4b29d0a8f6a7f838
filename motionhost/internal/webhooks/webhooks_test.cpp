#include "motionhost/internal/webhooks/webhooks.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/webhooks/wire.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::webhooks {
namespace {

using value::List;
using value::Map;
using value::Value;

template <typename T>
common::Status St(const common::Result<T>& r) {
  if (!r) return common::Fail(r.error());
  return common::Ok();
}

Value Decode(std::string_view text) {
  auto v = DecodeJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(WireTest, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value want;
  } cases[] = {
      {"9223372036854775807", Value(std::int64_t{9223372036854775807})},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"1.0", Value(1.0)},
      {"2e3", Value(2000.0)},
      {"1e999", Value("1e999")},
      {"1e-999", Value(0.0)},
      {" [1, 1.5, \"x\", null, true] ", Value(List{1, 1.5, "x", nullptr, true})},
  };
  for (const auto& c : cases) {
    Value got = Decode(c.text);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(WireTest, RefusesAnythingButOneValue) {
  for (const char* text : {"", "{}{}", "{} x", "{\"a\":}", "[1,]"}) {
    EXPECT_FALSE(DecodeJson(text).has_value()) << text;
  }
}

// The direct reader gives what the general JSON reader gives: the same value, or the
// same error.
void ExpectReadsAlike(const std::string& doc) {
  SCOPED_TRACE("text: " + doc);
  const auto want = DecodeJsonGeneral(doc);
  const auto got = DecodeJson(doc);
  ASSERT_EQ(got.has_value(), want.has_value());
  if (want) {
    ASSERT_EQ(*got, *want);
  } else {
    ASSERT_EQ(got.error().Message(), want.error().Message());
  }
}

// Frames are read straight into values; whatever the text, that reading gives the value
// (or the error) of the general JSON reader: the awkward texts below, and random texts
// over JSON's characters.
TEST(WireTest, DirectReadingAgreesWithTheGeneralReader) {
  std::vector<std::string> texts = {
      R"({"id":1,"method":"time_calculator/execute","params":{"script":"G1 X1\nG1 Y2\n","n":[1,2.5,-0,1e3]}})",
      R"({"a":1,"a":2,"b":{"a":3}})", R"("\u00e9\ud83d\ude00 \"q\" \/ \b\f\n\r\t")", R"("\ud800x")",
      "\"caf\xc3\xa9 \xff\"", "\"a\x01\"", R"("\x")", "[1 2]", "{\"a\" 1}", "-", "-01", "1.", "1.e3", "01",
      "[" + std::string(600, '[') + std::string(600, ']') + "]", " \t\r\n{ } ", "nul", "truex", "[true,false,null]",
      // An array given up inside a nested one, then arrays whose inner lists grow while
      // the outer ones are open: what an unfinished array left behind must not leak in.
      R"([1,[2,3,"\q"]])", R"([[1],[2,[3,[]]],4])", "[[" + std::string(200, '7') + ",[" + [] {
        std::string items = "0";
        for (int i = 1; i < 300; ++i) items += "," + std::to_string(i);
        return items;
      }() + "]],{\"k\":[1,2]},5]"};
  std::mt19937 rng(5);
  const std::string alphabet = "{}[]:,\"\\ntrufalse0123456789.-+eE \x01\xc3";
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const int len = static_cast<int>(rng() % 24);
    for (int j = 0; j < len; ++j) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    ExpectReadsAlike(t);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The direct reader takes a string's text sixteen bytes a step: an escape, an escaped
// quote or a control character anywhere in or around those steps, alone or with another
// at the end, reads as the general reader reads it.
TEST(WireTest, StringsReadAlikeWhereverTheirEscapesFall) {
  const std::string marks[] = {"\\n", "\\\\", "\\\"", "\\u00e9", "\\q", "\x01", "\x1f"};
  for (std::size_t len = 0; len < 50; ++len) {
    std::string plain;
    for (std::size_t i = 0; i < len; ++i) plain += "G1 X10.5 Y2"[i % 11];
    for (std::size_t at = 0; at <= len; ++at) {
      for (const std::string& mark : marks) {
        for (const std::string& last : {std::string(), std::string("\\t")}) {
          ExpectReadsAlike("[\"" + plain.substr(0, at) + mark + plain.substr(at) + last + "\",1]");
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(WireTest, EncodesWithoutHtmlEscapesAndRefusesNonFinite) {
  EXPECT_EQ(*EncodeJson(Map{{"m", "<a&b>"}, {"f", 1.0}, {"g", 0.5}, {"l", List{nullptr, false}}}),
            R"({"m":"<a&b>","f":1,"g":0.5,"l":[null,false]})");
  auto nan = EncodeJson(Map{{"v", List{std::nan("")}}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(EncodeJson(Value(-INFINITY)).error().Message(), "json: unsupported value: -Inf");
}

TEST(WireTest, Renderings) {
  struct Case {
    Value v;
    const char* plain;
    const char* quoted;
  } cases[] = {
      {Value(), "None", "None"},
      {Value(true), "True", "True"},
      {Value(1e6), "1e+06", "1e+06"},
      {Value(100000.0), "100000", "100000"},
      {Value(1e-5), "1e-05", "1e-05"},
      {Value(0.0001), "0.0001", "0.0001"},
      {Value("it's"), "it's", "'it\\'s'"},
      {Value(List{"a", 1}), "['a', 1]", "['a', 1]"},
      {Value(Map{{"b", 2}, {"a", "x"}}), "{'a': 'x', 'b': 2}", "{'a': 'x', 'b': 2}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainText(c.v), c.plain);
    EXPECT_EQ(QuotedText(c.v), c.quoted);
  }
}

TEST(WebRequestTest, DecodesOnlyWellFormedRequests) {
  struct Case {
    const char* frame;
    bool ok;
  } cases[] = {
      {R"({"method":"info"})", true},
      {R"({"method":"info","params":{},"id":3})", true},
      {R"({"method":"info","params":null,"id":3})", false},
      {R"({"method":"info","params":[]})", false},
      {R"({"method":5})", false},
      {R"({"params":{}})", false},
      {R"([{"method":"info"}])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WebRequest::New(nullptr, c.frame).has_value(), c.ok) << c.frame;
}

TEST(WebRequestTest, OnlyAnAbsentOrNullIdSuppressesTheReply) {
  for (const char* id : {"0", "false", "\"\"", "\"abc\"", "1.0"}) {
    auto req = WebRequest::New(nullptr, std::string(R"({"method":"x","id":)") + id + "}");
    ASSERT_TRUE(req.has_value());
    auto reply = req->Finish();
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_EQ(*EncodeJson(*reply), std::string(R"({"id":)") + (std::string(id) == "1.0" ? "1" : id) +
                                       R"(,"result":{}})");
  }
  for (const char* frame : {R"({"method":"x"})", R"({"method":"x","id":null})"}) {
    EXPECT_FALSE(WebRequest::New(nullptr, frame)->Finish().has_value()) << frame;
  }
}

TEST(WebRequestTest, GettersCheckKinds) {
  auto req = *WebRequest::New(
      nullptr, R"({"method":"m","params":{"i":5,"f":5.0,"s":"5","n":null,"d":{"a":1},"l":[1],"big":-1e999}})");
  EXPECT_EQ(*req.GetInt("i"), 5);
  EXPECT_EQ(*req.GetFloat("i"), 5.0);
  EXPECT_EQ(*req.GetStr("s"), "5");
  EXPECT_TRUE(req.Get("n")->IsNull());
  EXPECT_TRUE(req.GetDict("d")->IsMap());
  EXPECT_TRUE(req.GetList("l")->IsList());
  // Absent with a null default: the empty value of the kind.
  EXPECT_EQ(*req.GetStr("missing", Value()), "");
  EXPECT_EQ(*req.GetInt("missing", Value()), 0);
  EXPECT_TRUE(req.GetDict("missing", Value())->IsNull());
  EXPECT_EQ(*req.GetInt("missing", Value(7)), 7);

  struct Bad {
    common::Status st;
    const char* message;
  } bad[] = {
      {St(req.GetInt("f")), "Invalid Argument Type [f]"},
      {St(req.GetInt("s")), "Invalid Argument Type [s]"},
      {St(req.GetStr("n")), "Invalid Argument Type [n]"},
      {St(req.GetStr("n", Value("x"))), "Invalid Argument Type [n]"},
      {St(req.GetDict("l")), "Invalid Argument Type [l]"},
      {St(req.GetList("d")), "Invalid Argument Type [d]"},
      {St(req.GetFloat("s")), "Invalid Argument Type [s]"},
      // JSON has no NaN or infinity, and a number beyond the double range is kept as its
      // text: no float parameter of a request can be anything but finite.
      {St(req.GetFloat("big")), "Invalid Argument Type [big]"},
      {St(req.Get("missing")), "Missing Argument [missing]"},
  };
  for (const auto& b : bad) {
    ASSERT_FALSE(b.st.has_value()) << b.message;
    EXPECT_EQ(b.st.error().Message(), b.message);
    EXPECT_NE(b.st.error().As<WebRequestErrorDetail>(), nullptr);
  }
}

using logging::testing::CaptureLog;

// A registry without reactor or socket: every handler runs on the caller's thread.
class WebHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    printer_ = std::make_unique<printer::Printer>(nullptr, nullptr, std::make_shared<Map>());
    wh_ = WebHooks::New(*printer_);
    ASSERT_FALSE(wh_->StartError().has_value());
  }
  void TearDown() override {
    printer::ClassifyErrorFn = nullptr;
    logging::SetOutput(nullptr);
  }
  // Runs one request and returns its reply.
  Value Call(const std::string& method, Map params = {}) {
    WebRequest req(nullptr, Value(1), method, std::move(params));
    wh_->ProcessRequest(req);
    return *req.Finish();
  }
  static std::string ErrorMessage(const Value& reply) {
    const Value* err = reply.Find("error");
    return err != nullptr ? err->Find("message")->AsText() : "";
  }
  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<WebHooks> wh_;
};

TEST_F(WebHooksTest, ErrorRepliesCarryTheClassification) {
  Value reply = Call("no/such");
  EXPECT_EQ(*EncodeJson(reply),
            R"({"id":1,"error":{"error":"WebRequestError","message":"webhooks: No registered callback for path 'no/such'",)"
            R"("classified_error":0,"arguments":["webhooks: No registered callback for path 'no/such'"]}})");
  EXPECT_NE(log_->Text().find("webhooks: No registered callback for path 'no/such'"), std::string::npos);

  // With a classifier, it is asked about the error that the format came from.
  std::string seen_format;
  printer::ClassifyErrorFn = [&](const Value& v) {
    if (v.IsError()) seen_format = v.AsError().Format();
    return printer::Classification{Value(17), List{"objects"}};
  };
  ASSERT_TRUE(wh_->RegisterEndpoint("needs/arg", [](WebRequest& r) { return St(r.GetDict("objects")); }));
  reply = Call("needs/arg");
  EXPECT_EQ(ErrorMessage(reply), "Missing Argument [objects]");
  EXPECT_EQ(*reply.Find("error")->Find("classified_error"), Value(17));
  EXPECT_EQ(*reply.Find("error")->Find("arguments"), Value(List{"objects"}));
  EXPECT_EQ(seen_format, "Missing Argument [%s]");
  EXPECT_FALSE(printer_->IsShutdown());
}

TEST_F(WebHooksTest, TheCatalogueNamesRequestErrorsByTheirFormat) {
  extras::dravik3d::InstallClassifier();
  ASSERT_TRUE(wh_->RegisterEndpoint("needs/arg", [](WebRequest& r) { return St(r.GetInt("count")); }));
  struct Case {
    Value reply;
    Value id;
    Value arguments;
  } cases[] = {
      {Call("needs/arg"), Value(323), Value(List{"count"})},
      {Call("needs/arg", Map{{"count", "x"}}), Value(226), Value(List{"count"})},
      {Call("no/such/path"), Value(738), Value(List{"no/such/path"})},
  };
  for (const auto& c : cases) {
    const Value* err = c.reply.Find("error");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(*err->Find("classified_error"), c.id) << ErrorMessage(c.reply);
    EXPECT_EQ(*err->Find("arguments"), c.arguments) << ErrorMessage(c.reply);
  }
}

TEST_F(WebHooksTest, CommandErrorsReplyAndOtherFailuresShutTheHostDown) {
  ASSERT_TRUE(wh_->RegisterEndpoint("cmd", [](WebRequest&) -> common::Status {
    return common::Fail(common::Errorf("wrapped: %w", errors::NewCommandError("Must home axis first")));
  }));
  ASSERT_TRUE(wh_->RegisterEndpoint("twice", [](WebRequest& r) -> common::Status {
    (void)r.Send(Value(1));
    return r.Send(Value(2));
  }));
  EXPECT_EQ(ErrorMessage(Call("cmd")), "Must home axis first");
  EXPECT_EQ(ErrorMessage(Call("twice")), "Multiple calls to send not allowed");
  EXPECT_FALSE(printer_->IsShutdown());

  ASSERT_TRUE(wh_->RegisterEndpoint("boom", [](WebRequest&) -> common::Status {
    common::Raise(common::Error("disk on fire"));
  }));
  EXPECT_EQ(ErrorMessage(Call("boom")), "disk on fire");
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(printer_->GetStateMessage().first, "Internal Error on WebRequest: boom");
}

TEST_F(WebHooksTest, RegistryRules) {
  auto ok = [](WebRequest& r) { return r.Send(Value("a")); };
  ASSERT_TRUE(wh_->RegisterEndpoint("plain", ok));
  EXPECT_EQ(wh_->RegisterEndpoint("plain", ok).error().Message(), "Path already registered to an endpoint");
  EXPECT_EQ(wh_->RegisterEndpoint("info", ok).error().Message(), "Path already registered to an endpoint");
  EXPECT_EQ(wh_->RegisterMuxEndpoint("plain", "k", "v", ok).error().Message(),
            "Path already registered to an endpoint");

  ASSERT_TRUE(wh_->RegisterMuxEndpoint("mux", "name", "1", ok));
  ASSERT_TRUE(wh_->RegisterMuxEndpoint("mux", "name", "b", [](WebRequest& r) { return r.Send(Value("b")); }));
  auto other_key = wh_->RegisterMuxEndpoint("mux", "other", "c", ok);
  EXPECT_TRUE(other_key.error().Is(errors::kConfigError));
  EXPECT_EQ(other_key.error().Message(), "mux endpoint mux other c may have only one key (name)");
  EXPECT_EQ(wh_->RegisterMuxEndpoint("mux", "name", "b", ok).error().Message(),
            "mux endpoint mux name b already registered ({'1': <function>, 'b': <function>})");
  EXPECT_EQ(wh_->RegisterEndpoint("mux", ok).error().Message(), "Path already registered to an endpoint");

  EXPECT_EQ(*Call("mux", Map{{"name", "b"}}).Find("result"), Value("b"));
  EXPECT_EQ(*Call("mux", Map{{"name", "1"}}).Find("result"), Value("a"));
  EXPECT_EQ(ErrorMessage(Call("mux", Map{{"name", 1}})), "The value '1' is not valid for name");
  EXPECT_EQ(ErrorMessage(Call("mux", Map{{"name", List{}}})), "The value '[]' is not valid for name");
  EXPECT_EQ(ErrorMessage(Call("mux")), "Missing Argument [name]");

  EXPECT_EQ(*EncodeJson(*Call("list_endpoints").Find("result")),
            R"({"endpoints":["list_endpoints","info","emergency_stop","register_remote_method","plain","mux"]})");
}

TEST_F(WebHooksTest, StatusAndInfoFollowThePrinterState) {
  Value st = wh_->GetStatus(0);
  EXPECT_EQ(*st.Find("state"), Value("startup"));
  EXPECT_TRUE(st.Find("classified_error")->IsNull());
  EXPECT_EQ(*st.Find("arguments"), Value(List{}));

  Value info = *Call("info").Find("result");
  for (const char* key : {"state", "state_message", "hostname", "zeltor_path", "python_path", "process_id", "user_id",
                          "group_id", "classified_error", "arguments", "log_file", "config_file", "software_version",
                          "cpu_info"}) {
    EXPECT_NE(info.Find(key), nullptr) << key;
  }
  EXPECT_TRUE(info.Find("log_file")->IsNull());
  EXPECT_EQ(*info.Find("process_id"), Value(static_cast<std::int64_t>(::getpid())));

  // An emergency stop while shut down changes nothing and still answers.
  EXPECT_EQ(*Call("emergency_stop").Find("result"), Value(Map{}));
  EXPECT_EQ(printer_->GetStateMessage().first, "Shutdown due to webhooks request");
  EXPECT_EQ(*wh_->GetStatus(0).Find("state"), Value("shutdown"));
  EXPECT_EQ(*Call("emergency_stop").Find("result"), Value(Map{}));
  EXPECT_EQ(printer_->GetStateMessage().first, "Shutdown due to webhooks request");
}

// An API socket of its own in a private directory and its registry, with a reactor
// where the test needs one; Dial connects a client to it.
struct SocketWorld {
  explicit SocketWorld(bool with_reactor = false) {
    char tmpl[] = "/tmp/zelto-wh-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir = tmpl;
    path = dir + "/api.sock";
    args->Set("apiserver", path);
    if (with_reactor) reactor = reactor::Reactor::New();
    printer = std::make_unique<printer::Printer>(reactor.get(), nullptr, args);
    wh = WebHooks::New(*printer);
  }
  ~SocketWorld() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  // A connected client whose reads give up after 30 s, or -1.
  int Dial() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    return fd;
  }

  std::string dir;
  std::string path;
  std::shared_ptr<Map> args = std::make_shared<Map>();
  std::unique_ptr<reactor::Reactor> reactor;
  std::unique_ptr<printer::Printer> printer;
  std::shared_ptr<WebHooks> wh;
};

// The messages a client reads, one frame at a time; null when the connection ends
// first. `pause` before each read makes a slow reader.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  Value Next(std::chrono::microseconds pause = {}) {
    for (std::size_t end; (end = pending_.find('\x03')) == std::string::npos;) {
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
      char buf[65536];
      const ssize_t n = ::read(fd_, buf, sizeof(buf));
      if (n <= 0) return Value();
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t end = pending_.find('\x03');
    Value reply = Decode(pending_.substr(0, end));
    pending_.erase(0, end + 1);
    return reply;
  }

 private:
  int fd_;
  std::string pending_;
};

// Endpoints that reach the tool head or steppers, called by a client over the socket,
// run on the reactor's thread, where the move queue is worked, and the client gets the
// reply they made there. Called on any other thread they run at once.
TEST(ReactorEndpointTest, RunsOnTheReactorThreadAndRepliesWithWhatItSent) {
  SocketWorld world(true);
  ASSERT_FALSE(world.dir.empty());
  auto& reactor = world.reactor;
  auto& printer = *world.printer;
  auto& wh = world.wh;
  ASSERT_FALSE(wh->StartError().has_value());
  std::atomic<std::thread::id> ran_on;
  ASSERT_TRUE(wh->RegisterReactorEndpoint("motion/echo", [&](WebRequest& r) -> common::Status {
    ran_on = std::this_thread::get_id();
    return r.Send(Value(Map{{"x", *r.Params().Find("x")}}));
  }));
  ASSERT_TRUE(wh->RegisterReactorEndpoint("motion/fail", [](WebRequest&) -> common::Status {
    return common::Fail(errors::NewCommandError("Must home axis first"));
  }));

  // Not on a reader thread: at once.
  WebRequest direct(nullptr, Value(1), "motion/echo", Map{{"x", 2}});
  wh->ProcessRequest(direct);
  EXPECT_EQ(*direct.Finish()->Find("result"), Value(Map{{"x", 2}}));
  EXPECT_EQ(ran_on.load(), std::this_thread::get_id());

  std::thread loop([&] {
    (void)reactor->Run();
    reactor->Finalize();
  });
  while (!reactor->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int fd = world.Dial();
  ASSERT_GE(fd, 0);
  FrameReader replies(fd);
  auto call = [&](const std::string& method) -> Value {
    const std::string frame =
        *EncodeJson(Map{{"id", 1}, {"method", method}, {"params", Map{{"x", 3}}}}) + std::string(1, '\x03');
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return Value();
    return replies.Next();
  };
  const Value echoed = call("motion/echo");
  ASSERT_NE(echoed.Find("result"), nullptr) << *EncodeJson(echoed);
  EXPECT_EQ(*echoed.Find("result"), Value(Map{{"x", 3}}));
  EXPECT_EQ(ran_on.load(), loop.get_id());
  const Value failed = call("motion/fail");
  ASSERT_NE(failed.Find("error"), nullptr) << *EncodeJson(failed);
  EXPECT_EQ(*failed.Find("error")->Find("message"), Value("Must home axis first"));
  EXPECT_FALSE(printer.IsShutdown());
  ::close(fd);
  reactor->End();
  loop.join();
  wh->Close();
}

// Replies are written by the thread that sends them while nothing waits for the writer;
// one the socket cannot take whole is finished by the writer, and every later reply
// queues behind it. A client that reads nothing for a while must still get each reply
// whole and in order, and requests must be read whole however the client's writes cut
// them: several in one write, one across several.
TEST(ServerSocketTest, RepliesArriveWholeAndInOrderHoweverTheSocketTakesThem) {
  SocketWorld world;
  ASSERT_FALSE(world.dir.empty());
  auto& wh = world.wh;
  ASSERT_FALSE(wh->StartError().has_value());
  // Each reply larger than the socket's buffers, its text telling which request it is.
  constexpr std::size_t kReplyBytes = 600 * 1024;
  ASSERT_TRUE(wh->RegisterEndpoint("test/big", [](WebRequest& r) -> common::Status {
    const std::int64_t n = r.Params().Find("n")->AsInt();
    return r.Send(Value(std::to_string(n) + std::string(kReplyBytes, static_cast<char>('a' + n % 26))));
  }));
  const int fd = world.Dial();
  ASSERT_GE(fd, 0);
  auto request = [](int n) {
    return *EncodeJson(Map{{"id", n}, {"method", "test/big"}, {"params", Map{{"n", n}}}}) + std::string(1, '\x03');
  };
  auto send_all = [&](const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  FrameReader replies(fd);
  auto expect_reply = [&](int n) {
    const Value reply = replies.Next(std::chrono::microseconds(200));
    ASSERT_NE(reply.Find("result"), nullptr) << "reply " << n;
    EXPECT_EQ(*reply.Find("id"), Value(n));
    const std::string& text = reply.Find("result")->AsText();
    EXPECT_EQ(text, std::to_string(n) + std::string(kReplyBytes, static_cast<char>('a' + n % 26))) << "reply " << n;
  };
  // Two requests in one write, one cut in three, then several at once; the replies are
  // read slowly meanwhile, so that the socket fills and drains while replies are sent.
  std::thread client([&] {
    EXPECT_TRUE(send_all(request(0) + request(1)));
    const std::string third = request(2);
    EXPECT_TRUE(send_all(third.substr(0, 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(send_all(third.substr(5, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(send_all(third.substr(25)));
    EXPECT_TRUE(send_all(request(3) + request(4) + request(5) + request(6) + request(7)));
  });
  for (int n = 0; n < 8; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    expect_reply(n);
  }
  client.join();
  // With the queue drained, a reply goes out from its sender again.
  ASSERT_TRUE(send_all(request(8)));
  expect_reply(8);
  ::close(fd);
  wh->Close();
}

// A reply that cannot be written (a status value that is not finite) is an error of
// that request, which its client reads; the printer runs on and the next request is
// answered.
TEST(ServerSocketTest, AReplyThatCannotBeWrittenFailsItsRequestOnly) {
  SocketWorld world;
  ASSERT_FALSE(world.dir.empty());
  auto& wh = world.wh;
  ASSERT_FALSE(wh->StartError().has_value());
  ASSERT_TRUE(wh->RegisterEndpoint("test/status", [](WebRequest& r) -> common::Status {
    const bool finite = r.Params().Find("finite")->AsBool();
    return r.Send(Map{{"speed", finite ? 1500.0 : std::numeric_limits<double>::infinity()}});
  }));
  const int fd = world.Dial();
  ASSERT_GE(fd, 0);
  auto request = [](int n, bool finite) {
    return *EncodeJson(Map{{"id", n}, {"method", "test/status"}, {"params", Map{{"finite", finite}}}}) +
           std::string(1, '\x03');
  };
  const std::string both = request(1, false) + request(2, true);
  ASSERT_EQ(::send(fd, both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  FrameReader replies(fd);
  const Value failed = replies.Next();
  EXPECT_EQ(*failed.Find("id"), Value(1));
  ASSERT_NE(failed.Find("error"), nullptr) << *EncodeJson(failed);
  EXPECT_EQ(failed.Find("error")->Find("message")->AsText(), "json encoding error: json: unsupported value: +Inf");
  const Value answered = replies.Next();
  EXPECT_EQ(*answered.Find("id"), Value(2));
  ASSERT_NE(answered.Find("result"), nullptr);
  EXPECT_FALSE(world.printer->IsShutdown());
  ::close(fd);
  wh->Close();
}

// Several threads send to one connection at once, as the reactor's replies, the status
// pushes and a reader thread's replies do: each writes straight to the socket while
// nothing waits for the writer, and queues behind it otherwise. Every message arrives
// whole, none is lost, and each thread's come in the order it sent them, while the
// client reads slowly enough that the socket fills and drains again.
TEST(ServerSocketTest, MessagesOfThreadsSendingAtOnceArriveWholeAndInEachThreadsOrder) {
  SocketWorld world;
  ASSERT_FALSE(world.dir.empty());
  auto& wh = world.wh;
  ASSERT_FALSE(wh->StartError().has_value());
  std::promise<std::shared_ptr<ClientConnection>> held;
  ASSERT_TRUE(wh->RegisterEndpoint("test/hold", [&](WebRequest& r) -> common::Status {
    held.set_value(r.GetClientConnection());
    return r.Send(Value("held"));
  }));
  const int fd = world.Dial();
  ASSERT_GE(fd, 0);
  const std::string frame = R"({"id":1,"method":"test/hold","params":{}})" + std::string(1, '\x03');
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  FrameReader replies(fd);
  ASSERT_EQ(*replies.Next().Find("result"), Value("held"));
  const std::shared_ptr<ClientConnection> conn = held.get_future().get();

  // Fewer messages in all than the writer's queue holds, so none is dropped however
  // the client lags; sizes from a few bytes to more than the socket's buffers.
  constexpr int kThreads = 4;
  constexpr int kEach = 60;
  const auto payload = [](int t, int n) {
    return std::string(static_cast<std::size_t>((n * 7919 + t * 104729) % (200 * 1024)), static_cast<char>('a' + t));
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) conn->Send(Value(Map{{"t", t}, {"n", n}, {"p", payload(t, n)}}));
    });
  }
  int next[kThreads] = {};
  for (int i = 0; i < kThreads * kEach; ++i) {
    const Value m = replies.Next(i % 16 == 0 ? std::chrono::microseconds(2000) : std::chrono::microseconds(0));
    ASSERT_NE(m.Find("t"), nullptr) << "message " << i << " is missing or cut";
    const auto t = static_cast<int>(m.Find("t")->AsInt());
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(m.Find("n")->AsInt(), next[t]) << "thread " << t;
    ASSERT_EQ(m.Find("p")->AsText(), payload(t, next[t]));
    ++next[t];
  }
  for (std::thread& s : senders) s.join();
  EXPECT_FALSE(conn->IsClosed());
  ::close(fd);
  wh->Close();
}

// At the end of a cycle the clients' connections close; one that dials again at once must
// not reach the cycle that is ending, even while another client that reads nothing still
// holds the close up with a reply it does not take.
TEST(ServerSocketTest, AClientThatSawItsConnectionCloseCannotDialTheEndingCycle) {
  SocketWorld world;
  ASSERT_FALSE(world.dir.empty());
  auto& wh = world.wh;
  ASSERT_FALSE(wh->StartError().has_value());
  // Far more than the socket's buffers hold, so its writer stays in its send.
  ASSERT_TRUE(wh->RegisterEndpoint("test/big", [](WebRequest& r) -> common::Status {
    return r.Send(Value(std::string(8 << 20, 'x')));
  }));
  const auto dial = [&world] { return world.Dial(); };
  const int first = dial();
  ASSERT_GE(first, 0);
  const int stuck = dial();
  ASSERT_GE(stuck, 0);
  const std::string frame = R"({"id":1,"method":"test/big","params":{}})" + std::string(1, '\x03');
  ASSERT_EQ(::send(stuck, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  // The big reply has begun to arrive: its writer is in its send.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int queued = 0;
  while (queued < 100000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::ioctl(stuck, FIONREAD, &queued);
  }
  ASSERT_GE(queued, 100000) << "the big reply did not begin to arrive";

  std::thread close([&] { wh->Close(); });
  char c;
  EXPECT_EQ(::read(first, &c, 1), 0) << "the first connection was not closed";
  const int again = dial();
  EXPECT_LT(again, 0) << "a dial after the close reached the ending cycle";
  if (again >= 0) ::close(again);
  close.join();
  ::close(first);
  ::close(stuck);
}

}  // namespace
}  // namespace zelto::webhooks
