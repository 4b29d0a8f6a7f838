// Our stand-in for the maker's cloud profile library: a UDP server on loopback that
// answers the listing and file-read requests of the library's protocol from a tree
// the test builds. Every request is recorded as parsed. Its behaviour can be bent the
// ways a real server or network misbehaves: other checksum modes, a damaged body,
// stale answers, silence, a server that ignores offsets or states no length, items
// repeated across pages, and a forged answer from another port.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/modules/material_profiles/cloud/cloud.h"

namespace sim::cloud_library {

using varnod::modules::material_profiles::cloud::CpuId;
using varnod::modules::material_profiles::cloud::ID;

struct Behaviour {
  std::uint16_t checksum_mode = 2;
  bool corrupt_body = false;         // the body's last byte changed after the checksum
  bool stale_first = false;          // an answer with another request id goes first
  bool forged_first = false;         // a matching answer from another port goes first
  bool silent = false;               // no answer at all
  bool ignore_offset = false;        // every read answers the file's first piece
  bool state_length = true;          // reads carry the file's total length
  bool bare_root = false;            // the root's first answer names it and no items
  bool repeat_across_pages = false;  // a page starts with the last item of the one before
  std::uint16_t result = 0;          // the result code of every answer
};

struct Request {
  std::uint16_t kind = 0;  // 6 listing, 8 file read
  std::uint32_t request_id = 0;
  std::string serial;
  CpuId cpuid{};
  std::optional<ID> id;
  std::optional<std::pair<std::uint32_t, std::uint16_t>> dir_page, file_page, range;
};

class CloudLibrarySim {
 public:
  CloudLibrarySim();
  ~CloudLibrarySim();
  CloudLibrarySim(const CloudLibrarySim&) = delete;
  CloudLibrarySim& operator=(const CloudLibrarySim&) = delete;

  // Serves on a free loopback port.
  common::Status Start();
  void Stop();
  // "127.0.0.1:<port>", as the client takes it.
  std::string address() const;

  const ID& root() const { return root_; }
  ID AddDir(const ID& parent, const std::string& name);
  ID AddFile(const ID& parent, const std::string& name, std::string content);

  void Set(const Behaviour& b);
  std::vector<Request> Requests() const;

 private:
  struct Node {
    std::string name;
    bool dir = false;
    std::optional<ID> parent;
    std::vector<ID> dirs, files;
    std::string content;
  };
  ID add(const ID& parent, const std::string& name, bool dir, std::string content);
  void serve();
  // The answers to one request datagram, in the order they go out; the bool marks one
  // that goes from the other socket.
  std::vector<std::pair<bool, std::string>> answer(std::string_view datagram);

  mutable std::mutex mu_;
  std::map<ID, Node> nodes_;
  ID root_{};
  std::uint8_t next_ = 1;
  Behaviour behaviour_;
  std::vector<Request> requests_;
  int fd_ = -1;
  int other_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim::cloud_library
