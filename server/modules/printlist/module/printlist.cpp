/*
 * Serves the print lists over HTTP by turning each request body into a repository or backup call
 * and its outcome into a status code. Start builds the repository, has a damaged index mended, and
 * only then registers the routes and serves, so no request meets the index before the repair. The
 * decoding helpers answer a bad body themselves and return nullopt, which tells the handler to
 * stop. Backup and restore pass the token check, the print guard and the path check in that order
 * before they touch files.
 */
#include "server/modules/printlist/module/printlist.h"

#include <filesystem>

#include <sys/stat.h>

#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/printguard/print_guard.h"
#include "server/core/requests/request_error.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/models/logger_models.h"
#include "server/modules/printlist/module/backup.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"
#include "server/modules/usb_mounter/models/models.h"

namespace varnod::modules::printlist {

namespace {

// The HTTP status travels inside the error, so a function without a request context, such as
// ArchiveLocation, can choose the code its caller answers with.
common::Error Refusal(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

// The body as the record; nullopt (and the 400 answered) when it does not decode.
template <typename T>
std::optional<T> Bind(webengine::Context& c) {
  // Text that is no JSON and JSON of another kind, such as the bare number 5, both fail the object
  // test below and get the same 400.
  const common::Json j = common::JsonParseOrDiscarded(c.Body());
  if (!j.is_object()) {
    c.Error(Refusal(400, "invalid payload"));
    return std::nullopt;
  }
  // The conversion throws when a field has the wrong type; caught here, it becomes the caller's
  // 400 and does not leave the handler.
  try {
    return j.get<T>();
  } catch (const std::exception&) {
    c.Error(Refusal(400, "invalid payload"));
    return std::nullopt;
  }
}

// A refused task path or id is the caller's fault; the others are the module's.
void Answer(webengine::Context& c, const common::Status& st) {
  if (!st) {
    // These three kinds of error come from what the caller sent, so they answer 400; any other
    // kind falls through to 500. The message is passed on unchanged either way.
    if (st.error().Is(kPathRefused) || st.error().Is(kIdRefused) || st.error().Is(pathutil::kPathHasNul)) {
      return c.Error(Refusal(400, st.error().Message()));
    }
    return c.Error(Refusal(500, st.error().Message()));
  }
  c.Status(200);
}

// Unlike Answer, this does not look at the kind of error: each failed read is a 500 with the
// repository's message.
template <typename T>
void AnswerValue(webengine::Context& c, const common::Result<T>& r) {
  if (!r) return c.Error(Refusal(500, r.error().Message()));
  c.JSON(200, common::Json(*r));
}

// True for the directory itself and for what lies below it. The slash is added before the prefix
// test so that a sibling does not match: with dir "/media", "/media/a.zip" is under it but
// "/media2/a.zip" is not. An empty dir is turned away first, since it would become "/" and match
// every absolute path.
bool Under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  const std::string d = dir.ends_with('/') ? dir : dir + "/";
  return path == d.substr(0, d.size() - 1) || path.starts_with(d);
}

// The body {"path"} of the backup routes.
std::optional<std::string> BackupPath(webengine::Context& c) {
  const common::Json j = common::JsonParseOrDiscarded(c.Body());
  // The order matters: the key may be read from the const object only once contains() has found
  // it, and as a string only after the type test.
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string() || j["path"].get<std::string>().empty()) {
    c.Error(Refusal(400, "invalid backup path"));
    return std::nullopt;
  }
  return j["path"].get<std::string>();
}

}  // namespace

// Runs anew for each backup or restore request, so a drive plugged in after the start counts too.
// When the mounts cannot be had, the media path alone remains.
std::vector<std::string> DefaultRemovableRoots(const env::Environment& env) {
  std::vector<std::string> roots{env.Storage.MediaPath};
  const usb_mounter::UsbMounterApiClient usb{modframe::ResolveModule(usb_mounter::kName)};
  if (auto mounts = usb.GetMounts()) {
    for (const auto& m : mounts->mounts) {
      if (!m.mountpoint.empty()) roots.push_back(m.mountpoint);
    }
  }
  return roots;
}

// Returns the normalized path, which the caller must use from then on in place of the one it was
// given, because that is the one judged here.
common::Result<std::string> ArchiveLocation(const std::string& path, const std::vector<std::string>& roots) {
  const common::Error refused = Refusal(403, "Path is not allowed: " + path);
  if (path.empty() || path.front() != '/') return common::Fail(refused);
  if (auto plain = pathutil::CheckPathText(path); !plain) return common::Fail(Refusal(400, plain.error().Message()));
  // Folds "." and ".." by text alone, without looking at the disk: "/media/../persist/a.zip"
  // becomes "/persist/a.zip" and is then judged as that.
  const std::string normal = std::filesystem::path(path).lexically_normal().string();
  auto canonical = pathutil::CanonicalPath(path, true);
  // A link anywhere on the way (the archive itself included) could send the write or the
  // read elsewhere than the place judged.
  struct stat st{};
  // The resolved path differs from the folded text as soon as a directory on the way is a link.
  // The lstat covers the last part; when it fails because nothing exists there yet, that is no
  // refusal, as a backup may create the file.
  if (!canonical || *canonical != normal || (::lstat(normal.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    return common::Fail(refused);
  }
  for (const std::string& root : roots) {
    auto r = pathutil::CanonicalPath(root, true);
    // Under also accepts the root itself, which is a directory and no archive, so it is excluded
    // here. A root that cannot be resolved is skipped and the others still count.
    if (r && Under(normal, *r) && normal != *r) return normal;
  }
  return common::Fail(refused);
}

void PrintListModule::Start(int port, env::Environment env) {
  // Must come first: the paths, the token and the later calls of roots_ all read env_.
  env_ = std::move(env);
  if (tasksDir_.empty()) {
    // A folder given to the constructor wins. Otherwise a compatibility path of "/data" gives
    // "/data/printlists", and an empty one gives the fixed default.
    tasksDir_ = env_.Storage.CompatStoragePath.empty()
                    ? std::string(kDefaultTasksDir)
                    : (std::filesystem::path(env_.Storage.CompatStoragePath) / "printlists").string();
  }
  // The repository can be built only now that its paths are known; Repository() and the handlers
  // dereference it, so neither may be used before this line.
  repo_.emplace((std::filesystem::path(env_.Storage.PersistantPath) / kIndexName).string(), tasksDir_,
                pathutil::DravserverPathUtil(env_));
  repairIndex();
  engine_ = webengine::NewModuleEngine(kModuleName);
  engine_.engine->Use(webengine::PrivateAuthValidator(env_.Communication.PrivateCommsToken));
  Register();
  // Comes after Register, because the schema is written from the docs that the routes fill in.
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, kModuleName);
  // Start returns nothing, so a failure to listen shows only in the log.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kModuleName) + ": " + st.error().Message());
  }
}

// The result has three outcomes: an error (the index stays damaged and the module starts all the
// same), an empty optional (nothing to mend, no event), or the account of a repair, which goes to
// the log and out as one event.
void PrintListModule::repairIndex() {
  auto repaired = repo_->RepairIndex();
  if (!repaired) {
    SERVER_LOGF("[printlist] the damaged print-list index stays as it is: %v", repaired.error());
    return;
  }
  if (!*repaired) return;
  const IndexRepair& r = **repaired;
  std::string lost;
  for (const std::string& item : r.lost) lost += (lost.empty() ? "" : ", ") + item;
  SERVER_LOGF("[printlist] the print-list index was damaged (%s); kept as %s, %d print lists kept, left out: %s",
              r.error.empty() ? std::string("entries that do not decode") : r.error, r.kept_as,
              static_cast<std::int64_t>(r.kept_lists), lost.empty() ? std::string("everything") : lost);
  // A set error means that the index could not be read as a whole; the event then carries "error".
  // Without it only single entries were dropped, and "lost" lists them, for example: task #2 of
  // print list "Shelf".
  const bool all = !r.error.empty();
  common::Json data = {{"file", std::filesystem::path(r.kept_as).filename().string()}};
  if (all) {
    data["error"] = r.error;
  } else {
    data["lost"] = lost;
  }
  // A sink given to the constructor replaces the event log. The default client is created only
  // when there is something to report.
  EventSink send = addEvent_;
  if (!send) {
    send = [](std::uint32_t code, const std::string& text) {
      return logger::CreateNamedLoggerApiClient(logger::kSourceStorage).AddEvent(code, text);
    };
  }
  if (auto st = send(all ? kIndexLostEvent : kIndexPartlyLostEvent, data.dump()); !st) {
    SERVER_LOGF("[printlist] unable to record the event of the damaged index: %v", st.error());
  }
}

// The handlers capture this, so the module must live as long as its engine serves. In each body
// route a failed Bind has already answered, which is why the handlers have no else branch.
void PrintListModule::Register() {
  using webengine::Context;
  using webengine::Docs;
  webengine::RouteGroup r = engine_.docs->Routes();
  r.GET("/get_all_printlists", [this](Context& c) { AnswerValue(c, repo_->GetAllPrintLists()); },
        Docs::Doc("all print lists", {{200, "[]PrintList"}}));
  r.POST("/get_printlist", [this](Context& c) {
    if (auto req = Bind<GetPrintList>(c)) AnswerValue(c, repo_->GetPrintList(req->id));
  }, Docs::Doc("one print list; body GetPrintListRequest", {{200, "PrintList"}}));
  r.PUT("/create_printlist", [this](Context& c) {
    if (auto req = Bind<PrintList>(c)) Answer(c, repo_->CreatePrintList(*req));
  }, Docs::Doc("create a print list; body PrintList", {{200, ""}}));
  r.PUT("/update_printlist", [this](Context& c) {
    if (auto req = Bind<PrintList>(c)) Answer(c, repo_->UpdatePrintList(*req));
  }, Docs::Doc("replace a print list's name and tasks; body PrintList", {{200, ""}}));
  r.DELETE("/delete_printlist", [this](Context& c) {
    if (auto req = Bind<DeletePrintListRequest>(c)) Answer(c, repo_->DeletePrintList(req->id));
  }, Docs::Doc("delete a print list; body DeletePrintListRequest", {{200, ""}}));
  r.PUT("/add_task", [this](Context& c) {
    if (auto req = Bind<TaskRequest>(c)) Answer(c, repo_->AddTask(req->print_list_id, req->task));
  }, Docs::Doc("add a task; body AddTaskRequest", {{200, ""}}));
  r.POST("/get_task", [this](Context& c) {
    if (auto req = Bind<TaskRef>(c)) AnswerValue(c, repo_->GetTask(req->print_list_id, req->task_uid));
  }, Docs::Doc("one task; body GetTaskRequest", {{200, "Task"}}));
  r.PATCH("/increment_task_counter", [this](Context& c) {
    if (auto req = Bind<TaskRef>(c)) Answer(c, repo_->IncrementCompletedTaskCounter(req->print_list_id, req->task_uid));
  }, Docs::Doc("count one printed copy; body IncrementTaskCounterRequest", {{200, ""}}));
  r.PUT("/update_task", [this](Context& c) {
    if (auto req = Bind<TaskRequest>(c)) Answer(c, repo_->UpdateTask(req->print_list_id, req->task));
  }, Docs::Doc("replace a task; body UpdateTaskRequest", {{200, ""}}));
  r.DELETE("/delete_task", [this](Context& c) {
    if (auto req = Bind<TaskRef>(c)) Answer(c, repo_->DeleteTask(req->print_list_id, req->task_uid));
  }, Docs::Doc("delete a task; body DeleteTaskRequest", {{200, ""}}));

  // Backup, restore and reset replace or remove the user's data: only the server's own
  // modules (the backup manager) may ask, with the private token, and archives lie only
  // on removable media.
  auto privileged = [](Context& c) {
    // Answers the 403 itself, so a handler that gets false must return without writing a second
    // answer.
    if (webengine::HasPrivateAuth(c)) return true;
    c.Error(Refusal(403, "private token required"));
    return false;
  };
  r.PUT("/bacukupAll", [this, privileged](Context& c) {
    // The token is judged first, so a caller without it learns nothing about a running print.
    if (!privileged(c) || !printguard::Allow(c)) return;
    auto path = BackupPath(c);
    if (!path) return;
    auto where = ArchiveLocation(*path, roots_(env_));
    // The error already carries its code, 403 or 400, and is passed on as it is; Answer would turn
    // it into a 500.
    if (!where) return c.Error(where.error());
    Answer(c, BackupAll(*repo_, *where));
  }, Docs::Doc("back all print lists up; body BackupRequest", {{200, ""}}));
  r.PUT("/loadAll", [this, privileged](Context& c) {
    if (!privileged(c) || !printguard::Allow(c)) return;
    auto path = BackupPath(c);
    if (!path) return;
    auto where = ArchiveLocation(*path, roots_(env_));
    if (!where) return c.Error(where.error());
    Answer(c, LoadAll(*repo_, *where));
  }, Docs::Doc("restore all print lists; body BackupRequest", {{200, ""}}));
  // Needs neither token nor print guard, as it only reports a size.
  r.GET("/calculateSpace", [this](Context& c) { AnswerValue(c, CalculateSpace(*repo_)); },
        Docs::Doc("bytes the print lists take", {{200, "int64"}}));
  // Takes no path from the caller, so the token and the print guard are its only conditions.
  r.POST("/reset", [this, privileged](Context& c) {
    if (!privileged(c) || !printguard::Allow(c)) return;
    Answer(c, ResetAll(*repo_));
  }, Docs::Doc("remove every print list", {{200, ""}}));
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<PrintListModule>(); }

}  // namespace varnod::modules::printlist
