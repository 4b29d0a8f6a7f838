// The material-profiles module: every material profile of the printer, the profile each
// tool uses, and the process-wide cache of those profiles.
//
// Profiles are JSON files: the built-in set (compiled in, written anew below the
// read-only base at every start), the user's own below the persistent path, and per
// tool a symbolic link to the profile it uses, beside which a tool may keep a temporary
// copy of its profile. Every file is read, written, linked and deleted through the file
// module, with the process's private token for the built-in folder.
//
// The routes accept only paths that lie, once every link is resolved, in the module's
// own folders: writes and deletes in the user folder (the file module refuses the
// built-in one), link targets in the built-in or the user folder. The reset requires
// the private token, which only the modules of the server process hold; so do the backup
// and the restore of the user's profiles, which only the backup manager asks for.
//
// Besides, the module converts the profile files of earlier printers (on request and,
// at start, from the import queue), hands a profile out as a binary profile file, and
// browses and downloads the maker's cloud profile library (module/interchange.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/material_profiles/module/embedded_data.h"
#include "server/modules/material_profiles/models/models.h"
#include "server/modules/material_profiles/profile_files/profile_paths.h"
#include "server/modules/material_profiles/profile_files/profile_schema.h"

namespace varnod::modules::material_profiles {

// The event source of the module's events.
inline constexpr std::uint8_t kEventSource = 77;

// The profile linked to every tool that has none.
inline constexpr char kStarterProfileName[] = "PLA (DRAVIK)";

class MaterialProfiles : public modframe::IDravModule {
 public:
  // Compiles the schema; a schema that does not compile ends the process.
  explicit MaterialProfiles(std::span<const BuiltInFile> builtins = BuiltInProfileFiles());
  ~MaterialProfiles() override;

  std::string GetName() const override { return kName; }
  void Start(int port, env::Environment env) override;
  // The port it serves on (a free one when started on port 0).
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  // Whether the start-up task (built-ins, migration, starter assignment) has finished.
  bool StartupDone() const { return startup_done_.load(); }

  // ---- Profile files (exposed for the module's tests) ----
  common::Result<std::optional<common::Json>> parseToMap(std::string_view text) const;
  common::Status validateProfile(const common::Json& map) const;
  // Migrates the map in place and validates it: whether it changed, and the error.
  std::pair<bool, common::Status> migrateAndValidateProfile(std::optional<common::Json>& map) const;
  common::Result<FieldValidationLimits> profileLimits() const;

  // Where the cloud client sends its requests ("host:port"; empty: the library's own
  // server) and how long it waits (0: its default), for tests against a stand-in.
  void SetCloudServerForTesting(std::string host, std::chrono::milliseconds timeout);

 private:
  using Context = webengine::Context;

  // Start-up.
  void initializeFs(const env::Environment& env);
  void initializeComms(const env::Environment& env);
  void initializeEngine(int port);
  void startupTask();
  void unpackBuiltInProfiles();
  void revalidateUserProfiles();
  common::Status migrateAndValidateProfileFile(const std::string& path) const;
  // The migration of a profile stored as the user's: that of every profile, and the
  // built-in mark taken off.
  std::pair<bool, common::Status> migrateUserProfile(std::optional<common::Json>& map) const;
  // Whether a tool's link leads to the profile file at this canonical path.
  bool usedByTool(const std::string& canonical) const;

  // Profiles and links.
  common::Result<ProfileWithAdditionalData> getProfileInternal(const std::string& path, bool validate) const;
  common::Result<std::string> getTargetPath(const std::string& path) const;
  void syncCache() const;
  void checkAllToolsAssigned() const;
  std::string getPreferredStarterMaterial() const;
  common::Result<ProfileWithAdditionalData> getMaterialByToolId(std::uint8_t tool) const;
  common::Status setToolProfileInternal(std::uint8_t tool, const std::string& path) const;
  common::Result<bool> isTemporaryAssigned(std::uint8_t tool) const;
  bool isTemporaryProfilePath(std::uint8_t tool, const std::string& resolved) const;
  bool validToolId(std::uint8_t tool) const { return tool < toolProfileLinks.size(); }
  // The path within the profile folders, or a 403 refusal written to `c`.
  std::optional<std::string> confined(Context& c, const std::string& path, bool follow_final) const;
  // The canonical path that a tool's temporary profile was copied from, as its metadata
  // names it; the refusals are those of a commit or of a discard.
  common::Result<std::string> originalOfTemporary(std::uint8_t tool, bool commit) const;
  common::Status resetProfiles() const;
  // The tool of a request for a tool in the temporary state, and the request's path when
  // `with_path`; or nothing, with the refusal written to `c`.
  std::optional<std::pair<std::uint8_t, std::string>> boundTemporaryTool(Context& c, bool with_path,
                                                                         const char* bind_failure) const;
  // Stores the tool's temporary copy at `path` and points the tool's link there.
  void replaceWithTemporary(Context& c, std::uint8_t tool, const std::string& path) const;
  // Deletes the tool's temporary copy and its metadata, then answers 200.
  void finishTemporary(Context& c, std::uint8_t tool) const;

  // Backup and restore of the user's profiles (module/backup.cpp).
  common::Result<std::string> writeProfilesBackup() const;
  common::Status restoreProfilesBackup(std::string_view archive) const;
  // Legacy profile files (module/legacy_import.cpp).
  void importLegacyData();
  // Migrates and validates a converted profile and saves it under `path` or, when that
  // exists, the next free name; the path used. Failures of the first two steps are
  // kConvertedInvalid and kConvertedUnencodable, the file module's come unchanged.
  common::Result<std::string> saveConvertedProfile(common::Json map, const std::string& path) const;
  // Moves a queued file that failed in any part into the queue's "failed" folder, so
  // that the user's copy of what failed survives.
  void keepFailedImport(const std::string& name) const;
  // The cloud library (module/cloud_routes.cpp): the serial number's check, written as
  // the refusal when it fails.
  bool ensureCloudSerial(Context& c) const;

  // Routes.
  void registerRoutes();
  void listAllProfiles(Context& c) const;
  void getProfile(Context& c) const;
  void createProfile(Context& c) const;
  void deleteProfile(Context& c) const;
  void getProfileLimits(Context& c) const;
  void resetAll(Context& c) const;
  void getToolProfile(Context& c) const;
  void setToolProfile(Context& c) const;
  void createTempToolProfile(Context& c) const;
  void deleteTempToolProfile(Context& c) const;
  void saveTempToolProfileAs(Context& c) const;
  void commitTempToolProfile(Context& c) const;
  void backupAll(Context& c) const;
  void loadBackup(Context& c) const;
  void convertFromOldProfile(Context& c) const;
  void exportProfile(Context& c) const;
  void getCloudDir(Context& c) const;
  void getCloudProfile(Context& c) const;

  std::string userDir() const;
  std::string builtInDir() const;
  std::string tempDir() const;
  std::string importQueueDir() const;
  std::string importsDir() const;

  std::span<const BuiltInFile> builtins_;
  fs_rw::FsReaderApiClient fsClient;
  std::vector<std::string> temporaryProfilePaths;
  std::vector<std::string> metaProfilePaths;
  std::vector<std::string> toolProfileLinks;
  profile_files::CompiledSchema profileValidator;
  env::CommunicationEnv comms;
  env::StorageEnv storage;
  // Built at start; the start-up import reports through it.
  std::optional<logger::NamedLoggerApiClient> loggerClient;
  // The printer's identity towards the cloud library: sent, never logged.
  std::string cloudSerial;
  env::CpuId cloudCPUID{};
  std::string cloudHost;
  std::chrono::milliseconds cloudTimeout{0};
  std::optional<profile_files::Folders> profileFolders;
  webengine::ModuleEngine engine_;
  common::Signal stop_;
  std::atomic<bool> startup_done_{false};
  std::thread startup_;
  // Held from looking at a tool's link to changing it: the start-up's starter material
  // for tools without one must not land over an assignment made meanwhile.
  mutable std::mutex toolLinksMu_;
};

// The longest profile name, in bytes: the longest file name.
inline constexpr std::size_t kMaxProfileNameBytes = 255;

// Whether a name can name a new profile file in the user's folder.
bool plainProfileName(std::string_view name);

// Whether a value is a number equal to zero.
bool isZeroProfileNumber(const common::Json& value);

// GUIDs of new profiles: 16 random bytes as 32 lower-case hexadecimal digits.
common::Status generateGuid(std::span<std::uint8_t> buffer);
common::Result<std::string> getGuidStr(std::span<const std::uint8_t> guid);
common::Result<std::string> generateGuidString();

std::shared_ptr<modframe::IDravModule> NewMaterialProfiles();

}  // namespace varnod::modules::material_profiles
