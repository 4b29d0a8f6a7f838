// The record of the job whose print the settings store keeps for power-loss restore:
// the job's path, size and modification time and the path the store names for its print
// (the job itself, its copy in the print cache, or a replacement on another drive),
// kept in a small file of its own in the persistent path.
//
// The print module replaces it at every new start, after it has withdrawn the previous
// print's restore point and before it stores the new job, and moves its print path
// before the store's whenever the print goes on from another file. Power-loss restore
// offers a restore only for the print the record names, and reads the job's values
// back: a job still at its path is printed from the middle only when it has not changed
// since (not sliced again under its name), and when the stored job path is gone and a
// file with the same relative path turns up on another USB drive, that file only when it
// is the same job (the same drive mounted under another name keeps both values).
//
// A record written before it named the print (no `print_path`) names it by the job's
// path, or by the job's copy in the print cache, which a print from a copy stores.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::power_restore {

inline constexpr char kJobReferenceFile[] = "power_restore_job.json";

struct JobReference {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string print_path;
  bool operator==(const JobReference&) const = default;
  JSON_RECORD(JobReference, path, size, mtime_ns, print_path)
};

// The reference of the file at `job_path` as it is now.
common::Result<JobReference> ReferenceOf(const std::string& job_path);
// Replaces the record with that of `job_path`, printed from itself (atomically, in
// `persistent_path`).
common::Status RememberJob(const std::string& persistent_path, const std::string& job_path);
// The recorded print goes on from `print_path` (atomically; a missing record stays
// missing).
common::Status MovePrint(const std::string& persistent_path, const std::string& print_path);
// The recorded reference.
common::Result<JobReference> RecalledJob(const std::string& persistent_path);
// Whether the record names the print whose path the settings store keeps.
bool NamesPrint(const JobReference& ref, const std::string& stored_print_path);
// Whether `candidate` has the size and modification time that `ref` recorded.
bool MatchesJob(const JobReference& ref, const std::string& candidate);

}  // namespace varnod::modules::power_restore
