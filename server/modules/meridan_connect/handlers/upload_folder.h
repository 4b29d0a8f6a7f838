// The slicer's uploads: the TFTP write handler that receives each file into a
// temporary in the upload folder and publishes it under its name only once the whole
// transfer has arrived and is on disk.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/meridan_connect/handlers/tftp_server.h"
#include "server/modules/meridan_connect/handlers/task_files.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

// The jobs being printed (PrintingJobs of the module).
using PrintingJobsFn = std::function<std::vector<std::string>()>;

// Where an upload whose path is a job being printed waits for the print to end.
inline constexpr char kHeldUploadsFolder[] = ".~held";

class UploadFolder {
 public:
  // `upload_mu` serialises everything that renames into, imports from or deletes in
  // the upload folder; it is taken only for the publishing rename and for putting
  // held uploads in place. `printing` names the jobs that no upload may replace (none
  // when empty).
  UploadFolder(TaskFolders folders, std::mutex& upload_mu, protocol::ModuleLog& log, PrintingJobsFn printing = {})
      : folders_(std::move(folders)), upload_mu_(upload_mu), log_(log), printing_(std::move(printing)) {}

  const TaskFolders& folders() const { return folders_; }
  protocol::ModuleLog& log() const { return log_; }
  std::string heldDir() const { return folders_.upload_dir + "/" + kHeldUploadsFolder; }

  // The TFTP write handler. A transfer that fails at any point leaves the final path as
  // it was and no temporary behind; a complete one replaces an older file atomically.
  // A complete upload under the path of a job being printed does not replace it: the
  // print (and whatever reopens its job by path: tool-change forks, the time left, a
  // power-cut restore) keeps reading the job it started with. The upload is held in
  // the held folder and put in place by ReleaseHeldUploads once the print has ended;
  // the transfer itself succeeds.
  common::Status HandleUpload(const std::string& name, TftpIncoming& transfer);

  // Puts every held upload whose job no longer prints in place; gives how many still
  // wait. Held uploads survive a restart: the next start puts them in place unless the
  // print (one a power cut interrupted) is still under way.
  int ReleaseHeldUploads();
  // Whether an upload may be waiting in the held folder.
  bool mayHoldUploads() const { return held_.load(); }

  // Removes what uploads cut off by a power cut or a killed server left in the upload
  // folder. Call before the TFTP server starts.
  void SweepStaleTemporaries() const;

 private:
  common::Status Publish(const std::string& temporary, const std::string& final_path);
  common::Status Hold(const std::string& temporary, const std::string& name);
  std::vector<std::string> printingJobs() const { return printing_ ? printing_() : std::vector<std::string>{}; }

  TaskFolders folders_;
  std::mutex& upload_mu_;
  protocol::ModuleLog& log_;
  PrintingJobsFn printing_;
  // Set under upload_mu_ when an upload is held, and at start (a restart may find some).
  std::atomic<bool> held_{true};
};

// Serves uploads on `options` until the server fails or `options.stop` fires. Held
// uploads are put in place before serving and then checked every `held_check` while
// any wait.
void ListenTftp(UploadFolder& uploads, TftpServerOptions options,
                std::chrono::milliseconds held_check = std::chrono::seconds(1));

// The module's TFTP task: uploads into the module's upload folder on UDP `port` of
// every interface until `stop` fires.
void listenTFTP(MeridanConnect& m, int port, const common::Signal& stop);

}  // namespace varnod::modules::meridan_connect
