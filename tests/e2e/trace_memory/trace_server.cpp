// A module engine with a route whose handler fails, so that every request to it is
// logged by the engine's recovery step with the stack trace of the failure (GET /fail),
// and one that holds its worker for a moment and succeeds (GET /busy), with which a test
// makes the workers that the failing requests will run on.
// Started by the end-to-end tests: trace_server; it serves a free port of 127.0.0.1 and
// prints the port's number on a line of its own.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/error.h"
#include "server/core/webengine/module_engine.h"

int main() {
  using namespace varnod::webengine;
  auto m = NewModuleEngine("trace-test", [] { return false; });
  m.docs->Routes().GET("/fail", [](Context&) { common::PanicWith("the handler failed on purpose"); });
  m.docs->Routes().GET("/busy", [](Context& c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.Status(200);
  });
  if (auto st = m.engine->Serve("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("%d\n", m.engine->Port());
  std::fflush(stdout);
  for (;;) ::pause();
}
