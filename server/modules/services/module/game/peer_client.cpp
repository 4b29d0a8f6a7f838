#include "server/modules/services/module/game/peer_client.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "common/format.h"

namespace varnod::modules::services::battleship {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A call's own I/O context: its socket is served there and nowhere else, so stopping
// the context stops exactly this call.
struct PeerCalls::Call {
  net::io_context ioc{1};
  std::atomic<bool> cancelled{false};
};

void PeerCalls::Cancel() {
  std::lock_guard lock(mu_);
  for (const auto& call : calls_) {
    call->cancelled = true;
    call->ioc.stop();
  }
}

void PeerCalls::Add(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mu_);
  calls_.insert(call);
}

void PeerCalls::Remove(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

namespace {

using Parser = http::response_parser<http::string_body>;

void Cap(Parser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kPeerReplyLimit));
  parser.body_limit(kPeerReplyLimit);
}

common::Error Failed(std::string_view path, const std::string& why) {
  return common::Errorf(kPeerError, "%s: %s", std::string(path), why);
}

common::Error ReadFailed(std::string_view path, const error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::body_limit) {
    return Failed(path, common::Sprintf("the reply is larger than %d bytes", kPeerReplyLimit));
  }
  return Failed(path, ec.message());
}

PeerReply ReplyOf(Parser& parser) {
  auto& res = parser.get();
  return PeerReply{static_cast<int>(res.result_int()), std::string(res.reason()), std::move(res.body())};
}

std::string HostHeader(const PeerTarget& target) {
  const bool v6 = target.host.find(':') != std::string::npos;
  return (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.port);
}

}  // namespace

common::Result<PeerReply> PeerPost(const PeerTarget& target, std::string_view path, std::string body,
                                   PeerCalls* calls, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  error_code ec;
  const net::ip::address address = net::ip::make_address(target.host, ec);
  if (ec) return common::Fail(Failed(path, common::Sprintf("%q is not an IP address", target.host)));
  const tcp::endpoint peer(address, static_cast<unsigned short>(target.port));

  auto call = std::make_shared<PeerCalls::Call>();
  tcp::socket socket(call->ioc);
  if (socket.open(peer.protocol(), ec); ec) return common::Fail(Failed(path, ec.message()));
  if (!target.source.empty()) {
    // Speak from the address this side serves, so the peer sees the caller it expects
    // on a printer with several addresses. The port is shared with listeners on the
    // same address (several games on one host in tests), so the source port takes the
    // reuse rule they take. A source the system refuses leaves the choice to it.
    const net::ip::address source = net::ip::make_address(target.source, ec);
    if (!ec && source.is_v4() == address.is_v4()) {
      socket.set_option(net::socket_base::reuse_address(true), ec);
      socket.bind(tcp::endpoint(source, 0), ec);
    }
  }

  http::request<http::string_body> req{http::verb::post, std::string(path), 11};
  req.set(http::field::host, HostHeader(target));
  req.set(http::field::content_type, "application/json");
  req.keep_alive(false);
  req.body() = std::move(body);
  req.prepare_payload();

  beast::flat_buffer buffer;
  Parser parser;
  Cap(parser);
  std::optional<error_code> done;
  socket.async_connect(peer, [&](const error_code& connected) {
    if (connected) {
      done = connected;
      return;
    }
    http::async_write(socket, req, [&](const error_code& written, std::size_t) {
      if (written) {
        done = written;
        return;
      }
      http::async_read(socket, buffer, parser, [&](const error_code& read, std::size_t) { done = read; });
    });
  });

  if (calls != nullptr) calls->Add(call);
  // A cancel between Add and here has stopped the context: the run returns at once.
  call->ioc.run_until(deadline);
  if (calls != nullptr) calls->Remove(call);
  if (!done) {
    // The handlers still pending refer to this frame: abort them and let them finish.
    socket.close(ec);
    call->ioc.restart();
    call->ioc.run();
    return common::Fail(Failed(path, call->cancelled ? "cancelled" : "no answer in time"));
  }
  if (*done) return common::Fail(ReadFailed(path, *done));
  return ReplyOf(parser);
}

common::Result<PeerReply> ParsePeerReply(std::string_view bytes) {
  Parser parser;
  Cap(parser);
  parser.eager(true);
  error_code ec;
  net::const_buffer rest(bytes.data(), bytes.size());
  // As a read from the connection feeds it: everything received so far, and after
  // "need more" only more than that (which never comes here: the bytes are all there,
  // and the end of the stream follows). The parser must not be handed the same bytes
  // again after it asked for more.
  while (rest.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(rest, ec);
    rest += used;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec) return common::Fail(ReadFailed("reply", ec));
    if (used == 0) break;
  }
  if (!parser.is_done()) {
    // The peer closed the connection here. A head that never came whole is no reply
    // (the parser takes no end of stream before it).
    if (!parser.got_some()) return common::Fail(Failed("reply", "the connection closed before an answer"));
    parser.put_eof(ec);
    if (ec) return common::Fail(ReadFailed("reply", ec));
  }
  return ReplyOf(parser);
}

}  // namespace varnod::modules::services::battleship
