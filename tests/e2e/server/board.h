// What the printer's main board and installed motion host look like from inside the
// private world (see world.h): the board's addresses on the loopback interface, and a
// writable /usr, so that the motion host and its start script can be installed where
// the server looks for them. Call after EnterPrivateWorld.
#pragma once

#include <string>

namespace e2e {

// Gives the world's loopback interface one more address, under the alias `label`
// ("lo:2", ...).
bool AddLoopbackAddress(const std::string& label, const std::string& address, std::string* why);

// Lays a writable layer over /usr (and so over /lib, which points into it). What is
// written there lives in this world's memory only; the machine's /usr is untouched.
bool MakeUsrWritable(std::string* why);

// Writes an executable file (mode 0755), creating missing directories.
bool InstallExecutable(const std::string& path, const std::string& content, std::string* why);
// Copies a program to `path` (mode 0755), creating missing directories.
bool InstallProgram(const std::string& from, const std::string& path, std::string* why);

}  // namespace e2e
