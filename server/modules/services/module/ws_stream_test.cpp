#include "server/modules/services/module/ws_stream.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "server/core/requests/request_error.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/testing/services_world.h"

namespace varnod::modules::services {
namespace {

using namespace std::chrono_literals;
using testing::ServicesWorld;
using testing::TestProcedure;
using testing::WaitFor;

// Reads a stream on a task of its own, so that the test waits with a deadline.
class Reader {
 public:
  explicit Reader(std::unique_ptr<ServicesStream> s) : stream(std::move(s)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto form = stream->ReadForm();
        if (!form) {
          closed.Fire();
          return;
        }
        (void)forms.Send(std::move(*form));
      }
    });
  }
  ~Reader() {
    stream->Abort();
    thread_.join();
  }
  std::optional<FullFormWithProgress> Next(std::chrono::milliseconds limit = 5s) { return forms.RecvFor(limit); }
  // Reads until the form with change id `id` arrives; the ids seen on the way.
  std::vector<std::int32_t> Until(std::int32_t id) {
    std::vector<std::int32_t> seen;
    while (auto f = Next()) {
      seen.push_back(f->id);
      if (f->id >= id) break;
    }
    return seen;
  }
  std::unique_ptr<ServicesStream> stream;
  common::Channel<FullFormWithProgress> forms{1000};
  common::Signal closed;

 private:
  std::thread thread_;
};

// Pages 1, 2, ... : "continue" shows the next page, "progress" moves the progress on
// without a form change, "burst" makes ten changes at once, "finish" ends the run.
std::shared_ptr<TestProcedure> Pager() {
  return std::make_shared<TestProcedure>("pager", false, [](ServiceUiTracker& t, services_base::Library*) {
    std::vector<Button> buttons = {{"Next", false, "continue"}, {"P", false, "progress"}, {"B", false, "burst"},
                                   {"End", false, "finish"}};
    int page = 1;
    t.SetStagesAmount(2);
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "page 1"), buttons);
    for (;;) {
      const std::string id = t.WaitUserPressButton().id;
      if (id == "finish") return;
      if (id == "progress") {
        t.SetProgress(0.5);
      } else if (id == "burst") {
        for (int i = 0; i < 10; ++i) t.SetFullForm(fixed_layouts::Make(LayoutNotify, "burst " + std::to_string(i)), buttons);
      } else {
        t.SetFullForm(fixed_layouts::Make(LayoutNotify, "page " + std::to_string(++page)), buttons);
      }
    }
  });
}

std::unique_ptr<Reader> Connect(const ServicesWorld& w) {
  auto s = ServicesApiClient{w.Port()}.ConnectWebSocket();
  if (!s) return nullptr;
  return std::make_unique<Reader>(std::move(*s));
}

TEST(FormStream, RefusedWithoutAReadyForm) {
  common::Signal show;
  auto slow = std::make_shared<TestProcedure>("slow", false, [&show](ServiceUiTracker& t, services_base::Library*) {
    show.Wait();
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "late"), {{"End", false, "finish"}});
    (void)t.WaitUserPressButton();
  });
  ServicesWorld w({{"hidden", std::nullopt, slow}});
  auto none = ServicesApiClient{w.Port()}.ConnectWebSocket();
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("410"), std::string::npos) << none.error().Message();
  (void)ServicesApiClient{w.Port()}.StartServiceBySpecialID("slow");  // 504: no form yet
  auto early = ServicesApiClient{w.Port()}.ConnectWebSocket();
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().Message().find("410"), std::string::npos);
  show.Fire();
  ASSERT_TRUE(WaitFor([&] { return ServicesApiClient{w.Port()}.GetCurrentChangeId().value_or(0) == 2; }));
  (void)ServicesApiClient{w.Port()}.SendInteraction("finish", 2);
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

TEST(FormStream, ClientsOfOneRunSeeTheSameFormsAndAreClosedWhenItEnds) {
  ServicesWorld w({{"hidden", std::nullopt, Pager()}});
  ServicesApiClient client{w.Port()};
  ASSERT_TRUE(client.StartServiceBySpecialID("pager"));
  auto a = Connect(w);
  auto b = Connect(w);
  ASSERT_TRUE(a && b);
  std::vector<std::int32_t> seen_a, seen_b;
  auto first_a = a->Next(), first_b = b->Next();
  ASSERT_TRUE(first_a && first_b);
  EXPECT_EQ(first_a->layout.title, "page 1");
  ASSERT_TRUE(first_a->progress);
  EXPECT_EQ(*first_a->progress, (ProgressTracker{0, 2, 0}));
  // Answers over the stream itself move the procedure on.
  for (std::int32_t id = 2; id < 6; ++id) {
    ASSERT_TRUE(a->stream->SendInteraction("continue", id));
    auto got_a = a->Until(id + 1), got_b = b->Until(id + 1);
    seen_a.insert(seen_a.end(), got_a.begin(), got_a.end());
    seen_b.insert(seen_b.end(), got_b.begin(), got_b.end());
  }
  EXPECT_EQ(seen_a, seen_b);
  EXPECT_EQ(seen_a.back(), 6);

  // A progress change without a form change is streamed too.
  ASSERT_TRUE(b->stream->SendInteraction("progress", 6));
  auto progressed = a->Next();
  ASSERT_TRUE(progressed);
  EXPECT_EQ(progressed->id, 6);
  EXPECT_DOUBLE_EQ(progressed->progress->current_stage_progress, 50);

  // Junk the server ignores: an empty id, a change id of 0.
  ASSERT_TRUE(a->stream->WriteText(R"({"id":"","updId":5})"));
  ASSERT_TRUE(a->stream->WriteText(R"({"id":"continue","updId":0})"));
  ASSERT_TRUE(b->stream->SendInteraction("continue", 6));
  auto still = a->Next();
  ASSERT_TRUE(still) << "the client stays connected";
  EXPECT_EQ(still->id, 7);

  ASSERT_TRUE(a->stream->SendInteraction("finish", 7));
  EXPECT_TRUE(a->closed.WaitFor(5s));
  EXPECT_TRUE(b->closed.WaitFor(5s));
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));

  // A new run takes new clients, which get its first form at once.
  ASSERT_TRUE(client.StartServiceBySpecialID("pager"));
  auto c = Connect(w);
  ASSERT_TRUE(c);
  auto fresh = c->Next();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, 2);
  EXPECT_EQ(fresh->layout.title, "page 1");
  (void)client.SendInteraction("finish", 2);
  EXPECT_TRUE(c->closed.WaitFor(5s));
}

TEST(FormStream, TenChangesWithinATickArriveAsTheNewestForm) {
  ServicesWorld w({{"hidden", std::nullopt, Pager()}});
  ServicesApiClient client{w.Port()};
  ASSERT_TRUE(client.StartServiceBySpecialID("pager"));
  auto a = Connect(w);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Next());
  ASSERT_TRUE(a->stream->SendInteraction("burst", 2));
  std::vector<FullFormWithProgress> got;
  while (auto f = a->Next()) {
    got.push_back(*f);
    if (f->id == 12) break;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().layout.title, "burst 9");
  // The ten changes may straddle one tick boundary, never more.
  EXPECT_LE(got.size(), 2u);
  EXPECT_FALSE(a->Next(200ms)) << "nothing more without a change";
  (void)client.SendInteraction("finish", 12);
  EXPECT_TRUE(a->closed.WaitFor(5s));
}

TEST(FormStream, ABinaryFrameOrAnUndecodableMessageClosesTheClient) {
  ServicesWorld w({{"hidden", std::nullopt, Pager()}});
  ServicesApiClient client{w.Port()};
  ASSERT_TRUE(client.StartServiceBySpecialID("pager"));
  auto bin = Connect(w);
  auto junk = Connect(w);
  auto good = Connect(w);
  ASSERT_TRUE(bin && junk && good);
  ASSERT_TRUE(bin->Next() && junk->Next() && good->Next());
  ASSERT_TRUE(bin->stream->WriteBinary(std::string("\x00\x01\xff", 3)));
  ASSERT_TRUE(junk->stream->WriteText("{not json"));
  EXPECT_TRUE(bin->closed.WaitFor(5s));
  EXPECT_TRUE(junk->closed.WaitFor(5s));
  EXPECT_FALSE(good->closed.WaitFor(100ms));
  (void)client.SendInteraction("finish", 2);
  EXPECT_TRUE(good->closed.WaitFor(5s));
}

TEST(FormStream, AnOriginNamingAnotherHostIsRefused) {
  ServicesWorld w({{"hidden", std::nullopt, Pager()}});
  ServicesApiClient client{w.Port()};
  ASSERT_TRUE(client.StartServiceBySpecialID("pager"));
  const std::string self = "127.0.0.1:" + std::to_string(w.Port());
  struct Case {
    std::optional<std::string> origin;
    bool admitted;
  } cases[] = {
      {std::nullopt, true},
      {"http://" + self, true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto s = DialServicesStream("127.0.0.1", w.Port(), 5s, c.origin);
    EXPECT_EQ(static_cast<bool>(s), c.admitted) << c.origin.value_or("(none)");
    if (s) (*s)->Close();
  }
  EXPECT_TRUE(OriginAllowed("HTTP://LOCALHOST:80", "localhost:80"));
  (void)client.SendInteraction("finish", 2);
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

// A form stream of its own, outside any module, for the run `current` gives, served
// on `engine`; a reader of it.
std::unique_ptr<servicesWSServer> ServeStream(webengine::Engine& engine, std::function<servicesWSServer::Run()> current) {
  auto server = std::make_unique<servicesWSServer>(std::move(current));
  server->StartBroadcast();
  engine.Routes().GET("/ws", [s = server.get()](webengine::Context& c) { s->Handle(c); });
  if (!engine.Serve("127.0.0.1:0")) return nullptr;
  return server;
}
std::unique_ptr<Reader> ReadStream(const webengine::Engine& engine) {
  auto s = DialServicesStream("127.0.0.1", engine.Port(), 5s);
  if (!s) return nullptr;
  return std::make_unique<Reader>(std::move(*s));
}

// A procedure whose one page stays: it is not run by a module.
std::shared_ptr<TestProcedure> StandingPage() {
  auto proc = std::make_shared<TestProcedure>("p", false, [](ServiceUiTracker& t, services_base::Library*) {
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "page"), {});
  });
  proc->Start(nullptr);
  return proc;
}

TEST(FormStream, TheServerClosesItsClientsWhenItGoes) {
  auto proc = StandingPage();
  webengine::Engine engine;
  auto server = ServeStream(engine, [proc] { return servicesWSServer::Run{proc, 1}; });
  ASSERT_TRUE(server);
  auto stream = ReadStream(engine);
  ASSERT_TRUE(stream);
  Reader& reader = *stream;
  ASSERT_TRUE(reader.Next());
  ASSERT_TRUE(WaitFor([&] { return server->ClientCount() == 1; }));
  server.reset();
  EXPECT_TRUE(reader.closed.WaitFor(5s));
  engine.Close();
}

// A broadcast tick that fails (here the module's current run cannot be told) is
// skipped; the stream goes on with the next one instead of the server ending.
TEST(FormStream, AFailedTickIsSkippedAndTheStreamGoesOn) {
  common::Signal change;
  auto proc = std::make_shared<TestProcedure>("p", false, [&change](ServiceUiTracker& t, services_base::Library*) {
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "first"), {});
    change.Wait();
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "second"), {});
  });
  std::thread run([&] { proc->Start(nullptr); });
  ASSERT_TRUE(WaitFor([&] { return proc->GetServiceUiTracker() && proc->GetServiceUiTracker()->IsReady(); }));
  std::atomic<bool> failing{false};
  std::atomic<int> failed{0};
  webengine::Engine engine;
  auto server = ServeStream(engine, [&] {
    if (failing) {
      ++failed;
      throw std::runtime_error("no run to be had");
    }
    return servicesWSServer::Run{proc, 1};
  });
  ASSERT_TRUE(server);
  auto stream = ReadStream(engine);
  ASSERT_TRUE(stream);
  Reader& reader = *stream;
  ASSERT_TRUE(reader.Next());
  failing = true;
  ASSERT_TRUE(WaitFor([&] { return failed >= 3; }));
  failing = false;
  change.Fire();
  auto next = reader.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->layout.title, "second");
  run.join();
  server.reset();
  engine.Close();
}

// A server that sent its form and then answers nothing, not even a ping, is gone for
// the client after its idle time: a hung server must not hold the player's page.
TEST(FormStream, ASilentServerThatAnswersNoPingEndsTheClientsRead) {
  common::Signal release;
  webengine::Engine engine;
  engine.Routes().GET("/ws", [&](webengine::Context& c) {
    c.UpgradeWebSocket([&](webengine::WebSocket& ws) {
      (void)ws.WriteText(R"({"buttons":[],"layout":null,"id":1})");
      release.WaitFor(30s);  // reads nothing, so pings go unanswered
    });
  });
  ASSERT_TRUE(engine.Serve("127.0.0.1:0"));
  auto stream = DialServicesStream("127.0.0.1", engine.Port(), 5s, std::nullopt, 1s);
  ASSERT_TRUE(stream);
  ASSERT_TRUE((*stream)->Read());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*stream)->Read());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  release.Fire();
  stream->reset();
  engine.Close();
}

// A live server that has nothing to send answers the pings, and the stream stays; a
// stream is gone as soon as it is dropped, its idle timer holding nothing up.
TEST(FormStream, ALiveServerWithNothingToSendKeepsTheStreamAndADroppedOneGoesAtOnce) {
  auto proc = StandingPage();
  webengine::Engine engine;
  auto server = ServeStream(engine, [proc] { return servicesWSServer::Run{proc, 1}; });
  ASSERT_TRUE(server);
  auto s = DialServicesStream("127.0.0.1", engine.Port(), 5s, std::nullopt, 1s);
  ASSERT_TRUE(s);
  Reader reader(std::move(*s));
  ASSERT_TRUE(reader.Next());
  // Three idle times of silence with the pings answered.
  EXPECT_FALSE(reader.closed.WaitFor(3s));

  auto dropped = DialServicesStream("127.0.0.1", engine.Port(), 5s);
  ASSERT_TRUE(dropped);
  ASSERT_TRUE((*dropped)->ReadForm());
  const auto start = std::chrono::steady_clock::now();
  dropped->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  server.reset();
  EXPECT_TRUE(reader.closed.WaitFor(5s));
  engine.Close();
}

// A session whose upgrade was asked for before the server began to go, but which the
// engine starts only afterwards, finds the server still there and ends at once: the
// server waits for the sessions it accepted, upgraded or not yet.
TEST(FormStream, ASessionUpgradedWhileTheServerGoesEndsWithoutIt) {
  auto proc = StandingPage();
  auto server = std::make_unique<servicesWSServer>([proc] { return servicesWSServer::Run{proc, 1}; });
  server->StartBroadcast();
  common::Signal handled, release;
  webengine::Engine engine;
  engine.Routes().GET("/ws", [&](webengine::Context& c) {
    server->Handle(c);
    // The engine runs the session only after this step: it is held until the server goes.
    handled.Fire();
    release.Wait();
  });
  ASSERT_TRUE(engine.Serve("127.0.0.1:0"));
  std::thread dialler([&] { (void)DialServicesStream("127.0.0.1", engine.Port(), 10s); });
  ASSERT_TRUE(handled.WaitFor(5s));
  common::Signal gone;
  std::thread destroyer([&] {
    server.reset();
    gone.Fire();
  });
  // A head start for the destructor, so that the session begins while it runs (before the
  // change the server was gone by then, and the session used its freed memory).
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(gone.Fired()) << "the server went with a session still to come";
  release.Fire();
  EXPECT_TRUE(gone.WaitFor(10s));
  destroyer.join();
  dialler.join();
  engine.Close();
}

TEST(FormStream, AFormThatCannotBeWrittenIsRefusedAndAPlainRequestIsNoStream) {
  common::Signal fix;
  auto broken = std::make_shared<TestProcedure>("broken", false, [&fix](ServiceUiTracker& t, services_base::Library*) {
    Layout l = fixed_layouts::Make(LayoutParamSelector, "params");
    l.param_fields.push_back(ParamField{"p", "P", std::monostate{}, "", std::nullopt, std::nullopt, 0});
    t.SetFullForm(l, {{"End", false, "finish"}});
    fix.Wait();
    l.param_fields[0].value = 2.0;
    t.SetLayout(l);
    (void)t.WaitUserPressButton();
  });
  ServicesWorld w({{"hidden", std::nullopt, broken}});
  ServicesApiClient client{w.Port()};
  auto start = client.StartServiceBySpecialID("broken");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().As<requests::RequestErrorDetail>()->value.InitialCode, 500);
  EXPECT_EQ(start.error().As<requests::RequestErrorDetail>()->value.Message, "unsupported ParamField value type <nil>");
  auto refused = client.ConnectWebSocket();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("500"), std::string::npos) << refused.error().Message();
  fix.Fire();
  ASSERT_TRUE(WaitFor([&] { return client.GetFullForm().has_value(); }));
  EXPECT_EQ(client.GetFullForm()->layout.param_fields.at(0).value, ParamValue(2.0));

  httplib::Client plain("127.0.0.1", w.Port());
  auto r = plain.Get("/ws");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  (void)client.SendInteraction("finish", 3);
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

}  // namespace
}  // namespace varnod::modules::services
