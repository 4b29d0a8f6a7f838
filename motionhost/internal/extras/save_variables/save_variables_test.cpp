/*
 * Checks the variable store at two levels. Table tests call the parser and the path resolver
 * directly, while the fixture tests build a printer from a small configuration, run SAVE_VARIABLE
 * as command text, and compare the reply, the file's exact bytes and the reported status. Each
 * fixture test works in a directory of its own process, and calling Load again stands for a
 * restart over the same files. Several tests write the file by hand before loading, to cover
 * content that the module itself would not produce.
 */
#include "motionhost/internal/extras/save_variables/save_variables.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fileutil.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"
#include "motionhost/internal/logging/testing/capture_log.h"
#include "motionhost/internal/webhooks/wire.h"

namespace zelto::save_variables {
namespace {

namespace fs = std::filesystem;

// The end of the refusal message, after the quoted name. It has to match the text in
// CmdSaveVariable character for character, since whole replies are compared.
constexpr const char* kNameRule =
    "is not a valid name: it must not be empty, start with '#', ';' or '[', start or end with white space, or "
    "contain '=', ':' or control characters";

TEST(ParseVariablesFile, Table) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    const char* text;
    Options want;
    // An empty text means the parse must succeed; only then is want compared.
    const char* error;
  };
  const Case cases[] = {
      {"as written", "[Variables]\ncolour = 'blue'\nretract = 0.8\n\n", {{"colour", "'blue'"}, {"retract", "0.8"}}, ""},
      {"hand edits: colon, case, comments, CR LF", "# mine\r\n[Variables]\r\nSpeed: 100\r\n; note\r\n",
       {{"speed", "100"}}, ""},
      {"a continued value", "[Variables]\npts = [1,\n\t  2]\nz = 3\n", {{"pts", "[1,\n2]"}, {"z", "3"}}, ""},
      {"other sections are skipped", "[Other]\nx = 1\n[Variables]\ny = 2\n[More]\n  z\n", {{"y", "2"}}, ""},
      {"a comment after the value stays in it", "[Variables]\nx = 1 # note\n", {{"x", "1 # note"}}, ""},
      {"empty", "", {}, ""},
      {"an option before any header", "speed = 100\n[Variables]\n", {}, "line 1: missing section header"},
      {"no delimiter", "[Variables]\nspeed\n", {}, "line 2: missing delimiter"},
      {"no name", "# c\n[Variables]\n= 1\n", {}, "line 3: empty option name"},
      {"an indented line continues", "[Variables]\na = 1\n = 2\n", {{"a", "1\n= 2"}}, ""},
      {"twice", "[Variables]\na = 1\nA = 2\n", {}, "line 3: duplicate option a"},
      {"continuation first", "[Variables]\n  1\n", {}, "line 2: continuation without option"},
      // Written back, "[x = [1, 2]" would be a section header, and every variable after
      // it would be lost at the next save.
      {"a name that is written back as a header", "[Variables]\n\n[x = [1,\n  2]\ny = 3\n", {},
       "line 3: the name '[x' cannot be written back to the file"},
      {"names the file holds", "[Variables]\nmy-var = 1\ncaf\xc3\xa9 = 2\na b = 3\n1x = 4\n",
       {{"my-var", "1"}, {"caf\xc3\xa9", "2"}, {"a b", "3"}, {"1x", "4"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseVariablesFile(c.text);
    if (*c.error != '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The two steps, home expansion and placing beside the configuration, are tried alone and
// together. With neither a home nor a configuration file the name has to come back unchanged.
TEST(ResolveFilename, Table) {
  struct Case {
    const char* filename;
    const char* home;
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"~/variables.cfg", "/home/user", "", "/home/user/variables.cfg"},
      {"~", "/home/user", "", "/home/user"},
      {"variables.cfg", "/home/user", "/home/user/config/printer.cfg", "/home/user/config/variables.cfg"},
      {"../v//x.cfg", "", "/home/user/config/printer.cfg", "/home/user/v/x.cfg"},
      {"/tmp/v.cfg", "/home/user", "/home/user/config/printer.cfg", "/tmp/v.cfg"},
      {"~/v.cfg", "", "", "~/v.cfg"},
      {"v.cfg", "", "", "v.cfg"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveFilename(c.filename, c.home, c.config), c.want) << c.filename;
}

// Reads in binary so that line ends are compared as stored. A file that cannot be opened also
// gives an empty string, so a test that expects "" must check separately that the file exists.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SaveVariablesTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override {
    // The module has to be registered before Load builds the printer, or the section
    // "save_variables" would have nothing to create it.
    registrations_.push_back(Register);
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("save_variables_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    file_ = dir_ / "variables.cfg";
  }
  void TearDown() override {
    PrinterFixture::TearDown();
    fs::remove_all(dir_);
  }
  // Builds and starts a printer over the current directory content. The file "printer.cfg" is not
  // created; only its directory matters, because the relative name "variables.cfg" is resolved
  // against it.
  common::Status Load(bool calculator = false) {
    value::Map args;
    args.Set("config_file", (dir_ / "printer.cfg").string());
    args.Set("time_calculator", calculator);
    RETURN_IF_ERROR(Build("[save_variables]\nfilename: variables.cfg\n", std::move(args)));
    return Start();
  }
  // Find returns a pointer into the temporary status, which lives until the end of this statement.
  // The value is therefore copied out here, and callers own what they get.
  value::Value Variables() { return *Object<SaveVariables>("save_variables")->GetStatus(0).Find("variables"); }

  fs::path dir_;
  fs::path file_;
};

TEST_F(SaveVariablesTest, TwoSavesWriteTheSortedFileAndTheStatusFollows) {
  ASSERT_TRUE(Load().has_value());
  // A missing file is created empty, beside the configuration.
  EXPECT_TRUE(fs::exists(file_));
  // Creation writes no header; the header first appears with the first save. An empty file parses
  // to no options.
  EXPECT_EQ(ReadFile(file_), "");
  EXPECT_EQ(Variables(), value::Value(value::Map{}));

  ASSERT_EQ(RunText("SAVE_VARIABLE VARIABLE=retract VALUE=0.8"), "ok");
  ASSERT_EQ(RunText("SAVE_VARIABLE VARIABLE=colour VALUE=\"'blue'\""), "ok");
  // "retract" was saved first but stands second: the file follows the order of the names, not that
  // of the commands.
  EXPECT_EQ(ReadFile(file_), "[Variables]\ncolour = 'blue'\nretract = 0.8\n\n");
  EXPECT_EQ(Variables(), value::Value(value::Map{{"colour", "blue"}, {"retract", 0.8}}));
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // The next start reads them back, and removes what a save killed half-way left
  // beside the file; another file's temporaries stay.
  const fs::path stale = dir_ / common::TemporaryName("variables.cfg");
  // Belongs to another file in the same directory. It shows that the sweep goes by the target's
  // name and does not clear every temporary it finds.
  const fs::path other = dir_ / common::TemporaryName("printer.cfg");
  std::ofstream(stale) << "[Variables]\n";
  std::ofstream(other) << "x";
  ASSERT_TRUE(Load().has_value());
  EXPECT_EQ(Variables(), value::Value(value::Map{{"colour", "blue"}, {"retract", 0.8}}));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
}

// Runs accepted and refused commands against one store, in order, so that a refusal which changed
// something would show in the file afterwards.
TEST_F(SaveVariablesTest, ValuesAndRefusedNames) {
  ASSERT_TRUE(Load().has_value());
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"SAVE_VARIABLE VARIABLE=count VALUE=3", "ok"},
      {"SAVE_VARIABLE VARIABLE=big VALUE=1e6", "ok"},
      {"SAVE_VARIABLE VARIABLE=_p2 VALUE=\"{'a': (1,), 'b': set()}\"", "ok"},
      {"SAVE_VARIABLE VARIABLE=colour VALUE=blue", "Unable to parse 'blue' as a literal"},
      // A number that is not finite would make every report of the status fail.
      {"SAVE_VARIABLE VARIABLE=h VALUE=nan",
       "Error on 'SAVE_VARIABLE VARIABLE=h VALUE=nan': VALUE must be a finite number"},
      {"SAVE_VARIABLE VARIABLE=count VALUE=-inf",
       "Error on 'SAVE_VARIABLE VARIABLE=count VALUE=-inf': VALUE must be a finite number"},
      {"SAVE_VARIABLE VARIABLE=h VALUE=\"{'z': [1.5, inf]}\"",
       "Error on 'SAVE_VARIABLE VARIABLE=h VALUE=\"{'z': [1.5, inf]}\"': VALUE must be a finite number"},
      {"SAVE_VARIABLE VARIABLE=Count VALUE=1", "VARIABLE must not contain upper case"},
      {"SAVE_VARIABLE VALUE=1", "Error on 'SAVE_VARIABLE VALUE=1': missing VARIABLE"},
  };
  for (const Case& c : cases) EXPECT_EQ(RunText(c.line), c.want) << c.line;
  // "_" is 0x5f and sorts before the lower-case letters. The number 1e6 is written as 1e+06, and
  // count is still 3 after the refused -inf and the refused "Count".
  const std::string good = "[Variables]\n_p2 = {'a': (1,), 'b': set()}\nbig = 1e+06\ncount = 3\n\n";
  EXPECT_EQ(ReadFile(file_), good);
  EXPECT_EQ(*Variables().Find("count"), value::Value(3LL));
  EXPECT_EQ(Variables().Find("h"), nullptr);

  // Names that would write a line reading back as another name, or not at all.
  const char* bad_names[] = {"a=b", "x:y", "#x", ";x", "[x]", "[x", "", " x", "x "};
  // The quotes carry blanks and the empty name through the command parser, so these reach the name
  // rule. An empty VARIABLE gets that rule's message, while an absent one is reported as missing.
  for (const char* name : bad_names) {
    const std::string line = std::string("SAVE_VARIABLE VARIABLE=\"") + name + "\" VALUE=1";
    EXPECT_EQ(RunText(line), std::string("VARIABLE '") + name + "' " + kNameRule) << line;
  }
  EXPECT_EQ(ReadFile(file_), good);

  // Any other name is written and read back as it was given.
  for (const char* name : {"1x", "a-b", "a b", "caf\xc3\xa9"}) {
    EXPECT_EQ(RunText(std::string("SAVE_VARIABLE VARIABLE=\"") + name + "\" VALUE=1"), "ok") << name;
  }
  // Byte order again: "1" (0x31) comes before "_" (0x5f), and the blank in "a b" (0x20) before the
  // dash in "a-b" (0x2d).
  EXPECT_EQ(ReadFile(file_), "[Variables]\n1x = 1\n_p2 = {'a': (1,), 'b': set()}\na b = 1\na-b = 1\nbig = 1e+06\n"
                             "caf\xc3\xa9 = 1\ncount = 3\n\n");
  ASSERT_TRUE(Load().has_value());
  // Held in a variable because the pointers from Find are used in two statements; a temporary
  // would be gone after the first.
  const value::Value read_back = Variables();
  ASSERT_NE(read_back.Find("a b"), nullptr);
  EXPECT_EQ(*read_back.Find("a b"), value::Value(1LL));
}

TEST_F(SaveVariablesTest, HandEditedFiles) {
  // The stream is a temporary, so it is closed, and the text is on its way to the file, before the
  // next statement loads it.
  std::ofstream(file_) << "[Other]\nkeep = 1\n[Variables]\nSpeed: 100\npts = [1,\n  2]\n";
  ASSERT_TRUE(Load().has_value());
  EXPECT_EQ(Variables(), value::Value(value::Map{{"pts", value::List{1LL, 2LL}}, {"speed", 100LL}}));
  ASSERT_EQ(RunText("SAVE_VARIABLE VARIABLE=z VALUE=None"), "ok");
  // The save normalizes what was edited: the section "Other" is gone, "Speed:" has become "speed
  // =", and the list that spanned two lines stands on one.
  EXPECT_EQ(ReadFile(file_), "[Variables]\npts = [1, 2]\nspeed = 100\nz = None\n\n");

  // A file that could not be read, or not written back as it is, is refused with its
  // line in the log, and left as it is.
  auto log = std::make_shared<logging::testing::CaptureLog>();
  logging::SetOutput(log);
  const struct {
    const char* text;
    // Empty where the parser accepts the line and the literal evaluation refuses the value. Then
    // only the file's path is looked for in the log, not the wording of the failure.
    const char* detail;
  } broken[] = {
      {"speed = 100\n", "line 1: missing section header"},
      {"[Variables]\nx = 1 # note\n", ""},
      {"[Variables]\nx = 'open\n", ""},
      {"[Variables]\n[x = [1,\n  2]\ny = 3\n", "line 2: the name '[x' cannot be written back to the file"},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.text);
    std::ofstream(file_) << b.text;
    // Without this, a message from the round before could satisfy the searches below.
    log->lines.clear();
    auto st = Load();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "Unable to parse existing variable file");
    // The caller sees a configuration error, not the reader's own kind, because New replaces the
    // failure; the detail goes to the log alone.
    EXPECT_TRUE(st.error().Is(errors::kConfigError));
    EXPECT_NE(log->Text().find("Unable to parse existing variable file"), std::string::npos) << log->Text();
    EXPECT_NE(log->Text().find(file_.string() + ": " + b.detail), std::string::npos) << log->Text();
    EXPECT_EQ(ReadFile(file_), b.text);
  }
  logging::SetOutput(nullptr);
}

// A file an older build wrote with a number that is not finite: the start keeps the rest
// of it and says which variable it left out; the status can be reported, and the next
// save drops the variable from the file.
TEST_F(SaveVariablesTest, AVariableThatIsNotFiniteInTheFileIsLeftOutWithAWarning) {
  auto log = std::make_shared<logging::testing::CaptureLog>();
  logging::SetOutput(log);
  // Covers a plain nan, a negative infinity, and an infinity inside a list that continues on a
  // second line. One bad element drops the whole variable, so pts loses its 1.5 as well.
  std::ofstream(file_) << "[Variables]\na = 1\nh = nan\nlow = -inf\npts = [1.5,\n  inf]\nz = 'zed'\n\n";
  ASSERT_TRUE(Load().has_value());
  logging::SetOutput(nullptr);
  EXPECT_EQ(Variables(), value::Value(value::Map{{"a", 1LL}, {"z", "zed"}}));
  // Encoding the status as JSON is the step that a non-finite number would make fail, so it is
  // tried here on the status as loaded.
  EXPECT_TRUE(webhooks::EncodeJson(Object<SaveVariables>("save_variables")->GetStatus(0)).has_value());
  for (const char* line : {"variable 'h' is left out: not a finite number \"nan\"",
                           "variable 'low' is left out: not a finite number \"-inf\"",
                           "variable 'pts' is left out: not a finite number \"inf\""}) {
    EXPECT_NE(log->Text().find(file_.string() + ": " + std::string(line)), std::string::npos) << log->Text();
  }
  // A variable left out is a warning, and must not be logged as a file that failed to parse.
  EXPECT_EQ(log->Text().find("Unable to parse existing variable file"), std::string::npos) << log->Text();
  // Until the next save the file is as it was.
  EXPECT_EQ(ReadFile(file_), "[Variables]\na = 1\nh = nan\nlow = -inf\npts = [1.5,\n  inf]\nz = 'zed'\n\n");
  ASSERT_EQ(RunText("SAVE_VARIABLE VARIABLE=b VALUE=2"), "ok");
  EXPECT_EQ(ReadFile(file_), "[Variables]\na = 1\nb = 2\nz = 'zed'\n\n");
}

TEST_F(SaveVariablesTest, ReplacingKeepsPermissionsAndAFailedWriteChangesNothing) {
  std::ofstream(file_) << "[Variables]\na = 1\n";
  ::chmod(file_.c_str(), 0640);
  ASSERT_TRUE(Load().has_value());
  ASSERT_EQ(RunText("SAVE_VARIABLE VARIABLE=b VALUE=2"), "ok");
  struct stat st{};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // With a creation mask of 022 a new file would get 0644, so 0640 shows that the mode came from
  // the replaced file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The directory is gone: nothing can be written.
  fs::remove_all(dir_);
  EXPECT_EQ(RunText("SAVE_VARIABLE VARIABLE=c VALUE=3"), "Unable to save variable");
  // The value c is missing because the store changes only after the file was written and read
  // back.
  EXPECT_EQ(Variables(), value::Value(value::Map{{"a", 1LL}, {"b", 2LL}}));
}

TEST_F(SaveVariablesTest, CalculatorModeNeverTouchesTheFile) {
  ASSERT_TRUE(Load(true).has_value());
  // A normal start would have created the file by now.
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_EQ(RunText("SAVE_VARIABLE VARIABLE=x VALUE=1"), "ok");
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(Variables(), value::Value(value::Map{{"x", 1LL}}));

  // An existing file is still read.
  std::ofstream(file_) << "[Variables]\ny = 2\n";
  ASSERT_TRUE(Load(true).has_value());
  ASSERT_EQ(RunText("SAVE_VARIABLE VARIABLE=x VALUE=1"), "ok");
  EXPECT_EQ(ReadFile(file_), "[Variables]\ny = 2\n");
  // The second Load starts from the file alone, so y comes from there. The x of the first run was
  // kept in memory only and is here because it was set again.
  EXPECT_EQ(Variables(), value::Value(value::Map{{"x", 1LL}, {"y", 2LL}}));
}

}  // namespace
}  // namespace zelto::save_variables
