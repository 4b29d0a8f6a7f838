// The two programs' command lines, run for real.
#include <gtest/gtest.h>

#include "tests/e2e/support/process.h"

namespace {

// Compared with the whole of stderr below, so a change in wording or a missing final newline fails
// the test.
constexpr const char* kUsage = "usage: varnod --gui [gui arguments] | --server [server arguments]\n";

TEST(VarnodEntry, WrongOrMissingModePrintsTheUsageLine) {
  // The first element spells out its type because the list's element type is deduced from it; the
  // bare braces after it give no type.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--serve"}, {"server"}, {"-gui"}}) {
    args.insert(args.begin(), VARNOD_PATH);
    auto r = e2e::RunProcess(args);
    // With no mode given, args holds just the program path, so args[1] would be out of range.
    EXPECT_EQ(r.exit_code, 2) << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(VarnodEntry, ServerOptionsFollowTheFlagRules) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  } cases[] = {
      {{"--server", "-h"}, 0, "Usage of "},
      {{"--server", "--help"}, 0, "Usage of "},
      {{"--server", "-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"--server", "-openapi-export"}, 2, "flag needs an argument: -openapi-export\n"},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), VARNOD_PATH);
    auto r = e2e::RunProcess(c.args);
    // After the insert, index 0 is the path, 1 is --server and 2 the flag under test.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2];
    // A stderr shorter than err_start is compared whole and fails the check without throwing.
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
  }
}

// Here -h exits with 2, unlike the server's 0, and --bogus is reported with a single dash.
TEST(ZeltoEntry, CommandLineChecks) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  } cases[] = {
      {{}, 2, "zelto: Incorrect number of arguments\n"},
      {{"a.cfg", "b.cfg"}, 2, "zelto: Incorrect number of arguments\n"},
      {{"-h"}, 2, "Usage of zelto:\n"},
      {{"--time-calculator", "-o", "out.bin", "printer.cfg"}, 2,
       "zelto: --time-calculator cannot be used with --debugoutput\n"},
      {{"--bogus", "printer.cfg"}, 2, "flag provided but not defined: -bogus\n"},
  };
  for (auto& c : cases) {
    c.args.insert(c.args.begin(), ZELTO_PATH);
    auto r = e2e::RunProcess(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
  }
}

}  // namespace
