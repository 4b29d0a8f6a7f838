// A private world for one test process: its own user, mount and network namespace and a
// root of its own (with empty /tmp and /storage), so the server's fixed ports and paths
// collide with nothing on the machine. Processes the test starts, and the children they
// leave behind, are reaped and killed by the test process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// Enters the world once per process. False (with the reason) when the kernel refuses.
// The world has a /tmp of its own, so a build that lies under /tmp is out of sight
// inside it: the server program, with its backup check beside it, and `programs` are
// shown in /e2e-bin first (only on the first call), where WorldProgram finds them.
bool EnterPrivateWorld(std::string* why, const std::vector<std::string>& programs = {});
// The world's view of the program built at `path`.
std::string WorldProgram(const std::string& path);
// Makes the program at `from` appear at `path` (creating missing directories), read-only:
// a bind mount, not a copy, so every world runs the one file from the page cache instead
// of holding a private copy of each (ASan-built) program in its tmpfs.
bool ShowProgram(const std::string& from, const std::string& path, std::string* why);
// The path of the server program inside the world. The program is shown there, since the
// build directory may lie under /tmp, which the world replaces with an empty one.
const std::string& VarnodPath();
// The non-loopback address of the world's loopback interface: requests to it count as
// coming from another host.
inline constexpr char kOwnAddress[] = "10.213.0.1";

// Starts `argv` with standard input and output on /dev/null.
pid_t Spawn(const std::vector<std::string>& argv);
// Kills every process this test process started or inherited, and empties /tmp and
// /storage, inside the private world only: outside it (a test that could not enter) it
// does nothing.
void ResetWorld();
// Ends every process of the world at once but those in `keep`, the way a power cut ends
// every program of the printer: none is left holding a port or a file.
void KillAllBut(const std::vector<pid_t>& keep);
// Waits for `pid` for up to `seconds`; its wait status, or -1 when it still runs.
int WaitExit(pid_t pid, int seconds);

// The server's log file in the world.
inline constexpr char kServerLog[] = "/tmp/dravserver.log";
// Waits up to `seconds` until the server's log holds `text`. Lines come from the
// server's modules, tasks and children, each writing when it gets to it: a reply or an
// exit that a test waited for says nothing about a line written after it.
bool LogShows(const std::string& text, int seconds = 60);

// A file's whole text; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// The last `bytes` of a log, enough to see why a run went wrong.
std::string LogTail(const std::string& path, std::size_t bytes = 15000);
// Writes a file whole, making its folders first.
void WriteFile(const std::string& path, const std::string& text);
// Checks `cond` every 20 ms until it holds (true) or `within` has passed (false).
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds within = std::chrono::seconds(90));
// The running processes whose program is `exe`.
std::vector<pid_t> ProcessesOf(const std::string& exe);

}  // namespace e2e
