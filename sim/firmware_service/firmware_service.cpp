#include "sim/firmware_service/firmware_service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <map>

#include "common/json.h"

namespace sim::firmware_service {

namespace {

inline constexpr common::ErrorKind kSimError{"sim_firmware_service"};

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

common::Status MakeTestCertificate(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return common::Fail(kSimError, "cannot make a key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::time(nullptr)));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("firmware-service test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  bool ok = AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE") &&
            AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") &&
            AddExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") && X509_sign(cert, key, EVP_sha256()) > 0;
  if (ok) {
    FILE* c = std::fopen((dir + "/cert.pem").c_str(), "w");
    FILE* k = std::fopen((dir + "/key.pem").c_str(), "w");
    ok = c && k && PEM_write_X509(c, cert) == 1 && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) std::fclose(c);
    if (k) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return common::Fail(kSimError, "cannot write the test certificate");
  return common::Ok();
}

struct FirmwareServiceSim::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable released;
  std::vector<Offered> offers;
  std::optional<std::string> list_body;
  int status = 200;
  std::optional<std::int64_t> declared;
  std::optional<std::string> redirect;
  bool stall = false;
  bool stopping = false;
  std::vector<std::string> requests;

  std::string ListBody() const {
    if (list_body) return *list_body;
    common::Json list = common::Json::array();
    for (const Offered& o : offers) {
      common::Json entry = {{"Id", o.id}, {"Version", o.version}, {"CategoryRelease", o.category}};
      if (o.sha256) entry["Sha256"] = *o.sha256;
      list.push_back(std::move(entry));
    }
    return common::Json{{"Data", {{"List", list}}}}.dump();
  }
};

FirmwareServiceSim::FirmwareServiceSim(std::string dir) : dir_(std::move(dir)), impl_(std::make_unique<Impl>()) {}

FirmwareServiceSim::~FirmwareServiceSim() { Stop(); }

common::Status FirmwareServiceSim::Start() {
  RETURN_IF_ERROR(MakeTestCertificate(dir_));
  impl_->server = std::make_unique<httplib::SSLServer>((dir_ + "/cert.pem").c_str(), (dir_ + "/key.pem").c_str());
  if (!impl_->server->is_valid()) return common::Fail(kSimError, "cannot load the test certificate");
  Impl* impl = impl_.get();
  const auto record = [impl](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(impl->mu);
    impl->requests.push_back(req.target);
    if (impl->redirect) {
      std::string raw_query;
      const auto q = req.target.find('?');
      if (q != std::string::npos) raw_query = req.target.substr(q);
      res.set_redirect(*impl->redirect + req.path + raw_query);
      return false;
    }
    if (impl->status != 200) {
      res.status = impl->status;
      res.set_content("no", "text/plain");
      return false;
    }
    return true;
  };
  impl_->server->Get(std::string(kBasePath) + "/List", [impl, record](const httplib::Request& req, httplib::Response& res) {
    if (!record(req, res)) return;
    std::lock_guard lock(impl->mu);
    res.set_content(impl->ListBody(), "application/json");
  });
  impl_->server->Get(std::string(kBasePath) + "/Download", [impl, record](const httplib::Request& req, httplib::Response& res) {
    if (!record(req, res)) return;
    std::lock_guard lock(impl->mu);
    const std::string id = req.get_param_value("id");
    const Offered* found = nullptr;
    for (const Offered& o : impl->offers) {
      if (o.id == id) found = &o;
    }
    if (found == nullptr) {
      res.status = 404;
      return;
    }
    auto bytes = std::make_shared<std::string>(found->bytes);
    // A chunked body ends with done(); a body with a length that outlasts the bytes (a
    // declared length that lies) ends with a closed connection.
    const auto provide = [impl, bytes, chunked = impl->declared && *impl->declared < 0](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 64 * 1024) {
        std::unique_lock lock(impl->mu);
        impl->released.wait_for(lock, std::chrono::seconds(20), [impl] { return !impl->stall || impl->stopping; });
        if (impl->stopping) return false;
      }
      if (offset >= bytes->size()) {
        if (!chunked) return false;
        sink.done();
        return true;
      }
      const std::size_t n = std::min<std::size_t>(16 * 1024, bytes->size() - offset);
      return sink.write(bytes->data() + offset, n);
    };
    if (impl->declared && *impl->declared < 0) {
      // Without a length: chunks, whose offset the server keeps for the provider.
      res.set_chunked_content_provider("application/octet-stream", provide);
    } else {
      const std::size_t length = impl->declared ? static_cast<std::size_t>(*impl->declared) : bytes->size();
      res.set_content_provider(length, "application/octet-stream",
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
    }
  });
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return common::Fail(kSimError, "cannot bind the firmware service");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return common::Ok();
}

void FirmwareServiceSim::Stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string FirmwareServiceSim::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + kBasePath; }

void FirmwareServiceSim::Offer(Offered firmware) {
  std::lock_guard lock(impl_->mu);
  impl_->offers.push_back(std::move(firmware));
}
void FirmwareServiceSim::SetListBody(std::optional<std::string> body) {
  std::lock_guard lock(impl_->mu);
  impl_->list_body = std::move(body);
}
void FirmwareServiceSim::SetStatus(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
}
void FirmwareServiceSim::SetDeclaredLength(std::optional<std::int64_t> length) {
  std::lock_guard lock(impl_->mu);
  impl_->declared = length;
}
void FirmwareServiceSim::SetRedirect(std::optional<std::string> base) {
  std::lock_guard lock(impl_->mu);
  impl_->redirect = std::move(base);
}
void FirmwareServiceSim::SetStall(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
}
void FirmwareServiceSim::Release() { SetStall(false), impl_->released.notify_all(); }

std::vector<std::string> FirmwareServiceSim::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace sim::firmware_service
