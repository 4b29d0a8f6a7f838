// Names and write requests as they come over the link: a name the rule accepts is one
// plain element (trimmed, no separator, no control character, not "." or ".."), the rule
// gives it back unchanged when asked again and joins it right under its folder; a TFTP
// request's texts are read within the packet, and the block size granted is one the
// server can serve.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/modules/meridan_connect/handlers/tftp_server.h"
#include "server/modules/meridan_connect/handlers/wire_names.h"

using namespace varnod::modules::meridan_connect;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckName(std::string_view name) {
  const auto checked = CheckWireName(name);
  const auto joined = PathInFolder("/storage/upload", name);
  Check(checked.has_value() == joined.has_value());
  if (!checked) return;
  const std::string& n = *checked;
  Check(!n.empty() && n != "." && n != "..");
  Check(n.find_first_of("/\\") == std::string::npos);
  for (unsigned char c : n) Check(c >= 0x20 && c != 0x7f);
  Check(TrimBlanks(n) == n);
  const auto again = CheckWireName(n);
  Check(again.has_value() && *again == n);
  Check(*joined == "/storage/upload/" + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckName(std::string_view(reinterpret_cast<const char*>(data), size));

  // The same bytes as a datagram to the TFTP port: opcode, file name, mode, options.
  const std::vector<std::uint8_t> packet(data, data + size);
  (void)tftp::Opcode(packet);
  (void)tftp::BlockOf(packet);
  const std::vector<std::string> fields = tftp::RequestFields(packet);
  std::size_t bytes = 0;
  for (const std::string& f : fields) bytes += f.size();
  Check(bytes + 2 <= size || size < 2);
  const int granted = tftp::GrantedBlockSize(fields);
  Check(granted == 0 || (granted >= kDefaultBlockSize && granted <= kMaxBlockSize));
  if (!fields.empty()) CheckName(fields[0]);
  return 0;
}
