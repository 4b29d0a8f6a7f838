// The client of the print-list module, as the touchscreen lists print lists and their
// tasks. Its users fill `port` from ResolveModule("printlist").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::modules::printlist {

struct PrintlistApiClient {
  int port = 0;

  // GET "/get_all_printlists".
  common::Result<std::vector<PrintList>> GetAllPrintLists() const;
  // POST "/get_printlist" with {"id"}.
  common::Result<PrintList> GetPrintList(const std::string& id) const;
  common::Status CreatePrintList(const PrintList& list) const;
  common::Status UpdatePrintList(const PrintList& list) const;
  common::Status DeletePrintList(const std::string& id) const;
  common::Status AddTask(const std::string& list_id, const Task& task) const;
  common::Result<Task> GetTask(const std::string& list_id, const std::string& uid) const;
  common::Status UpdateTask(const std::string& list_id, const Task& task) const;
  common::Status DeleteTask(const std::string& list_id, const std::string& uid) const;
  common::Status IncrementCompletedTaskCounter(const std::string& list_id, const std::string& uid) const;
  // Backup, restore and reset take the server's private token (the backup manager's);
  // the archive lies on removable media.
  common::Status BackupAll(const std::string& path, const std::string& token) const;
  common::Status LoadAll(const std::string& path, const std::string& token) const;
  common::Result<std::int64_t> CalculateSpace() const;
  common::Status ResetAll(const std::string& token) const;
};

}  // namespace varnod::modules::printlist
