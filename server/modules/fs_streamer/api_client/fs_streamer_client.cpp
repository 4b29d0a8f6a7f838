#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"

#include "server/core/requests/generic_request.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"

namespace varnod::modules::fs_streamer {

common::Result<std::uint32_t> FsStreamerApiClient::GetCurrentLine(const std::string& id) const {
  CurrentLine reply;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/current_line", "POST", common::Json(GetReadingLine{id}),
                                           nullptr, &reply));
  return reply.Line;
}

common::Result<std::string> FsStreamerApiClient::GetFilePath(const std::string& id) const {
  FilePath reply;
  RETURN_IF_ERROR(requests::GenericRequest(port, "/file_path", "POST", common::Json(GetReadingFilePath{id}),
                                           nullptr, &reply));
  return reply.Path;
}

namespace {

// The module is started before any module that reads through it; a call before that is
// a fault of the caller, answered as an error rather than a crash.
common::Result<FsStreamer*> Streamer() {
  FsStreamer* s = Instance();
  if (s == nullptr) {
    return common::Fail(requests::RequestError{500, "the line streamer is not started", {}, nullptr}.ToError());
  }
  return s;
}

}  // namespace

common::Result<ReaderCredentials> LocalFsStreamerApiClient::OpenFile(const std::string& path) const {
  return TRY(Streamer())->OpenFile(path);
}
common::Result<std::string> LocalFsStreamerApiClient::PopNextLine(const ReaderCredentials& credentials) const {
  return TRY(Streamer())->NextLine(credentials);
}
common::Result<ReaderCredentials> LocalFsStreamerApiClient::ForkReading(const std::string& id) const {
  return TRY(Streamer())->ForkReading(id);
}
common::Status LocalFsStreamerApiClient::ReattachFile(const ReaderCredentials& credentials,
                                                      const std::string& path) const {
  return TRY(Streamer())->ReattachReading(credentials, path);
}
common::Result<std::uint32_t> LocalFsStreamerApiClient::GetCurrentLine(const std::string& id) const {
  return TRY(Streamer())->GetCurrentLine(id);
}
common::Status LocalFsStreamerApiClient::CloseFile(const ReaderCredentials& credentials) const {
  return TRY(Streamer())->CloseReading(credentials);
}

}  // namespace varnod::modules::fs_streamer
