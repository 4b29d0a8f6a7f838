// The upload endpoint for other slicers ("third_party_slicers_support", port 28739): the
// two routes of the upload interface such slicers speak, GET "/api/version" (their
// connection test) and POST "/api/files/local" (one job file in the form field "file").
// Every accepted job becomes the first task of the print list "Сторонние слайсеры".
//
// Both routes work only while the setting "third_party_slicers_support" is on, and only
// for a slicer that presents the printer's API key (header "X-Api-Key", compared in
// constant time with the setting "third_party_slicers_api_key"; no key set: nobody).
// Uploads are judged from their head before a byte is stored (switch, key, a declared
// length within the cap that leaves the reserve free), then received into a temporary in
// the print-list folder that becomes the job by a rename and goes on any failure; what a
// killed server left there is removed at the next start. So is a job stored by a server
// killed before the job reached its list: a marker named after the job's uid is written
// before the job and removed once the list holds it (or the job is gone), and a marker
// found at start takes its job along unless a print list refers to it; the temporary of
// a marker whose save was killed before its rename goes too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::modules::third_party_slicers_support {

inline constexpr char kName[] = "third_party_slicers_support";
inline constexpr char kListName[] = "Сторонние слайсеры";
inline constexpr char kOnlyGcode[] = "only G-code uploads are supported";
inline constexpr std::uint64_t kMaxUpload = 2ull << 30;
// Room the file system keeps after an upload, for the print lists and settings.
inline constexpr std::uint64_t kReserve = 64ull << 20;
inline constexpr common::ErrorKind kUploadError{"third party upload"};
// The marker of an upload whose job may not be in its list yet: this prefix and the uid.
inline constexpr char kPendingPrefix[] = ".pending-";

// The print-list operations the module uses.
class PrintListClient {
 public:
  virtual ~PrintListClient() = default;
  virtual common::Status CreatePrintList(const printlist::PrintList& list) = 0;
  virtual common::Result<std::vector<printlist::PrintList>> GetAllPrintLists() = 0;
  virtual common::Status UpdatePrintList(const printlist::PrintList& list) = 0;
};

struct Options {
  // The client of the "printlist" module when null.
  std::shared_ptr<PrintListClient> printLists;
  // Reads the switch and the API key; the settings store when unset.
  std::function<common::Result<bool>()> isEnabled;
  std::function<std::string()> apiKey;
  // Free bytes of the file system holding `dir`; statvfs when unset.
  std::function<common::Result<std::uint64_t>(const std::string& dir)> freeSpace;
  std::uint64_t maxUpload = kMaxUpload;
};

class ThirdPartySlicersSupportModule : public modframe::IDravModule {
 public:
  explicit ThirdPartySlicersSupportModule(Options options = {}) : opts_(std::move(options)) {}
  std::string GetName() const override { return kName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  // Where jobs are stored: "printlists" under the compatibility storage path.
  std::string JobsDir() const;

  // Stores one upload (the spooled part `part` named `filename`) as the first task of the
  // uploads' list.
  common::Status saveUpload(const webengine::MultipartFile& part);

 private:
  // False (and the request dropped) when the switch is off or the key is wrong.
  bool Admit(webengine::Context& c);
  // The upload's head: Admit, then a declared length that leaves the reserve free.
  void AdmitUpload(webengine::Context& c);
  common::Result<printlist::PrintList> getOrCreatePrintList();
  // Removes the jobs whose marker a killed server left and that no print list refers
  // to, and the markers. Kept for the next start when the lists cannot be read.
  void removeUnlistedUploads();

  Options opts_;
  env::Environment env_;
  std::mutex uploadMu_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::third_party_slicers_support
