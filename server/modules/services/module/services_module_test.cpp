#include "server/modules/services/module/services_module.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/core/requests/testing/silent_module.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/helpers/commands/commands.h"
#include "server/modules/services/module/testing/services_world.h"

namespace varnod::modules::services {
namespace {

using testing::OnePage;
using testing::ServicesWorld;
using testing::TestProcedure;
using testing::WaitFor;
using namespace std::chrono_literals;

int CodeOf(const common::Error& e) {
  const auto* re = e.As<requests::RequestErrorDetail>();
  return re ? re->value.InitialCode : -1;
}
std::string MessageOf(const common::Error& e) {
  const auto* re = e.As<requests::RequestErrorDetail>();
  return re ? re->value.Message : e.Message();
}

struct Raw {
  int status = 0;
  std::string body;
};
Raw Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
         const std::string& host = "127.0.0.1") {
  httplib::Client cli(host, port);
  cli.set_read_timeout(10, 0);
  httplib::Result r = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}

// A procedure with two pages; "continue" on the first shows the second, any press on
// the second ends the run.
std::shared_ptr<TestProcedure> TwoPages(const std::string& id) {
  return std::make_shared<TestProcedure>(id, true, [](ServiceUiTracker& t, services_base::Library*) {
    Layout first = fixed_layouts::Make(LayoutNotify, "first");
    t.SetFullForm(first, {{"Go", false, "continue"}, {"<home>", false, "cancel"}});
    if (t.WaitUserPressButton().id != "continue") return;
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "second"), {{"Done", false, "finish"}});
    (void)t.WaitUserPressButton();
  });
}

TEST(ServicesModule, AnswersWithoutARunningProcedure) {
  ServicesWorld w;
  ServicesApiClient client{w.Port()};
  EXPECT_EQ(client.GetStatus().value_or(0), 1);
  auto id = client.GetCurrentChangeId();
  ASSERT_FALSE(id);
  EXPECT_EQ(CodeOf(id.error()), 410);
  EXPECT_EQ(MessageOf(id.error()), kNoServiceRunning);
  for (const char* path : {"/full_form", "/progress", "/current_change_id"}) {
    auto r = Call(w.Port(), "GET", path);
    EXPECT_EQ(r.status, 410) << path;
    EXPECT_EQ(common::Json::parse(r.body)["message"], kNoServiceRunning) << path;
  }
  auto interact = client.SendInteraction("continue", 2);
  ASSERT_FALSE(interact);
  EXPECT_EQ(CodeOf(interact.error()), 410);
  EXPECT_FALSE(client.ConnectWebSocket());
  EXPECT_FALSE(ServicesApiClient{}.ConnectWebSocket());
  EXPECT_EQ(ServicesApiClient{}.ConnectWebSocket().error().Message(), kPortNotResolved);
  EXPECT_FALSE(ServicesApiClient{}.IsAvailable());
}

TEST(ServicesModule, RefusedStarts) {
  ServicesWorld w({{"root", std::nullopt, TwoPages("two")}});
  struct Case {
    const char* path;
    const char* body;
    int status;
    const char* message;  // null: bare
  } cases[] = {
      {"/start", R"({"services_group":"nope","service_index":0})", 400, kInvalidGroup},
      {"/start", R"({"services_group":"root","service_index":10})", 400, kInvalidServiceID},  // the group's length
      {"/start", R"({"services_group":"root","service_index":-1})", 400, kInvalidServiceID},
      {"/start", "not json", 400, kInvalidGroup},
      {"/start", "", 400, kInvalidGroup},
      {"/start/by-id", R"({"service_id":"nope"})", 404, nullptr},
      {"/start/by-id", R"({"service_id":"unload_material_tool_1"})", 404, nullptr},  // one tool only
      {"/start/by-id", "[]", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto r = Call(w.Port(), "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    if (c.message != nullptr) {
      EXPECT_EQ(common::Json::parse(r.body)["message"], c.message) << c.body;
    } else {
      EXPECT_TRUE(r.body.empty()) << c.body;
    }
  }
  EXPECT_TRUE(w.Idle());
}

// The hidden procedures (development tools among them) start and take answers only
// from the printer itself, whatever remote access admits; the others stay open to the
// network as the setting says.
TEST(ServicesModule, HiddenProceduresStartAndTakeAnswersOnlyFromThePrinter) {
  const std::string own = testing::NonLoopbackAddress();
  if (own.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  auto dev = TwoPages("dev");
  ServicesWorld w({{"hidden", std::nullopt, dev}, {"root", std::nullopt, TwoPages("open")}});
  w.remote_access = true;
  const std::string dev_index = std::to_string(w.module->Catalogue().at("hidden").size() - 1);
  auto remote = [&](const std::string& path, const std::string& body) { return Call(w.Port(), "POST", path, body, own); };

  for (const auto& [path, body] : {std::pair<std::string, std::string>{"/start/by-id", R"({"service_id":"dev"})"},
                                   {"/start/by-id", R"({"service_id":"limit_tester"})"},
                                   {"/start", R"({"services_group":"hidden","service_index":)" + dev_index + "}"}}) {
    auto r = remote(path, body);
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(common::Json::parse(r.body, nullptr, false).value("message", ""), kPrinterOnly) << body;
  }
  EXPECT_TRUE(w.Idle());
  EXPECT_EQ(dev->runs, 0);

  // Everything else answers another host as before.
  EXPECT_EQ(remote("/start/by-id", R"({"service_id":"open"})").status, 200);
  auto second = remote("/interact", R"({"id":"continue","updId":2})");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(common::Json::parse(second.body, nullptr, false)["layout"].value("title", ""), "second");
  EXPECT_EQ(remote("/interact", R"({"id":"finish","updId":3})").status, 410);
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));

  // Started on the printer, the hidden procedure may be watched from elsewhere, but
  // its answers come only from the printer: neither a request nor a stream message of
  // another host moves it on.
  ServicesApiClient client{w.Port()};
  ASSERT_TRUE(client.StartServiceBySpecialID("dev"));
  auto refused = remote("/interact", R"({"id":"continue","updId":2})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(common::Json::parse(refused.body, nullptr, false).value("message", ""), kPrinterOnly);
  auto stream = DialServicesStream(own, w.Port(), 10s);
  ASSERT_TRUE(stream) << stream.error().Message();
  auto shown = (*stream)->ReadForm();
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->id, 2);
  ASSERT_TRUE((*stream)->SendInteraction("continue", 2));
  // A binary message closes the stream once the server has read the answer before it.
  ASSERT_TRUE((*stream)->WriteBinary("x"));
  while ((*stream)->Read()) {
  }
  // The first page is still up: its "cancel" ends the run.
  auto end = client.SendInteraction("cancel", 2);
  ASSERT_FALSE(end);
  EXPECT_EQ(MessageOf(end.error()), kStoppedAfterInteraction);
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));

  // With remote access off the engine's gate refuses another host before any of this.
  w.remote_access = false;
  auto gated = remote("/start/by-id", R"({"service_id":"open"})");
  EXPECT_EQ(gated.status, 403);
  EXPECT_EQ(common::Json::parse(gated.body, nullptr, false).value("message", ""), webengine::kRemoteAccessDisabled);
}

TEST(ServicesModule, StartInteractAndTheEndOfARun) {
  auto proc = TwoPages("two");
  ServicesWorld w({{"root", std::nullopt, proc}});
  ServicesApiClient client{w.Port()};
  auto first = client.StartServiceBySpecialID("two");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->id, 2);
  EXPECT_EQ(first->layout.title, "first");
  EXPECT_EQ(client.GetStatus().value_or(0), 2);
  EXPECT_EQ(client.GetCurrentChangeId().value_or(0), 2);
  EXPECT_EQ(Call(w.Port(), "GET", "/progress").body, "null");
  EXPECT_EQ(client.GetProgress().value_or(ProgressTracker{9, 9, 9}), ProgressTracker{});

  // Busy, both ways in, before anything else is looked at.
  for (const auto& [path, body] : {std::pair{"/start/by-id", R"({"service_id":"two"})"},
                                   std::pair{"/start", R"({"services_group":"nope","service_index":0})"}}) {
    auto r = Call(w.Port(), "POST", path, body);
    EXPECT_EQ(r.status, 409) << path;
    EXPECT_TRUE(r.body.empty());
  }

  // An answer to an older form changes nothing: the unchanged form after the wait.
  auto stale = client.SendInteraction("continue", 1);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->id, 2);
  auto second = client.SendInteraction("continue", 2);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->layout.title, "second");
  EXPECT_EQ(second->id, 3);
  auto full = client.GetFullForm();
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, *second);

  auto end = client.SendInteraction("finish", 3);
  ASSERT_FALSE(end);
  EXPECT_EQ(CodeOf(end.error()), 410);
  EXPECT_EQ(MessageOf(end.error()), kStoppedAfterInteraction);
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));

  // The start is in the event log with the title; a second run starts afresh.
  auto events = w.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, kEventServiceStarted);
  EXPECT_EQ(events[0].additional_data, "Test two");
  auto again = client.StartService("root", 9);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->id, 2);
  EXPECT_EQ(proc->runs, 2);
  (void)client.SendInteraction("cancel", 2);
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

TEST(ServicesModule, TheOneSecondWaits) {
  common::Signal show;
  auto slow = std::make_shared<TestProcedure>("slow", false, [&show](ServiceUiTracker& t, services_base::Library*) {
    show.Wait();
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "late"), {{"OK", false, "finish"}});
    (void)t.WaitUserPressButton();
  });
  ServicesWorld w({{"hidden", std::nullopt, slow}});
  ServicesApiClient client{w.Port()};
  auto start = client.StartServiceBySpecialID("slow");
  ASSERT_FALSE(start);
  EXPECT_EQ(CodeOf(start.error()), 504);
  EXPECT_EQ(MessageOf(start.error()), kNoFormInTime);
  // The procedure runs on without a form.
  auto id = client.GetCurrentChangeId();
  ASSERT_FALSE(id);
  EXPECT_EQ(CodeOf(id.error()), 425);
  EXPECT_EQ(MessageOf(id.error()), kUINotReady);
  EXPECT_EQ(Call(w.Port(), "GET", "/full_form").status, 425);
  EXPECT_EQ(Call(w.Port(), "POST", "/interact", R"({"id":"x","updId":1})").status, 425);
  EXPECT_EQ(Call(w.Port(), "POST", "/start/by-id", R"({"service_id":"slow"})").status, 409);
  show.Fire();
  ASSERT_TRUE(WaitFor([&] { return client.GetCurrentChangeId().value_or(0) == 2; }));
  EXPECT_FALSE(client.SendInteraction("finish", 2));
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

TEST(ServicesModule, AProcedureNotForPrintsReturnsAtOnceDuringAPausedPrint) {
  ServicesWorld w;
  w.playing = true;  // paused: the playback no longer holds the queue
  ServicesApiClient client{w.Port()};
  auto start = client.StartServiceBySpecialID("nozzle_heatup");
  ASSERT_FALSE(start);
  EXPECT_EQ(CodeOf(start.error()), 504);
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

TEST(ServicesModule, TheQueueDecidesWhoMayStartDuringAPrint) {
  ServicesWorld w;
  ASSERT_TRUE(w.queue->Acquire("gcode-player"));
  ServicesApiClient client{w.Port()};
  auto refused = client.StartServiceBySpecialID("load_material");
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), 403);
  EXPECT_EQ(MessageOf(refused.error()), "Already locked by gcode-player");
  EXPECT_TRUE(w.Idle());
  // The nozzle press needs no queue: its refused acquisition is ignored.
  auto z = client.StartServiceBySpecialID("z_offset");
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_EQ(z->layout.type, LayoutDistanceEditor);
  EXPECT_FALSE(client.SendInteraction("cancel", z->id));
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

// A procedure that sends no G-code leaves the queue free while it runs: a print that
// starts meanwhile gets it.
TEST(ServicesModule, AProcedureWithoutGcodeLeavesTheQueueToAPrintThatStarts) {
  ServicesWorld w;
  ServicesApiClient client{w.Port()};
  auto z = client.StartServiceBySpecialID("z_offset");
  ASSERT_TRUE(z) << z.error().Message();
  auto token = w.queue->Acquire("gcode-player");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_FALSE(client.SendInteraction("cancel", z->id));
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
  // The run's end gave back nothing it did not hold: the print keeps the queue.
  EXPECT_FALSE(w.queue->Acquire("services"));
  EXPECT_TRUE(w.queue->Release(*token));
}

TEST(ServicesModule, TwoStartsAtTheSameMomentOneWins) {
  ServicesWorld w({{"root", std::nullopt, TwoPages("two")}});
  ServicesApiClient client{w.Port()};
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ok{0}, busy{0};
    std::vector<std::thread> starters;
    for (int i = 0; i < 4; ++i) {
      starters.emplace_back([&] {
        auto r = client.StartServiceBySpecialID("two");
        if (r) {
          ++ok;
        } else if (CodeOf(r.error()) == 409) {
          ++busy;
        }
      });
    }
    for (auto& t : starters) t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(busy, 3);
    (void)client.SendInteraction("cancel", 2);
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  }
}

// Catalogue and menu on a one-tool and a two-tool printer.
TEST(ServicesModule, CatalogueAndMenuFollowTheToolCount) {
  struct Case {
    hwdata::PrinterType type;
    std::size_t menu, diagnostic, hidden;
    bool nozzle_group;
  } cases[] = {{11, 12, 5, 7, false}, {12, 13, 7, 8, true}};
  for (const auto& c : cases) {
    ServicesWorld w({}, c.type);
    ServicesApiClient client{w.Port()};
    auto list = client.ListAllServices();
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_EQ(list->menu.size(), c.menu) << c.type;
    EXPECT_EQ(list->groups["1diagnostic"].size(), c.diagnostic);
    EXPECT_EQ(list->groups["hidden"].size(), c.hidden);
    EXPECT_EQ(list->groups.contains("nozzle_offset_calibration"), c.nozzle_group);
    EXPECT_EQ(list->groups["2material_operations"].size(), 3u);
    EXPECT_EQ(list->groups["3cleaner_setup"].size(), 3u);
    EXPECT_EQ(list->groups["root"].size(), 9u);
    // Menu order: root 0, materials, root 1, diagnostics, root 2, [nozzle offsets],
    // cleaners, root 3..8.
    std::vector<std::string> order;
    for (const auto& e : list->menu) order.push_back(e.group + (e.service ? ":" + std::to_string(e.service->index) : ""));
    std::vector<std::string> want = {"root:0", "2material_operations", "root:1", "1diagnostic", "root:2"};
    if (c.nozzle_group) want.push_back("nozzle_offset_calibration");
    want.push_back("3cleaner_setup");
    for (int i = 3; i <= 8; ++i) want.push_back("root:" + std::to_string(i));
    EXPECT_EQ(order, want);
    EXPECT_EQ(list->menu[2].service->name, "Настройка прижима сопла");
    EXPECT_EQ(list->menu[2].service->print_availability, 2);
    const auto& material = list->groups["2material_operations"];
    EXPECT_EQ(material[0].print_availability, 1);
    EXPECT_EQ(list->groups["root"][5].print_availability, 1);  // the encoder calibration
    EXPECT_EQ(list->groups["root"][6].print_availability, 0);
    for (std::size_t i = 0; i < material.size(); ++i) EXPECT_EQ(material[i].index, static_cast<int>(i));

    // Ids: the limit tester wins over the pressure-advance tester that shares its id;
    // one unload per tool.
    EXPECT_EQ(w.module->GetServiceBySpecialID("limit_tester"), w.module->Catalogue().at("hidden")[2]);
    EXPECT_EQ(w.module->GetServiceBySpecialID("unload_material_tool_1") != nullptr, c.nozzle_group);
    EXPECT_EQ(w.module->GetServiceBySpecialID("unload_material_tool_0"), w.module->Catalogue().at("hidden")[6]);
    if (c.nozzle_group) {
      // The tool's own unload starts by its id; with no material profiles in this world
      // it ends before its first form, as a missing profile ends every procedure.
      auto started = client.StartServiceBySpecialID("unload_material_tool_1");
      EXPECT_FALSE(started);
      EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
    }
  }
}

TEST(ServicesModule, ARunOnThePrintersOwnLibraryEndsCleanly) {
  ServicesWorld w({}, 11, /*own_library=*/true);
  ServicesApiClient client{w.Port()};
  auto z = client.StartServiceBySpecialID("z_offset");
  ASSERT_TRUE(z) << z.error().Message();
  EXPECT_FALSE(client.SendInteraction("cancel", z->id));
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  for (const auto& e : w.Events()) EXPECT_NE(e.code, kEventServiceFailed) << e.additional_data;
}

// Sets a form, then fails as `fail` does.
std::shared_ptr<TestProcedure> Failing(const std::string& id, std::function<void(services_base::Library*)> fail) {
  return std::make_shared<TestProcedure>(id, true, [fail](ServiceUiTracker& t, services_base::Library* lib) {
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "before the failure"), {{"OK", false, "finish"}});
    fail(lib);
  });
}

TEST(ServicesModule, AFailureAnywhereEndsTheRunWithItsEventAndTheServerServesOn) {
  struct Case {
    const char* id;
    const char* refused_script;  // the motion host refuses this line
    std::function<void(services_base::Library*)> fail;
    const char* event;  // the failure event's text without its newline; null: no event
  } cases[] = {
      {"refused-line", "G1 X10", [](services_base::Library* lib) { (void)lib->Lib()->Send("G1 X10"); },
       "Must home axis first"},
      {"plain", nullptr, [](services_base::Library*) { throw std::runtime_error("boom"); }, "boom"},
      {"panic", nullptr, [](services_base::Library*) { throw common::Panic("broken"); }, "broken"},
      {"raised", nullptr, [](services_base::Library*) { common::Raise(common::Error("raised error")); }, "raised error"},
      {"notified", nullptr,
       [](services_base::Library*) { RaiseProcedureFailure(requests::MakeNotifiedError(common::Error("told"))); },
       nullptr},
      {"prepare", "G90", [](services_base::Library*) {}, "Must home axis first"},
      {"cleanup", "TURN_OFF_HEATERS", [](services_base::Library*) {}, "Must home axis first"},
      {"odd-throw", nullptr, [](services_base::Library*) { throw 42; }, ""},
  };
  std::vector<ExtraService> extra;
  std::map<std::string, std::shared_ptr<TestProcedure>> procs;
  for (const auto& c : cases) {
    procs[c.id] = Failing(c.id, c.fail);
    extra.push_back({"hidden", std::nullopt, procs[c.id]});
  }
  auto survivor = TwoPages("after");
  extra.push_back({"hidden", std::nullopt, survivor});
  ServicesWorld w(std::move(extra));
  ServicesApiClient client{w.Port()};
  using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;
  for (const auto& c : cases) {
    const std::string refused = c.refused_script ? c.refused_script : "";
    w.host.SetAnswer([refused](const Frame& f) -> std::optional<Frame> {
      if (refused.empty() || f.dump().find("\"" + refused) == std::string::npos) return std::nullopt;
      return Frame{{"id", f["id"]}, {"error", {{"message", "Must home axis first"}, {"classified_error", 303}}}};
    });
    const std::size_t events_before = w.Events().size();
    (void)client.StartServiceBySpecialID(c.id);
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); })) << c.id;
    std::vector<logger::LoggerEvent> failures;
    ASSERT_TRUE(WaitFor([&] {
      auto all = w.Events();
      failures.clear();
      for (std::size_t i = events_before; i < all.size(); ++i) {
        if (all[i].code == kEventServiceFailed) failures.push_back(all[i]);
      }
      return c.event == nullptr || !failures.empty();
    })) << c.id;
    if (c.event == nullptr) {
      EXPECT_TRUE(failures.empty()) << c.id;
    } else {
      ASSERT_EQ(failures.size(), 1u) << c.id;
      EXPECT_NE(failures[0].additional_data.find(c.event), std::string::npos) << c.id << ": " << failures[0].additional_data;
      EXPECT_TRUE(failures[0].additional_data.ends_with("\n")) << c.id;
    }
    if (std::string(c.id) == "prepare") {
      EXPECT_EQ(procs[c.id]->runs, 0) << "the procedure never starts";
    }
    // The queue was given back before the module became idle.
    auto token = w.queue->Acquire("gcode-player");
    ASSERT_TRUE(token) << c.id << ": " << token.error().Message();
    ASSERT_TRUE(w.queue->Release(*token));
  }
  w.host.SetAnswer({});
  auto next = client.StartServiceBySpecialID("after");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->layout.title, "first");
  (void)client.SendInteraction("cancel", next->id);
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

// However many steps of a run fail (the procedure, then a restore meeting the same
// motion host), the run records one failure event: the failures the user was not shown,
// a line each.
TEST(ServicesModule, AFailedRunRecordsOneFailureEventWhateverFailedInIt) {
  struct Case {
    const char* id;
    std::function<void(services_base::Library*)> fail;
    std::vector<std::string> refused;  // the motion host refuses these lines
    std::vector<std::string> lines;    // the event's lines hold these, in this order
  } cases[] = {
      {"line-then-restore", [](services_base::Library* lib) { (void)lib->Lib()->Send("G1 X10"); },
       {"G1 X10", "TURN_OFF_HEATERS"}, {"refused G1 X10", "refused TURN_OFF_HEATERS"}},
      {"notified-then-restore",
       [](services_base::Library*) { RaiseProcedureFailure(requests::MakeNotifiedError(common::Error("told"))); },
       {"TURN_OFF_HEATERS"}, {"refused TURN_OFF_HEATERS"}},
      // The procedure's own end steps meet the refusal and the procedure returns as if
      // all went well: the run failed all the same.
      {"end-step",
       [](services_base::Library* lib) {
         commands::EndSteps end("test", {[lib] { (void)lib->Lib()->Send("G1 X10"); }});
       },
       {"G1 X10"}, {"refused G1 X10"}},
  };
  std::vector<ExtraService> extra;
  for (const auto& c : cases) extra.push_back({"hidden", std::nullopt, Failing(c.id, c.fail)});
  ServicesWorld w(std::move(extra));
  using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;
  ServicesApiClient client{w.Port()};
  for (const auto& c : cases) {
    w.host.SetAnswer([refused = c.refused](const Frame& f) -> std::optional<Frame> {
      for (const std::string& line : refused) {
        if (f.dump().find("\"" + line) != std::string::npos) {
          return Frame{{"id", f["id"]}, {"error", {{"message", "refused " + line}}}};
        }
      }
      return std::nullopt;
    });
    const std::size_t before = w.Events().size();
    (void)client.StartServiceBySpecialID(c.id);
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); })) << c.id;
    // The module records the event before it becomes idle.
    std::vector<logger::LoggerEvent> failures;
    const auto all = w.Events();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].code == kEventServiceFailed) failures.push_back(all[i]);
    }
    ASSERT_EQ(failures.size(), 1u) << c.id;
    const std::string& text = failures[0].additional_data;
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      at = text.find(line, at);
      EXPECT_NE(at, std::string::npos) << c.id << ": " << text;
    }
    EXPECT_EQ(text.find("told"), std::string::npos) << c.id << ": the user was told of that one";
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(c.lines.size())) << text;
  }
  w.host.SetAnswer({});
}

// A module or a motion host that takes a call in and never answers it: the call ends
// at its limit, whether or not the user pressed "cancel" while it waited, and the run
// ends with one failure event naming the call; its restores still turn the heaters off
// (each of their lines bounded, so a motion host that answers nothing at all holds the
// run no longer than a limit per line). A cancel pressed while a call is on its way and
// answered in time, at once or after a long homing, is the procedure's to take once the
// answer is in: no failure, and nothing else goes to the motion host before it. A
// playback that never answers costs the end of a run one limit: it is asked once there.
TEST(ServicesModule, ACallEndsByItsAnswerOrItsLimitAndACancelIsTakenAfterIt) {
  using Clock = std::chrono::steady_clock;
  const auto now = [] { return Clock::now().time_since_epoch().count(); };
  requests::standin::SilentModule silent;
  auto module_call = [port = silent.port()](services_base::Library*) {
    (void)requests::GenericRequest(port, "/heaters", "GET");
  };
  auto temperature_wait = [](services_base::Library* lib) { (void)lib->Lib()->Send("M109 S200"); };
  // A page with "cancel", then the call.
  auto cancellable = [](const std::string& id, std::function<void(services_base::Library*)> call) {
    return std::make_shared<TestProcedure>(id, true, [call](ServiceUiTracker& t, services_base::Library* lib) {
      t.SetFullForm(fixed_layouts::Make(LayoutNotify, "waiting"), {{"Cancel", false, "cancel"}});
      call(lib);
    });
  };
  // A homing as a procedure runs one: its end steps set, the call, then a look at the
  // answers. It notes what it took and when its call came back.
  struct HomingRun {
    std::atomic<bool> took_cancel{false};
    std::atomic<Clock::rep> returned{0};
  };
  const auto homing_run = std::make_shared<HomingRun>();
  auto cancel_homing = std::make_shared<TestProcedure>(
      "cancel-homing", true, [homing_run, now](ServiceUiTracker& t, services_base::Library* lib) {
        t.SetFullForm(fixed_layouts::Make(LayoutNotify, "homing"), {{"Cancel", false, "cancel"}});
        commands::EndSteps end("test", {[lib] { (void)lib->Lib()->Send("G0 X5 Y5"); }});
        (void)lib->Lib()->Send("G28 X Y");
        homing_run->returned = now();
        const auto answer = t.PollUserInput();
        homing_run->took_cancel = answer && answer->id == "cancel";
      });
  auto quick_lines = std::make_shared<TestProcedure>("quick", true, [](ServiceUiTracker& t, services_base::Library* lib) {
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "moving"), {{"Cancel", false, "cancel"}});
    for (;;) {
      (void)lib->Lib()->Send("G1 X1");
      if (const auto answer = t.PollUserInput(); answer && answer->id == "cancel") return;
    }
  });
  // Ends well at the press; its end step's shut-off asks the playback.
  auto shut_off = std::make_shared<TestProcedure>("shut-off", true, [](ServiceUiTracker& t, services_base::Library* lib) {
    commands::EndSteps end("test", {[lib] { commands::TurnOffHeaters(lib); }});
    t.SetFullForm(fixed_layouts::Make(LayoutNotify, "done"), {{"OK", false, "finish"}});
    (void)t.WaitUserPressButton();
  });
  std::vector<ExtraService> extra{{"hidden", std::nullopt, Failing("module", module_call)},
                                  {"hidden", std::nullopt, Failing("host", temperature_wait)},
                                  {"hidden", std::nullopt, Failing("all-silent", [](services_base::Library* lib) {
                                     (void)lib->Lib()->Send("G1 X10");
                                   })},
                                  {"hidden", std::nullopt, cancellable("cancel-module", module_call)},
                                  {"hidden", std::nullopt, cancellable("cancel-host", temperature_wait)},
                                  {"hidden", std::nullopt, cancel_homing},
                                  {"hidden", std::nullopt, quick_lines},
                                  {"hidden", std::nullopt, shut_off},
                                  {"hidden", std::nullopt, std::make_shared<TestProcedure>("ends-well", true, OnePage())}};
  CallLimits limits;
  // Module calls go over loopback HTTP, slower than the in-process motion host on a
  // starved machine: the start event of a run must not fail at its limit.
  limits.module_call = 2s;
  limits.temperature_wait = 300ms;
  limits.line = 300ms;
  ServicesWorld w(std::move(extra), 11, false, limits);
  // When the playback was asked for its status, as it took each ask in.
  struct Asks {
    std::mutex mu;
    std::vector<Clock::rep> at;
    std::vector<Clock::rep> Since(std::size_t first) {
      std::lock_guard lock(mu);
      return std::vector<Clock::rep>(at.begin() + static_cast<std::ptrdiff_t>(std::min(first, at.size())), at.end());
    }
  };
  const auto asks = std::make_shared<Asks>();
  w.player.engine->Use([asks, now](webengine::Context& c) {
    if (c.Method() != "POST" || c.Path() != "/") return;
    std::lock_guard lock(asks->mu);
    asks->at.push_back(now());
  });
  ServicesApiClient client{w.Port()};
  using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;
  using FakeAnswer = zelto_gcode_queue::testing::FakeMotionHost::Answer;
  const auto holds = [](const Frame& f, const char* text) { return f.dump().find(text) != std::string::npos; };
  // Starts a run and gives the id of its form. The start answers with the first form
  // within a second; on a starved machine (this case is in the concurrency set, which
  // runs at the lowest priority) the run can show it later, and goes on all the same,
  // or may already have failed past it (its id is then 0).
  const auto start = [&](const char* id) -> std::optional<std::int64_t> {
    auto form = client.StartServiceBySpecialID(id);
    if (form) return form->id;
    if (MessageOf(form.error()) != kNoFormInTime) {
      ADD_FAILURE() << id << ": " << form.error().Message();
      return std::nullopt;
    }
    // The first form is the first change after the one a fresh run starts with.
    std::int64_t change = 0;
    if (!WaitFor([&] { return (change = client.GetCurrentChangeId().value_or(0)) > 1 || w.Idle(); })) {
      return std::nullopt;
    }
    return change;
  };

  // A homing the motion host answers three seconds after it came, as a short homing
  // does: the cancel meets it on its way. Every request is noted with the moment the
  // motion host took it in.
  std::atomic<Clock::rep> homing_answered{0};
  std::mutex taken_mu;
  std::vector<std::pair<Frame, Clock::rep>> taken;
  const auto answer_homing_late = [&](const Frame& f) -> std::optional<Frame> {
    {
      std::lock_guard lock(taken_mu);
      taken.emplace_back(f, now());
    }
    if (!holds(f, "G28")) return std::nullopt;
    std::this_thread::sleep_for(3s);
    homing_answered = now();
    return std::nullopt;
  };

  struct Case {
    const char* id;
    std::function<bool(const Frame&)> silence;
    bool press_cancel;
    const char* event;  // null: no failure event
    bool late_homing = false;
  } cases[] = {
      {"module", nullptr, false, "no answer before the call's deadline"},
      {"host", [&](const Frame& f) { return holds(f, "M109"); }, false,
       "the motion host did not answer within 0.3 s: M109 S200"},
      {"all-silent", [&](const Frame& f) { return holds(f, "G1 X10") || holds(f, "TURN_OFF_HEATERS"); }, false,
       "the motion host did not answer within 0.3 s: TURN_OFF_HEATERS"},
      {"cancel-module", nullptr, true, "no answer before the call's deadline"},
      {"cancel-host", [&](const Frame& f) { return holds(f, "M109"); }, true,
       "the motion host did not answer within 0.3 s: M109 S200"},
      {"cancel-homing", nullptr, true, nullptr, true},
      {"quick", nullptr, true, nullptr},
  };
  for (const Case& c : cases) {
    w.host.SetSilence(c.silence);
    w.host.SetAnswer(c.late_homing ? FakeAnswer(answer_homing_late) : FakeAnswer());
    homing_answered = 0;
    {
      std::lock_guard lock(taken_mu);
      taken.clear();
    }
    w.host.Clear();
    const std::size_t before = w.Events().size(), calls_before = silent.Accepted();
    ASSERT_TRUE(start(c.id)) << c.id;
    const std::size_t asks_before = asks->Since(0).size();
    if (c.press_cancel) {
      // Pressed once the call waits (the quick lines never wait long).
      ASSERT_TRUE(WaitFor([&] {
        if (silent.Accepted() > calls_before) return true;
        const auto frames = w.host.Frames();
        return std::any_of(frames.begin(), frames.end(),
                           [&](const Frame& f) { return holds(f, "M109") || holds(f, "G1 X1") || holds(f, "G28"); });
      })) << c.id;
      auto change = client.GetCurrentChangeId();
      ASSERT_TRUE(change) << c.id;
      (void)client.SendInteraction("cancel", static_cast<std::int32_t>(*change));
    }
    // Ended by the 0.3 s limits or the answer, long before the 30 s and more of the
    // default limits, with room for a starved machine.
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); }, 20s)) << c.id;
    if (c.late_homing) {
      // The run ended after the answer, and the homing went out once.
      EXPECT_NE(homing_answered.load(), 0) << "the run ended before the homing was answered";
      const auto frames = w.host.Frames();
      EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return holds(f, "G28"); }), 1)
          << "the homing was sent again";
      // The procedure's call came back with the homing's answer, and the procedure took
      // the press it found then.
      EXPECT_TRUE(homing_run->took_cancel) << "the procedure did not find the cancel after its call";
      EXPECT_GE(homing_run->returned.load(), homing_answered.load()) << "the homing's call ended before its answer";
      // The run's end began after the answer: its ask of the playback came after it,
      // and so did every line behind the homing (the end step's parking, the restores'
      // TURN_OFF_HEATERS).
      const auto end_asks = asks->Since(asks_before);
      EXPECT_FALSE(end_asks.empty()) << "the run's end did not ask the playback";
      for (const Clock::rep at : end_asks) {
        EXPECT_GE(at, homing_answered.load()) << "the playback was asked before the homing's answer";
      }
      std::lock_guard lock(taken_mu);
      const auto homing_at =
          std::find_if(taken.begin(), taken.end(), [&](const auto& t) { return holds(t.first, "G28"); });
      ASSERT_NE(homing_at, taken.end());
      std::vector<std::string> after;
      for (auto t = std::next(homing_at); t != taken.end(); ++t) {
        EXPECT_GE(t->second, homing_answered.load()) << t->first.dump();
        if (holds(t->first, "G0 X5 Y5")) after.push_back("parking");
        if (holds(t->first, "TURN_OFF_HEATERS")) after.push_back("heaters off");
      }
      EXPECT_EQ(after, (std::vector<std::string>{"parking", "heaters off"})) << "the end steps, then the restores";
    }
    std::vector<logger::LoggerEvent> failures;
    const auto all = w.Events();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].code == kEventServiceFailed) failures.push_back(all[i]);
    }
    if (c.event == nullptr) {
      EXPECT_TRUE(failures.empty()) << c.id << ": " << (failures.empty() ? "" : failures[0].additional_data);
    } else {
      ASSERT_EQ(failures.size(), 1u) << c.id;
      EXPECT_NE(failures[0].additional_data.find(c.event), std::string::npos) << c.id << ": " << failures[0].additional_data;
    }
    // The restores turned the heaters off after the failed call, on a connection that
    // was not stuck behind it.
    bool off = false;
    for (const Frame& f : w.host.Frames()) off = off || holds(f, "TURN_OFF_HEATERS");
    EXPECT_TRUE(off) << c.id;
  }
  w.host.SetSilence({});

  // A playback that takes its status request in and never answers, at the end of a run
  // that went well: each unanswered ask waits a whole module-call limit, and no start
  // is taken meanwhile, so the run's end asks once and, unable to tell whether a print
  // is paused, switches off all it reaches, as without a print. A procedure whose own
  // end step shuts off asks once more for it.
  struct SilentPlayback {
    const char* id;
    const char* press;
    std::size_t asks;  // by the procedure and the run's end together
  } silent_playback[] = {{"ends-well", "continue", 1}, {"shut-off", "finish", 2}};
  for (const SilentPlayback& r : silent_playback) {
    w.host.Clear();
    auto done = start(r.id);
    ASSERT_TRUE(done) << r.id;
    const std::size_t asks_before = asks->Since(0).size();
    w.player_hangs = true;
    const auto pressed = Clock::now();
    (void)client.SendInteraction(r.press, static_cast<std::int32_t>(*done));
    // The unanswered asks and a limit's room for the rest of the run's end.
    const auto deadline = pressed + static_cast<long>(r.asks + 1) * limits.module_call;
    EXPECT_TRUE(WaitFor([&] { return w.Idle(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
        << r.id << ": not idle within " << r.asks + 1 << " limits of the press";
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); }, 30s)) << r.id;
    w.player_hangs = false;
    EXPECT_EQ(asks->Since(asks_before).size(), r.asks) << r.id << ": the playback was asked again";
    bool off = false;
    for (const Frame& f : w.host.Frames()) off = off || holds(f, "TURN_OFF_HEATERS");
    EXPECT_TRUE(off) << r.id << ": the shut-off did not get past the playback's silence";
  }

  // During a paused print whose file the streamer never names, the shut-off still sets
  // the tools it may switch to 0 (the job's idle temperatures unknown).
  w.host.Clear();
  auto done = start("shut-off");
  ASSERT_TRUE(done);
  w.playing = true;
  w.streamer_hangs = true;
  (void)client.SendInteraction("finish", static_cast<std::int32_t>(*done));
  ASSERT_TRUE(WaitFor([&] { return w.Idle(); }));
  w.streamer_hangs = false;
  w.playing = false;
  bool off = false;
  for (const Frame& f : w.host.Frames()) off = off || holds(f, "HEATER=tool_0 TARGET=0");
  EXPECT_TRUE(off) << "the shut-off did not get past the streamer's silence";

  auto next = start("quick");
  ASSERT_TRUE(next);
  (void)client.SendInteraction("cancel", static_cast<std::int32_t>(*next));
  EXPECT_TRUE(WaitFor([&] { return w.Idle(); }));
}

// A procedure that does not keep the bed where it is: the end of its run parks the head
// for a preheat of a heated chamber.
class ProcedureThatMoves final : public TestProcedure {
 public:
  using TestProcedure::TestProcedure;
  bool KeepsBedPosition() override { return false; }
};

// The preheat on with a heated chamber: the end of a run parks the head at the preheat's
// axes, then sets the preheat again. The playback takes a print's start at any time (the
// slicer link's too) and reports it at once, while the print waits for the queue that
// the run still holds. A print that starts while the head parks keeps the printer as it
// finds it: the run's end asks the playback again after the park, switches nothing off,
// sets none of the preheat's targets, drops the preheat and gives the print the queue.
// With no print the preheat is set again; a silent playback is asked once and nothing
// parks.
TEST(ServicesModule, APrintStartedWhileTheRunsEndParksKeepsItsHeaters) {
  using Frame = zelto_gcode_queue::testing::FakeMotionHost::Frame;
  const auto holds = [](const Frame& f, const char* text) { return f.dump().find(text) != std::string::npos; };
  CallLimits limits;
  limits.module_call = 2s;
  ServicesWorld w({{"hidden", std::nullopt, std::make_shared<ProcedureThatMoves>("moves", true, OnePage())}}, 11,
                  false, limits);
  // The material the preheat heats for: the bed at its first layer's 85 °C, the chamber
  // at 40 °C with the recirculation at 30 %.
  material_profiles::Profile material;
  material.Name = "PETG";
  material.TableTemp = 80;
  material.FlTableTemp = 85;
  material.ChamberTemp = 40;
  material.FanCirculationPrc = 30;
  material_profiles::cacher::MaterialCache().NotifyChanged(0, material);
  struct Restore {
    ServicesWorld& w;
    ~Restore() {
      w.store.DisablePreheat();
      material_profiles::cacher::MaterialCache().Clear();
    }
  } restore{w};
  ASSERT_TRUE(w.store.SetChamberIsUsedState(true));
  const auto asks = std::make_shared<std::atomic<int>>(0);
  w.player.engine->Use([asks](webengine::Context& c) {
    if (c.Method() == "POST" && c.Path() == "/") ++*asks;
  });
  ServicesApiClient client{w.Port()};

  struct Case {
    const char* name;
    bool print_starts;     // while the park waits for its moves
    bool playback_silent;  // from the press on
    int asks;              // by the run's end
    bool parks;
    std::vector<const char*> after_park;  // the lines behind the park, each to be there
    std::vector<std::string> bed;         // the bed's targets
    bool preheat_after;
  } cases[] = {
      {"no print: the preheat set again", false, false, 2, true,
       {"TURN_OFF_HEATERS", "SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"}, {"bed: target 0", "bed: target 85"},
       true},
      {"a print started during the park: nothing touched", true, false, 2, true, {}, {}, false},
      {"a silent playback: asked once, no park, all off", false, true, 1, false, {"TURN_OFF_HEATERS"},
       {"bed: target 0"}, false},
  };
  for (const Case& c : cases) {
    w.store.SetPreheatState(true);
    w.store.SetPreheatParkingAxes("xyz");
    // The park's wait for its moves is held until the print, when there is one, has
    // started and found the queue taken.
    const auto parking = std::make_shared<common::Signal>();
    const auto parked = std::make_shared<common::Signal>();
    w.host.SetAnswer([parking, parked, holds](const Frame& f) -> std::optional<Frame> {
      if (holds(f, "DRAV_WAIT_MOVES")) {
        parking->Fire();
        (void)parked->WaitFor(20s);
      }
      return std::nullopt;
    });
    // A case that stops early still lets the motion host answer.
    struct Release {
      std::shared_ptr<common::Signal> parked;
      ~Release() { parked->Fire(); }
    } release{parked};
    w.host.Clear();
    w.recorder->ClearEvents();
    // The start answers with the first form within a second; on a starved machine the
    // run shows it later, as the first change after the one it starts with.
    auto form = client.StartServiceBySpecialID("moves");
    std::int64_t page = form ? form->id : 0;
    if (!form) {
      ASSERT_EQ(MessageOf(form.error()), kNoFormInTime) << c.name;
      ASSERT_TRUE(WaitFor([&] { return (page = client.GetCurrentChangeId().value_or(0)) > 1; })) << c.name;
    }
    const int asks_before = asks->load();
    w.player_hangs = c.playback_silent;
    (void)client.SendInteraction("continue", static_cast<std::int32_t>(page));
    if (c.parks) {
      ASSERT_TRUE(parking->WaitFor(20s)) << c.name << ": the run's end did not park";
      if (c.print_starts) {
        w.playing = true;
        const auto refused = w.queue->Acquire("gcode-player");
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(MessageOf(refused.error()), "Already locked by services") << c.name << ": the print waits for it";
      }
    }
    parked->Fire();
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); }, 20s)) << c.name;
    w.player_hangs = false;
    EXPECT_EQ(asks->load() - asks_before, c.asks) << c.name;

    const auto frames = w.host.Frames();
    const auto park =
        std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return holds(f, "DRAV_WAIT_MOVES"); });
    EXPECT_EQ(park != frames.end(), c.parks) << c.name;
    std::vector<std::string> after;
    for (auto f = park == frames.end() ? frames.begin() : std::next(park); f != frames.end(); ++f) {
      if (holds(*f, "TURN_OFF_HEATERS") || holds(*f, "SET_HEATER_TEMPERATURE") || holds(*f, "SET_FAN_SPEED")) {
        after.push_back(f->dump());
      }
    }
    for (const char* line : c.after_park) {
      EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const std::string& f) { return f.contains(line); }))
          << c.name << ": no " << line << " in " << ::testing::PrintToString(after);
    }
    if (c.after_park.empty()) {
      EXPECT_TRUE(after.empty()) << c.name << ": " << ::testing::PrintToString(after);
    }
    std::vector<std::string> bed;
    for (const std::string& e : w.recorder->Events()) {
      if (e.starts_with("bed: target")) bed.push_back(e);
    }
    EXPECT_EQ(bed, c.bed) << c.name;
    EXPECT_EQ(w.store.GetPreheatState(), c.preheat_after) << c.name;

    if (c.print_starts) {
      // The run gave the queue back: the waiting print takes it.
      auto token = w.queue->Acquire("gcode-player");
      ASSERT_TRUE(token) << c.name << ": " << token.error().Message();
      EXPECT_TRUE(w.queue->Release(*token));
      w.playing = false;
    }
  }
}

// The bed heat manager as the library sees it, but its state cannot be read.
class UnreadableBed final : public gcode_handling::services::TableHeatManagerApiClient {
 public:
  explicit UnreadableBed(std::shared_ptr<gcode_handling::services::TableHeatManagerApiClient> inner)
      : inner_(std::move(inner)) {}
  common::Result<gcode_handling::services::TableHeaterState> GetState() override {
    return common::Fail(common::kGenericError, "bed manager unreachable");
  }
  common::Status SetTemperature(int target) override { return inner_->SetTemperature(target); }
  common::Result<double> SetTemperatureImmediately(int target) override { return inner_->SetTemperatureImmediately(target); }

 private:
  std::shared_ptr<gcode_handling::services::TableHeatManagerApiClient> inner_;
};

TEST(ServicesModule, APausedPrintGetsItsTargetsBackAndOnlyTargetsThatWereRead) {
  struct Case {
    const char* name;
    bool playing;
    bool bed_readable;
    std::optional<int> bed_after;  // the last bed target set, if any
    bool nozzle_back;
  } cases[] = {
      {"paused print", true, true, 60, true},
      {"bed manager unreadable", true, false, 60, true},  // the heater read's 60, never 0
      {"no print", false, true, 0, false},              // the heaters go off as usual
  };
  for (const auto& c : cases) {
    auto proc = std::make_shared<TestProcedure>("hot", true, [](ServiceUiTracker& t, services_base::Library* lib) {
      // The first form comes before the heater lines: the start answers within a second,
      // and two round trips to the motion host on a loaded machine can take longer.
      t.SetFullForm(fixed_layouts::Make(LayoutNotify, "heating"), {});
      const std::string tool = lib->Lib()->Printer.GetAllTools()[0]->GetSectionName();
      ASSERT_TRUE(lib->Lib()->SetTemperature(tool, 250)());
      ASSERT_TRUE(lib->Lib()->SetTemperature("heater_bed", 0)());
      t.SetFullForm(fixed_layouts::Make(LayoutNotify, "hot"), {{"OK", false, "finish"}});
    });
    ServicesWorld w({{"hidden", std::nullopt, proc}});
    w.playing = c.playing;
    const std::string tool = w.model.GetAllTools()[0]->GetSectionName();
    w.recorder->SetHeater(tool, {200, 215});
    w.recorder->SetHeater("heater_bed", {60, 60});
    if (!c.bed_readable) {
      w.decorate_library = [](gcode_handling::ActionsLib& lib) {
        lib.TableHeatManager = std::make_shared<UnreadableBed>(lib.TableHeatManager);
      };
    }
    ServicesApiClient client{w.Port()};
    ASSERT_TRUE(client.StartServiceBySpecialID("hot")) << c.name;
    ASSERT_TRUE(WaitFor([&] { return w.Idle(); })) << c.name;

    std::optional<int> bed;
    for (const auto& e : w.recorder->Events()) {
      if (e.starts_with("bed: target ")) bed = std::stoi(e.substr(e.rfind(' ') + 1));
    }
    EXPECT_EQ(bed, c.bed_after) << c.name;
    std::vector<std::string> nozzle;
    const std::string set = "SET_HEATER_TEMPERATURE HEATER=" + gcode_handling::HeaterShortName(tool) + " TARGET=";
    for (const auto& f : w.host.Frames()) {
      const std::string text = f.dump();
      if (auto at = text.find(set); at != std::string::npos) nozzle.push_back(text.substr(at + set.size(), 3));
    }
    ASSERT_FALSE(nozzle.empty()) << c.name;
    EXPECT_EQ(nozzle.front(), "250") << c.name;
    EXPECT_EQ(nozzle.back() == "215", c.nozzle_back) << c.name;
  }
}

}  // namespace
}  // namespace varnod::modules::services
