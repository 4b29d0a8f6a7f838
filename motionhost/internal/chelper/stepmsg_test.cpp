#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/stepmsg.h"
#include "motionhost/internal/chelper/test_log.h"

namespace zelto::chelper {
namespace {

std::vector<uint8_t> bytes_of(const queue_message* qm) { return {qm->msg, qm->msg + qm->len}; }

TEST(EncodeInt, ByteSequences) {
  struct Case {
    std::vector<uint32_t> values;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {{1, 0, 40}, {0x01, 0x00, 0x28}},
      {{static_cast<uint32_t>(-33)}, {0xFF, 0x5F}},
      {{static_cast<uint32_t>(-32)}, {0x60}},
      {{95}, {0x5F}},
      {{96}, {0x80, 0x60}},
      {{12287}, {0xDF, 0x7F}},
      {{12288}, {0x80, 0xE0, 0x00}},
      {{0xFFFFFFFF}, {0x7F}},
      {{0x80000000}, {0x88, 0x80, 0x80, 0x80, 0x00}},
      {{0x7FFFFFFF}, {0x87, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const Case& c : cases) {
    queue_message* qm = message_alloc_and_encode(c.values.data(), static_cast<int>(c.values.size()));
    EXPECT_EQ(bytes_of(qm), c.bytes) << "first value " << c.values[0];
    message_free(qm);
  }
}

TEST(EncodeInt, DecodeRoundTripsAtEveryLengthBoundary) {
  std::vector<uint32_t> values;
  for (int64_t b : {-67108864LL, -524288LL, -4096LL, -32LL, 96LL, 12288LL, 1572864LL, 201326592LL}) {
    for (int64_t d = -1; d <= 1; d++) values.push_back(static_cast<uint32_t>(b + d));
  }
  values.push_back(0x80000000u);
  values.push_back(0xFFFFFFFFu);
  for (uint32_t v : values) {
    uint8_t buf[8];
    uint8_t* end = encode_int(buf, v);
    const uint8_t* p = buf;
    uint32_t out = 0;
    ASSERT_TRUE(decode_int(&p, end, &out));
    EXPECT_EQ(out, v);
    EXPECT_EQ(p, end);
  }
  // A value that runs past the end of its buffer is refused.
  uint8_t buf[8];
  uint8_t* end = encode_int(buf, 12288);
  const uint8_t* p = buf;
  uint32_t out;
  EXPECT_FALSE(decode_int(&p, end - 1, &out));
}

TEST(MessageAllocAndEncode, PayloadLimit) {
  LogCapture log;
  const std::vector<uint32_t> eleven(11, 0x7FFFFFFF);
  queue_message* ok = message_alloc_and_encode(eleven.data(), 11);
  EXPECT_EQ(ok->len, 55);
  message_free(ok);
  const std::vector<uint32_t> twelve(12, 0x7FFFFFFF);
  queue_message* bad = message_alloc_and_encode(twelve.data(), 12);
  EXPECT_EQ(bad->len, 0);
  message_free(bad);
  EXPECT_EQ(log.take(), std::vector<std::string>{"Encode error"});
}

TEST(MessageQueueFree, ReleasesEveryMessage) {
  list_head h;
  list_init(&h);
  message_queue_free(&h);  // empty list: nothing happens
  for (int i = 0; i < 3; i++) {
    list_add_tail(&message_alloc()->node, &h);
  }
  message_queue_free(&h);
  EXPECT_TRUE(list_empty(&h));
}

TEST(Errorf, CutsTextsTo511Characters) {
  LogCapture log;
  const std::string long_text(600, 'a');
  errorf("%s", long_text.c_str());
  errorf("x=%d", 5);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(511, 'a'));
  EXPECT_EQ(lines[1], "x=5");
}

}  // namespace
}  // namespace zelto::chelper
