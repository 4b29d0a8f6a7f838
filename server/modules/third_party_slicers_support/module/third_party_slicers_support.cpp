#include "server/modules/third_party_slicers_support/module/third_party_slicers_support.h"

#include <sys/statvfs.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/storage/storage.h"
#include "server/modules/printlist/api_client/printlist_client.h"

namespace varnod::modules::third_party_slicers_support {

namespace fs = std::filesystem;

namespace {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

class HttpPrintLists : public PrintListClient {
 public:
  explicit HttpPrintLists(int port) : client_{port} {}
  common::Status CreatePrintList(const printlist::PrintList& l) override { return client_.CreatePrintList(l); }
  common::Result<std::vector<printlist::PrintList>> GetAllPrintLists() override { return client_.GetAllPrintLists(); }
  common::Status UpdatePrintList(const printlist::PrintList& l) override { return client_.UpdatePrintList(l); }

 private:
  printlist::PrintlistApiClient client_;
};

common::Result<std::uint64_t> StatFree(const std::string& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return common::Fail(common::Errorf(kUploadError, "statvfs %s", dir));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Versions before the shared temporary names received uploads into ".upload-" and six
// random letters and digits; what a killed one left would otherwise stay for ever.
void RemoveOlderSpoolFiles(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const bool spool = name.size() == 14 && name.starts_with(".upload-") &&
                       std::all_of(name.begin() + 8, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    if (spool && entry.symlink_status(ec).type() == fs::file_type::regular) fs::remove(entry.path(), ec);
  }
}

// A uid as NewUUID writes it: only such a marker names a job this module stored.
bool IsUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether `name` is the marker of an upload: the prefix and a uid as NewUUID writes it.
bool IsMarkerName(std::string_view name) {
  return name.starts_with(kPendingPrefix) && IsUUID(name.substr(sizeof(kPendingPrefix) - 1));
}

// A kill between writing a marker and renaming it into place leaves its temporary
// (empty: a marker holds nothing). Its upload had not begun storing the job, so there is
// nothing else to take along. Other savers' temporaries in the folder stay theirs.
void RemoveUnpublishedMarkers(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::string_view> final_name = common::TemporaryFinalName(name);
    if (!final_name || !IsMarkerName(*final_name)) continue;
    std::error_code st;
    if (entry.symlink_status(st).type() == fs::file_type::regular && fs::remove(entry.path(), st)) {
      modframe::LogLine("[third party upload] removed the unpublished marker " + name);
    }
  }
}

std::string JobPath(const std::string& dir, const std::string& uid) {
  return (fs::path(dir) / (uid + ".gcode")).string();
}

}  // namespace

std::string ThirdPartySlicersSupportModule::JobsDir() const {
  const std::string base = env_.Storage.CompatStoragePath.empty() ? "/storage/" : env_.Storage.CompatStoragePath;
  return (fs::path(base) / "printlists").string();
}

void ThirdPartySlicersSupportModule::Start(int port, env::Environment env) {
  env_ = std::move(env);
  engine_ = webengine::NewModuleEngine(kName);
  if (!opts_.printLists) opts_.printLists = std::make_shared<HttpPrintLists>(modframe::ResolveModule(printlist::kModuleName));
  if (!opts_.isEnabled) {
    // Read on every request: the typed getter reads the one key, where a copy of the
    // whole store per request would cost the board an allocation storm.
    opts_.isEnabled = [] { return storage::SharedStorage().GetThirdPartySlicersSupport(); };
  }
  if (!opts_.apiKey) {
    opts_.apiKey = [] {
      auto v = storage::SharedStorage().GetThirdPartySlicersApiKey();
      return v ? *v : std::string();
    };
  }
  if (!opts_.freeSpace) opts_.freeSpace = StatFree;
  (void)common::CreateDirectoriesDurably(JobsDir(), 0777);  // a failure shows on the first upload
  // Uploads received when the server was killed; none of this start has begun yet.
  if (auto swept = common::RemoveStaleTemporariesOf((fs::path(JobsDir()) / webengine::kSpoolName).string()); !swept) {
    modframe::LogLine(std::string("[third party upload] ") + swept.error().Message());
  }
  RemoveOlderSpoolFiles(JobsDir());
  RemoveUnpublishedMarkers(JobsDir());
  removeUnlistedUploads();

  webengine::RouteGroup r = engine_.docs->Routes();
  r.GET("/api/version", [this](webengine::Context& c) {
    if (!Admit(c)) return;
    c.JSON(200, common::Json{{"api", "0.1"}, {"server", "1.10.3"}, {"text", "Varnod 1.10.3"}});
  }, webengine::Docs::Doc("the upload interface's version", {{200, "Version"}}));
  webengine::RouteOptions upload{.max_body = opts_.maxUpload, .body_to_files = true, .spool_dir = JobsDir()};
  upload.before_body = [this](webengine::Context& c) { AdmitUpload(c); };
  r.POST("/api/files/local", [this](webengine::Context& c) {
    if (!Admit(c)) return;
    std::lock_guard lock(uploadMu_);
    auto form = c.ParseMultipart();
    const webengine::MultipartFile* part = form ? form->File("file") : nullptr;
    if (part == nullptr) return c.Data(400, "", "");
    if (auto st = saveUpload(*part); !st) {
      modframe::LogLine(std::string("[third party upload] ") + st.error().Message());
      return c.Data(500, "", "");
    }
    c.Data(200, "", "");
  }, webengine::Docs::Doc("upload one job", {{200, ""}}), std::move(upload));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kName);
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kName) + ": " + st.error().Message());
  }
}

bool ThirdPartySlicersSupportModule::Admit(webengine::Context& c) {
  auto enabled = opts_.isEnabled();
  if (!enabled || !*enabled) {
    // The switch off looks like nothing is there: a slicer probing for printers must not
    // find this one.
    c.CloseWithoutReply();
    c.Abort();
    return false;
  }
  if (!fileutil::TokensEqual(c.Header("X-Api-Key"), opts_.apiKey())) {
    c.Data(401, "", "");
    c.Abort();
    return false;
  }
  return true;
}

void ThirdPartySlicersSupportModule::AdmitUpload(webengine::Context& c) {
  if (!Admit(c)) return;
  // The declared length is what the room is judged by, before anything is stored; a
  // body of unknown length could not be judged.
  const std::string declared = c.Header("Content-Length");
  std::uint64_t length = 0;
  const auto [end, err] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (declared.empty() || err != std::errc() || end != declared.data() + declared.size()) return c.Data(411, "", "");
  auto free = opts_.freeSpace(JobsDir());
  if (!free || *free < length || *free - length < kReserve) {
    modframe::LogLine(common::Sprintf("[third party upload] refused %d bytes: %s", static_cast<std::int64_t>(length),
                                      free ? std::string("not enough free space") : free.error().Message()));
    return c.Data(500, "", "");
  }
}

common::Result<printlist::PrintList> ThirdPartySlicersSupportModule::getOrCreatePrintList() {
  for (const printlist::PrintList& l : TRY(opts_.printLists->GetAllPrintLists())) {
    if (l.name == kListName) return l;
  }
  printlist::PrintList created{kListName, NewUUID(), {}};
  RETURN_IF_ERROR(opts_.printLists->CreatePrintList(created));
  return created;
}

void ThirdPartySlicersSupportModule::removeUnlistedUploads() {
  const std::string dir = JobsDir();
  constexpr std::size_t kPrefix = sizeof(kPendingPrefix) - 1;
  std::vector<std::string> uids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsMarkerName(name)) continue;
    if (entry.symlink_status(ec).type() == fs::file_type::regular) uids.push_back(name.substr(kPrefix));
  }
  if (uids.empty()) return;
  // Whether a job is in a list is the print lists' to say; without them nothing goes.
  auto lists = opts_.printLists->GetAllPrintLists();
  if (!lists) {
    modframe::LogLine("[third party upload] unlisted uploads kept for now: " + lists.error().Message());
    return;
  }
  for (const std::string& uid : uids) {
    const fs::path job = fs::path(JobPath(dir, uid)).lexically_normal();
    const bool listed = std::any_of(lists->begin(), lists->end(), [&](const printlist::PrintList& l) {
      return std::any_of(l.tasks.begin(), l.tasks.end(),
                         [&](const printlist::Task& t) { return fs::path(t.task_path).lexically_normal() == job; });
    });
    if (!listed && fs::remove(job, ec)) modframe::LogLine("[third party upload] removed unlisted upload " + job.string());
    fs::remove(fs::path(dir) / (kPendingPrefix + uid), ec);
  }
}

common::Status ThirdPartySlicersSupportModule::saveUpload(const webengine::MultipartFile& part) {
  printlist::PrintList list = TRY(getOrCreatePrintList());
  const std::string base = fs::path(part.filename).filename().string();
  const std::size_t dot = base.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (char& ch : ext) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (ext != ".gcode") return common::Fail(kUploadError, kOnlyGcode);

  const std::string dir = JobsDir();
  // An upload is answered once it is stored: a folder made for it must outlive a power cut.
  if (auto made = common::CreateDirectoriesDurably(dir, 0777); !made) {
    return common::Fail(common::Errorf(kUploadError, "%w", made.error()));
  }
  // A part spooled into this folder moves into place; one held in memory needs room.
  const std::uint64_t size = part.path.empty() ? part.data.size() : part.size;
  const std::uint64_t free = TRY(opts_.freeSpace(dir));
  if (part.path.empty() ? free < size + kReserve : free < kReserve) {
    return common::Fail(common::Errorf(kUploadError, "not enough free space for %d bytes", static_cast<std::int64_t>(size)));
  }
  printlist::Task task;
  task.uid = NewUUID();
  task.name = base;
  task.task_path = (fs::path(dir) / (task.uid + ".gcode")).string();
  task.taskType = 0;
  task.print_qty = 1;
  task.printed_qty = 0;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(task.task_path, ec))) return common::Fail(kUploadError, "job file exists already");
  // The marker is on the disk before the job, so that a kill at any moment until the
  // list holds the job leaves the next start a way to find it.
  const std::string pending = (fs::path(dir) / (kPendingPrefix + task.uid)).string();
  RETURN_IF_ERROR(common::WriteFileAtomic(pending, "", 0600));
  common::Status stored = part.SaveTo(task.task_path, 0644);
  if (stored) {
    list.tasks.insert(list.tasks.begin(), task);
    stored = opts_.printLists->UpdatePrintList(list);
    if (!stored) fs::remove(task.task_path, ec);
  }
  fs::remove(pending, ec);
  return stored;
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<ThirdPartySlicersSupportModule>(); }

}  // namespace varnod::modules::third_party_slicers_support
