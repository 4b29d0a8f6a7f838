// The discovery responder and the printer identity block that the discovery reply and
// the "status" command carry.
#include <charconv>

#include "server/core/printguard/build_version.h"
#include "server/core/storage/storage.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

std::string linkSerial(const env::Environment& environment);
std::string trimmedText(std::string_view s);

namespace {

using protocol::Bytes;

constexpr std::size_t kDiscoveryBufferSize = 1024;
// 6 bytes of type and version, 20 of name, 50 of serial, 6 of MAC address, and 51 for each of two
// tools (10 + 1 + 40). It only reserves memory: the appends in makePrinterIdentityPayload decide
// the real size, so change both together.
constexpr std::size_t kIdentitySize = 184;
constexpr std::uint8_t kDefaultModel = 6;
constexpr std::uint8_t kDefaultNozzleDiameter = 50;
constexpr char kNoNozzle[] = "-";
constexpr std::array<std::uint8_t, 6> kFallbackMAC = {0x02, 0x44, 0x52, 0x41, 0x56, 0x49};
// Tried in this order; the first interface with a usable address wins.
constexpr const char* kMACInterfaces[] = {"eth0", "wlan0", "eth1"};
// Nozzle type (the slicer's numbering) to diameter in hundredths of a millimetre.
constexpr std::uint8_t kNozzleDiameters[] = {15, 30, 50, 40, 80};

// A probe text the responder accepts, and the number that goes into the second byte of its reply.
struct Probe {
  std::string_view text;
  std::uint8_t subversion;
};
constexpr Probe kProbes[] = {{"DSRV2.3", 3}, {"DRAVIK3D", 2}};

// A decimal part of a version; 0 when it cannot be read, clamped to `max`.
std::uint32_t VersionNumber(const std::string& digits, std::uint32_t max) {
  // from_chars stops at the first character that is not a digit, so "12rc" reads as 12, while an
  // empty string gives 0. A number too long for 64 bits counts as `max`, the same as one that is
  // merely too big: 300 with a `max` of 255 gives 255.
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return max;
  if (ec != std::errc()) return 0;
  return v > max ? max : static_cast<std::uint32_t>(v);
}

// The last element of a slash-separated path: "." for an empty path, "/" for slashes only.
std::string LastElement(std::string_view path) {
  // Trailing slashes go first, but one character is kept, so "///" ends as "/" and "/a/b/" gives
  // "b".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct FirmwareVersion {
  std::uint8_t major = 0, minor = 0;
  std::uint16_t patch = 0;
};

FirmwareVersion discoveryFirmwareVersion(const env::Environment& environment) {
  const build_version::Version v = build_version::ParseVersion(environment.BuildMetadata.Version);
  // A version that does not parse is sent as 0.0.0.
  if (!v.ok) return {};
  return {static_cast<std::uint8_t>(VersionNumber(v.major, 255)), static_cast<std::uint8_t>(VersionNumber(v.minor, 255)),
          static_cast<std::uint16_t>(VersionNumber(v.patch, 65535))};
}

std::string discoveryNozzleName(const env::Environment& environment, int tool, const std::string& fallback) {
  const auto tools = environment.Printer.GetAllTools();
  // Covers a tool the printer does not have as well as an empty slot in the list, both of which
  // would make the calls below invalid.
  if (tool < 0 || static_cast<std::size_t>(tool) >= tools.size() || !tools[tool]) return fallback;
  std::string name = trimmedText(tools[tool]->GetName());
  if (name.empty()) name = trimmedText(tools[tool]->GetSectionName());
  return name.empty() ? fallback : name;
}

}  // namespace

// Gives code outside this file access to LastElement, which has internal linkage.
std::string lastPathElement(std::string_view path) { return LastElement(path); }

std::array<std::uint8_t, 6> MeridanConnect::discoveryMAC(const env::Environment& environment) {
  for (const char* name : kMACInterfaces) {
    // A lookup supplied in the options fully replaces the system one, even when it finds nothing.
    auto address = opts_.hardwareAddress ? opts_.hardwareAddress(name) : InterfaceHardwareAddress(name);
    // The size check also keeps the copy below inside the six-byte array.
    if (address && address->size() == 6) {
      std::array<std::uint8_t, 6> mac{};
      std::copy(address->begin(), address->end(), mac.begin());
      return mac;
    }
  }
  // The serial number is preferred because it stays the same across updates; with the version as
  // seed, the address changes when the version does.
  std::string seed = linkSerial(environment);
  if (seed.empty()) seed = trimmedText(environment.BuildMetadata.Version);
  if (seed.empty()) {
    log.Unprefixed("using fake mac");
    return kFallbackMAC;
  }
  // Locally administered and stable for a given serial number.
  std::array<std::uint8_t, 6> mac = kFallbackMAC;
  mac[0] = 2;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Seed bytes are folded into mac[1] to mac[5] in turn, and mac[0] is left alone. For "AB",
    // mac[1] is 0x44 ^ 0x41 = 0x05 and mac[2] is 0x52 ^ (0x42 + 31) = 0x52 ^ 0x61 = 0x33. A sixth
    // character goes back to mac[1]. Changing this formula changes the address of every printer
    // that relies on it.
    mac[1 + i % 5] ^= static_cast<std::uint8_t>((static_cast<std::uint8_t>(seed[i]) + 31 * i) % 256);
  }
  return mac;
}

std::uint8_t MeridanConnect::discoveryNozzleDiameter(int tool, std::uint8_t fallback) {
  auto type = storage::SharedStorage().GetMeridanNozzleType(tool);
  // The stored value is used as an index into the five-entry table, so anything outside 0 to 4
  // must stop here. Type 4 gives 80, that is 0.80 mm.
  if (!type || type->value < 0 || type->value > 4) return fallback;
  return kNozzleDiameters[type->value];
}

Bytes MeridanConnect::makePrinterIdentityPayload(const env::Environment& environment) {
  std::uint8_t model = static_cast<std::uint8_t>(environment.Printer.Type & 0xff);
  // Only the low byte of the type is sent, so 0x0103 is model 3, while 0x0200 has a low byte of 0
  // and gets the default.
  if (model == 0) model = kDefaultModel;
  const FirmwareVersion version = discoveryFirmwareVersion(environment);
  const std::string nozzle0 = discoveryNozzleName(environment, 0, kNoNozzle);
  const std::string nozzle1 = discoveryNozzleName(environment, 1, kNoNozzle);
  const std::uint8_t diameter0 = discoveryNozzleDiameter(0, kDefaultNozzleDiameter);
  const std::uint8_t diameter1 = discoveryNozzleDiameter(1, kDefaultNozzleDiameter);
  // Taken from the cache, so building a reply never waits for the material-profiles module.
  const std::string profile0 = cachedDiscoveryToolMaterialProfileName(0);
  const std::string profile1 = cachedDiscoveryToolMaterialProfileName(1);
  const std::array<std::uint8_t, 6> mac = discoveryMAC(environment);
  const std::string name = discoveryPrinterName(environment);
  const std::string serial = linkSerial(environment);

  Bytes out;
  out.reserve(kIdentitySize);
  // The order of these appends is the wire layout. Patch, minor and major are written low part
  // first, so the four bytes read as one little-endian word with major on top: 1.2.3 is
  // 0x01020003.
  protocol::appendU8(out, 0);
  protocol::appendU8(out, model);
  protocol::appendU16(out, version.patch);
  protocol::appendU8(out, version.minor);
  protocol::appendU8(out, version.major);
  // Fixed strings are padded with zeros or cut to their size; a text that fills its field has no
  // terminator.
  protocol::appendFixedString(out, name, 20);
  protocol::appendFixedString(out, serial, 50);
  out.insert(out.end(), mac.begin(), mac.end());
  protocol::appendFixedString(out, nozzle0, 10);
  protocol::appendU8(out, diameter0);
  protocol::appendFixedString(out, profile0, 40);
  protocol::appendFixedString(out, nozzle1, 10);
  protocol::appendU8(out, diameter1);
  protocol::appendFixedString(out, profile1, 40);
  return out;
}

Bytes MeridanConnect::makeDiscoveryResponseForSubversion(const env::Environment& environment, std::uint8_t subversion) {
  // Taken once, so the whole state byte is decided from a single snapshot.
  const CachedState cached = cachedRuntimeState();
  std::uint8_t state = 2;
  // Activity wins over preheating: a printer that is playing with preheat enabled reports 0, not
  // 1. A reading id made only of blanks does not count as a reading.
  if (cached.status.is_playing || cached.status.is_paused || cached.status.is_busy ||
      !trimmedText(cached.status.reading_id).empty()) {
    state = 0;
  } else if (cached.preheatEnabled) {
    state = 1;
  }
  return identityReply(environment, {2, subversion}, state);
}

// Shared by discovery and the status command, which differ in the first two bytes. The length
// field covers the header too: 8 + 184 = 192.
Bytes MeridanConnect::identityReply(const env::Environment& environment, std::array<std::uint8_t, 2> first,
                                    std::uint8_t state) {
  const Bytes identity = makePrinterIdentityPayload(environment);
  Bytes out = {first[0], first[1]};
  protocol::appendU16(out, static_cast<std::uint16_t>(protocol::Command::kStatus));
  protocol::appendU8(out, state);
  protocol::appendU8(out, 0);
  protocol::appendU16(out, static_cast<std::uint16_t>(protocol::kHeaderSize + identity.size()));
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

std::optional<Bytes> MeridanConnect::answerDiscovery(const Datagram& d, const env::Environment& environment) {
  // The probe must match in full and in case once trailing zero bytes are removed, so a padded
  // "DSRV2.3" is accepted but one followed by a space is not. A datagram of zeros only becomes
  // empty and matches nothing. No match returns nullopt, and the sender gets no answer.
  std::string_view text(reinterpret_cast<const char*>(d.data.data()), d.data.size());
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  for (const Probe& probe : kProbes) {
    if (text == probe.text) {
      log.Printf("discovery request from %s raw=%q", AddressText(d.from), std::string(text));
      return makeDiscoveryResponseForSubversion(environment, probe.subversion);
    }
  }
  log.Printf("ignored discovery packet from %s raw=% X", AddressText(d.from), d.data);
  return std::nullopt;
}

// The socket and the environment are taken by value, so they live as long as this call; the reply
// handler below refers to `environment` directly.
void MeridanConnect::listenDiscovery(UdpSocket socket, env::Environment environment) {
  // Replies leave from the address the probe was sent to, as on the command server.
  [[maybe_unused]] auto pktinfo = socket.EnableDestinationAddress();
  // Published after the socket is bound, so that a port chosen by the system can be found through
  // DiscoveryPort().
  discoveryPort_.store(socket.LocalPort());
  log.Printf("discovery UDP server listening on :%d", socket.LocalPort());
  serveUdp(socket, {kDiscoveryBufferSize, "failed to read discovery UDP:", "failed to write discovery response to %s: %v",
                    [&](const Datagram& d) { return answerDiscovery(d, environment); }});
}

std::string MeridanConnect::fetchDiscoveryToolMaterialProfileName(std::uint8_t tool) {
  // Port 0 means the module has not been found yet. The lookup is repeated on each call until it
  // succeeds, and the port is then kept.
  if (materialProfilesClient.port() == 0) materialProfilesClient.setPort(resolveModule("material-profiles"));
  if (materialProfilesClient.port() == 0) return {};
  auto profile = materialProfilesClient.get().GetToolProfile(tool);
  if (!profile) {
    log.Printf("failed to get material profile for tool %d: %v", tool, profile.error());
    return {};
  }
  // The profile's own name comes first. A blank one falls back to the last part of the path:
  // "/materials/user/PETG  /" gives "PETG".
  std::string name = trimmedText(profile->profile.Name);
  if (!name.empty()) return name;
  if (profile->path.empty()) return {};  // no profile in that tool
  return trimmedText(LastElement(profile->path));
}

void MeridanConnect::refreshDiscoveryProfiles() {
  // Both names are fetched before the lock is taken, so a slow module does not hold up readers of
  // the state. A failed fetch returns an empty name, which replaces the one cached earlier.
  std::string first = fetchDiscoveryToolMaterialProfileName(0);
  std::string second = fetchDiscoveryToolMaterialProfileName(1);
  std::unique_lock lock(stateMu);
  cachedMaterialProfileNames = {std::move(first), std::move(second)};
}

std::string MeridanConnect::cachedDiscoveryToolMaterialProfileName(std::uint8_t tool) const {
  // The cache has two entries; other tool numbers get an empty name instead of an index past the
  // end.
  if (tool > 1) return {};
  std::shared_lock lock(stateMu);
  return cachedMaterialProfileNames[tool];
}

void MeridanConnect::refreshDiscoveryProfilesLoop() {
  everyPeriod(std::chrono::seconds(2), [this] { refreshDiscoveryProfiles(); });
}

}  // namespace varnod::modules::meridan_connect
