// The slicer's print-list file (".mpl"): a plain sequence of tag-length-value records
// (u16 tag, u16 length, value; little-endian; no header, no checksum) whose values may
// themselves be record sequences. One 1057 record heads the list (GUID 1056, name
// 1058); each 1059 record is one task (GUID 1020, file type 1055, name 1058, quantity
// 1060, file size 1061). Other tags are skipped at every level; when a tag repeats in a
// sequence the last one wins.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/meridan_connect/protocol/protocol.h"
#include "server/modules/printlist/models/models.h"

namespace varnod::modules::meridan_connect {

inline constexpr common::ErrorKind kPrintListFileError{"printlist_file"};

inline constexpr protocol::MplTag kMplTaskGUID = 1020;
inline constexpr protocol::MplTag kMplTaskFileType = 1055;
inline constexpr protocol::MplTag kMplListGUID = 1056;
inline constexpr protocol::MplTag kMplListHeader = 1057;
inline constexpr protocol::MplTag kMplName = 1058;
inline constexpr protocol::MplTag kMplTask = 1059;
inline constexpr protocol::MplTag kMplQuantity = 1060;
inline constexpr protocol::MplTag kMplFileSize = 1061;

struct printListTLVRecord {
  protocol::MplTag Tag = 0;
  protocol::ByteView Value;  // a view into the split bytes
};

// Splits one record sequence; an empty input gives no records.
common::Result<std::vector<printListTLVRecord>> parsePrintListTLVRecords(protocol::ByteView bytes);

// The bytes up to the first NUL, trimmed of white space.
std::string tlvString(protocol::ByteView bytes);

// Places the job file of a decoded task and gives the path the task stores (the store
// passes its own placement; tests may pass a stub).
using PlaceTaskFile = std::function<std::string(const protocol::GUID& guid, int task_type)>;

// Decodes one task record's value.
common::Result<printlist::Task> parseUploadedPrintListTask(protocol::ByteView bytes, const PlaceTaskFile& place);
// Decodes a whole file. `fallback_name` names a list whose header has no name (the
// file's name without its extension).
common::Result<printlist::PrintList> parseUploadedPrintList(protocol::ByteView bytes, const std::string& fallback_name,
                                                            const PlaceTaskFile& place);

// Whether `bytes` is a print-list file whose header carries `guid` (any 1057 record).
bool printListFileHasGUID(protocol::ByteView bytes, const protocol::GUID& guid);

}  // namespace varnod::modules::meridan_connect
