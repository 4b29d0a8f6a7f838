// File transfers with the board's bootloader: plain TFTP in lock-step (one block in
// flight), no option negotiation, binary whatever the mode says.
//
// Each call is one complete transfer on a UDP socket of its own, so transfers may run
// at once from different tasks. Replies are taken only from the bootloader's address;
// its port may change with the first reply (the server answers from a port of its own)
// and is fixed from then on. A transfer ends at its deadline however much traffic
// arrives, and a read stops at its size cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace varnod::bootloader {

inline constexpr common::ErrorKind kTftpError{"tftp"};
// The peer answered with an ERROR packet.
inline constexpr common::ErrorKind kTftpPeerError{"tftp_peer"};
// A wait ran out after its resends, or the whole transfer ran out of time.
inline constexpr common::ErrorKind kTftpTimeout{"tftp_timeout"};

// The detail of a write that failed after every block had gone out, waiting for the
// acknowledgement of the last one: the peer may well hold the whole file.
struct TftpLastAckMissing : common::ErrorDetail {};

struct TftpConfig {
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(3);  // each wait for a packet
  int retries = 4;                                                 // resends after time-outs
  int blockSize = 512;                                             // payload of a full block
  std::string mode = "octet";
  // The longest a whole transfer may take. A peer that keeps sending packets that are
  // ignored, or trickles blocks, cannot hold the caller beyond it. Generous, so that a
  // firmware image written block by block to a slow flash still fits.
  std::chrono::nanoseconds deadline = std::chrono::minutes(10);
  // The most bytes a read collects; the bootloader's files are small.
  std::size_t maxReadSize = 8u << 20;
};

// "" -> "127.0.0.1:69"; a host or IPv4 address without a port gets ":69"; a bare IPv6
// address is bracketed first; an address with a port is unchanged.
std::string NormalizeAddress(std::string_view address);

common::Result<std::vector<std::uint8_t>> TftpReadFile(std::string_view address, const TftpConfig& cfg,
                                                       std::string_view filename);
common::Status TftpWriteFile(std::string_view address, const TftpConfig& cfg, std::string_view filename,
                             std::span<const std::uint8_t> data);

// The error an ERROR datagram stands for: "tftp error <code>: <message>".
common::Error ParseErrorPacket(std::span<const std::uint8_t> packet);

}  // namespace varnod::bootloader
