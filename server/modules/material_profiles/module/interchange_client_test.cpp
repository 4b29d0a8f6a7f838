// MaterialProfilesApiClient against the real module for the interchange routes.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/material_profiles/cloud/cloud.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/interchange_test_fixture.h"
#include "server/modules/material_profiles/mrf/text.h"
#include "sim/cloud_library/cloud_library.h"

namespace varnod::modules::material_profiles {
namespace {

namespace fs = std::filesystem;
using testing::InterchangeModule;
using testing::ProfileTestWorld;

class InterchangeClient : public InterchangeModule {};

TEST_F(InterchangeClient, EveryOperationDecodesItsReply) {
  sim::cloud_library::CloudLibrarySim library;
  ASSERT_TRUE(library.Start());
  // Start copies serial_ into the module's environment, so it has to be set before the call; a
  // later change would not reach the running module.
  serial_ = "DRV20240001K1";
  Start();
  // The simulator must already be started here, because its address is handed to the module.
  module_->SetCloudServerForTesting(library.address(), std::chrono::milliseconds(3000));
  const MaterialProfilesApiClient client{module_->Port()};

  auto exported = client.ExportProfile(BuiltIn("PLA (DRAVIK)"));
  ASSERT_TRUE(exported) << exported.error().Message();
  EXPECT_EQ(exported->name, "PLA (DRAVIK)");
  // The signature 0xC262262C is stored low byte first, so the file begins 2C 26 62 C2.
  EXPECT_EQ(exported->data.substr(0, 4), std::string("\x2C\x26\x62\xC2", 4));

  const std::string src = Media("PLA.mrf");
  ProfileTestWorld::Write(src, exported->data);
  // The exported file goes back in through the conversion. The target lies below the imports
  // folder, since the route refuses other folders, and the name holds no forbidden character, so
  // it becomes the file name unchanged.
  auto paths = client.ConvertFromOldProfile(src, Imports() + "/mine");
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(*paths, std::vector<std::string>{Imports() + "/mine/PLA (DRAVIK)"});
  EXPECT_FALSE(client.ConvertFromOldProfile(Media("missing.mrf"), ""));

  // The built-in profile is copied into the user folder because the archive covers that folder
  // alone.
  ProfileTestWorld::Write(User("Mine"), ProfileTestWorld::Read(BuiltIn("PLA (DRAVIK)")));
  ASSERT_TRUE(client.BackupAll(Media("m.zip"), world_.Token()));
  EXPECT_FALSE(client.BackupAll(Media("n.zip"), "not the token"));
  // With the file removed, its presence after LoadBackup can come only from the archive.
  fs::remove(User("Mine"));
  ASSERT_TRUE(client.LoadBackup(Media("m.zip"), world_.Token()));
  EXPECT_TRUE(fs::exists(User("Mine")));
  EXPECT_FALSE(client.LoadBackup(Media("m.zip"), ""));

  const auto file = library.AddFile(library.root(), "PLA.mrf", exported->data);
  auto dir = client.GetCloudDir("");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(dir->entries, (std::vector<CloudDirEntry>{{cloud::String(file), "PLA.mrf", false}}));
  auto preview = client.GetCloudProfile(cloud::String(file), "");
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->name, "PLA (DRAVIK)");
  EXPECT_TRUE(fs::exists(preview->path));
}

}  // namespace
}  // namespace varnod::modules::material_profiles
