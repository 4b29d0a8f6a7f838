// The fixed catalogue of procedures in groups and the main service menu.
//
// The whole catalogue exists from the start, so "/list" and the menu are right before
// every procedure is built: a procedure that is not built yet stands in as a
// StandInService with its title, special id, print availability and queue need, whose
// run shows one notice page and ends. A procedure that lands replaces its stand-in
// with one line in CreateGroupedServicesList.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/core/env/environment.h"
#include "server/modules/services/models/models.h"
#include "server/modules/services/module/helpers/run_state/run_state.h"
#include "server/modules/services/module/helpers/services_base/services_base.h"

namespace varnod::modules::services {

inline constexpr char kGroupMaterial[] = "2material_operations";
inline constexpr char kGroupCleaner[] = "3cleaner_setup";
inline constexpr char kGroupDiagnostic[] = "1diagnostic";
inline constexpr char kGroupHidden[] = "hidden";
inline constexpr char kGroupNozzleOffset[] = "nozzle_offset_calibration";
inline constexpr char kGroupRoot[] = "root";

using GroupedServicesList = std::map<std::string, std::vector<std::shared_ptr<IService>>>;

// One main-menu entry: a whole group (ServiceIndex -1) or one procedure of a group.
struct MenuSlot {
  std::string GroupID;
  std::int32_t ServiceIndex = -1;
  bool operator==(const MenuSlot&) const = default;
};

// A procedure handed to the module at construction (tests, or a procedure not shipped):
// it replaces the procedure at `index` of `group`, or is added at the group's end (a
// new group is made) when no index is given.
struct ExtraService {
  std::string group;
  std::optional<std::size_t> index;
  std::shared_ptr<IService> service;
};

// What a stand-in is: the catalogue's data of the procedure it stands for.
struct StandInSpec {
  // The title in a language (fixed texts ignore the record).
  std::function<std::string(const localization::Localization&)> title;
  std::string special_id;  // empty: none
  PrintAvailability availability = kUnavailableDuringPrint;
  bool keeps_bed = false;
};

// A procedure of a later release: one notice page (type 9) with a button, then the end.
class StandInService : public IService,
                       public IServiceAvailableDuringPause,
                       public IServiceKeepingBedPosition {
 public:
  explicit StandInService(StandInSpec spec) : spec_(std::move(spec)) {}
  std::shared_ptr<ServiceUiTracker> GetServiceUiTracker() override;
  std::string GetTitle(const localization::Localization& loc) override { return spec_.title(loc); }
  bool IsGCodeQueueRequired() override { return spec_.availability != kAvailableDuringPrint; }
  void Start(services_base::Library* lib) override;
  bool IsAvailableDuringPause() override { return spec_.availability == kAvailableDuringPause; }
  bool KeepsBedPosition() override { return spec_.keeps_bed; }
  const StandInSpec& spec() const { return spec_; }

 private:
  StandInSpec spec_;
  RunState run_;
};

// A stand-in with a special id.
class StandInServiceWithID final : public StandInService, public IServiceWithSpecialID {
 public:
  using StandInService::StandInService;
  std::string GetSpecialID() override { return spec().special_id; }
};

// The stand-in for `spec` (with the id interface exactly when it has an id).
std::shared_ptr<IService> NewStandIn(StandInSpec spec);

// The notice a stand-in shows.
inline constexpr char kStandInSubtitle[] = "Операция недоступна";
inline constexpr char kStandInDescription[] = "Эта операция появится в одном из следующих обновлений.";

// The catalogue and the menu for the printer of `env`, with the extra procedures
// placed as ExtraService says.
std::pair<GroupedServicesList, std::vector<MenuSlot>> CreateGroupedServicesList(
    const env::Environment& env, const std::vector<ExtraService>& extra = {});

}  // namespace varnod::modules::services
