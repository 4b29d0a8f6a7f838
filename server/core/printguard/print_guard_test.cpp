/*
 * Runs the guard over real HTTP through three states in turn: nothing to ask, a job loaded, and no
 * job. The guarded route stays the same while the resolver and then a player are started around
 * it. The version parser is tested separately from a table.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <mutex>

#include "server/core/modframe/resolver.h"
#include "server/core/modframe/testing/port_block.h"
#include "server/core/printguard/build_version.h"
#include "server/core/printguard/print_guard.h"

namespace varnod {
namespace {

// Stands in for a module in the resolver's list, where its name and its index are what count; the
// player itself is served by a separate engine below.
class Named : public modframe::IDravModule {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  std::string GetName() const override { return name_; }
  void Start(int, env::Environment) override {}

 private:
  std::string name_;
};

TEST(PrintGuard, RefusesWhileAJobIsLoadedAndWhenThePlaybackCannotBeAsked) {
  // The resolver's table needs base + 1 .. base + 5.
  const modframe::testing::PortBlock ports(6);
  const int base = ports.Base();
  ASSERT_NE(base, 0);
  // This setting outlives the test, so the last line puts the usual port back.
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
  // Port 0 lets the system choose a free port, which can be read once Serve has succeeded.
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

  // The handler runs on a server thread while the test changes the text, so both take the lock.
  std::mutex mu;
  std::string reading = "job-17";
  auto player = webengine::NewModuleEngine("gcode-player", [] { return false; });
  player.docs->Routes().POST("/", [&](webengine::Context& c) {
    std::lock_guard lock(mu);
    c.JSON(200, {{"reading_id", reading}, {"state", "printing"}});
  });
  // Index 4 of the list belongs to base + 5, as the modules' ports begin at base + 1.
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
  // The comparison covers the strings as well as ok, so a refused text must leave no part behind.
  for (const auto& c : cases) EXPECT_EQ(build_version::ParseVersion(c.text), c.want) << c.text;
  EXPECT_EQ(build_version::versionPartDigits(" 10 "), (std::pair<std::string, bool>{"10", true}));
}

}  // namespace
}  // namespace varnod
