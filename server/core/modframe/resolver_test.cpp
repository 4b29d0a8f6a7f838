#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <filesystem>

#include "common/fileutil.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"

namespace varnod::modframe {
namespace {

class Named : public IDravModule {
 public:
  explicit Named(std::string n) : name_(std::move(n)) {}
  std::string GetName() const override { return name_; }
  void Start(int, env::Environment) override {}

 private:
  std::string name_;
};

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Captures what the process logs while it lives.
class LogCapture {
 public:
  LogCapture() : path_(std::filesystem::temp_directory_path() / ("log-" + std::to_string(::getpid()))) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    SetLogFd(fd);
    ::close(fd);
  }
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string Text() const { return common::ReadFileText(path_).value_or(""); }

 private:
  std::filesystem::path path_;
  int saved_;
};

TEST(Resolver, AnswersTheWholeTableAndLooksUpNames) {
  const int port = FreePort();
  SetResolverPortForTesting(port);
  ModuleList list(8);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != kEmptySlot) list[i] = std::make_shared<Named>("m" + std::to_string(i));
  }
  {
    LogCapture log;
    EXPECT_EQ(ResolveModule("m0"), 0);  // nothing listens yet
    EXPECT_NE(log.Text().find("[MAP] unsuccessful resolve for m0 : "), std::string::npos) << log.Text();
  }
  auto [resolver, start] = PrepareResolver(list);
  start();
  EnsureResolverAnswersItself();

  const auto& table = resolver->Services();
  EXPECT_EQ(table.size(), 8u);  // seven modules and the resolver itself
  EXPECT_EQ(table.at(kResolverName), port);
  for (const auto& [name, p] : table) EXPECT_NE(p, port + 1 + static_cast<int>(kEmptySlot)) << name;
  EXPECT_EQ(ResolveModule("m0"), port + 1);
  EXPECT_EQ(ResolveModule("m7"), port + 8);
  {
    LogCapture log;
    EXPECT_EQ(ResolveModule("m6"), 0);
    EXPECT_EQ(log.Text().rfind("resolver.cpp:", 0), 0u) << log.Text();
    EXPECT_NE(log.Text().find(": m6 doesn't exist\n"), std::string::npos) << log.Text();
  }
  SetResolverPortForTesting(kResolverPort);
}

TEST(Resolver, ADuplicateNamePanics) {
  ModuleList list = {std::make_shared<Named>("a"), std::make_shared<Named>("a")};
  try {
    PrepareResolver(list);
    FAIL() << "no panic";
  } catch (const common::Panic& p) {
    EXPECT_EQ(p.text(), "The service was registered twice");
  }
  ModulePortResolver r;
  r.Register(kResolverName, 1);
  EXPECT_THROW(r.Start(), common::Panic);
}

TEST(Resolver, ListenForms) {
  EXPECT_EQ(ListenAddress(Listen::kAll, 28712), ":28712");
  EXPECT_EQ(ListenAddress(Listen::kIPv4, 28721), "0.0.0.0:28721");
  EXPECT_EQ(ListenAddress(Listen::kLoopback, 28722), "127.0.0.1:28722");
  EXPECT_EQ(ListenAddress(Listen::kNone, 28712), "");
  EXPECT_EQ(ModulePort(24), 28735);
  EXPECT_EQ(ModulePort(28), 28739);
}

}  // namespace
}  // namespace varnod::modframe
