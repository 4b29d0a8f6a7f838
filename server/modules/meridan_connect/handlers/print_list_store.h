// The slicer link's layer over the print-list module: GUIDs to lists and tasks, the
// active list, and where each task's job file lives. It keeps no copy of the lists:
// every operation reads them afresh and writes them back. No operation reports an
// error to its caller; failures go to the module log and show as "not found".
//
// All of it runs on the command server's task. `uploadMu` is held by getAllPrintLists
// for its whole run and by deletePrintList around the removal; it is not re-entrant,
// so nothing that reads all lists may run while it is held.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/modules/meridan_connect/handlers/task_files.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

inline constexpr char kDefaultPrintListName[] = "default-printlist";
inline constexpr protocol::GUID kDefaultPrintListGUID = {0x2a, 0x4f, 0x74, 0xe8, 0xa4, 0x20, 0x43, 0xa8,
                                                         0xb5, 0x29, 0x3b, 0x0f, 0x57, 0x12, 0xa6, 0x01};
inline constexpr char kNewPrintListName[] = "Print list";

class PrintListStore {
 public:
  explicit PrintListStore(MeridanConnect& m);

  const TaskFolders& folders() const { return folders_; }

  std::vector<printlist::PrintList> getAllPrintLists();
  std::optional<printlist::PrintList> ensureActivePrintList();
  std::optional<printlist::PrintList> printListByGUID(const protocol::GUID& g);
  std::optional<printlist::PrintList> ensurePrintListByGUID(const protocol::GUID& g, const std::string& name);
  // kBusy when the task's job is being printed and a fresh upload would replace it: the
  // list stays as it was and the upload waits for the next insert.
  protocol::ResultCode addPrintListTask(const std::string& list_id, const protocol::InsertTaskRequest& request);
  // (list id, task) of the first task that matches, the active list searched first.
  std::optional<std::pair<std::string, printlist::Task>> findTaskByGUID(const protocol::GUID& g);
  void deletePrintListTask(const protocol::GUID& g);
  void deletePrintList(const protocol::GUID& g);
  void renamePrintList(const protocol::GUID& g, const std::string& name);
  void renamePrintListTask(const protocol::GUID& g, const std::string& name);
  void changePrintListTaskQty(const protocol::GUID& g, std::uint16_t qty);

  // The tasks with `task` placed after the first task whose GUID is `anchor` (all
  // zero: at the front), an older entry of the same uid removed first; none when no
  // task matches the anchor.
  static std::optional<std::vector<printlist::Task>> insertPrintListTask(std::vector<printlist::Task> tasks,
                                                                         const printlist::Task& task,
                                                                         const protocol::GUID& anchor);

  // Imports the ".mpl" files of the legacy folder (kept) and of the upload folder
  // (removed once their list exists); true when a list was created. A file one of whose
  // tasks brings a new upload for the job being printed is left alone, as the insert of
  // such a task is refused: it is imported at a read after the print has ended.
  bool importUploadedPrintLists(const std::vector<printlist::PrintList>& lists);
  bool importPrintListsFrom(const std::vector<printlist::PrintList>& lists, const std::string& dir, bool remove);

  // Removes the legacy ".mpl" files whose header carries `g`.
  common::Status removeLegacyPrintList(const protocol::GUID& g);

 private:
  // Resolves the print-list module when its port is still unknown; false when it stays so.
  bool resolve();
  printlist::PrintlistApiClient client() const { return m_.printListClient.get(); }
  std::vector<printlist::PrintList> getAllPrintListsLocked();
  TaskPlacement place(const std::vector<protocol::GUID>& candidates, const protocol::GUID& g, int type);
  // The jobs that a placement must not replace (PrintingJobs).
  std::vector<std::string> printingJobs() const;

  MeridanConnect& m_;
  TaskFolders folders_;
};

// The jobs that nothing may replace under their path: the running playback's, and the
// job of a print that the store still records as under way (one a power cut interrupted).
std::vector<std::string> PrintingJobs(MeridanConnect& m);

// The bytes of a GUID, for the "% X" of log lines.
protocol::Bytes GUIDBytes(const protocol::GUID& g);

}  // namespace varnod::modules::meridan_connect
