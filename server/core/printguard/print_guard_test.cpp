#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "server/core/modframe/resolver.h"
#include "server/core/printguard/build_version.h"
#include "server/core/printguard/print_guard.h"

namespace varnod {
namespace {

class Named : public modframe::IDravModule {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  std::string GetName() const override { return name_; }
  void Start(int, env::Environment) override {}

 private:
  std::string name_;
};

bool CanBind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port whose next five ports are free too (the resolver's table needs port+1..port+5).
// The block is taken below the kernel's ephemeral range, where the ports that other
// tests run in parallel are given at random cannot land in it.
int FreePortBlock() {
  unsigned seed = static_cast<unsigned>(::getpid());
  for (int attempt = 0; attempt < 200; ++attempt) {
    seed = seed * 1103515245u + 12345u;
    const int base = 20000 + static_cast<int>((seed >> 8) % 12000);
    bool all = true;
    for (int p = base; p <= base + 5 && all; ++p) all = CanBind(p);
    if (all) return base;
  }
  return 45000;
}

TEST(PrintGuard, RefusesWhileAJobIsLoadedAndWhenThePlaybackCannotBeAsked) {
  const int base = FreePortBlock();
  modframe::SetResolverPortForTesting(base);
  // The playback module sits at index 4, as in the real list.
  modframe::ModuleList list(5);
  list[4] = std::make_shared<Named>("gcode-player");
  list[0] = std::make_shared<Named>("logger");
  auto guarded = webengine::NewModuleEngine("guarded", [] { return false; });
  guarded.docs->Routes().POST("/reset", [](webengine::Context& c) {
    if (!printguard::Allow(c)) return;
    c.String(200, "reset done");
  });
  ASSERT_TRUE(guarded.engine->Serve("127.0.0.1:0"));
  httplib::Client cli("127.0.0.1", guarded.engine->Port());

  auto expect = [&](int status, const std::string& text) {
    auto r = cli.Post("/reset", "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    if (status == 200) {
      EXPECT_EQ(r->body, text);
    } else {
      auto env = common::Json::parse(r->body);
      EXPECT_EQ(env["initial_code"], status);
      EXPECT_EQ(env["message"], text);
      EXPECT_TRUE(env["callstack"].is_null());
    }
  };

  // No resolver at all.
  expect(503, printguard::kCannotDetermine);

  auto [resolver, start] = modframe::PrepareResolver(list);
  start();
  modframe::EnsureResolverAnswersItself();
  // The resolver answers, the playback does not.
  expect(503, printguard::kCannotDetermine);

  std::mutex mu;
  std::string reading = "job-17";
  auto player = webengine::NewModuleEngine("gcode-player", [] { return false; });
  player.docs->Routes().POST("/", [&](webengine::Context& c) {
    std::lock_guard lock(mu);
    c.JSON(200, {{"reading_id", reading}, {"state", "printing"}});
  });
  ASSERT_TRUE(player.engine->Serve("127.0.0.1:" + std::to_string(base + 5)));
  expect(409, printguard::kUnavailableWhilePrinting);
  {
    std::lock_guard lock(mu);
    reading.clear();
  }
  expect(200, "reset done");
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
}

TEST(BuildVersion, ParseVersion) {
  using build_version::Version;
  struct Case {
    const char* text;
    Version want;
  } cases[] = {
      {"1.4.2-17-gdeadbee", {"1", "4", "2", true}},
      {"0.1.0", {"0", "1", "0", true}},
      {" 10 .2.3rc1.9", {"10", "2", "3", true}},
      {"1.2", {}},
      {"v1.2.3", {}},
      {"1..3", {}},
      {"1.2.", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_version::ParseVersion(c.text), c.want) << c.text;
  EXPECT_EQ(build_version::versionPartDigits(" 10 "), (std::pair<std::string, bool>{"10", true}));
}

}  // namespace
}  // namespace varnod
