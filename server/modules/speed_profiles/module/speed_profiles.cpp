/*
 * Serves and keeps the printer's speed profiles as JSON files and feeds each tool's speeds to a
 * process-wide cache. Start() sets up paths and routes, then a background thread rewrites the
 * built-ins, repairs the tool links and the two manual profiles, and fills the cache. A tool's
 * choice is a symlink; reads go through getFullSpeedProfile, which parses and validates before a
 * value is used. Handlers that change a profile or a link end in syncCache so that the cache
 * follows the files. The built-ins' travel speeds also live in a small JSON file, and travelMu
 * spans each read-change-write of that file and the built-ins.
 */
#include "server/modules/speed_profiles/module/speed_profiles.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/storage/storage.h"
#include "server/modules/material_profiles/profile_files/module_start.h"
#include "server/modules/material_profiles/profile_files/replies.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"
#include "server/modules/speed_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/module/embedded_schemas.h"

namespace varnod::modules::speed_profiles {

namespace {

namespace fs = std::filesystem;
using profile_files::BindBody;
using profile_files::Member;
using profile_files::MemberType;
using profile_files::Envelope;
using profile_files::Reply;

constexpr char kTravelOnly[] = "built-in speed profiles only allow travel speed changes";

const std::vector<Member> kCreateRules{{"path", MemberType::kText, false}, {"data", MemberType::kBytes, false}};

// Runs in the constructor's initialiser list, so a bad schema stops the process before a
// half-built module exists. PanicWith must not return, because the next line dereferences the
// result.
profile_files::CompiledSchema CompileOrPanic(std::string_view text, const char* what) {
  auto compiled = profile_files::CompiledSchema::Compile(text);
  if (!compiled) common::PanicWith(common::Sprintf("failed to compile %s profile schema: %s", what, compiled.error().Message()));
  return std::move(*compiled);
}

// Gives a built-in row the shape convertShortMapToFullProfile reads: one number per speed group.
// Every member of the short form must be numeric, since each is read as an int32 and stored back
// as a double.
common::Json ShortMap(const SpeedProfileShort& p) {
  common::Json j = p;
  for (auto& [key, value] : j.items()) value = static_cast<double>(value.get<std::int32_t>());
  return j;
}

}  // namespace

// Each name serves as the file name in the built-in folder and as the key in the travel file, so a
// renamed row no longer finds its remembered travel speed. The travel number in a row is a
// placeholder that buildBuiltinProfileData overwrites. The table is a function-local static, so
// references to it stay valid while the handlers run.
const std::vector<BuiltInSpeedProfile>& BuiltInSpeedProfiles() {
  static const std::vector<BuiltInSpeedProfile> kBuiltIns{
      {"Медленно", {20, 20, 20, 150, 20}},
      {"Стандарт", {25, 60, 60, 150, 60}},
      {"Черновик", {80, 80, 80, 150, 80}},
  };
  return kBuiltIns;
}

// Only mode 0 is held to 100 mm/s; every other value, known or not, gets 500.
int SpeedLimit(std::uint8_t mode) { return mode == 0 ? 100 : 500; }

// Each default must lie within SpeedLimit of the same mode, as it does now: 100 of 100 for mode 0,
// 450 of 500 for mode 2, 150 of 500 for the rest. resolveTravelOverrides hands defaults out
// without a range check.
int DefaultTravelSpeed(std::uint8_t mode) {
  switch (mode) {
    case 0: return 100;
    case 2: return 450;
    default: return 150;
  }
}

// ---- Construction, paths -----------------------------------------------------------------

SpeedProfiles::SpeedProfiles()
    : profileValidator(CompileOrPanic(FullSpeedProfileSchemaText(), "full")),
      shortProfileValidator(CompileOrPanic(ShortSpeedProfileSchemaText(), "short")) {}

// The order matters. The signal releases a start-up thread still waiting for the file module, and
// the join must come before any member that thread uses is destroyed; a thread left joinable would
// also terminate the process. The engine is null if Start never ran.
SpeedProfiles::~SpeedProfiles() {
  stop_.Fire();
  if (startup_.joinable()) startup_.join();
  if (engine_.engine) engine_.engine->Close();
}

std::string SpeedProfiles::builtInDir() const { return profile_files::Join(storage.ReadOnly, "speeds"); }
std::string SpeedProfiles::userDir() const { return profile_files::Join(storage.PersistantPath, "speeds"); }
std::string SpeedProfiles::linksDir() const { return profile_files::Join(storage.PersistantPath, "speeds_links"); }
// The index counts from 0 and the file name from 1, so i = 0 gives "Ручной 1".
std::string SpeedProfiles::getManualProfilePath(int i) const {
  return profile_files::Join(userDir(), common::Sprintf("Ручной %d", i + 1));
}
// Lies beside the user folder, not in it, so listAllProfiles does not show it as a profile.
std::string SpeedProfiles::getTravelOverridesPath() const {
  return profile_files::Join(storage.PersistantPath, "speed_travel.json");
}

// Expects a path with its links already resolved, because it compares the parent folder as plain
// text with the resolved built-in folder. Both the folder and the name must match: another file in
// that folder, or a user file that shares a built-in's name, gives false. So does a built-in
// folder that does not resolve.
bool SpeedProfiles::isBuiltInProfilePath(const std::string& canonical) const {
  auto dir = profile_files::Canonical(builtInDir(), true);
  if (!dir || fs::path(canonical).parent_path().string() != *dir) return false;
  const std::string name = profile_files::Base(canonical);
  for (const auto& b : BuiltInSpeedProfiles()) {
    if (name == b.name) return true;
  }
  return false;
}

// Reads the store at every call, so a changed mode counts from the next request on. The fallback
// of 1 means a limit of 500 and a default travel speed of 150.
std::uint8_t SpeedProfiles::currentSpeedMode() {
  auto mode = storage::SharedStorage().GetSpeedModeState();
  return mode ? mode->value : 1;
}

// ---- Validation and conversion ---------------------------------------------------------

common::Status SpeedProfiles::validateProfile(const common::Json& map, bool short_form) const {
  // Checks against the schema alone; the limit of the speed mode is the separate job of
  // validateSpeedLimit.
  return schemaOf(short_form).Validate(map);
}

// Checks each key the schema names against the bounds of the current mode. In mode 0, for example,
// 1 and 100 pass while 0.5 and 100.5 fail. It stops at the first field out of bounds.
common::Status SpeedProfiles::validateSpeedLimit(const common::Json& map, bool short_form) const {
  const auto& properties = schemaOf(short_form).Properties();
  // Without properties the loop would check nothing and accept every speed, so an empty schema is
  // an error.
  if (properties.empty()) return common::Fail(common::Error("profile schema has no properties"));
  const int limit = SpeedLimit(currentSpeedMode());
  for (const auto& [name, bounds] : properties) {
    auto it = map.find(name);
    // Absent and non-numeric fields are passed over here; createProfile runs validateProfile
    // first, and that is where the shape is judged.
    if (it == map.end() || !it->is_number()) continue;
    // The interpreter runs a line class of speed 0 at its floor of 0.1 mm/min: a print
    // that never ends. The touchscreen offers nothing below 1 mm/s; no client may store it.
    if (it->get<double>() < kMinSpeed) {
      return common::Fail(common::Errorf("field %q must be at least %d mm/s", name, kMinSpeed));
    }
    if (it->get<double>() > limit) {
      return common::Fail(common::Errorf("field %q must not exceed %d mm/s in the current speed mode", name, limit));
    }
  }
  return common::Ok();
}

// Spreads one number per group over every full key that belongs to the group: a perimeter of 60
// puts 60 into each key of the perimeter group. Keys of the input that name no group are ignored.
common::Result<common::Json> SpeedProfiles::convertShortMapToFullProfile(const std::optional<common::Json>& map) {
  if (!map) return common::Fail(common::Error("input map is nil"));
  std::map<SpeedGroup, double> values;
  std::vector<std::string> missing;
  // This list must name every group that SpeedKeys() uses. A group left out would not be reported
  // as missing, and values[k.group] below would quietly create it with speed 0.
  for (SpeedGroup g : {SpeedGroup::kPerimeter, SpeedGroup::kLoop, SpeedGroup::kSupport, SpeedGroup::kTravel,
                       SpeedGroup::kInfill}) {
    auto it = map->find(GroupKey(g));
    if (it == map->end() || !it->is_number()) {
      // Collects all absent groups before failing, so one error names them all.
      missing.emplace_back(GroupKey(g));
      continue;
    }
    values[g] = it->get<double>();
  }
  if (!missing.empty()) return common::Fail(common::Errorf("missing required fields in short profile map: %v", missing));
  common::Json full = common::Json::object();
  for (const SpeedKey& k : SpeedKeys()) full[std::string(k.key)] = values[k.group];
  return full;
}

SpeedProfile SpeedProfiles::mapToProfile(const common::Json& map) {
  SpeedProfile p;
  for (const SpeedKey& k : SpeedKeys()) p.*(k.field) = static_cast<std::int32_t>(std::trunc(map.at(k.key).get<double>()));
  return p;
}

// Stricter than mapToProfile, because these numbers come from a client and are compared for
// equality: 60 and 60.0 are accepted, 60.5 and "60" are refused instead of being rounded or
// converted. An absent or null key is skipped without an error.
common::Result<SpeedProfileShort> SpeedProfiles::shortProfileFromMap(const common::Json& map) {
  SpeedProfileShort out;
  for (const auto& [name, field] :
       {std::pair{"perimeter", &SpeedProfileShort::Perimeter}, {"loop", &SpeedProfileShort::Loop},
        {"support", &SpeedProfileShort::Support}, {"travel", &SpeedProfileShort::Travel},
        {"infill", &SpeedProfileShort::Infill}}) {
    auto it = map.find(name);
    if (it == map.end() || it->is_null()) continue;
    // NAN stands for any value that is not a number, so the one test below refuses it too. The
    // range is tested before the cast because converting a double outside int32 is undefined
    // behaviour.
    const double v = it->is_number() ? it->get<double>() : NAN;
    if (!std::isfinite(v) || std::trunc(v) != v || v < -2147483648.0 || v > 2147483647.0) {
      return common::Fail(common::Errorf("cannot decode %s into SpeedProfileShort.%s of type int32", it->dump(), name));
    }
    out.*field = static_cast<std::int32_t>(v);
  }
  return out;
}

// ---- Start-up ----------------------------------------------------------------------------

void SpeedProfiles::Start(int module_port, env::Environment env) {
  // The members come first because every path function builds on storage, and the tool paths,
  // folders and routes must be complete before the thread and the server start using them.
  // toolProfilePaths and toolsLen do not change after this method, which is why they are read
  // without a lock.
  port = module_port;
  storage = env.Storage;
  privateComms = env.Communication.PrivateCommsToken;
  for (const std::string& dir : {userDir(), linksDir()}) profile_files::MakeOwnFolder(dir, "[speed-profiles]");
  // Tool ids travel as one byte, so tools beyond 0 to 255 could not be addressed; the cap also
  // keeps the cast in syncCache lossless.
  const std::size_t tools = std::min<std::size_t>(env.Printer.GetAllTools().size(), 256);
  for (std::size_t i = 0; i < tools; ++i) {
    toolProfilePaths.push_back(common::Sprintf("%s/tool%d-profile-link", linksDir(), i));
  }
  toolsLen = toolProfilePaths.size();
  profileFolders.emplace(std::vector<std::string>{userDir(), builtInDir()});

  engine_ = webengine::NewModuleEngine(kName);
  engine_.engine->Use(webengine::PrivateAuthValidator(privateComms));
  fsClient = profile_files::ResolveFileModule(stop_);
  registerRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kName);
  // Runs apart from Serve, so the status route can answer 0 while the file module is still
  // awaited.
  startup_ = common::StartThread("speed-start", [this] { waitForFsRwAndSyncCache(); });
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kName) + ": " + st.error().Message());
  }
}

// The steps build on each other. The tool links need the built-in files, the cache is read through
// those links, and a link may lead to a manual profile, so both kinds are put right before
// syncCache. If the wait ends without the file module, nothing is written and ready stays false.
void SpeedProfiles::waitForFsRwAndSyncCache() {
  if (!profile_files::WaitForFileModule(fsClient, stop_)) return;
  createDefaultSpeedProfiles();
  verifyUserSpeedProfiles();
  syncCache();
  ready = true;
}

// Takes a table row, swaps in the given travel speed and expands it to the full form, the only
// form stored on disk. A name outside the table is an error.
common::Result<std::string> SpeedProfiles::buildBuiltinProfileData(const std::string& name, int travel) const {
  const BuiltInSpeedProfile* row = nullptr;
  for (const auto& b : BuiltInSpeedProfiles()) {
    if (name == b.name) row = &b;
  }
  if (row == nullptr) return common::Fail(common::Errorf("unknown built-in profile %q", name));
  SpeedProfileShort profile = row->profile;
  profile.Travel = travel;
  auto full = convertShortMapToFullProfile(ShortMap(profile));
  if (!full) return common::Fail(common::Errorf("convert built-in profile %q: %w", name, full.error()));
  auto text = profile_files::MarshalSorted(*full);
  if (!text) return common::Fail(common::Errorf("marshal full built-in profile %q: %w", name, text.error()));
  return *text;
}

void SpeedProfiles::createDefaultSpeedProfiles() {
  const std::string dir = builtInDir();
  (void)common::CreateDirectoriesDurably(dir, 0777);
  // Held to the end of the method, so no handler can change a travel speed between reading the
  // overrides and writing the profiles built from them.
  std::lock_guard lock(travelMu);
  const std::uint8_t mode = currentSpeedMode();
  const TravelSpeeds speeds = resolveTravelOverrides(mode);
  // Writes the resolved speeds back, which re-stamps the file with the current mode and drops
  // values that mode does not allow. A failure is only logged, since the profiles can still be
  // built from memory.
  if (auto st = saveTravelOverrides(speeds, mode); !st) {
    SERVER_LOGF("[speed-profiles] failed to save travel overrides: %v", st.error());
  }
  // The folder is emptied and written anew at every start, so stray files and altered built-ins do
  // not survive. What a client may change in a built-in, its travel speed, comes back from the
  // overrides.
  if (auto listed = fsClient.ListDir(dir)) {
    for (const fs_rw::DirEntry& e : *listed) (void)fsClient.ForceDeleteFile(e.Path, privateComms);
  }
  for (const auto& b : BuiltInSpeedProfiles()) {
    auto it = speeds.find(b.name);
    const int travel = it != speeds.end() ? it->second : DefaultTravelSpeed(mode);
    auto data = buildBuiltinProfileData(b.name, travel);
    if (!data) {
      SERVER_LOGF("[speed-profiles] failed to build profile %q: %v", b.name, data.error());
      continue;
    }
    if (auto st = fsClient.ForceSaveFile(profile_files::Join(dir, b.name), *data, privateComms); !st) {
      SERVER_LOGF("[speed-profiles] failed to save profile %q: %v", b.name, st.error());
    }
  }
  ensureDefaultToolProfiles();
}

// Runs after the built-ins are written, because the default profile is the link target. If that
// file is missing, no link is touched, so a tool is never pointed at nothing.
void SpeedProfiles::ensureDefaultToolProfiles() {
  const std::string standard = profile_files::Join(builtInDir(), kDefaultProfileName);
  struct stat st {};
  if (::stat(standard.c_str(), &st) != 0) {
    SERVER_LOGF("[speed-profiles] default profile %q is missing: %v", standard,
                common::Errorf("stat %s: %s", standard, std::strerror(errno)));
    return;
  }
  for (std::size_t i = 0; i < toolsLen; ++i) {
    // A link that leads to no profile that reads (a file or folder in its place, a
    // profile damaged since) would leave the tool without speeds at every start.
    if (leadsToProfile(toolProfilePaths[i])) continue;
    profile_files::SetAsideUnlessLink(toolProfilePaths[i], "[speed-profiles]");
    if (auto done = fsClient.CreateSymlink(toolProfilePaths[i], standard); !done) {
      SERVER_LOGF("[speed-profiles] failed to assign the default profile to tool %d: %v", i, done.error());
    } else {
      SERVER_LOGF("[speed-profiles] assigned the default profile to tool %d", i);
    }
  }
}

// Asks only whether the link's file reads as a JSON object, not whether it meets the schema, so a
// readable file that fails validation keeps its link.
bool SpeedProfiles::leadsToProfile(const std::string& link) const {
  auto bytes = fsClient.FetchFile(link);
  if (!bytes) return false;
  auto map = profile_files::ParseToMap(*bytes);
  // Two layers: the result fails when the text does not parse, and the optional inside it is empty
  // when the text holds no object.
  return map && *map;
}

// An unreadable file, broken JSON and a schema violation all count as invalid. The limit of the
// speed mode is not checked, so a switch to a slower mode does not by itself reset a manual
// profile.
bool SpeedProfiles::isUserProfileValid(int i) const {
  auto bytes = fsClient.FetchFile(getManualProfilePath(i));
  auto map = bytes ? profile_files::ParseToMap(*bytes) : common::Result<std::optional<common::Json>>(std::nullopt);
  if (!bytes || !map || !*map) {
    modframe::LogLine("json unmarshal failed");
    return false;
  }
  if (!validateProfile(**map, false)) {
    modframe::LogLine("validation failed");
    return false;
  }
  return true;
}

// Covers exactly the two manual profiles, indexes 0 and 1. An invalid file is overwritten just as
// an absent one is created, with 100 in every group, a value allowed in all speed modes. One that
// fails does not keep the other from being repaired.
void SpeedProfiles::verifyUserSpeedProfiles() {
  for (int i = 0; i < 2; ++i) {
    if (isUserProfileValid(i)) continue;
    auto full = convertShortMapToFullProfile(ShortMap({100, 100, 100, 100, 100}));
    if (!full) {
      modframe::LogLine("short to full failed");
      continue;
    }
    auto text = profile_files::MarshalSorted(*full);
    if (!text) {
      modframe::LogLine("full to json failed");
      continue;
    }
    if (!fsClient.ForceSaveFile(getManualProfilePath(i), *text, privateComms)) modframe::LogLine("force save failed");
  }
}

// ---- Profiles and links -----------------------------------------------------------------

common::Result<std::string> SpeedProfiles::getTargetPath(const std::string& path) const {
  // TRY passes on a failure to resolve; an empty result without an error means that nothing exists
  // at the path.
  auto resolved = TRY(profile_files::ResolveExisting(path));
  if (!resolved) return common::Fail(common::Errorf("target file does not exist: %q", path));
  return *resolved;
}

// The common way to read a profile, whether the path is a file or a tool's link. An error of the
// file module is passed on unchanged, text that is no JSON object becomes a 500 and a schema
// violation a 422, so handlers can give the error straight to c.Error.
common::Result<SpeedProfile> SpeedProfiles::getFullSpeedProfile(const std::string& path) const {
  const std::string bytes = TRY(fsClient.FetchFile(path));
  auto map = profile_files::ParseToMap(bytes);
  if (!map || !*map) return common::Fail(Envelope(500, common::Sprintf("Failed to parse profile data: %s", path)));
  if (auto st = validateProfile(**map, false); !st) {
    return common::Fail(Envelope(422, common::Sprintf("Failed validate profile: %s, %v", path, st.error())));
  }
  return mapToProfile(**map);
}

void SpeedProfiles::internalGetProfile(Context& c, const std::string& path, bool short_form) const {
  auto profile = getFullSpeedProfile(path);
  if (!profile) return c.Error(profile.error());
  // The reply names the resolved file, so a client asking for a tool's profile learns which
  // profile it is and not the path of the link. If resolving fails, the path as given is still a
  // usable answer.
  std::string real = path;
  if (auto target = getTargetPath(path); !target) {
    modframe::LogLine(target.error().Message());
  } else {
    real = *target;
  }
  if (short_form) {
    c.JSON(200, WebSpeedProfileShort{real, Project(*profile)});
  } else {
    c.JSON(200, WebSpeedProfile{real, *profile});
  }
}

// Reads every tool's profile again through its link and pushes the short form. All tools are
// visited because one file may serve several. A tool whose profile does not read is logged and
// gets no notification.
void SpeedProfiles::syncCache() const {
  for (std::size_t i = 0; i < toolsLen; ++i) {
    auto profile = getFullSpeedProfile(toolProfilePaths[i]);
    if (!profile) {
      SERVER_LOGF("Error while populating cahce: %s\n", profile.error().Message());
      continue;
    }
    cacher::SpeedCache().NotifyChanged(static_cast<std::uint8_t>(i), Project(*profile));
  }
}

// Writes the refusal to the client itself, so a caller that gets nullopt must return without a
// second reply. Callers go on with the returned path, not with the client's spelling. follow_final
// chooses whether a link at the end of the path is resolved or kept as the entry.
std::optional<std::string> SpeedProfiles::confined(Context& c, const std::string& path, bool follow_final) const {
  auto canonical = profileFolders->Confine(path, follow_final);
  if (!canonical) {
    Reply(c, profile_files::RefusalStatus(canonical.error()), canonical.error().Message());
    return std::nullopt;
  }
  return *canonical;
}

// ---- Travel speeds -----------------------------------------------------------------------

common::Result<std::pair<SpeedProfiles::TravelSpeeds, std::uint8_t>> SpeedProfiles::loadTravelOverrides() const {
  const std::string text = TRY(common::ReadFileText(getTravelOverridesPath()));
  auto parsed = common::JsonParse(text);
  auto fail = [](const common::Error& why) {
    return common::Fail(common::Errorf("parse travel overrides: %w", why));
  };
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(common::Error("the file holds no object"));
  // An absent or null mode reads as mode 0.
  std::uint8_t mode = 0;
  if (auto m = parsed->find("mode"); m != parsed->end() && !m->is_null()) {
    // The range is checked before the cast to one byte; otherwise 256 would wrap to 0 and pass for
    // mode 0.
    if (!m->is_number_integer() || m->get<std::int64_t>() < 0 || m->get<std::int64_t>() > 255) {
      return fail(common::Error("mode is no speed mode"));
    }
    mode = static_cast<std::uint8_t>(m->get<std::int64_t>());
  }
  auto profiles = parsed->find("profiles");
  if (profiles == parsed->end() || profiles->is_null()) return common::Fail(common::Error("travel overrides have no profiles"));
  if (!profiles->is_object()) return fail(common::Error("profiles is no object"));
  TravelSpeeds speeds;
  for (const auto& [name, value] : profiles->items()) {
    if (!value.is_number_integer()) return fail(common::Errorf("the travel speed of %q is no whole number", name));
    // The clamp keeps the narrowing to int from turning an absurd number into a plausible one.
    // 5000000000 becomes 1048576, still above every limit, so resolveTravelOverrides drops it.
    speeds[name] = static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), -1, 1 << 20));
  }
  return std::pair{std::move(speeds), mode};
}

// The mode is stored with the speeds because they hold only for the mode they were chosen in.
common::Status SpeedProfiles::saveTravelOverrides(const TravelSpeeds& speeds, std::uint8_t mode) const {
  common::Json profiles = common::Json::object();
  for (const auto& [name, speed] : speeds) profiles[name] = speed;
  auto text = common::JsonMarshalIndent(common::Json{{"mode", mode}, {"profiles", profiles}}, "", "  ");
  if (!text) return common::Fail(common::Errorf("encode travel overrides: %w", text.error()));
  // Replaced whole, so a reader sees the old or the new file, never a part.
  if (auto st = common::WriteFileAtomic(getTravelOverridesPath(), *text, 0644); !st) {
    return common::Fail(common::Errorf("write travel overrides: %w", st.error()));
  }
  return common::Ok();
}

// Starts from the defaults and lays stored speeds over them, so the result has an entry for each
// built-in and for nothing else. In mode 0 a stored 80 is kept, while 120 exceeds the limit and
// yields the default 100. A file that does not load, or was written in another mode, is ignored as
// a whole.
SpeedProfiles::TravelSpeeds SpeedProfiles::resolveTravelOverrides(std::uint8_t mode) const {
  TravelSpeeds speeds;
  for (const auto& b : BuiltInSpeedProfiles()) speeds[b.name] = DefaultTravelSpeed(mode);
  auto loaded = loadTravelOverrides();
  if (!loaded || loaded->second != mode) return speeds;
  for (const auto& b : BuiltInSpeedProfiles()) {
    auto it = loaded->first.find(b.name);
    if (it != loaded->first.end() && it->second >= 1 && it->second <= SpeedLimit(mode)) speeds[b.name] = it->second;
  }
  return speeds;
}

// Changes the travel keys of the stored file and leaves its other values alone; a file that cannot
// be fetched is built from the table instead. The two keys set below must agree with the travel
// group of SpeedKeys(), which the rebuilt file follows.
common::Status SpeedProfiles::writeBuiltinTravel(const std::string& name, int travel) const {
  const std::string path = profile_files::Join(builtInDir(), name);
  auto bytes = fsClient.FetchFile(path);
  if (!bytes) {
    const std::string data = TRY(buildBuiltinProfileData(name, travel));
    return fsClient.ForceSaveFile(path, data, privateComms);
  }
  auto map = profile_files::ParseToMap(*bytes);
  if (!map || !*map) {
    const common::Error why = map ? common::Error("the file holds no object") : map.error();
    return common::Fail(common::Errorf("parse built-in profile %q: %w", name, why));
  }
  // Validated before the change, so a damaged built-in is reported and not written back with a
  // fresh travel speed.
  if (auto st = validateProfile(**map, false); !st) {
    return common::Fail(common::Errorf("validate built-in profile %q: %w", name, st.error()));
  }
  (**map)["extruder_travel"] = travel;
  (**map)["move_retraction"] = travel;
  auto text = profile_files::MarshalSorted(**map);
  if (!text) return common::Fail(common::Errorf("marshal built-in profile %q: %w", name, text.error()));
  return fsClient.ForceSaveFile(path, *text, privateComms);
}

// Goes on after a failure so that one bad file does not keep the others from their new speed; the
// messages are joined, one per line.
common::Status SpeedProfiles::applyBuiltinTravelOverrides(const TravelSpeeds& speeds) const {
  std::string failures;
  for (const auto& b : BuiltInSpeedProfiles()) {
    auto it = speeds.find(b.name);
    if (it == speeds.end()) continue;
    if (auto st = writeBuiltinTravel(b.name, it->second); !st) {
      if (!failures.empty()) failures += "\n";
      failures += common::Errorf("profile %q: %w", b.name, st.error()).Message();
    }
  }
  if (failures.empty()) return common::Ok();
  return common::Fail(common::Error(failures));
}

// Gives every built-in the default of the current mode, replacing any travel speed a client had
// chosen: in mode 2 all of them get 450. It takes travelMu itself, and the mutex is not recursive,
// so a caller must not hold it.
common::Status SpeedProfiles::applyTravelDefaults() {
  std::lock_guard lock(travelMu);
  const std::uint8_t mode = currentSpeedMode();
  TravelSpeeds speeds;
  for (const auto& b : BuiltInSpeedProfiles()) speeds[b.name] = DefaultTravelSpeed(mode);
  // Saved before the profiles change, so a failed save leaves them as they were.
  RETURN_IF_ERROR(saveTravelOverrides(speeds, mode));
  auto applied = applyBuiltinTravelOverrides(speeds);
  // Runs even when some profiles failed, because the others have changed and tools may be using
  // them.
  syncCache();
  return applied;
}

// ---- Routes ------------------------------------------------------------------------------

void SpeedProfiles::listAllProfiles(Context& c) const {
  std::vector<fs_rw::DirEntry> entries;
  for (const std::string& dir : {builtInDir(), userDir()}) {
    // A folder that cannot be listed is left out, and the reply is still 200 with what could be
    // read.
    if (auto listed = fsClient.ListDir(dir)) entries.insert(entries.end(), listed->begin(), listed->end());
  }
  c.JSON(200, entries);
}

void SpeedProfiles::getProfile(Context& c, bool short_form) const {
  auto body = BindBody(c.Body(), profile_files::PathRules());
  if (!body) return Reply(c, 400, "Failed to parse request as GetProfile model");
  internalGetProfile(c, body->Text("path"), short_form);
}

// The checks run from cheap to specific: the request, the path, the JSON, the schema, then the
// rules for a built-in or a user profile. Nothing is written until all of them pass.
void SpeedProfiles::createProfile(Context& c, bool short_form) {
  auto body = BindBody(c.Body(), kCreateRules);
  if (!body) return Reply(c, 400, "Failed to parse request as CreateProfileRequest model");
  const std::string path = body->Text("path");
  if (path.empty()) return Reply(c, 400, "Empty request path");
  const auto data = body->Bytes("data");
  if (!data) return Reply(c, 400, "Empty request data");
  const auto target = confined(c, path, /*follow_final=*/true);
  if (!target) return;
  auto map = profile_files::ParseToMap(*data);
  if (!map || !*map) {
    const common::Error why = map ? common::Error("the data holds no object") : map.error();
    return Reply(c, 400, common::Sprintf("Invalid JSON format in profile data: %v", why));
  }
  if (auto st = validateProfile(**map, short_form); !st) {
    return Reply(c, 422, common::Sprintf("Profile validation failed: %v", st.error()));
  }
  // Built-ins branch off before the general limit check, because updateBuiltinTravel applies its
  // own range to the travel speed and demands that the other groups stay unchanged.
  if (isBuiltInProfilePath(*target)) return updateBuiltinTravel(c, *target, **map, short_form);
  if (auto st = validateSpeedLimit(**map, short_form); !st) {
    return Reply(c, 422, common::Sprintf("Profile validation failed: %v", st.error()));
  }
  // A full profile is stored byte for byte as sent. A short one must be expanded first, since
  // every later read validates the file against the full schema.
  std::string bytes = *data;
  if (short_form) {
    auto full = convertShortMapToFullProfile(*map);
    if (!full) return Reply(c, 422, common::Sprintf("Profile convertation short->full failed: %v", full.error()));
    auto text = profile_files::MarshalSorted(*full);
    if (!text) return Reply(c, 500, common::Sprintf("Failed to marshal converted profile back to JSON: %v", text.error()));
    bytes = std::move(*text);
  }
  if (auto st = fsClient.SaveFile(*target, bytes); !st) return c.Error(st.error());
  // The file just written may be one that a tool's link leads to, so the cache is refreshed even
  // though no link changed.
  syncCache();
  c.Status(200);
}

// Accepts a whole short profile but stores only its travel speed. The full form is refused
// outright. The path is one that isBuiltInProfilePath has accepted, so its last part is a name
// from the table.
void SpeedProfiles::updateBuiltinTravel(Context& c, const std::string& path, const common::Json& map, bool short_form) {
  if (!short_form) return Reply(c, 403, kTravelOnly);
  auto requested = shortProfileFromMap(map);
  if (!requested) return Reply(c, 400, common::Sprintf("failed to read travel speed: %v", requested.error()));
  // Taken before the mode is read and held through both writes, so two requests cannot overwrite
  // each other's entry in the travel file.
  std::lock_guard lock(travelMu);
  const std::uint8_t mode = currentSpeedMode();
  const int travel = requested->Travel;
  if (travel < 1 || travel > SpeedLimit(mode)) {
    return Reply(c, 422, common::Sprintf("travel speed must be from %d to %d mm/s in the current speed mode", 1,
                                         SpeedLimit(mode)));
  }
  auto stored = getFullSpeedProfile(path);
  if (!stored) return c.Error(stored.error());
  const SpeedProfileShort now = Project(*stored);
  // With a stored loop speed of 60, a request with loop 61 is refused even if its travel speed is
  // allowed; the client must send the other four values as they stand.
  if (requested->Perimeter != now.Perimeter || requested->Loop != now.Loop || requested->Support != now.Support ||
      requested->Infill != now.Infill) {
    return Reply(c, 403, kTravelOnly);
  }
  const std::string name = profile_files::Base(profile_files::Clean(path));
  // Starts from the speeds of all built-ins, because the file is replaced whole and would
  // otherwise lose the entries of the other profiles.
  TravelSpeeds speeds = resolveTravelOverrides(mode);
  speeds[name] = travel;
  // The setting is saved before the profile. If the second write fails, the next start in the same
  // mode still builds the profile with the requested speed.
  if (auto st = saveTravelOverrides(speeds, mode); !st) {
    return Reply(c, 500, common::Sprintf("failed to save travel speed settings: %v", st.error()));
  }
  if (auto st = writeBuiltinTravel(name, travel); !st) {
    return Reply(c, 500, common::Sprintf("failed to save travel speed: %v", st.error()));
  }
  syncCache();
  c.Status(200);
}

void SpeedProfiles::deleteProfile(Context& c) const {
  auto body = BindBody(c.Body(), profile_files::PathRules());
  if (!body) return Reply(c, 400, "Failed to parse request as DeleteProfile model");
  const std::string path = body->Text("path");
  if (path.empty()) return Reply(c, 400, "Empty request path");
  // The entry that goes and, for a link, the file it names must both be profiles.
  const auto entry = confined(c, path, /*follow_final=*/false);
  if (!entry) return;
  const auto target = confined(c, path, /*follow_final=*/true);
  if (!target) return;
  // Compared as resolved paths, so no other spelling of an assigned file, and no link in
  // a tool's chain, can be deleted.
  for (std::size_t i = 0; i < toolsLen; ++i) {
    // A tool link that does not resolve matches nothing and so blocks no deletion.
    auto linked = getTargetPath(toolProfilePaths[i]);
    if (linked && (*linked == *entry || *linked == *target)) {
      return Reply(c, 409, common::Sprintf("Cannot delete profile %q: it is currently assigned to tool %d", path, i));
    }
  }
  // Names the entry and not its target, so a request for a link concerns the link and not the file
  // behind it.
  if (auto st = fsClient.DeleteFile(*entry); !st) return c.Error(st.error());
  c.Status(200);
}

// Reports the same bounds that validateSpeedLimit enforces, narrowed by the schema's own, so a
// client can check its input beforehand.
void SpeedProfiles::getProfileLimits(Context& c, bool short_form) const {
  const auto& properties = schemaOf(short_form).Properties();
  if (properties.empty()) return Reply(c, 500, "Empty schema");
  const double limit = SpeedLimit(currentSpeedMode());
  FieldValidationLimits out;
  for (const auto& [name, b] : properties) {
    // The tighter bound wins, and a bound the schema lacks comes from the mode. A schema maximum
    // of 300 gives 100 in mode 0 and 300 in mode 1; a schema minimum of 0 is raised to 1.
    const double maximum = b.Maximum && *b.Maximum <= limit ? *b.Maximum : limit;
    const double minimum = b.Minimum && *b.Minimum >= kMinSpeed ? *b.Minimum : kMinSpeed;
    out[name] = ValidationLimits{minimum, maximum, b.Required};
  }
  c.JSON(200, out);
}

void SpeedProfiles::getToolProfile(Context& c, bool short_form) const {
  auto body = BindBody(c.Body(), profile_files::ToolRules());
  if (!body) return Reply(c, 400, "Failed to parse request as GetToolProfile model");
  const std::uint8_t tool = body->ToolId("tool_id");
  // Guards the index into toolProfilePaths; with no tools every id is refused.
  if (tool >= toolsLen) return Reply(c, 400, common::Sprintf("Invalid tool id: %d", static_cast<int>(tool)));
  internalGetProfile(c, toolProfilePaths[tool], short_form);
}

void SpeedProfiles::setToolProfile(Context& c) const {
  auto body = BindBody(c.Body(), profile_files::PathToolRules());
  if (!body) return Reply(c, 400, "Failed to parse request as GetToolProfile model");
  const std::uint8_t tool = body->ToolId("tool_id");
  if (tool >= toolsLen) return Reply(c, 400, common::Sprintf("Invalid tool id: %d", static_cast<int>(tool)));
  const std::string path = body->Text("path");
  if (path.empty()) return Reply(c, 400, "Profile path is required");
  const auto target = confined(c, path, /*follow_final=*/true);
  if (!target) return;
  // The link gets the resolved path, not the one the client sent, so it does not depend on other
  // links along that path.
  if (auto st = fsClient.CreateSymlink(toolProfilePaths[tool], *target); !st) return c.Error(st.error());
  syncCache();
  c.Status(200);
}

// Takes no mode from the request. The new mode must already be in the settings store when this is
// called, or the speeds of the old one are applied again.
void SpeedProfiles::applySpeedModeHandler(Context& c) {
  if (auto st = applyTravelDefaults(); !st) {
    return Reply(c, 500, common::Sprintf("failed to apply travel speed for the speed mode: %v", st.error()));
  }
  SERVER_LOGF("[speed-profiles] travel speed updated for speed mode %d", static_cast<int>(currentSpeedMode()));
  c.Status(200);
}

// Called before Serve. The handlers capture this, so the module must outlive the engine's serving;
// the destructor closes the engine.
void SpeedProfiles::registerRoutes() {
  using webengine::Docs;
  auto r = engine_.docs->Routes();
  // ready is set as the last start-up step, so status 1 means the built-ins, links, manual
  // profiles and first cache fill have all been attempted.
  r.GET("/", [this](Context& c) { c.JSON(200, fileutil::ModuleStatus{static_cast<std::uint8_t>(ready ? 1 : 0), kName}); },
        Docs::Doc("module status: 1 once the start-up work is done", {{200, "ModuleStatus {\"status\", \"message\"}"}}));
  for (const char* path : {"/list", "/dirs"}) {
    r.GET(path, [this](Context& c) { listAllProfiles(c); },
          Docs::Doc("every profile: built-in first (read_only), then the user's", {{200, "[DirEntry]"}}));
  }
  // Registers each profile route twice, for the full and the short form. The flag is captured by
  // value because the loop variable is gone when a request arrives.
  for (const bool short_form : {false, true}) {
    const char* form = short_form ? "SpeedProfileShort" : "SpeedProfile";
    r.POST(short_form ? "/get_profile_short" : "/get_profile", [this, short_form](Context& c) { getProfile(c, short_form); },
           Docs::Doc(common::Sprintf("read a profile as %s; body GetProfile {\"path\"}", form),
                     {{200, common::Sprintf("WebSpeedProfile {\"path\", \"speed_profile_any\": %s}", form)},
                      {404, "File not exist: <path>"}, {422, "Failed validate profile: <path>, <error>"}}));
    r.POST(short_form ? "/create_profile_from_short" : "/create_profile",
           [this, short_form](Context& c) { createProfile(c, short_form); },
           Docs::Doc(common::Sprintf("store a profile given as %s; body CreateProfileRequest {\"path\", \"data\": Base64}", form),
                     {{200, "stored"}, {400, "bad body or data"}, {403, "not a user profile path / travel only"},
                      {422, "Profile validation failed: <error>"}}));
    r.POST(short_form ? "/get_profile_limits_short" : "/get_profile_limits",
           [this, short_form](Context& c) { getProfileLimits(c, short_form); },
           Docs::Doc(common::Sprintf("the bounds of every key of %s in the current speed mode", form),
                     {{200, "FieldValidationLimits {key: ValidationLimits}"}}));
    r.POST(short_form ? "/get_tool_profile_short" : "/get_tool_profile",
           [this, short_form](Context& c) { getToolProfile(c, short_form); },
           Docs::Doc(common::Sprintf("the profile a tool uses, as %s; body GetToolProfile {\"tool_id\"}", form),
                     {{200, "WebSpeedProfile"}, {400, "Invalid tool id: <id>"}}));
  }
  r.PUT("/delete", [this](Context& c) { deleteProfile(c); },
        Docs::Doc("delete a user profile that no tool uses; body DeleteProfile {\"path\"}",
                  {{200, "deleted"}, {403, "not a user profile path / read-only"}, {409, "assigned to a tool"}}));
  r.PUT("/set_tool_profile", [this](Context& c) { setToolProfile(c); },
        Docs::Doc("assign a profile to a tool; body SetToolProfile {\"path\", \"tool_id\"}",
                  {{200, "assigned"}, {403, "not a profile path / Target not found"}}));
  r.PUT("/apply_speed_mode", [this](Context& c) { applySpeedModeHandler(c); },
        Docs::Doc("give the built-ins the travel speed of the speed mode now set",
                  {{200, "applied"}, {500, "failed to apply travel speed for the speed mode: <error>"}}));
}

// The new module has only compiled its schemas; it has no paths, routes or server until Start is
// called.
std::shared_ptr<modframe::IDravModule> NewSpeedProfiles() { return std::make_shared<SpeedProfiles>(); }

}  // namespace varnod::modules::speed_profiles
