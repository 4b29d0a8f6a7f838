// The print options' switch-off for template prints on the real settings store (in
// memory, or on a file in the test's own folder where a restart matters), with a store
// in front that refuses chosen writes; the restore a restarted server does, through the
// services module's start; the profile page through its tracker.
#include "server/modules/services/module/procedures/calibration/template_settings/template_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/fileutil.h"
#include "common/json.h"
#include "server/modules/services/module/procedures/testing/procedure_driver.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/services/module/services_module.h"

namespace varnod::modules::services::calibration::template_settings {
namespace {

namespace fs = std::filesystem;
using procedures::testing::WaitFor;

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "template-settings-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl + "/";
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The store's options, with the writes of the listed keys refused (counted per key).
class Refusing : public StoreOptions {
 public:
  Refusing(storage::Storage& store, std::set<std::string> refused) : StoreOptions(store), refused_(std::move(refused)) {}
  common::Status Set(const SwitchedOff& o, bool on) override {
    if (refused_.contains(o.key)) return common::Fail(common::Error(o.key + " is read-only"));
    return StoreOptions::Set(o, on);
  }
  common::Status Remove(const SwitchedOff& o) override {
    if (refused_.contains(o.key)) return common::Fail(common::Error(o.key + " cannot go"));
    return StoreOptions::Remove(o);
  }
  common::Status SetSpeedMode(std::uint8_t mode) override {
    if (refused_.contains(kSpeedModeKey)) return common::Fail(common::Error("speedmode is read-only"));
    return StoreOptions::SetSpeedMode(mode);
  }
  std::set<std::string> refused_;
};

void AllOn(storage::Storage& store) {
  ASSERT_TRUE(store.SetHotswapState(true));
  ASSERT_TRUE(store.SetModelSurfaceControlState(true));
  ASSERT_TRUE(store.SetMapIsUsedState(true));
  ASSERT_TRUE(store.SetAutolevelingBeforePrintState(true));
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  ASSERT_TRUE(store.SetEncoderUsedInFssState(0, true));
  ASSERT_TRUE(store.SetEncoderUsedInFrsState(0, true));
  ASSERT_TRUE(store.SetEncoderUsedInFssState(1, false));  // off already: not listed
  ASSERT_TRUE(store.SetEncoderUsedInFrsState(1, false));
}

std::vector<std::string> Keys(const DisabledSettings& off) {
  std::vector<std::string> keys;
  for (const SwitchedOff& o : off.entries()) keys.push_back(o.key + (o.key.starts_with("enc") ? std::to_string(o.tool) : ""));
  return keys;
}

// Each caller's keep flags: what goes off, in order, and that all of it comes back.
TEST(TemplateSettingsTest, SwitchOffAndRestoreByKeepFlags) {
  struct Case {
    const char* caller;
    bool keep_inversion, keep_mesh;
    std::vector<std::string> off;
  };
  for (const Case& c : std::vector<Case>{
           {"offset template, automatic alignment", false, false,
            {"hotswap", "model_surface_control", "map_is_used", "th0_inverted", "enc_used_in_fss0", "enc_used_in_frs0"}},
           {"resonance, pressure advance", true, true,
            {"hotswap", "model_surface_control", "enc_used_in_fss0", "enc_used_in_frs0"}},
           {"mesh only", true, false,
            {"hotswap", "model_surface_control", "map_is_used", "enc_used_in_fss0", "enc_used_in_frs0"}}}) {
    SCOPED_TRACE(c.caller);
    TempFolder dir;
    storage::Storage store;
    AllOn(store);
    auto off = disablePrintSettings(store, dir.path(), 2, c.keep_inversion, c.keep_mesh);
    ASSERT_TRUE(off) << off.error().Message();
    EXPECT_EQ(Keys(*off), c.off);
    EXPECT_FALSE(*store.GetHotswapState());
    EXPECT_FALSE(*store.GetModelSurfaceControlState());
    EXPECT_EQ(store.GetMapIsUsedState(), c.keep_mesh);
    EXPECT_EQ(*store.GetToolhead0InvertedState(), c.keep_inversion);
    EXPECT_FALSE(*store.GetEncoderUsedInFssState(0));
    EXPECT_FALSE(*store.GetEncoderUsedInFrsState(0));
    EXPECT_TRUE(fs::exists(JournalPath(dir.path())));
    ASSERT_TRUE(off->restore(std::nullopt));
    EXPECT_EQ(off->size(), 0u);
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_TRUE(*store.GetModelSurfaceControlState());
    EXPECT_TRUE(store.GetMapIsUsedState());
    EXPECT_TRUE(*store.GetToolhead0InvertedState());
    EXPECT_TRUE(*store.GetEncoderUsedInFssState(0));
    EXPECT_TRUE(*store.GetEncoderUsedInFrsState(0));
    EXPECT_FALSE(*store.GetEncoderUsedInFssState(1));
    EXPECT_FALSE(fs::exists(JournalPath(dir.path()))) << "the journal goes once all is back";
  }
}

// Unreadable options and the bed mesh used without levelling before the print are
// left alone; nothing on means no journal at all.
TEST(TemplateSettingsTest, UnreadableAndOffOptionsAreLeftAlone) {
  TempFolder dir;
  storage::Storage store;  // nothing stored: every read fails
  ASSERT_TRUE(store.SetMapIsUsedState(true));  // but "autoleveling_before_print" is missing
  auto off = disablePrintSettings(store, dir.path(), 2, false, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->size(), 0u);
  EXPECT_FALSE(fs::exists(JournalPath(dir.path())));
  EXPECT_TRUE(store.GetMapIsUsedState() == false);
  ASSERT_TRUE(off->restore(std::nullopt));
  EXPECT_FALSE(fs::exists(JournalPath(dir.path())));
}

// A tool check that followed the global switch gets no true of its own from the
// restore: its key is removed again, so the global switch rules it afterwards.
TEST(TemplateSettingsTest, PerToolKeyThatDidNotExistIsRemovedAgain) {
  TempFolder dir;
  storage::Storage store;
  ASSERT_TRUE(store.Open(dir.path()));
  ASSERT_TRUE(store.SetEncoderUsedInFssState(1, true));  // tool 1 has its own
  store.LoadFromDump({{"filament_slip", true}, {"filament_presence", true}});
  auto off = disablePrintSettings(store, dir.path(), 2, false, false);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(Keys(*off), (std::vector<std::string>{"enc_used_in_fss0", "enc_used_in_frs0", "enc_used_in_fss1",
                                                  "enc_used_in_frs1"}));
  EXPECT_FALSE(*store.GetEncoderUsedInFssState(0)) << "written off as the tool's own";
  ASSERT_TRUE(off->restore(std::nullopt));
  EXPECT_TRUE(*store.GetEncoderUsedInFssState(0));
  EXPECT_FALSE(store.HasOwnEncoderUsedInFssState(0));
  EXPECT_FALSE(store.HasOwnEncoderUsedInFrsState(0));
  EXPECT_TRUE(store.HasOwnEncoderUsedInFssState(1)) << "an own setting stays, true again";
  store.LoadFromDump({{"filament_slip", false}});
  EXPECT_FALSE(*store.GetEncoderUsedInFssState(0)) << "the global switch governs tool 0 again";
  EXPECT_TRUE(*store.GetEncoderUsedInFssState(1));
}

// A refused write switches back what went off before it; a refused restore does not
// stop the others, joins its text and stays in the journal for the next start.
TEST(TemplateSettingsTest, WriteFailures) {
  {
    TempFolder dir;
    storage::Storage store;
    AllOn(store);
    auto options = std::make_shared<Refusing>(store, std::set<std::string>{"map_is_used"});
    auto off = disablePrintSettings(options, dir.path(), 1, false, false);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().Message(), "disable print setting: map_is_used is read-only");
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_TRUE(*store.GetModelSurfaceControlState());
    EXPECT_TRUE(*store.GetToolhead0InvertedState()) << "never reached";
    EXPECT_FALSE(fs::exists(JournalPath(dir.path())));
  }
  {
    TempFolder dir;
    storage::Storage store;
    AllOn(store);
    auto options = std::make_shared<Refusing>(store, std::set<std::string>{});
    auto off = disablePrintSettings(options, dir.path(), 1, false, false);
    ASSERT_TRUE(off);
    options->refused_ = {"hotswap", "th0_inverted"};
    const auto st = off->restore(common::Error("start offset template playback: refused"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "start offset template playback: refused\n"
              "restore print setting: hotswap is read-only\n"
              "restore print setting: th0_inverted is read-only");
    EXPECT_TRUE(*store.GetModelSurfaceControlState());
    EXPECT_TRUE(*store.GetEncoderUsedInFrsState(0));
    const auto journal = common::ReadFileText(JournalPath(dir.path()));
    ASSERT_TRUE(journal);
    EXPECT_EQ(common::Json::parse(*journal),
              (common::Json{{"switched_off", {{{"key", "hotswap"}}, {{"key", "th0_inverted"}}}}}));
    ASSERT_TRUE(RestoreAfterRestart(store, dir.path()));
    EXPECT_TRUE(*store.GetHotswapState());
    EXPECT_TRUE(*store.GetToolhead0InvertedState());
  }
  {  // a failed removal of a tool's key is a failed restore too
    TempFolder dir;
    storage::Storage store;
    store.LoadFromDump({{"filament_slip", true}});
    auto options = std::make_shared<Refusing>(store, std::set<std::string>{});
    auto off = disablePrintSettings(options, dir.path(), 1, true, true);
    ASSERT_TRUE(off);
    options->refused_ = {"enc_used_in_fss"};
    const auto st = off->restore(std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "restore print setting: enc_used_in_fss cannot go");
  }
}

// The journal comes first: where it cannot be stored nothing is switched off; where it
// cannot be removed or rewritten the options are still back (and the next start only
// switches on what is on).
TEST(TemplateSettingsTest, JournalFailures) {
  TempFolder dir;
  storage::Storage store;
  AllOn(store);
  auto off = disablePrintSettings(store, dir.path() + "missing/", 1, false, false);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().Message().starts_with("store the switched-off print settings: ")) << off.error().Message();
  EXPECT_TRUE(*store.GetHotswapState());

  auto options = std::make_shared<Refusing>(store, std::set<std::string>{});
  off = disablePrintSettings(options, dir.path(), 1, false, false);
  ASSERT_TRUE(off);
  // The journal replaced by a folder with something in it: neither removed nor rewritten.
  const std::string journal = JournalPath(dir.path());
  fs::remove(journal);
  fs::create_directories(journal + "/x");
  ASSERT_TRUE(off->restore(std::nullopt));
  EXPECT_TRUE(*store.GetHotswapState());
  EXPECT_TRUE(fs::is_directory(journal));
}

TEST(TemplateSettingsTest, StoreOptionsKnowOnlyTheirKeys) {
  storage::Storage store;
  StoreOptions options(store);
  const SwitchedOff unknown{"speedmode"};
  EXPECT_FALSE(options.Get(unknown));
  EXPECT_FALSE(options.Set(unknown, true));
  EXPECT_FALSE(options.Remove(unknown));
  EXPECT_FALSE(options.Remove({"hotswap"})) << "only a tool's check can be removed";
  EXPECT_TRUE(options.HasOwn({"hotswap"}));
  EXPECT_EQ(JournalPath(""), std::string("./") + kJournalFileName);
  EXPECT_EQ(JournalPath("/data"), std::string("/data/") + kJournalFileName);
}

// A server that stops during a template print: the options stay off in the store's
// file, and the next start of the services module switches them on again, removing
// the key of a tool that had none of its own.
TEST(TemplateSettingsTest, OptionsLeftOffByAStoppedServerAreRestoredAtTheNextStart) {
  TempFolder dir;
  {
    storage::Storage& store = storage::SharedStorage();
    ASSERT_TRUE(storage::Initialize(dir.path()));
    AllOn(store);
    ASSERT_TRUE(store.DeleteEncoderUsedInFrsState(0));
    store.LoadFromDump({{"filament_presence", true}});
    auto off = disablePrintSettings(store, dir.path(), 2, false, false);
    ASSERT_TRUE(off);
    ASSERT_EQ(off->size(), 6u);
    // Tool 1's offset cleared for the print beside them.
    ASSERT_TRUE(JournalClearedOffset(dir.path(), 1, 0.4, -0.3));
    ASSERT_TRUE(store.SaveXYOffset(1, 0, 0));
    // The server stops here: no restore.
    ASSERT_TRUE(store.Close());
  }
  ASSERT_TRUE(storage::Initialize(dir.path()));
  storage::Storage& store = storage::SharedStorage();
  ASSERT_FALSE(*store.GetHotswapState()) << "still off after the stop";
  ASSERT_FALSE(store.GetMapIsUsedState());
  ASSERT_TRUE(store.HasOwnEncoderUsedInFrsState(0));

  env::Environment env;
  env.Printer = hwdata::PrinterFactories().at(12)();
  env.Storage.PersistantPath = dir.path();
  auto module = std::make_shared<ServicesModule>();
  module->Start(0, env);
  EXPECT_TRUE(*store.GetHotswapState());
  EXPECT_TRUE(*store.GetModelSurfaceControlState());
  EXPECT_TRUE(store.GetMapIsUsedState());
  EXPECT_TRUE(*store.GetToolhead0InvertedState());
  EXPECT_TRUE(*store.GetEncoderUsedInFssState(0));
  EXPECT_TRUE(*store.GetEncoderUsedInFrsState(0));
  EXPECT_FALSE(store.HasOwnEncoderUsedInFrsState(0)) << "the key the switch-off wrote is gone again";
  EXPECT_FALSE(fs::exists(JournalPath(dir.path())));
  EXPECT_EQ(store.GetXYOffset(1), (std::pair<double, double>{0.4, -0.3}));
  EXPECT_FALSE(fs::exists(ClearedOffsetPath(dir.path())));
  module.reset();
  ASSERT_TRUE(store.Close());
}

// The speed mode a test print changes is listed (and journalled) with the mode it had
// before it changes: the restore puts it back, and so does the next start of a server
// that stopped during the print, with or without options switched off beside it.
TEST(TemplateSettingsTest, SpeedModeIsJournalledBeforeItChangesAndComesBack) {
  struct Case {
    const char* how;
    bool hotswap;  // an option that goes off too
    bool restart;  // the server stops during the print; its next start restores
  };
  for (const Case& c : std::vector<Case>{{"restore", true, false},
                                         {"restart", true, true},
                                         {"restart, speed mode alone", false, true}}) {
    SCOPED_TRACE(c.how);
    TempFolder dir;
    storage::Storage store;
    ASSERT_TRUE(store.Open(dir.path()));
    ASSERT_TRUE(store.SetHotswapState(c.hotswap));
    ASSERT_TRUE(store.SetSpeedModeState(storage::SpeedMode{0}));
    auto off = disablePrintSettings(store, dir.path(), 0, true, true);
    ASSERT_TRUE(off);
    ASSERT_TRUE(off->keepSpeedMode(0));
    ASSERT_TRUE(store.SetSpeedModeState(storage::SpeedMode{2}));
    const auto journal = common::ReadFileText(JournalPath(dir.path()));
    ASSERT_TRUE(journal);
    common::Json listed = {{{"key", "speedmode"}, {"mode", 0}}};
    if (c.hotswap) listed.insert(listed.begin(), common::Json{{"key", "hotswap"}});
    EXPECT_EQ(common::Json::parse(*journal), (common::Json{{"switched_off", listed}}));
    if (c.restart) {
      ASSERT_TRUE(RestoreAfterRestart(store, dir.path()));
    } else {
      ASSERT_TRUE(off->restore(std::nullopt));
    }
    EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{0});
    EXPECT_EQ(*store.GetHotswapState(), c.hotswap);
    EXPECT_FALSE(fs::exists(JournalPath(dir.path())));
    ASSERT_TRUE(store.Close());
  }
}

// A journal that cannot take the speed mode lists nothing (the caller then leaves the
// mode alone); a refused write of the old mode stays in the journal for the next start.
TEST(TemplateSettingsTest, SpeedModeJournalAndRestoreFailures) {
  {
    TempFolder dir;
    storage::Storage store;
    DisabledSettings off(std::make_shared<StoreOptions>(store), JournalPath(dir.path() + "missing/"), {});
    const auto st = off.keepSpeedMode(1);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("store the switched-off print settings: ")) << st.error().Message();
    EXPECT_EQ(off.size(), 0u);
  }
  TempFolder dir;
  storage::Storage store;
  ASSERT_TRUE(store.SetSpeedModeState(storage::SpeedMode{2}));
  auto options = std::make_shared<Refusing>(store, std::set<std::string>{kSpeedModeKey});
  auto off = disablePrintSettings(options, dir.path(), 0, true, true);
  ASSERT_TRUE(off);
  ASSERT_TRUE(off->keepSpeedMode(1));
  const auto st = off->restore(std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "restore print setting: speedmode is read-only");
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{2});
  const auto journal = common::ReadFileText(JournalPath(dir.path()));
  ASSERT_TRUE(journal);
  EXPECT_EQ(common::Json::parse(*journal), (common::Json{{"switched_off", {{{"key", "speedmode"}, {"mode", 1}}}}}));
  ASSERT_TRUE(RestoreAfterRestart(store, dir.path()));
  EXPECT_EQ(*store.GetSpeedModeState(), storage::SpeedMode{1});
}

TEST(TemplateSettingsTest, UnreadableJournalIsRemovedAndReported) {
  for (const std::string text : {"not json", R"({"switched_off":[{"key":"speedmode"}]})",
                                 R"({"switched_off":[{"key":"speedmode","mode":7}]})", R"({"other":1})",
                                 R"({"switched_off":[1]})",
                                 // Members of another type or beyond an int, which threw out of the start.
                                 R"({"switched_off":[{"key":"hotswap","tool":123456789012345678901234567890}]})",
                                 R"({"switched_off":[{"key":"hotswap","tool":"1"}]})",
                                 R"({"switched_off":[{"key":"hotswap","own":1}]})",
                                 R"({"switched_off":[{"key":"speedmode","mode":18446744073709551615}]})"}) {
    SCOPED_TRACE(text);
    TempFolder dir;
    storage::Storage store;
    ASSERT_TRUE(common::WriteFileAtomic(JournalPath(dir.path()), text));
    const auto st = RestoreAfterRestart(store, dir.path());
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().Message().ends_with("cannot be read")) << st.error().Message();
    EXPECT_FALSE(fs::exists(JournalPath(dir.path())));
  }
  TempFolder dir;
  storage::Storage store;
  EXPECT_TRUE(RestoreAfterRestart(store, dir.path())) << "no journal: nothing to do";
  fs::create_directories(JournalPath(dir.path()));
  EXPECT_FALSE(RestoreAfterRestart(store, dir.path())) << "a folder at the name is no journal";
}

// A cleared-offset journal that cannot be read is removed and reported, and the
// options' journal beside it is still restored; the stored offset is left alone.
TEST(TemplateSettingsTest, UnreadableOffsetJournalIsRemovedAndReported) {
  for (const std::string text : {"not json", R"({"tool":1,"x":0.4})", R"({"tool":-1,"x":0.4,"y":0})",
                                 R"({"tool":"1","x":0.4,"y":0})", R"([1,2])"}) {
    SCOPED_TRACE(text);
    TempFolder dir;
    storage::Storage store;
    ASSERT_TRUE(store.Open(dir.path()));
    ASSERT_TRUE(store.SaveXYOffset(1, 0.1, 0.2));
    ASSERT_TRUE(store.SetHotswapState(true));
    ASSERT_TRUE(disablePrintSettings(store, dir.path(), 0, true, true));
    ASSERT_TRUE(common::WriteFileAtomic(ClearedOffsetPath(dir.path()), text));
    const auto st = RestoreAfterRestart(store, dir.path());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().ends_with("cannot be read")) << st.error().Message();
    EXPECT_FALSE(fs::exists(ClearedOffsetPath(dir.path())));
    EXPECT_EQ(store.GetXYOffset(1), (std::pair<double, double>{0.1, 0.2}));
    EXPECT_TRUE(*store.GetHotswapState());
    ASSERT_TRUE(store.Close());
  }
}

// The profile page: its layout and both buttons.
TEST(TemplateSettingsTest, ProfilePage) {
  for (const std::string id : {"cancel", "continue"}) {
    ServiceUiTracker tracker;
    std::atomic<int> cancelled{-1};
    std::thread run([&] {
      cancelled = selectPrintProfilesForTools(tracker, "Title", "Start", "Pick them", "Begin", {0, 1}) ? 1 : 0;
    });
    ASSERT_TRUE(WaitFor([&] { return tracker.IsReady(); }, std::chrono::seconds(20)));
    const FullForm f = tracker.GetFullForm();
    EXPECT_EQ(f.layout.type, LayoutFilamentSelector);
    EXPECT_EQ(f.layout.title, "Title");
    EXPECT_EQ(f.layout.subtitle, "Start");
    EXPECT_EQ(f.layout.description, "Pick them");
    EXPECT_EQ(f.layout.widget_data, (common::Json{{"tools", {0, 1}}, {"speed", true}}));
    ASSERT_EQ(f.buttons.size(), 2u);
    EXPECT_EQ(f.buttons[0].label, "<house>");
    EXPECT_EQ(f.buttons[0].id, "cancel");
    EXPECT_EQ(f.buttons[1].label, "Begin");
    EXPECT_EQ(f.buttons[1].id, "continue");
    tracker.SendInteraction(id, f.id);
    run.join();
    EXPECT_EQ(cancelled.load(), id == "cancel" ? 1 : 0);
  }
}

}  // namespace
}  // namespace varnod::modules::services::calibration::template_settings
