// The speed-profiles module: the printer's speed profiles (three read-only built-ins,
// two editable manual profiles and any that clients save), the profile each tool uses,
// and the process-wide table of every tool's line speeds.
//
// The speed mode sets the highest speed a profile may hold and the travel speed of the
// built-ins; the travel speed is the one value of a built-in that a client may change,
// for the current mode only, remembered in "speed_travel.json".
//
// Every profile file is read and written through the file module. The routes accept
// only paths that lie, once every link is resolved, in the module's own folders:
// writes and deletes in the user folder (the file module refuses the built-in one),
// link targets in the built-in or the user folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/material_profiles/profile_files/profile_paths.h"
#include "server/modules/material_profiles/profile_files/profile_schema.h"
#include "server/modules/speed_profiles/models/models.h"

namespace varnod::modules::speed_profiles {

// The built-in profile that tools without a valid link get.
inline constexpr char kDefaultProfileName[] = "Стандарт";

struct BuiltInSpeedProfile {
  const char* name;
  SpeedProfileShort profile;
};
// The built-ins in order; their travel speed is replaced by the speed mode's.
const std::vector<BuiltInSpeedProfile>& BuiltInSpeedProfiles();

// The highest speed a profile may hold in a speed mode, and the built-ins' default
// travel speed.
int SpeedLimit(std::uint8_t mode);
// The lowest speed a profile may store, in mm/s.
inline constexpr int kMinSpeed = 1;
int DefaultTravelSpeed(std::uint8_t mode);

class SpeedProfiles : public modframe::IDravModule {
 public:
  // Compiles both schemas; a schema that does not compile ends the process.
  SpeedProfiles();
  ~SpeedProfiles() override;

  std::string GetName() const override { return kName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  bool Ready() const { return ready.load(); }

  // ---- Profile maps (exposed for the module's tests) ----
  common::Status validateProfile(const common::Json& map, bool short_form) const;
  common::Status validateSpeedLimit(const common::Json& map, bool short_form) const;
  static common::Result<common::Json> convertShortMapToFullProfile(const std::optional<common::Json>& map);
  static SpeedProfile mapToProfile(const common::Json& map);
  static common::Result<SpeedProfileShort> shortProfileFromMap(const common::Json& map);
  // The speed mode now set: "speedmode" of the settings store, 1 when it does not read.
  static std::uint8_t currentSpeedMode();

  // ---- Travel speeds ----
  using TravelSpeeds = std::map<std::string, int>;
  common::Result<std::pair<TravelSpeeds, std::uint8_t>> loadTravelOverrides() const;
  common::Status saveTravelOverrides(const TravelSpeeds& speeds, std::uint8_t mode) const;
  // The built-ins' travel speeds for `mode`: the file's where it was written in that
  // mode and holds a speed the mode allows, else the mode's default.
  TravelSpeeds resolveTravelOverrides(std::uint8_t mode) const;

 private:
  using Context = webengine::Context;

  const profile_files::CompiledSchema& schemaOf(bool short_form) const {
    return short_form ? shortProfileValidator : profileValidator;
  }
  std::string builtInDir() const;
  std::string userDir() const;
  std::string linksDir() const;
  std::string getManualProfilePath(int i) const;
  std::string getTravelOverridesPath() const;
  bool isBuiltInProfilePath(const std::string& canonical) const;

  // Start-up.
  void waitForFsRwAndSyncCache();
  void createDefaultSpeedProfiles();
  void ensureDefaultToolProfiles();
  void verifyUserSpeedProfiles();
  // Whether `link` leads to a file that reads as a profile.
  bool leadsToProfile(const std::string& link) const;
  bool isUserProfileValid(int i) const;
  common::Result<std::string> buildBuiltinProfileData(const std::string& name, int travel) const;

  // Profiles and links.
  common::Result<std::string> getTargetPath(const std::string& path) const;
  common::Result<SpeedProfile> getFullSpeedProfile(const std::string& path) const;
  void internalGetProfile(Context& c, const std::string& path, bool short_form) const;
  void syncCache() const;
  std::optional<std::string> confined(Context& c, const std::string& path, bool follow_final) const;

  // Travel speeds; the caller holds travelMu.
  common::Status writeBuiltinTravel(const std::string& name, int travel) const;
  common::Status applyBuiltinTravelOverrides(const TravelSpeeds& speeds) const;
  common::Status applyTravelDefaults();

  // Routes.
  void registerRoutes();
  void listAllProfiles(Context& c) const;
  void getProfile(Context& c, bool short_form) const;
  void createProfile(Context& c, bool short_form);
  void updateBuiltinTravel(Context& c, const std::string& path, const common::Json& map, bool short_form);
  void deleteProfile(Context& c) const;
  void getProfileLimits(Context& c, bool short_form) const;
  void getToolProfile(Context& c, bool short_form) const;
  void setToolProfile(Context& c) const;
  void applySpeedModeHandler(Context& c);

  fs_rw::FsReaderApiClient fsClient;
  int port = 0;
  std::vector<std::string> toolProfilePaths;
  profile_files::CompiledSchema profileValidator;
  profile_files::CompiledSchema shortProfileValidator;
  std::size_t toolsLen = 0;
  env::StorageEnv storage;
  std::string privateComms;
  std::mutex travelMu;
  std::atomic<bool> ready{false};
  std::optional<profile_files::Folders> profileFolders;
  webengine::ModuleEngine engine_;
  common::Signal stop_;
  std::thread startup_;
};

std::shared_ptr<modframe::IDravModule> NewSpeedProfiles();

}  // namespace varnod::modules::speed_profiles
