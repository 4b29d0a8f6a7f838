// The services-module calls of the game's end-to-end test and benchmark, made inside a
// side's network.
#pragma once

#include <httplib.h>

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
inline Json Call(const Side& side, const std::string& method, const std::string& path, const Json& body = nullptr) {
  return side.InNet([&] {
    httplib::Client cli("127.0.0.1", e2e::services::kServicesPort);
    cli.set_read_timeout(30s);
    httplib::Result r = method == "GET" ? cli.Get(path) : cli.Post(path, body.dump(), "application/json");
    if (!r) return Json();
    Json out = Json::parse(r->body, nullptr, false);
    return r->status == 200 && !out.is_discarded() ? out : Json{{"status", r->status}};
  });
}

inline Json Form(const Side& side) { return Call(side, "GET", "/full_form"); }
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
                  std::chrono::seconds within = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json form = Form(side);
    if (form.is_object() && form.contains("id")) {
      if (done(form)) return true;
      (void)Call(side, "POST", "/interact", Json{{"id", id}, {"updId", form["id"]}});
      if (WaitFor([&] { return done(Form(side)); }, 3s)) return true;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  return false;
}

}  // namespace e2e::game
