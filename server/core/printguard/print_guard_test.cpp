#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

int FreePortBlock() {
  // A port whose next few ports are free too (the resolver's table needs port+1..port+5).
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    int p = ntohs(a.sin_port);
    if (p < 60000) return p;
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
