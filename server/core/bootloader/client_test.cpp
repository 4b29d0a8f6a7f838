#include "server/core/bootloader/client.h"

#include <gtest/gtest.h>

#include "common/format.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "server/core/bootloader/test_util.h"

namespace varnod::bootloader {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::SimBoard;

class ClientTest : public ::testing::Test {
 protected:
  SimBoard board_;
  Client client_{board_.address()};
};

TEST_F(ClientTest, ReadsJsonRecords) {
  struct Case {
    const char* content;
    const char* state;   // expected State, or null when an error is expected
    const char* fstate;
    const char* error;
  };
  const Case cases[] = {
      {R"({"state":"ok"})", "ok", "", nullptr},
      {R"({"STATE":"boot","FState":"idle","extra":[1,2]})", "boot", "idle", nullptr},
      {"  {\"state\":\"ok\"}\n\0\0", "ok", "", nullptr},
      {"err", nullptr, nullptr, "boot returned err for state.txt"},
      {"err\n", nullptr, nullptr, "boot returned err for state.txt"},
      {"", nullptr, nullptr, "empty response from state.txt"},
      {" \n", nullptr, nullptr, "empty response from state.txt"},
  };
  for (const auto& c : cases) {
    board_.Put("state.txt", std::string(c.content, std::char_traits<char>::length(c.content)));
    auto got = client_.GetState();
    if (c.state != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().Message();
      EXPECT_EQ(got->State, c.state);
      EXPECT_EQ(got->FState, c.fstate);
    } else {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Zero bytes after "err" are the bootloader's padding.
  board_.Put("state.txt", std::string("err\0\0", 5));
  EXPECT_EQ(client_.GetState().error().Message(), "boot returned err for state.txt");
}

TEST_F(ClientTest, BootRecordFieldsAndTypeChecks) {
  board_.Put("fram_boot.json",
             R"({"state":"ok","serial":"SN123","mileage":12.5,"print_time":3600,"printer_type":14,)"
             R"("sync_flags":1,"hwcfg":6636321,"sync_tick":99})");
  auto boot = client_.GetFramBootInfo();
  ASSERT_TRUE(boot.has_value()) << boot.error().Message();
  EXPECT_EQ(boot->Serial, "SN123");
  EXPECT_EQ(boot->Mileage, 12.5);
  EXPECT_EQ(boot->PrintTime, 3600);
  EXPECT_EQ(boot->PrinterType, 14);
  EXPECT_EQ(boot->HWCfg, 0x654321u);
  EXPECT_EQ(boot->SyncTick, 99u);

  // Values that do not fit their field fail the decoding, naming the file and text.
  for (const char* bad : {R"({"printer_type":256})", R"({"printer_type":-1})", R"({"print_time":1.5})",
                          R"({"mileage":"12"})", R"({"serial":7})", R"([1,2])", R"({"state":)"}) {
    board_.Put("fram_boot.json", bad);
    auto got = client_.GetFramBootInfo();
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().Message().starts_with(common::Sprintf("decode fram_boot.json response %q: ", bad)))
        << got.error().Message();
    EXPECT_NE(got.error().Cause(), nullptr);
  }
}

TEST_F(ClientTest, PrinterAndDriverTypes) {
  struct Case {
    const char* text;
    int want;  // -1: error
    const char* error;
  };
  const Case cases[] = {
      {"14", 14, nullptr},
      {"0x0E", 14, nullptr},
      {"016", 14, nullptr},
      {"0b1110", 14, nullptr},
      {"0o16", 14, nullptr},
      {" 14\r\n", 14, nullptr},
      {"255", 255, nullptr},
      {"256", -1, "parse printer type \"256\": parsing \"256\": value out of range"},
      {"0x", -1, "parse printer type \"0x\": parsing \"0x\": invalid syntax"},
      {"-1", -1, "parse printer type \"-1\": parsing \"-1\": invalid syntax"},
      {"uninit", -1, "fram uninitialized"},
      {"err", -1, "fram uninitialized"},
  };
  for (const auto& c : cases) {
    board_.Put("fram_type.txt", c.text);
    auto got = client_.GetFramType();
    if (c.want >= 0) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  board_.Put("fram_type.txt", "uninit");
  EXPECT_TRUE(client_.GetFramType().error().Is(kFramUninitialized));

  board_.Put("driver_type.txt", "2\n");
  EXPECT_EQ(client_.GetDriverType().value(), 2);
  board_.Put("driver_type.txt", "err");
  EXPECT_EQ(client_.GetDriverType().error().Message(), "boot returned err for driver type");
  board_.Put("driver_type.txt", "x");
  EXPECT_EQ(client_.GetDriverType().error().Message(), "parse driver type \"x\": parsing \"x\": invalid syntax");
}

TEST_F(ClientTest, CpuIdMustHaveTwelveBytes) {
  const std::string id("\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x00\x00\x20\x00", 12);
  board_.Put("cpuid.bin", id);
  auto got = client_.GetCPUID();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(got->begin(), got->end()), id) << "binary files are not trimmed";

  for (std::size_t size : {11u, 13u, 0u}) {
    board_.Put("cpuid.bin", std::string(size, '\x01'));
    EXPECT_EQ(client_.GetCPUID().error().Message(),
              common::Sprintf("invalid CPU ID size: got %d, want 12", size));
  }
  // A board that cuts the file short.
  board_.Put("cpuid.bin", id);
  board_.sim().SetFault(sim::bootloader::Fault::kShortFile, 1);
  EXPECT_EQ(client_.GetCPUID().error().Message(), "invalid CPU ID size: got 11, want 12");
}

TEST_F(ClientTest, TextValues) {
  board_.Put("fram_mileage.txt", "12.5\n");
  EXPECT_EQ(client_.GetFramMileage().value(), 12.5);
  board_.Put("fram_mileage.txt", "1e3");
  EXPECT_EQ(client_.GetFramMileage().value(), 1000.0);
  board_.Put("fram_mileage.txt", "12.5km");
  EXPECT_EQ(client_.GetFramMileage().error().Message(),
            "parse mileage \"12.5km\": parsing \"12.5km\": invalid syntax");
  board_.Put("fram_mileage.txt", "err");
  EXPECT_EQ(client_.GetFramMileage().error().Message(), "boot returned err for fram mileage");

  board_.Put("fram_serial.txt", "");
  EXPECT_EQ(client_.GetFramSerial().value(), "");
  board_.Put("fram_serial.txt", "err");
  EXPECT_EQ(client_.GetFramSerial().error().Message(), "boot returned err for fram serial");
  board_.Put("vk_serial.txt", " VK-1 \0");
  EXPECT_EQ(client_.GetVKSerial().value(), "VK-1");
}

TEST_F(ClientTest, WritesWhatTheBoardExpects) {
  struct Case {
    std::function<common::Status()> write;
    const char* file;
    const char* content;
  };
  const Case cases[] = {
      {[&] { return client_.AddFramMileage(2); }, "fram_mileage_add.txt", "2.000"},
      {[&] { return client_.AddFramMileage(1.5); }, "fram_mileage_add.txt", "1.500"},
      {[&] { return client_.AddFramRunMileage(1.25, 3600); }, "fram_mileage_add.txt",
       R"({"filament":1.25,"time":3600})"},
      {[&] { return client_.AddFramRunMileage(0.1, -5); }, "fram_mileage_add.txt", R"({"filament":0.1,"time":-5})"},
      {[&] { return client_.SetFramType(14); }, "fram_type.txt", "14"},
      {[&] { return client_.InitFram(7); }, "fram_init.txt", "7"},
      {[&] { return client_.SetFramSerial("SN 9\n"); }, "fram_serial.txt", "SN 9\n"},
  };
  for (const auto& c : cases) {
    auto written = c.write();
    ASSERT_TRUE(written.has_value()) << c.content << ": " << written.error().Message();
    EXPECT_EQ(board_.Get(c.file), c.content);
  }

  const std::string image = Pattern(1300);
  ASSERT_TRUE(client_.UploadFirmware(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()))
                  .has_value());
  EXPECT_TRUE(board_.Get("image.bin") == image);
}

// The bootloader stores the whole image, but its last acknowledgement is lost on the
// way: before the upload tells a failure it asks the bootloader's state, and a firmware
// state "ok" makes it a success. A bootloader that cannot say leaves the failure.
TEST(ClientUpload, ALostLastAcknowledgementAsksTheBootloader) {
  const struct {
    const char* state;  // "state.txt" before the upload
    bool ok;
  } cases[] = {
      {R"({"state":"boot","fstate":"crc_error"})", true},
      {"err", false},
  };
  const std::string image = Pattern(1300);
  const Client::Option quick[] = {[](Client& c) {
    c.cfg().readTimeout = 200ms;
    c.cfg().retries = 2;
  }};
  for (const auto& c : cases) {
    SimBoard board;
    board.Put("state.txt", c.state);
    board.sim().SetFault(sim::bootloader::Fault::kLoseLastAck);
    Client client(board.address(), quick);
    auto up = client.UploadFirmware(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    EXPECT_TRUE(board.Get("image.bin") == image) << c.state;
    if (c.ok) {
      EXPECT_TRUE(up.has_value()) << c.state << ": " << up.error().Message();
    } else {
      ASSERT_FALSE(up.has_value()) << c.state;
      EXPECT_EQ(up.error().Message(), "write timeout for \"image.bin\"");
    }
  }
}

TEST_F(ClientTest, RefusalsSendNothing) {
  auto nan = client_.AddFramRunMileage(std::numeric_limits<double>::quiet_NaN(), 1);
  ASSERT_FALSE(nan.has_value());
  EXPECT_TRUE(nan.error().Message().starts_with("encode run mileage: ")) << nan.error().Message();
  EXPECT_EQ(client_.UploadFirmware({}).error().Message(), "image is empty");
  EXPECT_EQ(board_.sim().Requests(), 0);
  EXPECT_FALSE(board_.Has("fram_mileage_add.txt"));
}

TEST(ClientOptions, AppliedInOrder) {
  const Client::Option options[] = {
      [](Client& c) { c.cfg().retries = 1; },
      [](Client& c) { c.cfg().retries += 1; },
  };
  Client client("203.0.113.4", options);
  EXPECT_EQ(client.cfg().retries, 2);
  EXPECT_EQ(client.cfg().readTimeout, std::chrono::seconds(3));
  EXPECT_EQ(client.cfg().blockSize, 512);
  EXPECT_EQ(client.cfg().mode, "octet");
}

}  // namespace
}  // namespace varnod::bootloader
