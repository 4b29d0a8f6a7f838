#include "gui/module_clients/system_manager.h"

#include <gtest/gtest.h>

namespace varnod::gui::module_clients {
namespace {

TEST(HostIPListTest, LinesAndTheirFaults) {
  EXPECT_TRUE(ParseHostIPList(" \n").value().empty());
  EXPECT_EQ(ParseHostIPList("eth0#inet#192.0.2.10/24\n\n wlan0 # inet6 # fe80::1/64 \n").value(),
            (std::vector<HostIP>{{"eth0", "inet", "192.0.2.10", 24}, {"wlan0", "inet6", "fe80::1", 64}}));
  EXPECT_EQ(ParseHostIPList("busy").error().Message(), "invalid host ip format: \"busy\"");
  EXPECT_EQ(ParseHostIPList("eth0#inet#192.0.2.10").error().Message(),
            "invalid host ip cidr format: \"192.0.2.10\"");
  EXPECT_EQ(ParseHostIPList("eth0#inet#192.0.2.10/x").error().Message().rfind("parse prefix length: ", 0), 0u);
}

}  // namespace
}  // namespace varnod::gui::module_clients
