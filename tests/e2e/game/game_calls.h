// The services-module calls of the game's end-to-end test and benchmark, made inside a
// side's network.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "common/json.h"
#include "tests/e2e/game/game_world.h"
#include "tests/e2e/server/world.h"
#include "tests/e2e/services/printer_world.h"

namespace e2e::game {

using common::Json;
using namespace std::chrono_literals;

inline constexpr int kLayoutBattleship = 7;

// The reply's JSON for a 200, else {"status": the status}; null without a reply.
// `port` is the services module's: the test's own by default, the printer server's for
// the module that the side's GUI talks to.
inline Json Call(const Side& side, const std::string& method, const std::string& path, const Json& body = nullptr,
                 int port = e2e::services::kServicesPort) {
  return side.InNet([&] {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(30s);
    httplib::Result r = method == "GET" ? cli.Get(path) : cli.Post(path, body.dump(), "application/json");
    if (!r) return Json();
    Json out = Json::parse(r->body, nullptr, false);
    return r->status == 200 && !out.is_discarded() ? out : Json{{"status", r->status}};
  });
}

inline Json Form(const Side& side, int port = e2e::services::kServicesPort) {
  return Call(side, "GET", "/full_form", nullptr, port);
}
inline Json Layout(const Json& form) { return form.is_object() ? form.value("layout", Json::object()) : Json::object(); }
inline std::string Title(const Json& form) { return Layout(form).value("title", ""); }
// A member of the game form's widget data ("own", "enemy", "printer").
inline std::string Board(const Json& form, const char* key) {
  const Json data = Layout(form).value("widget_data", Json::object());
  return data.is_object() && data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : "";
}

// Answers `id` on whichever form is current until `done` holds for the current form:
// the game form changes by itself (the printer's status), and an answer to the form
// before is dropped.
inline bool Press(const Side& side, const std::string& id, const std::function<bool(const Json&)>& done,
                  std::chrono::seconds within = 60s, int port = e2e::services::kServicesPort) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json form = Form(side, port);
    if (form.is_object() && form.contains("id")) {
      if (done(form)) return true;
      (void)Call(side, "POST", "/interact", Json{{"id", id}, {"updId", form["id"]}}, port);
      if (WaitFor([&] { return done(Form(side, port)); }, 3s)) return true;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  return false;
}

// Starts the game on `side` through its services module against `opponent`, places a
// random fleet and declares it ready.
inline void JoinGame(const Side& side, const std::string& opponent) {
  const Json list = Call(side, "GET", "/list");
  int index = -1;
  for (const Json& d : list.value("groups", Json::object()).value("hidden", Json::array())) {
    if (d.value("name", "") == "Морской бой") index = d.value("index", -1);
  }
  ASSERT_GE(index, 0) << list.dump();
  (void)Call(side, "POST", "/start", Json{{"services_group", "hidden"}, {"service_index", index}});
  ASSERT_TRUE(Press(side, "input_field:opponent:" + opponent,
                    [&](const Json& f) { return f.dump().find("\"" + opponent + "\"") != std::string::npos; }))
      << Form(side).dump();
  ASSERT_TRUE(Press(side, "continue", [](const Json& f) { return Layout(f).value("type", -1) == kLayoutBattleship; }))
      << Form(side).dump();
  ASSERT_TRUE(Press(side, "random", [](const Json& f) {
    const std::string own = Board(f, "own");
    return std::count(own.begin(), own.end(), 'S') == 20;
  }));
  ASSERT_TRUE(Press(side, "continue", [](const Json& f) { return Title(f) != "Расставьте корабли"; })) << Form(side).dump();
}

}  // namespace e2e::game
