// What identifies the job that a print started with: its path, size and modification
// time, kept in a small file of its own in the persistent path. The print module
// records it at every new start; power-loss restore reads it back when the stored job
// path is gone and a file with the same relative path turns up on another USB drive:
// that file is printed from the middle only when it is the same job (the same drive
// mounted under another name keeps both values).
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
  bool operator==(const JobReference&) const = default;
  JSON_RECORD(JobReference, path, size, mtime_ns)
};

// The reference of the file at `job_path` as it is now.
common::Result<JobReference> ReferenceOf(const std::string& job_path);
// Replaces the recorded reference with that of `job_path` (atomically, in
// `persistent_path`).
common::Status RememberJob(const std::string& persistent_path, const std::string& job_path);
// The recorded reference.
common::Result<JobReference> RecalledJob(const std::string& persistent_path);
// Whether `candidate` has the size and modification time that `ref` recorded.
bool MatchesJob(const JobReference& ref, const std::string& candidate);

}  // namespace varnod::modules::power_restore
