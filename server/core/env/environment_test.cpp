#include "server/core/env/environment.h"

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

namespace varnod::env {
namespace {

namespace fs = std::filesystem;

// "1.2.3" or "1.2.3-rc1": three dot-separated numbers first.
bool StartsWithThreeNumbers(const std::string& v) {
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    if (i == start) return false;
    if (part < 2) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
  }
  return true;
}

class EnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
    // One directory per process: CTest runs the cases of this suite side by side.
    dir_ = fs::path(testing::TempDir()) / ("env-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  std::string Touch(const std::string& name) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n";
    return p.string();
  }

  fs::path dir_;
  fs::path old_cwd_;
};

TEST_F(EnvironmentTest, StartCommandRunsScriptOrExecutableDirectly) {
  const std::vector<std::string> args = {"/tmp/.c", "-I", "/tmp/printer.serial"};
  ZeltoEnv z;
  z.ZeltoPath = "bin/../bin/zelto";  // relative: made absolute against the working directory
  z.ZeltoStartPath = (dir_ / "start_mechanic.sh").string();

  // No script installed: the executable itself, never an interpreter.
  EXPECT_EQ(z.StartCommand(args), (Command{(dir_ / "bin/zelto").string(), args}));

  const std::string script = Touch("start_mechanic.sh");
  EXPECT_EQ(z.StartCommand(args), (Command{script, args}));

  z.ZeltoStartPath.clear();
  z.ZeltoPath = "/usr/lib/dravik/zelto/zelto";
  EXPECT_EQ(z.StartCommand({}), (Command{"/usr/lib/dravik/zelto/zelto", {}}));
}

TEST_F(EnvironmentTest, TimeCalcCommandPrefersInstalledExecutable) {
  ZeltoEnv z;
  z.ZeltoPath = "/opt/zelto";
  z.ZeltoTimeCalcPath = (dir_ / "zeltix").string();
  const std::vector<std::string> args = {"-a", "/tmp/x.sock"};
  EXPECT_EQ(z.TimeCalcCommand(args), z.StartCommand(args));
  EXPECT_EQ(z.TimeCalcCommand(args).program, "/opt/zelto");
  const std::string installed = Touch("zeltix");
  EXPECT_EQ(z.TimeCalcCommand(args), (Command{installed, args}));
}

TEST_F(EnvironmentTest, Builders) {
  const Environment a = DefaultEnv();
  const Environment b = DefaultEnv();
  EXPECT_EQ(a.Communication.PrivateCommsToken.size(), 200u);
  EXPECT_NE(a.Communication.PrivateCommsToken, b.Communication.PrivateCommsToken);
  EXPECT_EQ(a.ZeltoSettings.ZeltoConfigPath, "/tmp/.c");
  EXPECT_EQ(a.ZeltoSettings.ZeltoSocketPath, "/tmp/zelto.sock");
  EXPECT_EQ(a.Storage.PersistantPath, "/storage/dravserver/");
  EXPECT_EQ(a.Storage.MediaPath, "/media/");
  EXPECT_EQ(a.Printer.Type, 0u);
  EXPECT_TRUE(a.Printer.Toolheads.empty());
  EXPECT_EQ(a.CPUID, CpuId{});
  EXPECT_EQ(a.Board.BootloaderAddress, "203.0.113.4");
  EXPECT_EQ(a.Board.ApplicationAddress, "203.0.113.5");
  EXPECT_TRUE(StartsWithThreeNumbers(a.BuildMetadata.Version)) << a.BuildMetadata.Version;
  EXPECT_EQ(a.BuildMetadata.Version, BuildVersion());

  const Environment t = TestingEnv();
  const std::string cwd = dir_.string();
  EXPECT_EQ(t.ZeltoSettings.ZeltoConfigPath, cwd + "/.c");
  EXPECT_EQ(t.Storage.TempPath, cwd + "/testing/tmp");
  EXPECT_EQ(t.Storage.PersistantPath, cwd + "/testing/dravserver");
  EXPECT_EQ(t.Storage.MediaPath, cwd + "/testing/media");
  EXPECT_EQ(t.Storage.ReadOnly, cwd + "/testing/readonly");
  EXPECT_EQ(t.Storage.CompatStoragePath, cwd + "/testing/compat");
  EXPECT_EQ(t.Storage.LogDirPath, "");
  EXPECT_EQ(t.ZeltoSettings.ZeltoStartPath, "");
  EXPECT_EQ(t.Communication.PrivateCommsToken.size(), 200u);
  EXPECT_NE(t.Communication.PrivateCommsToken, a.Communication.PrivateCommsToken);
  // The testing record starts the executable beside the working directory.
  EXPECT_EQ(t.ZeltoSettings.StartCommand({"x"}),
            (Command{(dir_.parent_path() / "zeltor/zelto/zelto").string(), {"x"}}));
}

TEST_F(EnvironmentTest, CopiesShareThePrinterHeads) {
  Environment a = DefaultEnv();
  a.Printer.Toolheads = {hwdata::CreateCanJetSwitchToolhead("", nullptr, false)};
  Environment copy = a;
  std::dynamic_pointer_cast<hwdata::JetSwitchOverCanbus>(a.Printer.Toolheads[0])->SetCanUuid("q");
  EXPECT_EQ(copy.Printer.Toolheads[0]->GetZeltoName(), "toolhead_q");
  EXPECT_EQ(copy.Communication.PrivateCommsToken, a.Communication.PrivateCommsToken);
}

// The build time is the one the program's start hands on, in every record built after
// it; a program that hands none on reports none rather than a time of some other build.
TEST(BuildTime, IsTheOneHandedOnAtTheStart) {
  EXPECT_EQ(BuildTime(), "");
  EXPECT_EQ(DefaultEnv().BuildMetadata.BuildTime, "");
  SetBuildTime("2026-11-05T14:03:27Z");
  EXPECT_EQ(BuildTime(), "2026-11-05T14:03:27Z");
  EXPECT_EQ(DefaultEnv().BuildMetadata.BuildTime, "2026-11-05T14:03:27Z");
  EXPECT_EQ(TestingEnv().BuildMetadata.BuildTime, "2026-11-05T14:03:27Z");
  EXPECT_EQ(common::Json(DefaultEnv().BuildMetadata).dump(),
            R"({"Version":")" + BuildVersion() + R"(","BuildTime":"2026-11-05T14:03:27Z"})");
}

}  // namespace
}  // namespace varnod::env
