/*
 * Checks the frame code against hand-written blocks, from the CRC through frame detection and
 * integer decoding to record handling. kIdentify and kAck3 are the known good blocks, and several
 * bad inputs are kIdentify with one byte changed. Encoded integers are also decoded again, so both
 * directions must agree.
 */
#include "motionhost/internal/chelper/msgblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"

namespace zelto::chelper {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kIdentify = {0x08, 0x10, 0x01, 0x00, 0x28, 0x5e, 0x9f, 0x7e};
const Bytes kAck3 = {0x05, 0x13, 0xac, 0x1a, 0x7e};

Bytes With(Bytes b, size_t i, uint8_t v) {
  b[i] = v;
  return b;
}

TEST(MsgBlockCrc, CheckValueAndWorkedBlocks) {
  const std::string digits = "123456789";
  EXPECT_EQ(msgblock_crc16_ccitt(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0x6f91);
  // With length 0 the loop never runs, so the null pointer is not read and the initial value comes
  // back.
  EXPECT_EQ(msgblock_crc16_ccitt(nullptr, 0), 0xffff);
  EXPECT_EQ(msgblock_crc16_ccitt(kIdentify.data(), 5), 0x5e9f);
  EXPECT_EQ(msgblock_crc16_ccitt(kAck3.data(), 2), 0xac1a);
}

TEST(MsgBlockCheck, Table) {
  Bytes garbage_then_sync(12, 0x00);
  garbage_then_sync[0] = 4;
  garbage_then_sync[9] = 0x7e;
  Bytes too_long = garbage_then_sync;
  too_long[0] = 65;
  struct Case {
    const char* name;
    Bytes in;
    int want;
  };
  // Drops count through the sync byte: kIdentify has its only 0x7e at index 7, giving -8, and the
  // padded blocks have it at index 9, giving -10. A length of 9 is plausible, so eight bytes wait.
  const Case cases[] = {
      {"four bytes wait", {0x7e, 0x7e, 0x7e, 0x7e}, 0},
      {"valid identify block", kIdentify, 8},
      {"valid empty block", kAck3, 5},
      {"first crc byte changed", With(kIdentify, 5, 0x00), -8},
      {"second crc byte changed", With(kIdentify, 6, 0x9e), -8},
      {"sequence byte outside 0x10..0x1f", With(kIdentify, 1, 0x20), -8},
      {"length 9 waits for the ninth byte", With(kIdentify, 0, 9), 0},
      {"partial frame waits", Bytes(kIdentify.begin(), kIdentify.begin() + 6), 0},
      {"length 4 resyncs at first sync", garbage_then_sync, -10},
      {"length 65 resyncs at first sync", too_long, -10},
  };
  for (const Case& c : cases) {
    uint8_t need_sync = 0;
    EXPECT_EQ(msgblock_check(&need_sync, c.in.data(), static_cast<int>(c.in.size())), c.want) << c.name;
    if (c.want >= 0) {
      EXPECT_EQ(need_sync, 0) << c.name;
    }
  }
}

TEST(MsgBlockCheck, ResyncFlagSkipsUntilNextSyncByte) {
  uint8_t need_sync = 0;
  Bytes noise(100, 0x08);
  // 0x08 passes as a length but not as a sequence byte, and with no 0x7e present all 100 bytes go
  // and the flag is set.
  EXPECT_EQ(msgblock_check(&need_sync, noise.data(), 100), -100);
  EXPECT_EQ(need_sync, 1);
  // While resynchronising, even a valid-looking block is skipped up to the sync byte.
  Bytes next = kIdentify;
  EXPECT_EQ(msgblock_check(&need_sync, next.data(), 8), -8);
  EXPECT_EQ(need_sync, 0);
  need_sync = 1;
  Bytes tail = {0x01, 0x02, 0x03, 0x7e, 0x05, 0x13};
  EXPECT_EQ(msgblock_check(&need_sync, tail.data(), 6), -4);
  EXPECT_EQ(need_sync, 0);
}

// A stream of garbage, a valid block, a torn block and another valid block yields
// exactly the two valid blocks.
TEST(MsgBlockCheck, StreamRecoversAfterGarbage) {
  Bytes stream = {0x33, 0x44, 0x7e};
  stream.insert(stream.end(), kIdentify.begin(), kIdentify.end());
  // It claims 8 bytes, but the byte at its index 7 is 0x1a, inside kAck3. The check then drops
  // just the 4 bytes up to the sync, leaving kAck3 whole.
  stream.insert(stream.end(), {0x08, 0x11, 0x01, 0x7e});  // torn: cut short by a sync byte
  stream.insert(stream.end(), kAck3.begin(), kAck3.end());
  uint8_t need_sync = 0;
  std::vector<Bytes> blocks;
  size_t pos = 0;
  while (pos < stream.size()) {
    const int r = msgblock_check(&need_sync, &stream[pos], static_cast<int>(stream.size() - pos));
    if (r == 0) break;
    if (r > 0) blocks.emplace_back(stream.begin() + static_cast<long>(pos), stream.begin() + static_cast<long>(pos) + r);
    pos += static_cast<size_t>(r > 0 ? r : -r);
  }
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], kIdentify);
  EXPECT_EQ(blocks[1], kAck3);
}

TEST(MsgBlockDecode, Table) {
  uint32_t v[4] = {};
  EXPECT_EQ(msgblock_decode(v, 3, kIdentify.data(), 8), 0);
  EXPECT_EQ(v[0], 1u);
  EXPECT_EQ(v[1], 0u);
  EXPECT_EQ(v[2], 40u);
  EXPECT_EQ(msgblock_decode(v, 2, kIdentify.data(), 8), -1) << "a byte remains";
  EXPECT_EQ(msgblock_decode(v, 4, kIdentify.data(), 8), -1) << "payload ends first";
  EXPECT_EQ(msgblock_decode(v, 1, kAck3.data(), 5), -1) << "empty payload";
  // A value whose continuation bit runs into the trailer.
  const Bytes runs = {0x07, 0x10, 0x81, 0x00, 0x00, 0x7e, 0x00};
  // A msg_len of 6 leaves one payload byte, 0x81, whose continuation bit asks for a byte of the
  // trailer. The block's own length byte, 7, plays no part in decoding.
  EXPECT_EQ(msgblock_decode(v, 1, runs.data(), 6), -1);
}

TEST(MessageEncode, VariableLengthIntegers) {
  struct Case {
    uint32_t value;
    Bytes want;
  };
  // Values are encoded as signed numbers, seven bits per byte, and one byte covers -32 to 95. The
  // low seven bits of 96 are 0x60, which alone reads as -32, so 0x80 goes first; likewise -33
  // needs 0xff before 0x5f.
  const Case cases[] = {
      {0, {0x00}},
      {95, {0x5f}},
      {96, {0x80, 0x60}},
      {static_cast<uint32_t>(-1), {0x7f}},
      {static_cast<uint32_t>(-32), {0x60}},
      {static_cast<uint32_t>(-33), {0xff, 0x5f}},
      {12287, {0xdf, 0x7f}},
      {12288, {0x80, 0xe0, 0x00}},
      {static_cast<uint32_t>(-4096), {0xe0, 0x00}},
      {static_cast<uint32_t>(-4097), {0xff, 0xdf, 0x7f}},
      {201326592, {0x80, 0xe0, 0x80, 0x80, 0x00}},
      {2147483647, {0x87, 0xff, 0xff, 0xff, 0x7f}},
      {0x80000000u, {0x88, 0x80, 0x80, 0x80, 0x00}},
  };
  for (const Case& c : cases) {
    queue_message* qm = message_alloc_and_encode(&c.value, 1);
    ASSERT_NE(qm, nullptr);
    EXPECT_EQ(Bytes(qm->msg, qm->msg + qm->len), c.want) << c.value;
    // Decoding the encoding in a block gives the value back.
    Bytes block = {static_cast<uint8_t>(qm->len + 5), 0x10};
    block.insert(block.end(), qm->msg, qm->msg + qm->len);
    // A zero CRC will do, since msgblock_decode only steps over the trailer.
    block.insert(block.end(), {0, 0, 0x7e});
    uint32_t back = 0;
    EXPECT_EQ(msgblock_decode(&back, 1, block.data(), static_cast<int>(block.size())), 0);
    EXPECT_EQ(back, c.value);
    message_free(qm);
  }
  const uint32_t three[] = {1, 0, 40};
  queue_message* qm = message_alloc_and_encode(three, 3);
  EXPECT_EQ(Bytes(qm->msg, qm->msg + qm->len), (Bytes{0x01, 0x00, 0x28}));
  message_free(qm);
}

// The log callback receives only the text, so the test's vector is reached through a global.
std::vector<std::string>* g_logged = nullptr;
void Capture(const char* text) { g_logged->push_back(text); }

TEST(MessageEncode, PayloadLimit) {
  std::vector<std::string> logged;
  g_logged = &logged;
  set_log_callback(Capture);
  // Each value takes five bytes: 11 make 55, while 12 make 60, over the 59 that a 64-byte block
  // leaves after header and trailer. The failed encode still returns a record, with len 0, to be
  // freed.
  std::vector<uint32_t> values(12, 0x7fffffff);
  queue_message* fits = message_alloc_and_encode(values.data(), 11);
  EXPECT_EQ(fits->len, 55);
  queue_message* over = message_alloc_and_encode(values.data(), 12);
  EXPECT_EQ(over->len, 0);
  // Detached before `logged` goes out of scope, so later messages cannot reach it.
  set_log_callback(nullptr);
  EXPECT_EQ(logged, std::vector<std::string>{"Encode error"});
  message_free(fits);
  message_free(over);
}

TEST(MessageQueue, FillAndFree) {
  list_head root;
  list_init(&root);
  message_queue_free(&root);  // empty list: nothing happens
  EXPECT_TRUE(list_empty(&root));
  queue_message* qm = message_fill(kIdentify.data(), 8);
  EXPECT_EQ(qm->len, 8);
  EXPECT_EQ(std::memcmp(qm->msg, kIdentify.data(), 8), 0);
  list_add_tail(&qm->node, &root);
  // A second record makes the free walk past the first. Both belong to the queue now, so neither
  // is freed on its own.
  list_add_tail(&message_alloc()->node, &root);
  message_queue_free(&root);
  EXPECT_TRUE(list_empty(&root));
}

}  // namespace
}  // namespace zelto::chelper
