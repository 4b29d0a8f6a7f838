// Our stand-in for the maker's online firmware service: an HTTPS server on a loopback
// address with a certificate made when it starts (never a fixed key), answering the
// list and download calls under "/api/mvc/CustomerFirmwares". A test offers firmware
// files and can make the service misbehave: another list body, another status, a
// declared length that lies, a redirect, a transfer that stalls until released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace httplib {
class SSLServer;
}

namespace sim::firmware_service {

inline constexpr char kBasePath[] = "/api/mvc/CustomerFirmwares";

// A self-signed certificate for 127.0.0.1 and localhost, written as "cert.pem" and
// "key.pem" into `dir`; the certificate is also its own CA for clients.
common::Status MakeTestCertificate(const std::string& dir);

struct Offered {
  std::string id;
  std::string version;
  std::string category = "release";
  std::string bytes;
  // A digest published as the entry's "Sha256"; the maker's list carries none, so by
  // default there is none.
  std::optional<std::string> sha256;
};

class FirmwareServiceSim {
 public:
  // Serves on 127.0.0.1 with a new certificate kept in `dir`.
  explicit FirmwareServiceSim(std::string dir);
  ~FirmwareServiceSim();
  FirmwareServiceSim(const FirmwareServiceSim&) = delete;
  FirmwareServiceSim& operator=(const FirmwareServiceSim&) = delete;

  common::Status Start();
  void Stop();
  int port() const { return port_; }
  // "https://127.0.0.1:PORT/api/mvc/CustomerFirmwares"
  std::string BaseUrl() const;
  std::string CaFile() const { return dir_ + "/cert.pem"; }

  void Offer(Offered firmware);
  // The list reply instead of the one built from the offers.
  void SetListBody(std::optional<std::string> body);
  // The status of every reply (200 unless set).
  void SetStatus(int status);
  // The Content-Length a download declares; -1 sends the body without one.
  void SetDeclaredLength(std::optional<std::int64_t> length);
  // Redirects every call to this URL (followed by the path and query).
  void SetRedirect(std::optional<std::string> base);
  // A download stops after its first 64 KiB until Release (or Stop).
  void SetStall(bool stall);
  void Release();

  // The target (path and query, as sent) of every request, in order.
  std::vector<std::string> Requests() const;

 private:
  struct Impl;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::firmware_service
