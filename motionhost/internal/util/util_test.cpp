/*
 * Checks the host utilities against small files written to a temporary directory and against
 * literal text, so that expected values are fixed by the tests. Tests that need files or log
 * output share a fixture that creates the directory and captures the log; the others call the
 * functions directly. One test runs the build's CMake script as a separate process and reads back
 * the source it writes. Log checks compare captured text, so the level set before a call decides
 * what a test can see.
 */
#include "motionhost/internal/util/util.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::util {
namespace {

using value::Value;

using logging::testing::CaptureLog;

// googletest makes a new fixture object for each test and runs SetUp before and TearDown after the
// body, so files left by one test are not seen by the next. The log output and level outlive the
// object, which is why TearDown must set them again.
class UtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zelto-util-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
    logging::SetLevel(logging::kDebug);
  }
  void TearDown() override {
    logging::SetOutput(nullptr);
    logging::SetLevel(logging::kInfo);
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is closed at the end of this statement, so the text is in the file before
    // the caller uses the path. Names such as "out/zeltor.dict" need the parent directory made
    // first.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
  std::shared_ptr<CaptureLog> log_;
};

TEST(Truthy, FollowsPythonTruth) {
  // The text "0" is true because only emptiness counts, and a list holding one null is true
  // because its length is 1. The object wraps the int 0 and is still true: its content is not
  // looked at.
  const std::pair<Value, bool> cases[] = {
      {Value(), false},          {Value(false), false},       {Value(0), false},
      {Value(0.0), false},       {Value(""), false},          {Value(value::List{}), false},
      {Value(value::Map{}), false}, {Value("0"), true},       {Value(-1), true},
      {Value(value::List{Value()}), true}, {Value::Object(std::make_shared<int>(0)), true}, {Value(0.5), true},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Truthy(v), want) << common::Sprintf("%v", v);
}

TEST_F(UtilTest, TryReadFileIsBounded) {
  std::string p = Write("f", "0123456789");
  EXPECT_EQ(TryReadFile(p, 4), "0123");
  // A negative limit gives empty text, not a failure: an empty optional would not compare equal to
  // "".
  EXPECT_EQ(TryReadFile(p, -5), "");
  EXPECT_EQ(TryReadFile(p, 100), "0123456789");
  EXPECT_EQ(TryReadFile(dir_ + "/missing", 10), std::nullopt);
  EXPECT_NE(log_->lines.find("Exception on read " + dir_ + "/missing: "), std::string::npos);
}

TEST_F(UtilTest, MachineDescription) {
  // Four lines name a processor, with a tab or a space before the colon, hence "4 core". The line
  // without a colon is skipped, and the later model name replaces "Old".
  std::string cpu = Write("cpuinfo",
                          "processor\t: 0\nmodel name\t: Old\nprocessor\t: 1\nprocessor : 2\n"
                          "junk line\nprocessor\t: 3\nmodel name\t: ARMv7 Processor rev 5 (v7l)\n");
  EXPECT_EQ(GetCPUInfoFrom(cpu), "4 core ARMv7 Processor rev 5 (v7l)");
  EXPECT_EQ(GetCPUInfoFrom(Write("cpu2", "processor: 0\n")), "1 core ?");
  EXPECT_EQ(GetCPUInfoFrom(dir_ + "/none"), "?");
  // The length 19 covers 16 characters of name, two spaces and a NUL byte; without it the string
  // would stop before the NUL. The result must lose all three trailing bytes.
  std::string model = Write("model", std::string("Printer Board v2  \0", 19));
  EXPECT_EQ(GetDeviceInfoFrom({dir_ + "/none", model}), "Printer Board v2");
  EXPECT_EQ(GetDeviceInfoFrom({dir_ + "/none"}), "?");
  Write(".version", "v1.2.3-4-gabc\n\n");
  EXPECT_EQ(GetVersionFromFile(dir_), "v1.2.3-4-gabc");
  EXPECT_EQ(GetVersionFromFile(dir_ + "/none"), "?");
}

TEST_F(UtilTest, VersionFallsBackToTheVersionFileWithoutGit) {
  Write("src/.version", "v9.9\n");
  VersionLookup lookup{dir_ + "/src", dir_ + "/no-such-git"};
  Value info = GetGitVersionWith(lookup, true);
  EXPECT_EQ(*info.Find("version"), Value("v9.9"));
  EXPECT_EQ(*info.Find("branch"), Value("?"));
  EXPECT_EQ(*info.Find("remote"), Value("?"));
  EXPECT_EQ(*info.Find("url"), Value("?"));
  EXPECT_EQ(*info.Find("file_status"), Value(value::List{}));
  EXPECT_NE(log_->lines.find("Exception on run: fork/exec " + dir_ + "/no-such-git: "), std::string::npos);
  // With from_file false the version stays "?", although src/.version holds v9.9.
  EXPECT_EQ(*GetGitVersionWith(lookup, false).Find("version"), Value("?"));
}

// The build writes the version into a source file; outside a repository it takes the
// ".version" file, escaped for a C++ string, and rewrites nothing while it is the same.
TEST_F(UtilTest, BuildVersionSourceIsWrittenFromTheVersionFile) {
  const std::string out = dir_ + "/build_version.cpp";
  auto generate = [&](const std::string& source_dir) {
    const std::string cmd = std::string(CMAKE_PROGRAM) + " -DSOURCE_DIR=" + source_dir + " -DOUTPUT=" + out +
                            " -P " + BUILD_VERSION_SCRIPT + " >/dev/null 2>&1";
    // EXPECT is needed here: a failing ASSERT returns no value, which a lambda returning a string
    // cannot do.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::filesystem::create_directories(dir_ + "/bare");
  EXPECT_NE(generate(dir_ + "/bare").find("return \"?\";"), std::string::npos);
  Write("tree/.version", "v2.0 \"rc\\1\"\n\n");
  EXPECT_NE(generate(dir_ + "/tree").find(R"(return "v2.0 \"rc\\1\"";)"), std::string::npos);
  const auto written = std::filesystem::last_write_time(out);
  // Moving the time stamp back one hour makes a rewrite visible; two runs close together could
  // otherwise leave equal times.
  std::filesystem::last_write_time(out, written - std::chrono::hours(1));
  generate(dir_ + "/tree");
  EXPECT_EQ(std::filesystem::last_write_time(out), written - std::chrono::hours(1));
}

TEST(BuildVersion, IsOneLine) {
  EXPECT_FALSE(BuildVersion().empty());
  EXPECT_EQ(BuildVersion().find_first_of("\r\n"), std::string_view::npos);
}

TEST(GitStatus, ParsesPorcelainLines) {
  EXPECT_EQ(ParseGitStatus("  \n"), Value(value::List{}));
  // A leading space in the code is dropped (" M" gives "M"), a tab separates as well as a space,
  // and a line with a code alone gives a one-element entry.
  EXPECT_EQ(common::Sprintf("%v", ParseGitStatus(" M motionhost/a.cpp\n?? new file.txt\n!!\tbuild/\nX\n")),
            "[[M motionhost/a.cpp] [?? new file.txt] [!! build/] [X]]");
}

TEST(RawJson, DisplayTexts) {
  EXPECT_EQ(RawJsonString("null", "-"), "None");
  EXPECT_EQ(RawJsonString("true", "-"), "True");
  EXPECT_EQ(RawJsonString("1.50", "-"), "1.50");
  EXPECT_EQ(RawJsonString("\"v0.12\"", "-"), "v0.12");
  EXPECT_EQ(RawJsonString("", "-"), "-");
  EXPECT_EQ(RawJsonString("{bad", "-"), "-");
  EXPECT_EQ(ParseConfigParts(R"({"CLOCK_FREQ": 64000000, "MCU": "stm32", "ON": true})"),
            (std::vector<std::string>{"CLOCK_FREQ=64000000", "MCU=stm32", "ON=True"}));
  EXPECT_TRUE(ParseConfigParts("[1]").empty());
}

TEST_F(UtilTest, FirmwareBuildDump) {
  // At info level the debug messages about unreadable files stay out, so the whole log can be
  // compared exactly.
  logging::SetLevel(logging::kInfo);
  DumpMcuBuildIn(dir_);
  EXPECT_EQ(log_->lines, "No build file " + dir_ + "/.config\nNo build file " + dir_ + "/out/zeltor.dict\nNo build file " +
                             dir_ + "/out/zeltor.elf\n");
  log_->lines.clear();
  Write(".config", "CONFIG_X=y\n");
  Write("out/zeltor.dict", R"({"version": "v1", "build_versions": "gcc 12", "config": {"A": 1, "B": "x"}})");
  DumpMcuBuildIn(dir_);
  EXPECT_NE(log_->lines.find("========= Last MCU build config =========\nCONFIG_X=y\n======================="),
            std::string::npos);
  EXPECT_NE(log_->lines.find("Last MCU build version: v1\nLast MCU build tools: gcc 12\nLast MCU build config: A=1 B=x\n"),
            std::string::npos);
  // Matched only up to the parenthesis; the number and text that follow are not checked.
  EXPECT_NE(log_->lines.find("Build file " + dir_ + "/out/zeltor.dict("), std::string::npos);
}

TEST(Paths, Clean) {
  // ".." is folded against the element before it, dropped at the root ("/../x" gives "/x") and
  // kept when nothing precedes it ("../a").
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"a/b/../c", "a/c"}, {"/../x", "/x"}, {"a//b/./", "a/b"}, {"../a", "../a"}, {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace zelto::util
