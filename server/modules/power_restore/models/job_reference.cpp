#include "server/modules/power_restore/models/job_reference.h"

#include <chrono>

#include "common/fileutil.h"
#include "common/format.h"

namespace varnod::modules::power_restore {

namespace {

std::string FileIn(const std::string& dir) {
  return dir.empty() || dir.back() == '/' ? dir + kJobReferenceFile : dir + "/" + kJobReferenceFile;
}

}  // namespace

common::Result<JobReference> ReferenceOf(const std::string& job_path) {
  const auto stamp = TRY(common::StatFile(job_path));
  JobReference ref;
  ref.path = job_path;
  ref.size = stamp.size;
  ref.mtime_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.modified.time_since_epoch()).count();
  return ref;
}

common::Status RememberJob(const std::string& persistent_path, const std::string& job_path) {
  const auto ref = TRY(ReferenceOf(job_path));
  return common::WriteFileAtomic(FileIn(persistent_path), common::Json(ref).dump(), 0600);
}

common::Result<JobReference> RecalledJob(const std::string& persistent_path) {
  const std::string path = FileIn(persistent_path);
  const std::string text = TRY(common::ReadFileText(path));
  auto json = common::JsonParse(text);
  if (!json || !json->is_object()) return common::Fail(common::Errorf("%s: not a job reference", path));
  try {
    return json->get<JobReference>();
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf("%s: %s", path, e.what()));
  }
}

bool MatchesJob(const JobReference& ref, const std::string& candidate) {
  auto now = ReferenceOf(candidate);
  return now && now->size == ref.size && now->mtime_ns == ref.mtime_ns;
}

}  // namespace varnod::modules::power_restore
