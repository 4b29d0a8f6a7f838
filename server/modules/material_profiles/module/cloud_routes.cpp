// POST /get_cloud_dir and POST /get_cloud_profile: browsing the maker's cloud profile
// library and fetching one profile from it as a preview file.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/modules/material_profiles/cloud/cloud.h"
#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/material_profiles/mrf/text.h"
#include "server/modules/material_profiles/profile_files/replies.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"

namespace varnod::modules::material_profiles {

namespace {

using common::Errorf;
using common::Fail;
using profile_files::Member;
using profile_files::MemberType;
using profile_files::Reply;

constexpr char kSerialNeeded[] =
    "Для работы с облачной базой профилей нужен корректный серийный номер оборудования. В вашем случае он либо "
    "некорректен, либо отсутствует.";
constexpr char kBadProfile[] = "Облачная база вернула некорректный профиль: %v";
constexpr char kNoProfiles[] = "в файле нет профилей";
constexpr char kDefaultCloudName[] = "Профиль из облака";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The form every printer's serial number has, which the library insists on: one or
// more non-digits, exactly eight digits, then one or more letters, digits or
// underscores ("^(\D+)(\d{8})(\w+)$").
bool IsSerialNumber(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && !IsDigit(s[i])) ++i;
  if (i == 0 || s.size() - i < 9) return false;
  for (std::size_t end = i + 8; i < end; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  for (; i < s.size(); ++i) {
    if (!IsWord(s[i])) return false;
  }
  return true;
}

void raiseCloudError(webengine::Context& c, const common::Error& e) {
  struct Answer {
    const common::ErrorKind& kind;
    int code;
    const char* message;
  };
  static const Answer kAnswers[] = {
      {cloud::kForbidden, 403, "Доступ к облачной базе запрещён"},
      {cloud::kNotFound, 404, "Данные не найдены в облачной базе"},
      {cloud::kEncoding, 502, "Ошибка расшифровки данных облачной базы"},
      {cloud::kCorrupted, 502, "Облачная база вернула повреждённые данные"},
      {cloud::kIncomplete, 502, "Облачная база вернула неполный профиль"},
      {cloud::kTooLarge, 413, "Профиль из облачной базы слишком большой"},
      {cloud::kUnavailable, 504, "Облачная база недоступна"},
  };
  for (const Answer& a : kAnswers) {
    if (e.Is(a.kind)) return Reply(c, a.code, a.message);
  }
  Reply(c, 502, "Облачная база недоступна");
}

struct CloudPreview {
  std::string json;
  std::string name;
};

// The first profile of a downloaded file, checked against the schema, as the JSON
// text of a profile file, and the name to offer for it.
common::Result<CloudPreview> convertCloudProfile(const MaterialProfiles& module, std::string_view data,
                                                 const std::string& requested_name) {
  auto profiles = TRY(convertProfileData(data, "cloud"));
  if (profiles.empty()) return Fail(kLegacyProfileError, kNoProfiles);
  const common::Json& profile = profiles.front();
  RETURN_IF_ERROR(module.validateProfile(profile));
  CloudPreview out;
  out.json = TRY(profile_files::MarshalSorted(profile, "    "));
  const std::string own = profile["Name"].is_string() ? std::string(mrf::TrimSpace(profile["Name"].get<std::string>())) : "";
  out.name = !own.empty() ? own : std::string(mrf::TrimSpace(requested_name));
  if (out.name.empty()) out.name = kDefaultCloudName;
  return out;
}

// The temporary path is memory on the printer: of the previews, which the touchscreen
// saves as a profile right after the download, only the newest few stay.
constexpr std::size_t kKeptPreviews = 8;

void RemoveOldPreviews(const std::string& root, const std::string& current) {
  std::error_code ec;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> previews;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    if (e.path().filename().string().starts_with("profile-") && e.path() != current && e.is_directory(ec) &&
        !e.is_symlink(ec)) {
      previews.emplace_back(e.last_write_time(ec), e.path());
    }
  }
  // The one just made stays whatever the clock says; of the others the newest.
  if (previews.size() < kKeptPreviews) return;
  std::sort(previews.begin(), previews.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptPreviews - 1; i < previews.size(); ++i) std::filesystem::remove_all(previews[i].second, ec);
}

// A new directory of its own below "material-profile-cloud" under the temporary path,
// holding the preview as "profile.json"; the file's path.
common::Result<std::string> saveCloudPreview(const std::string& temp_root, const std::string& json) {
  const std::string root = profile_files::Join(temp_root, "material-profile-cloud");
  std::error_code ec;
  std::filesystem::create_directories(root, ec);  // 0777 before the process mask
  if (ec) return Fail(Errorf("mkdir %s: %s", root, ec.message()));
  std::string dir = root + "/profile-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Fail(Errorf("mkdtemp %s: %s", dir, std::strerror(errno)));
  const std::string path = dir + "/profile.json";
  RETURN_IF_ERROR(common::WriteFileAtomic(path, json, 0644));
  RemoveOldPreviews(root, dir);
  return path;
}

}  // namespace

bool MaterialProfiles::ensureCloudSerial(Context& c) const {
  if (IsSerialNumber(cloudSerial)) return true;
  Reply(c, 409, kSerialNeeded);
  return false;
}

void MaterialProfiles::getCloudDir(Context& c) const {
  static const std::vector<Member> rules{{"id", MemberType::kText, false}};
  auto body = profile_files::BindBody(c.Body(), rules);
  if (!body) return Reply(c, 400, "Failed to parse request as GetCloudDir model");
  if (!ensureCloudSerial(c)) return;
  std::optional<cloud::ID> id;
  if (const std::string text = body->Text("id"); !text.empty()) {
    auto parsed = cloud::ParseID(text);
    if (!parsed) return Reply(c, 400, parsed.error().Message());
    id = *parsed;
  }
  auto dir = cloud::List(cloud::Client{cloudHost, cloudSerial, cloudCPUID, cloudTimeout}, id);
  if (!dir) return raiseCloudError(c, dir.error());
  CloudDir out{cloud::String(dir->id), dir->Name, dir->HasParent ? cloud::String(dir->Parent) : "", {}};
  for (const cloud::Item& item : dir->Items) out.entries.push_back({cloud::String(item.id), item.Name, item.Dir});
  c.JSON(200, common::Json(out));
}

void MaterialProfiles::getCloudProfile(Context& c) const {
  static const std::vector<Member> rules{{"id", MemberType::kText, true}, {"name", MemberType::kText, false}};
  auto body = profile_files::BindBody(c.Body(), rules);
  if (!body) return Reply(c, 400, "Failed to parse request as GetCloudProfile model");
  if (!ensureCloudSerial(c)) return;
  auto id = cloud::ParseID(body->Text("id"));
  if (!id) return Reply(c, 400, id.error().Message());
  auto data = cloud::Download(cloud::Client{cloudHost, cloudSerial, cloudCPUID, cloudTimeout}, *id);
  if (!data) return raiseCloudError(c, data.error());
  auto preview = convertCloudProfile(*this, *data, body->Text("name"));
  if (!preview) return Reply(c, 502, common::Sprintf(kBadProfile, preview.error()));
  auto path = saveCloudPreview(storage.TempPath, preview->json);
  if (!path) return c.Error(path.error());
  c.JSON(200, common::Json(CloudProfile{*path, preview->name}));
}

}  // namespace varnod::modules::material_profiles
