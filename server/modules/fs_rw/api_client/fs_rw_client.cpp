/*
 * Turns each file operation into one HTTP request to the module at `Port` and the reply into a
 * typed result. No state is kept between calls, and a request error goes back to the caller as it
 * came. Bytes to save travel as Base64 inside the SaveFile record, while fetched bytes come back
 * raw. A token, where a call takes one, goes in a header beside the same body.
 */
#include "server/modules/fs_rw/api_client/fs_rw_client.h"

#include "server/core/requests/generic_request.h"

namespace varnod::modules::fs_rw {

namespace {

// Gives the JSON shape that the one-path records (ListDir, FetchFile, CalculateChecksum) also
// have.
common::Json PathBody(const std::string& path) { return {{"path", path}}; }

requests::Headers TokenHeader(const std::string& token) { return {{"Token", {token}}}; }

}  // namespace

// Takes the reply as text first, so that a malformed body becomes this method's own error.
common::Result<fileutil::ModuleStatus> FsReaderApiClient::Status() const {
  std::string raw;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &raw));
  auto j = common::JsonParseOrDiscarded(raw);
  fileutil::ModuleStatus status;
  try {
    // The throw joins the errors of get_to in the handler below, which gives both the same reply.
    if (!j.is_object()) throw std::runtime_error("not an object");
    j.get_to(status);
  } catch (const std::exception&) {
    return common::Fail(requests::RequestError{400, "failed to parse status", {}, nullptr}.ToError());
  }
  return status;
}

common::Result<std::vector<DirEntry>> FsReaderApiClient::ListDir(const std::string& path) const {
  DirListing listing;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/list", "POST", PathBody(path), nullptr, &listing));
  return listing.Content;
}

common::Result<std::string> FsReaderApiClient::FetchFile(const std::string& path) const {
  std::string bytes;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/fetch", "POST", PathBody(path), nullptr, &bytes));
  return bytes;
}

common::Status FsReaderApiClient::SaveFile(const std::string& path, const std::string& bytes) const {
  // The qualified name is needed: inside the class, plain SaveFile means the method, not the
  // record.
  return requests::GenericRequest(Port, "/save", "PUT", common::Json(fs_rw::SaveFile{path, bytes}));
}

common::Status FsReaderApiClient::SaveFileIncrementIfExist(const std::string& path, const std::string& bytes) const {
  return requests::GenericRequest(Port, "/save_increment_if_exist", "PUT", common::Json(fs_rw::SaveFile{path, bytes}));
}

// Uses the same route as SaveFileIncrementIfExist, but reads the reply for the name that was
// chosen.
common::Result<std::string> FsReaderApiClient::SaveFileIncrementIfExistPath(const std::string& path,
                                                                            const std::string& bytes) const {
  SavedFile saved;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/save_increment_if_exist", "PUT",
                                           common::Json(fs_rw::SaveFile{path, bytes}), nullptr, &saved));
  // An empty path counts as a failure, so a successful result holds a usable name.
  if (saved.Path.empty()) return common::Fail(common::Error("file save response has no path"));
  return saved.Path;
}

common::Status FsReaderApiClient::ForceSaveFile(const std::string& path, const std::string& bytes,
                                                const std::string& token) const {
  // Kept in a local because the request takes the headers by address.
  const auto headers = TokenHeader(token);
  return requests::GenericRequest(Port, "/force_save", "PUT", common::Json(fs_rw::SaveFile{path, bytes}), &headers);
}

common::Status FsReaderApiClient::DeleteFile(const std::string& path) const {
  return requests::GenericRequest(Port, "/delete", "PUT", PathBody(path));
}

common::Status FsReaderApiClient::ForceDeleteFile(const std::string& path, const std::string& token) const {
  const auto headers = TokenHeader(token);
  // Same route and body as DeleteFile; the Token header is the sole difference.
  return requests::GenericRequest(Port, "/delete", "PUT", PathBody(path), &headers);
}

common::Status FsReaderApiClient::CreateSymlink(const std::string& link, const std::string& target) const {
  // The record lists the target first, the method the link first, so the two arguments swap places
  // here.
  return requests::GenericRequest(Port, "/create_symlink", "PUT", common::Json(fs_rw::CreateSymlink{target, link}));
}

common::Result<std::pair<std::string, std::int64_t>> FsReaderApiClient::CalculateChecksum(const std::string& path) const {
  fs_rw::Checksum sum;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/checksum", "PUT", PathBody(path), nullptr, &sum));
  return std::pair{sum.Value, sum.LinesCount};
}

common::Status FsReaderApiClient::CopyFile(const std::string& source, const std::string& destination) const {
  return requests::GenericRequest(Port, "/copy", "PUT", common::Json(fs_rw::CopyFile{source, destination}));
}

}  // namespace varnod::modules::fs_rw
