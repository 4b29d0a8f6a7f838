#include "server/core/hooking/server_hook.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace varnod::hooking {
namespace {

using Registry = ServerHook<int, std::string>;

Registry::Hook Tag(std::string tag) {
  return [tag](const int& v) { return tag + std::to_string(v); };
}

TEST(ServerHookTest, EmptyRegistryRunsNothing) {
  Registry r;
  EXPECT_TRUE(r.ExecHook(1).empty());
  int visits = 0;
  r.VisitHook(1, [&](const std::string&) { return ++visits, true; });
  EXPECT_EQ(visits, 0);
  EXPECT_FALSE(r.UnregisterHook(1));
}

TEST(ServerHookTest, IdsAreNeverReusedAndOrderIsKept) {
  Registry r;
  r.RegisterHook(Tag("a"));  // id 1
  r.RegisterHook(Tag("b"));  // id 2
  r.RegisterHook(Tag("c"));  // id 3
  EXPECT_TRUE(r.UnregisterHook(2));
  EXPECT_FALSE(r.UnregisterHook(2));
  auto remove_d = r.RegisterHook(Tag("d"));  // id 4, after c
  EXPECT_EQ(r.ExecHook(7), (std::vector<std::string>{"a7", "c7", "d7"}));
  EXPECT_FALSE(r.UnregisterHook(2));
  EXPECT_TRUE(r.UnregisterHook(4));
  EXPECT_FALSE(remove_d());
  EXPECT_EQ(r.ExecHook(0), (std::vector<std::string>{"a0", "c0"}));
}

TEST(ServerHookTest, UnregisterFunctionWorksOnce) {
  Registry r;
  auto remove = r.RegisterHook(Tag("x"));
  EXPECT_TRUE(remove());
  EXPECT_FALSE(remove());
  EXPECT_TRUE(r.ExecHook(1).empty());
}

TEST(ServerHookTest, ChangesDuringARunAffectOnlyLaterRuns) {
  Registry r;
  std::function<bool()> remove_second;
  bool added = false;
  r.RegisterHook([&](const int&) {
    if (!added) {
      added = true;
      r.RegisterHook(Tag("new"));
      remove_second();  // removed meanwhile: still called by this run
    }
    return std::string("first");
  });
  remove_second = r.RegisterHook(Tag("second"));
  EXPECT_EQ(r.ExecHook(1), (std::vector<std::string>{"first", "second1"}));
  EXPECT_EQ(r.ExecHook(2), (std::vector<std::string>{"first", "new2"}));
}

TEST(ServerHookTest, VisitStopsWhenVisitorSaysSo) {
  Registry r;
  int calls = 0;
  for (int i = 0; i < 3; ++i) {
    r.RegisterHook([&calls](const int&) { return std::to_string(++calls); });
  }
  std::vector<std::string> seen;
  r.VisitHook(0, [&](const std::string& e) {
    seen.push_back(e);
    return false;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1"}));
  EXPECT_EQ(calls, 1);

  seen.clear();
  r.VisitHook(0, [&](const std::string& e) {
    seen.push_back(e);
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3"}));
}

// Runs race with registration and removal; every run must see a whole list.
TEST(ServerHookTest, ConcurrentRunsSeeConsistentLists) {
  ServerHook<int, int> r;
  r.RegisterHook([](const int& v) { return v; });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      auto remove = r.RegisterHook([](const int& v) { return v; });
      EXPECT_TRUE(remove());
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto results = r.ExecHook(5);
        ASSERT_GE(results.size(), 1u);
        ASSERT_LE(results.size(), 2u);
        for (int v : results) ASSERT_EQ(v, 5);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(r.ExecHook(1).size(), 1u);
}

}  // namespace
}  // namespace varnod::hooking
