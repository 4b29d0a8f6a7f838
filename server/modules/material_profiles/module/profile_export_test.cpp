/*
 * Tests the export route by importing what it produced. A profile is written to the test world,
 * exported by a request, decoded from base64 and passed to convertProfileData, and the resulting
 * map is compared with the stored one. Differences that the format itself causes are applied to
 * the expected map first, so anything else lost on the way shows up. Further cases cover file
 * names, the version and built-in marks, and the error codes.
 */
#include <gtest/gtest.h>

#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/interchange_test_fixture.h"
#include "server/modules/material_profiles/mrf/mrf.h"

namespace varnod::modules::material_profiles {
namespace {

using testing::InterchangeModule;
using testing::Json;
using testing::ProfileTestWorld;

TEST(ProfileExport, FileNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"PLA.json", "PLA"},     {"notes.JSON", "notes"}, {".json", "profile"},      {"", "profile"},
      {"  PETG  ", "PETG"},    {"a.b.json", "a.b"},     {"dir/ABS.Json", "ABS"},   {"ABS/", "ABS"},
      {"PLA (DRAVIK)", "PLA (DRAVIK)"},                 {"x.json.bak", "x.json.bak"},  {"..", "profile"},
  };
  for (const Case& c : cases) EXPECT_EQ(exportedProfileName(c.name), c.want) << c.name;
}

// A full profile whose values mostly differ from one another, so two fields swapped in the file
// would not compare equal. The name "ignored" must not come back, because the exported one follows
// the file.
Json StoredProfile() {
  return {{"Version", 5},         {"Name", "ignored"},  {"GUID", "00112233445566778899AABBCCDDEEFF"},
          {"ExtruderTemp", 255},  {"FlExtruderTemp", 260}, {"TableTemp", 100},  {"FlTableTemp", 105},
          {"ExtractMaterialTemp", 90}, {"ChamberTemp", 60}, {"RadiatorMaxTemp", 55}, {"IdleTemp", 150},
          {"FanModelCoolingPrc", 20}, {"FanInflowPrc", 30}, {"FanCirculationPrc", 40}, {"IdleTime", 600},
          {"MinLayerTime", 8},    {"FlowMultiplier", 97.3}, {"FirstLayerHeightMultiplier", 120},
          {"RetractionLength", 0.8}, {"UnretractionLength", 0.85}, {"RetractionSpeed", 25},
          {"FilamentPushOnClearLength", 2.5}, {"FilamentReturnLength", 0.3}, {"ExtractMaterialSpeed", 6},
          {"ZHopMm", 0.2},        {"RequiredHeaterType", 2}, {"DryingTemp", 80}, {"DryingTime", 240},
          {"AfterDryingTemp", 60}, {"Flag", 3},         {"VendorRfid", "TAG-7"}, {"PressureAdvance", 0.045},
          {"FanOuterOnly", true}, {"BridgeSpeed", 15.5}, {"BridgeFanPrc", 42.5}};
}

class ExportRoute : public InterchangeModule {};

TEST_F(ExportRoute, AnExportedFileImportsBackAsTheSameProfile) {
  Start();
  ProfileTestWorld::Write(User("ASA.json"), StoredProfile().dump());
  auto [code, body] = Call("POST", "/export_profile", {{"path", User("ASA.json")}});
  ASSERT_EQ(code, 200) << body;
  const Json reply = Json::parse(body);
  EXPECT_EQ(reply["name"], "ASA");
  const std::string file = *fs_rw::DecodeBase64(reply["data"].get<std::string>());
  EXPECT_EQ(static_cast<unsigned char>(file[4]), 5) << "the profile's version heads the file";

  auto back = convertProfileData(file, "ASA.mrf");
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  Json m = back->front();
  Json want = StoredProfile();
  // What the format keeps: integers, floats at single precision, the name it was
  // handed out under; the import gives a new GUID and the schema's version.
  want["Name"] = "ASA";
  // The import sets the schema's version, 3, although the file was headed with 5.
  want["Version"] = 3;
  // Stored as an integer in the file, so 42.5 comes back rounded up.
  want["BridgeFanPrc"] = 43;
  for (const char* key : {"FlowMultiplier", "RetractionLength", "UnretractionLength", "FilamentPushOnClearLength",
                          "FilamentReturnLength", "ZHopMm", "PressureAdvance", "BridgeSpeed", "FirstLayerHeightMultiplier"}) {
    // Passing the expected value through float gives the same loss as the file: 97.3 comes back as
    // about 97.300003, which is not equal to the double 97.3.
    want[key] = static_cast<double>(static_cast<float>(want[key].get<double>()));
  }
  // The GUIDs must differ, so they are checked first and then removed from both maps before the
  // full comparison.
  EXPECT_NE(m["GUID"], want["GUID"]);
  m.erase("GUID");
  want.erase("GUID");
  EXPECT_EQ(profile_files::SortedKeys(m), profile_files::SortedKeys(want));
}

TEST_F(ExportRoute, NamesFlagsAndFailures) {
  Start();
  Json profile = StoredProfile();
  // Zero stands in the stored profile, and the file must carry 3 in its place.
  profile["Version"] = 0;
  ProfileTestWorld::Write(User("notes.JSON"), profile.dump());
  ProfileTestWorld::Write(User(".json"), profile.dump());
  for (const auto& [path, name] : {std::pair{User("notes.JSON"), "notes"}, {User(".json"), "profile"}}) {
    auto [code, body] = Call("POST", "/export_profile", {{"path", path}});
    ASSERT_EQ(code, 200) << body;
    EXPECT_EQ(Json::parse(body)["name"], name);
    const std::string file = *fs_rw::DecodeBase64(Json::parse(body)["data"].get<std::string>());
    EXPECT_EQ(file[4], 3) << "version 0 gives 3";
  }
  auto [code, body] = Call("POST", "/export_profile", {{"path", BuiltIn("PLA (DRAVIK)")}});
  ASSERT_EQ(code, 200) << body;
  // The name "s" has no extension, so the import has to recognise the file by its content.
  auto starter = convertProfileData(*fs_rw::DecodeBase64(Json::parse(body)["data"].get<std::string>()), "s");
  ASSERT_TRUE(starter);
  EXPECT_EQ(starter->front()["Flag"], 1) << "a built-in profile stays marked built-in";

  EXPECT_EQ(Call("POST", "/export_profile", Json::object()).first, 400);
  EXPECT_EQ(Call("POST", "/export_profile", {{"path", User("missing")}}).first, 404);
  // 600 is above the schema's limit of 500 for ExtruderTemp. The file exists and parses, so the
  // answer is 422 and not 404 or 400.
  ProfileTestWorld::Write(User("hot"), [] {
    Json p = StoredProfile();
    p["ExtruderTemp"] = 600;
    return p.dump();
  }());
  EXPECT_EQ(Call("POST", "/export_profile", {{"path", User("hot")}}).first, 422);
}

}  // namespace
}  // namespace varnod::modules::material_profiles
