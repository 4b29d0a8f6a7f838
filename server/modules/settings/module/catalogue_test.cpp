// The settings catalogue: which settings a printer has, in which order, with which
// defaults, and the stored forms that the entries translate.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/core/hwdata/printer.h"
#include "server/modules/settings/module/settings.h"
#include "server/modules/settings/testing/fake_modules.h"
#include "sim/sysmgr/simsysmgr.h"
#include "server/modules/dravik_manager/api_client/dravik_manager_api_client.h"

namespace varnod::modules::settings {
namespace {

namespace fs = std::filesystem;

// Builds a printer with just the parts that getSettings looks at. The probe goes on the last
// toolhead, so a catalogue that looked at the first head alone would miss it on a two-tool
// printer. The numbers in controlled are zero-based tools that get a filament control; with {1} on
// two tools, tool 0 has none.
hwdata::Printer MakePrinter(int tools, std::vector<int> controlled, bool probe, int z_steppers) {
  hwdata::Printer p;
  for (int i = 0; i < tools; ++i) {
    auto head = std::make_shared<hwdata::SimpleToolhead>();
    head->Tool = hwdata::SimpleTool("tool" + std::to_string(i), {});
    if (probe && i == tools - 1) head->ZHomingMethod = std::make_shared<hwdata::Probe>();
    p.Toolheads.push_back(head);
  }
  for (int t : controlled) p.FilamentControl.push_back({hwdata::kLinkTool, t, "enc", hwdata::kMagneticEncoder, "", ""});
  p.ZAxisSteppersAmount = z_steppers;
  return p;
}

// Keeps groups apart and in list order, so a comparison also catches an entry that moved to
// another group or place.
std::vector<std::vector<std::string>> Ids(const SettingsList& list) {
  std::vector<std::vector<std::string>> out;
  for (const auto& group : list) {
    out.emplace_back();
    for (const auto& e : group) out.back().push_back(e.ID);
  }
  return out;
}

// The reference points into the list passed in. With a temporary list it ends with the full
// expression, so callers that keep an entry copy it into a SettingsEntry. An unknown ID fails the
// test without stopping it and yields an empty entry.
const SettingsEntry& Find(const SettingsList& list, const std::string& id) {
  for (const auto& group : list) {
    for (const auto& e : group) {
      if (e.ID == id) return e;
    }
  }
  static SettingsEntry none;
  ADD_FAILURE() << "no entry " << id;
  return none;
}

// Gives each test an empty shared storage in a directory of its own and a simulated system manager
// at the address that the brightness hook's client uses by default.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("settings-catalogue-" + std::to_string(::getpid()));
    // A directory left behind under the same process number would bring old values into the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(storage::Initialize(dir_.string()));
    ASSERT_TRUE(manager_.Start());
    dravik_manager::SetDefaultAddressForTesting(manager_.address());
  }
  void TearDown() override {
    // The address is reset before the simulator goes away with the fixture, and the storage is
    // closed before its directory is deleted.
    dravik_manager::SetDefaultAddressForTesting("");
    (void)storage::SharedStorage().Close();
    fs::remove_all(dir_);
  }
  storage::Storage& store() { return storage::SharedStorage(); }
  // Finds the setter that getSettings registered, so a listing with reg true must come first. The
  // edit hook is not part of it: tests that need the hook call OnEditHook themselves.
  common::Status Apply(const std::string& id, const common::Json& value) {
    auto record = lookupSetter(id);
    if (!record) return common::Fail(kSettingsError, "not registered: " + id);
    return record->setter(value);
  }

  fs::path dir_;
  testing::FakeModules modules_;
  sim::sysmgr::SystemManagerSim manager_{{}};
};

// The smallest printer gives 18 groups. Any new group or entry has to be added to this list at its
// exact place.
TEST_F(Catalogue, TheGroupsFollowThePrintersHardware) {
  env::Environment env;
  env.Printer = MakePrinter(1, {}, false, 1);
  EXPECT_EQ(Ids(getSettings(env, store(), true)),
            (std::vector<std::vector<std::string>>{
                {"filament_presence"},
                {"filament_slip", "filament_slip_calibrate"},
                {"screenBrightness"},
                {"speedmode"},
                {"night_mode", "night_mode_light", "night_mode_silent"},
                {"chamber_is_used", "chamber_recirculation_override"},
                {"screensaver_enabled", "screensaver_timeout_minutes"},
                {"merconn_always_ready"},
                {"resonance_compensation", "resonance_compensation_type", "resonance_compensation_filler",
                 "resonance_compensation_x", "resonance_compensation_y"},
                {"usePersistantStorageForLogs"},
                {"useFcOnFirstLayer"},
                {"third_party_slicers_support", "_third_party_slicers_support_port", "third_party_slicers_api_key"},
                {"gui_theme_hue_shift"},
                {"usb_cameras"},
                {"advanced_mode"},
                {"remote_access"},
                {"snow_effect"},
                {"print_copy_to_storage"},
            }));

  // Every optional part is present here: surface control, three groups for several tools and
  // levelling add five groups to the 18, which gives 23. Only tool 1 has a filament control, so no
  // entry for tool 0 may appear in the first two groups.
  env.Printer = MakePrinter(2, {1}, true, 3);
  const SettingsList full = getSettings(env, store(), true);
  const auto ids = Ids(full);
  ASSERT_EQ(ids.size(), 23u);
  EXPECT_EQ(ids[0], (std::vector<std::string>{"filament_presence", "enc_used_1_used_in_frs"}));
  EXPECT_EQ(ids[1], (std::vector<std::string>{"filament_slip", "filament_slip_calibrate", "enc_used_1_used_in_fss", "enc_range_1"}));
  EXPECT_EQ(ids[3], std::vector<std::string>{"model_surface_control"});
  EXPECT_EQ(ids[4], std::vector<std::string>{"fast_switch"});
  EXPECT_EQ(ids[6], std::vector<std::string>{"hotswap"});
  EXPECT_EQ(ids[21], (std::vector<std::string>{"autoleveling_before_print", "create_map_before_print"}));
  // IDs count tools from zero and titles from one, so tool 1 is shown as number 2.
  EXPECT_EQ(full[0][1].Title, "Энкодер 2");
  EXPECT_EQ(full[0][1].Unit, "he_bool");
  // An empty array, not the null that plain switches pass as their range.
  EXPECT_EQ(full[0][1].ValidateRange, common::Json::array());
  // The prefix is not in the title that getSettings passes; it is added on the way through
  // createGatekeptSetting.
  EXPECT_EQ(Find(full, "usb_cameras").Title, "[DBG] The Big Brother Is Watching You");
  EXPECT_TRUE(Find(full, "usb_cameras").Gatekeep);
  EXPECT_EQ(Find(full, "gui_theme_hue_shift").Title, "[DBG] Цветовая ");
  EXPECT_EQ(Find(full, "screensaver_timeout_minutes").Unit, "мин.");
  EXPECT_EQ(Find(full, "_third_party_slicers_support_port").Value, 0) << "the resolver does not know the module";
}

TEST_F(Catalogue, StoredFormsAreTranslated) {
  env::Environment env;
  // Two Z steppers bring in the levelling group, which the last part of this test needs.
  env.Printer = MakePrinter(1, {}, false, 2);
  (void)getSettings(env, store(), true);

  // The entry works in percent and the store in fractions, so 75 is kept as 0.75. The way back is
  // compared with a tolerance because it goes through floating-point scaling.
  ASSERT_TRUE(Apply("chamber_recirculation_override", 75));
  EXPECT_DOUBLE_EQ(*store().GetChamberRecirculation(), 0.75);
  EXPECT_NEAR(Find(getSettings(env, store(), true), "chamber_recirculation_override").Value.get<double>(), 75, 1e-9);

  ASSERT_TRUE(Apply("resonance_compensation_type", "mzv"));
  // "mzv" stands at index 2 of the shaper name table, and that index is what is stored.
  EXPECT_EQ(store().GetInputShaperType()->value, 2);
  EXPECT_EQ(Find(getSettings(env, store(), true), "resonance_compensation_type").Value["CurrentlySelectedID"], "mzv");
  // The table has seven names, 0 to 6, so 9 makes the getter fail and the entry falls back to its
  // default.
  ASSERT_TRUE(store().SetInputShaperType({9}));
  EXPECT_EQ(Find(getSettings(env, store(), true), "resonance_compensation_type").Value["CurrentlySelectedID"], "off");
  EXPECT_EQ(store().GetInputShaperType()->value, 0) << "the listing wrote the default over the unknown number";

  // The bed map is read together with levelling and has no default of its own.
  EXPECT_FALSE(store().GetDump().contains("map_is_used"));
  // With levelling off the map's requirement is unmet: the entry is read-only and turning it on is
  // refused. Listing it still writes nothing to the store.
  ASSERT_TRUE(store().SetAutolevelingBeforePrintState(false));
  const SettingsEntry map = Find(getSettings(env, store(), true), "create_map_before_print");
  EXPECT_EQ(map.Value, false);
  EXPECT_FALSE(map.Editable);
  EXPECT_FALSE(store().GetDump().contains("map_is_used"));
  EXPECT_FALSE(Apply("create_map_before_print", true));
}

// Uses a printer with all the optional hardware, so that the defaults of every conditional entry
// are covered too.
TEST_F(Catalogue, FactoryDefaultsHoldEveryStoredSettingOfThePrinter) {
  env::Environment env;
  env.Printer = MakePrinter(2, {0, 1}, true, 2);
  const storage::Dump defaults = FactoryDefaults(env);
  // These are storage keys and stored forms, not entry IDs and shown values: the encoder range of
  // tool 0 is under enc_0, and the 40 percent recirculation is 0.4.
  const std::map<std::string, common::Json> want = {
      {"enc_0_used_in_frs", true}, {"enc_1_used_in_frs", true}, {"enc_0_used_in_fss", false}, {"enc_1_used_in_fss", false},
      {"enc_0", 30.0},             {"enc_1", 30.0},             {"hotswap", false},           {"fast_switch", true},
      {"th0_inverted", false},     {"chamber_recirculation_override", 0.4},                     {"input_shaper", 0},
      {"speedmode", 1},            {"screenBrightness", 100.0}, {"night_mode_silent", true},  {"usb_camera_streamer", false},
      {"third_party_slicers_api_key", ""},
  };
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(defaults.contains(key));
    // Comparing the marshalled text checks the written form as well as the value.
    EXPECT_EQ(common::JsonMarshal(defaults.at(key)).value(), common::JsonMarshal(value).value());
  }
  // The map has no default, and the other three have setters that store nothing.
  for (const char* absent : {"map_is_used", "filament_presence", "filament_slip_calibrate", "_third_party_slicers_support_port"}) {
    EXPECT_FALSE(defaults.contains(absent)) << absent;
  }
  // Counts all stored settings of this printer, so adding one to the catalogue changes the number.
  EXPECT_EQ(defaults.size(), 34u);
  EXPECT_TRUE(store().GetDump().empty()) << "the shared store is not touched";
}

TEST_F(Catalogue, BrightnessIsSentRoundedAndRangeChecked) {
  env::Environment env;
  env.Printer = MakePrinter(1, {}, false, 1);
  const SettingsList list = getSettings(env, store(), true);
  // The store keeps 64.5 as given, while the hook sends the whole number 65, since std::round
  // takes halves away from zero.
  ASSERT_TRUE(Apply("screenBrightness", 64.5));
  ASSERT_TRUE(Find(list, "screenBrightness").OnEditHook(64.5));
  auto sent = manager_.Requests("brightness_set");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.dump(), R"({"brightness":65,"cmd":"brightness_set"})");

  // 20 lies below the lower bound of 30, so it is refused and the earlier 64.5 stays stored.
  auto refused = Apply("screenBrightness", 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kOutOfRange);
  EXPECT_DOUBLE_EQ(*store().GetScreenBrightness(), 64.5);
}

TEST_F(Catalogue, HotSwapNeedsACheckedFilamentControlAndMatchingMaterials) {
  env::Environment env;
  env.Printer = MakePrinter(2, {0}, false, 1);
  // The handler below captures this by reference, so assigning a new path changes what the next
  // listing is told about tool 1.
  std::string tool1 = "/profiles/pla.mrf";
  modules_.Add("material-profiles").PUT("/get_tool_profile", [&](webengine::Context& c) {
    const int tool = common::Json::parse(c.Body())["tool_id"];
    c.JSON(200, {{"path", tool == 0 ? "/profiles/pla.mrf" : tool1}, {"profile", {{"name", "PLA"}}}});
  });
  // Tool 0 has the only filament control. With both of its checks off nothing watches the
  // filament, and makes_sense is unmet; the materials match at this point, so it is the sole
  // requirement reported.
  ASSERT_TRUE(store().SetEncoderUsedInFrsState(0, false));
  ASSERT_TRUE(store().SetEncoderUsedInFssState(0, false));
  SettingsEntry hotswap = Find(getSettings(env, store(), true), "hotswap");
  EXPECT_FALSE(hotswap.Editable);
  ASSERT_EQ(hotswap.Requirements.size(), 1u);
  EXPECT_EQ(hotswap.Requirements[0].Name, "makes_sense");
  EXPECT_TRUE(Apply("hotswap", false)) << "turning it off is always allowed";

  ASSERT_TRUE(store().SetEncoderUsedInFrsState(0, true));
  // The handler reports the name "PLA" for both tools, yet differing paths are enough to leave the
  // materials requirement unmet.
  tool1 = "/profiles/petg.mrf";
  hotswap = Find(getSettings(env, store(), true), "hotswap");
  ASSERT_EQ(hotswap.Requirements.size(), 1u);
  EXPECT_EQ(hotswap.Requirements[0].Group, "materials");
  tool1 = "/profiles/pla.mrf";
  EXPECT_TRUE(Find(getSettings(env, store(), true), "hotswap").Editable);
  EXPECT_TRUE(Apply("hotswap", true));

  // The presence check of a tool turned off turns hot swap off as well.
  const SettingsEntry presence = Find(getSettings(env, store(), true), "enc_used_0_used_in_frs");
  ASSERT_TRUE(Apply("enc_used_0_used_in_frs", false));
  // Hot swap was switched on above; the hook, run by hand after the setter, is what clears it.
  ASSERT_TRUE(presence.OnEditHook(false));
  EXPECT_FALSE(*store().GetHotswapState());
}

}  // namespace
}  // namespace varnod::modules::settings
