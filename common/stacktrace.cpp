#include "common/stacktrace.h"

// elfutils' libdwfl and libdw read the symbol tables and the DWARF line tables; see
// docs/decisions/stack-traces.md for why a trace reads so little and keeps nothing.
#include <dlfcn.h>
#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <string_view>
#include <vector>

#include <cxxabi.h>

#include <boost/core/demangle.hpp>

#include "common/error.h"

namespace common {
namespace {

using Frame = StackFrame;

// The fault a test injected into the next trace.
std::atomic<StackTraceFault> g_fault{StackTraceFault::kNone};

// Whether `fault` is injected; it is used up by being met.
bool Meets(StackTraceFault fault) {
  if (g_fault.load(std::memory_order_relaxed) != fault) return false;
  StackTraceFault injected = fault;
  return g_fault.compare_exchange_strong(injected, StackTraceFault::kNone);
}

[[noreturn]] void HeldForGood() {
  for (;;) ::pause();
}

struct Capture {
  std::size_t skip;
  std::span<Frame> room;
  CapturedStack captured;
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* data) {
  if (Meets(StackTraceFault::kHoldUnwinding)) HeldForGood();
  auto& capture = *static_cast<Capture*>(data);
  int before_instruction = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (ip == 0) return _URC_END_OF_STACK;
  if (capture.skip > 0) {
    --capture.skip;
    return _URC_NO_REASON;
  }
  // The room is bounded: a stack corrupted into a cycle would be followed for ever.
  if (capture.captured.frames == capture.room.size()) {
    capture.captured.more = true;
    return _URC_END_OF_STACK;
  }
  // A return address can belong to the next line (or the next function); one byte back
  // is still the call. A signal frame's address is the faulting instruction itself.
  capture.room[capture.captured.frames++] = {ip, before_instruction != 0 ? ip : ip - 1};
  return _URC_NO_REASON;
}

// Out of memory in libdw: the handler set for the process, or else libdw's own.
std::atomic<StackTraceOutOfMemory> g_out_of_memory{nullptr};
std::atomic<Dwarf_OOM> g_library_out_of_memory{nullptr};

// Thrown out of the library when its allocation fails during a trace that can give
// itself up (every trace but the crash output's, whose handler keeps its thread).
struct DebugInformationOutOfMemory {};

// How many traces the calling thread is describing: set, a failed allocation gives the
// trace up instead of ending the process.
[[gnu::tls_model("initial-exec")]] constinit thread_local int t_describing = 0;

constexpr std::string_view kOutOfMemoryTrace = "stack trace unavailable: out of memory reading the debug information\n";

__attribute__((noreturn)) void OnLibraryOutOfMemory() {
  if (const StackTraceOutOfMemory handler = g_out_of_memory.load()) handler();
  // A logged trace (a failed action's, a caught panic's) is not worth the process: on a
  // board short of memory the first such error would end the print without a record.
  if (t_describing > 0) throw DebugInformationOutOfMemory{};
  if (const Dwarf_OOM own = g_library_out_of_memory.load()) own();
  std::abort();
}

// libdw allocates the entries it reads in pools of its own, and when a pool cannot grow
// it calls the handler of the session's debug information, which by default ends the
// process there and then: a crash report's trace short of memory would end the server
// with the report unfinished.
void GuardAllocations(Dwarf* dwarf) {
  const Dwarf_OOM guard = &OnLibraryOutOfMemory;
  const Dwarf_OOM previous = ::dwarf_new_oom_handler(dwarf, guard);
  if (previous != nullptr && previous != guard) g_library_out_of_memory = previous;
}

// Where a trace reads what a frame's module says of it, with the module's debug
// information (`dwarf`) or without (a library's symbol table): the faults a test injects
// there.
void MeetInjectedFaults(Dwarf* dwarf) {
  if (Meets(StackTraceFault::kLibraryOutOfMemory)) {
    // What libdw does when its allocation fails: it calls the handler of the session's
    // debug information, which is ours wherever there is some.
    const Dwarf_OOM guard = &OnLibraryOutOfMemory;
    const Dwarf_OOM handler = dwarf != nullptr ? ::dwarf_new_oom_handler(dwarf, guard) : guard;
    if (dwarf != nullptr) ::dwarf_new_oom_handler(dwarf, handler);
    handler();
  }
  if (Meets(StackTraceFault::kAbort)) std::abort();
  if (Meets(StackTraceFault::kHoldReading)) HeldForGood();
}

// What the symbol table and the line tables of a module say of one address.
struct Location {
  std::string function;
  std::string file;
  int line = 0;
};

// A library's symbols may lie in a debug file of its own (a debug package's), found by
// its build ID among this machine's files. Not the standard search, which may also ask
// a server of debug files over the network and hold a trace up on it.
const Dwfl_Callbacks kCallbacks = {
    .find_elf = ::dwfl_build_id_find_elf,  // not asked: every module is reported with its file
    .find_debuginfo = ::dwfl_build_id_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// A loaded object: where its file is, and the difference between its addresses in
// memory and in the file.
struct Module {
  std::string file;
  std::uintptr_t bias;
};

// The loaded objects that hold one of `frames`, each once.
std::vector<Module> ModulesOf(const std::vector<Frame>& frames) {
  struct Search {
    const std::vector<Frame>* frames;
    std::vector<Module> found;
  } search{&frames, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& s = *static_cast<Search*>(data);
        bool holds_frame = false;
        for (int i = 0; i < info->dlpi_phnum && !holds_frame; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          const std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
          for (const Frame& f : *s.frames) holds_frame = holds_frame || (f.lookup >= begin && f.lookup < end);
        }
        if (!holds_frame) return 0;
        // The program by the kernel's link to its file, which still leads to it when an
        // update replaced the file while the program runs. The kernel's own virtual
        // object has no file to read.
        const bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
        if (!program && info->dlpi_name[0] != '/') return 0;
        try {
          s.found.push_back({program ? "/proc/self/exe" : info->dlpi_name, info->dlpi_addr});
        } catch (...) {
          return 1;  // out of memory: the modules so far
        }
        return 0;
      },
      &search);
  return std::move(search.found);
}

// What a module's own file holds of debug information. Line tables are read from there
// only: a system library's debug information in a file of its own (a debug package's,
// compressed) would be inflated whole for the frames at the bottom of a thread, which
// that library's symbols name well enough.
enum class DebugInfo { kNone, kPlain, kCompressed };

DebugInfo DebugInfoOf(Dwfl_Module* mod) {
  Dwarf_Addr bias = 0;
  Elf* elf = ::dwfl_module_getelf(mod, &bias);
  std::size_t names = 0;
  if (elf == nullptr || ::elf_getshdrstrndx(elf, &names) != 0) return DebugInfo::kNone;
  for (Elf_Scn* scn = ::elf_nextscn(elf, nullptr); scn != nullptr; scn = ::elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (::gelf_getshdr(scn, &shdr) == nullptr) continue;
    const char* name = ::elf_strptr(elf, names, shdr.sh_name);
    if (name == nullptr) continue;
    if (std::strcmp(name, ".zdebug_info") == 0) return DebugInfo::kCompressed;
    if (std::strcmp(name, ".debug_info") == 0) {
      return (shdr.sh_flags & SHF_COMPRESSED) != 0 ? DebugInfo::kCompressed : DebugInfo::kPlain;
    }
  }
  return DebugInfo::kNone;
}

// The unsigned value of a DIE's attribute, if it has one.
bool Unsigned(Dwarf_Die* die, unsigned name, Dwarf_Word* value) {
  Dwarf_Attribute attr;
  return ::dwarf_formudata(::dwarf_attr(die, name, &attr), value) == 0;
}

// Calls `each(low, high)` for every code range of `die`: one, or several (a function
// whose unlikely paths were moved away from it, an inlined call spread over its caller).
template <typename Each>
void ForEachRange(Dwarf_Die* die, Each each) {
  Dwarf_Addr low = 0, high = 0;
  if (::dwarf_lowpc(die, &low) == 0) {
    if (::dwarf_highpc(die, &high) == 0) each(low, high);
    return;
  }
  if (!::dwarf_hasattr(die, DW_AT_ranges)) return;
  Dwarf_Addr base = 0;
  for (std::ptrdiff_t at = 0; (at = ::dwarf_ranges(die, at, &base, &low, &high)) > 0;) each(low, high);
}

bool Holds(Dwarf_Die* die, Dwarf_Addr at) {
  bool holds = false;
  ForEachRange(die, [&](Dwarf_Addr low, Dwarf_Addr high) { holds = holds || (low <= at && at < high); });
  return holds;
}

// The functions of one compilation unit by address, read in one pass over the unit's
// outer entries (and the namespaces and classes that hold definitions), so that the
// frames of a trace that fall in one large unit each cost a search, not a pass.
class UnitFunctions {
 public:
  UnitFunctions(Dwfl_Module* mod, Dwarf_Die* cu) : mod_(mod), offset_(::dwarf_dieoffset(cu)) {
    Collect(cu);
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
  }

  bool Is(Dwfl_Module* mod, Dwarf_Die* cu) const { return mod == mod_ && ::dwarf_dieoffset(cu) == offset_; }

  // The function whose code holds `at`; null when none does.
  const Dwarf_Die* Find(Dwarf_Addr at) const {
    // The functions' ranges do not overlap: the one that starts nearest below `at` is
    // the only one that may hold it.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), at, [](Dwarf_Addr a, const Range& r) { return a < r.low; });
    if (it == ranges_.begin()) return nullptr;
    --it;
    return at < it->high ? &it->function : nullptr;
  }

 private:
  struct Range {
    Dwarf_Addr low, high;
    Dwarf_Die function;
  };

  void Collect(Dwarf_Die* parent) {
    Dwarf_Die child;
    if (::dwarf_child(parent, &child) != 0) return;
    do {
      switch (::dwarf_tag(&child)) {
        case DW_TAG_subprogram:
          ForEachRange(&child, [&](Dwarf_Addr low, Dwarf_Addr high) { ranges_.push_back({low, high, child}); });
          break;
        case DW_TAG_namespace:
        case DW_TAG_class_type:
        case DW_TAG_structure_type:
        case DW_TAG_union_type:
          Collect(&child);
          break;
        default:
          break;
      }
    } while (::dwarf_siblingof(&child, &child) == 0);
  }

  Dwfl_Module* mod_;
  Dwarf_Off offset_;
  std::vector<Range> ranges_;
};

// Appends to `path` the scopes below `parent` that hold `at`, outermost first: the
// inlined calls and the blocks between them. Only a scope that holds `at` is entered.
void FindScopes(Dwarf_Die* parent, Dwarf_Addr at, std::vector<Dwarf_Die>& path) {
  Dwarf_Die child;
  if (::dwarf_child(parent, &child) != 0) return;
  do {
    const int tag = ::dwarf_tag(&child);
    if ((tag == DW_TAG_inlined_subroutine || tag == DW_TAG_lexical_block) && Holds(&child, at)) {
      path.push_back(child);
      FindScopes(&child, at, path);
      return;
    }
  } while (::dwarf_siblingof(&child, &child) == 0);
}

// A libdwfl session over some modules and what it learnt of the units it read. Made
// for use by one thread at a time.
class Reader {
 public:
  Reader() : dwfl_(::dwfl_begin(&kCallbacks)) {}
  ~Reader() {
    if (dwfl_ != nullptr) ::dwfl_end(dwfl_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reports the modules; false when the session cannot be used.
  bool Report(const std::vector<Module>& modules) {
    if (dwfl_ == nullptr) return false;
    ::dwfl_report_begin(dwfl_);
    for (const Module& module : modules) {
      ::dwfl_report_elf(dwfl_, module.file.c_str(), module.file.c_str(), -1, module.bias, false);
    }
    if (::dwfl_report_end(dwfl_, nullptr, nullptr) == 0) return true;
    ::dwfl_end(dwfl_);
    dwfl_ = nullptr;
    return false;
  }

  Dwfl_Module* ModuleOf(std::uintptr_t pc) { return dwfl_ == nullptr ? nullptr : ::dwfl_addrmodule(dwfl_, pc); }

  // The file and line of `pc` from the compilation unit of `mod` that holds it, the
  // only unit read.
  Location Lines(Dwfl_Module* mod, std::uintptr_t pc) {
    Location loc;
    Dwarf_Addr bias = 0;
    Dwarf* dwarf = ::dwfl_module_getdwarf(mod, &bias);
    if (dwarf != nullptr) GuardAllocations(dwarf);
    MeetInjectedFaults(dwarf);
    Dwarf_Die* cu = ::dwfl_module_addrdie(mod, pc, &bias);
    if (cu == nullptr) return loc;
    const Dwarf_Addr at = pc - bias;

    // Code inlined into the frame's function has lines of its own (often in a header);
    // the reader of the trace knows the frame as the function the code was compiled
    // into, at the line of the outermost inlined call in it, as a debugger shows it.
    std::vector<Dwarf_Die> path;
    if (const Dwarf_Die* function = FunctionsOf(mod, cu).Find(at)) {
      Dwarf_Die die = *function;
      FindScopes(&die, at, path);
    }
    Dwarf_Die* outermost_call = nullptr;
    for (Dwarf_Die& die : path) {
      if (::dwarf_tag(&die) == DW_TAG_inlined_subroutine) {
        outermost_call = &die;
        break;
      }
    }
    if (outermost_call == nullptr) {
      if (Dwarf_Line* line = ::dwarf_getsrc_die(cu, at)) {
        int number = 0;
        const char* file = ::dwarf_linesrc(line, nullptr, nullptr);
        if (file != nullptr && ::dwarf_lineno(line, &number) == 0) loc.file = file, loc.line = number;
      }
      return loc;
    }
    Dwarf_Files* files = nullptr;
    std::size_t nfiles = 0;
    Dwarf_Word file_index = 0, call_line = 0;
    if (Unsigned(outermost_call, DW_AT_call_file, &file_index) && Unsigned(outermost_call, DW_AT_call_line, &call_line) &&
        ::dwarf_getsrcfiles(cu, &files, &nfiles) == 0 && file_index < nfiles) {
      if (const char* file = ::dwarf_filesrc(files, file_index, nullptr, nullptr)) {
        loc.file = file;
        loc.line = static_cast<int>(call_line);
      }
    }
    return loc;
  }

 private:
  const UnitFunctions& FunctionsOf(Dwfl_Module* mod, Dwarf_Die* cu) {
    for (const auto& unit : units_) {
      if (unit->Is(mod, cu)) return *unit;
    }
    return *units_.emplace_back(std::make_unique<UnitFunctions>(mod, cu));
  }

  Dwfl* dwfl_;
  std::vector<std::unique_ptr<UnitFunctions>> units_;
};

// Programs whose debug sections are compressed are read once and kept for every later
// trace: inflating the sections at every trace would take a fraction of a second each.
// Such a program's reader is made at its first trace and never ended; this lock
// serialises every lookup in the readers.
class KeptReaders {
 public:
  static KeptReaders& Get() {
    static auto* kept = new KeptReaders();  // never destroyed: threads trace until exit
    return *kept;
  }

  Location Lines(const Module& module, std::uintptr_t pc) {
    std::lock_guard lock(mu_);
    Reader* reader = nullptr;
    for (auto& [m, r] : readers_) {
      if (m.file == module.file && m.bias == module.bias) reader = r.get();
    }
    if (reader == nullptr) {
      auto made = std::make_unique<Reader>();
      if (!made->Report({module})) return {};
      reader = readers_.emplace_back(module, std::move(made)).second.get();
    }
    Dwfl_Module* mod = reader->ModuleOf(pc);
    try {
      return mod == nullptr ? Location{} : reader->Lines(mod, pc);
    } catch (const DebugInformationOutOfMemory&) {
      // What the reader had read may be half made: the next trace reads the program anew.
      std::erase_if(readers_, [reader](const auto& kept) { return kept.second.get() == reader; });
      throw;
    }
  }

 private:
  KeptReaders() = default;

  std::mutex mu_;
  std::vector<std::pair<Module, std::unique_ptr<Reader>>> readers_;
};

// A frame's function by the module's symbol table: of the function symbols whose code
// holds `pc`, the one that starts nearest below it, a global name before a weak one
// before a local one. Symbols without a size hold no address.
struct SymbolMatch {
  std::uintptr_t pc;
  const char* name = nullptr;
  GElf_Addr start = 0;
  int rank = 0;

  void Offer(const char* symbol, GElf_Addr at, GElf_Xword size, int binding) {
    if (pc < at || pc - at >= size) return;
    const int r = binding == STB_GLOBAL ? 0 : binding == STB_WEAK ? 1 : 2;
    if (name != nullptr && (at < start || (at == start && r >= rank))) return;
    name = symbol, start = at, rank = r;
  }
};

// The symbolizer of one trace. It reads the files of the modules that hold the trace's
// frames (mapped, not copied), each module's symbol table in one pass for all its
// frames and, for each frame, the one compilation unit it falls in, found through the
// units' address table; it closes everything when the trace is written. So a trace
// keeps nothing: a process that logged a trace holds no more than one that never did,
// and traces on any number of threads share nothing.
class Session {
 public:
  explicit Session(const std::vector<Frame>& frames) : modules_(ModulesOf(frames)) {
    if (!reader_.Report(modules_)) return;
    for (const Frame& frame : frames) {
      Dwfl_Module* mod = reader_.ModuleOf(frame.lookup);
      frames_.push_back({mod, {frame.lookup}});
    }
    // libdwfl looks a symbol up by a pass over the whole table each time; one pass per
    // module serves every frame in it, each symbol offered to the frames in its range.
    std::vector<std::pair<std::uintptr_t, std::size_t>> in_module;  // pc and frame, by pc
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      Dwfl_Module* mod = frames_[i].module;
      if (mod == nullptr || std::any_of(frames_.begin(), frames_.begin() + i, [&](const auto& f) { return f.module == mod; })) {
        continue;
      }
      in_module.clear();
      for (std::size_t j = i; j < frames_.size(); ++j) {
        if (frames_[j].module == mod) in_module.emplace_back(frames_[j].symbol.pc, j);
      }
      std::sort(in_module.begin(), in_module.end());
      const int symbols = ::dwfl_module_getsymtab(mod);
      for (int n = 1; n < symbols; ++n) {
        GElf_Sym sym;
        GElf_Addr at = 0;
        GElf_Word section = 0;
        const char* name = ::dwfl_module_getsym_info(mod, n, &sym, &at, &section, nullptr, nullptr);
        const int type = GELF_ST_TYPE(sym.st_info);
        if (name == nullptr || *name == '\0' || section == SHN_UNDEF || (type != STT_FUNC && type != STT_GNU_IFUNC)) {
          continue;
        }
        auto it = std::lower_bound(in_module.begin(), in_module.end(), std::pair<std::uintptr_t, std::size_t>(at, 0));
        for (; it != in_module.end() && it->first - at < sym.st_size; ++it) {
          frames_[it->second].symbol.Offer(name, at, sym.st_size, GELF_ST_BIND(sym.st_info));
        }
      }
    }
  }

  // What the modules say of frame `i`: its function and, where a line table has it, its
  // file and line.
  Location Resolve(std::size_t i) {
    if (i >= frames_.size() || frames_[i].module == nullptr) return {};
    Dwfl_Module* mod = frames_[i].module;
    const std::uintptr_t pc = frames_[i].symbol.pc;
    Location loc;
    switch (DebugInfoOfCached(mod)) {
      case DebugInfo::kNone:
        MeetInjectedFaults(nullptr);
        break;
      case DebugInfo::kPlain:
        loc = reader_.Lines(mod, pc);
        break;
      case DebugInfo::kCompressed: {
        const char* file = nullptr;
        ::dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &file, nullptr);
        for (const Module& module : modules_) {
          if (file == nullptr || module.file != file) continue;
          loc = KeptReaders::Get().Lines(module, pc);
          break;
        }
        break;
      }
    }
    // The name is the symbol's, mangled as the demangler takes it: the debug information
    // names a member function without its class and parameters.
    if (frames_[i].symbol.name != nullptr) loc.function = frames_[i].symbol.name;
    return loc;
  }

 private:
  DebugInfo DebugInfoOfCached(Dwfl_Module* mod) {
    for (const auto& [m, info] : debug_info_) {
      if (m == mod) return info;
    }
    return debug_info_.emplace_back(mod, DebugInfoOf(mod)).second;
  }

  struct FrameModule {
    Dwfl_Module* module;
    SymbolMatch symbol;
  };

  std::vector<Module> modules_;
  Reader reader_;
  std::vector<FrameModule> frames_;
  std::vector<std::pair<Dwfl_Module*, DebugInfo>> debug_info_;
};

std::string HexAddress(std::uintptr_t address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(2 + 2 * sizeof address, '0');
  text[1] = 'x';
  for (std::size_t i = text.size(); i > 2; --i, address >>= 4) text[i - 1] = kDigits[address & 0xF];
  return text;
}

// One line of the trace, without its number: "function at file:line", or the function
// (or the address) "in" the object file holding it when there is no line.
std::string DescribeFrame(Session& session, std::size_t i, const Frame& frame) {
  Location loc = session.Resolve(i);
  std::string text = loc.function.empty() ? HexAddress(frame.address) : boost::core::demangle(loc.function.c_str());
  if (!loc.file.empty() && loc.line > 0) {
    text += " at " + loc.file + ":" + std::to_string(loc.line);
    return text;
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(frame.lookup), &info) != 0 && info.dli_fname != nullptr) {
    text += " in ";
    text += info.dli_fname;
  }
  return text;
}

// How many objects the process has unloaded so far.
unsigned long long Unloads() {
  unsigned long long unloads = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* data) -> int {
        if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
          *static_cast<unsigned long long*>(data) = info->dlpi_subs;
        }
        return 1;  // the counts are the same in every entry
      },
      &unloads);
  return unloads;
}

// The lines of frames described before, by the frames' addresses. A process's traces
// mostly repeat a few paths (a failure met again and again, a thousand undecodable
// frames in a row), and each frame is read from the debug information once. Bounded:
// when full it starts anew, so it holds at most kFrames lines (some hundred kilobytes)
// however many traces there are; a line of an object unloaded since is dropped.
class FrameCache {
 public:
  static constexpr std::size_t kFrames = 1024;
  // A trace waits this long for the cache, and then does without it: a thread that an
  // exception ended while it held the cache (one that nothing caught ends the thread
  // without unwinding it, so the lock is never released) must not stop every later
  // trace, the crash report of that very thread among them.
  static constexpr std::chrono::milliseconds kWait{100};

  static FrameCache& Get() {
    static auto* cache = new FrameCache();  // never destroyed: threads trace until exit
    return *cache;
  }

  // The cache's lock, not held when it could not be had in time. Tried again every
  // millisecond rather than waited for with a deadline: the C library's timed lock is
  // out of sight of the thread checker, which then takes every unlock for a wrong one.
  std::unique_lock<std::mutex> Lock() {
    std::unique_lock lock(mu_, std::defer_lock);
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return lock;
  }

  // The line of `frame`, when it was described before; "" when not. Under Lock().
  std::string Find(const Frame& frame, unsigned long long unloads) {
    if (unloads != unloads_) lines_.clear(), unloads_ = unloads;
    const auto it = lines_.find(frame.address);
    return it == lines_.end() || it->second.first != frame.lookup ? std::string() : it->second.second;
  }

  // Under Lock().
  void Add(const Frame& frame, const std::string& line, unsigned long long unloads) {
    if (unloads != unloads_) return;  // the objects changed while it was described
    if (Meets(StackTraceFault::kCacheOutOfMemory)) throw std::bad_alloc();
    if (lines_.size() >= kFrames) lines_.clear();
    lines_.insert_or_assign(frame.address, std::pair(frame.lookup, line));
  }

 private:
  FrameCache() = default;

  std::mutex mu_;
  unsigned long long unloads_ = 0;
  std::unordered_map<std::uintptr_t, std::pair<std::uintptr_t, std::string>> lines_;
};

}  // namespace

[[gnu::noinline]] CapturedStack CaptureStackFrames(std::span<StackFrame> frames, int skip) {
  // The unwinder's first frame is this function's own.
  Capture capture{static_cast<std::size_t>(skip < 0 ? 0 : skip) + 1, frames, {}};
  _Unwind_Backtrace(OnUnwindFrame, &capture);
  return capture.captured;
}

namespace {

// The instruction a signal stopped the thread at, as the unwinder names addresses; 0
// where this machine's context is not known here.
std::uintptr_t StoppedAt(const void* context) {
  if (context == nullptr) return 0;
  [[maybe_unused]] const auto& machine = static_cast<const ucontext_t*>(context)->uc_mcontext;
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(machine.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(machine.gregs[REG_EIP]);
#elif defined(__arm__)
  // The unwinder's addresses leave out the Thumb state's bit.
  return static_cast<std::uintptr_t>(machine.arm_pc) & ~std::uintptr_t{1};
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(machine.pc);
#else
  return 0;
#endif
}

}  // namespace

[[gnu::noinline]] CapturedStack CaptureSignalStackFrames(std::span<StackFrame> frames, const void* context) {
  if (frames.empty()) return {};
  const CapturedStack all = CaptureStackFrames(frames);
  const std::uintptr_t stopped = StoppedAt(context);
  if (stopped == 0) return all;
  for (std::size_t i = 0; i < all.frames; ++i) {
    if (frames[i].address != stopped) continue;
    // The stopped instruction is no return address: its line is its own.
    std::copy(frames.begin() + static_cast<std::ptrdiff_t>(i), frames.begin() + static_cast<std::ptrdiff_t>(all.frames),
              frames.begin());
    frames[0].lookup = stopped;
    return {all.frames - i, all.more};
  }
  frames[0] = {stopped, stopped};
  return {1, false};
}

namespace {

// Whether throws keep their stacks (KeepThrownFrames).
std::atomic<bool> g_keep_thrown{false};

// A thread's last throws and their stacks, the oldest overwritten.
struct ThrownStacks {
  struct Kept {
    const void* object = nullptr;
    const std::type_info* type = nullptr;
    RaisedAt at;
  };
  std::array<Kept, 2> kept{};
  std::size_t next = 0;
};

[[gnu::tls_model("initial-exec")]] constinit thread_local ThrownStacks* t_thrown = nullptr;
// Set once the thread's stacks were given back at its end: a throw from a later
// destructor of the thread keeps nothing.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool t_thrown_ended = false;

// Gives a thread's stacks back at its end: a thread key, whose value is set without
// allocating, where a thread_local with a destructor would register that destructor with
// the C library at the thread's first throw, which allocates, and ends the process when
// memory has run out (the very moment a std::bad_alloc is thrown). The key's destructor
// runs after the thread's thread_local destructors, whose throws are still kept.
pthread_key_t ThrownStacksKey() {
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    if (::pthread_key_create(&made, [](void* stacks) {
          delete static_cast<ThrownStacks*>(stacks);
          t_thrown = nullptr;
          t_thrown_ended = true;
        }) != 0) {
      std::abort();  // only a process out of keys; it is made at the server's start
    }
    return made;
  }();
  return key;
}

// The thrown object an exception_ptr refers to: the C++ library's exception_ptr holds
// exactly the pointer that its throw handed to the runtime.
const void* ObjectOf(const std::exception_ptr& ex) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*), "an exception_ptr is the thrown object's pointer");
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&ex), sizeof object);
  return object;
}

using ThrowEntry = void (*)(void*, std::type_info*, void (*)(void*));

// The runtime's own throw entry: the next definition after ours (the C++ library's, or
// a sanitizer's that calls the library's), or else the library's by its handle.
ThrowEntry RuntimeThrow() {
  static const ThrowEntry entry = [] {
    auto next = reinterpret_cast<ThrowEntry>(::dlsym(RTLD_NEXT, "__cxa_throw"));
    if (next != nullptr && next != reinterpret_cast<ThrowEntry>(&__cxxabiv1::__cxa_throw)) return next;
    void* library = ::dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD);
    return library != nullptr ? reinterpret_cast<ThrowEntry>(::dlsym(library, "__cxa_throw")) : nullptr;
  }();
  return entry;
}

// Keeps the stack of the throw of `object`, two frames up: the throw entry's and this
// function's own are left out.
[[gnu::noinline]] void KeepThrow(const void* object, const std::type_info* type) {
  if (t_thrown == nullptr) {
    if (t_thrown_ended) return;
    t_thrown = new (std::nothrow) ThrownStacks();
    if (t_thrown == nullptr) return;  // no memory: the crash output takes its own
    (void)::pthread_setspecific(ThrownStacksKey(), t_thrown);  // its end gives the stacks back
  }
  // An exception's storage is used again for a later one: an older throw of the same
  // address is another exception, long gone.
  for (ThrownStacks::Kept& older : t_thrown->kept) {
    if (older.object == object) older.object = nullptr;
  }
  ThrownStacks::Kept& kept = t_thrown->kept[t_thrown->next];
  t_thrown->next = (t_thrown->next + 1) % t_thrown->kept.size();
  kept.object = object;
  kept.type = type;
  kept.at.captured = CaptureStackFrames(kept.at.frames, 2);
}

}  // namespace

void KeepThrownFrames() {
  (void)RuntimeThrow();  // looked up now, not in the first throw
  (void)ThrownStacksKey();
  g_keep_thrown = true;
}

const RaisedAt* ThrownAt(const std::exception_ptr& ex) {
  const void* object = ObjectOf(ex);
  if (object == nullptr || t_thrown == nullptr) return nullptr;
  // The type too: an exception thrown elsewhere may lie where one of this thread's was.
  const std::type_info* type = ex.__cxa_exception_type();
  for (const ThrownStacks::Kept& kept : t_thrown->kept) {
    if (kept.object == object && kept.type != nullptr && type != nullptr && *kept.type == *type &&
        kept.at.captured.frames > 0) {
      return &kept.at;
    }
  }
  return nullptr;
}

}  // namespace common

// The C++ runtime's throw entry: every throw expression, ours and the C++ library's,
// calls it with the new exception. Ours keeps the stack there (KeepThrownFrames) and
// hands the exception on.
namespace __cxxabiv1 {
extern "C" [[gnu::noinline]] void __cxa_throw(void* object, std::type_info* type,
                                              void(_GLIBCXX_CDTOR_CALLABI* destroy)(void*)) {
  if (common::g_keep_thrown.load(std::memory_order_relaxed) && *type != typeid(common::Panic) &&
      *type != typeid(common::RaisedError)) {
    common::KeepThrow(object, type);
  }
  const common::ThrowEntry entry = common::RuntimeThrow();
  if (entry == nullptr) std::abort();  // no runtime to throw with
  entry(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace common {

[[gnu::noinline]] std::string CurrentStackTrace(int skip) {
  std::array<StackFrame, kMaxStackFrames> room;
  // This function's frame is not the caller's business either.
  const CapturedStack captured = CaptureStackFrames(room, (skip < 0 ? 0 : skip) + 1);
  return DescribeStackFrames(std::span(room).first(captured.frames), captured.more);
}

std::string DescribeStackFrames(std::span<const StackFrame> frames, bool more) {
  const unsigned long long unloads = Unloads();
  std::vector<std::string> lines(frames.size());
  std::vector<Frame> unknown;
  std::vector<std::size_t> unknown_at;
  FrameCache& cache = FrameCache::Get();
  bool cached = false;
  {
    const auto lock = cache.Lock();
    cached = lock.owns_lock();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (cached) lines[i] = cache.Find(frames[i], unloads);
      if (lines[i].empty()) unknown.push_back(frames[i]), unknown_at.push_back(i);
    }
  }
  if (!unknown.empty()) {
    try {
      struct Describing {
        Describing() { ++t_describing; }
        ~Describing() { --t_describing; }
      } describing;
      Session session(unknown);
      for (std::size_t j = 0; j < unknown.size(); ++j) lines[unknown_at[j]] = DescribeFrame(session, j, unknown[j]);
    } catch (const DebugInformationOutOfMemory&) {
      ::malloc_trim(0);
      return std::string(kOutOfMemoryTrace);
    }
    // A cache that could not be had at first is not waited for again.
    if (cached) {
      const auto lock = cache.Lock();
      for (std::size_t j = 0; lock.owns_lock() && j < unknown.size(); ++j) {
        cache.Add(unknown[j], lines[unknown_at[j]], unloads);
      }
    }
    // What the session read (a large unit's line table is megabytes) was freed into this
    // thread's heap, and the C library keeps freed memory there for later use (past the
    // first large block it even keeps the top of the heap): each thread that traced
    // would hold a line table's worth for good. Given back here, a trace leaves the
    // process's resident memory where it was.
    ::malloc_trim(0);
  }
  std::string out;
  out.reserve(128 * frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i < 10) out += ' ';
    out += std::to_string(i) + "# " + lines[i] + "\n";
  }
  if (more) out += "...# more frames left out\n";
  return out;
}

void SetStackTraceOutOfMemoryHandler(StackTraceOutOfMemory handler) { g_out_of_memory = handler; }

void InjectStackTraceFaultForTesting(StackTraceFault fault) { g_fault = fault; }

}  // namespace common
