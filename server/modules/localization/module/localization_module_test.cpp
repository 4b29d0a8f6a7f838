/*
 * Starts the module on a local port and drives it both over HTTP and by direct calls. The current
 * language belongs to the whole process, so the steps rely on their order. RU is expected at the
 * start, refused codes must leave it alone, then EN is set and RU is put back.
 */
#include "server/modules/localization/module/localization_module.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace varnod::modules::localization {
namespace {

TEST(LocalizationModule, ServesAndSwitchesTheCurrentLocale) {
  LocalizationModule module;
  // Port 0 lets the system pick a free port, which Port() then reports.
  module.Start(0, env::TestingEnv());
  ASSERT_GT(module.Port(), 0);
  httplib::Client cli("127.0.0.1", module.Port());

  auto code = cli.Get("/locale/code");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->body, R"("RU")");
  auto record = cli.Get("/locale");
  ASSERT_TRUE(record);
  EXPECT_EQ(common::Json::parse(record->body)["locale_name"], "RU");

  struct Refusal {
    std::string body;
    int status;
    std::string message_prefix;
  };
  // Two well-formed strings with unknown codes give 404; an empty body, a bare word and a number
  // give 400.
  const Refusal refusals[] = {
      {R"("en")", 404, "no locale with such name found"},
      {R"("DE")", 404, "no locale with such name found"},
      {"", 400, "unable to cast back into string: "},
      {"EN", 400, "unable to cast back into string: "},
      {"5", 400, "unable to cast back into string: "},
  };
  for (const auto& r : refusals) {
    auto reply = cli.Post("/locale", r.body, "application/json");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, r.status) << r.body;
    const auto envelope = common::Json::parse(reply->body);
    EXPECT_EQ(envelope["initial_code"], r.status);
    // rfind with position 0 tests for a prefix, since the parser's own text may follow it.
    EXPECT_EQ(envelope["message"].get<std::string>().rfind(r.message_prefix, 0), 0u) << envelope;
    EXPECT_EQ(GetCurrentLocale()->LocaleName, "RU");
  }

  auto held = GetCurrentLocale();
  auto set = cli.Post("/locale", R"("EN")", "application/json");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 200);
  EXPECT_EQ(set->body, "");
  EXPECT_EQ(cli.Get("/locale/code")->body, R"("EN")");
  EXPECT_EQ(held->LocaleName, "RU") << "a kept record keeps its language";

  EXPECT_FALSE(SetLocale(""));
  EXPECT_TRUE(SetLocale("RU"));
  EXPECT_EQ(GetCurrentLocale()->LocaleName, "RU");
}

}  // namespace
}  // namespace varnod::modules::localization
