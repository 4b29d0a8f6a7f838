// The calls one game makes to the other printer's peer server.
//
// A call is one POST on a fresh connection. It has a deadline for the whole exchange
// (connect, request, reply), not only for each step, so a peer that trickles its answer
// a byte at a time cannot hold the play loop; and the reply it reads is capped, head and
// body, so a peer that sends without end cannot fill the memory. Calls in progress can
// be cancelled from another task, which is how the player's "cancel" ends a shot that is
// still waiting for its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"

namespace varnod::modules::services::battleship {

// The whole of one call to the peer.
inline constexpr std::chrono::milliseconds kPeerCallLimit{2000};
// The most a reply may hold, head and body each; the protocol's replies are a few
// dozen bytes.
inline constexpr std::size_t kPeerReplyLimit = 4096;

inline constexpr common::ErrorKind kPeerError{"battleship peer"};

struct PeerReply {
  int status = 0;
  std::string reason;
  std::string body;
};

// Where a call goes and where it comes from.
struct PeerTarget {
  std::string host;  // an IP address
  int port = 0;
  // The address to call from (the one this side serves); empty: any.
  std::string source;
};

// The calls of one game that are in progress; Cancel ends them all at once.
class PeerCalls {
 public:
  struct Call;
  // Ends every call in progress with "cancelled"; calls made later run as usual.
  void Cancel();

  // Used by PeerPost.
  void Add(const std::shared_ptr<Call>& call);
  void Remove(const std::shared_ptr<Call>& call);

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Call>> calls_;
};

// POSTs `body` as JSON to `path` of the peer and reads its reply, all within `limit`.
// A transport failure, the deadline, a cancel and a reply over kPeerReplyLimit are
// errors of kind kPeerError naming the path.
common::Result<PeerReply> PeerPost(const PeerTarget& target, std::string_view path, std::string body,
                                   PeerCalls* calls = nullptr, std::chrono::milliseconds limit = kPeerCallLimit);

// Reads a reply as PeerPost receives it, from the whole of its bytes: the same parser
// and the same caps.
common::Result<PeerReply> ParsePeerReply(std::string_view bytes);

}  // namespace varnod::modules::services::battleship
