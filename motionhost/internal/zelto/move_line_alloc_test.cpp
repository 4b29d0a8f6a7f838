// A plain move line allocates nothing once the printer is in steady motion: the whole
// G-code path in process (parse, coordinate state, tool head, look-ahead, trapezoid
// queue) on the sample CoreXY printer, its board's commands going to a counting sink.
// The heap allocations are counted on the thread that runs the G-code, so a change that
// brings back a copy or a container per line fails here, deterministically: a count,
// not a time.
//
// Counting: testing/alloc_counter.cpp wraps the C library's allocator. A sanitizer
// brings an allocator of its own, which that wrapper cannot reach, so there the
// sanitizer's allocation hook counts instead (every malloc, calloc, realloc and operator
// new it serves).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/zelto/testing/alloc_counter.h"
#include "motionhost/internal/zelto/testing/sample_host.h"
#include "motionhost/internal/zelto/testing/sample_printer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

void CountAllocation(const volatile void*, std::size_t) {
  if (zelto::testing::counting) ++zelto::testing::allocations;
}
void IgnoreFree(const volatile void*) {}

const bool kHooked = __sanitizer_install_malloc_and_free_hooks(CountAllocation, IgnoreFree) != 0;

}  // namespace
#endif

namespace zelto {
namespace {

using testing::allocations;
using testing::counting;

// One host cycle of the sample printer; `fn` runs once it is ready, and a printer that
// does not come up fails the test with what stopped it.
void WithPrinter(const std::function<void(printer::Printer&)>& fn) {
  testing::WithSamplePrinter(SAMPLE_CONFIG, MCU_DICTIONARY_FILE, false, fn,
                             [](const std::string& why) { ADD_FAILURE() << why; });
}

// Each round runs a chunk of lines and one twice as long, each from a stop after a
// flush of step generation: a start of motion costs a few allocations of its own (an
// event to the modules), the same in both, so any difference is what the extra lines
// allocated. The chunks are as long as the motion between two flushes of a printer in
// steady motion.
constexpr int kChunk = 100;

TEST(MoveLineAllocations, PlainMoveLinesAllocateNothingInSteadyMotion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  ASSERT_TRUE(kHooked) << "the sanitizer refused the allocation hook";
#endif
  WithPrinter([](printer::Printer& p) {
    auto gcode = p.LookupAs<gcode::GCodeDispatch>("gcode");
    auto th = p.LookupAs<toolhead::ToolHead>("toolhead");
    long first = 0;
    auto run = [&](int lines, const char* word, int params) -> std::uint64_t {
      const std::string script = testing::Segments(first, lines, params, word);
      first += lines;
      th->FlushStepGeneration();
      allocations = 0;
      counting = true;
      const auto st = gcode->RunScript(script);
      counting = false;
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      return allocations;
    };
    // Until the motion history has reached its length (kMoveHistoryExpire seconds of
    // print time), each segment adds to it; after that every finished segment makes
    // room for a new one. Twice that length, as lines of the measured kind.
    const int warm_up = static_cast<int>(2 * motion_queuing::kMoveHistoryExpire / 0.002 / kChunk);
    for (int i = 0; i < warm_up; ++i) run(i % 2 == 0 ? kChunk : 2 * kChunk, "G1", 4);
    // The parameters come in the order X, Y, E, F, Z: 4 is X Y E F.
    const struct {
      const char* word;
      int params;
      const char* shown;
    } kinds[] = {{"G1", 4, "XYEF"}, {"G1", 2, "XY"}, {"G1", 3, "XYE"}, {"G1", 5, "XYZEF"}, {"G0", 2, "XY"},
                 {"G1", 1, "X"}};
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.word) + " " + kind.shown);
      for (int round = 0; round < 3; ++round) {
        const std::uint64_t single = run(kChunk, kind.word, kind.params);
        const std::uint64_t twice = run(2 * kChunk, kind.word, kind.params);
        EXPECT_EQ(twice, single) << "round " << round << ": " << kChunk << " more lines allocated "
                                 << static_cast<std::int64_t>(twice - single) << " times";
      }
    }
    // The counter counts (through a pointer the compiler cannot see through, so the
    // allocation is not optimised away).
    void* (*volatile alloc)(std::size_t) = std::malloc;
    allocations = 0;
    counting = true;
    void* block = alloc(64);
    counting = false;
    std::free(block);
    EXPECT_EQ(allocations, 1u) << "the allocation counter is not wired in";
  });
}

}  // namespace
}  // namespace zelto
