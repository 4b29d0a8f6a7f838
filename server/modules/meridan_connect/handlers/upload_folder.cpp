/*
 * Stores each upload in a temporary, syncs it and renames it over its final path, so a reader
 * finds either the old file or the complete new one. An upload for a job being printed is renamed
 * into the held folder instead, and ReleaseHeldUploads moves it on once that job no longer prints.
 * ListenTftp clears leftovers, releases held files and then serves, while a second thread keeps
 * rechecking the held folder. The renames run under upload_mu_, and held_ spares that thread the
 * folder scan while nothing waits.
 */
#include "server/modules/meridan_connect/handlers/upload_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/sync.h"
#include "server/modules/meridan_connect/handlers/print_list_store.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"

namespace varnod::modules::meridan_connect {

namespace {

// Reads errno, so it has to be called before anything else can overwrite the value of the failed
// call.
common::Error ErrnoError(const char* what, const std::string& path) {
  return common::Errorf(common::kFileError, "%s %s: %s", what, path, std::string(std::strerror(errno)));
}

}  // namespace

common::Status UploadFolder::HandleUpload(const std::string& name, TftpIncoming& transfer) {
  // The name comes from the client, so nothing is created until it has passed; after this the
  // paths are built from the checked name.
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
  // The temporary lies in the upload folder itself because rename works only within one file
  // system.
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
  // The first failure is the one reported, since a later one may just follow from it. The sync and
  // the close run regardless, so the descriptor is released on this path too.
  if (!got) failure = got.error();
  if (::fsync(temp->fd) != 0 && !failure) failure = ErrnoError("sync", temp->path);
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(temp->fd) != 0 && !failure) failure = ErrnoError("close", temp->path);
  if (failure) {
    // A temporary that is already gone is the wanted end state and is not logged.
    if (::unlink(temp->path.c_str()) != 0 && errno != ENOENT) {
      log_.Printf("failed to remove incomplete TFTP upload %q: %v", temp->path,
                   ErrnoError("remove", temp->path));
    }
    log_.Printf("TFTP upload %q from %s failed after %d bytes: %v", final_path, remote,
                 static_cast<std::int64_t>(transfer.received()), *failure);
    return common::Fail(*failure);
  }
  // TFTP has no way to end a transfer with a remark, so the hold is told in the log.
  const bool hold = IsPrintingJob(final_path, printingJobs());
  const common::Status published = hold ? Hold(temp->path, *checked) : Publish(temp->path, final_path);
  // Hold and Publish report failure only up to their rename, and merely log a failed sync after
  // it. On this path the file is thus still under its temporary name and has to be removed.
  if (!published) {
    ::unlink(temp->path.c_str());
    log_.Printf("failed to publish TFTP upload %q: %v", final_path, published.error());
    return published;
  }
  log_.Printf("received TFTP upload %q from %s: %d bytes", final_path, remote,
               static_cast<std::int64_t>(*got));
  if (hold) {
    log_.Printf("held TFTP upload %q: the running print reads that job; it is put in place when the print has ended",
                final_path);
  }
  return common::Ok();
}

common::Status UploadFolder::Hold(const std::string& temporary, const std::string& name) {
  const std::string dir = heldDir();
  if (auto made = common::CreateDirectoriesDurably(dir, 0777); !made) {
    return common::Fail(common::Errorf(common::kFileError, "%w", made.error()));
  }
  // A second upload of the same name replaces the one already waiting, so only the latest is put
  // in place.
  const std::string held = dir + "/" + name;
  {
    // The flag is set under the same lock as the rename. ReleaseHeldUploads holds that lock from
    // its scan to its own write of held_, so it cannot clear the flag for a file that arrived in
    // between.
    std::lock_guard lock(upload_mu_);
    if (::rename(temporary.c_str(), held.c_str()) != 0) return common::Fail(ErrnoError("rename", held));
    held_ = true;
  }
  // The rename changed two directories, the one the entry left and the one it entered, so both are
  // synced.
  for (const std::string& d : {dir, folders_.upload_dir}) {
    if (const common::Status synced = common::SyncDirectory(d); !synced) {
      log_.Printf("failed to sync TFTP upload directory %q: %v", d, synced.error());
    }
  }
  return common::Ok();
}

int UploadFolder::ReleaseHeldUploads() {
  std::lock_guard lock(upload_mu_);
  const std::string dir = heldDir();
  std::error_code ec;
  // The names are collected before anything is moved, because renaming entries away during the
  // iteration could disturb the listing.
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) names.push_back(it->path().filename().string());
  }
  // A missing folder means that nothing was ever held. Any other error counts as one waiting
  // upload and leaves held_ as it was, so a set flag brings another try at the next check.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log_.Printf("failed to read held TFTP uploads in %q: %v", dir, ec.message());
    return 1;
  }
  const std::vector<std::string> printing = names.empty() ? std::vector<std::string>{} : printingJobs();
  int waiting = 0;
  bool moved = false;
  for (const std::string& name : names) {
    const std::string final_path = folders_.upload_dir + "/" + name;
    if (IsPrintingJob(final_path, printing)) {
      ++waiting;
      continue;
    }
    const std::string held = dir + "/" + name;
    if (::rename(held.c_str(), final_path.c_str()) != 0) {
      log_.Printf("failed to put held TFTP upload %q in place: %v", final_path, ErrnoError("rename", final_path));
      // A failed move counts as waiting, so it is tried again. With three held files, one still
      // printing and one failing here, the result is 2 and held_ stays true.
      ++waiting;
      continue;
    }
    moved = true;
    log_.Printf("put held TFTP upload %q in place: its print has ended", final_path);
  }
  // One sync after the loop covers however many files were moved.
  if (moved) {
    if (const common::Status synced = common::SyncDirectory(folders_.upload_dir); !synced) {
      log_.Printf("failed to sync TFTP upload directory %q: %v", folders_.upload_dir, synced.error());
    }
  }
  // False stops the periodic scans until Hold sets the flag again.
  held_ = waiting > 0;
  return waiting;
}

common::Status UploadFolder::Publish(const std::string& temporary, const std::string& final_path) {
  {
    // The lock covers the rename alone; the slower directory sync runs after it is released, so
    // other users of the folder do not wait for the disk.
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
  // A failed sweep is only logged, as leftovers do not prevent new uploads.
  if (!removed) log_.Printf("failed to sweep interrupted uploads: %v", removed.error());
}

void ListenTftp(UploadFolder& uploads, TftpServerOptions options, std::chrono::milliseconds held_check) {
  // Copied before options is moved into the server, because the log messages below still need it.
  const int port = options.port;
  uploads.SweepStaleTemporaries();
  uploads.ReleaseHeldUploads();
  TftpServer server(std::move(options),
                    [&uploads](const std::string& name, TftpIncoming& t) { return uploads.HandleUpload(name, t); });
  const common::Status listening = server.Listen();
  // Returning here is possible without cleanup because the checking thread has not been started
  // yet.
  if (!listening) {
    uploads.log().Printf("failed to listen for TFTP uploads on UDP :%d: %v", port, listening.error());
    return;
  }
  uploads.log().Printf("TFTP upload server listening on UDP :%d", port);
  common::Signal served_end;
  std::thread held = common::StartThread("merconn-held", [&uploads, &served_end, held_check] {
    // The wait doubles as the pause between checks and ends early when the signal fires, so
    // stopping does not have to sit out held_check.
    while (!served_end.WaitFor(held_check)) {
      if (uploads.mayHoldUploads()) uploads.ReleaseHeldUploads();
    }
  });
  const common::Status served = server.Serve();
  // The signal must fire before the join, or the thread would never leave its loop. The join in
  // turn keeps served_end and uploads alive for as long as the thread uses them.
  served_end.Fire();
  held.join();
  uploads.log().Printf("TFTP upload server stopped: %v",
               served ? std::string("server stopped") : served.error().Message());
}

void listenTFTP(MeridanConnect& m, int port, const common::Signal& stop) {
  UploadFolder uploads(MakeTaskFolders(m.env.Storage), m.uploadMu, m.log, [&m] { return PrintingJobs(m); });
  TftpServerOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.stop = &stop;
  // This blocks until serving has ended, so the local uploads and the stop signal behind
  // options.stop stay valid while the server uses them.
  ListenTftp(uploads, std::move(options));
}

void MeridanConnect::startTFTPServer() {
  // listenTFTP does not return while the server runs, so it gets a task of its own.
  startTask("merconn-tftp", [this] { listenTFTP(*this, options().tftpPort, stopping()); });
}

}  // namespace varnod::modules::meridan_connect
