// The power-loss offer as a user meets it: `varnod --gui` under a private Xvfb against the
// real `varnod --server` and the real zelto on the simulated board, in one private world
// whose settings store holds an interrupted print's layer. The touchscreen reaches the
// power-restore module through a resolver of the test's own that points it at a
// recording relay, so every request of the offer is seen. While the offer is open, a
// server notification takes its card away: nothing is deleted, the restore data is still
// offered by the module, and the offer comes back once the notification is closed. Only
// the user's "Отменить" then sends the delete. In a second world with hot swap on, the
// warning before a plain job's start is taken away the same way: no print starts, the
// warning comes back, and only its "Продолжить" starts the print. A picture of every
// screen is kept in the test's output ("gui_screenshots").
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "server/core/storage/storage.h"
#include "tests/e2e/support/gui_world.h"

namespace {

using common::Json;
using e2e::Bytes;
using e2e::Call;
using e2e::Changed;
using e2e::KeepScreenshot;
using e2e::ReadFile;
using e2e::WaitFor;
using namespace std::chrono_literals;

// Ports of the module list: the resolver's port plus one plus the module's index.
constexpr int kResolver = 28710;
constexpr int kPowerRestore = 28710 + 1 + 25;
constexpr int kNotifications = 28710 + 1 + 27;
constexpr char kStore[] = "/storage/dravserver/";
constexpr char kJob[] = "/storage/jobs/cut.gcode";
// The notification's single button, and the left of its two.
constexpr std::array<int, 2> kSingleButton{400, 404};
constexpr std::array<int, 2> kLeftButton{200, 404};

// The power-restore module behind a relay that records each request ("DELETE /"), and a
// resolver that answers as the server's own but names the relay for that module.
class RecordingRelay {
 public:
  RecordingRelay() {
    relay_.Get(".*", [this](const httplib::Request& q, httplib::Response& r) { forward(q, r); });
    relay_.Put(".*", [this](const httplib::Request& q, httplib::Response& r) { forward(q, r); });
    relay_.Post(".*", [this](const httplib::Request& q, httplib::Response& r) { forward(q, r); });
    relay_.Delete(".*", [this](const httplib::Request& q, httplib::Response& r) { forward(q, r); });
    resolver_.Post("/", [this](const httplib::Request&, httplib::Response& r) {
      httplib::Client server("127.0.0.1", kResolver);
      server.set_read_timeout(10, 0);
      auto table = server.Post("/");
      if (!table || table->status != 200) {
        r.status = 502;
        return;
      }
      Json names = Json::parse(table->body, nullptr, false);
      if (!names.is_object()) {
        r.status = 502;
        return;
      }
      names["power-restore"] = relayPort_;
      r.set_content(names.dump(), "application/json");
    });
    relayPort_ = relay_.bind_to_any_port("127.0.0.1");
    resolverPort_ = resolver_.bind_to_any_port("127.0.0.1");
    threads_.emplace_back([this] { relay_.listen_after_bind(); });
    threads_.emplace_back([this] { resolver_.listen_after_bind(); });
  }
  ~RecordingRelay() {
    relay_.stop();
    resolver_.stop();
    for (auto& t : threads_) t.join();
  }
  int ResolverPort() const { return resolverPort_; }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool Saw(const std::string& request) {
    const auto seen = Seen();
    return std::find(seen.begin(), seen.end(), request) != seen.end();
  }

 private:
  void forward(const httplib::Request& q, httplib::Response& r) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(q.method + " " + q.path);
    }
    httplib::Client module("127.0.0.1", kPowerRestore);
    module.set_read_timeout(30, 0);
    const std::string type = q.get_header_value("Content-Type").empty() ? "application/json"
                                                                         : q.get_header_value("Content-Type");
    httplib::Result answer = q.method == "GET"      ? module.Get(q.path)
                             : q.method == "PUT"    ? module.Put(q.path, q.body, type)
                             : q.method == "POST"   ? module.Post(q.path, q.body, type)
                                                    : module.Delete(q.path);
    if (!answer) {
      r.status = 502;
      return;
    }
    r.status = answer->status;
    r.set_content(answer->body, answer->get_header_value("Content-Type"));
  }

  httplib::Server relay_, resolver_;
  int relayPort_ = 0, resolverPort_ = 0;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

class GuiQuestions : public e2e::GuiWorld {
 protected:
  GuiQuestions() : GuiWorld(Options()) {}

  static e2e::GuiWorldOptions Options() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-ASK-3","mileage":1,"print_time":2,"hwcfg":1})";
    // The LED manager takes the notifications' effects.
    options.printer_config = [](int port) { return e2e::Type14Config(port, "", "\n[dravled]\nR: PG0\nG: PG1\nB: PG2\n"); };
    return options;
  }

  // A print that the power cut at its third layer: the store keeps the layer and the job.
  void BeforeServer() override {
    std::filesystem::create_directories(std::filesystem::path(kJob).parent_path());
    std::ofstream(kJob) << "G1 X10 Y10 F3000\n;LAYER:3\nG1 X20 Y20\n";
    std::filesystem::create_directories(kStore);
    varnod::storage::Storage store;
    ASSERT_TRUE(store.Open(kStore));
    ASSERT_TRUE(store.SaveCurrentLayer(3));
    ASSERT_TRUE(store.SetLastPrintPath(kJob));
    ASSERT_TRUE(store.Close());
  }

  // `varnod --gui` as StartGuiToStandby starts it, but looking modules up through the
  // relay's resolver.
  void StartGuiThroughTheRelay(int resolver_port) {
    const std::string tmp = "/tmp/gui";
    std::filesystem::create_directories(tmp);
    gui_ = std::make_unique<gallery_e2e::Process>(
        std::vector<std::string>{e2e::VarnodPath(), "--gui", "--autotest_port=0",
                                 "--resolver_port=" + std::to_string(resolver_port)},
        std::vector<std::string>{"TMPDIR=" + tmp});
    auto port = gui_->WaitLine("autotest listening on 127.0.0.1:", 60s);
    ASSERT_TRUE(port) << gui_->All();
    hook_ = std::make_unique<e2e::Hook>(std::stoi(*port));
    ASSERT_TRUE(hook_->ok());
  }

  static bool Restorable() {
    const auto [code, status] = Call(kPowerRestore, "GET", "/");
    return code == 200 && status.value("is_ready", false) && status.value("from_layer", false);
  }
  // A card covers the screen's middle in white.
  bool CardUp() { return e2e::At(hook_->Screen(), 50, 300) == (std::array<int, 3>{255, 255, 255}); }
};

TEST_F(GuiQuestions, AnOfferAnotherNoticeTookAwayDeletesNothingAndComesBack) {
  ASSERT_TRUE(WaitFor(Restorable, 60s)) << Call(kPowerRestore, "GET", "/").second.dump() << ReadFile(e2e::kServerLog);
  RecordingRelay relay;
  ASSERT_GT(relay.ResolverPort(), 0);
  ASSERT_NO_FATAL_FAILURE(StartGuiThroughTheRelay(relay.ResolverPort()));

  // Standby, and on it the offer.
  ASSERT_TRUE(WaitFor([&] { return relay.Saw("GET /") && CardUp(); }, 90s)) << GuiLog();
  const Bytes offer = Settled();
  KeepScreenshot("offer", offer);

  // A server notification takes the offer's card away.
  const Json notice = {{"id", "e2e-notice"},
                       {"title", "Уведомление"},
                       {"sub_title", "Уведомление сервера"},
                       {"description", "Заменяет вопрос о продолжении печати."},
                       {"led_fx", {{"fx", "solid"}, {"fx_data", {{"solid_color", {1, 1, 1}}}}, {"fx_transition_duration", 0}, {"fx_start_pos", 0}}},
                       {"resolve_options", nullptr}};
  const auto [queued, why] = Call(kNotifications, "POST", "/", notice);
  ASSERT_EQ(queued, 200) << why.dump();
  ASSERT_TRUE(WaitFor([&] { return Changed(offer, hook_->Screen(), 0, 56) > 2000; }, 30s)) << GuiLog();
  const Bytes replaced = Settled();
  KeepScreenshot("offer_replaced", replaced);
  // The replaced question is no "Отменить": the restore data stays (the delete came within
  // a second when it was taken for one).
  EXPECT_FALSE(WaitFor([&] { return relay.Saw("DELETE /"); }, 2s)) << ::testing::PrintToString(relay.Seen());
  EXPECT_TRUE(Restorable());

  // Closed by its "Закрыть", the notification goes and the offer is back, as it was.
  ASSERT_TRUE(e2e::TapUntil(*hook_, kSingleButton[0], kSingleButton[1],
                            [&] { return Changed(offer, hook_->Screen(), 0, 56) < 100; }, 15s))
      << "the offer did not come back\n" << GuiLog();
  KeepScreenshot("offer_again", hook_->Screen());
  // All that time nothing was deleted, and the module still offers the restore.
  EXPECT_FALSE(relay.Saw("DELETE /")) << ::testing::PrintToString(relay.Seen());
  EXPECT_TRUE(Restorable());

  // Only the user's "Отменить" deletes.
  ASSERT_TRUE(e2e::TapUntil(*hook_, kLeftButton[0], kLeftButton[1], [&] { return relay.Saw("DELETE /"); }, 10s))
      << ::testing::PrintToString(relay.Seen()) << GuiLog();
  KeepScreenshot("offer_declined", Settled());
}

// A plain job's start with hot swap on asks first; a server notification that takes the
// question away starts nothing, the question is back once the notification is closed, and
// only its "Продолжить" starts the print.
class GuiStartQuestion : public e2e::GuiWorld {
 protected:
  GuiStartQuestion() : GuiWorld(GuiQuestionsOptions()) {}
  static e2e::GuiWorldOptions GuiQuestionsOptions() {
    e2e::GuiWorldOptions options;
    options.fram_boot = R"({"state":"ok","serial":"E2E-ASK-4","mileage":1,"print_time":2,"hwcfg":1})";
    options.printer_config = [](int port) { return e2e::Type14Config(port, "", "\n[dravled]\nR: PG0\nG: PG1\nB: PG2\n"); };
    return options;
  }
  void BeforeServer() override {
    std::filesystem::create_directories(std::filesystem::path(kStartJob).parent_path());
    std::ofstream(kStartJob) << "G90\nM83\nG1 X20 E0.1 F1200\nG1 X0 E0.1 F1200\n";
    std::filesystem::create_directories(kStore);
    varnod::storage::Storage store;
    ASSERT_TRUE(store.Open(kStore));
    ASSERT_TRUE(store.SetHotswapState(true));
    ASSERT_TRUE(store.Close());
  }
  // A question's card with two buttons: white between them, the primary one at the right
  // (the preview's own start button lies where the gap is).
  bool TwoButtonCardUp() {
    const Bytes s = hook_->Screen();
    const std::array<int, 3> white{255, 255, 255};
    return s.size() == 800u * 480 * 3 && e2e::At(s, 400, 404) == white && e2e::At(s, 600, 404) != white &&
           e2e::At(s, 50, 300) == white;
  }
  static constexpr char kStartJob[] = "/storage/jobs/swap.gcode";
};

Json SettingValue(const std::string& id) {
  const auto [code, list] = Call(28728, "GET", "/settings");
  if (code != 200 || !list.is_array()) return Json();
  for (const auto& group : list) {
    for (const auto& entry : group) {
      if (entry.value("ID", "") == id) return entry["Value"];
    }
  }
  return Json();
}

bool Started() {
  const Json status = e2e::PlayerStatus();
  return status.value("is_playing", false) || !status.value("reading_id", "").empty();
}

TEST_F(GuiStartQuestion, AReplacedHotSwapQuestionStartsNothingAndComesBack) {
  ASSERT_EQ(SettingValue("hotswap"), Json(true)) << ReadFile(e2e::kServerLog);
  constexpr int kPrintList = 28729;
  const Json list = {{"name", "Замена"},
                     {"id", "pl-swap"},
                     {"tasks", {{{"uid", "t-swap"}, {"name", "Деталь"}, {"task_path", kStartJob}, {"taskType", 0},
                                 {"print_qty", 1}, {"printed_qty", 0}, {"missing", false}}}}};
  const auto [made, why] = Call(kPrintList, "PUT", "/create_printlist", list);
  ASSERT_EQ(made, 200) << why.dump();

  Bytes screen;
  ASSERT_NO_FATAL_FAILURE(StartGuiToStandby(screen));
  // Standby -> print lists -> the list's tasks -> the job's preview.
  for (const auto& [name, x, y] : {std::tuple{"swap_print_lists", 597, 408}, std::tuple{"swap_tasks", 400, 208},
                                   std::tuple{"swap_preview", 400, 208}}) {
    auto next = TapToNextScreen(x, y, screen);
    ASSERT_TRUE(next) << "no step to " << name << "\n" << GuiLog();
    screen = std::move(*next);
    KeepScreenshot(name, screen);
  }
  screen = Settled(30s);
  // "Начать печать": the hot-swap warning.
  ASSERT_TRUE(e2e::TapUntil(*hook_, 400, 420, [&] { return TwoButtonCardUp(); })) << GuiLog();
  const Bytes question = Settled();
  KeepScreenshot("swap_question", question);
  EXPECT_FALSE(Started());

  const Json notice = {{"id", "e2e-swap-notice"},
                       {"title", "Уведомление"},
                       {"sub_title", "Уведомление сервера"},
                       {"description", "Заменяет вопрос перед печатью."},
                       {"led_fx", {{"fx", "solid"}, {"fx_data", {{"solid_color", {1, 1, 1}}}}, {"fx_transition_duration", 0}, {"fx_start_pos", 0}}},
                       {"resolve_options", nullptr}};
  const auto [queued, text] = Call(kNotifications, "POST", "/", notice);
  ASSERT_EQ(queued, 200) << text.dump();
  ASSERT_TRUE(WaitFor([&] { return Changed(question, hook_->Screen(), 0, 56) > 2000; }, 30s)) << GuiLog();
  KeepScreenshot("swap_question_replaced", Settled());
  // The replaced question is no "Продолжить" (the print started at once when taken for one).
  EXPECT_FALSE(WaitFor(Started, 3s)) << e2e::PlayerStatus().dump();

  ASSERT_TRUE(e2e::TapUntil(*hook_, kSingleButton[0], kSingleButton[1],
                            [&] { return Changed(question, hook_->Screen(), 0, 56) < 100; }, 15s))
      << "the question did not come back\n" << GuiLog();
  EXPECT_FALSE(Started());
  // Its "Продолжить" starts the print.
  ASSERT_TRUE(e2e::TapUntil(*hook_, 600, 404, Started, 15s)) << e2e::PlayerStatus().dump() << GuiLog();
  (void)Call(e2e::kPlayerPort, "PUT", "/cancel");
}

}  // namespace
