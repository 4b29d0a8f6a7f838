#include "server/modules/material_profiles/profile_files/testing/profile_test_world.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server/core/hwdata/printer_factory.h"

namespace varnod::modules::profile_files::testing {

namespace {

namespace fs = std::filesystem;

// The zeroed `sin_port` asks the kernel for an unused port, and getsockname reads back which one
// it chose. The socket is closed again so that the resolver can bind that port itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

ProfileTestWorld::ProfileTestWorld(const std::vector<std::pair<std::string, int>>& modules) {
  char tmpl[] = "/tmp/profiles-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // `token_` is still empty at this point, so Env keeps the token of the testing environment.
  // Storing it makes later Env calls hand out the same token the file module was started with.
  const env::Environment env = Env(0);
  token_ = env.Communication.PrivateCommsToken;
  files_ = std::make_shared<fs_rw::FsReadWrite>([] { return true; });
  files_->Start(0, env);

  player_ = webengine::NewModuleEngine("gcode-player", [] { return false; });
  player_.docs->Routes().POST("/", [this](webengine::Context& c) {
    std::lock_guard lock(mu_);
    if (down_) return c.Status(500);
    c.JSON(200, common::Json{{"reading_id", reading_}});
  });
  if (!player_.engine->Serve("127.0.0.1:0")) throw std::runtime_error("the playback stand-in cannot serve");

  // Set before the resolver exists. The setting lives outside this object, which is why the
  // destructor puts the regular port back.
  modframe::SetResolverPortForTesting(FreePort());
  resolver_ = std::make_shared<modframe::ModulePortResolver>();
  resolver_->Register(fs_rw::kName, files_->Port());
  resolver_->Register("gcode-player", player_.engine->Port());
  for (const auto& [name, port] : modules) resolver_->Register(name, port);
  resolver_->Start();
  modframe::EnsureResolverAnswersItself();
}

ProfileTestWorld::~ProfileTestWorld() {
  // The handler holds `this`, and `mu_`, `reading_` and `down_` are declared after `player_`, so
  // they are destroyed before it. Closing the engine first keeps a request from reaching them
  // after that.
  player_.engine->Close();
  modframe::SetResolverPortForTesting(modframe::kResolverPort);
  // With an error code remove_all reports a failed deletion instead of throwing, which would end
  // the process from inside a destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

env::Environment ProfileTestWorld::Env(unsigned type) const {
  env::Environment env = env::TestingEnv();
  env.Storage.TempPath = root_ + "/tmp/";
  env.Storage.PersistantPath = root_ + "/persistent/";
  env.Storage.ReadOnly = root_ + "/readonly/";
  env.Storage.MediaPath = root_ + "/media/";
  env.Storage.CompatStoragePath = root_ + "/compat/";
  env.Storage.LogDirPath = root_ + "/logs/";
  if (!token_.empty()) env.Communication.PrivateCommsToken = token_;
  if (type != 0) env.Printer = hwdata::PrinterFactories().at(type)();
  return env;
}

void ProfileTestWorld::SetPrinting(const std::string& reading_id) {
  std::lock_guard lock(mu_);
  reading_ = reading_id;
}

void ProfileTestWorld::SetPlaybackDown(bool down) {
  std::lock_guard lock(mu_);
  down_ = down;
}

std::pair<int, std::string> ProfileTestWorld::Call(int port, const std::string& method, const std::string& route,
                                                   const common::Json& body, const std::string& token) {
  httplib::Client cli("127.0.0.1", port);
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("Token", token);
  // A JSON string goes out as its bare characters, so a test can send a body that is not valid
  // JSON; other values are serialized, and null becomes an empty body.
  const std::string text = body.is_null() ? "" : body.is_string() ? body.get<std::string>() : body.dump();
  httplib::Result r = method == "GET"    ? cli.Get(route, headers)
                      : method == "POST" ? cli.Post(route, headers, text, "application/json")
                                         : cli.Put(route, headers, text, "application/json");
  // 0 is no HTTP status, so a failed connection cannot be mistaken for an error reply.
  if (!r) return {0, "no reply"};
  return {r->status, r->body};
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ProfileTestWorld::Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void ProfileTestWorld::Write(const std::string& path, const std::string& content) {
  // An ofstream creates no folders, so the parents must exist first; a file already there is
  // replaced.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace varnod::modules::profile_files::testing
