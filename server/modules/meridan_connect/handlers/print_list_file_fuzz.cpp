// Print-list files (".mpl") as the slicer uploads them: records are read within their
// bytes, every decoded list and task carries ids the print-list module takes, each task
// file is placed once per task, and a list whose header names a GUID is found by it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/modules/meridan_connect/handlers/print_list_file.h"
#include "server/modules/printlist/module/repository.h"

using namespace varnod::modules;
using namespace varnod::modules::meridan_connect;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const protocol::ByteView bytes(data, size);
  if (auto records = parsePrintListTLVRecords(bytes)) {
    std::size_t total = 0;
    for (const printListTLVRecord& r : *records) {
      Check(r.Value.data() >= data && r.Value.data() + r.Value.size() <= data + size);
      total += 4 + r.Value.size();
    }
    Check(total == size);
  }
  const std::string text = tlvString(bytes);
  Check(text.find('\0') == std::string::npos);

  int placed = 0;
  const PlaceTaskFile place = [&placed](const protocol::GUID& g, int type) {
    ++placed;
    return "/storage/upload/" + protocol::guidToID(g) +
           std::string(protocol::Extension(static_cast<protocol::TaskFileType>(type)));
  };
  auto list = parseUploadedPrintList(bytes, "fallback", place);
  if (!list) return 0;
  Check(printlist::validListId(list->id));
  Check(static_cast<std::size_t>(placed) == list->tasks.size());
  for (const printlist::Task& t : list->tasks) {
    Check(printlist::validTaskUid(t.uid));
    Check(t.task_path.starts_with("/storage/upload/" + t.uid));
    Check(t.print_qty >= 0);
  }
  // The id came from the header's GUID: the file is found by it.
  const auto guid = protocol::parseMaterialGUID(list->id);
  Check(guid.has_value() && printListFileHasGUID(bytes, *guid));
  return 0;
}
