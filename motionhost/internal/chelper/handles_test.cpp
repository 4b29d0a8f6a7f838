/*
 * Runs the handle layer against the real core: repeated release, copies out of history, a private
 * compressor and an emitter's message path. In the private run the queue is filled and attached,
 * the position set and the compressor given its clock before Generate, and the record is freed
 * before its queue.
 */
#include <gtest/gtest.h>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/chelper/handles.h"

namespace zelto::chelper {
namespace {

TEST(Handles, FreeingTwiceIsHarmless) {
  Trapq tq = TrapqAlloc();
  ASSERT_TRUE(tq);
  TrapqFree(tq);
  EXPECT_FALSE(tq);
  TrapqFree(tq);
  StepperKinematics sk = CartesianStepperAlloc('x');
  sk.Free();
  sk.Free();
  EXPECT_FALSE(CoreXYStepperAlloc('?'));
  StepCompress sc = StepCompressAllocDeferred();
  sc.FreeDeferred();
  sc.FreeDeferred();
  StepperSyncMgr ssm = StepperSyncMgr::Alloc();
  ssm.Free();
  ssm.Free();
}

TEST(Handles, ExtractionCopiesNewestFirstAndHonoursMax) {
  Trapq tq = TrapqAlloc();
  TrapqAppend(tq, 1.0, 0.5, 1.0, 0.5, 0, 0, 0, 1, 0, 0, 0, 10, 20);
  TrapqFinalizeMoves(tq, 10.0, 0.0);
  EXPECT_TRUE(TrapqExtractOld(tq, 0, 0.0, 10.0).empty());
  const auto moves = TrapqExtractOld(tq, 10, 0.0, 10.0);
  ASSERT_EQ(moves.size(), 3u);
  // Newest first, so this is the deceleration: 1.0 + 0.5 + 1.0 = 2.5.
  EXPECT_EQ(moves[0].PrintTime, 2.5);
  EXPECT_EQ(moves[0].Accel, -20.0);
  EXPECT_EQ(moves[2].StartV, 0.0);
  EXPECT_EQ(TrapqExtractOld(tq, 2, 0.0, 10.0).size(), 2u);

  // The deferred path: a private compressor filled from a private queue.
  StepperKinematics sk = CartesianStepperAlloc('x');
  Trapq q2 = TrapqAlloc();
  // Accelerating at 10 for 0.1 s reaches speed 1.0; the two ramps cover 0.05 each, 0.1 in all,
  // which is 10 steps of 0.01.
  TrapqAppend(q2, 1.0, 0.1, 0.0, 0.1, 0, 0, 0, 1, 0, 0, 0, 1.0, 10.0);
  ItersolveSetTrapq(sk, q2, 0.01);
  ItersolveSetPosition(sk, 0, 0, 0);
  StepCompress sc = StepCompressAllocDeferred();
  sc.Fill(1, 10, 10, 11);
  sc.SetTime(0.0, 1e6);
  ASSERT_EQ(sc.Generate(sk, 0.0, 5.0), 0);
  EXPECT_EQ(sc.FindPastPosition(UINT64_MAX), 10);
  EXPECT_TRUE(sc.ExtractOld(0, 0, UINT64_MAX).empty());
  const auto hist = sc.ExtractOld(100, 0, UINT64_MAX);
  ASSERT_FALSE(hist.empty());
  // The newest record ends where the motion does, so its start plus its count is the final
  // position.
  EXPECT_EQ(hist.front().StartPosition + hist.front().StepCount, 10);
  EXPECT_FALSE(list_empty(stepcompress_get_msg_queue(sc.sc)));
  ItersolveSetTrapq(sk, Trapq{}, 0.01);
  // Print time 1.1 lies inside the queued move, so equality shows the detached record no longer
  // consults the queue.
  EXPECT_EQ(ItersolveCalcPositionAt(sk, 1.1), ItersolveGetCommandedPos(sk));
  sc.FreeDeferred();
  sk.Free();
  TrapqFree(q2);
  TrapqFree(tq);
}

TEST(Handles, SyncEmitterNamesAndResults) {
  CapturingSink sink;
  StepperSyncMgr ssm = StepperSyncMgr::Alloc();
  StepperSync ss = ssm.AllocStepperSync();
  SyncEmitter pwm = ss.AllocSyncEmitter("a_very_long_output_name", false);
  EXPECT_STREQ(pwm.se->name, "a_very_long_out");
  EXPECT_FALSE(pwm.GetStepCompress());
  EXPECT_FALSE(pwm.GetStepperKinematics());
  ss.SetupMoveQueue(&sink, 4);
  ss.SetTime(0.0, 1e6);
  pwm.QueueMsg(500, {7, 1, 2});
  // No handle means that no emitter failed.
  EXPECT_FALSE(ssm.GenSteps(1.0, 1.0, 0.0));
  ASSERT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(CapturingSink::decode(sink.messages()[0]), (std::vector<uint32_t>{7, 1, 2}));
  ssm.Free();
}

}  // namespace
}  // namespace zelto::chelper
