#include "server/modules/meridan_connect/handlers/upload_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"

namespace varnod::modules::meridan_connect {

namespace {

common::Error ErrnoError(const char* what, const std::string& path) {
  return common::Errorf(common::kFileError, "%s %s: %s", what, path, std::string(std::strerror(errno)));
}

}  // namespace

common::Status UploadFolder::HandleUpload(const std::string& name, TftpIncoming& transfer) {
  const common::Result<std::string> checked = CheckWireName(name);
  if (!checked) {
    log_.Printf("rejected TFTP upload %q: %v", name, checked.error());
    return common::Fail(checked.error());
  }
  const std::string& dir = folders_.upload_dir;
  // An upload is answered once it is stored: a folder made for it must outlive a power cut.
  if (auto made = common::CreateDirectoriesDurably(dir, 0777); !made) {
    const common::Error err = common::Errorf(common::kFileError, "%w", made.error());
    log_.Printf("failed to create TFTP upload directory %q: %v", dir, err);
    return common::Fail(err);
  }
  const std::string final_path = TRY(PathInFolder(dir, *checked));
  common::Result<common::Temporary> temp = common::CreateTemporary(AT_FDCWD, dir + "/", *checked, 0600);
  if (!temp) {
    log_.Printf("failed to open TFTP upload %q: %v", final_path, temp.error());
    return common::Fail(temp.error());
  }
  const std::string remote = transfer.RemoteAddress();
  log_.Printf("receiving TFTP upload %q from %s", final_path, remote);

  common::Result<std::uint64_t> got = transfer.ReceiveTo(temp->fd);
  // The data must be on disk before the rename publishes it, or a power cut right after
  // could leave a published file with holes.
  std::optional<common::Error> failure;
  if (!got) failure = got.error();
  if (::fsync(temp->fd) != 0 && !failure) failure = ErrnoError("sync", temp->path);
  if (::close(temp->fd) != 0 && !failure) failure = ErrnoError("close", temp->path);
  if (failure) {
    if (::unlink(temp->path.c_str()) != 0 && errno != ENOENT) {
      log_.Printf("failed to remove incomplete TFTP upload %q: %v", temp->path,
                   ErrnoError("remove", temp->path));
    }
    log_.Printf("TFTP upload %q from %s failed after %d bytes: %v", final_path, remote,
                 static_cast<std::int64_t>(transfer.received()), *failure);
    return common::Fail(*failure);
  }
  const common::Status published = Publish(temp->path, final_path);
  if (!published) {
    ::unlink(temp->path.c_str());
    log_.Printf("failed to publish TFTP upload %q: %v", final_path, published.error());
    return published;
  }
  log_.Printf("received TFTP upload %q from %s: %d bytes", final_path, remote,
               static_cast<std::int64_t>(*got));
  return common::Ok();
}

common::Status UploadFolder::Publish(const std::string& temporary, const std::string& final_path) {
  {
    std::lock_guard lock(upload_mu_);
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) return common::Fail(ErrnoError("rename", final_path));
  }
  // The file is in place; an unsynced directory entry only risks this rename on a power
  // cut, which the slicer then repeats.
  if (const common::Status synced = common::SyncDirectory(folders_.upload_dir); !synced) {
    log_.Printf("failed to sync TFTP upload directory %q: %v", folders_.upload_dir, synced.error());
  }
  return common::Ok();
}

void UploadFolder::SweepStaleTemporaries() const {
  const common::Result<int> removed = common::RemoveStaleTemporaries(folders_.upload_dir);
  if (!removed) log_.Printf("failed to sweep interrupted uploads: %v", removed.error());
}

void ListenTftp(UploadFolder& uploads, TftpServerOptions options) {
  const int port = options.port;
  uploads.SweepStaleTemporaries();
  TftpServer server(std::move(options),
                    [&uploads](const std::string& name, TftpIncoming& t) { return uploads.HandleUpload(name, t); });
  const common::Status listening = server.Listen();
  if (!listening) {
    uploads.log().Printf("failed to listen for TFTP uploads on UDP :%d: %v", port, listening.error());
    return;
  }
  uploads.log().Printf("TFTP upload server listening on UDP :%d", port);
  const common::Status served = server.Serve();
  uploads.log().Printf("TFTP upload server stopped: %v",
               served ? std::string("server stopped") : served.error().Message());
}

void listenTFTP(MeridanConnect& m, int port, const common::Signal& stop) {
  UploadFolder uploads(MakeTaskFolders(m.env.Storage), m.uploadMu, m.log);
  TftpServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.stop = &stop;
  ListenTftp(uploads, std::move(options));
}

void MeridanConnect::startTFTPServer() {
  startTask("merconn-tftp", [this] { listenTFTP(*this, options().tftpPort, stopping()); });
}

}  // namespace varnod::modules::meridan_connect
