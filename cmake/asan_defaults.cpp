// The AddressSanitizer defaults of every program of the Test build (tests, benchmarks and
// the programs they start: the server, the motion host, the simulated board). Freed
// memory stays in quarantine to catch late use; the default quarantine of 256 MB a
// process, times the three or four programs of each of ten end-to-end worlds run side by
// side, filled the memory of the machine that runs the suite and stalled it for minutes.
// 16 MB still catches the use of a recently freed block, and freed memory goes back to
// the system twice a second. ASAN_OPTIONS in the environment still overrides these.
//
// A program that defines printer_asan_without_leak_check() also has leak checking off
// (the GL tests). The sanitizer asks before its shadow memory exists, so the answer
// reads no memory: it only looks whether that function was linked in.
extern "C" void printer_asan_without_leak_check() __attribute__((weak));

extern "C" __attribute__((visibility("default"), used, no_sanitize("address", "undefined"))) const char*
__asan_default_options() {
  return printer_asan_without_leak_check != nullptr
             ? "quarantine_size_mb=16:allocator_release_to_os_interval_ms=500:detect_leaks=0"
             : "quarantine_size_mb=16:allocator_release_to_os_interval_ms=500";
}
