// The print-list module ("printlist", port 28729): the routes over the repository.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/printlist/module/repository.h"

namespace varnod::modules::printlist {

// The directories that backup archives may be written to and read from: the media path
// and the USB drives' mount points.
using RemovableRoots = std::function<std::vector<std::string>(const env::Environment&)>;
std::vector<std::string> DefaultRemovableRoots(const env::Environment& env);
// The archive path of a backup or restore when it lies below one of `roots` and no link
// is on its way (the archive itself included); else the refusal (403).
common::Result<std::string> ArchiveLocation(const std::string& path, const std::vector<std::string>& roots);

// The events of a damaged index found at the start (level in bits 30-31, number in bits
// 14-29), under the source of damaged stored data; their data names the file kept aside
// ("file") and what was left out ("lost").
inline constexpr std::uint32_t kIndexLostEvent = 2u << 30 | 127u << 14;      // nothing could be read
inline constexpr std::uint32_t kIndexPartlyLostEvent = 1u << 30 | 128u << 14;  // some lists or tasks left out

// Sends one event (code, additional data); the default sends it to the event log.
using EventSink = std::function<common::Status(std::uint32_t code, const std::string& data)>;

class PrintListModule : public modframe::IDravModule {
 public:
  // `tasks_dir`: the upload folder of the print lists; empty: "printlists" under the
  // compatibility storage path.
  explicit PrintListModule(std::string tasks_dir = "", RemovableRoots roots = DefaultRemovableRoots,
                           EventSink add_event = nullptr)
      : tasksDir_(std::move(tasks_dir)), roots_(std::move(roots)), addEvent_(std::move(add_event)) {}
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  PrintListRepository& Repository() { return *repo_; }

 private:
  void Register();
  // Mends a damaged index before the first operation and tells what it cost.
  void repairIndex();

  std::string tasksDir_;
  RemovableRoots roots_;
  EventSink addEvent_;
  std::optional<PrintListRepository> repo_;
  env::Environment env_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::printlist
