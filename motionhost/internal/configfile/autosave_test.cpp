// The saved-configuration block and the "configfile" object, over real files and the
// real printer registry.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/autosave.h"
#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/logging/testing/capture_log.h"

namespace zelto::configfile {
namespace {

using value::Value;

// The G-code dispatcher as the saved-configuration handling sees it.
class FakeGcode : public PrinterObject, public GcodeInterface {
 public:
  void RegisterGcodeCommand(const std::string& name, GcodeHandler handler, const std::string& help) override {
    commands[name] = {std::move(handler), help};
  }
  void RequestRestart(const std::string& result) override { restarts.push_back(result); }
  std::map<std::string, std::pair<GcodeHandler, std::string>> commands;
  std::vector<std::string> restarts;
};

class FakeCommand : public GcodeCommand {
 public:
  common::Error ErrorfArgs(std::string_view format, std::span<const common::FmtArg> args) const override {
    return errors::NewArgs(errors::kCommandError, format, args);
  }
};

using logging::testing::CaptureLog;

class AutosaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelto-save-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/printer.cfg";
    log_ = std::make_shared<CaptureLog>();
    logging::SetOutput(log_);
  }
  void TearDown() override {
    logging::SetOutput(nullptr);
    std::filesystem::remove_all(dir_);
  }
  void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A fresh host start: registry, gcode object and "configfile" object.
  void Start() {
    reactor_ = reactor::Reactor::NewTimeCalculator();
    auto args = std::make_shared<value::Map>();
    args->Set("config_file", path_);
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, args);
    gcode_ = std::make_shared<FakeGcode>();
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    auto pc = PrinterConfig::New(printer_.get());
    ASSERT_TRUE(pc.has_value()) << pc.error().Message();
    config_ = *pc;
    ASSERT_TRUE(printer_->AddObject("configfile", config_).has_value());
  }
  common::Status Save() {
    FakeCommand cmd;
    return gcode_->commands.at("SAVE_CONFIG").first(cmd);
  }
  std::vector<std::string> DirEntries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
  std::shared_ptr<CaptureLog> log_;
  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<FakeGcode> gcode_;
  std::shared_ptr<PrinterConfig> config_;
};

// name = prefix, "-", 8 digits, "_", 6 digits, suffix
bool IsDatedName(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string mid = name.substr(prefix.size(), 16);
  for (std::size_t i = 0; i < mid.size(); ++i) {
    bool ok = i == 0 ? mid[i] == '-' : i == 9 ? mid[i] == '_' : (mid[i] >= '0' && mid[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

constexpr const char* kBlockHead =
    "\n#*# <---------------------- SAVE_CONFIG ---------------------->\n"
    "#*# DO NOT EDIT THIS BLOCK OR BELOW. The contents are auto-generated.\n#*#\n";

TEST_F(AutosaveTest, SaveConfigWritesTheBlockKeepsABackupAndReadsBack) {
  const std::string original = "[printer]\nkinematics: none\n[probe]\nz_offset: 1.0\n  # note\nspeed: 5\n";
  WriteFile(path_, original);
  Start();
  EXPECT_EQ(gcode_->commands.at("SAVE_CONFIG").second, "Overwrite config file and restart");
  ASSERT_TRUE(config_->ReadMainConfig().has_value());
  EXPECT_TRUE(config_->Autosave().GetFileConfig().Sections().empty());

  // Nothing set: nothing written, no restart.
  ASSERT_TRUE(Save().has_value());
  EXPECT_TRUE(gcode_->restarts.empty());
  EXPECT_EQ(ReadFile(path_), original);

  config_->Set("probe", "Z_OFFSET", Value(2.0));
  config_->Set("bed_mesh default", "points", Value("\n1, 2\n3, 4"));
  Value pending = *config_->GetStatus(0).Find("save_config_pending_items");
  EXPECT_EQ(common::Sprintf("%v", pending),
            "map[bed_mesh default:map[points:\n1, 2\n3, 4] probe:map[Z_OFFSET:2.0]]");
  ASSERT_TRUE(Save().has_value());
  EXPECT_EQ(gcode_->restarts, std::vector<std::string>{"restart"});

  EXPECT_EQ(ReadFile(path_), std::string("[printer]\nkinematics: none\n[probe]\n#z_offset: 1.0\n  # note\nspeed: 5\n") +
                                 kBlockHead +
                                 "#*# [probe]\n#*# z_offset = 2.0\n#*#\n#*# [bed_mesh default]\n#*# points =\n"
                                 "#*# \t1, 2\n#*# \t3, 4\n");
  // The old file survives under the dated backup name; no temporary file is left.
  auto names = DirEntries();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(IsDatedName(names[0], "printer", ".cfg")) << names[0];
  EXPECT_EQ(ReadFile(dir_ + "/" + names[0]), original);

  // The next start uses the block's values.
  Start();
  auto wrapper = config_->ReadMainConfig();
  ASSERT_TRUE(wrapper.has_value());
  EXPECT_EQ(*wrapper->GetSection("probe").GetFloat("z_offset"), 2.0);
  EXPECT_EQ(*wrapper->GetSection("bed_mesh default").Get("points"), "\n1, 2\n3, 4");
}

TEST_F(AutosaveTest, OrdinaryPartWinsOverTheBlockAtLoad) {
  WriteFile(path_, std::string("[probe]\nz_offset: 3.0\n") + kBlockHead + "#*# [probe]\n#*# z_offset = 2.0\n");
  Start();
  auto wrapper = config_->ReadMainConfig();
  ASSERT_TRUE(wrapper.has_value());
  EXPECT_EQ(*wrapper->GetSection("probe").GetFloat("z_offset"), 3.0);
  EXPECT_FALSE(config_->Autosave().GetFileConfig().HasOption("probe", "z_offset"));
}

TEST_F(AutosaveTest, BlockProblemsAreWarnedAndRefused) {
  struct Case {
    const char* name;
    std::string text;
    const char* warning;
  };
  const Case cases[] = {
      {"hand edit inside the block", std::string("[s]\na: 1\n") + kBlockHead + "#*# [s]\nb = 2\n",
       "Can't read autosave from config file - modifications after header"},
      {"block lines above the header", std::string("[s]\na: 1\n#*# [s]\n") + kBlockHead + "#*# [s]\n#*# b = 2\n",
       "Can't read autosave from config file - autosave state corrupted"},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.text);
    log_->lines.clear();
    Start();
    auto wrapper = config_->ReadMainConfig();
    ASSERT_TRUE(wrapper.has_value()) << c.name;
    EXPECT_NE(log_->lines.find(c.warning), std::string::npos) << c.name;
    EXPECT_TRUE(config_->Autosave().GetFileConfig().Sections().empty()) << c.name << ": the block is ignored";
    config_->Set("s", "c", Value(1));
    auto s = Save();
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().Message(), "Existing config autosave is corrupted. Can't complete SAVE_CONFIG") << c.name;
    EXPECT_EQ(ReadFile(path_), c.text) << c.name;
  }
}

TEST_F(AutosaveTest, IncludedOptionsCannotBeSaved) {
  WriteFile(dir_ + "/extra.cfg", "[probe]\nz_offset: 1\n");
  WriteFile(path_, "[include extra.cfg]\n[printer]\nx: 1\n");
  Start();
  ASSERT_TRUE(config_->ReadMainConfig().has_value());
  config_->Set("probe", "z_offset", Value(0.5));
  auto s = Save();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "SAVE_CONFIG section 'probe' option 'z_offset' conflicts with included value");
  EXPECT_TRUE(s.error().Is(errors::kCommandError));
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"extra.cfg", "printer.cfg"}));
}

TEST_F(AutosaveTest, RemovingTheLastSavedSectionRemovesItFromTheFile) {
  WriteFile(path_, std::string("[printer]\nx: 1\n") + kBlockHead + "#*# [skew_correction a]\n#*# xy = 1.0\n");
  Start();
  ASSERT_TRUE(config_->ReadMainConfig().has_value());
  config_->RemoveSection("skew_correction a");
  EXPECT_EQ(common::Sprintf("%v", *config_->GetStatus(0).Find("save_config_pending_items")),
            "map[skew_correction a:<nil>]");
  ASSERT_TRUE(Save().has_value());
  EXPECT_EQ(ReadFile(path_), "[printer]\nx: 1\n");
  EXPECT_EQ(gcode_->restarts, std::vector<std::string>{"restart"});
}

TEST_F(AutosaveTest, PendingItemsTrackSetsAndRemovals) {
  WriteFile(path_, "[printer]\nx: 1\n");
  Start();
  ASSERT_TRUE(config_->ReadMainConfig().has_value());
  Value before = *config_->GetStatus(0).Find("save_config_pending_items");
  config_->Set("bed_tilt", "x_adjust", Value(0.1));
  config_->Set("bed_tilt", "y_adjust", Value(true));
  EXPECT_EQ(common::Sprintf("%v", *config_->GetStatus(0).Find("save_config_pending_items")),
            "map[bed_tilt:map[x_adjust:0.1 y_adjust:True]]");
  config_->RemoveSection("bed_tilt");
  EXPECT_EQ(common::Sprintf("%v", *config_->GetStatus(0).Find("save_config_pending_items")), "map[bed_tilt:<nil>]");
  EXPECT_EQ(*config_->GetStatus(0).Find("save_config_pending"), Value(true));
  EXPECT_EQ(common::Sprintf("%v", before), "map[]") << "a status handed out never changes";
}

TEST_F(AutosaveTest, AFailedWriteLeavesTheOriginalAndFollowsNoLink) {
  const std::string original = "[printer]\nx: 1\n";
  WriteFile(path_, original);
  Start();
  ASSERT_TRUE(config_->ReadMainConfig().has_value());
  config_->Set("probe", "z_offset", Value(1.5));

  // A planted link at the temporary name is replaced, never written through.
  std::string victim = dir_ + "/victim";
  WriteFile(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/printer_autosave.cfg").c_str()), 0);
  ASSERT_TRUE(Save().has_value());
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_NE(ReadFile(path_).find("#*# z_offset = 1.5"), std::string::npos);

  // A temporary name that cannot be created: the command fails, the file stays.
  const std::string saved = ReadFile(path_);
  std::filesystem::create_directories(dir_ + "/printer_autosave.cfg/busy");
  config_->Set("probe", "z_offset", Value(2.5));
  auto s = Save();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "Unable to write config file during SAVE_CONFIG");
  EXPECT_EQ(ReadFile(path_), saved);
}

TEST_F(AutosaveTest, BackupAndTemporaryNames) {
  path_ = dir_ + "/config";
  WriteFile(path_, "[printer]\nx: 1\n");
  Start();
  ASSERT_TRUE(config_->ReadMainConfig().has_value());
  config_->Set("probe", "z_offset", Value(1));
  ASSERT_TRUE(Save().has_value());
  auto names = DirEntries();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config");
  EXPECT_TRUE(IsDatedName(names[1], "config", "")) << names[1];
  EXPECT_NE(log_->lines.find("SAVE_CONFIG to '" + path_ + "' (backup in '" + dir_ + "/" + names[1] + "')"),
            std::string::npos);
}

// --- the unused-option check and the warnings -------------------------------------------

TEST_F(AutosaveTest, UnusedSectionsAndOptionsFailStartUp) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(const ConfigWrapper&)> modules;
    const char* error;  // null: passes
  };
  const Case cases[] = {
      {"every option read", "[printer]\nspeed: 1\n",
       [](const ConfigWrapper& c) { (void)c.GetInt("speed"); }, nullptr},
      {"misspelt section in capitals", "[printer]\nspeed: 1\n[Heater_Bedd]\nx: 1\n",
       [](const ConfigWrapper& c) { (void)c.GetInt("speed"); }, "Section 'heater_bedd' is not a valid config section"},
      {"option only peeked at", "[printer]\nspeed: 1\npeeked: 2\n",
       [](const ConfigWrapper& c) {
         (void)c.GetInt("speed");
         (void)c.GetInt("peeked", NoteValid(false));
       },
       "Option 'peeked' is not valid in section 'printer'"},
      {"option only the block sets counts as used",
       std::string("[printer]\nspeed: 1\n") + kBlockHead + "#*# [printer]\n#*# saved = 2\n",
       [](const ConfigWrapper& c) { (void)c.GetInt("speed"); }, nullptr},
      {"a section named like an object passes, its options must still be read", "[printer]\nspeed: 1\n[gcode]\nx: 1\n",
       [](const ConfigWrapper& c) { (void)c.GetInt("speed"); }, "Option 'x' is not valid in section 'gcode'"},
  };
  for (const auto& c : cases) {
    WriteFile(path_, c.text);
    Start();
    auto wrapper = config_->ReadMainConfig();
    ASSERT_TRUE(wrapper.has_value()) << c.name;
    EXPECT_EQ(*config_->GetStatus(0).Find("settings"), Value(value::Map{})) << c.name;
    c.modules(*wrapper);
    auto s = config_->CheckUnusedOptions(*wrapper);
    if (c.error == nullptr) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
      // Only what modules read is in the settings, never what the block alone supplied.
      EXPECT_EQ(common::Sprintf("%v", *config_->GetStatus(0).Find("settings")), "map[printer:map[speed:1]]")
          << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error().Message(), c.error) << c.name;
      EXPECT_EQ(*config_->GetStatus(0).Find("settings"), Value(value::Map{})) << c.name;
    }
  }
}

TEST_F(AutosaveTest, RawConfigStatusDoesNotCountAsUse) {
  WriteFile(path_, "[printer]\nspeed: 1\n[fan]\npin: PA1\n");
  Start();
  auto wrapper = config_->ReadMainConfig();
  ASSERT_TRUE(wrapper.has_value());
  EXPECT_EQ(common::Sprintf("%v", *config_->GetStatus(0).Find("config")), "map[fan:map[pin:PA1] printer:map[speed:1]]");
  EXPECT_TRUE(wrapper->Tracking()->empty());
}

TEST_F(AutosaveTest, WarningsAreRecordedOnce) {
  WriteFile(path_, "[printer]\nold: 1\n");
  Start();
  auto wrapper = config_->ReadMainConfig();
  ASSERT_TRUE(wrapper.has_value());
  wrapper->Deprecate("old");
  wrapper->Deprecate("old");
  wrapper->Deprecate("old", std::nullopt, std::string("other text"));
  wrapper->Deprecate("absent");  // not in the file: nothing
  config_->DeprecateGcode("M999", std::nullopt, std::nullopt, std::nullopt);
  config_->RuntimeWarning("hot");
  config_->RuntimeWarning("hot");
  Value warnings = *config_->GetStatus(0).Find("warnings");
  ASSERT_EQ(warnings.AsList().size(), 4u);
  EXPECT_EQ(*warnings.AsList()[0].Find("message"), Value("Option 'old' in section 'printer' is deprecated."));
  EXPECT_EQ(*warnings.AsList()[1].Find("message"), Value("other text"));
  const Value& gcode = warnings.AsList()[2];
  EXPECT_EQ(*gcode.Find("message"), Value("Command 'M999' is deprecated."));
  EXPECT_TRUE(gcode.Find("parameter")->IsNull());
  EXPECT_EQ(*gcode.Find("value"), Value("None"));
  std::size_t first = log_->lines.find("hot\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log_->lines.find("hot\n", first + 1), std::string::npos) << "a repeated warning is logged once";
}

TEST_F(AutosaveTest, LogConfigAndMcuDeprecation) {
  WriteFile(path_, "[printer]\nx: 1\n[mcu]\nserial: /dev/ttyS1\n");
  Start();
  auto wrapper = config_->ReadMainConfig();
  ASSERT_TRUE(wrapper.has_value());
  log_->lines.clear();
  config_->LogConfig(*wrapper);
  EXPECT_EQ(log_->lines,
            "===== Config file =====\n[printer]\nx = 1\n\n[mcu]\nserial = /dev/ttyS1\n=======================\n");

  struct FakeMcu : MCU {
    std::string GetName() const override { return "mcu"; }
    Value GetStatus(double) override { return value::Map{{"mcu_version", "v0.9"}}; }
  } mcu;
  config_->DeprecateMCUCode(mcu, "STEPPER_STEP_BOTH_EDGE", std::nullopt);
  config_->DeprecateMCUCode(mcu, "STEPPER_STEP_BOTH_EDGE", std::nullopt);
  Value warnings = *config_->GetStatus(0).Find("warnings");
  ASSERT_EQ(warnings.AsList().size(), 1u);
  EXPECT_EQ(*warnings.AsList()[0].Find("message"),
            Value("MCU 'mcu' has deprecated code (it is missing feature 'STEPPER_STEP_BOTH_EDGE'). Recompiling and "
                  "flashing is recommended (MCU version 'v0.9', host version 'None')."));
  EXPECT_EQ(*warnings.AsList()[0].Find("type"), Value("deprecated_mcu_code"));
}

}  // namespace
}  // namespace zelto::configfile
