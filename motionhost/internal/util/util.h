// Small host utilities shared by the frame and the modules: the truth value of a
// dynamic value, a bounded file reader, the machine description written at start, the
// software version, and the dump of the last firmware build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "motionhost/internal/value/value.h"

namespace zelto::util {

// Python-style truth: null, false, zero, empty text, empty list or map are false;
// every other value (objects, errors, bytes that are not empty) is true.
bool Truthy(const value::Value& v);

// The file's text, at most `max_size` bytes (a negative size counts as 0); none when it
// cannot be opened or read, which is logged at debug level.
std::optional<std::string> TryReadFile(const std::string& path, std::int64_t max_size);

// "%d core %s" from /proc/cpuinfo, "?" when it cannot be read.
std::string GetCPUInfo();
std::string GetCPUInfoFrom(const std::string& path);
// The device model from the device tree or the DMI product name, "?" when neither.
std::string GetDeviceInfo();
std::string GetDeviceInfoFrom(const std::vector<std::string>& paths);
// /proc/version trimmed, or "?".
std::string GetLinuxVersion();
// The ".version" file of `dir` without trailing white space, or "?".
std::string GetVersionFromFile(const std::string& dir);

// Where the version lookup runs git and looks for version files.
struct VersionLookup {
  std::string source_dir;   // the host's source directory
  std::string git_program;  // absolute path of the git program
};
// The lookup of the installed program: the recorded source directory and the system's
// git, always by absolute path and never through a shell.
VersionLookup DefaultVersionLookup();

// The software version recorded when the program was built: the repository's
// description (describe --always --tags --long --dirty), else the ".version" file at
// the root of the source tree, else "?". Fixed at build time, so that a start spawns no
// process (a print-time calculator worker starts for every job the server analyses).
std::string_view BuildVersion();

// {"version", "file_status", "branch", "remote", "url"}; texts default to "?".
value::Value GetGitVersion(bool from_file);
value::Value GetGitVersionWith(const VersionLookup& lookup, bool from_file);

// `git status --porcelain` output as a list of [code, path] entries.
value::Value ParseGitStatus(const std::string& output);

// Writes the last firmware build of the project tree to the log.
void DumpMcuBuild();
void DumpMcuBuildIn(const std::string& build_dir);
// "No build file %s" or "Build file %s(%d): %s" at info level.
void DumpFileStats(const std::string& dir, const std::string& name);

// The display text of one raw JSON value: null "None", booleans "True"/"False",
// numbers as written, strings as their text, containers in compact JSON; the
// fallback when the text is empty or does not decode.
std::string RawJsonString(const std::string& raw, const std::string& fallback);
// "name=value" for each member of a raw JSON object, in document order.
std::vector<std::string> ParseConfigParts(const std::string& raw);

// The root of the source tree (the directory holding cmake/Project.cmake), found from
// the working directory, else the executable's directory, else two levels above the
// source directory.
std::string ProjectRoot();
// The host's source directory as recorded by the build, or ".".
std::string SourceDir();

// Lexical path cleaning: "." elements dropped, ".." folded, duplicate slashes removed;
// an empty path gives ".".
std::string CleanPath(std::string_view path);
// `path` made absolute against the working directory and cleaned; unchanged when the
// working directory cannot be read.
std::string AbsPath(const std::string& path);

// Restores the default action of SIGINT, so an interrupt ends the process at once.
void RestoreInterruptSignal();

}  // namespace zelto::util
