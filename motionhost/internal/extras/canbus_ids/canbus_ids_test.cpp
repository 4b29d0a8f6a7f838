#include "motionhost/internal/extras/canbus_ids/canbus_ids.h"

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"

namespace zelto::extras::canbus_ids {
namespace {

TEST(CanbusIdsTest, NodeIdsInOrderAndErrors) {
  PrinterCANBus ids(nullptr);
  configfile::ConfigWrapper none(nullptr, nullptr, nullptr, "mcu");
  ASSERT_TRUE(ids.AddUUID(none, "11aa", "can0"));
  ASSERT_TRUE(ids.AddUUID(none, "22bb", "can0"));
  ASSERT_TRUE(ids.AddUUID(none, "33cc", "can1"));
  EXPECT_EQ(ids.GetNodeID("11aa").value(), 4);
  EXPECT_EQ(ids.GetNodeID("22bb").value(), 5);
  EXPECT_EQ(ids.GetNodeID("33cc").value(), 6);

  auto dup = ids.AddUUID(none, "22bb", "can0");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "Duplicate canbus_uuid");
  EXPECT_TRUE(dup.error().Is(errors::kConfigError));
  // A refused duplicate takes no node id.
  ASSERT_TRUE(ids.AddUUID(none, "44dd", "can0"));
  EXPECT_EQ(ids.GetNodeID("44dd").value(), 7);

  auto unknown = ids.GetNodeID("ffff");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Unknown canbus_uuid ffff");
  EXPECT_TRUE(unknown.error().Is(errors::kCommandError));
}

}  // namespace
}  // namespace zelto::extras::canbus_ids
