#include "server/modules/meridan_connect/protocol/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace varnod::modules::meridan_connect::protocol {

namespace {

constexpr char kUnknownCommand[] = "unknown command";

constexpr Command kAllCommands[] = {
    Command::kGetPrinterState,        Command::kGetPrintLists,        Command::kGetPrintListStates,
    Command::kSetActivePrintList,     Command::kDeleteTask,           Command::kInsertTask,
    Command::kStartTask,              Command::kPause,                Command::kStop,
    Command::kResume,                 Command::kStatus,               Command::kChangePrinterName,
    Command::kStartSearch,            Command::kStopSearch,           Command::kChangeTaskQuantity,
    Command::kGetActivePrintListTasks, Command::kGetActivePrintList,  Command::kGetFreeSpace,
    Command::kDeletePrintList,        Command::kRenameTask,           Command::kRenamePrintList,
    Command::kResetPrintList,         Command::kInsertTaskIntoPrintList, Command::kSetPrintParameters,
    Command::kManagePreheat,          Command::kGetMaterialProfiles,  Command::kExportMaterialProfile,
    Command::kDeleteMaterialProfile,  Command::kGetMaterialProfile,   Command::kCleanFilesystem,
    Command::kRenameMaterialProfile,  Command::kGetEventLog,
};

common::FmtArg GUIDArg(const GUID& g) {
  std::vector<common::FmtArg> items(g.begin(), g.end());
  return common::FmtArg::List(std::move(items), "[16]uint8");
}

common::FmtArg HeaderArg(const PacketHeader& h) { return ToFmtArg(h); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
void AppendLE(Bytes& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The header, after parsePacket's checks, and the payload that the record decoders read.
common::Result<ParsedPacket> Payload(ByteView packet) { return parsePacket(packet); }

InsertTaskRequest DecodeInsertTask(const ParsedPacket& p) {
  InsertTaskRequest r;
  r.Header = p.header;
  r.GUIDFrom = readGUID(p.payload, 0);
  r.Guid = readGUID(p.payload, 16);
  r.TaskName = fixedString(p.payload, 32, kTaskNameSize);
  r.TaskType = static_cast<TaskFileType>(readU16(p.payload, 64));
  r.TaskSize = readU32(p.payload, 66);
  r.QtyToPrint = readU16(p.payload, 70);
  r.QtyPrinted = readU16(p.payload, 72);
  return r;
}

}  // namespace

bool ProtocolVersionValid(ProtocolVersion v) { return v == 1 || v == 2; }

std::string_view String(Command c) {
  switch (c) {
    case Command::kGetPrinterState: return "get printer state";
    case Command::kGetPrintLists: return "get print lists";
    case Command::kGetPrintListStates: return "get print-list states";
    case Command::kSetActivePrintList: return "set active print list";
    case Command::kDeleteTask: return "delete task";
    case Command::kInsertTask: return "insert task";
    case Command::kStartTask: return "start task";
    case Command::kPause: return "pause";
    case Command::kStop: return "stop";
    case Command::kResume: return "resume";
    case Command::kStatus: return "status";
    case Command::kChangePrinterName: return "change printer name";
    case Command::kStartSearch: return "start search";
    case Command::kStopSearch: return "stop search";
    case Command::kChangeTaskQuantity: return "change task quantity";
    case Command::kGetActivePrintListTasks: return "get active print-list tasks";
    case Command::kGetActivePrintList: return "get active print list";
    case Command::kGetFreeSpace: return "get free space";
    case Command::kDeletePrintList: return "delete print list";
    case Command::kRenameTask: return "rename task";
    case Command::kRenamePrintList: return "rename print list";
    case Command::kResetPrintList: return "reset print list";
    case Command::kInsertTaskIntoPrintList: return "insert task into print list";
    case Command::kSetPrintParameters: return "set print parameters";
    case Command::kManagePreheat: return "manage preheat";
    case Command::kGetMaterialProfiles: return "get material profiles";
    case Command::kExportMaterialProfile: return "export material profile";
    case Command::kDeleteMaterialProfile: return "delete material profile";
    case Command::kGetMaterialProfile: return "get material profile";
    case Command::kCleanFilesystem: return "clean filesystem";
    case Command::kRenameMaterialProfile: return "rename material profile";
    case Command::kGetEventLog: return "get event log";
  }
  return kUnknownCommand;
}

bool Valid(Command c) { return String(c) != kUnknownCommand; }

std::span<const Command> AllCommands() { return kAllCommands; }

bool Valid(PreheatCommand c) { return c == PreheatCommand::kOff || c == PreheatCommand::kOn; }

bool Valid(TaskFileType t) { return static_cast<std::uint16_t>(t) <= 3; }

std::string_view Extension(TaskFileType t) {
  switch (t) {
    case TaskFileType::kGCode: return ".gcode";
    case TaskFileType::kOlderSlicerJob: return ".mrd";
    default: return ".mrdq";
  }
}

common::FmtArg ToFmtArg(const PacketHeader& h) {
  return common::FmtArg::Record("PacketHeader", {{"Protocol", h.Protocol},
                                                 {"Command", h.Command},
                                                 {"Subcommand", h.Subcommand},
                                                 {"Length", h.Length}});
}

common::Result<PacketHeader> parseHeader(ByteView packet) {
  if (packet.size() < kHeaderSize) return common::Fail(kProtocolError, kPacketTooShort);
  return PacketHeader{readU16(packet, 0), readU16(packet, 2), readU16(packet, 4), readU16(packet, 6)};
}

common::Result<ParsedPacket> parsePacket(ByteView packet) {
  PacketHeader header = TRY(parseHeader(packet));
  std::size_t length = packet.size();
  if (header.Length != 0 && header.Length <= packet.size()) length = header.Length;
  if (length < kHeaderSize) return common::Fail(kProtocolError, kLengthBelowHeader);
  return ParsedPacket{header, packet.subspan(kHeaderSize, length - kHeaderSize)};
}

Bytes makePacket(ProtocolVersion protocol, std::uint16_t command, std::uint16_t subcommand, ByteView payload) {
  Bytes out;
  out.reserve(kHeaderSize + payload.size());
  appendU16(out, protocol);
  appendU16(out, command);
  appendU16(out, subcommand);
  // Replies stay far below 64 KiB; the field is 16 bits wide on the wire.
  appendU16(out, static_cast<std::uint16_t>(kHeaderSize + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes makeIPCResultResponse(ProtocolVersion protocol, std::uint16_t command, std::uint16_t /*subcommand*/,
                            std::uint16_t /*length*/, std::uint32_t code) {
  Bytes payload;
  appendU32(payload, code);
  return makePacket(protocol, command, 0, payload);
}

Bytes makeIPCResultResponse(const PacketHeader& request, ResultCode code) {
  return makeIPCResultResponse(request.Protocol, request.Command, request.Subcommand, request.Length,
                               static_cast<std::uint32_t>(code));
}

std::string fixedString(ByteView payload, std::size_t offset, std::size_t size) {
  if (offset >= payload.size() || size < 1) return {};
  const std::size_t end = std::min(payload.size(), offset + std::min(size, payload.size() - offset));
  auto first = payload.begin() + static_cast<std::ptrdiff_t>(offset);
  auto last = std::find(first, payload.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
  return std::string(first, last);
}

void appendFixedString(Bytes& out, std::string_view text, std::size_t size) {
  const std::size_t n = std::min(text.size(), size);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), size - n, 0);
}

std::string guidToID(const GUID& guid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[guid[i] >> 4]);
    out.push_back(kHex[guid[i] & 0xf]);
  }
  return out;
}

std::optional<GUID> parseMaterialGUID(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  std::string digits;
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  if (digits.size() != 2 * kGUIDSize) return std::nullopt;
  GUID out{};
  for (std::size_t i = 0; i < kGUIDSize; ++i) {
    const int hi = HexValue(digits[2 * i]);
    const int lo = HexValue(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

GUID guidFromID(std::string_view text) {
  if (auto parsed = parseMaterialGUID(text)) return *parsed;
  GUID out{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_md5(), nullptr);
  return out;
}

GUID readGUID(ByteView payload, std::size_t offset) {
  GUID out{};
  if (offset >= payload.size()) return out;
  const std::size_t n = std::min(kGUIDSize, payload.size() - offset);
  std::memcpy(out.data(), payload.data() + offset, n);
  return out;
}

std::uint16_t readU16(ByteView payload, std::size_t offset) {
  if (offset > payload.size() || payload.size() - offset < 2) return 0;
  return static_cast<std::uint16_t>(payload[offset] | payload[offset + 1] << 8);
}

std::uint32_t readU32(ByteView payload, std::size_t offset) {
  if (offset > payload.size() || payload.size() - offset < 4) return 0;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{payload[offset + i]} << (8 * i);
  return v;
}

void appendU8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void appendU16(Bytes& out, std::uint16_t v) { AppendLE(out, v); }
void appendU32(Bytes& out, std::uint32_t v) { AppendLE(out, v); }
void appendU64(Bytes& out, std::uint64_t v) { AppendLE(out, v); }
void appendFloat(Bytes& out, float v) { AppendLE(out, std::bit_cast<std::uint32_t>(v)); }
void appendGUID(Bytes& out, const GUID& guid) { out.insert(out.end(), guid.begin(), guid.end()); }

void appendTLVUint32(Bytes& out, std::uint16_t tag, std::uint32_t value) {
  appendU16(out, tag);
  appendU16(out, 4);
  appendU32(out, value);
}

void appendTLVFloat(Bytes& out, std::uint16_t tag, float value) {
  appendU16(out, tag);
  appendU16(out, 4);
  appendFloat(out, value);
}

void appendTLVGUID(Bytes& out, std::uint16_t tag, std::string_view id) {
  appendU16(out, tag);
  appendU16(out, kGUIDSize);
  appendGUID(out, guidFromID(id));
}

common::Result<EmptyRequest> parseEmptyRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return EmptyRequest{p.header};
}

common::Result<GUIDRequest> parseGUIDRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return GUIDRequest{p.header, readGUID(p.payload, 0)};
}

common::Result<ChangeNameRequest> parseChangeNameRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return ChangeNameRequest{p.header, fixedString(p.payload, 0, kChangeNameSize)};
}

common::Result<RenameRequest> parseRenameRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return RenameRequest{p.header, readGUID(p.payload, 0), fixedString(p.payload, 16, kRenameNameSize)};
}

common::Result<QtyChangeRequest> parseQtyChangeRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return QtyChangeRequest{p.header, readGUID(p.payload, 0), readU16(p.payload, 16)};
}

common::Result<InsertTaskRequest> parseInsertTaskRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return DecodeInsertTask(p);
}

common::Result<InsertTaskExRequest> parseInsertTaskExRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return InsertTaskExRequest{DecodeInsertTask(p), readGUID(p.payload, 74)};
}

common::Result<ManagePreheatRequest> parseManagePreheatRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return ManagePreheatRequest{p.header, static_cast<PreheatCommand>(p.header.Subcommand)};
}

common::Result<PrintParamsSetRequest> parsePrintParamsSetRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  PrintParamsSetRequest r;
  r.Header = p.header;
  r.Flags.bits = readU32(p.payload, 0);
  auto byteAt = [&](std::size_t i) -> std::uint8_t { return i < p.payload.size() ? p.payload[i] : 0; };
  r.FilamentIndex1 = byteAt(4);
  r.FilamentIndex2 = byteAt(5);
  r.MasterSpeedPreset = byteAt(6);
  r.SlaveSpeedPreset = byteAt(7);
  if (p.payload.size() > 8) r.PresetPayload.assign(p.payload.begin() + 8, p.payload.end());
  return r;
}

common::Result<ExportProfileRequest> parseExportProfileRequest(ByteView packet) {
  const ParsedPacket p = TRY(Payload(packet));
  return ExportProfileRequest{p.header, Bytes(p.payload.begin(), p.payload.end())};
}

common::FmtArg ToFmtArg(const EmptyRequest& r) {
  return common::FmtArg::Record("EmptyRequest", {{"Header", HeaderArg(r.Header)}});
}
common::FmtArg ToFmtArg(const GUIDRequest& r) {
  return common::FmtArg::Record("GUIDRequest", {{"Header", HeaderArg(r.Header)}, {"GUID", GUIDArg(r.Guid)}});
}
common::FmtArg ToFmtArg(const ChangeNameRequest& r) {
  return common::FmtArg::Record("ChangeNameRequest", {{"Header", HeaderArg(r.Header)}, {"Name", r.Name}});
}
common::FmtArg ToFmtArg(const RenameRequest& r) {
  return common::FmtArg::Record("RenameRequest",
                                {{"Header", HeaderArg(r.Header)}, {"GUID", GUIDArg(r.Guid)}, {"Name", r.Name}});
}
common::FmtArg ToFmtArg(const QtyChangeRequest& r) {
  return common::FmtArg::Record("QtyChangeRequest",
                                {{"Header", HeaderArg(r.Header)}, {"GUID", GUIDArg(r.Guid)}, {"Qty", r.Qty}});
}
common::FmtArg ToFmtArg(const InsertTaskRequest& r) {
  return common::FmtArg::Record("InsertTaskRequest",
                                {{"Header", HeaderArg(r.Header)},
                                 {"GUIDFrom", GUIDArg(r.GUIDFrom)},
                                 {"GUID", GUIDArg(r.Guid)},
                                 {"TaskName", r.TaskName},
                                 {"TaskType", static_cast<std::uint16_t>(r.TaskType)},
                                 {"TaskSize", r.TaskSize},
                                 {"QtyToPrint", r.QtyToPrint},
                                 {"QtyPrinted", r.QtyPrinted}});
}
common::FmtArg ToFmtArg(const InsertTaskExRequest& r) {
  return common::FmtArg::Record("InsertTaskExRequest",
                                {{"InsertTaskRequest", ToFmtArg(r.Task)}, {"ListGUID", GUIDArg(r.ListGUID)}});
}
common::FmtArg ToFmtArg(const ManagePreheatRequest& r) {
  return common::FmtArg::Record(
      "ManagePreheatRequest", {{"Header", HeaderArg(r.Header)}, {"Command", static_cast<std::uint16_t>(r.Command)}});
}
common::FmtArg ToFmtArg(const PrintParamsSetRequest& r) {
  return common::FmtArg::Record("PrintParamsSetRequest", {{"Header", HeaderArg(r.Header)},
                                                          {"Flags", r.Flags.bits},
                                                          {"FilamentIndex1", r.FilamentIndex1},
                                                          {"FilamentIndex2", r.FilamentIndex2},
                                                          {"MasterSpeedPreset", r.MasterSpeedPreset},
                                                          {"SlaveSpeedPreset", r.SlaveSpeedPreset},
                                                          {"PresetPayload", r.PresetPayload}});
}
common::FmtArg ToFmtArg(const ExportProfileRequest& r) {
  return common::FmtArg::Record("ExportProfileRequest", {{"Header", HeaderArg(r.Header)}, {"TLV", r.TLV}});
}

}  // namespace varnod::modules::meridan_connect::protocol
