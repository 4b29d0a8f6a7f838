#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/msgblock.h"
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

// ---- recycled messages -----------------------------------------------------------------

std::vector<queue_message*> alloc_many(int n) {
  std::vector<queue_message*> out;
  for (int i = 0; i < n; i++) out.push_back(message_alloc());
  return out;
}

// Every byte of the record set, as a message that was used to its limits would leave it.
void scribble(queue_message* qm) { std::memset(static_cast<void*>(qm), 0xA5, sizeof(*qm)); }

bool all_zero(const queue_message* qm) {
  static const queue_message zero{};
  return std::memcmp(static_cast<const void*>(qm), static_cast<const void*>(&zero), sizeof(*qm)) == 0;
}

// A message released on another thread comes back to the allocating thread through the
// shared pool, and whatever its last user left in it, it comes back zero-filled: the
// serial queue takes a non-zero notify_id for a waiting sender and a short message's
// unused bytes are part of the history it hands out.
TEST(MessagePool, ReleasedOnAnotherThreadComesBackZeroFilled) {
  message_pool_trim();
  const int n = 10 * kMessagePoolMagazine + 7;
  std::vector<queue_message*> sent = alloc_many(n);
  for (queue_message* qm : sent) scribble(qm);
  message_pool_counts on_releaser{};
  std::thread releaser([&] {
    for (queue_message* qm : sent) message_free(qm);
    on_releaser = message_pool_count();
  });
  releaser.join();
  EXPECT_LE(on_releaser.thread, 2 * kMessagePoolMagazine);
  // The releasing thread's end gave back what it kept.
  EXPECT_EQ(message_pool_count().shared, n);

  const std::set<queue_message*> released(sent.begin(), sent.end());
  std::vector<queue_message*> again = alloc_many(n);
  for (queue_message* qm : again) {
    EXPECT_TRUE(released.count(qm)) << "not a recycled message";
    EXPECT_TRUE(all_zero(qm));
  }
  EXPECT_EQ(message_pool_count().shared, 0);
  // The encoders on a recycled record: no bytes of its last use past the new length.
  for (queue_message* qm : again) message_free(qm);
  const uint8_t identify[3] = {1, 0, 40};
  queue_message* filled = message_fill(identify, 3);
  const uint32_t values[2] = {96, 0};
  queue_message* encoded = message_alloc_and_encode(values, 2);
  for (queue_message* qm : {filled, encoded}) {
    EXPECT_TRUE(released.count(qm));
    EXPECT_EQ(qm->len, 3);
    EXPECT_EQ(qm->notify_id, 0u);
    EXPECT_EQ(qm->min_clock, 0u);
    EXPECT_EQ(qm->req_clock, 0u);
    for (int i = 3; i < kMessageMax; i++) EXPECT_EQ(qm->msg[i], 0) << "byte " << i;
  }
  message_free(filled);
  message_free(encoded);
  message_pool_trim();
}

// Producers and a consumer as the step threads and the serial queue run them, for long
// enough that memory kept per thread or shared would show if it grew with time.
TEST(MessagePool, KeepsAtMostItsBoundsUnderAStream) {
  message_pool_trim();
  std::mutex mu;
  std::vector<queue_message*> queue;
  bool done = false;
  int most_kept_by_consumer = 0;
  std::thread consumer([&] {
    for (;;) {
      std::vector<queue_message*> batch;
      {
        std::lock_guard<std::mutex> lk(mu);
        batch.swap(queue);
        if (batch.empty() && done) break;
      }
      for (queue_message* qm : batch) message_free(qm);
      most_kept_by_consumer = std::max(most_kept_by_consumer, message_pool_count().thread);
      std::this_thread::yield();
    }
  });
  auto produce = [&](int rounds, int per_round) {
    int most_kept = 0;
    for (int r = 0; r < rounds; r++) {
      std::vector<queue_message*> batch = alloc_many(per_round);
      for (queue_message* qm : batch) qm->notify_id = 1;
      std::lock_guard<std::mutex> lk(mu);
      queue.insert(queue.end(), batch.begin(), batch.end());
      most_kept = std::max(most_kept, message_pool_count().thread);
    }
    return most_kept;
  };
  int most_kept_by_producers[2] = {};
  std::thread second([&] { most_kept_by_producers[1] = produce(2000, 150); });
  most_kept_by_producers[0] = produce(2000, 150);
  second.join();
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
  }
  consumer.join();
  for (int most : most_kept_by_producers) EXPECT_LE(most, 2 * kMessagePoolMagazine);
  EXPECT_LE(most_kept_by_consumer, 2 * kMessagePoolMagazine);
  EXPECT_LE(message_pool_count().shared, kMessagePoolSharedMax);
  message_pool_trim();
}

// Released in bulk beyond the shared bound, the rest goes back to the allocator.
TEST(MessagePool, SharedPoolKeepsAtMostItsBound) {
  message_pool_trim();
  std::vector<queue_message*> many = alloc_many(kMessagePoolSharedMax + 5 * kMessagePoolMagazine + 3);
  std::thread releaser([&] {
    for (queue_message* qm : many) message_free(qm);
  });
  releaser.join();
  EXPECT_EQ(message_pool_count().shared, kMessagePoolSharedMax);
  message_pool_trim();
  EXPECT_EQ(message_pool_count().shared, 0);
  EXPECT_EQ(message_pool_count().thread, 0);
}

// A message released by a thread's own exit handlers after its cache was given back is
// freed, not kept in a cache nobody will read again (the leak check of the sanitizer
// build reports it otherwise).
TEST(MessagePool, ReleasedAsItsThreadEndsIsFreed) {
  message_pool_trim();
  struct Holder {
    queue_message* qm = nullptr;
    ~Holder() { message_free(qm); }
  };
  std::thread t([] {
    thread_local Holder holder;
    holder.qm = nullptr;  // constructed before the cache's own exit hook, so destroyed after it
    queue_message* first = message_alloc();
    message_free(first);  // the cache is in use from here
    holder.qm = message_alloc();
  });
  t.join();
  EXPECT_EQ(message_pool_count().shared, 0);
  message_pool_trim();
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
