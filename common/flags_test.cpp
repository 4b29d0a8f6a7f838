/*
 * Checks option parsing from the outside, with tables of argument lists and what they must lead
 * to. Each case gets its own options and its own flag set, so no value carries over from one case
 * to the next. One table covers accepted input and the arguments left over, the other covers help
 * and errors, comparing the printed text in full.
 */
#include "common/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace common {
namespace {

// The flag set keeps pointers to these fields, so an Options must live as long as the set made for
// it.
struct Options {
  bool cli = false;
  bool verbose = false;
  std::string export_dir;
  long long count = 0;
  double ratio = 0;
};

// Returning the set by value is fine, since its setters point into `o` and not into the set.
// "count" has a default other than zero so that the list has one to show.
FlagSet MakeSet(Options& o) {
  FlagSet fs("varnod");
  fs.Bool("cli", &o.cli, false, "command-line test mode");
  fs.Bool("v", &o.verbose, false, "debug logging");
  fs.String("openapi-export", &o.export_dir, "", "write API descriptions to `dir`");
  fs.Int("count", &o.count, 3, "how many");
  fs.Float64("ratio", &o.ratio, 0, "a ratio");
  return fs;
}

TEST(Flags, ParsesTheOriginalSyntax) {
  // The rows cover one and two dashes, values after "=" or as the next argument, a hexadecimal
  // number, and the ways options end: "--" is dropped, while "cli" and "-" stay in `rest` together
  // with all that follows.
  struct Case {
    std::vector<std::string> args;
    bool cli;
    std::string export_dir;
    long long count;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", 3, {}},
      {{"-cli"}, true, "", 3, {}},
      {{"--cli"}, true, "", 3, {}},
      {{"-cli=false"}, false, "", 3, {}},
      {{"-cli=T", "x"}, true, "", 3, {"x"}},
      {{"-openapi-export", "/tmp/d"}, false, "/tmp/d", 3, {}},
      {{"--openapi-export=/tmp/d"}, false, "/tmp/d", 3, {}},
      {{"-count", "0x10"}, false, "", 16, {}},
      {{"-count=-7", "--", "-cli"}, false, "", -7, {"-cli"}},
      {{"cli", "-cli"}, false, "", 3, {"cli", "-cli"}},
      {{"-", "-cli"}, false, "", 3, {"-", "-cli"}},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet fs = MakeSet(o);
    std::ostringstream out;
    ASSERT_EQ(fs.Parse(c.args, out), FlagSet::Outcome::kOk) << out.str();
    EXPECT_EQ(o.cli, c.cli);
    EXPECT_EQ(o.export_dir, c.export_dir);
    EXPECT_EQ(o.count, c.count);
    EXPECT_EQ(fs.Args(), c.rest);
    // A successful parse prints nothing.
    EXPECT_EQ(out.str(), "");
  }
}

// Sorted by name, not in the order of registration. "  -v" is four characters long, so its usage
// stays on the same line; "dir" comes from the back quotes in the usage; only the default that is
// not zero is shown.
constexpr const char* kUsage =
    "Usage of varnod:\n"
    "  -cli\n"
    "    \tcommand-line test mode\n"
    "  -count int\n"
    "    \thow many (default 3)\n"
    "  -openapi-export dir\n"
    "    \twrite API descriptions to dir\n"
    "  -ratio float\n"
    "    \ta ratio\n"
    "  -v\tdebug logging\n";

TEST(Flags, ErrorsPrintTheMessageAndTheList) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    // What is printed before the option list: empty for help, the message with its line break for
    // an error.
    std::string first_line;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope\n"},
      {{"-openapi-export"}, FlagSet::Outcome::kError, "flag needs an argument: -openapi-export\n"},
      {{"-cli=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -cli: parse error\n"},
      {{"-count=x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -count: parse error\n"},
      {{"-count=99999999999999999999"}, FlagSet::Outcome::kError,
       "invalid value \"99999999999999999999\" for flag -count: value out of range\n"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x\n"},
      {{"-=x"}, FlagSet::Outcome::kError, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    Options o;
    FlagSet fs = MakeSet(o);
    std::ostringstream out;
    EXPECT_EQ(fs.Parse(c.args, out), c.outcome) << c.args[0];
    EXPECT_EQ(out.str(), c.first_line + kUsage) << c.args[0];
  }
}

}  // namespace
}  // namespace common
