#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "motionhost/internal/serialhdl/device.h"

namespace zelto::serialhdl {

namespace {

class RealCan : public CanSocketApi {
 public:
  int Open() override { return socket(PF_CAN, SOCK_RAW, CAN_RAW); }
  int InterfaceIndex(int fd, const std::string& iface) override {
    struct ifreq ifr = {};
    std::strncpy(ifr.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return -1;
    return ifr.ifr_ifindex;
  }
  int Bind(int fd, int ifindex) override {
    struct sockaddr_can addr = {};
    addr.can_family = AF_CAN;
    addr.can_ifindex = ifindex;
    return bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  }
  int SetFilter(int fd, std::uint32_t id, std::uint32_t mask) override {
    struct can_filter filter = {id, mask};
    return setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, &filter, sizeof(filter));
  }
  long WriteFrame(int fd, const struct can_frame& frame) override { return write(fd, &frame, sizeof(frame)); }
};

}  // namespace

CanSocketApi& RealCanSocketApi() {
  static RealCan api;
  return api;
}

struct can_frame CanNodeIdFrame(std::uint64_t uuid, int nodeid) {
  struct can_frame f = {};
  f.can_id = kCanAdminId;
  f.can_dlc = 8;
  f.data[0] = 0x01;
  for (int i = 0; i < 6; i++) f.data[1 + i] = static_cast<std::uint8_t>(uuid >> (8 * (5 - i)));
  f.data[7] = static_cast<std::uint8_t>(nodeid);
  return f;
}

common::Result<CanBus> OpenCANBus(const std::string& iface, int nodeid, std::uint64_t uuid, CanSocketApi& api) {
  const int fd = api.Open();
  if (fd < 0) return common::Fail(common::Error(std::strerror(errno)));
  auto fail = [&](common::Error err) -> common::Result<CanBus> {
    close(fd);
    return common::Fail(std::move(err));
  };
  const int ifindex = api.InterfaceIndex(fd, iface);
  if (ifindex < 0) return fail(common::Error(std::strerror(errno)));
  if (api.Bind(fd, ifindex) < 0) return fail(common::Error(std::strerror(errno)));
  if (api.SetFilter(fd, CanReceiveId(nodeid), CAN_SFF_MASK) < 0) return fail(common::Error(std::strerror(errno)));
  const struct can_frame f = CanNodeIdFrame(uuid, nodeid);
  if (api.WriteFrame(fd, f) < 0) {
    return fail(common::Errorf("CAN send failed: %w", common::Error(std::strerror(errno))));
  }
  return CanBus{std::make_unique<FileDevice>(fd, "can"), static_cast<int>(CanTransmitId(nodeid))};
}

}  // namespace zelto::serialhdl
