#include "server/core/bootloader/tftp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/core/bootloader/test_util.h"

namespace varnod::bootloader {
namespace {

using namespace std::chrono_literals;
using sim::bootloader::Fault;
using testing::Pattern;
using testing::SimBoard;

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string Text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// For the tests that wait for time-outs on purpose: short waits between resends.
TftpConfig Quick() {
  TftpConfig cfg;
  cfg.readTimeout = 30ms;
  cfg.deadline = 20s;
  return cfg;
}

// For transfers that must succeed: on a loaded machine the board's thread can miss a
// 30 ms wait four times over, so these keep the real waits.
TftpConfig Patient() { return TftpConfig{}; }

TEST(NormalizeAddress, Completes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "127.0.0.1:69"},
      {"203.0.113.4", "203.0.113.4:69"},
      {"203.0.113.4:6969", "203.0.113.4:6969"},
      {"[::1]:6969", "[::1]:6969"},
      {"bootloader.local", "bootloader.local:69"},
      {"::1", "[::1]:69"},
      {"[::1]", "[::1]:69"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeAddress(in), want) << in;
}

TEST(ParseErrorPacket, Texts) {
  const std::pair<std::vector<std::uint8_t>, const char*> cases[] = {
      {{0, 5, 0, 1, 'F', 'i', 'l', 'e', ' ', 'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd', 0},
       "tftp error 1: File not found"},
      {{0, 5, 0, 0}, "tftp error 0: unknown tftp error"},
      {{0, 5, 0, 0, 0, 0}, "tftp error 0: unknown tftp error"},
      {{0, 5, 0}, "tftp error packet is too short"},
  };
  for (const auto& [packet, want] : cases) {
    common::Error err = ParseErrorPacket(packet);
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(err.Is(kTftpPeerError));
  }
}

// Sizes around the block boundary: a file whose length is a multiple of the block
// ends with an empty block, which must neither be missed nor add bytes.
TEST(TftpTransfer, RoundTripsAcrossBlockBoundaries) {
  SimBoard board;
  for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 1000u, 1024u, 3000u}) {
    const std::string content = Pattern(size);
    board.Put("fram_dump.bin", content);
    auto read = TftpReadFile(board.address(), Patient(), "fram_dump.bin");
    ASSERT_TRUE(read.has_value()) << size << ": " << read.error().Message();
    EXPECT_TRUE(Text(*read) == content) << size << " bytes, got " << read->size();

    auto written = TftpWriteFile(board.address(), Patient(), "image.bin", Bytes(content));
    ASSERT_TRUE(written.has_value()) << size << ": " << written.error().Message();
    EXPECT_TRUE(board.Get("image.bin") == content) << size << " bytes, stored " << board.Get("image.bin").size();
  }
}

// A misbehaving network: decoys from a stranger and from the request port, and blocks
// sent twice. The data must come through intact.
TEST(TftpTransfer, IgnoresStrangersAndRepeatedBlocks) {
  SimBoard board;
  const std::string content = Pattern(1800);
  board.Put("fram_dump.bin", content);
  for (Fault fault : {Fault::kWrongPeer, Fault::kRepeatBlocks}) {
    board.sim().SetFault(fault);
    auto read = TftpReadFile(board.address(), Patient(), "fram_dump.bin");
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_TRUE(Text(*read) == content) << "got " << read->size() << " bytes";
    auto written = TftpWriteFile(board.address(), Patient(), "image.bin", Bytes(content));
    ASSERT_TRUE(written.has_value()) << written.error().Message();
    EXPECT_TRUE(board.Get("image.bin") == content) << "stored " << board.Get("image.bin").size() << " bytes";
  }
}

TEST(TftpTransfer, SilentServerTimesOutAfterResends) {
  SimBoard board;
  board.sim().SetFault(Fault::kNoAnswer);
  auto read = TftpReadFile(board.address(), Quick(), "state.txt");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read timeout for \"state.txt\"");
  EXPECT_TRUE(read.error().Is(kTftpTimeout));

  auto written = TftpWriteFile(board.address(), Quick(), "fram_type.txt", Bytes("14"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Message(), "write timeout for \"fram_type.txt\"");
  EXPECT_EQ(written.error().As<TftpLastAckMissing>(), nullptr) << "nothing went out";
  // The request went out once and was sent again after each of the 4 quiet waits.
  for (int i = 0; i < 100 && board.sim().Requests() < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(board.sim().Requests(), 10);
}

// Every block went out and only the last acknowledgement was lost: the error says so,
// for a caller that can ask the peer whether the file arrived. The last block is a
// short one or the empty one after full blocks.
TEST(TftpTransfer, ALostLastAcknowledgementIsToldApart) {
  SimBoard board;
  board.sim().SetFault(Fault::kLoseLastAck);
  TftpConfig cfg = Patient();
  cfg.readTimeout = 200ms;
  cfg.retries = 2;
  for (std::size_t size : {600u, 1024u}) {
    const std::string content = Pattern(size);
    auto written = TftpWriteFile(board.address(), cfg, "image.bin", Bytes(content));
    ASSERT_FALSE(written.has_value()) << size;
    EXPECT_EQ(written.error().Message(), "write timeout for \"image.bin\"");
    EXPECT_TRUE(written.error().Is(kTftpTimeout));
    EXPECT_NE(written.error().As<TftpLastAckMissing>(), nullptr) << size;
    EXPECT_TRUE(board.Get("image.bin") == content) << size;
  }
}

TEST(TftpTransfer, DeadlineBoundsTheWholeTransfer) {
  SimBoard board;
  board.sim().SetFault(Fault::kNoAnswer);
  TftpConfig cfg = Quick();
  cfg.retries = 1000000;
  cfg.deadline = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto read = TftpReadFile(board.address(), cfg, "state.txt");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "read deadline exceeded for \"state.txt\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(TftpTransfer, ReadSizeCap) {
  SimBoard board;
  TftpConfig cfg = Patient();
  cfg.maxReadSize = 1000;
  board.Put("fram_dump.bin", Pattern(1000));
  EXPECT_TRUE(TftpReadFile(board.address(), cfg, "fram_dump.bin").has_value());
  board.Put("fram_dump.bin", Pattern(1001));
  auto read = TftpReadFile(board.address(), cfg, "fram_dump.bin");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "file \"fram_dump.bin\" is larger than 1000 bytes");
}

TEST(TftpTransfer, Refusals) {
  SimBoard board;
  auto missing = TftpReadFile(board.address(), Patient(), "nothing.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "tftp error 1: File not found");

  EXPECT_EQ(TftpReadFile(board.address(), Patient(), "").error().Message(), "tftp filename is empty");
  EXPECT_EQ(TftpWriteFile(board.address(), Patient(), "", {}).error().Message(), "tftp filename is empty");

  auto unresolved = TftpReadFile("no-such-host.invalid", Patient(), "state.txt");
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().Message().starts_with("resolve address: ")) << unresolved.error().Message();
  ASSERT_NE(unresolved.error().Cause(), nullptr);
}

// More than 65535 blocks: the block number wraps to 0 and the transfer goes on.
TEST(TftpTransfer, BlockNumberWraps) {
  SimBoard board(/*block_size=*/1);
  const std::string content = Pattern(65540);
  board.Put("fram_dump.bin", content);
  TftpConfig cfg = Quick();
  cfg.blockSize = 1;
  cfg.readTimeout = 500ms;
  cfg.maxReadSize = 1 << 20;
  auto read = TftpReadFile(board.address(), cfg, "fram_dump.bin");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_TRUE(Text(*read) == content) << "got " << read->size() << " bytes";
}

}  // namespace
}  // namespace varnod::bootloader
