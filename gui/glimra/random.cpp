/*
 * Hands out one process-wide generator, created at first use and locked for each draw, unless a
 * replacement is set. Below builds on Uint64 alone, so it works with a replacement too.
 */
#include "gui/glimra/random.h"

#include <mutex>
#include <random>

namespace varnod::gui::glimra {
namespace {

class SystemSeeded final : public RandomSource {
 public:
  SystemSeeded() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    engine_.seed(seq);
  }
  std::uint64_t Uint64() override {
    std::lock_guard lock(mu_);
    return engine_();
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

RandomSource* g_override = nullptr;

}  // namespace

std::uint64_t RandomSource::Below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Reject the top values that would make some results more likely than others.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  // For bound 3 the limit is UINT64_MAX itself: that value is drawn again, and 7 gives 1.
  for (;;) {
    const std::uint64_t v = Uint64();
    if (v < limit) return v % bound;
  }
}

RandomSource& ProcessRandom() {
  if (g_override) return *g_override;
  static SystemSeeded source;
  return source;
}

// The source isn't owned and must outlive its use here.
void SetProcessRandom(RandomSource* source) { g_override = source; }

}  // namespace varnod::gui::glimra
