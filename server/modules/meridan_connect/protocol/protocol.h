// The binary command protocol between the slicer and the printer (UDP): the 8-byte packet
// header, the request records, the result codes and enumerations, and the codec that every
// command handler uses. All wire integers are little-endian; texts travel in fixed-size,
// zero-padded fields.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/format.h"

namespace varnod::modules::meridan_connect::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr common::ErrorKind kProtocolError{"meridan_connect protocol"};
inline constexpr char kPacketTooShort[] = "packet too short";
inline constexpr char kLengthBelowHeader[] = "packet length is smaller than header";

inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kGUIDSize = 16;

// Protocol versions 1 and 2 are defined; the command server echoes whatever it receives.
using ProtocolVersion = std::uint16_t;
bool ProtocolVersionValid(ProtocolVersion v);

enum class Command : std::uint16_t {
  kGetPrinterState = 1,
  kGetPrintLists = 2,
  kGetPrintListStates = 3,
  kSetActivePrintList = 4,
  kDeleteTask = 5,
  kInsertTask = 6,
  kStartTask = 7,
  kPause = 9,
  kStop = 10,
  kResume = 11,
  kStatus = 12,
  kChangePrinterName = 13,
  kStartSearch = 14,
  kStopSearch = 15,
  kChangeTaskQuantity = 16,
  kGetActivePrintListTasks = 17,
  kGetActivePrintList = 18,
  kGetFreeSpace = 19,
  kDeletePrintList = 20,
  kRenameTask = 21,
  kRenamePrintList = 22,
  kResetPrintList = 23,
  kInsertTaskIntoPrintList = 24,
  kSetPrintParameters = 25,
  kManagePreheat = 26,
  kGetMaterialProfiles = 32,
  kExportMaterialProfile = 33,
  kDeleteMaterialProfile = 34,
  kGetMaterialProfile = 35,
  kCleanFilesystem = 36,
  kRenameMaterialProfile = 37,
  kGetEventLog = 38,
};
// The command's name; "unknown command" for codes without one (0, 8, 27-31, above 38).
std::string_view String(Command c);
// True when the code has a name.
bool Valid(Command c);
// Every named command, in code order.
std::span<const Command> AllCommands();

enum class PreheatCommand : std::uint16_t { kOff = 0, kOn = 1 };
bool Valid(PreheatCommand c);

// Which selections a "set print parameters" request makes.
struct PrintParameterFlags {
  static constexpr std::uint32_t kMaterialTool0 = 1;
  static constexpr std::uint32_t kMaterialTool1 = 2;
  static constexpr std::uint32_t kSpeedTool0 = 4;
  static constexpr std::uint32_t kSpeedTool1 = 8;
  std::uint32_t bits = 0;
  // True when every bit of `flag` is set.
  bool Has(std::uint32_t flag) const { return (bits & flag) == flag; }
};

using SpeedPreset = std::uint8_t;
inline bool SpeedPresetValid(SpeedPreset p) { return p >= 1 && p <= 5; }

enum class TaskFileType : std::uint16_t { kGCode = 0, kOlderSlicerJob = 1, kSlicerJob = 2 };
// 0-3 are accepted.
bool Valid(TaskFileType t);
// ".gcode", ".mrd", and ".mrdq" for every other value.
std::string_view Extension(TaskFileType t);

// Tag numbers of the uploaded print-list format.
using MplTag = std::uint16_t;

// Result codes of the link (u32 in a result reply).
enum class ResultCode : std::uint32_t {
  kDone = 1,
  kTaskPathInvalid = 4,
  kTaskNotFound = 8,
  kNotReadyForPrint = 10,
  kBusy = 11,
  kUnsupportedCommand = 15,
  kBadArgument = 16,
  kModuleUnavailable = 18,
  kNoSession = 20,
  kOperationFailed = 27,
  kNoMaterialTool0 = 33,
  kNoMaterialTool1 = 34,
  kNoMaterialSpareTool = 43,
  kTaskFileMissing = 46,
};

struct PacketHeader {
  ProtocolVersion Protocol = 0;
  std::uint16_t Command = 0;
  std::uint16_t Subcommand = 0;
  std::uint16_t Length = 0;
};
common::FmtArg ToFmtArg(const PacketHeader& h);

using GUID = std::array<std::uint8_t, kGUIDSize>;

// Request records. Every field is read only as far as the payload reaches: a GUID that the
// payload covers in part keeps those bytes and is zero after them, an integer the payload
// does not hold whole is 0, texts are `fixedString` of their field.
struct EmptyRequest {
  PacketHeader Header;
};
struct GUIDRequest {
  PacketHeader Header;
  GUID Guid{};
};
struct ChangeNameRequest {
  PacketHeader Header;
  std::string Name;  // 20-byte field
};
struct RenameRequest {
  PacketHeader Header;
  GUID Guid{};
  std::string Name;  // 32-byte field
};
struct QtyChangeRequest {
  PacketHeader Header;
  GUID Guid{};
  std::uint16_t Qty = 0;
};
struct InsertTaskRequest {
  PacketHeader Header;
  GUID GUIDFrom{};  // all zero: at the front
  GUID Guid{};
  std::string TaskName;  // 32-byte field
  TaskFileType TaskType = TaskFileType::kGCode;
  std::uint32_t TaskSize = 0;
  std::uint16_t QtyToPrint = 0;
  std::uint16_t QtyPrinted = 0;
};
struct InsertTaskExRequest {
  InsertTaskRequest Task;
  GUID ListGUID{};
};
struct ManagePreheatRequest {
  PacketHeader Header;
  PreheatCommand Command = PreheatCommand::kOff;  // the header's Subcommand
};
struct PrintParamsSetRequest {
  PacketHeader Header;
  PrintParameterFlags Flags;
  std::uint8_t FilamentIndex1 = 0;
  std::uint8_t FilamentIndex2 = 0;
  SpeedPreset MasterSpeedPreset = 0;
  SpeedPreset SlaveSpeedPreset = 0;
  Bytes PresetPayload;
};
struct ExportProfileRequest {
  PacketHeader Header;
  Bytes TLV;
};

inline constexpr std::size_t kChangeNameSize = 20;
inline constexpr std::size_t kRenameNameSize = 32;
inline constexpr std::size_t kTaskNameSize = 32;

// --- Codec ---

// The four header fields; fewer than 8 bytes fail with "packet too short".
common::Result<PacketHeader> parseHeader(ByteView packet);

struct ParsedPacket {
  PacketHeader header;
  ByteView payload;  // a view into the packet given to parsePacket
};
// The header, and the payload up to `Length` (the whole datagram when `Length` is 0 or
// beyond it); a cut below the header fails with "packet length is smaller than header".
common::Result<ParsedPacket> parsePacket(ByteView packet);

// A header with `Length` = 8 + payload size, then the payload.
Bytes makePacket(ProtocolVersion protocol, std::uint16_t command, std::uint16_t subcommand, ByteView payload);
// The 12-byte result reply: protocol, command, subcommand 0, then `code` as u32. The
// request's subcommand and length play no part.
Bytes makeIPCResultResponse(ProtocolVersion protocol, std::uint16_t command, std::uint16_t subcommand,
                            std::uint16_t length, std::uint32_t code);
Bytes makeIPCResultResponse(const PacketHeader& request, ResultCode code);

// The text of a fixed-size zero-padded field: the bytes of [offset, offset+size) that the
// payload holds, cut at the first zero byte; no trimming, no conversion.
std::string fixedString(ByteView payload, std::size_t offset, std::size_t size);
// `text` in a field of `size` bytes: cut at `size` (inside a multi-byte character too),
// padded with zeros; a text of `size` bytes or more has no terminating zero.
void appendFixedString(Bytes& out, std::string_view text, std::size_t size);

// Lower-case 8-4-4-4-12 hex of the bytes in order.
std::string guidToID(const GUID& guid);
// Trimmed, "-" removed, hex of either case; only exactly 16 bytes are accepted.
std::optional<GUID> parseMaterialGUID(std::string_view text);
// parseMaterialGUID, else the MD5 digest of the untrimmed text: ids that are not GUID text
// still map to a stable GUID.
GUID guidFromID(std::string_view text);
// The GUID at `offset` of `payload`: the bytes the payload holds, zeros after them.
GUID readGUID(ByteView payload, std::size_t offset);

// Little-endian readers: 0 unless the payload holds every byte of the field.
std::uint16_t readU16(ByteView payload, std::size_t offset);
std::uint32_t readU32(ByteView payload, std::size_t offset);

void appendU8(Bytes& out, std::uint8_t v);
void appendU16(Bytes& out, std::uint16_t v);
void appendU32(Bytes& out, std::uint32_t v);
void appendU64(Bytes& out, std::uint64_t v);
void appendFloat(Bytes& out, float v);
void appendGUID(Bytes& out, const GUID& guid);

// TLV records: u16 tag, u16 value length, value.
void appendTLVUint32(Bytes& out, std::uint16_t tag, std::uint32_t value);
void appendTLVFloat(Bytes& out, std::uint16_t tag, float value);
void appendTLVGUID(Bytes& out, std::uint16_t tag, std::string_view id);

// Request decoders (field rules above).
common::Result<EmptyRequest> parseEmptyRequest(ByteView packet);
common::Result<GUIDRequest> parseGUIDRequest(ByteView packet);
common::Result<ChangeNameRequest> parseChangeNameRequest(ByteView packet);
common::Result<RenameRequest> parseRenameRequest(ByteView packet);
common::Result<QtyChangeRequest> parseQtyChangeRequest(ByteView packet);
common::Result<InsertTaskRequest> parseInsertTaskRequest(ByteView packet);
common::Result<InsertTaskExRequest> parseInsertTaskExRequest(ByteView packet);
common::Result<ManagePreheatRequest> parseManagePreheatRequest(ByteView packet);
common::Result<PrintParamsSetRequest> parsePrintParamsSetRequest(ByteView packet);
common::Result<ExportProfileRequest> parseExportProfileRequest(ByteView packet);

common::FmtArg ToFmtArg(const EmptyRequest& r);
common::FmtArg ToFmtArg(const GUIDRequest& r);
common::FmtArg ToFmtArg(const ChangeNameRequest& r);
common::FmtArg ToFmtArg(const RenameRequest& r);
common::FmtArg ToFmtArg(const QtyChangeRequest& r);
common::FmtArg ToFmtArg(const InsertTaskRequest& r);
common::FmtArg ToFmtArg(const InsertTaskExRequest& r);
common::FmtArg ToFmtArg(const ManagePreheatRequest& r);
common::FmtArg ToFmtArg(const PrintParamsSetRequest& r);
common::FmtArg ToFmtArg(const ExportProfileRequest& r);

// --- Dispatch ---

// A command handler: takes the received packet (header included) and returns the reply.
// An error or an empty reply means nothing is sent (the slicer sees a time-out).
using PacketHandler = std::function<common::Result<Bytes>(ByteView packet)>;
// Command code to handler; codes without an entry get result 15.
using HandlerTable = std::map<Command, PacketHandler>;

}  // namespace varnod::modules::meridan_connect::protocol
