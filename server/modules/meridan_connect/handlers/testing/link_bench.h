// A slicer-link module for handler tests: a private storage tree, the real print-list
// module on a free port, and the link's commands called through its command table.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"
#include "server/modules/printlist/module/printlist.h"

namespace varnod::modules::meridan_connect::testing {

using protocol::Bytes;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes U16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
inline Bytes U32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
inline Bytes Field(const std::string& text, std::size_t size) {
  Bytes out(text.begin(), text.end());
  out.resize(size, 0);
  return out;
}
inline protocol::GUID G(std::uint8_t seed) {
  protocol::GUID g{};
  for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(seed + i);
  return g;
}
inline Bytes B(const protocol::GUID& g) { return Bytes(g.begin(), g.end()); }

// A request: protocol 2, the command, subcommand, then the payload; `length` 0 writes
// the true length.
inline Bytes Packet(protocol::Command c, const Bytes& payload = {}, std::uint16_t subcommand = 0,
                    std::uint16_t length = 0) {
  const auto total = static_cast<std::uint16_t>(8 + payload.size());
  return Cat({U16(2), U16(static_cast<std::uint16_t>(c)), U16(subcommand), U16(length == 0 ? total : length), payload});
}

// The reply's u32 at payload offset `at`.
inline std::uint32_t ReplyU32(const Bytes& reply, std::size_t at) {
  const std::size_t i = 8 + at;
  return static_cast<std::uint32_t>(reply[i] | reply[i + 1] << 8 | reply[i + 2] << 16 | reply[i + 3] << 24);
}
inline std::uint16_t ReplyU16(const Bytes& reply, std::size_t at) {
  return static_cast<std::uint16_t>(reply[8 + at] | reply[8 + at + 1] << 8);
}
inline Bytes ReplySlice(const Bytes& reply, std::size_t at, std::size_t n) {
  return Bytes(reply.begin() + static_cast<std::ptrdiff_t>(8 + at),
               reply.begin() + static_cast<std::ptrdiff_t>(8 + at + n));
}

// A profile module receives a profile's JSON as bytes, which JSON carries in Base64.
inline std::string FromBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int bits = 0, value = 0;
  for (char c : text) {
    const std::size_t i = kAlphabet.find(c);
    if (i == std::string::npos) break;
    value = value << 6 | static_cast<int>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return out;
}

class LinkBench {
 public:
  explicit LinkBench(bool with_printlist = true) {
    char tmpl[] = "/tmp/mc-link-XXXXXX";
    root = ::mkdtemp(tmpl);
    env.Storage.PersistantPath = root + "/persist";
    env.Storage.CompatStoragePath = root + "/compat";
    env.Storage.TempPath = root + "/tmp";
    env.Storage.MediaPath = root + "/media";
    for (const std::string& d : {env.Storage.PersistantPath, env.Storage.CompatStoragePath, env.Storage.TempPath}) {
      std::filesystem::create_directories(d);
    }
    legacy = root + "/compat/printlists";
    uploads = root + "/persist/merconn-upload";
    std::filesystem::create_directories(legacy);
    if (with_printlist) {
      printlistModule = std::make_unique<printlist::PrintListModule>(legacy);
      printlistModule->Start(0, env);
      ports["printlist"] = printlistModule->Port();
    }
    if (!storage::Initialize(env.Storage.PersistantPath)) std::abort();
    Options options;
    options.startTasks = false;
    options.listen = modframe::Listen::kLoopback;
    options.hardwareAddress = [](const std::string&) { return std::nullopt; };
    options.resolve = [this](const std::string& name) {
      auto it = ports.find(name);
      return it == ports.end() ? 0 : it->second;
    };
    link = std::make_unique<MeridanConnect>(options);
    link->Start(0, env);
    link->log.SetSink([this](std::string_view line) { logLines.emplace_back(line); });
    table = link->handlers();
  }
  ~LinkBench() {
    link.reset();
    printlistModule.reset();
    std::filesystem::remove_all(root);
  }

  common::Result<Bytes> Call(protocol::Command c, const Bytes& payload = {}, std::uint16_t subcommand = 0) {
    return table.at(c)(Packet(c, payload, subcommand));
  }
  Bytes Ok(protocol::Command c, const Bytes& payload = {}, std::uint16_t subcommand = 0) {
    common::Result<Bytes> r = Call(c, payload, subcommand);
    return r ? *r : Bytes{};
  }
  std::string File(const std::string& path, const std::string& text = "G28\n") {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Whether a line of the module's log holds `part` (the prefix included or not). Only
  // lines that carry the module's prefix exactly once count.
  bool Logged(const std::string& part) const {
    constexpr std::string_view kPrefix = "meridan_connect: ";
    for (const std::string& l : logLines) {
      if (!l.starts_with(kPrefix) || std::string_view(l).substr(kPrefix.size()).starts_with(kPrefix)) continue;
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  printlist::PrintlistApiClient lists() const {
    printlist::PrintlistApiClient c;
    c.port = ports.at("printlist");
    return c;
  }

  std::string root, legacy, uploads;
  env::Environment env;
  std::map<std::string, int> ports;
  std::unique_ptr<printlist::PrintListModule> printlistModule;
  std::unique_ptr<MeridanConnect> link;
  protocol::HandlerTable table;
  std::vector<std::string> logLines;
};

}  // namespace varnod::modules::meridan_connect::testing
