// One exchange with the system-manager service: a TCP connection per request, the
// request as one JSON object and a line feed written at once, the reply read until the
// service closes the connection, white space trimmed. Connecting must end within the
// limit, and then writing and reading within the same limit again.
//
// A request that carries a secret (the Wi-Fi password) goes only to a service on a
// loopback address: the protocol is plain TCP, and a client pointed at another host
// would hand the password to the network. Nothing here logs a request or a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace varnod::modules::dravik_manager {

inline constexpr int kDravikManagerPort = 7654;
inline constexpr std::chrono::seconds kDefaultTimeout{5};

// The text without surrounding white space, as replies are compared.
std::string TrimSpace(std::string_view text);

// Where the service listens by default: the server host and port 7654, unless a test
// moved it.
std::string DefaultAddress();
void SetDefaultAddressForTesting(std::string address);

// The address an exchange goes to: `address` unless it is empty or only blanks.
std::string EffectiveAddress(std::string_view address);
// The limit an exchange keeps to: `limit` when above 0, else 5 s.
std::chrono::nanoseconds EffectiveLimit(std::chrono::nanoseconds limit);

// Whether the request may leave this host.
enum class Secrecy { kPlain, kSecret };

// The exchange with the reply as the trimmed text ("dial %s: %w", "marshal request: %w",
// "set deadline: %w", "write request: %w", "read response: %w").
common::Result<std::string> ExchangeText(std::string_view address, std::chrono::nanoseconds limit,
                                         const common::Json& request, Secrecy secrecy = Secrecy::kPlain);
// The exchange without reading a reply: done once the request is written.
common::Status ExchangeNoReply(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                               Secrecy secrecy = Secrecy::kPlain);

// The one exchange with each kind of reply target: the trimmed text, its bytes, a value
// decoded from it ("unmarshal response json: %w, raw=%q"), or none (nothing is read).
common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              std::string* reply);
common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              std::vector<std::uint8_t>* reply);
common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              common::Json* reply);
common::Status GenericRequest(std::string_view address, std::chrono::nanoseconds limit, const common::Json& request,
                              std::nullptr_t);

}  // namespace varnod::modules::dravik_manager
