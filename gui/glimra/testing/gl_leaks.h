// Included once by each test program that opens a real GL context: Mesa, LLVM and D-Bus
// keep allocations for the life of the process (some in modules unloaded before exit,
// which suppressions cannot name), so leak checking is off there. Leaks of our own code
// are caught by the tests that draw through the recording backend.
#pragma once

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
