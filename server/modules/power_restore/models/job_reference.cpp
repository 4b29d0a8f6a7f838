/*
 * Keeps a small JSON record of the job being printed, so that it can be recognised later.
 * RememberJob writes it first; MovePrint and RecalledJob depend on it being there. NamesPrint
 * compares paths, MatchesJob the file itself.
 */
#include "server/modules/power_restore/models/job_reference.h"

#include <chrono>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"

namespace varnod::modules::power_restore {

namespace {

// "/data" and "/data/" give the same file; an empty directory gives the bare name, relative to the
// working directory.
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

namespace {

common::Status Write(const std::string& persistent_path, const JobReference& ref) {
  return common::WriteFileAtomic(FileIn(persistent_path), common::Json(ref).dump(), 0600);
}

}  // namespace

common::Status RememberJob(const std::string& persistent_path, const std::string& job_path) {
  auto ref = TRY(ReferenceOf(job_path));
  ref.print_path = job_path;
  return Write(persistent_path, ref);
}

common::Status MovePrint(const std::string& persistent_path, const std::string& print_path) {
  // Only the print path changes: the job's path, size and time stay as remembered, and the job
  // file isn't looked at again.
  auto ref = TRY(RecalledJob(persistent_path));
  ref.print_path = print_path;
  return Write(persistent_path, ref);
}

common::Result<JobReference> RecalledJob(const std::string& persistent_path) {
  const std::string path = FileIn(persistent_path);
  const std::string text = TRY(common::ReadFileText(path));
  auto json = common::JsonParse(text);
  // Valid JSON such as [1] is refused here; an object with unfit fields throws below and becomes
  // an error too.
  if (!json || !json->is_object()) return common::Fail(common::Errorf("%s: not a job reference", path));
  try {
    return json->get<JobReference>();
  } catch (const std::exception& e) {
    return common::Fail(common::Errorf("%s: %s", path, e.what()));
  }
}

bool NamesPrint(const JobReference& ref, const std::string& stored_print_path) {
  // A recorded print path decides alone; the rest serves references without one.
  if (!ref.print_path.empty()) return ref.print_path == stored_print_path;
  if (ref.path == stored_print_path) return true;
  // The copy in the print cache is named "<token>_<the job's name>".
  namespace fs = std::filesystem;
  const fs::path stored(stored_print_path);
  const std::string name = fs::path(ref.path).filename().string();
  // For the job "/jobs/a.gcode", "/x/print_cache/7_a.gcode" matches.
  return !name.empty() && stored.parent_path().filename() == "print_cache" &&
         stored.filename().string().ends_with("_" + name);
}

// The path plays no part, so a moved file still matches if its size and time are unchanged. A file
// that can't be examined doesn't match.
bool MatchesJob(const JobReference& ref, const std::string& candidate) {
  auto now = ReferenceOf(candidate);
  return now && now->size == ref.size && now->mtime_ns == ref.mtime_ns;
}

}  // namespace varnod::modules::power_restore
