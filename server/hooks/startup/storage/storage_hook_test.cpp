#include "server/hooks/startup/storage/storage_hook.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/fileutil.h"

namespace varnod::hooks {
namespace {

namespace fs = std::filesystem;

TEST(StorageHook, SweepsTemporariesOfInterruptedSavesBeforeOpeningTheStore) {
  char tmpl[] = "/tmp/storage-hook-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  env::Environment env = env::TestingEnv();
  env.Storage.PersistantPath = root + "/persistent/";
  env.Storage.TempPath = root + "/temp/";
  const std::string left = common::TemporaryName("PLA.json");
  for (const std::string& f : {"persistent/materials/" + left, std::string("persistent/materials/PLA.json"),
                               "persistent/speeds/" + left, "temp/" + left, std::string("temp/.hidden")}) {
    fs::create_directories(fs::path(root + "/" + f).parent_path());
    std::ofstream(root + "/" + f) << "{}";
  }

  StorageInitialization hook;
  ASSERT_TRUE(hook.OnStart(env));
  for (const std::string& gone : {"persistent/materials/" + left, "persistent/speeds/" + left, "temp/" + left}) {
    EXPECT_FALSE(fs::exists(root + "/" + gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(root + "/persistent/materials/PLA.json"));
  EXPECT_TRUE(fs::exists(root + "/temp/.hidden"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace varnod::hooks
