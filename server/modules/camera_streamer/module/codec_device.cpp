#include "server/modules/camera_streamer/module/codec_device.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/format.h"

namespace varnod::modules::camera_streamer {

namespace {

inline constexpr common::ErrorKind kCodecError{"codec device"};

class KernelCodecDevice : public CodecDevice {
 public:
  explicit KernelCodecDevice(int fd) : fd_(fd) {}
  ~KernelCodecDevice() override { (void)Close(); }
  int Ioctl(unsigned long request, void* arg) override { return ::ioctl(fd_, request, arg); }
  int Poll(short events, int timeout_ms, short* revents) override {
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    *revents = p.revents;
    return n;
  }
  void* Map(std::size_t length, std::uint32_t offset) override {
    void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(offset));
    return at == MAP_FAILED ? nullptr : at;
  }
  void Unmap(void* address, std::size_t length) override { ::munmap(address, length); }
  common::Status Close() override {
    if (fd_ < 0) return common::Ok();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return common::Fail(kCodecError, std::string("close: ") + std::strerror(errno));
    return common::Ok();
  }

 private:
  int fd_;
};

}  // namespace

const CodecSystem& KernelCodecSystem() {
  static const CodecSystem system{
      [](const std::string& pattern) -> common::Result<std::vector<std::string>> {
        glob_t g{};
        const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
        std::vector<std::string> out;
        if (rc == 0) {
          for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
        }
        ::globfree(&g);
        if (rc != 0 && rc != GLOB_NOMATCH) return common::Fail(kCodecError, common::Sprintf("glob %s failed", pattern));
        return out;
      },
      [](const std::string& path) -> std::optional<std::string> {
        std::ifstream f(path);
        if (!f) return std::nullopt;
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
      },
      [](const std::string& path) -> common::Result<std::unique_ptr<CodecDevice>> {
        const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return common::Fail(kCodecError, common::Sprintf("open %s: %s", path, std::strerror(errno)));
        return std::unique_ptr<CodecDevice>(std::make_unique<KernelCodecDevice>(fd));
      },
  };
  return system;
}

}  // namespace varnod::modules::camera_streamer
