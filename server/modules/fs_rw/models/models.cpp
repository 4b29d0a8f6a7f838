/*
 * Converts the module's records to and from JSON and file bytes to and from Base64. Writing a
 * SaveFile encodes its bytes inside to_json; reading one goes through SaveFileFromJson instead of
 * a from_json, because decoding can fail and the failure is returned as a Result. The key names
 * here are the wire format shared by the HTTP client and the module, so both sides change with
 * them.
 */
#include "server/modules/fs_rw/models/models.h"

#include <openssl/evp.h>

#include "common/format.h"

namespace varnod::modules::fs_rw {

namespace {

constexpr common::ErrorKind kBase64Error{"base64"};

using common::json_detail::ReadMember;

}  // namespace

std::string EncodeBase64(std::string_view bytes, bool url_safe) {
  // Three bytes make four characters, rounded up: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after the text, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  // The block encoder knows the standard alphabet alone, so the URL-safe one is made by replacing
  // characters; the padding stays.
  if (url_safe) {
    for (char& c : out) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return out;
}

common::Result<std::string> DecodeBase64(std::string_view text) {
  // Line ends inside the text are allowed, as JSON writers of long byte strings emit them.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Tested after the line ends are gone, since they don't count. It also makes the buffer size
  // below exact.
  if (clean.size() % 4 != 0) return common::Fail(kBase64Error, "illegal base64 data: length is not a multiple of 4");
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Padding may stand in the last place, or in the one before it if the last is padding too:
    // "QQ==" passes, "QQ=A" fails at index 2.
    const bool padding = c == '=' && i + 2 >= clean.size() && (i + 1 == clean.size() || clean.back() == '=');
    if (!alnum && c != '+' && c != '/' && !padding) {
      return common::Fail(common::Errorf(kBase64Error, "illegal base64 data at input byte %d", static_cast<int>(i)));
    }
  }
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return common::Fail(kBase64Error, "illegal base64 data");
  // For "QQ==" the decoder reports 3 bytes; the two tests below take one off each, leaving the
  // single byte "A".
  std::size_t size = static_cast<std::size_t>(n);
  // The block decoder counts the padding as zero bytes.
  if (!clean.empty() && clean.back() == '=') --size;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Judges the bytes but not the path: a missing or non-text "path" leaves Path empty for the caller
// to check.
common::Result<SaveFile> SaveFileFromJson(const common::Json& j) {
  SaveFile v;
  // A body that is no object gives an empty record, not an error.
  if (!j.is_object()) return v;
  auto path = j.find("path");
  if (path != j.end() && path->is_string()) v.Path = path->get<std::string>();
  auto file = j.find("file");
  // An absent or null "file" leaves File empty without an error; a value of another type is
  // refused below.
  if (file == j.end() || file->is_null()) return v;
  if (!file->is_string()) return common::Fail(kBase64Error, "field \"file\" must be a Base64 text");
  // TRY hands a decoding error straight back to the caller.
  v.File = TRY(DecodeBase64(file->get_ref<const std::string&>()));
  return v;
}

void to_json(common::Json& j, const ListDir& v) { j = {{"path", v.Path}}; }
void from_json(const common::Json& j, ListDir& v) { ReadMember(j, "path", v.Path); }
void to_json(common::Json& j, const FetchFile& v) { j = {{"path", v.Path}}; }
void from_json(const common::Json& j, FetchFile& v) { ReadMember(j, "path", v.Path); }
void to_json(common::Json& j, const CalculateChecksum& v) { j = {{"path", v.Path}}; }
void from_json(const common::Json& j, CalculateChecksum& v) { ReadMember(j, "path", v.Path); }
void to_json(common::Json& j, const SaveFile& v) { j = {{"path", v.Path}, {"file", EncodeBase64(v.File)}}; }
void to_json(common::Json& j, const CreateSymlink& v) {
  j = {{"targetpath", v.TargetPath}, {"symlinkpath", v.SymlinkPath}};
}
void from_json(const common::Json& j, CreateSymlink& v) {
  ReadMember(j, "targetpath", v.TargetPath);
  ReadMember(j, "symlinkpath", v.SymlinkPath);
}
void to_json(common::Json& j, const CopyFile& v) { j = {{"source", v.Source}, {"destination", v.Destination}}; }
void from_json(const common::Json& j, CopyFile& v) {
  ReadMember(j, "source", v.Source);
  ReadMember(j, "destination", v.Destination);
}
void to_json(common::Json& j, const DirEntry& v) {
  j = {{"name", v.Name},           {"path", v.Path},          {"is_dir", v.IsDir},       {"is_file", v.IsFile},
       {"is_symlink", v.IsSymlink}, {"read_only", v.ReadOnly}, {"timestamp", v.Timestamp}};
}
void from_json(const common::Json& j, DirEntry& v) {
  ReadMember(j, "name", v.Name);
  ReadMember(j, "path", v.Path);
  ReadMember(j, "is_dir", v.IsDir);
  ReadMember(j, "is_file", v.IsFile);
  ReadMember(j, "is_symlink", v.IsSymlink);
  ReadMember(j, "read_only", v.ReadOnly);
  ReadMember(j, "timestamp", v.Timestamp);
}
void to_json(common::Json& j, const DirListing& v) { j = {{"content", v.Content}}; }
void from_json(const common::Json& j, DirListing& v) { ReadMember(j, "content", v.Content); }
void to_json(common::Json& j, const SavedFile& v) { j = {{"path", v.Path}}; }
void from_json(const common::Json& j, SavedFile& v) { ReadMember(j, "path", v.Path); }
// The field Value travels under the key "checksum".
void to_json(common::Json& j, const Checksum& v) { j = {{"checksum", v.Value}, {"lines_count", v.LinesCount}}; }
void from_json(const common::Json& j, Checksum& v) {
  ReadMember(j, "checksum", v.Value);
  ReadMember(j, "lines_count", v.LinesCount);
}

}  // namespace varnod::modules::fs_rw
