// Included once by each test program that opens a real GL context: Mesa, LLVM and D-Bus
// keep allocations for the life of the process (some in modules unloaded before exit,
// which suppressions cannot name), so leak checking is off there. Leaks of our own code
// are caught by the tests that draw through the recording backend.
#pragma once

// Looked for by the Test build's sanitizer defaults (cmake/asan_defaults.cpp).
extern "C" void printer_asan_without_leak_check() {}
