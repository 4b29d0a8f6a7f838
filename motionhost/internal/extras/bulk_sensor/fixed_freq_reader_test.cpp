/*
 * Checks record decoding, sequence unwrapping and clock regression with a microcontroller whose
 * status replies are written in advance. A test pushes replies with Status and messages through
 * the queue, then calls the reader, which takes one reply per query from the front. Replies must
 * therefore be pushed before the call that uses them, since an empty script acts as a lost reply.
 * The regression test feeds its points in directly and needs no replies.
 */
#include "motionhost/internal/extras/bulk_sensor/fixed_freq_reader.h"

#include <gtest/gtest.h>

#include <deque>

namespace zelto::extras::bulk_sensor {
namespace {

// The per-block count is an integer division that drops the remainder: "<hhhB" takes 7 bytes, so
// 51 / 7 gives 7 records and 2 bytes stay unused. In "x3B" the pad byte counts towards the size, 1
// + 3 = 4.
TEST(SampleFormatTest, LayoutsAndErrors) {
  struct Case {
    const char* format;
    int size;
    int per_block;
  } cases[] = {{"BBBBB", 5, 10}, {"<hhh", 6, 8}, {">I", 4, 12}, {"<hhhB", 7, 7}, {"x3B", 4, 12}};
  for (const auto& c : cases) {
    auto f = SampleFormat::New(c.format);
    ASSERT_TRUE(f.has_value()) << c.format;
    EXPECT_EQ(f->Size(), c.size) << c.format;
    EXPECT_EQ(kMaxBulkMsgSize / f->Size(), c.per_block);
  }
  // A lone byte-order mark counts as empty, a blank between codes is refused like an unknown code,
  // and a repeat count too large for an int must give an error rather than a wrapped size.
  const std::pair<const char*, const char*> bad[] = {
      {"", "empty struct format"},
      {"<", "empty struct format"},
      {"<hz", "unsupported struct format code \"z\""},
      {"h h", "unsupported struct format code \" \""},
      {"b99999999999", "invalid struct format \"b99999999999\""},
  };
  for (auto [format, want] : bad) {
    auto f = SampleFormat::New(format);
    ASSERT_FALSE(f.has_value()) << format;
    EXPECT_EQ(f.error().Message(), want);
  }
}

TEST(SampleFormatTest, UnpackFrom) {
  auto f = *SampleFormat::New("<hhh");
  // Little-endian pairs: 01 00 is 1, FF FF is -1 and 00 80 is -32768, the lowest 16-bit value. The
  // seventh byte is spare, so offset 0 fits while offset 2 would need 8 bytes.
  const std::vector<std::uint8_t> data = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0xAA};
  auto v = f.UnpackFrom(data, 0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(SampleNumber((*v)[0]), 1.);
  EXPECT_EQ(SampleNumber((*v)[1]), -1.);
  EXPECT_EQ(SampleNumber((*v)[2]), -32768.);
  EXPECT_FALSE(f.UnpackFrom(data, 2).has_value());
  EXPECT_FALSE(f.UnpackFrom(data, -1).has_value());
  auto be = *SampleFormat::New(">I");
  EXPECT_EQ(SampleNumber((*be.UnpackFrom({1, 2, 3, 4}, 0))[0]), 0x01020304);
}

// A microcontroller at 1 MHz whose status answers come from a script.
class ScriptedMcu final : public FixedFreqMCU {
 public:
  // Widens without tracking wraps, so scripted clocks must stay below 2^32 and keep rising within
  // a test.
  std::uint64_t Clock32ToClock64(std::uint32_t c) const override { return c; }
  double ClockToPrintTime(std::uint64_t c) const override { return static_cast<double>(c) / 1e6; }
  std::uint64_t SecondsToClock(double s) const override { return static_cast<std::uint64_t>(s * 1e6); }
  common::Result<std::function<common::Result<msgproto::Params>(int)>> LookupStatusQuery(
      const std::string&, int, std::shared_ptr<chelper::CommandQueue>) override {
    // The query captures this object, so the mock must outlive the reader's use of it; the tests
    // share ownership through a shared_ptr.
    return std::function<common::Result<msgproto::Params>(int)>([this](int) -> common::Result<msgproto::Params> {
      if (answers.empty()) return common::Fail(common::Error("Unable to obtain 'sensor_bulk_status' response"));
      auto p = answers.front();
      answers.pop_front();
      return p;
    });
  }
  // Keeps the queue it hands out, so that a test can push messages into the one the reader drains.
  // `queue` is null until the reader has asked for it.
  std::shared_ptr<BulkDataQueue> NewBulkQueue(int) override {
    queue = std::shared_ptr<BulkDataQueue>(new BulkDataQueueForTest());
    return queue;
  }
  void Status(std::uint32_t clock, std::uint32_t ticks, int next_seq, int buffered, int overflows) {
    // The casts give each field the width declared in kBulkStatusFormat, so a sequence or overflow
    // count is cut to 16 bits as on the wire.
    answers.push_back({{"clock", clock},
                       {"query_ticks", ticks},
                       {"next_sequence", static_cast<std::uint16_t>(next_seq)},
                       {"buffered", static_cast<std::uint32_t>(buffered)},
                       {"possible_overflows", static_cast<std::uint16_t>(overflows)}});
  }
  struct BulkDataQueueForTest : BulkDataQueue {};
  std::deque<msgproto::Params> answers;
  std::shared_ptr<BulkDataQueue> queue;
};

TEST(FixedFreqReaderTest, SequencesAndOverflowsUnwrap) {
  auto mcu = std::make_shared<ScriptedMcu>();
  auto r = *FixedFreqReader::New(mcu, 320., "<hhh");
  ASSERT_TRUE(r->SetupQueryCommand("query_lis2dw_status oid=%c", 3, nullptr).has_value());
  // Both counters start just below the 16-bit wrap. The next reply then moves the sequence from
  // 65534 to 3, a step of 5 to 65539, and the overflows from 65535 to 1, a step of 2 to 65537.
  mcu->Status(1000, 10, 65534, 0, 65535);
  r->NoteStart();
  EXPECT_EQ(r->LastSequence(), 65534);
  EXPECT_EQ(r->GetLastOverflows(), 65535);
  mcu->Status(2000, 10, 3, 0, 1);
  mcu->queue->HandleData({{"sequence", static_cast<std::uint16_t>(65535)}, {"data", msgproto::Bytes(6, 0)}});
  mcu->queue->HandleData({{"sequence", static_cast<std::uint16_t>(2)}, {"data", msgproto::Bytes(7, 0)}});
  auto samples = r->PullSamples();
  ASSERT_TRUE(samples.has_value());
  EXPECT_EQ(r->LastSequence(), 65539);
  EXPECT_EQ(r->GetLastOverflows(), 65537);
  // A message of 7 bytes with a 6-byte record gives one sample; 65535 and 2 unwrap
  // to 65535 and 65538, so the regression's chip clock ends at 65538 * 8.
  ASSERT_EQ(samples->size(), 2u);
  EXPECT_EQ(r->ClockSync().LastChipClock, 65538. * 8);
  // A message longer than a frame gives the frame's records only (8 of 6 bytes).
  mcu->Status(2500, 10, 3, 0, 1);
  mcu->queue->HandleData({{"sequence", static_cast<std::uint16_t>(3)}, {"data", msgproto::Bytes(60, 0)}});
  auto long_msg = r->PullSamples();
  ASSERT_TRUE(long_msg.has_value());
  EXPECT_EQ(long_msg->size(), 8u);
  // Sequence 3 unwraps to 65539, and the last of its 8 records has index 7 within the block.
  EXPECT_EQ(r->ClockSync().LastChipClock, 65539. * 8 + 7);
  // Nothing queued: no samples, no error, the regression still updated.
  mcu->Status(3000, 10, 3, 0, 1);
  EXPECT_TRUE(r->PullSamples()->empty());
}

TEST(FixedFreqReaderTest, LostStatusRepliesAreRetriedAtTheNextBatch) {
  auto mcu = std::make_shared<ScriptedMcu>();
  auto r = *FixedFreqReader::New(mcu, 320., "<hhh");
  ASSERT_TRUE(r->SetupQueryCommand("q oid=%c", 1, nullptr).has_value());
  mcu->Status(1000, 10, 0, 0, 0);
  r->NoteStart();
  // No answer: nothing is decoded with a clock that was not measured, and no error.
  mcu->queue->HandleData({{"sequence", static_cast<std::uint16_t>(0)}, {"data", msgproto::Bytes(12, 0)}});
  auto missed = r->PullSamples();
  ASSERT_TRUE(missed.has_value());
  EXPECT_TRUE(missed->empty());
  // The next answer times the waiting message; the count of misses starts again.
  mcu->Status(2000, 10, 1, 0, 0);
  auto next = r->PullSamples();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->size(), 2u);
  // Two misses in a row are tolerated and the third is reported. Were the earlier miss still
  // counted, the second pass here would already be the third and fail.
  for (int i = 1; i < kMaxMissedStatusQueries; ++i) EXPECT_TRUE(r->PullSamples().has_value()) << i;
  // A reply that stays away is the caller's error.
  auto lost = r->PullSamples();
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().Message(), "Unable to obtain 'sensor_bulk_status' response");
}

TEST(FixedFreqReaderTest, OverlongQueriesAreSkipped) {
  auto mcu = std::make_shared<ScriptedMcu>();
  auto r = *FixedFreqReader::New(mcu, 320., "<hhh");
  ASSERT_TRUE(r->SetupQueryCommand("q oid=%c", 1, nullptr).has_value());
  mcu->Status(1000, 100, 0, 0, 0);
  r->NoteStart();
  mcu->Status(2000, 100, 1, 0, 0);
  ASSERT_TRUE(r->UpdateClock(false).has_value());
  // The limit is twice the duration of the last accepted query: 100 ticks give 200.
  EXPECT_EQ(r->MaxQueryDuration(), 200);
  const double avg = r->ClockSync().McuClockAvg;
  // One tick over the limit of 200, the smallest duration that is skipped.
  mcu->Status(3000, 201, 2, 0, 0);
  ASSERT_TRUE(r->UpdateClock(false).has_value());
  EXPECT_EQ(r->MaxQueryDuration(), 400) << "skipped: the limit doubles";
  EXPECT_EQ(r->ClockSync().McuClockAvg, avg);
  EXPECT_EQ(r->LastSequence(), 2) << "the sequence still advances";
  // 300 ticks would have failed the old limit of 200 but pass the doubled one, so a link that has
  // become slower is accepted again. The limit then becomes 2 * 300.
  mcu->Status(4000, 300, 3, 0, 0);
  ASSERT_TRUE(r->UpdateClock(false).has_value());
  EXPECT_EQ(r->MaxQueryDuration(), 600);
  EXPECT_NE(r->ClockSync().McuClockAvg, avg);
}

TEST(ClockSyncRegressionTest, TranslationFollowsTheLine) {
  ScriptedMcu mcu;
  ClockSyncRegression reg(&mcu, 100.);
  // A single point has no variance, so no slope can be formed and the translation reports 0.
  reg.Reset(1000., 1.);
  EXPECT_EQ(std::get<2>(reg.GetClockTranslation()), 0.) << "no division after a reset";
  // A chip sampling once per 625 microcontroller ticks.
  for (int i = 1; i <= 400; ++i) reg.Update(1000. + 625. * i, 1. + i);
  auto [base_mcu, base_chip, inv] = reg.GetClockTranslation();
  EXPECT_NEAR(inv, 625., 1e-6);
  // Extending the line to chip clock 401 must give the last point fed in, 1000 + 625 * 400 =
  // 251000 ticks.
  EXPECT_NEAR(base_mcu + (401. - base_chip) * inv, 1000. + 625. * 400, 1e-3);
  reg.SetLastChipClock(401.);
  auto [t0, c0, per_tick] = reg.GetTimeTranslation();
  EXPECT_EQ(c0, 401.);
  // 625 ticks at 1 MHz are 0.000625 s per chip tick, and the base time is 251000 ticks, or 0.251
  // s.
  EXPECT_NEAR(per_tick, 0.000625, 1e-6);
  EXPECT_NEAR(t0, (1000. + 625. * 400) / 1e6, 1e-6);
}

}  // namespace
}  // namespace zelto::extras::bulk_sensor
