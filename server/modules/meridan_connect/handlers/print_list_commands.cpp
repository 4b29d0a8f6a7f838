// The print-list commands of the link: list the lists (2), their totals (3), read and
// set the active list (18, 4), the active list's tasks (17), insert tasks (6, 24),
// delete a task or a list (5, 20), rename (21, 22), a task's quantity (16) and the
// reset (23). Commands that change something answer "done" whatever the store did;
// the outcome is in the module log only, which the slicer relies on to keep going.
#include <sys/stat.h>

#include <algorithm>
#include <shared_mutex>

#include "server/modules/meridan_connect/handlers/print_list_store.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

namespace {

using protocol::Bytes;
using protocol::ByteView;

// Echoes the request's Protocol and Command, so the slicer gets its answer under the command
// number it sent.
Bytes Reply(const protocol::PacketHeader& h, const Bytes& payload) {
  return protocol::makePacket(h.Protocol, h.Command, 0, payload);
}

// Takes no outcome, so a handler that answers through it has to drop the store's result before
// this point.
Bytes Done(const protocol::PacketHeader& h) { return protocol::makeIPCResultResponse(h, protocol::ResultCode::kDone); }

// Saturates where a plain cast would wrap: 70000 becomes 65535, not 4464.
std::uint16_t Clamp16(std::uint64_t v) { return static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535)); }

// Stops a negative count before it turns unsigned: -1 would become a huge number, and Clamp16
// would then report 65535 instead of 0.
std::uint64_t NonNegative(int v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The last element of a path as a name: trailing "/" removed; slashes only give "/",
// an empty path ".".
std::string BaseName(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // A path of slashes only has been cut to "/" by now. Without this return, rfind would give 0 and
  // substr(1) an empty name.
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  // "/a/b.gcode/" has become "/a/b.gcode", so the slash at 2 gives "b.gcode". A path without a
  // slash is already a name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The size of a task's job file for the slicer: 0 when it cannot be told (no path, no
// file, a directory), the largest u32 when it does not fit.
std::uint32_t taskFileSize(const std::string& path) {
  if (path.empty()) return 0;
  struct stat st{};
  // st is read only after stat succeeds, because the conditions are tested from left to right.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0) return 0;
  // Compared in 64 bits before narrowing: a file of exactly 4294967296 bytes would otherwise be
  // cast to 0, which means "cannot be told".
  return static_cast<std::uint64_t>(st.st_size) > 0xffffffffULL ? 0xffffffffU : static_cast<std::uint32_t>(st.st_size);
}

// The payload is a u32 1, a u16 count, then 48 bytes per list: the name in 32 and the GUID in 16.
// The first name thus starts at offset 6 and the second at 54.
common::Result<Bytes> MeridanConnect::handleGetListOfPrintLists(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("GetListOfPrintLists", protocol::EmptyRequest{h}, packet);
  const std::vector<printlist::PrintList> lists = PrintListStore(*this).getAllPrintLists();
  Bytes payload;
  protocol::appendU32(payload, 1);
  protocol::appendU16(payload, static_cast<std::uint16_t>(lists.size()));
  for (const printlist::PrintList& l : lists) {
    protocol::appendFixedString(payload, l.name, protocol::kRenameNameSize);
    protocol::appendGUID(payload, protocol::guidFromID(l.id));
  }
  return Reply(h, payload);
}

// Each list takes 22 bytes after the 6-byte start: the GUID, a constant 0 and two totals. Lists
// come in the store's order, as in handleGetListOfPrintLists, and carry the same GUIDs.
common::Result<Bytes> MeridanConnect::handleGetPrintListsState(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("GetPrintListsState", protocol::EmptyRequest{h}, packet);
  const std::vector<printlist::PrintList> lists = PrintListStore(*this).getAllPrintLists();
  Bytes payload;
  protocol::appendU32(payload, 1);
  protocol::appendU16(payload, static_cast<std::uint16_t>(lists.size()));
  for (const printlist::PrintList& l : lists) {
    // Summed in 64 bits and clamped only when written, so tasks of 40000 and 30000 give 70000 here
    // and 65535 in the reply.
    std::uint64_t to_print = 0;
    std::uint64_t printed = 0;
    for (const printlist::Task& t : l.tasks) {
      to_print += NonNegative(t.print_qty);
      printed += NonNegative(t.printed_qty);
    }
    protocol::appendGUID(payload, protocol::guidFromID(l.id));
    // This word has to stay, since it keeps the totals at offsets 18 and 20 of the entry.
    protocol::appendU16(payload, 0);
    protocol::appendU16(payload, Clamp16(to_print));
    protocol::appendU16(payload, Clamp16(printed));
  }
  return Reply(h, payload);
}

common::Result<Bytes> MeridanConnect::handleSetActivePrintList(ByteView packet) {
  const protocol::GUIDRequest req = TRY(protocol::parseGUIDRequest(packet));
  log.Request("SetActivePrintList", req, packet);
  const std::optional<printlist::PrintList> list = PrintListStore(*this).printListByGUID(req.Guid);
  // A known list is stored by its own id, because an id that is not GUID text cannot be rebuilt
  // from the GUID. An unknown GUID is stored as text and still answered with done; resolving it is
  // left to ensureActivePrintList on the next use.
  activePrintListID = list ? list->id : protocol::guidToID(req.Guid);
  return Done(req.Header);
}

common::Result<Bytes> MeridanConnect::handlePrintListDeleteTask(ByteView packet) {
  const protocol::GUIDRequest req = TRY(protocol::parseGUIDRequest(packet));
  log.Request("PrintListDeleteTask", req, packet);
  PrintListStore(*this).deletePrintListTask(req.Guid);
  return Done(req.Header);
}

// The store's result code is the answer here, so a refusal such as kBusy for a job that is being
// printed reaches the slicer. Done is sent only when there is no active list to insert into.
common::Result<Bytes> MeridanConnect::handlePrintListInsertTask(ByteView packet) {
  const protocol::InsertTaskRequest req = TRY(protocol::parseInsertTaskRequest(packet));
  log.Request("PrintListInsertTask", req, packet);
  PrintListStore store(*this);
  if (const std::optional<printlist::PrintList> list = store.ensureActivePrintList()) {
    return protocol::makeIPCResultResponse(req.Header, store.addPrintListTask(list->id, req));
  }
  return Done(req.Header);
}

common::Result<Bytes> MeridanConnect::handlePrintItemQtyChange(ByteView packet) {
  const protocol::QtyChangeRequest req = TRY(protocol::parseQtyChangeRequest(packet));
  log.Request("PrintItemQtyChange", req, packet);
  // A payload that ends inside the quantity still parses, with a quantity of 0, so the task is
  // then set to 0 copies.
  PrintListStore(*this).changePrintListTaskQty(req.Guid, req.Qty);
  return Done(req.Header);
}

common::Result<Bytes> MeridanConnect::handleGetActivePrintListTasks(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("GetActivePrintListTasks", protocol::EmptyRequest{h}, packet);
  // May change state although the command only reads: an unknown active id is replaced by that of
  // an existing list, and an empty printer gets the default list.
  const std::optional<printlist::PrintList> list = PrintListStore(*this).ensureActivePrintList();
  const gcode_player::Status status = getGCodePlayerStatus();
  std::string playing_path;
  {
    // The lock covers just the string copy. It is released before the loop below, which asks the
    // file system about each task.
    std::shared_lock lock(stateMu);
    playing_path = currentPlaybackTaskPath;
  }
  // A paused print does not count as playing, even while the player is busy, so its task is
  // reported with state 2.
  const bool playing = !status.is_paused && (status.is_playing || status.is_busy);
  Bytes payload;
  protocol::appendU32(payload, 1);
  // Gives the reference below something to bind to when there is no list. It has to live until the
  // loop ends, and it lets both cases share one path without copying the tasks.
  const std::vector<printlist::Task> none;
  const std::vector<printlist::Task>& tasks = list ? list->tasks : none;
  protocol::appendU16(payload, static_cast<std::uint16_t>(tasks.size()));
  for (const printlist::Task& t : tasks) {
    // Each entry is 60 bytes: name 32, GUID 16, state 2, type 2, size 4 and two quantities of 2
    // each.
    protocol::appendFixedString(payload, t.name.empty() ? BaseName(t.task_path) : t.name, protocol::kTaskNameSize);
    protocol::appendGUID(payload, protocol::guidFromID(t.uid));
    // Tasks are matched by path, not by uid, so two tasks that share the playing file both show
    // state 1.
    protocol::appendU16(payload, playing && !playing_path.empty() && playing_path == t.task_path ? 1 : 2);
    protocol::appendU16(payload, static_cast<std::uint16_t>(t.taskType));
    protocol::appendU32(payload, taskFileSize(t.task_path));
    protocol::appendU16(payload, Clamp16(NonNegative(t.print_qty)));
    protocol::appendU16(payload, Clamp16(NonNegative(t.printed_qty)));
  }
  return Reply(h, payload);
}

common::Result<Bytes> MeridanConnect::handleGetActivePrintList(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("GetActivePrintList", protocol::EmptyRequest{h}, packet);
  const std::optional<printlist::PrintList> list = PrintListStore(*this).ensureActivePrintList();
  Bytes payload;
  protocol::appendU32(payload, 1);
  // Without a list, as when the print-list module cannot be reached, the slicer still gets a
  // usable GUID instead of an error.
  protocol::appendGUID(payload, list ? protocol::guidFromID(list->id) : kDefaultPrintListGUID);
  return Reply(h, payload);
}

common::Result<Bytes> MeridanConnect::handlePrintListDeleteList(ByteView packet) {
  const protocol::GUIDRequest req = TRY(protocol::parseGUIDRequest(packet));
  log.Request("PrintListDeleteList", req, packet);
  PrintListStore(*this).deletePrintList(req.Guid);
  return Done(req.Header);
}

common::Result<Bytes> MeridanConnect::handlePrintTaskRename(ByteView packet) {
  const protocol::RenameRequest req = TRY(protocol::parseRenameRequest(packet));
  log.Request("PrintTaskRename", req, packet);
  PrintListStore(*this).renamePrintListTask(req.Guid, req.Name);
  return Done(req.Header);
}

common::Result<Bytes> MeridanConnect::handlePrintListRename(ByteView packet) {
  const protocol::RenameRequest req = TRY(protocol::parseRenameRequest(packet));
  log.Request("PrintListRename", req, packet);
  // A name of blanks leaves the list as it was, and the answer is still done.
  PrintListStore(*this).renamePrintList(req.Guid, req.Name);
  return Done(req.Header);
}

common::Result<Bytes> MeridanConnect::handlePrintListReset(ByteView packet) {
  const protocol::PacketHeader h = TRY(protocol::parseHeader(packet));
  log.Request("PrintListReset", protocol::EmptyRequest{h}, packet);
  return Done(h);
}

// Works like handlePrintListInsertTask, but on the list the request names. An unknown list is
// created first, and the active list stays as it is. The header sits in the nested Task, so both
// replies are built from there.
common::Result<Bytes> MeridanConnect::handlePrintListInsertTaskEx(ByteView packet) {
  const protocol::InsertTaskExRequest req = TRY(protocol::parseInsertTaskExRequest(packet));
  log.Request("PrintListInsertTaskEx", req, packet);
  PrintListStore store(*this);
  // The list has to exist before the task is added, since addPrintListTask finds it by id.
  if (const std::optional<printlist::PrintList> list = store.ensurePrintListByGUID(req.ListGUID, "")) {
    return protocol::makeIPCResultResponse(req.Task.Header, store.addPrintListTask(list->id, req.Task));
  }
  return Done(req.Task.Header);
}

}  // namespace varnod::modules::meridan_connect
