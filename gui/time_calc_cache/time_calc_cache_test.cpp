/*
 * Runs Build against simulated printer modules and compares the keys it returns. The fixture
 * starts a farm from kScript for each test and points the module resolver at it; tests then
 * replace single replies and build the key again. Expected hashes are not written down: a key is
 * judged by whether it equals or differs from another one built in the same test. The farm also
 * records requests, which shows when a module was left alone.
 */
#include "gui/time_calc_cache/time_calc_cache.h"

#include <gtest/gtest.h>

#include "server/core/modframe/resolver.h"
#include "sim/module_farm/farm.h"

namespace varnod::gui::time_calc_cache {
namespace {

using sim::module_farm::Reply;

Reply Json(const std::string& text) { return Reply{200, common::Json::parse(text), {}, {}}; }

// The tools are listed as 1, then 0, so sorting has work to do. Profiles exist for these two
// alone, which lets a request for tool 2 fail, and "when" picks the reply by the requested
// tool_id. The reading r-live differs from the r1 that Input uses by default, so a key shows which
// of them went in.
const char kScript[] = R"({"modules": {
  "gcode-player": {"routes": [{"method": "POST", "path": "/", "body": {"reading_id": "r-live"}}]},
  "storage-access": {"routes": [{"method": "GET", "path": "/", "body": {"th0_inverted": false, "speedmode": 1,
                                                                       "fast_switch": true, "hotswap": false}}]},
  "hw-interaction-module": {"routes": [{"method": "GET", "path": "/tools", "body": [
      {"id": 1, "section_name": "extruder1", "toolhead": 0}, {"id": 0, "section_name": "extruder", "toolhead": 0}]}]},
  "speed-profiles": {"routes": [
      {"method": "POST", "path": "/get_tool_profile", "when": {"tool_id": 0},
       "body": {"path": "/s/std", "speed_profile_any": {"inset0": 60}}},
      {"method": "POST", "path": "/get_tool_profile", "when": {"tool_id": 1},
       "body": {"path": "/s/std", "speed_profile_any": {"inset0": 60}}}]},
  "material-profiles": {"routes": [
      {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 0},
       "body": {"path": "/m/pla", "profile": {"Name": "PLA", "MinLayerTime": 5, "ExtruderTemp": 215}}},
      {"method": "PUT", "path": "/get_tool_profile", "when": {"tool_id": 1},
       "body": {"path": "/m/pla", "profile": {"Name": "PLA", "MinLayerTime": 5, "ExtruderTemp": 215}}}]}}})";

class CacheKeyTest : public ::testing::Test {
 protected:
  // A new farm per test keeps replies changed by one test from reaching the next.
  void SetUp() override {
    auto farm = sim::module_farm::ModuleFarm::Start(common::Json::parse(kScript));
    ASSERT_TRUE(farm) << farm.error().Message();
    farm_ = std::move(*farm);
    modframe::SetResolverPortForTesting(farm_->ResolverPort());
  }
  // The usual port is put back before the fixture destroys farm_, so the resolver is not left
  // pointing at a farm that is gone.
  void TearDown() override { modframe::SetResolverPortForTesting(modframe::kResolverPort); }

  // The mrdq flag changes Provider as well, so a plain and an MRDQ key differ through the metadata
  // too. Tests of the tool profiles therefore compare keys of the same kind.
  static CacheKeyInput Input(bool mrdq = false, std::string reading = "r1", double factor = 1) {
    CacheKeyInput in;
    in.Metadata.Checksum = "abc";
    in.Metadata.Provider = mrdq ? "Meridan" : "Unknown";
    in.Metadata.LinesTotal = 100;
    in.ReadingID = std::move(reading);
    in.IsMrdq = mrdq;
    in.SpeedFactor = factor;
    return in;
  }
  // A failed build is reported and gives an empty string, so the test goes on. Two failures would
  // compare equal, but the test has already failed by then.
  std::string Key(const CacheKeyInput& in) {
    auto key = Build(in);
    EXPECT_TRUE(key) << key.error().Message();
    return key.value_or("");
  }

  std::unique_ptr<sim::module_farm::ModuleFarm> farm_;
};

TEST_F(CacheKeyTest, SameInputSameLowerCaseKey) {
  const std::string key = Key(Input());
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Key(Input()), key);
}

TEST_F(CacheKeyTest, WhatChangesTheKeyAndWhatDoesNot) {
  const std::string base = Key(Input());
  // The speed factor: not above 0 counts as 1.
  EXPECT_EQ(Key(Input(false, "r1", 0)), base);
  EXPECT_EQ(Key(Input(false, "r1", -2)), base);
  EXPECT_NE(Key(Input(false, "r1", 1.25)), base);
  // The reading and the metadata.
  EXPECT_NE(Key(Input(false, "r2")), base);
  auto other = Input();
  other.Metadata.Checksum = "abd";
  EXPECT_NE(Key(other), base);
  // An essential setting changes the key; any other setting does not.
  farm_->SetReply("storage-access", "GET", "/",
                  Json(R"({"th0_inverted": false, "speedmode": 1, "fast_switch": true, "hotswap": true})"));
  // hotswap went from false to true while the other three values stayed as in kScript.
  EXPECT_EQ(Key(Input()), base);
  farm_->SetReply("storage-access", "GET", "/", Json(R"({"th0_inverted": false, "speedmode": 2, "fast_switch": true})"));
  // speedmode went from 1 to 2.
  EXPECT_NE(Key(Input()), base);
}

TEST_F(CacheKeyTest, ToolProfilesCountOnlyForSlicerJobs) {
  const std::string plain = Key(Input(false));
  const std::string mrdq = Key(Input(true));
  auto changed = Json(R"({"path": "/m/pla", "profile": {"Name": "PLA", "MinLayerTime": 9}})");
  // Tool 1 alone goes from MinLayerTime 5 to 9, which shows that a tool after the first one counts
  // too.
  farm_->SetReply("material-profiles", "PUT", "/get_tool_profile", changed, common::Json{{"tool_id", 1}});
  EXPECT_EQ(Key(Input(false)), plain);
  EXPECT_NE(Key(Input(true)), mrdq);
  // Values that do not change print times leave the key as it is.
  farm_->SetReply("material-profiles", "PUT", "/get_tool_profile",
                  Json(R"({"path": "/m/pla", "profile": {"Name": "PLA", "MinLayerTime": 5, "ExtruderTemp": 230}})"),
                  common::Json{{"tool_id", 1}});
  // MinLayerTime is back at 5. ExtruderTemp, 230 instead of 215, is not among the nine time
  // values, so the first MRDQ key returns.
  EXPECT_EQ(Key(Input(true)), mrdq);
}

TEST_F(CacheKeyTest, ToolOrderOfTheServerDoesNotMatter) {
  const std::string key = Key(Input(true));
  farm_->SetReply("hw-interaction-module", "GET", "/tools",
                  Json(R"([{"id": 0, "section_name": "extruder", "toolhead": 0},
                           {"id": 1, "section_name": "extruder1", "toolhead": 0}])"));
  EXPECT_EQ(Key(Input(true)), key);
}

TEST_F(CacheKeyTest, AnEmptyReadingFollowsThePlayback) {
  // Drops what was recorded earlier, so the empty list below speaks for this one Build.
  farm_->ClearRequests();
  const std::string given = Key(Input(false, "r1"));
  EXPECT_TRUE(farm_->Requests("gcode-player", "POST", "/").empty());
  // The player's r-live takes the place of the empty reading, which gives the same key as passing
  // r-live directly.
  EXPECT_EQ(Key(Input(false, "")), Key(Input(false, "r-live")));
  EXPECT_FALSE(farm_->Requests("gcode-player", "POST", "/").empty());
  EXPECT_NE(given, Key(Input(false, "")));
}

TEST_F(CacheKeyTest, Failures) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    CacheKeyInput input;
    std::string message;
  };
  // An MRDQ input would query the most modules, which makes the later check for no requests
  // stricter.
  auto no_checksum = Input(true);
  no_checksum.Metadata.Checksum.clear();
  const std::vector<Case> cases = {
      {"no checksum", [] {}, no_checksum, "metadata checksum is empty"},
      {"no tools", [&] { farm_->SetReply("hw-interaction-module", "GET", "/tools", Json("[]")); }, Input(true),
       "printer has no tools"},
      {"tool out of range",
       [&] { farm_->SetReply("hw-interaction-module", "GET", "/tools", Json(R"([{"id": 256}])")); }, Input(true),
       "printer tool id 256 is out of range"},
      {"speed profile",
       [&] {
         // Id 2 passes the range check, but kScript has no speed profile for it.
         farm_->SetReply("hw-interaction-module", "GET", "/tools", Json(R"([{"id": 2}])"));
       },
       Input(true), "read speed profile for tool 2: "},
      {"playback",
       [&] {
         farm_->SetReply("gcode-player", "POST", "/",
                         Reply{500, common::Json::parse(R"({"initial_code": 500, "message": "down"})"), {}, {}});
       },
       Input(false, ""), "read playback status: [:"},
  };
  for (const auto& c : cases) {
    farm_->ClearRequests();
    // The cases share one farm, so a reply set here stays for the later ones. The playback case is
    // a plain job and does not read the tool list left by the case before it.
    c.setup();
    auto key = Build(c.input);
    ASSERT_FALSE(key) << c.name;
    // Compares the start of the message, because wrapped errors add their own text after it.
    EXPECT_EQ(key.error().Message().substr(0, c.message.size()), c.message) << c.name;
    if (std::string(c.name) == "no checksum") {
      EXPECT_TRUE(farm_->Requests().empty());
    }
  }
}

}  // namespace
}  // namespace varnod::gui::time_calc_cache
