// The server's run-time environment: where the motion host and its files are, where the
// server keeps its files, the process's private token, the printer hardware model, the
// build metadata and the microcontroller's CPU ID.
//
// The start-up builds one record with DefaultEnv, the start-up hooks complete it in
// place, and every module then receives its own copy. It is a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/core/hwdata/printer.h"

namespace varnod::env {

// A program and its arguments, ready to be started.
struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

struct ZeltoEnv {
  std::string ZeltoPath;          // the motion-host executable
  std::string ZeltoStartPath;     // the motion host's start script, when installed
  std::string ZeltoTimeCalcPath;  // the installed executable for print-time runs
  std::string ZeltoConfigPath;    // the configuration the server generates
  std::string ZeltoSocketPath;    // the motion host's API socket
  std::string ZeltoLogPath;       // the motion host's log file

  // How to start the printer's motion host: the start script with `args` when it is
  // installed, otherwise the executable itself (absolute path) with `args`.
  Command StartCommand(const std::vector<std::string>& args) const;
  // How to start a print-time worker: the installed print-time executable when present,
  // otherwise as StartCommand.
  Command TimeCalcCommand(const std::vector<std::string>& args) const;
};

struct StorageEnv {
  std::string TempPath;           // temporary files
  std::string LogDirPath;         // log directory
  std::string PersistantPath;     // settings store, event log, print lists, profiles
  std::string MediaPath;          // mounted removable media
  std::string ReadOnly;           // read-only base data
  std::string CompatStoragePath;  // compatibility root
};

// The main board on the printer's internal network: its bootloader serves the board's
// virtual files over TFTP, and its firmware application answers ping once started (the
// microcontroller reset script receives that address too).
struct BoardEnv {
  std::string BootloaderAddress;   // a bare address means TFTP port 69
  std::string ApplicationAddress;
  // The board's firmware was started but never answered at this start: the motion host
  // cannot be ready, and the server goes on without waiting for it, so that a firmware
  // can still be installed from the printer.
  bool FirmwareDown = false;
};

inline constexpr char kDefaultBootloaderAddress[] = "203.0.113.4";
inline constexpr char kDefaultApplicationAddress[] = "203.0.113.5";

struct CommunicationEnv {
  std::string CommsPath;
  std::string PrivateCommsToken;  // compare with fileutil::TokensEqual only
};

struct BuildMetadata {
  std::string Version;
  std::string BuildTime;
  JSON_RECORD(BuildMetadata, Version, BuildTime)
};

using CpuId = std::array<std::uint8_t, 12>;

struct Environment {
  ZeltoEnv ZeltoSettings;
  StorageEnv Storage;
  CommunicationEnv Communication;
  BoardEnv Board;
  hwdata::Printer Printer;
  ::varnod::env::BuildMetadata BuildMetadata;
  CpuId CPUID{};
};

// The production record. Every call makes a new private token.
Environment DefaultEnv();
// The record of the test mode and the skip-mechanic route, with paths under the working
// directory. Every call makes a new private token.
Environment TestingEnv();

// The version and time this program was built with. The version is fixed in this
// library; the time is what the program's start handed to SetBuildTime (the printer
// program stamps it at each of its builds), empty when nothing was handed on.
const std::string& BuildVersion();
const std::string& BuildTime();
// Call once, before any thread starts and before the first DefaultEnv or TestingEnv: the
// time is read without a lock, and the modules serve it as it was at their start.
void SetBuildTime(std::string time);

}  // namespace varnod::env
