// The command server: one task receives every command datagram, hands it to its handler
// and sends the reply, one packet at a time, in arrival order.
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

namespace {

constexpr std::size_t kCommandBufferSize = 4096;

}  // namespace

std::optional<protocol::Bytes> MeridanConnect::dispatchCommand(const protocol::HandlerTable& table,
                                                               const Datagram& d) {
  const std::string from = AddressText(d.from);
  auto header = protocol::parseHeader(d.data);
  if (!header) {
    log.Printf("malformed information packet from %s: %v raw=% X", from, header.error(), d.data);
    return std::nullopt;
  }
  auto handler = table.find(static_cast<protocol::Command>(header->Command));
  if (handler == table.end()) {
    log.Printf("unsupported command 0x%04x from %s raw=% X", header->Command, from, d.data);
    return protocol::makeIPCResultResponse(*header, protocol::ResultCode::kUnsupportedCommand);
  }
  auto reply = handler->second(d.data);
  if (!reply) {
    log.Printf("handler failed for command 0x%04x from %s: %v", header->Command, from, reply.error());
    return std::nullopt;
  }
  if (reply->empty()) return std::nullopt;
  return std::move(*reply);
}

void MeridanConnect::serveUdp(UdpSocket& socket, const UdpService& service) {
  {
    std::lock_guard lock(socketsMu_);
    if (stop_.Fired()) return;
    sockets_.push_back(&socket);
  }
  while (!stop_.Fired()) {
    auto d = socket.Receive(service.bufferSize);
    if (!d) {
      if (stop_.Fired()) break;
      log.Printf("%s %v", service.readFailure, d.error());
      continue;
    }
    auto reply = service.answer(*d);
    if (!reply) continue;
    // Answer from the address the request was sent to: a printer with several addresses
    // would otherwise answer from the one its routing picks, which the slicer ignores.
    if (auto st = socket.Send(*reply, d->from, d->to); !st) {
      log.Printf(service.writeFailure, AddressText(d->from), st.error());
    }
  }
  std::lock_guard lock(socketsMu_);
  std::erase(sockets_, &socket);
}

void MeridanConnect::listenInformation(UdpSocket socket) {
  if (auto st = socket.EnableDestinationAddress(); !st) {
    log.Printf("cannot enable destination address control: %v", st.error());
  }
  commandPort_.store(socket.LocalPort());
  log.Printf("information UDP server listening on :%d", socket.LocalPort());
  const protocol::HandlerTable table = handlers();
  serveUdp(socket, {kCommandBufferSize, "failed to read information UDP:", "failed to write response to %s: %v",
                    [&](const Datagram& d) { return dispatchCommand(table, d); }});
}

}  // namespace varnod::modules::meridan_connect
