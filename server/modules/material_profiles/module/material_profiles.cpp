/*
 * Keeps the printer's material profiles on disk, validates them against a JSON schema and serves
 * them over HTTP. Each tool owns a symlink that names its profile, and an in-process cache is
 * refreshed from those links by syncCache. Start sets up paths, clients and routes, then a thread
 * waits for the file module, unpacks the built-in profiles, revalidates the user's and gives a
 * starter profile to tools without a usable one. Writes to profiles and links go through the file
 * module, while paths sent for writing, deleting or assigning are first confined to the profile
 * folders. A tool can also work on a temporary copy, which is later discarded, committed or saved
 * under another path.
 */
#include "server/modules/material_profiles/module/material_profiles.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "common/civiltime.h"
#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/fileutil/backup_io.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/printguard/print_guard.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/material_profiles/mrf/text.h"
#include "server/modules/material_profiles/profile_files/module_start.h"
#include "server/modules/material_profiles/profile_files/replies.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"

namespace varnod::modules::material_profiles {

namespace {

namespace fs = std::filesystem;
using profile_files::BindBody;
using profile_files::Member;
using profile_files::MemberType;
using profile_files::Envelope;
using profile_files::Reply;

// Reported when the parsed text yields no object at all; createProfile passes it on to the client
// inside its 422 reply.
constexpr char kMigrationNoObject[] = "профиль должен содержать объект JSON";
constexpr char kNoTemporary[] = "No temporary profile is currently assigned to this tool";
constexpr char kResetForbidden[] = "Reset forbidden: the private token is required";

// The handler itself decides what is needed beyond these types: name counts only when path is
// empty, and a body without data gets a 400.
const std::vector<Member> kCreateRules{{"path", MemberType::kText, false},
                                       {"name", MemberType::kText, false},
                                       {"data", MemberType::kBytes, false}};

// Local time in RFC 3339 form, to the second, in the zone the printer is set to now.
std::string Rfc3339Now() {
  // Example: 09:05:07 on 2 March 2031 at an offset of -12600 seconds gives
  // 2031-03-02T09:05:07-03:30.
  const common::CivilTime t = common::LocalCivilTime(std::chrono::system_clock::now());
  const std::string date =
      common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  if (t.utc_offset == 0) return date + "Z";
  // The sign is taken off before dividing and printed separately, so both parts stay positive:
  // 19800 seconds make 330 minutes, then 330 / 60 = 5 and 330 % 60 = 30, printed as +05:30.
  const std::int64_t minutes = (t.utc_offset < 0 ? -t.utc_offset : t.utc_offset) / 60;
  return common::Sprintf("%s%s%02d:%02d", date, t.utc_offset < 0 ? "-" : "+", minutes / 60, minutes % 60);
}

// The metadata of a temporary profile.
struct TempMeta {
  // The path the tool's link resolved to when the copy was made. Discard and commit read it back
  // to find where the tool came from, so a record without it cannot be finished by either.
  std::string original;
  // Written for the record; discarding and committing take the tool from the request and not from
  // here.
  int tool_id = 0;
  std::string created_at;
  JSON_RECORD(TempMeta, original, tool_id, created_at)
};

}  // namespace

// Integer 0 and 0.0 both count, while a string such as "0", a null or a boolean does not. The
// migration treats such a zero like a missing key.
bool isZeroProfileNumber(const common::Json& value) { return value.is_number() && value.get<double>() == 0; }

// Fills the first 16 bytes and leaves the rest of a longer buffer as it was. A shorter buffer is
// refused before anything is written.
common::Status generateGuid(std::span<std::uint8_t> buffer) {
  if (buffer.size() < 16) {
    return common::Fail(common::Errorf("guid slice must be at least 16 bytes long, got %d", buffer.size()));
  }
  if (RAND_bytes(buffer.data(), 16) != 1) {
    return common::Fail(common::Errorf("failed to generate random bytes: %w", common::Error("the random source failed")));
  }
  return common::Ok();
}

// Two lowercase hex digits per byte without separators, so the result always has 32 characters;
// bytes 0x0a and 0xff become 0aff. Unlike generateGuid, it takes exactly 16 bytes, since a longer
// span would give a longer string.
common::Result<std::string> getGuidStr(std::span<const std::uint8_t> guid) {
  if (guid.size() != 16) return common::Fail(common::Errorf("guid must be exactly 16 bytes long, got %d", guid.size()));
  std::string out;
  for (std::uint8_t b : guid) out += common::Sprintf("%02x", b);
  return out;
}

common::Result<std::string> generateGuidString() {
  std::uint8_t bytes[16];
  RETURN_IF_ERROR(generateGuid(bytes));
  return getGuidStr(bytes);
}

// ---- Construction and start-up ----------------------------------------------------------

MaterialProfiles::MaterialProfiles(std::span<const BuiltInFile> builtins) : builtins_(builtins) {
  // The schema is compiled once and the validator is then shared by every check. A schema that
  // does not compile is fatal here, because no profile could be accepted or refused without it.
  auto compiled = profile_files::CompiledSchema::Compile(MaterialProfileSchemaText());
  if (!compiled) common::PanicWith(common::Sprintf("failed to compile profile schema: %s", compiled.error().Message()));
  profileValidator = std::move(*compiled);
}

// The order matters. Firing stop_ releases a start-up thread that still waits for the file module,
// the join then lets it finish with this object's members intact, and only after that is the
// engine closed, whose handlers hold a pointer to this object.
MaterialProfiles::~MaterialProfiles() {
  stop_.Fire();
  if (startup_.joinable()) startup_.join();
  if (engine_.engine) engine_.engine->Close();
}

std::string MaterialProfiles::userDir() const { return profile_files::Join(storage.PersistantPath, "materials"); }
std::string MaterialProfiles::builtInDir() const { return profile_files::Join(storage.ReadOnly, "materials"); }
// Holds the tool links as well as the temporary copies and their metadata, so clearing this folder
// also takes every tool's profile away.
std::string MaterialProfiles::tempDir() const {
  return profile_files::Join(storage.PersistantPath, "temp_material_profiles");
}
std::string MaterialProfiles::importQueueDir() const { return profile_files::Join(storage.PersistantPath, "import-queue"); }
std::string MaterialProfiles::importsDir() const {
  return profile_files::Join(storage.TempPath, "material-profile-imports");
}

void MaterialProfiles::SetCloudServerForTesting(std::string host, std::chrono::milliseconds timeout) {
  cloudHost = std::move(host);
  cloudTimeout = timeout;
}

// Must run before anything that uses a path or a tool number: it fills storage, the three per-tool
// lists and the folders that requests are confined to.
void MaterialProfiles::initializeFs(const env::Environment& env) {
  storage = env.Storage;
  for (const std::string& dir : {userDir(), builtInDir(), tempDir()}) profile_files::MakeOwnFolder(dir, "[Materials]");
  // Downloads left from an earlier run are dropped. Without a temporary folder there is nothing to
  // clear, and the joined path would not lie under one. A failed removal is ignored, as the start
  // does not depend on it.
  if (!storage.TempPath.empty()) {
    std::error_code ec;
    fs::remove_all(profile_files::Join(storage.TempPath, "material-profile-cloud"), ec);
  }
  // The three lists are rebuilt together and stay equally long, so one tool number is a valid
  // index into all of them or into none. Clearing first keeps a repeated call from appending a
  // second set.
  temporaryProfilePaths.clear();
  metaProfilePaths.clear();
  toolProfileLinks.clear();
  const std::size_t tools = env.Printer.GetAllTools().size();
  // Tool numbers travel as std::uint8_t, so 255 is the last one that can be addressed. With two
  // tools the loop yields tool0-profile-link and tool1-profile-link with their temporary and
  // metadata files.
  for (std::size_t n = 0; n < tools && n <= 255; ++n) {
    temporaryProfilePaths.push_back(profile_files::Join(tempDir(), common::Sprintf("tool%d-profile-temp.json", n)));
    toolProfileLinks.push_back(profile_files::Join(tempDir(), common::Sprintf("tool%d-profile-link", n)));
    metaProfilePaths.push_back(profile_files::Join(tempDir(), common::Sprintf("tool%d-profile-temp.meta.json", n)));
  }
  // The folder of temporary profiles is not in this list: those files are reached by tool number
  // and not by a path from a request.
  profileFolders.emplace(std::vector<std::string>{userDir(), builtInDir()});
}

void MaterialProfiles::initializeComms(const env::Environment& env) {
  comms = env.Communication;
  fsClient = profile_files::ResolveFileModule(stop_);
  loggerClient.emplace(logger::CreateNamedLoggerApiClient(kEventSource));
}

// The middleware is installed before the routes are registered and the schema is written once they
// are known. A port that cannot be served is logged and does not stop the start, so the profiles
// are still unpacked and the links still repaired.
void MaterialProfiles::initializeEngine(int port) {
  engine_ = webengine::NewModuleEngine(kName);
  // No route reads the mark except the reset, which requires it.
  engine_.engine->Use(webengine::PrivateAuthValidator(comms.PrivateCommsToken));
  registerRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kName) + ": " + st.error().Message());
  }
}

// The start-up thread comes last because it reads the paths, the clients and the token set by the
// steps before it. Requests can therefore arrive while that thread is still at work.
void MaterialProfiles::Start(int port, env::Environment env) {
  initializeFs(env);
  cloudSerial = std::string(mrf::TrimSpace(env.Printer.Serial));
  cloudCPUID = env.CPUID;
  initializeComms(env);
  initializeEngine(port);
  startup_ = common::StartThread("material-start", [this] { startupTask(); });
}

void MaterialProfiles::startupTask() {
  // A false result ends the task without setting startup_done_, which happens when the module is
  // stopped before the file module answers.
  if (!profile_files::WaitForFileModule(fsClient, stop_)) return;
  // Fills the cache from the links as they stand, before the slower steps. Tools that fail here
  // get another chance in checkAllToolsAssigned, which needs the built-in profiles on disk and
  // therefore runs last.
  syncCache();
  unpackBuiltInProfiles();
  importLegacyData();
  revalidateUserProfiles();
  checkAllToolsAssigned();
  startup_done_ = true;
}

// Rebuilds the folder from the data in the program: the old files go first, so a profile that is
// no longer among builtins_ does not linger. A built-in that fails any step is logged and skipped,
// and the others are still written. The forced calls carry the private token.
void MaterialProfiles::unpackBuiltInProfiles() {
  const std::string dir = builtInDir();
  if (auto listed = fsClient.ListDir(dir)) {
    for (const fs_rw::DirEntry& e : *listed) (void)fsClient.ForceDeleteFile(e.Path, comms.PrivateCommsToken);
  }
  for (const BuiltInFile& file : builtins_) {
    auto parsed = parseToMap(file.content);
    if (!parsed) {
      SERVER_LOGF("[Materials] Не удалось распарсить встроенный профиль %q: %v", profile_files::Base(file.name),
                  parsed.error());
      continue;
    }
    std::string base = profile_files::Base(file.name);
    // Only the last extension goes, and only from the base name, so a dot in a folder name does no
    // harm: materials/PETG 1.75.json is stored as PETG 1.75. A name without a dot is kept whole.
    if (const auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
    const std::string target = profile_files::Join(dir, base);
    // The plain migration is used here and not migrateUserProfile, which would clear the built-in
    // mark. It also turns down an empty optional, so the double dereference further down has an
    // object to work on.
    auto [changed, valid] = migrateAndValidateProfile(*parsed);
    (void)changed;
    if (!valid) {
      SERVER_LOGF("[Materials] Встроенный профиль %q не прошёл миграцию или валидацию: %v", target, valid.error());
      continue;
    }
    auto text = profile_files::MarshalSorted(**parsed, "    ");
    if (!text) {
      SERVER_LOGF("[Materials] Не удалось сериализовать встроенный профиль %q: %v", target, text.error());
      continue;
    }
    if (auto st = fsClient.ForceSaveFile(target, *text, comms.PrivateCommsToken); !st) {
      SERVER_LOGF("[Materials] Не удалось сохранить встроенный профиль %q: %v", target, st.error());
    }
  }
}

// Brings every stored user profile up to the present schema, subfolders included. A file that
// cannot be migrated or validated is logged and left as it is, so one bad profile neither stops
// the walk nor gets lost.
void MaterialProfiles::revalidateUserProfiles() {
  std::error_code ec;
  fs::recursive_directory_iterator it(userDir(), fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    SERVER_LOGF("[Materials] Не удалось проверить пользовательские профили: %v", common::Error(ec.message()));
    return;
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      SERVER_LOGF("[Materials] Не удалось прочитать путь %q: %v", it->path().string(), common::Error(ec.message()));
      ec.clear();
      continue;
    }
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link is not a regular file here and is passed
    // over. Its target is neither rewritten through the link nor handled twice.
    const auto status = it->symlink_status(type_ec);
    if (type_ec) {
      SERVER_LOGF("[Materials] Не удалось прочитать путь %q: %v", it->path().string(), common::Error(type_ec.message()));
      continue;
    }
    // A save's temporary is no profile, whether the save runs or was cut short.
    if (!fs::is_regular_file(status) || common::IsTemporaryName(it->path().filename().string())) continue;
    if (auto st = migrateAndValidateProfileFile(it->path().string()); !st) {
      SERVER_LOGF("[Materials] Не удалось обновить профиль %q: %v", it->path().string(), st.error());
    }
  }
}

// ---- Schema, migration -------------------------------------------------------------------

common::Result<std::optional<common::Json>> MaterialProfiles::parseToMap(std::string_view text) const {
  return profile_files::ParseToMap(text);
}

common::Status MaterialProfiles::validateProfile(const common::Json& map) const { return profileValidator.Validate(map); }

// Fills in the bridge settings and then checks the whole profile. The map is edited in place and
// the flag is returned even when validation fails, so callers look at the status before they store
// anything. Example: BridgeSpeed 0 with FanModelCoolingPrc 40 and no BridgeFanPrc becomes
// BridgeSpeed 30 and BridgeFanPrc 40.
std::pair<bool, common::Status> MaterialProfiles::migrateAndValidateProfile(std::optional<common::Json>& map) const {
  if (!map) return {false, common::Fail(common::Error(kMigrationNoObject))};
  common::Json& m = *map;
  bool changed = false;
  // contains is asked first so that the lookup with brackets does not add the key merely by
  // reading it.
  if (!m.contains("BridgeSpeed") || isZeroProfileNumber(m["BridgeSpeed"])) {
    // Profiles from before bridges had their own speed print them at 30 mm/s.
    m["BridgeSpeed"] = 30.0;
    changed = true;
  }
  if (!m.contains("BridgeFanPrc") || isZeroProfileNumber(m["BridgeFanPrc"])) {
    // Bridges cool like the rest of the part unless told otherwise.
    if (m.contains("FanModelCoolingPrc") && !isZeroProfileNumber(m["FanModelCoolingPrc"])) {
      m["BridgeFanPrc"] = m["FanModelCoolingPrc"];
    }
    changed = true;
  }
  return {changed, validateProfile(m)};
}

// The migration for profiles that belong to the user: the common one, followed by clearing the
// built-in mark. A profile that fails validation is returned before its mark is touched.
std::pair<bool, common::Status> MaterialProfiles::migrateUserProfile(std::optional<common::Json>& map) const {
  auto [changed, valid] = migrateAndValidateProfile(map);
  if (!valid) return {changed, std::move(valid)};
  // A profile stored as the user's is the user's, a copy of a built-in one too: the mark
  // would keep the pressure-advance calibration from writing into it and would mark its
  // exported file as built-in.
  common::Json& m = *map;
  const auto flag = m.find("Flag");
  if (flag != m.end() && flag->is_number()) {
    const double value = flag->get<double>();
    // Only whole values that fit in 16 bits are treated as a bit set. Converting an out-of-range
    // double to std::uint16_t is undefined in C++, and 3.5 would lose its fraction, so values such
    // as -1, 3.5 or 70000 are left alone.
    if (value >= 0 && value <= 65535 && value == std::trunc(value)) {
      const auto bits = static_cast<std::uint16_t>(value);
      if ((bits & kFlagBuiltIn) != 0) {
        *flag = static_cast<double>(bits & static_cast<std::uint16_t>(~kFlagBuiltIn));
        changed = true;
      }
    }
  }
  return {changed, std::move(valid)};
}

// The file is written only when the migration changed something and the result is valid. A current
// profile keeps its exact text and timestamp, and an invalid one stays on disk untouched while the
// error goes to the caller.
common::Status MaterialProfiles::migrateAndValidateProfileFile(const std::string& path) const {
  const std::string bytes = TRY(fsClient.FetchFile(path));
  auto map = TRY(parseToMap(bytes));
  auto [changed, valid] = migrateUserProfile(map);
  RETURN_IF_ERROR(valid);
  if (!changed) return common::Ok();
  const std::string text = TRY(profile_files::MarshalSorted(*map, "    "));
  return fsClient.SaveFile(path, text);
}

// Copies the bounds out of the compiled schema, so what clients are shown comes from the same
// source that validateProfile checks against. A schema without properties is reported as a 500 and
// not as an empty set of limits.
common::Result<FieldValidationLimits> MaterialProfiles::profileLimits() const {
  const auto& properties = profileValidator.Properties();
  if (properties.empty()) return common::Fail(Envelope(500, "Empty schema"));
  FieldValidationLimits out;
  for (const auto& [name, b] : properties) out[name] = ValidationLimits{b.Minimum, b.Maximum, b.MinLength, b.MaxLength, b.Required};
  return out;
}

// ---- Profiles and links -----------------------------------------------------------------

common::Result<std::string> MaterialProfiles::getTargetPath(const std::string& path) const {
  // A path that resolves to nothing becomes an empty string and not an error. Callers rely on the
  // difference: an error means the lookup failed, while an empty string matches no profile and no
  // temporary copy.
  auto resolved = TRY(profile_files::ResolveExisting(path));
  return resolved.value_or("");
}

common::Result<ProfileWithAdditionalData> MaterialProfiles::getProfileInternal(const std::string& path,
                                                                               bool validate) const {
  // Reads through the path as given, which may be a tool link, but reports the file behind it. If
  // tool0-profile-link leads to materials/PLA, the answer carries the path of PLA and the name
  // PLA.
  const std::string bytes = TRY(fsClient.FetchFile(path));
  auto map = parseToMap(bytes);
  // Unreadable JSON and text without an object share one 500 answer; a profile that parses but
  // breaks the schema gets 422 when validation is asked for.
  if (!map || !*map) return common::Fail(Envelope(500, common::Sprintf("Failed to parse profile data: %s", path)));
  if (validate) {
    if (auto st = validateProfile(**map); !st) {
      return common::Fail(Envelope(422, common::Sprintf("Failed validate profile: %s, %v", path, st.error())));
    }
  }
  auto profile = DecodeProfile(**map, IntegerNumbers::kWhole);
  if (!profile) return common::Fail(Envelope(500, common::Sprintf("Internal mapping error: %s", path)));
  std::string real = path;
  // By now the content has been read, so a failed lookup of the real path is only logged and the
  // given path is used for both path and name.
  if (auto target = getTargetPath(path); !target) {
    modframe::LogLine(target.error().Message());
  } else if (!target->empty()) {
    real = *target;
  }
  // The name always comes from the file, so a different name stored inside the profile does not
  // reach the caller.
  profile->Name = profile_files::Base(real);
  return ProfileWithAdditionalData{real, std::move(*profile)};
}

// Sends the profile of every tool to the cache again, not just a changed one, so callers need not
// know which tools an edit touched. A tool whose link cannot be read or whose profile is invalid
// is logged and skipped, and nothing is sent for it.
void MaterialProfiles::syncCache() const {
  for (std::size_t n = 0; n < toolProfileLinks.size(); ++n) {
    auto read = getProfileInternal(toolProfileLinks[n], true);
    if (!read) {
      SERVER_LOGF("Error while populating cahce: %s", read.error().Message());
      continue;
    }
    cacher::MaterialCache().NotifyChanged(static_cast<std::uint8_t>(n), read->profile);
  }
}

// Searches the unpacked built-in folder by exact file name. An empty string means that no starter
// is available, and the caller then leaves the links alone.
std::string MaterialProfiles::getPreferredStarterMaterial() const {
  auto listed = fsClient.ListDir(builtInDir());
  if (!listed || listed->empty()) {
    modframe::LogLine("no built-in materials found");
    return "";
  }
  for (const fs_rw::DirEntry& e : *listed) {
    if (e.Name == kStarterProfileName) return e.Path;
  }
  modframe::LogLine("dravik pla not found");
  return "";
}

// Gives the starter profile to each tool without a usable one. It takes toolLinksMu_ itself, so
// callers come without holding it. With no starter it returns before any link is changed or the
// cache refreshed.
void MaterialProfiles::checkAllToolsAssigned() const {
  const std::string starter = getPreferredStarterMaterial();
  if (starter.empty()) {
    modframe::LogLine("unable to find preferred starter");
    return;
  }
  std::lock_guard lock(toolLinksMu_);
  for (std::size_t n = 0; n < toolProfileLinks.size(); ++n) {
    const auto tool = static_cast<std::uint8_t>(n);
    // Usable means more than a link that resolves: getMaterialByToolId also parses and validates,
    // so a tool whose profile has become invalid is moved to the starter as well.
    if (getMaterialByToolId(tool)) continue;
    profile_files::SetAsideUnlessLink(toolProfileLinks[n], "[Materials]");
    if (!fsClient.CreateSymlink(toolProfileLinks[n], starter)) {
      modframe::LogLine("unable to set material to preferred starter material");
    }
  }
  // Still under the lock, so getToolProfile cannot report a newly assigned starter before the
  // cache has been told about it.
  syncCache();
}

// Does not check the tool number, so it must be below the number of tools; the route checks it
// first and checkAllToolsAssigned counts within the list. The link is resolved up front, so a
// dangling one gives an error about the link and not about the profile.
common::Result<ProfileWithAdditionalData> MaterialProfiles::getMaterialByToolId(std::uint8_t tool) const {
  const std::string& link = toolProfileLinks[tool];
  char* real = ::realpath(link.c_str(), nullptr);
  if (real == nullptr) {
    return common::Fail(common::Errorf("Failed to read symlink: %v", common::Errorf("realpath %s: %s", link, std::strerror(errno))));
  }
  // realpath allocates its result when given a null buffer, so the text is copied and the buffer
  // freed at once, before any of the later returns.
  const std::string resolved(real);
  std::free(real);
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    modframe::LogLine("doesn't exist");
    return common::Fail(common::Errorf("Failed to read symlink destination: %v",
                                       common::Errorf("stat %s: %s", resolved, std::strerror(errno))));
  }
  // Reads through the link and not through resolved; getProfileInternal finds the real path again
  // for its answer.
  return getProfileInternal(link, true);
}

// Expects a checked tool number and a path already confined. The cache is refreshed only after the
// link has changed, since it is filled by reading the links.
common::Status MaterialProfiles::setToolProfileInternal(std::uint8_t tool, const std::string& path) const {
  RETURN_IF_ERROR(fsClient.CreateSymlink(toolProfileLinks[tool], path));
  syncCache();
  return common::Ok();
}

// Expects a path that has already been resolved. The cheap comparison comes first; an empty path,
// meaning a link without a target, never counts as temporary.
bool MaterialProfiles::isTemporaryProfilePath(std::uint8_t tool, const std::string& resolved) const {
  if (resolved.empty()) return false;
  const std::string& temp = temporaryProfilePaths[tool];
  if (resolved == temp) return true;
  // A link anywhere above the folder still names the same file.
  auto canonical = profile_files::Canonical(temp, true);
  return canonical && resolved == *canonical;
}

// Keeps a failed lookup apart from a plain no, so that a caller does not reassign a tool whose
// state it could not read.
common::Result<bool> MaterialProfiles::isTemporaryAssigned(std::uint8_t tool) const {
  if (!validToolId(tool)) {
    return common::Fail(common::Errorf("invalid toolID: %d (max: %d)", static_cast<int>(tool),
                                       static_cast<int>(toolProfileLinks.size()) - 1));
  }
  auto resolved = getTargetPath(toolProfileLinks[tool]);
  if (!resolved) {
    return common::Fail(common::Errorf("error get target profile path tool: %d, path: %q, err %v", static_cast<int>(tool),
                                       toolProfileLinks[tool], resolved.error()));
  }
  return isTemporaryProfilePath(tool, *resolved);
}

// Answers the request itself on refusal, so a caller that gets nullopt just returns without a
// second reply. With follow_final false the last component is kept as the entry itself, which
// deletion needs in order to remove a link and not its target.
std::optional<std::string> MaterialProfiles::confined(Context& c, const std::string& path, bool follow_final) const {
  auto canonical = profileFolders->Confine(path, follow_final);
  if (!canonical) {
    Reply(c, profile_files::RefusalStatus(canonical.error()), canonical.error().Message());
    return std::nullopt;
  }
  return *canonical;
}

// Expects a canonical path, because the resolved links are compared with it as plain text. Links
// that cannot be resolved or lead nowhere count as not using it.
bool MaterialProfiles::usedByTool(const std::string& canonical) const {
  for (const std::string& link : toolProfileLinks) {
    auto resolved = getTargetPath(link);
    if (resolved && !resolved->empty() && *resolved == canonical) return true;
  }
  return false;
}

// Accepts PLA 2 and refuses an empty name, .hidden, a/b, a name with a tab and one made only of
// spaces. The test for a leading dot covers the names . and .. too.
bool plainProfileName(std::string_view name) {
  // A file name of its own in the user's folder, which the lists show as it is: no path
  // step, no hidden file, no control character and something besides blanks.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos) return false;
  if (std::any_of(name.begin(), name.end(), [](char ch) {
        // Where char is signed, the bytes of a UTF-8 letter outside ASCII are negative and would
        // fall below 0x20. The unsigned conversion puts them at 0x80 and above, so names in
        // Cyrillic, for example, pass.
        const auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7f;
      })) {
    return false;
  }
  return name.find_first_not_of(' ') != std::string_view::npos;
}

// Clears the user's profiles, then the cache, then the links and temporary files. It stops at the
// first failure, and earlier steps are not undone. Afterwards no tool has a link, so the caller
// has to assign profiles again.
common::Status MaterialProfiles::resetProfiles() const {
  if (auto st = fileutil::ClearDirectory(userDir()); !st) return common::Fail(Envelope(500, st.error().Message()));
  cacher::MaterialCache().Clear();
  if (auto st = fileutil::ClearDirectory(tempDir()); !st) return common::Fail(Envelope(500, st.error().Message()));
  return common::Ok();
}

// ---- Routes: list, read, create, delete, reset ------------------------------------------

void MaterialProfiles::listAllProfiles(Context& c) const {
  // A folder that cannot be listed is left out without an error, so the reply is a 200 with the
  // entries that were found, possibly none.
  std::vector<fs_rw::DirEntry> entries;
  for (const std::string& dir : {builtInDir(), userDir()}) {
    if (auto listed = fsClient.ListDir(dir)) entries.insert(entries.end(), listed->begin(), listed->end());
  }
  c.JSON(200, entries);
}

void MaterialProfiles::getProfile(Context& c) const {
  auto body = BindBody(c.Body(), profile_files::PathRules());
  if (!body) return Reply(c, 400, "Failed to parse request as GetProfile model");
  auto read = getProfileInternal(body->Text("path"), true);
  if (!read) return c.Error(read.error());
  c.JSON(200, *read);
}

void MaterialProfiles::createProfile(Context& c) const {
  // Checks path, data, format and schema in that order and writes only once all of them pass, so a
  // refused request leaves an existing profile as it was.
  auto body = BindBody(c.Body(), kCreateRules);
  if (!body) return Reply(c, 400, "Failed to parse request as CreateProfileRequest model");
  std::string path = body->Text("path");
  // A given path wins and name is then ignored. With name alone the profile goes straight into the
  // user's folder, which is why the name may not contain a path step.
  if (path.empty()) {
    const std::string name = body->Text("name");
    // The limit counts bytes, not characters: a Cyrillic letter takes two bytes in UTF-8, so such
    // a name reaches it after half as many letters.
    if (name.size() > kMaxProfileNameBytes) {
      return Reply(c, 400, common::Sprintf("Invalid profile name: longer than %d bytes", kMaxProfileNameBytes));
    }
    if (!plainProfileName(name)) return Reply(c, 400, common::Sprintf("Invalid profile name: %q", name));
    path = profile_files::Join(userDir(), name);
  }
  const auto target = confined(c, path, /*follow_final=*/true);
  if (!target) return;
  const auto data = body->Bytes("data");
  if (!data) return Reply(c, 400, "Empty request data");

  auto map = parseToMap(*data);
  // Text that parses but holds no object passes this check with an empty optional. It skips the
  // decoding below and is refused by the migration with a 422, so the dereference of the map after
  // that is sound.
  if (!map) return Reply(c, 400, common::Sprintf("Invalid JSON format in profile data: %v", map.error()));
  // The client's own text decides whether integer fields hold integers.
  Profile profile;
  if (*map) {
    auto decoded = DecodeProfile(*common::JsonParse(*data), IntegerNumbers::kLiteral);
    if (!decoded) return Reply(c, 400, common::Sprintf("Invalid JSON profile format in profile data: %v", decoded.error()));
    profile = std::move(*decoded);
  }
  profile.Name = profile_files::Base(path);

  auto [changed, valid] = migrateUserProfile(*map);
  if (!valid) return Reply(c, 422, common::Sprintf("Profile validation failed: %v", valid.error()));
  // Without a migration the client's bytes are stored exactly as sent, with their formatting and
  // key order. Only a changed profile is written in the sorted, indented form.
  std::string text = *data;
  if (changed) {
    auto migrated = profile_files::MarshalSorted(**map, "    ");
    if (!migrated) return Reply(c, 500, common::Sprintf("Failed to marshal migrated profile: %v", migrated.error()));
    // The migrated text is decoded again so that the reply shows the values that are stored, such
    // as a filled-in BridgeSpeed. The decoded object replaces the whole profile, so the name has
    // to be set a second time.
    auto remapped = DecodeProfile(*common::JsonParse(*migrated), IntegerNumbers::kLiteral);
    if (!remapped) return Reply(c, 500, common::Sprintf("Failed to map migrated profile: %v", remapped.error()));
    profile = std::move(*remapped);
    profile.Name = profile_files::Base(path);
    text = std::move(*migrated);
  }
  if (auto st = fsClient.SaveFile(*target, text); !st) return c.Error(st.error());
  // The path may be that of a profile a tool already uses, and its cached copy would otherwise
  // keep the old values.
  syncCache();
  c.JSON(200, ProfileWithAdditionalData{path, profile});
}

void MaterialProfiles::deleteProfile(Context& c) const {
  auto body = BindBody(c.Body(), profile_files::PathRules());
  if (!body) return Reply(c, 400, "Failed to parse request as DeleteProfile model");
  // The request is checked twice and deleted once: the entry is what disappears, while the target
  // is what decides whether a tool depends on it.
  const std::string path = body->Text("path");
  // The entry that goes and, for a link, the file it names must both be profiles.
  const auto entry = confined(c, path, /*follow_final=*/false);
  if (!entry) return;
  const auto target = confined(c, path, /*follow_final=*/true);
  if (!target) return;
  // A running print reads the profiles of its tools all along: the one a tool uses stays
  // while a print runs, whoever asks (the touchscreen asks first, the slicer link does not).
  if (usedByTool(*target) && !printguard::Allow(c)) return;
  if (auto st = fsClient.DeleteFile(*entry); !st) return c.Error(st.error());
  // If the deleted profile belonged to a tool, its link now dangles. This call finds that, points
  // the tool to the starter profile and refreshes the cache.
  checkAllToolsAssigned();
  c.Status(200);
}

void MaterialProfiles::getProfileLimits(Context& c) const {
  auto limits = profileLimits();
  if (!limits) return c.Error(limits.error());
  c.JSON(200, *limits);
}

void MaterialProfiles::resetAll(Context& c) const {
  // Refused while printing whoever asks; otherwise only the modules of this process,
  // which hold the private token, may reset.
  if (!printguard::Allow(c)) return;
  // The print check comes first, so during a print even a request with the right token is turned
  // down.
  if (!webengine::HasPrivateAuth(c)) return Reply(c, 403, kResetForbidden);
  if (auto st = resetProfiles(); !st) return c.Error(st.error());
  // The nozzles have lost their links with the user's profiles: they get the starter
  // profile at once, as at a start, so that loading a material goes on working.
  checkAllToolsAssigned();
  c.Status(200);
}

// ---- Routes: tool profiles ---------------------------------------------------------------

void MaterialProfiles::getToolProfile(Context& c) const {
  // The tool number is checked before the lock is taken, since it is used as an index from then
  // on.
  auto body = BindBody(c.Body(), profile_files::ToolRules());
  if (!body) return Reply(c, 400, "Failed to parse request as GetToolProfile model");
  const std::uint8_t tool = body->ToolId("tool_id");
  if (!validToolId(tool)) return Reply(c, 400, common::Sprintf("Invalid tool id: %d", static_cast<int>(tool)));
  // Read under the lock of the links: a tool that is being given a profile (the starter
  // profile at the module's start, say) is answered once the in-process cache has it too,
  // so that whoever learns here that the tool has a profile finds it in the cache.
  std::lock_guard lock(toolLinksMu_);
  auto read = getMaterialByToolId(tool);
  if (!read) return c.Error(read.error());
  c.JSON(200, *read);
}

void MaterialProfiles::setToolProfile(Context& c) const {
  auto body = BindBody(c.Body(), profile_files::PathToolRules());
  if (!body) return Reply(c, 400, "Failed to parse request as SetToolProfile model");
  const std::uint8_t tool = body->ToolId("tool_id");
  if (!validToolId(tool)) return Reply(c, 400, common::Sprintf("Invalid tool id: %d", static_cast<int>(tool)));
  // Held from the check for a temporary profile until the new link is set and the cache refreshed,
  // so the starter assignment at start-up cannot come in between.
  std::lock_guard lock(toolLinksMu_);
  auto temporary = isTemporaryAssigned(tool);
  if (!temporary) {
    return Reply(c, 400, common::Sprintf("Error get target profile path tool: %d, path: %q, err %v", static_cast<int>(tool),
                                         toolProfileLinks[tool], temporary.error()));
  }
  // Moving the link away would strand the temporary copy and its metadata: with the link
  // elsewhere, the routes that discard, commit or save it answer 409. The client has to finish the
  // temporary profile first.
  if (*temporary) return Reply(c, 409, "Cannot assign profile while a temporary profile is active for this tool");
  const auto target = confined(c, body->Text("path"), /*follow_final=*/true);
  if (!target) return;
  if (auto st = setToolProfileInternal(tool, *target); !st) return c.Error(st.error());
  c.Status(200);
}

void MaterialProfiles::createTempToolProfile(Context& c) const {
  // Works in the order copy, metadata, link. The tool counts as temporary only once its link
  // points to the copy, so a failure before that leaves it on its former profile.
  auto body = BindBody(c.Body(), profile_files::ToolRules());
  if (!body) return Reply(c, 400, "Failed to parse request as CreateTempToolProfile model");
  const std::uint8_t tool = body->ToolId("tool_id");
  const int id = tool;
  if (!validToolId(tool)) return Reply(c, 400, common::Sprintf("Invalid tool id: %d", id));
  auto resolved = getTargetPath(toolProfileLinks[tool]);
  if (!resolved) {
    return Reply(c, 400, common::Sprintf("error get target profile path tool: %d, path: %q, err %v", id,
                                         toolProfileLinks[tool], resolved.error()));
  }
  // A second copy would overwrite the edits in the first, and its metadata would name the
  // temporary file itself as the original, losing the way back.
  if (isTemporaryProfilePath(tool, *resolved)) {
    return Reply(c, 409, "Cannot create new temp profile while a temporary profile is active for this tool");
  }
  auto bytes = fsClient.FetchFile(toolProfileLinks[tool]);
  if (!bytes) return Reply(c, 500, common::Sprintf("Failed to read current profile for tool %d: %v", id, bytes.error()));
  if (auto st = fsClient.SaveFile(temporaryProfilePaths[tool], *bytes); !st) return c.Error(st.error());
  // Example: if tool 0 uses materials/PLA, the record holds the full path of PLA as original, 0 as
  // tool_id and the local time. It must be taken from the link now, because the link is about to
  // change.
  auto meta = common::JsonMarshal(common::Json(TempMeta{*resolved, id, Rfc3339Now()}));
  if (!meta) return Reply(c, 500, common::Sprintf("Failed to marshal .meta for tool %d: %v", id, meta.error()));
  if (auto st = fsClient.SaveFile(metaProfilePaths[tool], *meta); !st) {
    // A copy without metadata could never be traced to its original, so it is removed again. The
    // client is told about the metadata failure, and the outcome of the removal does not change
    // that answer.
    Reply(c, 500, common::Sprintf("Failed to create .meta file for tool %d: %v", id, st.error()));
    (void)fsClient.DeleteFile(temporaryProfilePaths[tool]);
    return;
  }
  if (auto st = fsClient.CreateSymlink(toolProfileLinks[tool], temporaryProfilePaths[tool]); !st) return c.Error(st.error());
  c.Status(200);
}

// Returns the canonical path of the profile that the temporary copy was made from. The commit flag
// changes only how errors are reported: when discarding, a failed read is passed on as the file
// module gave it, and when committing it becomes a 500.
common::Result<std::string> MaterialProfiles::originalOfTemporary(std::uint8_t tool, bool commit) const {
  const int id = tool;
  auto bytes = fsClient.FetchFile(metaProfilePaths[tool]);
  if (!bytes) {
    if (!commit) return common::Fail(bytes.error());
    return common::Fail(Envelope(500, common::Sprintf("Failed to read .meta file for tool %d", id)));
  }
  auto meta = common::JsonParse(*bytes);
  std::string original;
  // Broken JSON, a value that is no object, a missing key and a value that is not a string all
  // leave original empty and share one error path with a stored empty string.
  if (meta && meta->is_object() && meta->contains("original") && (*meta)["original"].is_string()) {
    original = (*meta)["original"].get<std::string>();
  }
  if (original.empty()) {
    if (commit) return common::Fail(Envelope(500, common::Sprintf("Failed to parse .meta for tool %d", id)));
    const common::Error why = meta ? common::Error("no original profile path") : meta.error();
    return common::Fail(Envelope(500, common::Sprintf("Failed to parse .meta file for tool %d: %v", id, why)));
  }
  // The metadata is a file like any other: it may only send the copy back into the
  // profile folders.
  auto canonical = profileFolders->Confine(original, /*follow_final=*/true);
  if (!canonical) return common::Fail(Envelope(403, canonical.error().Message()));
  return *canonical;
}

std::optional<std::pair<std::uint8_t, std::string>> MaterialProfiles::boundTemporaryTool(
    Context& c, bool with_path, const char* bind_failure) const {
  // The common entry check of the three routes that end a temporary profile. On failure it has
  // already replied, with 400 for a bad body or tool, 404 for a link that cannot be resolved and
  // 409 when no temporary profile is active, so the caller only returns. Routes that bind without
  // a path use just the tool number.
  auto body = BindBody(c.Body(), with_path ? profile_files::PathToolRules() : profile_files::ToolRules());
  if (!body) {
    Reply(c, 400, bind_failure);
    return std::nullopt;
  }
  const std::uint8_t tool = body->ToolId("tool_id");
  const int id = tool;
  if (!validToolId(tool)) {
    Reply(c, 400, common::Sprintf("Invalid tool id: %d", id));
    return std::nullopt;
  }
  auto resolved = getTargetPath(toolProfileLinks[tool]);
  if (!resolved) {
    Reply(c, 404, common::Sprintf("Failed to resolve current profile for tool %d: %v", id, resolved.error()));
    return std::nullopt;
  }
  if (!isTemporaryProfilePath(tool, *resolved)) {
    Reply(c, 409, kNoTemporary);
    return std::nullopt;
  }
  return std::pair{tool, body->Text("path")};
}

// To be called only after the tool's link has been moved elsewhere, since deleting the copy first
// would leave the link dangling. The copy goes before its metadata, and the first failure ends the
// work with that error.
void MaterialProfiles::finishTemporary(Context& c, std::uint8_t tool) const {
  for (const std::string* path : {&temporaryProfilePaths[tool], &metaProfilePaths[tool]}) {
    if (auto st = fsClient.DeleteFile(*path); !st) return c.Error(st.error());
  }
  c.Status(200);
}

// Shared by committing and saving under another path, which differ only in where the confined path
// comes from. The order protects the edits: the copy is deleted only after its content is stored
// and the link points to the new place, so any earlier failure leaves the copy on disk.
void MaterialProfiles::replaceWithTemporary(Context& c, std::uint8_t tool, const std::string& path) const {
  auto bytes = fsClient.FetchFile(temporaryProfilePaths[tool]);
  if (!bytes) return c.Error(bytes.error());
  // A built-in path is refused here by the file module: the tool stays temporary.
  if (auto st = fsClient.SaveFile(path, *bytes); !st) return c.Error(st.error());
  if (auto st = fsClient.CreateSymlink(toolProfileLinks[tool], path); !st) return c.Error(st.error());
  finishTemporary(c, tool);
}

void MaterialProfiles::deleteTempToolProfile(Context& c) const {
  auto bound = boundTemporaryTool(c, false, "Failed to parse request as DeleteTempToolProfile model");
  if (!bound) return;
  const std::uint8_t tool = bound->first;
  auto original = originalOfTemporary(tool, /*commit=*/false);
  if (!original) return c.Error(original.error());
  // The link goes back to the original before the copy is deleted. If that fails, the tool still
  // works on its temporary profile and the request can be repeated.
  if (auto st = fsClient.CreateSymlink(toolProfileLinks[tool], *original); !st) {
    return Reply(c, 500, common::Sprintf("Failed to restore symlink to original profile for tool %d: %v",
                                         static_cast<int>(tool), st.error()));
  }
  finishTemporary(c, tool);
}

void MaterialProfiles::saveTempToolProfileAs(Context& c) const {
  auto bound = boundTemporaryTool(c, true, "Failed to parse request as SaveTempToolProfileAs model");
  if (!bound) return;
  // The link is followed, so writing to a path that is itself a link is judged by the file that
  // would really be written.
  const auto target = confined(c, bound->second, /*follow_final=*/true);
  if (!target) return;
  replaceWithTemporary(c, bound->first, *target);
}

void MaterialProfiles::commitTempToolProfile(Context& c) const {
  auto bound = boundTemporaryTool(c, false, "Failed to parse request as CommitTempToolProfile model");
  if (!bound) return;
  // The target is read from the metadata and not from the request, so a commit can only go back to
  // the recorded profile.
  auto original = originalOfTemporary(bound->first, /*commit=*/true);
  if (!original) return c.Error(original.error());
  replaceWithTemporary(c, bound->first, *original);
}

// ---- Route table -------------------------------------------------------------------------

void MaterialProfiles::registerRoutes() {
  using webengine::Docs;
  auto r = engine_.docs->Routes();
  // Turns a member function into a handler that the router can store. The handler keeps a plain
  // pointer to this object, which is why the destructor closes the engine before the members go
  // away.
  const auto bind = [this](void (MaterialProfiles::*handler)(Context&) const) {
    return [this, handler](Context& c) { (this->*handler)(c); };
  };
  r.GET("/", [](Context& c) { c.JSON(200, fileutil::ModuleStatus{1, kName}); },
        Docs::Doc("module status", {{200, "ModuleStatus {\"status\": 1, \"message\": \"material-profiles\"}"}}));
  // Two paths for one handler, so both always give the same list.
  for (const char* path : {"/list", "/dirs"}) {
    r.GET(path, bind(&MaterialProfiles::listAllProfiles),
          Docs::Doc("every profile: built-in first, then the user's", {{200, "[DirEntry]"}}));
  }
  r.POST("/get_profile", bind(&MaterialProfiles::getProfile),
         Docs::Doc("read a profile; body GetProfile {\"path\"}",
                   {{200, "ProfileWithAdditionalData {\"path\", \"profile\": Profile}"}, {400, "bad body"},
                    {404, "File not exist: <path>"}, {422, "Failed validate profile: <path>, <error>"}}));
  r.PUT("/create_profile", bind(&MaterialProfiles::createProfile),
        Docs::Doc("create or overwrite a profile; body CreateProfileRequest {\"path\", \"name\", \"data\": Base64}",
                  {{200, "ProfileWithAdditionalData"}, {400, "bad body, name or data"},
                   {403, "outside the user's profiles or read-only"}, {422, "Profile validation failed: <error>"}}));
  r.PUT("/delete", bind(&MaterialProfiles::deleteProfile),
        Docs::Doc("delete a user profile and give its tools the starter profile; body DeleteProfile {\"path\"}",
                  {{200, "deleted"}, {403, "outside the user's profiles or read-only"}, {404, "File not found"},
                   {409, "a tool uses it while printing"}, {503, "print state unknown"}}));
  r.POST("/get_profile_limits", bind(&MaterialProfiles::getProfileLimits),
         Docs::Doc("the schema's bounds of every key", {{200, "FieldValidationLimits {key: ValidationLimits}"}}));
  r.POST("/reset", bind(&MaterialProfiles::resetAll),
         Docs::Doc("delete every user profile, tool link and temporary profile; needs the header Token",
                   {{200, "reset"}, {403, "Reset forbidden"}, {409, "unavailable while printing"},
                    {503, "print state unknown"}}));
  r.PUT("/get_tool_profile", bind(&MaterialProfiles::getToolProfile),
        Docs::Doc("the profile a tool uses; body GetToolProfile {\"tool_id\"}",
                  {{200, "ProfileWithAdditionalData"}, {400, "Invalid tool id: <id>"}}));
  r.PUT("/set_tool_profile", bind(&MaterialProfiles::setToolProfile),
        Docs::Doc("assign a profile to a tool; body SetToolProfile {\"path\", \"tool_id\"}",
                  {{200, "assigned"}, {403, "not a profile path / Target not found"}, {409, "temporary profile active"}}));
  r.PUT("/create_temp_tool_profile", bind(&MaterialProfiles::createTempToolProfile),
        Docs::Doc("give a tool a temporary copy of its profile; body CreateTempToolProfile {\"tool_id\"}",
                  {{200, "created"}, {409, "temporary profile active"}}));
  r.PUT("/delete_temp_tool_profile", bind(&MaterialProfiles::deleteTempToolProfile),
        Docs::Doc("discard a tool's temporary profile; body DeleteTempToolProfile {\"tool_id\"}",
                  {{200, "discarded"}, {409, "no temporary profile"}}));
  r.PUT("/save_temp_tool_profile_as", bind(&MaterialProfiles::saveTempToolProfileAs),
        Docs::Doc("save a tool's temporary profile as a new profile; body SaveTempToolProfileAs {\"path\", \"tool_id\"}",
                  {{200, "saved"}, {403, "not a user profile path"}, {409, "no temporary profile"}}));
  r.PUT("/commit_temp_tool_profile", bind(&MaterialProfiles::commitTempToolProfile),
        Docs::Doc("write a tool's temporary profile over the profile it was copied from; body CommitTempToolProfile",
                  {{200, "committed"}, {403, "the original is read-only"}, {409, "no temporary profile"}}));
  r.PUT("/backup_all", bind(&MaterialProfiles::backupAll),
        Docs::Doc("write the user's profiles as one ZIP archive on removable media; needs the header Token; "
                  "body BackupAll {\"path\"}",
                  {{200, "written"}, {400, "bad body"}, {403, "no token, or the path is not on removable media"},
                   {409, "unavailable while printing"}, {500, "Failed to create material profiles backup: <error>"},
                   {503, "print state unknown"}}));
  r.PUT("/load_backup", bind(&MaterialProfiles::loadBackup),
        Docs::Doc("restore the user's profiles from a ZIP archive; needs the header Token; body LoadBackup {\"path\"}",
                  {{200, "restored"}, {400, "bad body"}, {403, "no token"}, {404, "File not exist: <path>"},
                   {409, "unavailable while printing"}, {422, "Failed to load material profiles backup: <error>"},
                   {503, "print state unknown"}}));
  r.POST("/get_cloud_dir", bind(&MaterialProfiles::getCloudDir),
         Docs::Doc("list a directory of the cloud profile library; body GetCloudDir {\"id\"}, empty for the root",
                   {{200, "CloudDir {\"id\", \"name\", \"parent_id\", \"entries\": [CloudDirEntry]}"},
                    {400, "bad body or id"}, {403, "access forbidden"}, {404, "not found"},
                    {409, "no valid serial number"}, {502, "bad answer"}, {504, "library unavailable"}}));
  r.POST("/get_cloud_profile", bind(&MaterialProfiles::getCloudProfile),
         Docs::Doc("download a profile of the cloud library as a preview file; body GetCloudProfile {\"id\", \"name\"}",
                   {{200, "CloudProfile {\"path\", \"name\"}"}, {400, "bad body or id"}, {403, "access forbidden"},
                   {404, "not found"}, {409, "no valid serial number"}, {413, "file too large"},
                   {502, "bad answer or profile"}, {504, "library unavailable"}}));
  r.PUT("/convert_from_old_profile", bind(&MaterialProfiles::convertFromOldProfile),
        Docs::Doc("convert a profile file of an earlier printer; body ConvertFromOldProfile {\"src\", \"dst_dir\"}",
                  {{200, "ConvertedProfilePaths {\"paths\": [path]}"}, {400, "bad body"},
                   {403, "dst_dir outside the imports folder"}, {413, "file too large"},
                   {422, "Converted profile validation failed: <error>"},
                   {500, "Failed to determine profile type: <error> / Error converting profile: <error>"}}));
  r.POST("/export_profile", bind(&MaterialProfiles::exportProfile),
         Docs::Doc("a stored profile as a binary profile file; body ExportProfile {\"path\"}",
                   {{200, "ExportedProfile {\"name\", \"data\": Base64}"}, {400, "bad body"},
                    {404, "File not exist: <path>"}, {422, "Failed validate profile: <path>, <error>"}}));
}

// Passes no list of built-in files, so the module works with the constructor's default one.
std::shared_ptr<modframe::IDravModule> NewMaterialProfiles() { return std::make_shared<MaterialProfiles>(); }

}  // namespace varnod::modules::material_profiles
