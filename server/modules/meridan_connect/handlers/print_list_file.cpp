/*
 * Turns the bytes of an uploaded print-list file into a PrintList. One splitter serves every
 * level: parseUploadedPrintList runs it on the whole file and on each header value, and passes
 * each task value to parseUploadedPrintListTask, which splits it again. Records are views, so the
 * input has to outlive them. The first malformed piece ends the decoding with an error, while
 * printListFileHasGUID answers false or moves on and never places a file.
 */
#include "server/modules/meridan_connect/handlers/print_list_file.h"

#include <algorithm>

#include "server/modules/meridan_connect/handlers/wire_names.h"

namespace varnod::modules::meridan_connect {

namespace {

// Low byte first: 0x23 0x04 reads as 0x0423, which is 1059. The caller must have checked that two
// bytes are there.
std::uint16_t U16(protocol::ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A GUID left at its initial zeros and one sent as zeros look the same, and both count as missing.
bool AllZero(const protocol::GUID& g) {
  return std::all_of(g.begin(), g.end(), [](std::uint8_t b) { return b == 0; });
}

// Copies whatever it is given, so callers check for exactly 16 bytes first; a longer value would
// write past the GUID.
protocol::GUID ToGUID(protocol::ByteView b) {
  protocol::GUID g{};
  std::copy(b.begin(), b.end(), g.begin());
  return g;
}

}  // namespace

common::Result<std::vector<printListTLVRecord>> parsePrintListTLVRecords(protocol::ByteView bytes) {
  std::vector<printListTLVRecord> records;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // offset never passes the size, so this subtraction cannot wrap. One to three leftover bytes
    // are an error, not padding.
    if (bytes.size() - offset < 4) return common::Fail(kPrintListFileError, "truncated printlist TLV header");
    const std::uint16_t tag = U16(bytes, offset);
    const std::uint16_t length = U16(bytes, offset + 2);
    if (bytes.size() - offset - 4 < length) {
      return common::Fail(kPrintListFileError, "truncated printlist TLV value");
    }
    records.push_back({tag, bytes.subspan(offset + 4, length)});
    // Even a record of length 0 moves on by 4, so the loop always ends.
    offset += 4 + static_cast<std::size_t>(length);
  }
  return records;
}

std::string tlvString(protocol::ByteView bytes) {
  // Without a NUL, find returns the end and the whole value is taken. The cut comes before the
  // trim, so blanks just ahead of the NUL go too.
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const std::string text(bytes.begin(), end);
  return std::string(TrimBlanks(text));
}

common::Result<printlist::Task> parseUploadedPrintListTask(protocol::ByteView bytes, const PlaceTaskFile& place) {
  const std::vector<printListTLVRecord> records = TRY(parsePrintListTLVRecords(bytes));
  protocol::GUID guid{};
  // Type and quantity records are optional and these defaults then stand; only the GUID is
  // required.
  int file_type = 2;
  int quantity = 0;
  std::string name;
  for (const printListTLVRecord& r : records) {
    switch (r.Tag) {
      case kMplTaskGUID:
        if (r.Value.size() != 16) return common::Fail(kPrintListFileError, "invalid task GUID length");
        guid = ToGUID(r.Value);
        break;
      case kMplTaskFileType:
        if (r.Value.size() < 2) return common::Fail(kPrintListFileError, "invalid task file type");
        file_type = U16(r.Value, 0);
        break;
      case kMplName:
        name = tlvString(r.Value);
        break;
      case kMplQuantity:
        if (r.Value.size() < 2) return common::Fail(kPrintListFileError, "invalid task quantity");
        quantity = U16(r.Value, 0);
        break;
      case kMplFileSize:
        // Only the length is checked and the value is dropped; taskFileSize reads the size from
        // the disk when the slicer asks.
        if (r.Value.size() < 4) return common::Fail(kPrintListFileError, "invalid task file size");
        break;
      default:
        break;
    }
  }
  // Tested before place is called, so no file is placed for a task without an id.
  if (AllZero(guid)) return common::Fail(kPrintListFileError, "task GUID is missing");
  printlist::Task task;
  task.uid = protocol::guidToID(guid);
  task.name = name;
  // Called after all records are read, because the type may follow the GUID and a repeated type
  // replaces the earlier one.
  task.task_path = place(guid, file_type);
  task.taskType = file_type;
  task.print_qty = quantity;
  task.printed_qty = 0;
  return task;
}

common::Result<printlist::PrintList> parseUploadedPrintList(protocol::ByteView bytes, const std::string& fallback_name,
                                                            const PlaceTaskFile& place) {
  const std::vector<printListTLVRecord> records = TRY(parsePrintListTLVRecords(bytes));
  protocol::GUID list_guid{};
  std::string name;
  bool has_header = false;
  std::vector<printlist::Task> tasks;
  for (const printListTLVRecord& r : records) {
    if (r.Tag == kMplListHeader) {
      const std::vector<printListTLVRecord> inner = TRY(parsePrintListTLVRecords(r.Value));
      for (const printListTLVRecord& h : inner) {
        if (h.Tag == kMplListGUID) {
          if (h.Value.size() != 16) return common::Fail(kPrintListFileError, "invalid printlist GUID length");
          list_guid = ToGUID(h.Value);
        } else if (h.Tag == kMplName) {
          // A later header without a name keeps the name of an earlier one, since both write the
          // same variables.
          name = tlvString(h.Value);
        }
      }
      has_header = true;
    } else if (r.Tag == kMplTask) {
      tasks.push_back(TRY(parseUploadedPrintListTask(r.Value, place)));
    }
  }
  // Checked after the loop, so the header may come after the tasks.
  if (!has_header || AllZero(list_guid)) {
    return common::Fail(kPrintListFileError, "printlist header or GUID is missing");
  }
  printlist::PrintList list;
  list.id = protocol::guidToID(list_guid);
  list.name = name;
  // The order is header name, file name, fixed text. A fallback of " Shop " gives "Shop", and one
  // of blanks only falls through to "Print list".
  if (list.name.empty()) list.name = std::string(TrimBlanks(fallback_name));
  if (list.name.empty()) list.name = "Print list";
  list.tasks = std::move(tasks);
  return list;
}

bool printListFileHasGUID(protocol::ByteView bytes, const protocol::GUID& guid) {
  const common::Result<std::vector<printListTLVRecord>> records = parsePrintListTLVRecords(bytes);
  if (!records) return false;
  for (const printListTLVRecord& r : *records) {
    if (r.Tag != kMplListHeader) continue;
    const common::Result<std::vector<printListTLVRecord>> inner = parsePrintListTLVRecords(r.Value);
    // A header that does not split is passed over, so a later one can still match.
    if (!inner) continue;
    for (const printListTLVRecord& h : *inner) {
      // The size test comes first because std::equal reads as many bytes from guid as Value holds.
      if (h.Tag == kMplListGUID && h.Value.size() == 16 && std::equal(h.Value.begin(), h.Value.end(), guid.begin())) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace varnod::modules::meridan_connect
