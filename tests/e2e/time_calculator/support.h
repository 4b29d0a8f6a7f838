// What the calculator's tests and benchmark share: a synthetic print job, reading a
// file, and a connection to a zelto that has reached a state.
#pragma once

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <source_location>
#include <sstream>
#include <string>
#include <thread>

#include "common/error.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The `result` of a reply; null, failing the case with the reply shown, for an error
// or no reply.
inline zelto::value::Value Result(const zelto::value::Value& reply,
                                  std::source_location where = std::source_location::current()) {
  return Member(reply, {"result"}, where);
}

// A connection to the socket once the host reports `state`, or null after 10 s. Until
// then a reply without that state is no failure: the host is still starting.
inline std::unique_ptr<Client> ConnectWhen(const std::string& socket_path, const std::string& state) {
  for (int i = 0; i < 500; ++i) {
    auto c = std::make_unique<Client>(socket_path);
    if (c->connected()) {
      const zelto::value::Value info = c->Call("info");
      const zelto::value::Value* r = info.Find("result");
      const zelto::value::Value* s = r != nullptr ? r->Find("state") : nullptr;
      if (s != nullptr && *s == zelto::value::Value(state)) return c;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// Asks the calculator on `client` for a fresh cycle and returns a connection to it once
// it is ready, or the reason it could not: the restart's reply was not its empty result,
// the old cycle kept its connection, or the new cycle did not come back (the old
// connection is gone either way). The new connection is dialled only after the old
// cycle has closed the old one.
inline common::Result<std::unique_ptr<Client>> RestartCalculator(std::unique_ptr<Client> client,
                                                                 const std::string& socket_path) {
  const zelto::value::Value reply = client->Call("time_calculator/restart");
  const zelto::value::Value* result = reply.Find("result");
  if (result == nullptr || *result != zelto::value::Value(zelto::value::Map{})) {
    return common::Fail(common::Error("the restart did not answer with its empty result"));
  }
  if (!client->WaitForClose(std::chrono::seconds(10))) {
    return common::Fail(common::Error("the old cycle did not close its connection within 10 s"));
  }
  client.reset();
  auto next = ConnectWhen(socket_path, "ready");
  if (!next) return common::Fail(common::Error("the calculator did not come back ready after its restart"));
  return next;
}

// A synthetic print job: layers of short extruding XY moves on a serpentine path, a
// Z move, a retraction and an unretraction at every layer change, and a dwell every
// tenth layer. Every layer begins and ends with an XY move, so the job's motion starts
// and ends on the tool head's own queue.
struct JobShape {
  int layers = 3;
  int moves_per_layer = 60;
  double segment = 2.0;   // mm per XY move
  double feed = 3600;     // mm/min of the XY moves
  double layer_height = 0.3;
};

inline std::string SyntheticJob(const JobShape& shape) {
  std::string out = "M83\nG1 X20 Y20 F9000\n";
  char line[128];
  double x = 20, y = 20, dir = 1;
  for (int layer = 0; layer < shape.layers; ++layer) {
    std::snprintf(line, sizeof(line), "G1 E-0.8 F2100\nG1 Z%.3f F600\nG1 E0.8 F2100\n",
                  (layer + 1) * shape.layer_height);
    out += line;
    if (layer % 10 == 9) out += "G4 P500\n";
    for (int i = 0; i < shape.moves_per_layer; ++i) {
      x += dir * shape.segment;
      if (x > 200 || x < 20) {
        dir = -dir;
        x += 2 * dir * shape.segment;
        y += shape.segment;
        if (y > 200) y = 20;
      }
      std::snprintf(line, sizeof(line), i == 0 ? "G1 X%.3f Y%.3f E%.5f F%.0f\n" : "G1 X%.3f Y%.3f E%.5f\n", x, y,
                    shape.segment * 0.05, shape.feed);
      out += line;
    }
  }
  return out;
}

}  // namespace e2e
