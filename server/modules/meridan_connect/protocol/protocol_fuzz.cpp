// Command datagrams as the command server receives them: every decoder reads only the
// bytes the packet holds, a payload lies inside the packet and ends at the header's
// length when that length fits, and texts never outgrow their fields.
#include <cstdint>
#include <cstdlib>

#include "server/modules/meridan_connect/protocol/protocol.h"

using namespace varnod::modules::meridan_connect::protocol;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server reads at most 4096 bytes of a datagram.
  const ByteView packet(data, size < 4096 ? size : 4096);
  auto parsed = parsePacket(packet);
  const std::uint16_t declared = readU16(packet, 6);
  const bool cutBelowHeader = declared != 0 && declared < kHeaderSize;
  Check(parsed.has_value() == (packet.size() >= kHeaderSize && !cutBelowHeader));
  if (parsed) {
    Check(parsed->payload.data() == packet.data() + kHeaderSize);
    const std::uint16_t length = parsed->header.Length;
    const std::size_t expected = (length != 0 && length <= packet.size()) ? length : packet.size();
    Check(parsed->payload.size() + kHeaderSize == expected);
    Bytes round = makePacket(parsed->header.Protocol, parsed->header.Command, parsed->header.Subcommand,
                             parsed->payload);
    Check(parseHeader(round)->Length == round.size());
  }

  if (auto r = parseChangeNameRequest(packet)) Check(r->Name.size() <= kChangeNameSize);
  if (auto r = parseRenameRequest(packet)) Check(r->Name.size() <= kRenameNameSize);
  if (auto r = parseInsertTaskExRequest(packet)) Check(r->Task.TaskName.size() <= kTaskNameSize);
  if (auto r = parsePrintParamsSetRequest(packet)) Check(r->PresetPayload.size() + kHeaderSize <= packet.size());
  if (auto r = parseExportProfileRequest(packet)) Check(r->TLV.size() + kHeaderSize <= packet.size());
  (void)parseQtyChangeRequest(packet);
  (void)parseManagePreheatRequest(packet);
  (void)parseGUIDRequest(packet);

  // Any text maps to a GUID whose text form reads back to the same bytes.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const GUID g = guidFromID(text);
  Check(parseMaterialGUID(guidToID(g)) == g);
  return 0;
}
