#include "server/modules/fs_streamer/models/models.h"

namespace varnod::modules::fs_streamer {

using common::json_detail::ReadMember;

void to_json(common::Json& j, const ReaderCredentials& v) { j = {{"token", v.Token}, {"id", v.ID}}; }
void from_json(const common::Json& j, ReaderCredentials& v) {
  ReadMember(j, "token", v.Token);
  ReadMember(j, "id", v.ID);
}
void to_json(common::Json& j, const GetReadingLine& v) { j = {{"id", v.Id}}; }
void from_json(const common::Json& j, GetReadingLine& v) { ReadMember(j, "id", v.Id); }
void to_json(common::Json& j, const GetReadingFilePath& v) { j = {{"id", v.Id}}; }
void from_json(const common::Json& j, GetReadingFilePath& v) { ReadMember(j, "id", v.Id); }
void to_json(common::Json& j, const CurrentLine& v) { j = {{"current_line", v.Line}}; }
void from_json(const common::Json& j, CurrentLine& v) { ReadMember(j, "current_line", v.Line); }
void to_json(common::Json& j, const FilePath& v) { j = {{"file_path", v.Path}}; }
void from_json(const common::Json& j, FilePath& v) { ReadMember(j, "file_path", v.Path); }

}  // namespace varnod::modules::fs_streamer
