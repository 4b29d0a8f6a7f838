/*
 * Posts requests to the two cloud routes with a simulated profile library behind them and checks
 * the replies, what reached the library and what was left on disk. A test first fills the
 * simulator and sets the serial number, then starts the module, and after that talks to it through
 * HTTP-style calls. The simulator records the requests it gets, so a test can also show that a
 * refusal came before anything was sent.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/core/requests/request_error.h"
#include "server/modules/material_profiles/cloud/cloud.h"
#include "server/modules/material_profiles/module/interchange_test_fixture.h"
#include "server/modules/material_profiles/mrf/mrf.h"
#include "sim/cloud_library/cloud_library.h"

namespace varnod::modules::material_profiles {
namespace {

namespace fs = std::filesystem;
using sim::cloud_library::Behaviour;
using testing::InterchangeModule;
using testing::Json;
using testing::ProfileTestWorld;

// The expected body is built with RequestError itself, so a test can compare the complete reply
// text and not just its code.
std::string Envelope(int code, const std::string& message) {
  return requests::RequestError{code, message, {}, nullptr}.JsonText();
}

// The GUID is a fixed run of 'e', which lets a test tell it from the one a conversion assigns. The
// temperature is the caller's, so 235 and 240 tell two profiles apart and 600 makes one that fails
// validation.
Profile CloudProfile(const std::string& name, int extruder) {
  Profile p;
  p.Version = 3;
  p.Name = name;
  p.GUID = std::string(32, 'e');
  p.ExtruderTemp = extruder;
  p.FlExtruderTemp = extruder;
  p.RetractionSpeed = 20;
  p.ExtractMaterialSpeed = 5;
  p.BridgeSpeed = 10;
  return p;
}

// Two profile containers in one file: the export's header and each one's container.
std::string TwoProfiles() {
  // The spaces around the name matter: the reply must drop them while the preview file keeps them.
  const std::string a = mrf::BuildProfileFile(CloudProfile("  Cloud PETG ", 235), 3, false, 0);
  const std::string b = mrf::BuildProfileFile(CloudProfile("Second", 240), 3, false, 0);
  std::string file = a + b.substr(mrf::kHeaderSize);
  const std::uint32_t payload = static_cast<std::uint32_t>(file.size() - mrf::kHeaderSize);
  // The appended container makes the first header's size out of date, so bytes 12 to 15 are
  // rewritten with the new payload size, lowest byte first: 0x1234 becomes 34 12 00 00.
  for (int i = 0; i < 4; ++i) file[12 + i] = static_cast<char>(payload >> (8 * i) & 0xFF);
  return file;
}

class CloudRoutes : public InterchangeModule {
 protected:
  void SetUp() override {
    // Must be running before StartWithCloud, which hands its address to the module.
    ASSERT_TRUE(sim_.Start());
    serial_ = "  DRV20240001K1 ";
  }
  // Call this after changing serial_ or cpuid_. Start comes first because the next line already
  // needs module_.
  void StartWithCloud(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    Start();
    module_->SetCloudServerForTesting(sim_.address(), timeout);
  }
  sim::cloud_library::CloudLibrarySim sim_;
};

TEST_F(CloudRoutes, ListingTheLibrary) {
  // Distinct bytes 0x10, 0x11 and so on, so that a reordered or shortened value would not match
  // the recorded one.
  for (std::size_t i = 0; i < cpuid_.size(); ++i) cpuid_[i] = static_cast<std::uint8_t>(0x10 + i);
  const auto dir = sim_.AddDir(sim_.root(), "PETG");
  const auto file = sim_.AddFile(dir, "Cloud PETG.mrf", TwoProfiles());
  StartWithCloud();
  // Without an "id" the listing is of the root, which has no parent, hence the empty "parent_id".
  auto [code, body] = Call("POST", "/get_cloud_dir", Json::object());
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(Json::parse(body), (Json{{"id", cloud::String(sim_.root())},
                                     {"name", "Библиотека"},
                                     {"parent_id", ""},
                                     {"entries", {{{"id", cloud::String(dir)}, {"name", "PETG"}, {"is_dir", true}}}}}));
  std::tie(code, body) = Call("POST", "/get_cloud_dir", {{"id", cloud::String(dir)}});
  ASSERT_EQ(code, 200) << body;
  EXPECT_EQ(Json::parse(body)["parent_id"], cloud::String(sim_.root()));
  EXPECT_EQ(Json::parse(body)["entries"],
            Json::array({{{"id", cloud::String(file)}, {"name", "Cloud PETG.mrf"}, {"is_dir", false}}}));
  const auto requests = sim_.Requests();
  ASSERT_FALSE(requests.empty());
  // The spaces must be gone before the serial check too: IsWord refuses the trailing one, and the
  // route would have answered 409.
  EXPECT_EQ(requests[0].serial, "DRV20240001K1") << "trimmed";
  EXPECT_EQ(requests[0].cpuid, cpuid_);

  std::tie(code, body) = Call("POST", "/get_cloud_dir", {{"id", cloud::String(file)}});
  EXPECT_EQ(code, 200) << "an empty listing: " << body;
  const auto empty_dir = sim_.AddDir(sim_.root(), "Empty");
  // An empty directory must give an empty array, not null or a missing member.
  EXPECT_EQ(Json::parse(Call("POST", "/get_cloud_dir", {{"id", cloud::String(empty_dir)}}).second)["entries"], Json::array());
}

TEST_F(CloudRoutes, AProfileBecomesAPreviewOfItsFirstProfile) {
  const auto file = sim_.AddFile(sim_.root(), "two.mrf", TwoProfiles());
  StartWithCloud();
  auto [code, body] = Call("POST", "/get_cloud_profile", {{"id", cloud::String(file)}, {"name", "ignored"}});
  ASSERT_EQ(code, 200) << body;
  const Json reply = Json::parse(body);
  EXPECT_EQ(reply["name"], "Cloud PETG") << "the profile's own name, trimmed";
  const fs::path path = reply["path"].get<std::string>();
  EXPECT_EQ(path.filename(), "profile.json");
  // Two steps up: profile.json lies in a directory of its own, which lies in the shared one.
  EXPECT_EQ(path.parent_path().parent_path(), fs::path(world_.Root() + "/tmp/material-profile-cloud"));
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("profile-"));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  const Json preview = Json::parse(ProfileTestWorld::Read(path));
  // 235 belongs to the first container; the second would give 240.
  EXPECT_EQ(preview["ExtruderTemp"], 235);
  EXPECT_EQ(preview["Name"], "  Cloud PETG ");
  EXPECT_NE(preview["GUID"], std::string(32, 'e')) << "a new GUID";
  EXPECT_TRUE(module_->validateProfile(preview));

  // A second download gets a directory of its own; without a name of its own the
  // profile takes the asked one, then the fixed one.
  auto nameless = CloudProfile("", 230);
  const auto unnamed = sim_.AddFile(sim_.root(), "unnamed.mrf", mrf::BuildProfileFile(nameless, 3, false, 0));
  std::tie(code, body) = Call("POST", "/get_cloud_profile", {{"id", cloud::String(unnamed)}, {"name", " Asked "}});
  ASSERT_EQ(code, 200) << body;
  EXPECT_NE(Json::parse(body)["path"], reply["path"]);
  // By the time convertCloudProfile looks for a name the conversion has filled one in, so " Asked
  // " goes unused.
  EXPECT_EQ(Json::parse(body)["name"], "converted_profile") << "the conversion names a nameless profile";

  // Previews do not pile up in the temporary path: the newest eight stay.
  std::vector<std::string> paths;
  // With the two above this makes twelve previews. Each save keeps its own directory and the seven
  // newest others, which gives eight.
  for (int i = 0; i < 10; ++i) {
    auto [c, b] = Call("POST", "/get_cloud_profile", {{"id", cloud::String(file)}});
    ASSERT_EQ(c, 200) << b;
    paths.push_back(Json::parse(b)["path"]);
  }
  std::size_t kept = 0;
  for (const auto& e : fs::directory_iterator(world_.Root() + "/tmp/material-profile-cloud")) kept += e.is_directory();
  EXPECT_EQ(kept, 8u);
  EXPECT_TRUE(fs::exists(paths.back())) << "the newest stays";
}

TEST_F(CloudRoutes, RefusalsBeforeAnyDatagram) {
  // Two non-digits leave seven characters, but IsSerialNumber wants at least nine after them:
  // eight digits and one more.
  serial_ = "AB1234567";
  StartWithCloud();
  // A well-formed id, so the 409 below can come from the serial number alone.
  const std::string id = std::string(32, 'a');
  EXPECT_EQ(Call("POST", "/get_cloud_dir", Json::object()),
            std::pair(409, Envelope(409, "Для работы с облачной базой профилей нужен корректный серийный номер "
                                         "оборудования. В вашем случае он либо некорректен, либо отсутствует.")));
  EXPECT_EQ(Call("POST", "/get_cloud_profile", {{"id", id}}).first, 409);
  EXPECT_TRUE(sim_.Requests().empty()) << "nothing was sent";
  // The serial number changes next, so the module is dropped and started again with the new one.
  module_.reset();

  serial_ = "DRV20240001K1";
  StartWithCloud();
  // 31 characters here and 34 in the next call: both a short and a long id are refused.
  EXPECT_EQ(Call("POST", "/get_cloud_dir", {{"id", id.substr(1)}}),
            std::pair(400, Envelope(400, "cloud id must be 32 hex characters")));
  EXPECT_EQ(Call("POST", "/get_cloud_profile", {{"id", id + "00"}}).first, 400);
  EXPECT_EQ(Call("POST", "/get_cloud_profile", {{"name", "x"}}),
            std::pair(400, Envelope(400, "Failed to parse request as GetCloudProfile model")));
  EXPECT_EQ(Call("POST", "/get_cloud_dir", "[]"), std::pair(400, Envelope(400, "Failed to parse request as GetCloudDir model")));
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(CloudRoutes, FailuresOfTheLibrary) {
  // Varied, so that no piece repeats the start of the file.
  std::string large(32769, '\0');
  // The pattern repeats every 251 bytes, so a piece from a later offset differs from the start: at
  // offset 1024 the byte is 110, not 0.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  const auto big = sim_.AddFile(sim_.root(), "big.mrf", large);
  const auto junk = sim_.AddFile(sim_.root(), "junk.mrf", "not a profile");
  // The file itself parses; the temperature is what validation rejects.
  auto hot = CloudProfile("Hot", 600);
  const auto invalid = sim_.AddFile(sim_.root(), "hot.mrf", mrf::BuildProfileFile(hot, 3, false, 0));
  const auto good = sim_.AddFile(sim_.root(), "good.mrf", TwoProfiles());
  // A short timeout, since the silent cases have to wait it out.
  StartWithCloud(std::chrono::milliseconds(300));
  struct Case {
    const char* what;
    // Members not named in a case keep their defaults, so each case states just its own deviation.
    Behaviour b;
    cloud::ID file;
    int code;
    std::string message;
  } cases[] = {
      {"forbidden", {.result = 2}, good, 403, "Доступ к облачной базе запрещён"},
      {"not found", {.result = 3}, good, 404, "Данные не найдены в облачной базе"},
      {"encoding", {.result = 4}, good, 502, "Ошибка расшифровки данных облачной базы"},
      {"damaged", {.checksum_mode = 2, .corrupt_body = true}, good, 502, "Облачная база вернула повреждённые данные"},
      {"repeated piece", {.ignore_offset = true}, big, 502, "Облачная база вернула неполный профиль"},
      {"too large", {}, big, 413, "Профиль из облачной базы слишком большой"},
      {"no answer", {.silent = true}, good, 504, "Облачная база недоступна"},
      {"unavailable", {.result = 1}, good, 504, "Облачная база недоступна"},
      {"no profile", {}, junk, 502, "Облачная база вернула некорректный профиль: failed to determine profile type: "
                                    "could not determine profile type for file \"cloud\""},
  };
  for (const Case& c : cases) {
    sim_.Set(c.b);
    EXPECT_EQ(Call("POST", "/get_cloud_profile", {{"id", cloud::String(c.file)}}), std::pair(c.code, Envelope(c.code, c.message)))
        << c.what;
  }
  sim_.Set({});
  auto [code, body] = Call("POST", "/get_cloud_profile", {{"id", cloud::String(invalid)}});
  EXPECT_EQ(code, 502);
  // rfind from position 0 matches at the very start or not at all, which checks the prefix and
  // leaves the rest of the validation text open.
  EXPECT_EQ(Json::parse(body)["message"].get<std::string>().rfind(
                "Облачная база вернула некорректный профиль: validation failed:\n- ExtruderTemp:", 0),
            0u)
      << body;
  sim_.Set({.silent = true});
  EXPECT_EQ(Call("POST", "/get_cloud_dir", Json::object()).first, 504);
  // saveCloudPreview creates this directory, and it runs after download, conversion and validation
  // have all succeeded.
  EXPECT_FALSE(fs::exists(world_.Root() + "/tmp/material-profile-cloud")) << "no preview of a failed download";
}

}  // namespace
}  // namespace varnod::modules::material_profiles
