// A module engine with one route that receives files, as an upload module declares it:
// POST /upload takes a multipart form and moves its field "file" to
// <destination>/<n>. Started by the end-to-end tests: upload_server <port> <spool dir>
// <destination dir>.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/format.h"
#include "server/core/webengine/module_engine.h"

int main(int argc, char** argv) {
  using namespace varnod::webengine;
  if (argc != 4) {
    std::fprintf(stderr, "usage: upload_server <port> <spool dir> <destination dir>\n");
    return 2;
  }
  const std::string port = argv[1], spool = argv[2], destination = argv[3];
  auto m = NewModuleEngine("upload-test", [] { return false; });
  std::atomic<int> next{0};
  m.docs->Routes().POST("/upload", [&](Context& c) {
    auto form = c.ParseMultipart();
    const MultipartFile* f = form ? form->File("file") : nullptr;
    if (f == nullptr) return c.Status(400);
    auto st = f->SaveTo(common::Sprintf("%s/%d", destination, next++));
    c.Status(st ? 200 : 500);
  }, {}, {.max_body = 1ull << 30, .body_to_files = true, .spool_dir = spool});
  if (auto st = m.engine->Serve("127.0.0.1:" + port); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  for (;;) ::pause();
}
