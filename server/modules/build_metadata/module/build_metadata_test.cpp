#include "server/modules/build_metadata/module/build_metadata.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace varnod::modules::build_metadata {
namespace {

TEST(BuildMetadataModule, AnswersTheBuiltInRecordAlwaysTheSame) {
  BuildMetadata module;
  env::Environment env;
  env.BuildMetadata = {"changed-by-a-hook", "never"};  // the reply ignores the environment's copy
  module.Start(0, env);
  ASSERT_GT(module.Port(), 0);
  httplib::Client cli("127.0.0.1", module.Port());
  auto first = cli.Get("/");
  auto second = cli.Get("/");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, second->body);
  const auto reply = common::Json::parse(first->body);
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply["Version"], env::BuildVersion());
  EXPECT_EQ(reply["BuildTime"], env::BuildTime());
  EXPECT_EQ(first->body.find("changed-by-a-hook"), std::string::npos);

  // Both keys are written even when the build left a value empty.
  EXPECT_EQ(common::Json(env::BuildMetadata{}).dump(), R"({"Version":"","BuildTime":""})");
}

}  // namespace
}  // namespace varnod::modules::build_metadata
