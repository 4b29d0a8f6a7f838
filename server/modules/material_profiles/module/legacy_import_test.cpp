/*
 * Builds legacy profile files byte by byte and checks what the conversion, the HTTP route and the
 * start-up import make of them. Record and HexFile assemble the hexadecimal kind, Rec, U16 and
 * TlvFile the binary one, so a test can set or break a chosen byte. The plain tests call the
 * conversion functions directly. The fixture tests put files into the test world first and then
 * start the real module, because the import runs once during start-up. They judge it by the files
 * left behind, the captured log and the events received.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "server/core/modframe/testing/log_capture.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/interchange_test_fixture.h"
#include "server/modules/material_profiles/mrf/mrf.h"
#include "server/modules/material_profiles/mrf/text.h"

namespace varnod::modules::material_profiles {
namespace {

namespace fs = std::filesystem;
using testing::InterchangeModule;
using testing::Json;
using testing::ProfileTestWorld;

// One 108-byte legacy record (or `size` bytes): the name's Windows-1251 bytes at the
// start, speeds the schema accepts, and the given bytes set.
std::string Record(const std::string& name, const std::map<std::size_t, std::uint8_t>& bytes = {}, std::size_t size = 108) {
  std::string b(size, '\0');
  // Overwrites as many bytes as the name has, so the length of the record does not change; the
  // bytes after the name stay zero and end it.
  b.replace(0, name.size(), name);
  // The guard lets a test ask for a record too short to hold these offsets.
  if (size > 56) b[50] = 5, b[56] = 20;
  // Applied last, so a test can override the speeds too. Offsets must lie inside the record.
  for (const auto& [at, v] : bytes) b[at] = static_cast<char>(v);
  return b;
}

// The line break after each record is for the trimming in the conversion to remove.
std::string HexFile(const std::vector<std::string>& records) {
  std::string out;
  for (const std::string& r : records) out += ";dravikFilament0" + mrf::EncodeHex(r) + "\r\n";
  return out;
}

// One TLV record: tag and length as two bytes each, low byte first, then the value. Rec(1030,
// U16(250)) gives 06 04 02 00 FA 00. The length field limits a value to 65535 bytes.
std::string Rec(std::uint16_t tag, const std::string& value) {
  std::string out{static_cast<char>(tag & 0xFF), static_cast<char>(tag >> 8), static_cast<char>(value.size() & 0xFF),
                  static_cast<char>(value.size() >> 8)};
  return out + value;
}
std::string U16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A TLV profile file holding one profile container per text of records.
std::string TlvFile(const std::vector<std::string>& containers) {
  std::string payload;
  // 1029 is the tag of a profile container, whose value is again a row of records.
  for (const std::string& c : containers) payload += Rec(1029, c);
  // The explicit length is needed because the text holds zero bytes, at which a plain literal
  // would end.
  std::string header("\x2C\x26\x62\xC2\x03\x00\x00\x00\x00\x00\x00\x00", 12);
  // Writes the low two bytes of the payload length and leaves the rest zero, which is enough for
  // payloads below 65536 bytes. The header comes to 18 bytes.
  header += std::string{static_cast<char>(payload.size() & 0xFF), static_cast<char>(payload.size() >> 8), 0, 0, 0, 0};
  return header + payload;
}

// A new GUID is random, so its form is what can be tested: 32 lower-case hex digits without
// dashes.
bool IsNewGuid(const Json& v) {
  const std::string g = v.get<std::string>();
  return g.size() == 32 && g.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(LegacyProfiles, KindIsTheSignature) {
  struct Case {
    std::string data;
    std::optional<ProfileType> kind;
    std::string error;
  } cases[] = {
      {";dravikFilament0ab", ProfileType::kHexRecords, ""},
      {";dravikFilamentX", ProfileType::kHexRecords, ""},
      {std::string("\x2C\x26\x62\xC2", 4), ProfileType::kTlv, ""},
      {"", std::nullopt, "file \"f.mrf\" is empty"},
      {";dravikFilamen", std::nullopt, "could not determine profile type for file \"f.mrf\""},
      {std::string("\x2C\x26\x62", 3), std::nullopt, "could not determine profile type for file \"f.mrf\""},
      {" ;dravikFilament0", std::nullopt, "could not determine profile type for file \"f.mrf\""},
  };
  // Inputs of no known kind go through convertProfileData as well, which must put its own prefix
  // before the same message.
  for (const Case& c : cases) {
    auto kind = getProfileType(c.data, "f.mrf");
    if (c.kind) {
      ASSERT_TRUE(kind) << c.data;
      EXPECT_EQ(*kind, *c.kind) << c.data;
    } else {
      ASSERT_FALSE(kind) << c.data;
      EXPECT_EQ(kind.error().Message(), c.error);
      auto converted = convertProfileData(c.data, "f.mrf");
      ASSERT_FALSE(converted);
      EXPECT_EQ(converted.error().Message(), "failed to determine profile type: " + c.error);
    }
  }
}

TEST(LegacyProfiles, HexRecordFieldsAndFixedPointValues) {
  // Offsets 44, 54, 58, 62, 68 and 100 are not read by the conversion; they get values so that a
  // field read from a neighbouring offset shows. Two-byte values have the low byte first: 0x84 and
  // 0x03 at 74 make an idle time of 900.
  const std::string record = Record("\xCF\xCB\xC0 1", {{44, 9},   {48, 70},  {49, 52},  {50, 5},   {51, 60},  {52, 35},
                                                       {53, 3},   {54, 9},   {55, 1},   {83, 25},  {56, 20},  {57, 25},
                                                       {58, 9},   {59, 6},   {60, 90},  {61, 80},  {62, 7},   {63, 110},
                                                       {64, 0xD7}, {66, 0x50}, {68, 9},  {70, 98},  {71, 5},   {72, 55},
                                                       {74, 0x84}, {75, 0x03}, {80, 0xDC}, {82, 65}, {84, 0xB4}, {86, 55},
                                                       {88, 2},   {100, 9}});
  auto converted = convertProfileData(HexFile({record}), "old.mrf");
  ASSERT_TRUE(converted) << converted.error().Message();
  ASSERT_EQ(converted->size(), 1u);
  Json m = converted->front();
  ASSERT_TRUE(IsNewGuid(m["GUID"])) << m["GUID"];
  // The random GUID is taken out so that the rest can be compared with fixed values.
  m.erase("GUID");
  const Json want = {
      {"Version", 3.0},  // the schema's defaults, as a profile read from JSON holds them
      {"Name", "ПЛА 1"},
      {"ExtruderTemp", 215},
      {"FlExtruderTemp", 220},
      {"TableTemp", 60},
      {"FlTableTemp", 65},
      {"ExtractMaterialTemp", 80},
      {"ChamberTemp", 35},
      {"RadiatorMaxTemp", 52},
      {"IdleTemp", 55},
      {"FanModelCoolingPrc", 90},
      {"FanInflowPrc", 80},
      {"FanCirculationPrc", 70},
      {"IdleTime", 900},
      {"MinLayerTime", 6},
      {"FlowMultiplier", 98.0},
      {"FirstLayerHeightMultiplier", 110.0},
      {"RetractionLength", 1.25},
      {"UnretractionLength", 1.25},
      {"RetractionSpeed", 20},
      {"FilamentPushOnClearLength", 3.0},
      {"FilamentReturnLength", 0.25},
      {"ExtractMaterialSpeed", 5},
      {"ZHopMm", 0.5},
      {"RequiredHeaterType", 2},
      {"DryingTemp", 55},
      {"DryingTime", 180},
      {"AfterDryingTemp", 30.0},
      {"Flag", 0},
      {"VendorRfid", ""},
      {"PressureAdvance", 0.0},
      {"FanOuterOnly", false},
      {"BridgeSpeed", 10.0},
      {"BridgeFanPrc", 0.0},
  };
  EXPECT_EQ(profile_files::SortedKeys(m), profile_files::SortedKeys(want));
  // JSON comparison treats 215 and 215.0 as equal, so the kind of number is checked on its own.
  EXPECT_TRUE(m["ExtruderTemp"].is_number_integer());
  EXPECT_TRUE(m["RetractionLength"].is_number_float());

  // 40 name bytes without an end, and a record of 120 bytes whose last 12 are ignored.
  auto unnamed = convertProfileData(";dravikFilament0" + mrf::EncodeHex(Record(std::string(40, 'A'), {{51, 70}}, 120)),
                                    "old.mrf");
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_EQ(unnamed->front()["Name"], "converted_profile");
  EXPECT_EQ(unnamed->front()["TableTemp"], 70);
}

TEST(LegacyProfiles, HexRecordFilesInOrderWithTheirOwnGuids) {
  std::string text = HexFile({Record("A"), Record("B"), Record("C")});
  // Upper-case digits and white space around a record are accepted.
  const auto second = text.find(";dravikFilament0", 5);
  // The marker is 16 characters long, so the blanks land between it and the digits.
  text.insert(second + 16, " \t");
  // Skips the marker and the two inserted blanks, then changes the 216 digits of the 108 bytes to
  // upper case.
  for (std::size_t i = second + 18; i < second + 18 + 216; ++i) text[i] = static_cast<char>(std::toupper(text[i]));
  auto converted = convertProfileData(text, "three.mrf");
  ASSERT_TRUE(converted) << converted.error().Message();
  ASSERT_EQ(converted->size(), 3u);
  std::set<std::string> guids;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*converted)[i]["Name"], std::string(1, static_cast<char>('A' + i)));
    guids.insert((*converted)[i]["GUID"].get<std::string>());
  }
  // A set drops duplicates, so three entries mean three different GUIDs.
  EXPECT_EQ(guids.size(), 3u);
}

// Where a good record comes first, the error must still name record 2 and no profile may be
// returned. The extra digit makes 217 out of 216, and the replaced digit shows that the message
// names the offending character.
TEST(LegacyProfiles, BrokenHexRecordFilesFailWhole) {
  const std::string good = HexFile({Record("A")});
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {";dravikFilamentX " + good, "invalid S1 profile header"},
      {";dravikFilamentX" + mrf::EncodeHex(Record("A")), "invalid S1 profile header"},
      {";dravikFilament0" + mrf::EncodeHex(Record("A", {}, 107)),
       "S1 profile 1 conversion failed: hex data too short to contain a valid tPastProfile (got 107 bytes, need at "
       "least 108)"},
      {good + ";dravikFilament0" + mrf::EncodeHex(Record("B")) + "a",
       "S1 profile 2 conversion failed: hex string has odd length (217), cannot decode. Data might be corrupted or "
       "incorrectly formatted."},
      {good + ";dravikFilament0" + mrf::EncodeHex(Record("B")).replace(10, 1, "g"),
       "S1 profile 2 conversion failed: failed to decode hex data: invalid byte: U+0067 'g'"},
      {good + ";dravikFilament0", "S1 profile 2 conversion failed: hex data too short to contain a valid tPastProfile "
                                  "(got 0 bytes, need at least 108)"},
  };
  for (const Case& c : cases) {
    auto converted = convertProfileData(c.text, "bad.mrf");
    ASSERT_FALSE(converted) << c.error;
    EXPECT_EQ(converted.error().Message(), c.error);
  }
}

TEST(LegacyProfiles, TlvFilesTakeTheSchemaDefaultsAndANewGuid) {
  // Besides known fields the container holds some that must not reach the result: 16 bytes of
  // 0x11, which would read as a GUID of 32 ones, and the unknown tag 9999. Flag is 3, and the
  // conversion must pass it on unchanged.
  const std::string first = Rec(1016, "ABS") + Rec(1120, std::string(16, '\x11')) + Rec(1030, U16(250)) +
                            Rec(1126, U16(3)) + Rec(1043, U16(7)) + Rec(1001, std::string(4, '\x01')) +
                            Rec(1205, std::string(1, '\x01')) + Rec(9999, "ignored");
  // The second container has an empty name, which must be replaced, and the bytes 00 00 C0 3F,
  // which are the float 1.5 with the low byte first.
  auto converted = convertProfileData(TlvFile({first, Rec(1016, "") + Rec(1044, std::string("\x00\x00\xC0\x3F", 4))}), "s2.mrf");
  ASSERT_TRUE(converted) << converted.error().Message();
  ASSERT_EQ(converted->size(), 2u);
  const Json& a = (*converted)[0];
  EXPECT_EQ(a["Name"], "ABS");
  EXPECT_EQ(a["ExtruderTemp"], 250);
  EXPECT_EQ(a["Flag"], 3);
  EXPECT_EQ(a["FanOuterOnly"], true);
  EXPECT_EQ(a["ChamberTemp"], 30) << "absent from the file: the schema's default";
  EXPECT_EQ(a["Version"], 3);
  EXPECT_TRUE(IsNewGuid(a["GUID"]));
  EXPECT_NE(a["GUID"], std::string(32, '1'));
  // Names that have no place in the schema's property list must not show up in the profile.
  for (const char* dropped : {"FilamentPushOnClearSpeed", "creation_date", "__version_from_container",
                              "__creation_date_from_container"}) {
    EXPECT_FALSE(a.contains(dropped)) << dropped;
  }
  // The 34 properties listed in the hex record test and the GUID.
  EXPECT_EQ(a.size(), 35u);
  EXPECT_EQ((*converted)[1]["Name"], "converted_profile");
  EXPECT_EQ((*converted)[1]["RetractionLength"], 1.5);

  // Thirty bytes are the 18-byte header and 12 bytes of payload, so the file ends inside the
  // container's second record.
  auto truncated = convertProfileData(TlvFile({first}).substr(0, 30), "s2.mrf");
  ASSERT_FALSE(truncated);
  // Only the prefix is compared; what follows is the parser's own text.
  EXPECT_EQ(truncated.error().Message().rfind("S2 conversion failed: failed to parse S2 TLV file content: ", 0), 0u)
      << truncated.error().Message();
}

TEST(LegacyProfiles, NamesBecomeUsableFileNames) {
  EXPECT_EQ(cp1251ToUtf8("\xCF\xCB\xC0 \xB8\xA8"), "ПЛА ёЁ");
  EXPECT_EQ(cp1251ToUtf8("PLA\x98x"), "PLAx") << "the one undefined byte: the text as far as it is UTF-8";
  // The literal with \x7f is split in two because the c after it would otherwise be read as a
  // further hex digit of the escape.
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"PLA (DRAVIK)", "PLA (DRAVIK)"},
      {"ПЛА", "ПЛА"},
      {"PLA 1/2", "PLA 1_2"},
      {"..\\..\\x", ".._.._x"},
      {"a\tb\x7f" "c", "a_b_c"},
      {"..", "fallback"},
      {".", "fallback"},
      {"", "fallback"},
      {"../..", ".._.."},
      {"/", "_"},
      {"bad\xff", "bad_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProfileFileName(c.name, "fallback"), c.file) << c.name;
    // A name is usable as it stands exactly when ProfileFileName returns it unchanged, so one
    // table checks both functions.
    EXPECT_EQ(IsProfileFileName(c.name), c.name == c.file) << c.name;
  }
}

// ---- The endpoint and the start-up import --------------------------------------------------

class LegacyImport : public InterchangeModule {};

TEST_F(LegacyImport, ConvertsIntoAFreshImportsFolderOrOneBelowIt) {
  Start();
  const std::string src = world_.Root() + "/media/old.mrf";
  // Two profiles share a name with a slash in it, so one request covers both the replaced
  // character and the numbered second file.
  ProfileTestWorld::Write(src, HexFile({Record("PLA/old"), Record("PLA/old"), Record("PETG", {{60, 90}})}));
  std::vector<std::string> dirs;
  // Two identical requests must end in two different folders, each directly below the imports
  // folder.
  for (int call = 0; call < 2; ++call) {
    auto [code, body] = Call("PUT", "/convert_from_old_profile", {{"src", src}});
    ASSERT_EQ(code, 200) << body;
    const Json paths = Json::parse(body)["paths"];
    ASSERT_EQ(paths.size(), 3u);
    const std::string dir = fs::path(paths[0].get<std::string>()).parent_path().string();
    EXPECT_EQ(fs::path(dir).parent_path().string(), Imports());
    EXPECT_EQ(paths, Json({dir + "/PLA_old", dir + "/PLA_old-001", dir + "/PETG"}));
    const Json saved = Json::parse(ProfileTestWorld::Read(paths[2]));
    EXPECT_EQ(saved["Name"], "PETG");
    EXPECT_EQ(saved["BridgeFanPrc"], 90) << "migrated before saving: bridges cool like the part";
    dirs.push_back(dir);
  }
  EXPECT_NE(dirs[0], dirs[1]);

  auto [code, body] = Call("PUT", "/convert_from_old_profile", {{"src", src}, {"dst_dir", Imports() + "/mine"}});
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(Json::parse(body)["paths"][2], Imports() + "/mine/PETG");

  const std::string outside = User("escaped");
  const std::string outside_link = Imports() + "/link";
  // The link lies below the imports folder by name but leads into the user's profiles, so a check
  // on the text of the path alone would let it pass.
  fs::create_directory_symlink(User(), outside_link);
  // An absolute folder elsewhere, a way out through "..", the link and a relative path must get
  // the same refusal.
  for (const std::string& dir : {User(), Imports() + "/../x", outside_link, std::string("relative")}) {
    auto refused = Call("PUT", "/convert_from_old_profile", {{"src", src}, {"dst_dir", dir}});
    EXPECT_EQ(refused, std::pair(403, requests::RequestError{403, "Path is outside the imports folder: " + dir, {}, nullptr}.JsonText()))
        << dir;
  }
  EXPECT_TRUE(fs::is_empty(User())) << "nothing written outside the imports folder";
}

TEST_F(LegacyImport, EndpointFailures) {
  Start();
  const std::string dir = world_.Root() + "/media/";
  ProfileTestWorld::Write(dir + "notes.txt", "hello");
  // Fifty bytes of a record that is otherwise well formed, so the length check is what fails.
  ProfileTestWorld::Write(dir + "short.mrf", ";dravikFilament0" + mrf::EncodeHex(Record("A", {}, 50)));
  ProfileTestWorld::Write(dir + "hot.mrf", HexFile({Record("A", {{64, 0xF4}, {65, 0x01}})}));  // 500 °C is allowed
  // 0xF5 and 0x01 make 501, the first value above the limit. The file converts, and validation
  // then refuses it with 422.
  ProfileTestWorld::Write(dir + "hotter.mrf", HexFile({Record("B", {{64, 0xF5}, {65, 0x01}})}));
  // The record is valid and trailing blanks would be trimmed away, so nothing but the size limit
  // can refuse this file.
  ProfileTestWorld::Write(dir + "huge.mrf", HexFile({Record("A")}) + std::string(kMaxLegacyFileBytes, ' '));
  struct Case {
    Json body;
    int code;
    std::string message;  // a prefix
  } cases[] = {
      {Json::object(), 400, "Failed to parse request as ConvertFromOldProfile model"},
      {{{"src", ""}}, 400, "Failed to parse request as ConvertFromOldProfile model"},
      {{{"src", dir + "missing.mrf"}}, 404, "File not exist: "},
      {{{"src", dir + "notes.txt"}}, 500, "Failed to determine profile type: could not determine profile type for file"},
      {{{"src", dir + "short.mrf"}}, 500, "Error converting profile: S1 profile 1 conversion failed: hex data too short"},
      {{{"src", dir + "hotter.mrf"}}, 422, "Converted profile validation failed: validation failed:\n- ExtruderTemp:"},
      {{{"src", dir + "huge.mrf"}}, 413, "Profile file is larger than 262144 bytes: "},
      {{{"src", dir + "hot.mrf"}}, 200, ""},
  };
  for (const Case& c : cases) {
    auto [code, body] = Call("PUT", "/convert_from_old_profile", c.body);
    EXPECT_EQ(code, c.code) << c.body << body;
    if (code != 200) {
      // Finding the text at position 0 means that the message begins with it; the paths and
      // details after it are left open.
      EXPECT_EQ(Json::parse(body)["message"].get<std::string>().rfind(c.message, 0), 0u) << body;
    }
  }
}

TEST_F(LegacyImport, StartUpImportEmptiesTheQueueAndKeepsWhatFailed) {
  Profile builtin_profile;
  builtin_profile.Name = "Shipped";
  builtin_profile.GUID = std::string(32, 'a');
  // This file counts as built-in: the log line checked below shows its Flag as 1.
  ProfileTestWorld::Write(Queue("built-in.mrf"), mrf::BuildProfileFile(builtin_profile, 3, true));
  // The upper-case extension must be accepted, and its two profiles of the same name must get
  // separate files.
  ProfileTestWorld::Write(Queue("hex.MRF"), HexFile({Record("PLA"), Record("PLA")}));
  ProfileTestWorld::Write(Queue("broken.mrf"), "not a profile");
  // Occupies the name that the broken file would take, which forces the numbered one.
  ProfileTestWorld::Write(Queue("failed/broken.mrf"), "from an earlier start");
  ProfileTestWorld::Write(Queue("settings_tlv.bin"), "settings");
  // A user profile that already has the imported name; its content must survive, so the imports
  // become PLA-001 and PLA-002.
  ProfileTestWorld::Write(User("PLA"), R"({"kept": true})");
  // Capturing begins before Start, because the import writes its lines during start-up.
  modframe::testing::LogCapture log;
  Start();

  EXPECT_EQ(ProfileTestWorld::Read(User("PLA")), R"({"kept": true})");
  EXPECT_EQ(Json::parse(ProfileTestWorld::Read(User("PLA-001")))["Name"], "PLA");
  EXPECT_TRUE(fs::exists(User("PLA-002")));
  EXPECT_FALSE(fs::exists(User("Shipped"))) << "a built-in profile is skipped";
  for (const char* gone : {"built-in.mrf", "hex.MRF", "broken.mrf"}) EXPECT_FALSE(fs::exists(Queue(gone))) << gone;
  EXPECT_EQ(ProfileTestWorld::Read(Queue("failed/broken-001.mrf")), "not a profile") << "the user's copy is kept";
  EXPECT_EQ(ProfileTestWorld::Read(Queue("failed/broken.mrf")), "from an earlier start");
  EXPECT_TRUE(fs::exists(Queue("settings_tlv.bin")));
  EXPECT_TRUE(fs::exists(Queue("imported_profiles_ok")));
  EXPECT_TRUE(log.Has("[Materials] Не удалось конвертировать файл broken.mrf: failed to determine profile type:")) << log.Text();
  // The broken file has already been counted when this line is written, hence one error. The
  // counters do not yet include the profile the line speaks of.
  EXPECT_TRUE(log.Has("[Materials] Профиль из import-queue распарсен: файл=\"built-in.mrf\" имя=\"Shipped\" Flag=1 "
                      "тип=uint16 BUILD_IN=true; импортировано=0 пропущено_встроенных=0 ошибок=1"))
      << log.Text();
  EXPECT_TRUE(log.Has("[Materials] Профиль импортирован: файл=\"hex.MRF\" имя=\"PLA\" Flag=0; импортировано=2 "
                      "пропущено_встроенных=1 ошибок=1"))
      << log.Text();
  const auto events = events_.Events();
  ASSERT_EQ(events.size(), 1u);
  // The event number 109 shifted left by 14 bits is 0x1B4000. The 0x40000000 on top is the warning
  // level, set because one file failed.
  EXPECT_EQ(events[0], (Json{{"source", 77}, {"code", 0x401B4000},
                             {"additional_data", "Импорт профилей завершён: Импортировано: 2, Пропущено (встроенных): 1, Ошибок: 1"}}));
}

TEST_F(LegacyImport, AnEmptyQueueGetsItsMarkerAndAQuietImportItsEvent) {
  // Another file in the queue does not count: without .mrf files the queue is treated as empty.
  ProfileTestWorld::Write(Queue("settings_tlv.bin"), "settings");
  modframe::testing::LogCapture log;
  Start();
  EXPECT_TRUE(log.HasLine("[Materials] В import-queue нет .mrf файлов")) << log.Text();
  EXPECT_TRUE(log.HasLine("[Materials] imported_profiles_ok создан (очередь пуста)"));
  EXPECT_EQ(ProfileTestWorld::Read(Queue("imported_profiles_ok")), "");
  EXPECT_TRUE(events_.Events().empty());

  // The first module goes before the second start, which uses the same folders and the same event
  // log.
  module_.reset();
  Profile flagged;
  flagged.Name = "Soluble";
  flagged.GUID = std::string(32, 'b');
  // Bit 1 is set and bit 0 is not, so the profile must be imported.
  flagged.Flag = 2;
  // The speeds are set because the profile has to pass validation before it is saved.
  flagged.RetractionSpeed = 20;
  flagged.ExtractMaterialSpeed = 5;
  flagged.BridgeSpeed = 10;
  ProfileTestWorld::Write(Queue("soluble.mrf"), mrf::BuildProfileFile(flagged, 3, false));
  Start();
  EXPECT_TRUE(fs::exists(User("Soluble"))) << "Flag 2 marks no built-in profile";
  // One event in total also confirms that the start with the empty queue sent none.
  ASSERT_EQ(events_.Events().size(), 1u);
  // The same event number as after a failed import, without the warning level.
  EXPECT_EQ(events_.Events()[0]["code"], 0x001B4000);
}

}  // namespace
}  // namespace varnod::modules::material_profiles
