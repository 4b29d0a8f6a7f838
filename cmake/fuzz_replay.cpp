// The replay driver of the fuzz targets outside the Fuzz build: feeds every committed
// corpus file and reproducer to LLVMFuzzerTestOneInput once, so the ordinary test run
// catches a returning crash, sanitizer report or slow input in seconds.
//
// Usage: <target> [-timeout=<seconds>] <file or directory>...
// Directories are read recursively, files in name order. Options libFuzzer knows and
// this driver does not are ignored, so a libFuzzer command line replays here too.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present when the sanitizers are linked in; tells which input a report belongs to.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)());

namespace {

using Clock = std::chrono::steady_clock;

std::mutex mu;
std::condition_variable changed;
std::string current;  // the input being replayed, for the failure message
Clock::time_point started;
bool running = false;
bool finished = false;

void SayCurrent() {
  if (!current.empty()) std::fprintf(stderr, "fuzz replay: failed on input %s\n", current.c_str());
}

// Ends the process when one input runs longer than `limit`: a returning hang or
// quadratic blow-up would otherwise only show as a CTest timeout without a name.
void Watch(std::chrono::seconds limit) {
  std::unique_lock lock(mu);
  while (!finished) {
    if (!running) {
      changed.wait(lock);
      continue;
    }
    const auto deadline = started + limit;
    const std::string watched = current;
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout && running && current == watched &&
        Clock::now() >= deadline) {
      std::fprintf(stderr, "fuzz replay: input %s ran for more than %lld s\n", watched.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
}

void Collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& out) {
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
  } else {
    out.push_back(path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(SayCurrent);
  std::set_terminate([] {
    SayCurrent();
    std::abort();
  });

  std::chrono::seconds limit{10};
  std::vector<std::filesystem::path> inputs;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("-timeout=")) {
      limit = std::chrono::seconds(std::atoi(argv[i] + 9));
    } else if (!arg.starts_with("-")) {
      if (!std::filesystem::exists(argv[i])) {
        std::fprintf(stderr, "fuzz replay: %s does not exist\n", argv[i]);
        return 1;
      }
      roots.emplace_back(arg);
      const std::size_t before = inputs.size();
      Collect(argv[i], inputs);
      std::sort(inputs.begin() + static_cast<std::ptrdiff_t>(before), inputs.end());
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz replay: no inputs given (a target without a corpus is not tested)\n");
    return 1;
  }

  std::thread watchdog(Watch, limit);
  std::string slowest;
  Clock::duration slowest_time{};
  std::size_t bytes = 0;
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
      return 1;
    }
    {
      std::lock_guard lock(mu);
      current = path.string();
      started = Clock::now();
      running = true;
    }
    changed.notify_all();
    // A copy of exactly the input's size (never a null pointer, even when empty), so
    // that reading past its end is a report.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[data.size()]);
    std::copy(data.begin(), data.end(), copy.get());
    LLVMFuzzerTestOneInput(copy.get(), data.size());
    const auto took = Clock::now() - started;
    {
      std::lock_guard lock(mu);
      running = false;
    }
    changed.notify_all();
    if (took >= slowest_time) {
      slowest_time = took;
      slowest = path.filename().string();
    }
    bytes += data.size();
  }
  {
    std::lock_guard lock(mu);
    finished = true;
    current.clear();
  }
  changed.notify_all();
  watchdog.join();

  std::string where;
  for (const auto& r : roots) where += (where.empty() ? "" : ", ") + r;
  std::printf("fuzz replay: %zu inputs (%zu bytes) from %s; slowest %s in %lld ms\n", inputs.size(), bytes,
              where.c_str(), slowest.c_str(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_time).count()));
  return 0;
}
