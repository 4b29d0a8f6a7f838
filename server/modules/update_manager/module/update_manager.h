// The update manager ("update-manager", module 20): finds a firmware file and overlay
// packages on the current USB drive, offers the maker's online firmware for this
// printer and downloads it, checks a firmware file and hands its installation to the
// system manager once the printer is in a safe state (a steady LED colour, the slicer
// link told, the heaters off).
//
// What is installed is always a checked file of the server's own: a USB image is
// copied to internal storage first and the copy is validated and handed over, so a
// drive that changes or goes away afterwards cannot change what is installed; a
// download must carry the digest the service published for it.
//
// Large files never pass through a request body: USB images are read from the drive
// and downloads are streamed from the service straight into a file.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/led_manager/models/led_models.h"
#include "server/modules/update_manager/models/models.h"

namespace varnod::modules::update_manager {

inline constexpr char kUsbNotFound[] = "USB drive not found.";
inline constexpr char kBusy[] = "An update or download is already in progress.";
inline constexpr char kInvalidFirmwareRequest[] = "Invalid firmware request.";
inline constexpr char kInvalidOverlayRequest[] = "Invalid overlay request.";
inline constexpr char kFirmwareChanged[] = "The firmware file changed. Confirm the update again.";
inline constexpr char kOverlayChanged[] = "The overlay file changed. Confirm the update again.";
inline constexpr char kFirmwareDamaged[] = "Файл прошивки повреждён. Скачайте прошивку заново.";
inline constexpr char kNoSerial[] = "Не задан серийный номер принтера. Он необходим для запроса обновлений.";
inline constexpr char kNoFirmwareList[] = "Сервер обновлений вернул ответ без списка прошивок.";
inline constexpr char kInvalidSelection[] = "Invalid firmware selection.";
inline constexpr char kNotInList[] = "Select a firmware from the current server list.";

inline constexpr char kFirmwareFileName[] = "kplatform.bin";
inline constexpr char kDownloadFileName[] = "online-update.bin";
// The internal copy of a USB image that is checked and installed.
inline constexpr char kStagedFileName[] = "usb-update.bin";
// A download in progress: the prefix and six random letters or digits.
inline constexpr char kDownloadTemporaryPrefix[] = ".online-update-";
inline bool IsDownloadTemporary(std::string_view name) {
  constexpr std::string_view prefix = kDownloadTemporaryPrefix;
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// What the heater shutdown needs of the G-code queue and of the bed heat manager.
class heaterQueue {
 public:
  virtual ~heaterQueue() = default;
  virtual common::Status AcquireOwnership(const std::string& owner) = 0;
  virtual common::Status SendLine(const std::string& line) = 0;
  virtual common::Status ReleaseOwnership() = 0;
};
class tableHeater {
 public:
  virtual ~tableHeater() = default;
  virtual common::Status SetTemperature(double celsius) = 0;
};
// The queue taken as the update manager, before anything of the update is shown or
// switched: while a procedure or a print holds it, the update is refused with that
// refusal as it is (the RequestError 409), and nothing else happens. Any other failure
// is "acquire heater shutdown queue: %w".
common::Status holdQueue(heaterQueue& queue);
// Bed target 0 and "TURN_OFF_HEATERS" under the queue's ownership; every failure is
// reported, one per line.
common::Status turnOffHeaters(heaterQueue& queue, tableHeater& table);

// Where the maker's firmware service is: a deployment setting, taken from the
// process environment (VARNOD_FIRMWARE_URL, and VARNOD_FIRMWARE_CA_FILE for a CA bundle
// other than the system's).
struct OnlineSettings {
  std::string url;      // https, path "/api/mvc/CustomerFirmwares"
  std::string ca_file;  // empty: the system's trusted CAs
};
OnlineSettings OnlineSettingsFromEnvironment();

// Collaborators; Start binds every one that is empty.
struct UpdateManagerOptions {
  std::function<common::Result<HeaderData>(const std::string&)> readHeader;
  std::function<common::Status(const std::string&)> validateFile;
  std::function<common::Result<Firmware>()> firmware;
  std::function<common::Result<std::vector<Overlay>>()> overlays;
  std::function<common::Status(const led_manager::SetEffectRequest&)> setLED;
  std::function<common::Status(bool)> setUpdating;
  // The G-code queue taken as the update manager (holdQueue) and held from before the
  // light and the slicer link are told until the restart: a procedure or a print started
  // from elsewhere during the minutes an accepted update installs would be cut by the
  // restart. Given back (releasePrinter) only when the installation fails.
  std::function<common::Status()> holdPrinter;
  std::function<common::Status()> releasePrinter;
  // The heaters off, under the hold.
  std::function<common::Status()> disableHeaters;
  std::function<common::Result<std::string>(const std::string&)> updateSoftware;
  std::function<common::Result<std::string>(const std::string&)> applyOverlay;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::optional<OnlineSettings> online;
  // How long the firmware list may take, reply included (the touchscreen gives up at 60 s).
  std::chrono::nanoseconds listTimeLimit = std::chrono::seconds(30);
};

// The overlays in a directory: regular files "koverlay-<name>.bin", in name order,
// headers left zero.
common::Result<std::vector<Overlay>> findOverlays(const std::string& dir);

class UpdateManager : public modframe::IDravModule {
 public:
  UpdateManager() : UpdateManager(UpdateManagerOptions{}) {}
  explicit UpdateManager(UpdateManagerOptions options);
  ~UpdateManager() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // The time limit of an online call, which a cancellation can also end.
  class Limit;

 private:
  struct Available {
    RemoteFirmware firmware;
    std::string sha256;  // as the service published it, lower case; empty when it published none
  };

  void bind(const env::Environment& env);
  bool beginUpdate(webengine::Context& c);
  void endUpdate();
  common::Status install(const Firmware& firmware);
  // A copy of a USB image in internal storage, with its header read from the copy.
  common::Result<Firmware> stage(const Firmware& usb);
  // Validates and installs the file at `path`; `sent` is set once the system manager may
  // have the file (its request went out without an answer).
  common::Status installChecked(const std::string& path, bool* sent = nullptr);
  // Removes the temporaries of downloads and USB copies that an earlier run left.
  void removeLeftovers() const;

  void startUpdate(webengine::Context& c);
  void startOverlay(webengine::Context& c);
  void listOnlineFirmware(webengine::Context& c);
  void startDownload(webengine::Context& c);
  void fetchFirmware(std::shared_ptr<Limit> limit, Available chosen);
  common::Result<Firmware> saveFirmware(Limit& limit, const Available& chosen);

  UpdateManagerOptions opts_;
  env::Environment env_;
  std::string serial_;
  std::string version_;
  std::string downloadPath_;
  std::string stagedPath_;

  std::mutex mu_;  // guards available_, download_, cancelDownload_, updating_
  std::vector<Available> available_;
  DownloadState download_;
  std::function<void()> cancelDownload_;
  bool updating_ = false;

  // The queue the default hold, shut-off and release share.
  std::shared_ptr<heaterQueue> printerQueue_;
  std::mutex task_mu_;
  std::thread downloadTask_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::update_manager
