/*
 * Checks order, early stop and the shared environment of the hook runner with three recording
 * hooks, of which at most one fails.
 */
#include <gtest/gtest.h>

#include "server/hooks/startup/hook/hook.h"

namespace varnod::hooks {
namespace {

// Leaves its name in two places: the list outside, which the test owns, and the environment, which
// shows that the same object reached each hook.
class Recording : public IDravStartupHook {
 public:
  Recording(std::string name, std::vector<std::string>* ran, bool fail) : name_(std::move(name)), ran_(ran), fail_(fail) {}
  const char* Name() const override { return name_.c_str(); }
  common::Status OnStart(env::Environment& env) override {
    // Recorded before the failure is returned, so the failing hook itself counts as run.
    ran_->push_back(name_);
    env.Storage.LogDirPath += name_;  // later hooks see earlier changes
    if (fail_) return common::Fail(common::kGenericError, name_ + " failed");
    return common::Ok();
  }

 private:
  std::string name_;
  std::vector<std::string>* ran_;
  bool fail_;
};

TEST(StartupHooks, RunInOrderAndTheFirstErrorStopsTheRest) {
  struct Case {
    int failing;  // index of the failing hook, -1 for none
    std::vector<std::string> ran;
    std::string error;
  } cases[] = {
      {-1, {"a", "b", "c"}, ""},
      {0, {"a"}, "a failed"},
      {1, {"a", "b"}, "b failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ran;
    HookList hooks;
    for (int i = 0; i < 3; ++i) {
      // Names the hooks "a", "b" and "c"; with -1 no index matches and none fails.
      hooks.push_back(std::make_unique<Recording>(std::string(1, static_cast<char>('a' + i)), &ran, i == c.failing));
    }
    env::Environment env;
    auto st = RunStartupHooks(hooks, env);
    EXPECT_EQ(ran, c.ran);
    // The names joined in order: with hook 1 failing the path is "ab".
    EXPECT_EQ(env.Storage.LogDirPath, [&] { std::string s; for (auto& r : c.ran) s += r; return s; }());
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace varnod::hooks
