// Compiled once in each tree that uses it, for every target of ours: the standard headers
// that most of our units include, and JSON, which a unit of the motion host otherwise
// parses anew each time (a typical one reads 124 000 lines, most of them these).
// Only headers whose meaning no target changes by a definition of its own belong here;
// a target whose flags do not match the header's simply compiles without it.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
