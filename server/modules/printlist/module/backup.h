// The print lists' backup archive: every task's job file and the index in one ZIP file.
//
// Entries are "tasks/<n>/<uid><ext>", one per job file (n counts the entries written,
// lists and tasks in order), and last the manifest "printlist.json": the index in compact
// form with each task path replaced by its entry's name. Tasks that share a job file
// share its entry when they share the uid it is named after; a task of another uid gets
// an entry of its own, so that each task's entry is named after it and every archive
// restores. Tasks whose job file is away (a drive not plugged in) are left out.
// Restores extract into a fresh "printlist-tasks-*" folder beside the index and replace
// the index only once everything is in place.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "server/modules/printlist/module/repository.h"

namespace varnod::modules::printlist {

inline constexpr std::uint64_t kMaxManifest = 64ull << 20;
inline constexpr char kManifestName[] = "printlist.json";
// The slicer link's upload folder beside the index; a reset removes it.
inline constexpr char kSlicerUploadDir[] = "merconn-upload";

common::Status BackupAll(PrintListRepository& repo, const std::string& destination);
common::Status LoadAll(PrintListRepository& repo, const std::string& source);
// The whole check of an archive, with every entry read to its end; changes nothing.
common::Status ValidateBackup(const std::string& source);
common::Result<std::int64_t> CalculateSpace(PrintListRepository& repo);
common::Status ResetAll(PrintListRepository& repo);

}  // namespace varnod::modules::printlist
