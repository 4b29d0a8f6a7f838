// The slicer's uploads: the TFTP write handler that receives each file into a
// temporary in the upload folder and publishes it under its name only once the whole
// transfer has arrived and is on disk.
#pragma once

#include <mutex>
#include <string>

#include "common/error.h"
#include "server/modules/meridan_connect/handlers/tftp_server.h"
#include "server/modules/meridan_connect/handlers/task_files.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

class UploadFolder {
 public:
  // `upload_mu` serialises everything that renames into, imports from or deletes in
  // the upload folder; it is taken only for the publishing rename.
  UploadFolder(TaskFolders folders, std::mutex& upload_mu, protocol::ModuleLog& log)
      : folders_(std::move(folders)), upload_mu_(upload_mu), log_(log) {}

  const TaskFolders& folders() const { return folders_; }
  protocol::ModuleLog& log() const { return log_; }

  // The TFTP write handler. A transfer that fails at any point leaves the final path as
  // it was and no temporary behind; a complete one replaces an older file atomically.
  common::Status HandleUpload(const std::string& name, TftpIncoming& transfer);

  // Removes what uploads cut off by a power cut or a killed server left in the upload
  // folder. Call before the TFTP server starts.
  void SweepStaleTemporaries() const;

 private:
  common::Status Publish(const std::string& temporary, const std::string& final_path);

  TaskFolders folders_;
  std::mutex& upload_mu_;
  protocol::ModuleLog& log_;
};

// Serves uploads on `options` until the server fails or `options.stop` fires.
void ListenTftp(UploadFolder& uploads, TftpServerOptions options);

// The module's TFTP task: uploads into the module's upload folder on UDP `port` of
// every interface until `stop` fires.
void listenTFTP(MeridanConnect& m, int port, const common::Signal& stop);

}  // namespace varnod::modules::meridan_connect
