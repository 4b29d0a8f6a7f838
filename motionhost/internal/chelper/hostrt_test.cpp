/*
 * Checks the run-time services, clock conversions, report capture and poll reactor with fixed
 * inputs. Captured reports arrive through g_logged and reactor callbacks get a LoopState as their
 * data pointer, so both objects must live as long as calls can reach them.
 */
#include "motionhost/internal/chelper/hostrt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/chelper/clockest.h"
#include "motionhost/internal/chelper/errorlog.h"
#include "motionhost/internal/chelper/pollreactor.h"

namespace zelto::chelper {
namespace {

TEST(HostRuntime, ClockFromClock32ExtendsAroundLastClock) {
  // The low words differ by 0x10 - 0xFFFFFFF0 = +0x20 modulo 2^32, so the result crosses into the
  // next high word; the next case goes back by 0x20.
  EXPECT_EQ(clock_from_clock32(0x1FFFFFFF0ULL, 0x10), 0x200000010ULL);
  EXPECT_EQ(clock_from_clock32(0x100000010ULL, 0xFFFFFFF0u), 0xFFFFFFF0ULL);
  EXPECT_EQ(clock_from_clock32(0x123456789ULL, 0x23456789u), 0x123456789ULL);
}

TEST(HostRuntime, ClockConversionsRoundToNearest) {
  clock_estimate ce;
  clock_fill(&ce, 16000000., 100., 1000000);
  EXPECT_EQ(clock_from_time(&ce, 100. + 1.5 / 16000000.), 1000002u);
  EXPECT_EQ(clock_from_time(&ce, 100. - 1.7 / 16000000.), 999999u);
  EXPECT_DOUBLE_EQ(clock_to_time(&ce, 1000000 + 16000000), 101.);
  EXPECT_DOUBLE_EQ(clock_to_time(&ce, 1000000 - 8000000), 99.5);
}

TEST(HostRuntime, PollTimeout) {
  EXPECT_EQ(pollreactor_timeout_ms(10.0004, 10., false), 1);
  // Five seconds away, yet the wait is held to 1000 ms.
  EXPECT_EQ(pollreactor_timeout_ms(15., 10., false), 1000);
  // 12.3 ms is rounded up, so the wait does not end before the timer is due.
  EXPECT_EQ(pollreactor_timeout_ms(10.0123, 10., false), 13);
  EXPECT_EQ(pollreactor_timeout_ms(PR_NOW, 10., false), 1);
  EXPECT_EQ(pollreactor_timeout_ms(PR_NOW, 10., true), 0);
}

TEST(HostRuntime, DumpString) {
  char out[64];
  const uint8_t in[] = {0x41, 0x5c, 0x0a};
  EXPECT_STREQ(dump_string(out, sizeof(out), in, 3), "A\\x5c\\x0a");
  EXPECT_STREQ(dump_string(out, sizeof(out), in, 0), "");
  // With room for only one escape the copy stops early and stays terminated.
  char small[8];
  // After the letter and one escape 3 of the 8 bytes are left, too few for another character.
  EXPECT_STREQ(dump_string(small, sizeof(small), in, 3), "A\\x5c");
}

std::vector<std::string>* g_logged = nullptr;
void Capture(const char* text) { g_logged->push_back(text); }

TEST(HostRuntime, ReportsAreCutTo511Characters) {
  std::vector<std::string> logged;
  g_logged = &logged;
  set_log_callback(Capture);
  errorf("%s", std::string(600, 'x').c_str());
  // Restored before logged goes out of scope; a later report would otherwise write through a
  // dangling g_logged.
  set_log_callback(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].size(), 511u);
}

TEST(HostRuntime, CrcWrapperIsHighByteFirst) {
  const uint8_t head[] = {0x08, 0x10, 0x01, 0x00, 0x28};
  EXPECT_EQ(CRC16CCITT(head), (std::array<uint8_t, 2>{0x5e, 0x9f}));
}

// The reactor runs due timers, honours a timer lowered from within a callback and
// stops once asked to.
struct LoopState {
  pollreactor* pr;
  int runs0 = 0;
  int runs1 = 0;
};

double Timer0(void* data, double eventtime) {
  auto* st = static_cast<LoopState*>(data);
  // The first run makes timer 1 due, which nothing else here does.
  if (++st->runs0 == 1) {
    pollreactor_update_timer(st->pr, 1, PR_NOW);
  }
  if (st->runs0 == 3) {
    pollreactor_do_exit(st->pr);
  }
  // The returned time is when the timer is due next, here 2 ms on.
  return eventtime + 0.002;
}
double Timer1(void* data, double /*eventtime*/) {
  static_cast<LoopState*>(data)->runs1++;
  // Timer 1 does not schedule itself again, hence the single run expected below.
  return PR_NEVER;
}

TEST(PollReactor, RunsTimersUntilExit) {
  LoopState st;
  // The callbacks read st.pr, which is set by the time pollreactor_run can call them.
  st.pr = pollreactor_alloc(0, 2, &st);
  pollreactor_add_timer(st.pr, 0, Timer0);
  pollreactor_add_timer(st.pr, 1, Timer1);
  pollreactor_update_timer(st.pr, 0, PR_NOW);
  pollreactor_run(st.pr);
  EXPECT_EQ(st.runs0, 3);
  EXPECT_EQ(st.runs1, 1);
  EXPECT_TRUE(pollreactor_is_exit(st.pr));
  pollreactor_free(st.pr);
}

TEST(HostRuntime, FillTime) {
  // 12.25 has an exact binary form, so the nanoseconds can be compared exactly.
  const split_time t = fill_time(12.25);
  EXPECT_EQ(t.sec, 12);
  EXPECT_EQ(t.nsec, 250000000);
}

}  // namespace
}  // namespace zelto::chelper
