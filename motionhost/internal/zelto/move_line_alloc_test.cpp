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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "motionhost/internal/chelper/capture_sink.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/modules/modules.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"
#include "motionhost/internal/zelto/runloop.h"
#include "motionhost/internal/zelto/testing/alloc_counter.h"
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

// `count` segments of 0.2 mm around the sample circle after segment `first`, as `word`
// lines with the parameters of `params` (in the order X, Y, Z, E, F).
std::string Segments(long first, int count, const char* word, const std::string& params) {
  std::string out;
  char line[128];
  for (int i = 1; i <= count; ++i) {
    const auto [x, y] = testing::CirclePoint(first + i);
    int n = std::snprintf(line, sizeof line, "%s", word);
    if (params.find('X') != std::string::npos) n += std::snprintf(line + n, sizeof line - n, " X%.3f", x);
    if (params.find('Y') != std::string::npos) n += std::snprintf(line + n, sizeof line - n, " Y%.3f", y);
    if (params.find('Z') != std::string::npos) n += std::snprintf(line + n, sizeof line - n, " Z0.300");
    if (params.find('E') != std::string::npos) n += std::snprintf(line + n, sizeof line - n, " E0.0100");
    if (params.find('F') != std::string::npos) n += std::snprintf(line + n, sizeof line - n, " F6000");
    out.append(line, static_cast<std::size_t>(n));
    out += '\n';
  }
  return out;
}

// One host cycle of the sample printer as the run loop builds it, with its motion going
// to a counting sink; `fn` runs on the reactor once the printer is ready.
void WithPrinter(const std::function<void(printer::Printer&)>& fn) {
  logging::SetLevel(logging::kCritical);  // replies to the terminal have no reader here
  char tmpl[] = "/tmp/move_line_alloc_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/printer.cfg") << testing::SamplePrinterConfig(SAMPLE_CONFIG);
  modules::InstallAll();
  auto args = std::make_shared<value::Map>();
  args->Set("config_file", dir + "/printer.cfg");
  args->Set("apiserver", dir + "/api.sock");
  args->Set("debugoutput", dir + "/out");
  args->Set("dictionary", std::string(MCU_DICTIONARY_FILE));
  auto reactor = reactor::Reactor::New();
  auto p = std::make_unique<printer::Printer>(reactor.get(), nullptr, args);
  ASSERT_TRUE(gcode::AddEarlyPrinterObjects(p.get()));
  if (runloop::AddEarlyObjects) {
    ASSERT_TRUE(runloop::AddEarlyObjects(p.get()));
  }
  printer::Printer* raw = p.get();
  reactor->RegisterCallback([&, raw](double) {
    runloop::Connect(raw);
    EXPECT_EQ(raw->GetStateMessage().first, "Printer is ready");
    if (raw->GetStateMessage().first == "Printer is ready") {
      auto mq = raw->LookupAs<motion_queuing::PrinterMotionQueuing>("motion_queuing");
      mq->SetupMoveQueue(*raw->LookupObjectDefault("mcu", nullptr), std::make_unique<chelper::CapturingSink>(false),
                         1024);
      raw->LookupAs<toolhead::ToolHead>("toolhead")->SetPosition({110 + 40, 110, 5, 0}, "xyz");
      const auto st = raw->LookupAs<gcode::GCodeDispatch>("gcode")->RunScript("G90\nM83\nG1 Z0.3 F600\nG1 F6000");
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      fn(*raw);
    }
    reactor->End();
    return value::Value();
  });
  (void)reactor->Run();
  (void)p->SendEvent("zelto:disconnect");
  reactor->Finalize();
  p.reset();
  reactor.reset();
  std::filesystem::remove_all(dir);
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
    auto run = [&](int lines, const char* word, const std::string& params) -> std::uint64_t {
      const std::string script = Segments(first, lines, word, params);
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
    for (int i = 0; i < warm_up; ++i) run(i % 2 == 0 ? kChunk : 2 * kChunk, "G1", "XYEF");
    const struct {
      const char* word;
      const char* params;
    } kinds[] = {{"G1", "XYEF"}, {"G1", "XY"}, {"G1", "XYE"}, {"G1", "XYZEF"}, {"G0", "XY"}, {"G1", "X"}};
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(kind.word) + " " + kind.params);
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
