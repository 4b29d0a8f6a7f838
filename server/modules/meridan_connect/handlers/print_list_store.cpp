#include "server/modules/meridan_connect/handlers/print_list_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <shared_mutex>

#include "common/fileutil.h"
#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/handlers/print_list_file.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"

namespace varnod::modules::meridan_connect {

namespace {

bool IsMplName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".mpl";
}

// The sorted names of the ".mpl" files of `dir` (sub-folders skipped); none when the
// folder does not exist.
common::Result<std::vector<std::string>> MplFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return names;
    return common::Fail(common::Errorf(common::kFileError, "open %s: %s", dir, std::string(std::strerror(errno))));
  }
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!IsMplName(name)) continue;
    struct stat st{};
    if (::stat(JoinPath(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

common::Result<protocol::Bytes> ReadBytes(const std::string& path) {
  const std::string text = TRY(common::ReadFileText(path));
  return protocol::Bytes(text.begin(), text.end());
}

}  // namespace

protocol::Bytes GUIDBytes(const protocol::GUID& g) { return protocol::Bytes(g.begin(), g.end()); }

PrintListStore::PrintListStore(MeridanConnect& m) : m_(m), folders_(MakeTaskFolders(m.env.Storage)) {}

bool PrintListStore::resolve() {
  if (m_.printListClient.port() == 0) m_.printListClient.setPort(m_.resolveModule(printlist::kModuleName));
  return m_.printListClient.port() != 0;
}

std::vector<std::string> PrintListStore::printingJobs() const { return PrintingJobs(m_); }

std::vector<std::string> PrintingJobs(MeridanConnect& m) {
  std::vector<std::string> jobs;
  {
    std::shared_lock lock(m.stateMu);
    if (!m.currentPlaybackTaskPath.empty()) jobs.push_back(m.currentPlaybackTaskPath);
  }
  // The cached path lags a print started from the touchscreen by up to a refresh; the
  // store has the job from its start on.
  const storage::Storage& store = storage::SharedStorage();
  if (store.GetPrintInProgress().value_or(false)) {
    if (common::Result<std::string> last = store.GetLastPrintPath(); last && !last->empty()) jobs.push_back(*last);
  }
  return jobs;
}

TaskPlacement PrintListStore::place(const std::vector<protocol::GUID>& candidates, const protocol::GUID& g, int type) {
  return MoveUploadedTaskToGuid(folders_, candidates, g, type, m_.log, printingJobs());
}

std::vector<printlist::PrintList> PrintListStore::getAllPrintLists() {
  std::lock_guard lock(m_.uploadMu);
  return getAllPrintListsLocked();
}

std::vector<printlist::PrintList> PrintListStore::getAllPrintListsLocked() {
  if (!resolve()) {
    m_.log.Printf("printlist module is not available");
    return {};
  }
  common::Result<std::vector<printlist::PrintList>> lists = client().GetAllPrintLists();
  if (!lists) {
    m_.log.Printf("failed to list printlists: %v", lists.error());
    return {};
  }
  if (importUploadedPrintLists(*lists)) {
    lists = client().GetAllPrintLists();
    if (!lists) {
      m_.log.Printf("failed to refresh printlists after import: %v", lists.error());
      return {};
    }
  }
  for (printlist::PrintList& list : *lists) {
    bool changed = false;
    for (printlist::Task& task : list.tasks) {
      if (DirOf(task.task_path) != folders_.legacy_dir) continue;
      const protocol::GUID g = protocol::guidFromID(task.uid);
      const std::string p = place({g}, g, task.taskType).path;
      struct stat st{};
      if (p != task.task_path && ::stat(p.c_str(), &st) == 0) {
        task.task_path = p;
        changed = true;
      }
    }
    if (!changed) continue;
    if (const common::Status saved = client().UpdatePrintList(list); !saved) {
      m_.log.Printf("save migrated tasks: %v", saved.error());
    }
  }
  if (m_.activePrintListID.empty() && !lists->empty()) m_.activePrintListID = lists->front().id;
  return *lists;
}

bool PrintListStore::importUploadedPrintLists(const std::vector<printlist::PrintList>& lists) {
  const bool a = importPrintListsFrom(lists, folders_.legacy_dir, false);
  std::vector<printlist::PrintList> current = lists;
  if (a) {
    common::Result<std::vector<printlist::PrintList>> fresh = client().GetAllPrintLists();
    if (!fresh) return true;
    current = std::move(*fresh);
  }
  const bool b = importPrintListsFrom(current, folders_.upload_dir, true);
  return a || b;
}

bool PrintListStore::importPrintListsFrom(const std::vector<printlist::PrintList>& lists, const std::string& dir,
                                          bool remove) {
  const common::Result<std::vector<std::string>> names = MplFiles(dir);
  if (!names) {
    m_.log.Printf("failed to scan uploaded printlists in %q: %v", dir, names.error());
    return false;
  }
  std::set<protocol::GUID> known;
  for (const printlist::PrintList& l : lists) known.insert(protocol::guidFromID(l.id));
  bool created = false;
  const auto drop = [&](const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      m_.log.Printf("failed to remove imported printlist upload %q: %v", path,
                    std::string(std::strerror(errno)));
    }
  };
  for (const std::string& name : *names) {
    const std::string path = JoinPath(dir, name);
    const common::Result<protocol::Bytes> bytes = ReadBytes(path);
    if (!bytes) {
      m_.log.Printf("failed to read uploaded printlist %q: %v", path, bytes.error());
      continue;
    }
    const std::string fallback = name.substr(0, name.rfind('.'));
    std::vector<std::string> kept;
    const common::Result<printlist::PrintList> list =
        parseUploadedPrintList(*bytes, fallback, [this, &kept](const protocol::GUID& g, int type) {
          const TaskPlacement placed = place({g}, g, type);
          if (placed.keptPrintingJob) kept.push_back(protocol::guidToID(g));
          return placed.path;
        });
    if (!list) {
      m_.log.Printf("failed to parse uploaded printlist %q: %v", path, list.error());
      continue;
    }
    // A task whose job prints keeps that job, and its new upload waits: the list is not
    // taken in with the old job in its place; its file stays for a read after the print.
    if (!kept.empty()) {
      for (const std::string& uid : kept) m_.log.Printf("task %q is not replaced while its job prints", uid);
      m_.log.Printf("uploaded printlist %q waits for the print to end", path);
      continue;
    }
    const protocol::GUID g = protocol::guidFromID(list->id);
    if (known.contains(g)) {
      if (remove) drop(path);
      continue;
    }
    if (const common::Status made = client().CreatePrintList(*list); !made) {
      m_.log.Printf("failed to import uploaded printlist %q: %v", path, made.error());
      continue;
    }
    known.insert(g);
    m_.log.Printf("imported uploaded printlist %q as %q", path, list->id);
    if (remove) drop(path);
    created = true;
  }
  return created;
}

std::optional<printlist::PrintList> PrintListStore::ensureActivePrintList() {
  const std::vector<printlist::PrintList> lists = getAllPrintLists();
  if (!lists.empty()) {
    if (!m_.activePrintListID.empty()) {
      for (const printlist::PrintList& l : lists) {
        if (l.id == m_.activePrintListID) return l;
      }
    }
    m_.activePrintListID = lists.front().id;
    return lists.front();
  }
  if (!resolve()) return std::nullopt;
  printlist::PrintList fresh{kDefaultPrintListName, protocol::guidToID(kDefaultPrintListGUID), {}};
  if (const common::Status made = client().CreatePrintList(fresh); !made) {
    m_.log.Printf("failed to create default printlist: %v", made.error());
    return std::nullopt;
  }
  m_.activePrintListID = fresh.id;
  return fresh;
}

std::optional<printlist::PrintList> PrintListStore::printListByGUID(const protocol::GUID& g) {
  const std::string id = protocol::guidToID(g);
  if (!resolve()) return std::nullopt;
  if (common::Result<printlist::PrintList> found = client().GetPrintList(id)) return *found;
  for (const printlist::PrintList& l : getAllPrintLists()) {
    if (protocol::guidFromID(l.id) == g) return l;
  }
  m_.log.Printf("printlist guid % X is not known", GUIDBytes(g));
  return std::nullopt;
}

std::optional<printlist::PrintList> PrintListStore::ensurePrintListByGUID(const protocol::GUID& g,
                                                                          const std::string& name) {
  if (std::optional<printlist::PrintList> found = printListByGUID(g)) return found;
  if (!resolve()) return std::nullopt;
  std::string n(TrimBlanks(name));
  if (n.empty()) n = kNewPrintListName;
  printlist::PrintList fresh{n, protocol::guidToID(g), {}};
  if (const common::Status made = client().CreatePrintList(fresh); !made) {
    m_.log.Printf("failed to create printlist %q: %v", fresh.id, made.error());
    return std::nullopt;
  }
  return fresh;
}

std::optional<std::vector<printlist::Task>> PrintListStore::insertPrintListTask(std::vector<printlist::Task> tasks,
                                                                                const printlist::Task& task,
                                                                                const protocol::GUID& anchor) {
  std::vector<printlist::Task> rest;
  for (printlist::Task& t : tasks) {
    if (t.uid != task.uid) rest.push_back(std::move(t));
  }
  std::size_t index = 0;
  if (anchor != protocol::GUID{}) {
    const auto it = std::find_if(rest.begin(), rest.end(),
                                 [&](const printlist::Task& t) { return protocol::guidFromID(t.uid) == anchor; });
    if (it == rest.end()) return std::nullopt;
    index = static_cast<std::size_t>(it - rest.begin()) + 1;
  }
  rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(index), task);
  return rest;
}

protocol::ResultCode PrintListStore::addPrintListTask(const std::string& list_id,
                                                      const protocol::InsertTaskRequest& request) {
  if (!resolve()) return protocol::ResultCode::kDone;
  common::Result<printlist::PrintList> list = client().GetPrintList(list_id);
  if (!list) {
    m_.log.Printf("failed to get printlist %q: %v", list_id, list.error());
    return protocol::ResultCode::kDone;
  }
  const int type = static_cast<int>(request.TaskType);
  printlist::Task task;
  task.uid = protocol::guidToID(request.Guid);
  task.name = request.TaskName;
  const TaskPlacement placed = place({request.Guid}, request.Guid, type);
  if (placed.keptPrintingJob) {
    m_.log.Printf("task %q is not replaced while its job prints", task.uid);
    return protocol::ResultCode::kBusy;
  }
  task.task_path = placed.path;
  task.taskType = type;
  task.print_qty = request.QtyToPrint;
  task.printed_qty = request.QtyPrinted;
  std::optional<std::vector<printlist::Task>> tasks = insertPrintListTask(list->tasks, task, request.GUIDFrom);
  if (!tasks) {
    m_.log.Printf("failed to insert task %q after unknown task %q in printlist %q", task.uid,
                  protocol::guidToID(request.GUIDFrom), list_id);
    return protocol::ResultCode::kDone;
  }
  list->tasks = std::move(*tasks);
  if (const common::Status saved = client().UpdatePrintList(*list); !saved) {
    m_.log.Printf("failed to update printlist %q: %v", list_id, saved.error());
  }
  return protocol::ResultCode::kDone;
}

std::optional<std::pair<std::string, printlist::Task>> PrintListStore::findTaskByGUID(const protocol::GUID& g) {
  const std::string id = protocol::guidToID(g);
  const std::vector<printlist::PrintList> lists = getAllPrintLists();
  const auto matches = [&](const printlist::Task& t) { return t.uid == id || protocol::guidFromID(t.uid) == g; };
  if (!m_.activePrintListID.empty()) {
    for (const printlist::PrintList& l : lists) {
      if (l.id != m_.activePrintListID) continue;
      for (const printlist::Task& t : l.tasks) {
        if (matches(t)) return std::make_pair(l.id, t);
      }
    }
  }
  for (const printlist::PrintList& l : lists) {
    for (const printlist::Task& t : l.tasks) {
      if (matches(t)) return std::make_pair(l.id, t);
    }
  }
  m_.log.Printf("task guid % X is not known", GUIDBytes(g));
  return std::nullopt;
}

void PrintListStore::deletePrintListTask(const protocol::GUID& g) {
  const auto found = findTaskByGUID(g);
  if (!found || !resolve()) return;
  if (const common::Status st = client().DeleteTask(found->first, found->second.uid); !st) {
    m_.log.Printf("failed to delete task %q from printlist %q: %v", found->second.uid, found->first,
                  st.error());
  }
}

common::Status PrintListStore::removeLegacyPrintList(const protocol::GUID& g) {
  const std::vector<std::string> names = TRY(MplFiles(folders_.legacy_dir));
  for (const std::string& name : names) {
    const std::string path = JoinPath(folders_.legacy_dir, name);
    const protocol::Bytes bytes = TRY(ReadBytes(path));
    if (!printListFileHasGUID(bytes, g)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return common::Fail(common::Errorf(common::kFileError, "remove %s: %s", path, std::string(std::strerror(errno))));
    }
  }
  return common::Ok();
}

void PrintListStore::deletePrintList(const protocol::GUID& g) {
  const std::optional<printlist::PrintList> list = printListByGUID(g);
  if (!list || !resolve()) return;
  std::lock_guard lock(m_.uploadMu);
  if (const common::Status removed = removeLegacyPrintList(g); !removed) {
    m_.log.Printf("failed to remove legacy printlist %q: %v", list->id, removed.error());
    return;
  }
  if (const common::Status st = client().DeletePrintList(list->id); !st) {
    m_.log.Printf("failed to delete printlist %q: %v", list->id, st.error());
    return;
  }
  if (m_.activePrintListID == list->id) m_.activePrintListID.clear();
}

void PrintListStore::renamePrintList(const protocol::GUID& g, const std::string& name) {
  const std::string n(TrimBlanks(name));
  if (n.empty() || !resolve()) return;
  std::optional<printlist::PrintList> list = printListByGUID(g);
  if (!list) return;
  list->name = n;
  if (const common::Status st = client().UpdatePrintList(*list); !st) {
    m_.log.Printf("failed to rename printlist %q to %q: %v", list->id, n, st.error());
  }
}

void PrintListStore::renamePrintListTask(const protocol::GUID& g, const std::string& name) {
  const std::string n(TrimBlanks(name));
  if (n.empty() || !resolve()) return;
  auto found = findTaskByGUID(g);
  if (!found) return;
  found->second.name = n;
  if (const common::Status st = client().UpdateTask(found->first, found->second); !st) {
    m_.log.Printf("failed to rename task %q to %q: %v", found->second.uid, n, st.error());
  }
}

void PrintListStore::changePrintListTaskQty(const protocol::GUID& g, std::uint16_t qty) {
  auto found = findTaskByGUID(g);
  if (!found || !resolve()) return;
  found->second.print_qty = qty;
  if (const common::Status st = client().UpdateTask(found->first, found->second); !st) {
    m_.log.Printf("failed to change task %q qty to %d: %v", found->second.uid, static_cast<int>(qty),
                  st.error());
  }
}

}  // namespace varnod::modules::meridan_connect
