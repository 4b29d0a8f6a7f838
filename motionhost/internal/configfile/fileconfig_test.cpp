/*
 * Checks the reader, the writer and the text helpers by comparing whole results: Dump flattens a
 * configuration into one string, so order, names and values are tested together. The table tests
 * run each case on a new FileConfig and check either the dump or the exact error message. The
 * include tests work on real files in a temporary directory that the fixture makes before each
 * test and removes after it.
 */
#include "motionhost/internal/configfile/fileconfig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/text.h"
#include "motionhost/internal/errors/errors.h"

namespace zelto::configfile {
namespace {

// Every section and option with its value, as one text that shows line feeds.
std::string Dump(const FileConfig& cfg) {
  std::string out;
  for (const auto& s : cfg.Sections()) {
    out += "[" + s + "]";
    // Get is dereferenced without a check because the names come straight from Sections and
    // Options.
    for (const auto& o : cfg.Options(s)) out += " " + o + "=" + QuoteText(*cfg.Get(s, o));
    out += "\n";
  }
  return out;
}

// Exactly one of dump and error is set in each case, and a non-null error selects the failure
// checks.
struct ParseCase {
  const char* name;
  const char* text;
  const char* dump;   // expected on success
  const char* error;  // expected message on failure
};

TEST(ConfigReader, ParsesTheFormat) {
  const ParseCase cases[] = {
      {"notes after a blank end the value, attached ones do not, # always does",
       "[s]\na: 1 ; note\nb: x;y\nc: v # hash\nd: p#q\n", "[s] a='1' b='x;y' c='v' d='p'\n", nullptr},
      {"multi-line value, blank lines kept, comment lines skipped",
       "[s]\ngcode:\n  G28\n\n  ; skipped\n  G1 X1\n\nnext: 1\n", "[s] gcode='\\nG28\\n\\nG1 X1' next='1'\n", nullptr},
      {"header words after ] are ignored, blanks inside belong to the name",
       "[fan extra] trailing words\nx = 1\n", "[fan extra] x='1'\n", nullptr},
      {"same option twice keeps the last value at the first position; case-insensitive names",
       "[s]\nA: 1\nb: 2\na: 3\n", "[s] a='3' b='2'\n", nullptr},
      {"repeated headers merge", "[s]\na: 1\n[t]\nx: 0\n[s]\nb: 2\n", "[s] a='1' b='2'\n[t] x='0'\n", nullptr},
      {"section names are case-sensitive", "[S]\na: 1\n[s]\na: 2\n", "[S] a='1'\n[s] a='2'\n", nullptr},
      {"an indented include line is a continuation", "[s]\nv: 1\n  [include x.cfg]\n", "[s] v='1\\n[include x.cfg]'\n",
       nullptr},
      {"option before any header", "a: 1\n", nullptr,
       "File contains no section headers.\nfile: 'src.cfg', line: 1\n'a: 1\\n'"},
      {"[] alone is not a header", "[]\n", nullptr, "File contains no section headers.\nfile: 'src.cfg', line: 1\n'[]\\n'"},
      {"every bad line is listed", "[s]\nbad line\n: x\nok: 1\n=y\n", nullptr,
       "Source contains parsing errors: 'src.cfg'\n\t[line  2]: 'bad line\\n'\n\t[line  3]: ': x\\n'\n\t[line  5]: '=y\\n'"},
      {"DEFAULT is refused", "[DEFAULT]\na: 1\n", nullptr, "Invalid section name: 'DEFAULT'"},
  };
  for (const auto& c : cases) {
    FileConfig cfg;
    auto s = AppendFileConfig(cfg, c.text, "src.cfg");
    if (c.error != nullptr) {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Message(), c.error) << c.name;
      // The kind is checked besides the text, since callers can match on it.
      EXPECT_TRUE(s.error().Is(errors::kConfigError)) << c.name;
    } else {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
      EXPECT_EQ(Dump(cfg), c.dump) << c.name;
    }
  }
}

TEST(ConfigReader, ParseErrorKeepsItsFormatForTheCatalogue) {
  FileConfig cfg;
  auto s = cfg.ReadString("[s]\nbad\n", "x.cfg");
  ASSERT_FALSE(s.has_value());
  // The format and its argument are kept apart from the message, which also holds the listed
  // lines.
  EXPECT_EQ(s.error().Format(), "Source contains parsing errors: %s");
  ASSERT_EQ(s.error().Args().size(), 1u);
  EXPECT_EQ(s.error().Args()[0].text(), "'x.cfg'");
}

TEST(ConfigReader, WriteAndReadBackRoundTrips) {
  auto cfg = BuildFileConfig("[s]\ngcode:\n  G28\n  G1 X1\nspeed = 5\n[t]\nx: 1\n", "a.cfg");
  ASSERT_TRUE(cfg.has_value());
  std::string written = cfg->Write();
  // The value of gcode is "\nG28\nG1 X1": nothing after the separator, then two lines. That leaves
  // the blank after "=" and one tab before each command.
  EXPECT_EQ(written, "[s]\ngcode = \n\tG28\n\tG1 X1\nspeed = 5\n\n[t]\nx = 1\n\n");
  // Same text without the two line feeds that close the last section.
  EXPECT_EQ(BuildConfigString(*cfg), "[s]\ngcode = \n\tG28\n\tG1 X1\nspeed = 5\n\n[t]\nx = 1");
  auto back = BuildFileConfig(written, "b.cfg");
  ASSERT_TRUE(back.has_value());
  // Compares contents rather than text, so the change from ":" to "=" does not count.
  EXPECT_EQ(Dump(*back), Dump(*cfg));

  // A value that begins with a comment character (a ";" right after the separator is
  // not a comment) is written so that the blank before it does not make it one.
  auto marks = BuildFileConfig("[s]\na:; 147.9\nb:#x\nc: x ;y\n", "c.cfg");
  ASSERT_TRUE(marks.has_value());
  // BuildFileConfig does not cut at "#" first, so "b:#x" keeps its value; the ";" in "c: x ;y"
  // follows a blank and starts a comment.
  EXPECT_EQ(Dump(*marks), "[s] a='; 147.9' b='#x' c='x'\n");
  EXPECT_EQ(marks->Write(), "[s]\na =; 147.9\nb =#x\nc = x\n\n");
  auto marks_back = BuildFileConfig(marks->Write(), "d.cfg");
  ASSERT_TRUE(marks_back.has_value());
  EXPECT_EQ(Dump(*marks_back), Dump(*marks));
}

TEST(ConfigReader, EditingOperations) {
  FileConfig cfg;
  ASSERT_TRUE(cfg.AddSection("s").has_value());
  EXPECT_EQ(cfg.AddSection("s").error().Message(), "Section 's' already exists");
  EXPECT_EQ(cfg.Set("missing", "a", "1").error().Message(), "No section: 'missing'");
  // Set with "Opt" and asked for as "OPT" below: both are lowered to the same name.
  ASSERT_TRUE(cfg.Set("s", "Opt", "1").has_value());
  EXPECT_TRUE(cfg.HasOption("s", "OPT"));
  EXPECT_EQ(cfg.Get("s", "nope").error().Message(), "No option 'nope' in section: 's'");
  // The name contains a single quote, so the message puts it in double quotes.
  EXPECT_EQ(cfg.Get("it's", "x").error().Message(), "No section: \"it's\"");
  EXPECT_TRUE(cfg.RemoveSection("s"));
  // The second removal finds nothing and reports it by false, not by an error.
  EXPECT_FALSE(cfg.RemoveSection("s"));
  EXPECT_TRUE(cfg.Sections().empty());
}

TEST(ConfigText, QuoteAndFloatForms) {
  // Single quotes are the default, double quotes serve text with a single quote in it, and text
  // with both kinds goes back to single quotes with the inner one escaped.
  const std::pair<std::string, std::string> quotes[] = {
      {"plain", "'plain'"},      {"it's", "\"it's\""},           {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\tb\n", "'a\\tb\\n'"},  {"\x01\x7f", "'\\x01\\x7f'"},     {"back\\slash", "'back\\\\slash'"},
      {"\xc3\xa9", "'\xc3\xa9'"}, {"bad\xff", "'bad\xef\xbf\xbd'"},
  };
  for (const auto& [in, want] : quotes) EXPECT_EQ(QuoteText(in), want) << in;
  // The pairs sit on both sides of the switch to exponent form: 0.0001 is written out and 0.00001
  // is not, and 1e16 already has an exponent. Whole numbers keep ".0", and negative zero keeps its
  // sign.
  const std::pair<double, std::string> floats[] = {
      {0.00001, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"}, {1.5e16, "1.5e+16"}, {100, "100.0"},
      {0.25, "0.25"},     {0.1, "0.1"},       {-0.0, "-0.0"},  {0.0, "0.0"},
  };
  for (const auto& [in, want] : floats) EXPECT_EQ(FloatText(in), want) << want;
  EXPECT_EQ(FloatText(std::nan("")), "nan");
  EXPECT_EQ(FloatText(-1.0 / 0.0), "-inf");
  EXPECT_EQ(ValueString(value::Value(true)), "True");
  EXPECT_EQ(ValueString(value::Value()), "None");
  // The integer 2 and the float 2.0 must stay distinguishable as text.
  EXPECT_EQ(ValueString(value::Value(2)), "2");
  EXPECT_EQ(ValueString(value::Value(2.0)), "2.0");
}

class IncludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zelto-cfg-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates missing parent directories and replaces an existing file. The stream is a temporary,
  // so the file is closed, and its text written out, before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The path is passed on with the text because relative includes start from its directory and the
  // recursion check compares it.
  common::Result<FileConfig> Load(const std::string& main) {
    auto text = ReadConfigFile(main);
    if (!text) return std::unexpected(text.error());
    return BuildFileConfigWithIncludes(*text, main);
  }
  std::string dir_;
};

TEST_F(IncludeTest, FollowsIncludesAndReportsTheirFaults) {
  Write("parts/a.cfg", "[a]\nx: 1\n");
  Write("parts/b.cfg", "[b]\ny: 2\n");
  Write("over.cfg", "[s]\nv: from include\n");
  struct Case {
    const char* name;
    std::string main;
    std::string dump;
    std::string error;
  };
  // In the first case [s] is merged before the included files and so stays first, and the second
  // [s] adds w to it. In the third, v goes from "from include" to "main" and back, which also
  // shows that a file may be included again once it is finished.
  const Case cases[] = {
      {"wildcard, sorted; options after an include need their header again",
       "[s]\nv: 1\n[include parts/*.cfg]\n[s]\nw: 2\n", "[s] v='1' w='2'\n[a] x='1'\n[b] y='2'\n", ""},
      {"a wildcard that matches nothing adds nothing", "[s]\nv: 1\n[include nothing/*.cfg] # note\n", "[s] v='1'\n", ""},
      {"the same file twice: the later values win",
       "[include over.cfg]\n[s]\nv: main\n[include over.cfg]\n", "[s] v='from include'\n", ""},
      {"a missing file names the joined path", "[include sub/../missing.cfg]\n", "",
       "Include file '" + dir_ + "/missing.cfg' does not exist"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same main.cfg, next to the included files written above.
    std::string main = Write("main.cfg", c.main);
    auto cfg = Load(main);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(cfg.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().Message();
      EXPECT_EQ(Dump(*cfg), c.dump) << c.name;
    }
  }
}

// The outer load already holds the path of loop.cfg when the include reaches it again, so the
// second entry fails before any of its text is parsed.
TEST_F(IncludeTest, SelfIncludeIsRefused) {
  std::string main = Write("loop.cfg", "[s]\nv: 1\n[include loop.cfg]\n");
  auto cfg = Load(main);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().Message(), "Recursive include of config file '" + main + "'");
}

TEST_F(IncludeTest, LineEndingsAreNormalised) {
  std::string lf = Write("lf.cfg", "[s]\ngcode:\n  G28\n  G1\nv: 1\n");
  std::string crlf = Write("crlf.cfg", "[s]\r\ngcode:\r\n  G28\r\n  G1\r\nv: 1\r\n");
  // With lone CR endings the text has no line feed at all and would be one single line if it were
  // not converted.
  std::string cr = Write("cr.cfg", "[s]\rgcode:\r  G28\r  G1\rv: 1\r");
  auto want = Load(lf);
  ASSERT_TRUE(want.has_value());
  for (const auto& p : {crlf, cr}) {
    auto got = Load(p);
    ASSERT_TRUE(got.has_value()) << p;
    EXPECT_EQ(Dump(*got), Dump(*want)) << p;
  }
  auto missing = ReadConfigFile(dir_ + "/none.cfg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "Unable to open config file " + dir_ + "/none.cfg");
  // Opening a directory for reading works and the read then fails, so this covers the read error
  // and not the open error above.
  EXPECT_FALSE(ReadConfigFile(dir_).has_value()) << "a directory is not an empty configuration";
}

}  // namespace
}  // namespace zelto::configfile
