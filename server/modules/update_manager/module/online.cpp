// The online half of the update manager: the maker's firmware list, and a download
// streamed into a file while its CRC-16 and SHA-256 are computed, checked against the
// container header and the digest the service published.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/fileutil.h"
#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/core/printguard/print_guard.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/update_manager/module/container.h"
#include "server/modules/update_manager/module/update_manager.h"

namespace varnod::modules::update_manager {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr common::ErrorKind kOnlineError{"online firmware"};
// A list reply is cut at this size, and what was read up to there is still parsed.
inline constexpr std::size_t kListLimit = 1 << 20;
inline constexpr std::int64_t kMaxFirmware = std::int64_t{1} << 31;  // 2 GiB
// The first request counts too, so at most nine redirects are followed.
inline constexpr int kMaxRequests = 10;
inline constexpr auto kDownloadTimeLimit = 30min;

// The code becomes the status of the answer, such as 409 while an update or download is busy.
common::Error Refusal(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

struct Url {
  std::string host;
  int port = 443;
  std::string target;  // path and query
};

common::Result<Url> ParseHttpsUrl(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return common::Fail(kOnlineError, "invalid firmware redirect");
  const std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // User information before the '@' is dropped and not sent on.
  if (authority.find('@') != std::string::npos) authority = authority.substr(authority.find('@') + 1);
  const auto colon = authority.rfind(':');
  // A colon with a ']' after it belongs to an IPv6 address: "[::1]" keeps port 443, while
  // "[::1]:8443" sets 8443.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    int port = 0;
    // The number must reach the end of the text, so "80a" and an empty port are refused.
    const auto [p, ec] = std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port);
    if (ec != std::errc() || p != authority.data() + authority.size() || port <= 0 || port > 65535) {
      return common::Fail(common::Errorf(kOnlineError, "invalid port in %q", url));
    }
    u.port = port;
    authority.resize(colon);
  }
  // Brackets come off so that the host compares with loopback names and NO_PROXY entries;
  // Fetch::Run puts them back.
  if (authority.size() >= 2 && authority.front() == '[') authority = authority.substr(1, authority.size() - 2);
  if (authority.empty()) return common::Fail(common::Errorf(kOnlineError, "no host in %q", url));
  u.host = authority;
  return u;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

// The proxy of the process environment for `host`, honouring NO_PROXY; loopback
// addresses are never proxied.
std::optional<std::pair<std::string, int>> ProxyFor(const std::string& host) {
  // The upper-case name wins unless it is unset or empty.
  const auto env = [](const char* upper, const char* lower) {
    const char* v = std::getenv(upper);
    if (v == nullptr || *v == '\0') v = std::getenv(lower);
    return std::string(v == nullptr ? "" : v);
  };
  std::string proxy = env("HTTPS_PROXY", "https_proxy");
  if (proxy.empty() || IsLoopback(host)) return std::nullopt;
  std::stringstream no_proxy(env("NO_PROXY", "no_proxy"));
  for (std::string entry; std::getline(no_proxy, entry, ',');) {
    entry.erase(std::remove(entry.begin(), entry.end(), ' '), entry.end());
    if (entry.empty()) continue;
    if (entry == "*" || entry == host) return std::nullopt;
    // The leading dot makes the suffix match whole labels: "example.org" covers "a.example.org"
    // but not "myexample.org".
    const std::string suffix = entry.front() == '.' ? entry : "." + entry;
    if (host.ends_with(suffix)) return std::nullopt;
  }
  if (const auto scheme = proxy.find("://"); scheme != std::string::npos) proxy = proxy.substr(scheme + 3);
  if (const auto slash = proxy.find('/'); slash != std::string::npos) proxy.resize(slash);
  const auto colon = proxy.rfind(':');
  int port = 80;
  if (colon != std::string::npos) {
    port = std::atoi(proxy.c_str() + colon + 1);
    proxy.resize(colon);
  }
  return std::pair(proxy, port);
}

// A member matched by name, exactly first, else without regard to letter case.
const common::Json* Member(const common::Json& obj, std::string_view key) {
  // The result points into `obj`, which must outlive it. Null means that no such member exists; a
  // member holding JSON null comes back as a pointer to that null.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &*it;
    }
  }
  return nullptr;
}

// An absent member and a JSON null both read as the empty text, while another type is an error.
// Callers can so tell a field left out from a malformed one.
common::Result<std::string> TextMember(const common::Json& obj, std::string_view key) {
  const common::Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return common::Fail(common::Errorf(kOnlineError, "firmware list: %s must be a text", std::string(key)));
  return v->get<std::string>();
}

// A decimal integer of zero or more, with an optional sign.
std::optional<int> VersionPart(const std::string& s) {
  std::string_view v = s;
  bool negative = false;
  // from_chars accepts no plus sign, so the sign is taken off by hand: "+7" gives 7, "-0" gives 0
  // and "-7" is refused further down.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  long long n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  if (negative) n = -n;
  // The upper bound keeps the conversion to int exact; the narrower limits of a firmware version
  // are applied when the list is filtered.
  if (n < 0 || n > 1'000'000) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<std::array<int, 3>> ParseRemoteVersion(const std::string& text) {
  std::array<int, 3> out{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.', start);
    if ((i < 2) == (dot == std::string::npos)) return std::nullopt;
    auto part = VersionPart(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (!part) return std::nullopt;
    out[static_cast<std::size_t>(i)] = *part;
    start = dot + 1;
  }
  return out;
}

// "7.0.0", optionally followed by "-" or "+" and anything: the build's version.
std::optional<std::array<int, 3>> ParseBuildVersion(std::string_view v) {
  // Takes plain digits only, with no signs: "7.0.0-rc1" gives 7, 0, 0, while "7.0" and "7.0.0x"
  // give nothing.
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    std::size_t n = 0;
    while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + n, out[static_cast<std::size_t>(i)]);
    if (ec != std::errc()) return std::nullopt;
    v.remove_prefix(n);
    if (i < 2) {
      if (v.empty() || v.front() != '.') return std::nullopt;
      v.remove_prefix(1);
    }
  }
  if (!v.empty() && v.front() != '-' && v.front() != '+') return std::nullopt;
  return out;
}

// 64 digits are the 32 bytes of a SHA-256. The unsigned parameter matters because isxdigit is
// undefined for negative values.
bool IsHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Sha256Stream writes lower case, so a published digest must be lowered before the two are
// compared as text.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A time limit that can also be cancelled; cancelling stops the transfer in flight.
class UpdateManager::Limit {
 public:
  // The steady clock keeps the deadline unaffected by changes of the system time. The deadline
  // itself interrupts nothing: the transfer callbacks have to ask Stopped(). Cancel does more, as
  // it also stops the attached client.
  explicit Limit(Clock::duration d) : deadline_(Clock::now() + d) {}
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (client_ != nullptr) client_->stop();
  }
  // Nothing while the transfer may go on, else why it must stop.
  std::optional<std::string> Stopped() const {
    std::lock_guard lock(mu_);
    if (cancelled_) return "download cancelled";
    if (Clock::now() >= deadline_) return "time limit exceeded";
    return std::nullopt;
  }
  // The pointer is borrowed. Run attaches null before its client is destroyed, and the shared
  // mutex keeps Cancel from using a client that is gone.
  void Attach(httplib::Client* client) {
    std::lock_guard lock(mu_);
    client_ = client;
    // A cancel may arrive while no client is attached, for example between two redirects; the flag
    // remembers it for the next one and for Stopped().
    if (cancelled_ && client_ != nullptr) client_->stop();
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point deadline_;
  bool cancelled_ = false;
  httplib::Client* client_ = nullptr;
};

namespace {

// One GET of the firmware service, following redirects only to https and only while
// fewer than ten requests were made. `on_response` sees the status and headers of the
// final reply and may refuse its body; `on_data` receives the body.
struct Fetch {
  // Settings and limit are borrowed and must outlive the object. Both callbacks have to be set
  // before Run, which calls them without testing for empty ones.
  Fetch(const OnlineSettings& s, UpdateManager::Limit* l) : settings(s), limit(l) {}
  const OnlineSettings& settings;
  UpdateManager::Limit* limit = nullptr;
  std::function<bool(const httplib::Response&)> on_response;
  std::function<bool(const char*, std::size_t)> on_data;
  std::optional<common::Error> refused;  // set by the callbacks when they stop the transfer

  common::Status Run(std::string url) {
    // A new client is made for each hop, since a redirect may lead to another host and so to
    // another proxy decision.
    for (int made = 1;; ++made) {
      const Url u = TRY(ParseHttpsUrl(url));
      httplib::Client client("https://" + (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" +
                             std::to_string(u.port));
      client.enable_server_certificate_verification(true);
      if (!settings.ca_file.empty()) client.set_ca_cert_path(settings.ca_file.c_str());
      client.set_connection_timeout(10s);
      client.set_read_timeout(30s);
      // The library must not follow redirects itself, or the https rule and the request count
      // below would be bypassed.
      client.set_follow_location(false);
      // The target is sent as built: its query is already encoded.
      client.set_url_encode(false);
      if (auto proxy = ProxyFor(u.host)) client.set_proxy(proxy->first, proxy->second);
      if (limit != nullptr) limit->Attach(&client);
      std::optional<std::string> location;
      auto result = client.Get(
          u.target, httplib::Headers{},
          [&](const httplib::Response& r) {
            // Returning false ends the request before the redirect's body is read. The library
            // then reports a failed request, which is why `location` is examined before `result`.
            if (r.status >= 300 && r.status < 400 && r.has_header("Location")) {
              location = r.get_header_value("Location");
              return false;
            }
            return on_response(r);
          },
          [&](const char* data, std::size_t n) { return on_data(data, n); });
      if (limit != nullptr) limit->Attach(nullptr);
      if (location) {
        // A Location that is only a path stays on the same host and port.
        if (location->starts_with("/")) location = "https://" + u.host + ":" + std::to_string(u.port) + *location;
        if (made >= kMaxRequests || !location->starts_with("https://")) return common::Fail(kOnlineError, "invalid firmware redirect");
        url = *location;
        continue;
      }
      // The order picks the most precise reason. A callback that stops the transfer makes the
      // library report a mere cancellation, so its own error comes first, then the time limit or
      // cancel, and the library's error last. Because the limit is asked even on success, a reply
      // completed after the deadline still fails.
      if (refused) return common::Fail(*refused);
      if (limit != nullptr) {
        if (auto why = limit->Stopped()) return common::Fail(kOnlineError, *why);
      }
      if (!result) return common::Fail(kOnlineError, httplib::to_string(result.error()));
      return common::Ok();
    }
  }
};

}  // namespace

// Asks the service for its list, keeps the versions this printer may take, and stores them in
// available_, from which startDownload accepts a selection. Errors return before that point, so a
// failed query leaves the previous list in place.
void UpdateManager::listOnlineFirmware(webengine::Context& c) {
  std::string trimmed = serial_;
  // For a text of blanks only, find_first_not_of returns npos and everything is erased; the next
  // line then adds 1 to npos, which wraps to 0 and erases nothing more.
  trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\v\f"));
  trimmed.erase(trimmed.find_last_not_of(" \t\r\n\v\f") + 1);
  if (trimmed.empty() || serial_ == "set_serial_num") return c.Error(Refusal(409, kNoSerial));
  const auto current = ParseBuildVersion(version_);
  if (!current) return c.Error(common::Errorf(kOnlineError, "Не удалось определить текущую версию ПО: %q", version_));
  const auto [major, minor, patch] = *current;
  // Each part is padded to three digits: version 7.1.2 is sent as "007.001.002".
  const std::string url = opts_.online->url + "/List?currentFW=" +
                          requests::QueryEscape(common::Sprintf("%03d.%03d.%03d", major, minor, patch)) +
                          "&requestSource=PrinterManual&serialNumber=" + requests::QueryEscape(serial_);

  Limit limit(std::chrono::duration_cast<Clock::duration>(opts_.listTimeLimit));
  int status = 0;
  std::string body;
  Fetch fetch(*opts_.online, &limit);
  fetch.on_response = [&](const httplib::Response& r) {
    status = r.status;
    return !limit.Stopped();
  };
  fetch.on_data = [&](const char* data, std::size_t n) {
    // A service that trickles its reply must not hold the request past its limit.
    if (limit.Stopped()) return false;
    // The reply is read from its first 1 MiB only.
    body.append(data, std::min(n, kListLimit - body.size()));
    return body.size() < kListLimit;
  };
  auto st = fetch.Run(url);
  // A cut at the size limit also makes Run fail, so a full body marks that case and parsing goes
  // on. With a shorter body the failure is real.
  if (!st && body.size() < kListLimit) return c.Error(st.error());
  if (status != 200) return c.Error(common::Errorf(kOnlineError, "firmware server returned HTTP %d", status));

  common::Json reply;
  try {
    std::istringstream in(body);
    in >> reply;  // the first JSON value; what follows it is not read
  } catch (const std::exception& e) {
    return c.Error(common::Error(kOnlineError, e.what()));
  }
  const common::Json* data = Member(reply, "Data");
  if (data == nullptr || data->is_null()) return c.Error(common::Error(kOnlineError, kNoFirmwareList));
  const common::Json* list = Member(*data, "List");
  // Without a List, or with a null one, the answer is an empty list; only absent or null Data is
  // an error.
  if (list != nullptr && !list->is_null() && !list->is_array()) {
    return c.Error(common::Error(kOnlineError, "firmware list: List must be a list"));
  }

  std::vector<std::pair<std::array<int, 3>, Available>> kept;
  if (list != nullptr && list->is_array()) {
    for (const common::Json& entry : *list) {
      // An empty slot of the list offers nothing; the rest of the list still counts.
      if (entry.is_null()) continue;
      if (!entry.is_object()) return c.Error(common::Error(kOnlineError, "firmware list: an entry must be an object"));
      auto id = TextMember(entry, "Id");
      auto version = TextMember(entry, "Version");
      auto category = TextMember(entry, "CategoryRelease");
      auto digest = TextMember(entry, "Sha256");
      // One field of the wrong type fails the whole query, whereas a well-formed entry that does
      // not suit this printer is just skipped below.
      for (auto* field : {&id, &version, &category, &digest}) {
        if (!*field) return c.Error(field->error());
      }
      const auto v = ParseRemoteVersion(*version);
      // Only the running major version, from 7 up, is offered. The bounds 15 and 255 are the most
      // that the 4 and 8 bits read by SoftwareVersion can hold. On a 7.0.0 printer "7.16.0" and
      // "8.0.0" are both skipped.
      if (id->empty() || !v || (*v)[0] != major || (*v)[0] < 7 || (*v)[1] > 15 || (*v)[2] > 255) continue;
      // The maker's list publishes no digest: the download is then trusted through TLS
      // and the container's own header and CRC checks. Where a list does offer one, the
      // download must match it, so an offered digest that is none cannot be installed.
      if (!digest->empty() && !IsHexDigest(*digest)) continue;
      // The version is rewritten without leading zeros, "7.01.002" as "7.1.2", because
      // saveFirmware compares this text with SoftwareVersion's.
      kept.push_back({*v, {{*id, common::Sprintf("%d.%d.%d", (*v)[0], (*v)[1], (*v)[2]), *category}, Lower(*digest)}});
    }
  }
  // Newest first. Arrays compare part by part as numbers, so 7.10.0 stands before 7.9.0; equal
  // versions keep the service's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<RemoteFirmware> out;
  {
    // Taken only for the swap, after the network work, so a slow service does not block other
    // users of mu_.
    std::lock_guard lock(mu_);
    available_.clear();
    for (const auto& [v, a] : kept) {
      available_.push_back(a);
      out.push_back(a.firmware);
    }
  }
  c.JSON(200, out);
}

// Answers 200 as soon as the download thread is started; success or failure shows up later in
// download_.
void UpdateManager::startDownload(webengine::Context& c) {
  if (!printguard::Allow(c)) return;
  // Broken JSON, a value that is not an object and a failed conversion all leave this empty and
  // share one 400 answer.
  std::optional<RemoteFirmware> request;
  if (auto parsed = common::JsonParse(c.Body()); parsed && parsed->is_object()) {
    try {
      request = parsed->get<RemoteFirmware>();
    } catch (const std::exception&) {
    }
  }
  if (!request) return c.Error(Refusal(400, kInvalidSelection));
  std::shared_ptr<Limit> limit;
  Available chosen;
  {
    std::lock_guard lock(mu_);
    // The test and the setting of busy below happen under one lock, so two requests at once cannot
    // both start a download.
    if (updating_ || download_.busy) return c.Error(Refusal(409, kBusy));
    // Id, version and category must all equal a listed entry. The digest comes from that stored
    // entry, not from the request.
    auto it = std::find_if(available_.begin(), available_.end(), [&](const Available& a) { return a.firmware == *request; });
    if (it == available_.end()) return c.Error(Refusal(400, kNotInList));
    chosen = *it;
    limit = std::make_shared<Limit>(kDownloadTimeLimit);
    // The callback shares ownership of the limit, so it stays usable whichever of callback and
    // thread ends last.
    cancelDownload_ = [limit] { limit->Cancel(); };
    download_ = DownloadState{true, 0, 0, "", std::nullopt};
  }
  {
    // Guards the thread handle. The old thread clears busy as it finishes, so the join waits only
    // for its last moments.
    std::lock_guard lock(task_mu_);
    if (downloadTask_.joinable()) downloadTask_.join();  // the previous one has finished
    // The thread uses `this`, so the manager must not go away before it is joined.
    downloadTask_ = common::StartThread("fw-download", [this, limit, chosen] { fetchFirmware(limit, chosen); });
  }
  c.Status(200);
}

// Runs on the download thread. mu_ is taken only after saveFirmware returns, because that method
// locks it itself to show progress. Busy and the outcome change under one lock, so a reader of the
// state never sees the download ended without its result.
void UpdateManager::fetchFirmware(std::shared_ptr<Limit> limit, Available chosen) {
  auto result = saveFirmware(*limit, chosen);
  std::lock_guard lock(mu_);
  cancelDownload_ = nullptr;
  download_.busy = false;
  if (result) {
    download_.firmware = *result;
  } else {
    download_.error = result.error().Message();
    SERVER_LOGF("update-manager: download of %s failed: %v", chosen.firmware.version, result.error());
  }
}

// Streams the reply into a temporary file beside the final path, checks it, and renames it at the
// very end. An earlier download at downloadPath_ therefore stays untouched until the new one has
// passed all checks.
common::Result<Firmware> UpdateManager::saveFirmware(Limit& limit, const Available& chosen) {
  const fs::path dir = fs::path(downloadPath_).parent_path();
  if (auto made = common::CreateDirectoriesDurably(dir.string()); !made) {
    return common::Fail(common::Errorf(kOnlineError, "save firmware: %v", made.error()));
  }

  // Removes the temporary file on the early returns. An fd of -1 means nothing to close, an empty
  // path nothing to delete.
  struct Temp {
    int fd = -1;
    std::string path;
    ~Temp() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } temp;
  ContainerCrc crc;
  Sha256Stream sha;
  std::int64_t received = 0;
  std::string piece;
  piece.reserve(kPieceSize);

  const auto flush = [&]() -> std::optional<common::Error> {
    // write may take only part of the data, so the loop goes on with the rest and repeats a call
    // interrupted by a signal.
    for (std::string_view rest = piece; !rest.empty();) {
      const ssize_t w = ::write(temp.fd, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return common::Error(kOnlineError, common::Sprintf("write %s: %s", temp.path, std::strerror(errno)));
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
    piece.clear();
    return std::nullopt;
  };
  // Takes the gathered piece into the checksums and the file, and shows the progress.
  const auto commit = [&]() -> std::optional<common::Error> {
    // The checksums come before flush, which empties the piece.
    crc.Update(piece);
    sha.Update(piece);
    received += static_cast<std::int64_t>(piece.size());
    // Counts bytes really received, since the service may declare no length. It is tested before
    // the write, so the excess does not reach the disk.
    if (received > kMaxFirmware) return common::Error(kOnlineError, "firmware exceeds 2 GiB");
    if (auto err = flush()) return err;
    // Held for the progress number only, not during checksums or disk writes.
    std::lock_guard lock(mu_);
    download_.downloaded = received;
    return std::nullopt;
  };

  Fetch fetch(*opts_.online, &limit);
  fetch.on_response = [&](const httplib::Response& r) {
    if (r.status != 200) {
      fetch.refused = common::Errorf(kOnlineError, "firmware download returned HTTP %d", r.status);
      return false;
    }
    std::int64_t declared = -1;
    if (r.has_header("Content-Length")) declared = std::atoll(r.get_header_value("Content-Length").c_str());
    // An oversized declaration is refused before a file is created.
    if (declared > kMaxFirmware) {
      fetch.refused = common::Error(kOnlineError, "firmware exceeds 2 GiB");
      return false;
    }
    // mkostemp replaces the six X in place, so it needs a writable buffer. temp.path is set only
    // on success, so the destructor has no name to delete if no file was made.
    std::string tmpl = (dir / (std::string(kDownloadTemporaryPrefix) + "XXXXXX")).string();
    temp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (temp.fd < 0) {
      fetch.refused = common::Error(kOnlineError, common::Sprintf("create %s: %s", tmpl, std::strerror(errno)));
      return false;
    }
    temp.path = tmpl;
    std::lock_guard lock(mu_);
    download_.total = declared;
    return true;
  };
  fetch.on_data = [&](const char* data, std::size_t n) {
    if (limit.Stopped()) return false;
    for (std::string_view rest(data, n); !rest.empty();) {
      // Network chunks are regrouped into pieces of 131072 bytes. With 131000 gathered and 200
      // arriving, 72 fill the piece, commit empties it, and the remaining 128 start the next.
      const std::size_t take = std::min(rest.size(), kPieceSize - piece.size());
      piece.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (piece.size() < kPieceSize) break;
      if (auto err = commit()) {
        // Recorded so that Run returns this error instead of the library's cancellation.
        fetch.refused = *err;
        return false;
      }
    }
    return true;
  };
  RETURN_IF_ERROR(fetch.Run(opts_.online->url + "/Download?id=" + requests::QueryEscape(chosen.firmware.id)));
  // The last piece is usually not full, so on_data left it uncommitted; without this step the file
  // and both checksums would lack the end.
  if (!piece.empty()) {
    if (auto err = commit()) return common::Fail(*err);
  }
  if (temp.fd < 0) return common::Fail(kOnlineError, "firmware download ended without a reply");
  // The data is forced to disk before the rename, so that the final name does not come to stand
  // for contents a power cut could lose.
  if (::fsync(temp.fd) != 0 || ::close(temp.fd) != 0) {
    temp.fd = -1;
    return common::Fail(kOnlineError, common::Sprintf("write %s: %s", temp.path, std::strerror(errno)));
  }
  temp.fd = -1;
  if (auto why = limit.Stopped()) return common::Fail(kOnlineError, *why);

  // Bytes that are not the ones the service published are never looked at further.
  const std::string digest = sha.HexDigest();
  if (!chosen.sha256.empty() && digest != chosen.sha256) {
    return common::Fail(kOnlineError, "firmware digest does not match the one the server published");
  }

  const HeaderData header = TRY(opts_.readHeader(temp.path));
  // The header must carry the chosen version, so a reply with another firmware is refused. The sum
  // is made in 64 bits, where the largest size plus 26 cannot overflow.
  if (header.Signature != kFirmwareSignature || SoftwareVersion(header.SW) != chosen.firmware.version || header.Size < 0 ||
      received != static_cast<std::int64_t>(header.Size) + static_cast<std::int64_t>(kHeaderSize)) {
    return common::Fail(kOnlineError, "downloaded firmware header does not match selected version or file size");
  }
  {
    // The payload is a ZIP archive behind the 26-byte header.
    zip_error_t zerr;
    zip_error_init(&zerr);
    // The source begins after the header and spans the remaining bytes, which the size check above
    // has shown not to be negative.
    zip_source_t* src = zip_source_file_create(temp.path.c_str(), kHeaderSize, received - static_cast<std::int64_t>(kHeaderSize), &zerr);
    zip_t* za = src != nullptr ? zip_open_from_source(src, ZIP_RDONLY, &zerr) : nullptr;
    if (za == nullptr) {
      // zip_open_from_source takes over the source only when it succeeds, so a failure leaves it
      // to be freed here. The message is copied before zip_error_fini releases it.
      if (src != nullptr) zip_source_free(src);
      const std::string text = zip_error_strerror(&zerr);
      zip_error_fini(&zerr);
      return common::Fail(common::Errorf(kOnlineError, "invalid firmware archive: %w", common::Error(text)));
    }
    // Closes the archive without writing and frees the source with it; opening it was the whole
    // test.
    zip_discard(za);
    zip_error_fini(&zerr);
  }
  if ((header.Flags & 3) != 2) return common::Fail(kOnlineError, "firmware container must include a full CRC");
  // The CRC was gathered while the bytes arrived, so the file need not be read again.
  if (crc.Value() != header.CRC16) return common::Fail(kOnlineError, "firmware CRC mismatch");
  // The last point at which a cancel takes effect; after the rename the download counts as done.
  if (auto why = limit.Stopped()) return common::Fail(kOnlineError, *why);
  // Both names lie in one directory, so the rename replaces an earlier download in a single step.
  if (::rename(temp.path.c_str(), downloadPath_.c_str()) != 0) {
    return common::Fail(kOnlineError, common::Sprintf("rename %s: %s", temp.path, std::strerror(errno)));
  }
  // The temporary name is given up, so Temp's destructor has nothing left to delete.
  temp.path.clear();
  return Firmware{digest, downloadPath_, header};
}

}  // namespace varnod::modules::update_manager
